// StoreBlobs: the record store's blob folder as the run context's BlobResolver. Only ids of
// the content-address form (64 lower-case hexadecimal characters) are looked up, so no
// text from an action can name another file. Safe to use from many threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_tools/blob_resolver.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::workspace {

class StoreBlobs final : public vok_tools::BlobResolver {
 public:
  explicit StoreBlobs(std::shared_ptr<const vok_store::Store> store) : store_(std::move(store)) {}

  // `<store root>/objects/<id>` when the id is a content address and that file's status
  // can be read; none otherwise.
  std::optional<std::filesystem::path> path(std::string_view artifact_id) const override;
  // The whole blob; a store failure is ArtifactNotFound "<id>: <store error>".
  vok_tools::Result<std::string> read(std::string_view artifact_id) const override;

 private:
  std::shared_ptr<const vok_store::Store> store_;
};

}  // namespace vok_runtime::workspace
