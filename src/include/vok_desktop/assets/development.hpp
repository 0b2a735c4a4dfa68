// The override folders of development mode (the page's and the application's files read from
// folders instead of the built-in table), apart from the assets' table so that opening's
// options name them without it.
#pragma once

#include <filesystem>
#include <optional>

namespace vok_desktop::assets {

// The override folders of development mode, read from the environment once at start.
struct DevelopmentFolders {
  std::optional<std::filesystem::path> web_dir;     // VOK_UI_WEB: the page's own files
  std::optional<std::filesystem::path> assets_dir;  // VOK_UI_ASSETS: the application's files

  // VOK_UI_WEB and VOK_UI_ASSETS; a variable that is set, even to an empty text, is taken
  // unchanged.
  static DevelopmentFolders from_environment();
};

}  // namespace vok_desktop::assets
