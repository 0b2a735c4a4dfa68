// vok-desktop-window: vok-desktop with the desktop window. The same process entry, with the
// window's run entry given first.
#include "vok_desktop/cli/main.hpp"
#include "vok_desktop/ui/run.hpp"
#include "vok_desktop/ui/vok_ui.hpp"
#include "vok_desktop/window/run_entry.hpp"

int main(int argc, char** argv) {
  vok_desktop::ui::use_window(&vok_desktop::window::run_entry, &vok_desktop::window::remote_entry);
  return vok_desktop::cli::main(argc, argv);
}
