// The window face of the program: `run_window` opens the host while the calling (main) thread
// waits, then hands the host and the page assets to the desktop window, whose event loop owns
// the main thread until the person quits. When the window's loop ends, the host's stop runs
// with the grace period. The result is the process exit status.
//
// Failures: opening the host writes "error: " and the error with its causes (": " between)
// to standard error and gives 1; no window is made. A build without the window (VOK_WINDOW
// off) says so and gives 1 before anything is opened.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "vok_desktop/ui/open.hpp"
#include "vok_desktop/ui/vok_ui.hpp"

namespace vok_desktop::ui {

// Whether this build has the desktop window.
bool window_built();

// The refusal of a build without the window.
inline constexpr std::string_view kNoWindow =
    "this build has no desktop window (it needs GTK 3 and WebKitGTK 4.1, which scripts/setup "
    "installs); --serve runs without one";

struct RunOptions {
  std::optional<std::filesystem::path> data_dir;  // the webview's storage (cli::window_context)
  bool zoom_keys = false;
  std::chrono::seconds grace{25};  // the host's stop when the window closes
  OpenOptions open;
};

int run_window(VokUi ui, RunOptions options);

}  // namespace vok_desktop::ui
