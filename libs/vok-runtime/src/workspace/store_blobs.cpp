// The store's blobs offered to actions through the run context.
#include "vok_runtime/workspace/store_blobs.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "vok_store/blobs.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::workspace {

std::optional<std::filesystem::path> StoreBlobs::path(std::string_view artifact_id) const {
  if (!vok_store::is_content_address(artifact_id)) return std::nullopt;
  auto file = store_->blobs().path(artifact_id);
  struct stat st {};
  if (!file || ::stat(file->c_str(), &st) != 0) return std::nullopt;
  return file;
}

vok_tools::Result<std::string> StoreBlobs::read(std::string_view artifact_id) const {
  auto bytes = store_->blobs().read(artifact_id);
  if (!bytes)
    return std::unexpected(vok_tools::AdapterError(vok_tools::AdapterError::ArtifactNotFound{
        fmt::format("{}: {}", artifact_id, bytes.error().message())}));
  return std::move(*bytes);
}

}  // namespace vok_runtime::workspace
