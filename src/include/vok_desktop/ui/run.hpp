// The window face of the program: `run_window` opens the host while the calling (main) thread
// waits, then hands the host and the page assets to the desktop window, whose event loop owns
// the main thread until the person quits. When the window's loop ends, the host's stop runs
// with the grace period. The result is the process exit status.
//
// The window (GTK 3, WebKitGTK 4.1) lives in its own program, vok-desktop-window, beside
// vok-desktop: loading the display stack costs hundreds of milliseconds and tens of megabytes,
// which the headless server never needs. That program gives its window entry with
// `use_window` before it runs the process entry; vok-desktop, asked for the window, starts
// it in its own place (cli::main) with the same arguments.
//
// Failures: opening the host writes "error: " and the error with its causes (": " between)
// to standard error and gives 1; no window is made. Without a window entry it says so
// (kNoWindow) and gives 1.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_desktop/ui/open.hpp"

namespace vok_desktop::remote {
class Visitor;
}  // namespace vok_desktop::remote

namespace vok_desktop::ui {

class FirstWindow;
class VokUi;

// The refusal when there is no window.
inline constexpr std::string_view kNoWindow =
    "this build has no desktop window (it needs GTK 3 and WebKitGTK 4.1, which scripts/setup "
    "installs); --serve runs without one";

// The program with the window, beside vok-desktop.
inline constexpr std::string_view kWindowProgram = "vok-desktop-window";

struct RunOptions {
  std::optional<std::filesystem::path> data_dir;  // the webview's storage (cli::window_context)
  bool zoom_keys = false;
  std::chrono::seconds grace{25};  // the host's stop when the window closes
  OpenOptions open{};
  // The window's visitor the composition already handed out (the cloud's runtime opening);
  // none: the run makes its own.
  std::shared_ptr<remote::Visitor> visitor{};
  // This program's claim on its store, whose later launches the window answers by coming
  // forward in its full form; none: nobody is answered.
  std::shared_ptr<const FirstWindow> first_window{};
};

// The window onto another computer's runtime: its address and token, the product name the
// window carries, the webview's storage, and whether the window is ambient (the desktop
// start-up always says so).
struct RemoteWindow {
  std::string address;
  std::string token;
  std::string product_name = "VOK";
  std::optional<std::filesystem::path> data_dir;
  bool ambient = true;
  std::shared_ptr<const FirstWindow> first_window{};  // as `RunOptions::first_window`
};

// The window's run entries of the program that has the window: this computer's runtime, and
// a window onto another one (no store, service or host of its own runs then).
using WindowEntry = int (*)(VokUi ui, RunOptions options);
using RemoteEntry = int (*)(RemoteWindow window);

// Gives the window entries; called once by the program's main before anything else runs.
void use_window(WindowEntry entry, RemoteEntry remote = nullptr);
// Whether this program has the window.
bool window_built();

int run_window(VokUi ui, RunOptions options);
// The window onto another runtime: the exit status (0 after the window ran; 1 after "error:
// `{address}` is not an address" or "error: {error}" on standard error).
int run_remote_window(RemoteWindow window);

}  // namespace vok_desktop::ui
