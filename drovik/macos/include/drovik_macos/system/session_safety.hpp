// What the engine must never do to an X session: the key combinations it never sends and the
// processes it never closes. The engine's rules (drovik_core/safety/) read these tables.
//
// Blocked combinations, the X11 counterparts of the session shortcuts the engine refuses:
//   "ctrl+q"           quits the focused application (GTK, Qt and most toolkits)
//   "ctrl+alt+delete"  logs out or opens the session's end dialog (GNOME, KDE, Xfce); its
//                      canonical key also covers ctrl+alt+backspace, which ends the X server
//                      where the server allows it
//   "ctrl+alt+esc"     turns the pointer into a window killer (KDE's xkill): the next click
//                      ends the program under it
//   "cmd+l"            locks the screen (Super+L: GNOME, Cinnamon, many window managers)
//   "ctrl+alt+l"       locks the screen (KDE, Xfce, MATE)
// ("cmd" is the Super key on this platform.)
//
// Protected processes, by executable file name (the inventory's application names): the X
// servers, the window managers and desktop shells, the session and display managers, and the
// init process.
#pragma once

#include <span>
#include <string_view>

namespace drovik_macos::session {

std::span<const std::string_view> blocked_combos();
std::span<const std::string_view> protected_processes();

}  // namespace drovik_macos::session
