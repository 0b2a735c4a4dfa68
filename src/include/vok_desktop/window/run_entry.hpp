// The desktop window's run entry, which vok-desktop-window gives to ui::use_window (see
// ui/run.hpp for what it does).
#pragma once

#include "vok_desktop/ui/run.hpp"
#include "vok_desktop/ui/vok_ui.hpp"

namespace vok_desktop::window {

int run_entry(ui::VokUi ui, ui::RunOptions options);

}  // namespace vok_desktop::window
