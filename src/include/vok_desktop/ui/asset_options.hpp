// The page assets' options of a user-interface builder (the registered files as views of their
// bytes, never copies), for opening; kept out of vok_ui.hpp so that the builder's header does
// not carry the assets'.
#pragma once

#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/ui/vok_ui.hpp"

namespace vok_desktop::ui {

assets::Assets::Options asset_options(const VokUi& ui, assets::DevelopmentFolders development);

}  // namespace vok_desktop::ui
