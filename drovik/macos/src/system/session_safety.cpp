#include "drovik_macos/system/session_safety.hpp"

namespace drovik_macos::session {

namespace {

constexpr std::string_view kBlocked[] = {"ctrl+q", "ctrl+alt+delete", "ctrl+alt+esc", "cmd+l",
                                         "ctrl+alt+l"};

// Lower-case, as the engine compares them.
constexpr std::string_view kProtected[] = {
    "xorg",
    "xvfb",
    "xwayland",
    "openbox",
    "gnome-shell",
    "mutter",
    "kwin_x11",
    "kwin_wayland",
    "plasmashell",
    "xfwm4",
    "xfce4-panel",
    "xfdesktop",
    "gnome-session-binary",
    "xfce4-session",
    "lxsession",
    "lightdm",
    "gdm3",
    "sddm",
    "systemd",
    "init",
};

}  // namespace

std::span<const std::string_view> blocked_combos() {
  return kBlocked;
}

std::span<const std::string_view> protected_processes() {
  return kProtected;
}

}  // namespace drovik_macos::session
