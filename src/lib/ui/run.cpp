// The window run entry (run.hpp).
#include "vok_desktop/ui/run.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "vok_os/sync/cancel.hpp"
#ifdef VOK_WINDOW
#include "vok_desktop/window/shell.hpp"
#endif

namespace vok_desktop::ui {

bool window_built() {
#ifdef VOK_WINDOW
  return true;
#else
  return false;
#endif
}

int run_window(VokUi ui, RunOptions options) {
#ifdef VOK_WINDOW
  // 1. The window's switches, taken out before the builder is opened.
  window::WindowOptions window;
  window.product_name = ui.app().name;
  window.tray = ui.tray();
  window.start_hidden = ui.start_hidden();
  window.data_dir = std::move(options.data_dir);
  window.zoom_keys = options.zoom_keys;

  // 2. The host, opened while this thread waits.
  auto opened = open(std::move(ui), std::move(options.open));
  if (!opened) {
    fmt::print(stderr, "error: {}\n", opened.error().chain());
    return 1;
  }

  // 3. The window owns this thread from here on; the host stops when its loop ends.
  window.on_exit = [stop = opened->host.stop, grace = options.grace] {
    (void)stop(std::chrono::duration_cast<std::chrono::milliseconds>(grace),
               vok_os::sync::CancelToken::never());  // whether in time: nobody is told
  };
  return window::run(opened->host.host, opened->assets, std::move(window));
#else
  (void)ui;
  (void)options;
  fmt::print(stderr, "vok-desktop: {}\n", kNoWindow);
  return 1;
#endif
}

}  // namespace vok_desktop::ui
