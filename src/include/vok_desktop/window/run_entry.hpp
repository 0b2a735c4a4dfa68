// The desktop window's run entry, which vok-desktop-window gives to ui::use_window (see
// ui/run.hpp for what it does).
#pragma once

#include <string>

#include "vok_desktop/ui/run.hpp"
#include "vok_desktop/ui/vok_ui.hpp"
#include "vok_desktop/window/shell.hpp"

namespace vok_desktop::window {

int run_entry(ui::VokUi ui, ui::RunOptions options);
// The window's switches as `run_entry` takes them out of the builder: the tray, start hidden,
// compact chat (the builder's ambient window) and the accent.
WindowOptions window_switches(const ui::VokUi& ui);
// The window onto another runtime (ui/run.hpp's `run_remote_window`): the runtime's page when
// its "hello" answers, else the page explaining why not; no host of this computer.
int remote_entry(ui::RemoteWindow window);
// The window of `remote_entry`, its first window at `address`: no tray; with the ambient flag,
// compact chat offered and a closed window hidden, not the program's end.
WindowOptions remote_window_options(ui::RemoteWindow remote, std::string address);

}  // namespace vok_desktop::window
