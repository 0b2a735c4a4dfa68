// The client server's view of the page's files (served_assets.hpp).
#include "vok_desktop/assets/served_assets.hpp"

namespace vok_desktop::assets {

std::optional<vok_server::PageAsset> ServedAssets::get(std::string_view path) const {
  auto answer = assets_->get(path);
  if (!answer) return std::nullopt;
  return vok_server::PageAsset{std::string(answer->view()), std::string(answer->content_type)};
}

}  // namespace vok_desktop::assets
