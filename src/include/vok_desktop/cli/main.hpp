// The process entry of vok-desktop: reads the command line, chooses the store folder and the
// mode (desktop window, window onto another runtime, headless server, `token` subcommand),
// loads the remembered choice, opens the secret store, and hands over to the mode. Messages
// for the person go to standard error, each line beginning "vok-desktop: "; the usage text and
// the version line go to standard output.
//
// Exit statuses: 0 help, version or a clean end (the server stopped, the window closed); 1 any
// reported error; otherwise the window's own status.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/cli/command_line.hpp"

namespace vok_desktop::cli {

// The store folder names under the home folder.
inline constexpr std::string_view kStoreName = ".vok-desktop";
inline constexpr std::string_view kComputerStoreName = ".vok-desktop-computer";

// What the entry reads of the environment, read once at start.
struct Environment {
  std::optional<std::string> reduzuv_home;         // VOK_REDUZUV_HOME, its bytes as they are
  std::optional<std::filesystem::path> home;       // the user's home folder
  bool computer_build = false;                     // the server build installed on another computer
  std::optional<std::filesystem::path> data_home;  // XDG_DATA_HOME when absolute
  bool dev_home = false;  // VOK_REDUZUV_DEV_HOME is set (any value, empty included)
  // VOK_ENTRY_URL with white space trimmed from both ends, when it is valid text and not empty.
  std::optional<std::string> entry_url;
  std::chrono::seconds stop_grace{25};     // VOK_STOP_GRACE_SECS
  assets::DevelopmentFolders development;  // VOK_UI_WEB, VOK_UI_ASSETS
  // The folder of the running program, when it can be read.
  std::optional<std::filesystem::path> program_folder;
  std::optional<std::filesystem::path> program;  // this process's executable
  // `VOK_SSH_CONFIG`: the ssh configuration every ssh command of the computers is given
  // ("-F"); unset: the person's own, as ssh finds it.
  std::optional<std::filesystem::path> ssh_config;

  static Environment current();
};

// `--store`, else VOK_REDUZUV_HOME (unchanged), else the home folder joined with the store
// name, else the relative ".vok-desktop".
std::filesystem::path store_folder(const Options& options, const Environment& environment);

// What the desktop window takes from the environment: where its webview keeps the page's
// storage and whether zoom keys are on.
struct WindowContext {
  // The page's storage: a folder named by a fixed 16-byte identifier (as 32 hex digits) under
  // the user's data folder, the same for every release; none (kept in memory only) in
  // development (VOK_REDUZUV_DEV_HOME set), or when there is no home folder.
  std::optional<std::filesystem::path> data_dir;
  bool zoom_keys = false;  // development: Ctrl with +, - and 0 zoom the page
};
// The identifier of the page's storage: 16 bytes that never change between releases.
inline constexpr std::string_view kPageDataId = "vok-desktop-page";

WindowContext window_context(const Environment& environment);

// The whole life of the process; the answer is its exit status.
int main(int argc, char** argv);

}  // namespace vok_desktop::cli
