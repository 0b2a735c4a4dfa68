// The client server's view of the page's files (served_assets.hpp).
#include "vok_desktop/assets/served_assets.hpp"

namespace vok_desktop::assets {

std::optional<vok_server::PageAsset> ServedAssets::get(std::string_view path) const {
  auto answer = assets_->get(path);
  if (!answer) return std::nullopt;
  // A built-in file stays where it lies; the template and files read from disk are owned.
  vok_server::PageAsset asset{std::string(), std::string(answer->content_type)};
  if (auto* owned = std::get_if<std::string>(&answer->bytes))
    asset.bytes = std::move(*owned);
  else
    asset.bytes = std::get<std::string_view>(answer->bytes);
  return asset;
}

}  // namespace vok_desktop::assets
