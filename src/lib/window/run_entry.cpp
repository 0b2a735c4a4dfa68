// The window's run entry (window/run_entry.hpp): the host opened while the main thread
// waits, then the window's event loop, then the host's stop.
#include "vok_desktop/window/run_entry.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "vok_desktop/window/shell.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_desktop::window {

int run_entry(ui::VokUi ui, ui::RunOptions options) {
  // 1. The window's switches, taken out before the builder is opened.
  WindowOptions window;
  window.product_name = ui.app().name;
  window.tray = ui.tray();
  // Compact chat is offered where the tray is, whose item opens it.
  window.compact = ui.tray();
  window.start_hidden = ui.start_hidden();
  window.data_dir = std::move(options.data_dir);
  window.zoom_keys = options.zoom_keys;

  // 2. The host, opened while this thread waits.
  auto opened = ui::open(std::move(ui), std::move(options.open));
  if (!opened) {
    fmt::print(stderr, "error: {}\n", opened.error().chain());
    return 1;
  }

  // 3. The window owns this thread from here on; the host stops when its loop ends.
  window.on_exit = [stop = opened->host.stop, grace = options.grace] {
    (void)stop(std::chrono::duration_cast<std::chrono::milliseconds>(grace),
               vok_os::sync::CancelToken::never());  // in time or not: nobody is left to tell
  };
  return run(opened->host.host, opened->assets, std::move(window));
}

}  // namespace vok_desktop::window
