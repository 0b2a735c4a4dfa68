// The desktop window's run entry, which vok-desktop-window gives to ui::use_window (see
// ui/run.hpp for what it does).
#pragma once

#include "vok_desktop/ui/run.hpp"
#include "vok_desktop/ui/vok_ui.hpp"

namespace vok_desktop::window {

int run_entry(ui::VokUi ui, ui::RunOptions options);
// The window onto another runtime (ui/run.hpp's `run_remote_window`): the runtime's page when
// its "hello" answers, else the page explaining why not; no host of this computer.
int remote_entry(ui::RemoteWindow window);

}  // namespace vok_desktop::window
