// Access to stored blobs for actions: the record store's blob folder implements it (the
// engine passes it in every run context). Thread safety: both operations may be called
// from any thread, concurrently.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vok_tools/error.hpp"

namespace vok_tools {

class BlobResolver {
 public:
  virtual ~BlobResolver() = default;

  // 1. Where the blob's file lies; none when no such file exists.
  virtual std::optional<std::filesystem::path> path(std::string_view artifact_id) const = 0;
  // 2. The blob's bytes; the store's form fails with ArtifactNotFound
  //    "{id}: {store error}".
  virtual Result<std::string> read(std::string_view artifact_id) const = 0;
};

}  // namespace vok_tools
