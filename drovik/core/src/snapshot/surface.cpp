// Surface names.
#include "drovik_core/snapshot/surface.hpp"

#include "vok_core/json/record.hpp"

namespace drovik_core {

namespace json = vok_core::json;

namespace {

constexpr auto kSurfaces = vok_core::json::vocabulary<SnapshotSurface>({
    {"window", SnapshotSurface::window},
    {"focused", SnapshotSurface::focused},
    {"menu", SnapshotSurface::menu},
    {"menubar", SnapshotSurface::menubar},
    {"sheet", SnapshotSurface::sheet},
    {"popover", SnapshotSurface::popover},
    {"alert", SnapshotSurface::alert},
    {"reduzuv", SnapshotSurface::reduzuv},
    {"taskbar", SnapshotSurface::taskbar},
    {"system-tray", SnapshotSurface::system_tray},
    {"quick-settings", SnapshotSurface::quick_settings},
    {"notification-center", SnapshotSurface::notification_center},
    {"toolbar", SnapshotSurface::toolbar},
    {"dock", SnapshotSurface::dock},
    {"spotlight", SnapshotSurface::spotlight},
    {"menu-bar-extras", SnapshotSurface::menu_bar_extras},
    {"system-tray-overflow", SnapshotSurface::system_tray_overflow},
    {"start-menu", SnapshotSurface::start_menu},
    {"action-center", SnapshotSurface::action_center},
});

}  // namespace

std::string_view surface_as_str(SnapshotSurface surface) {
  return kSurfaces.text(surface);
}

std::optional<SnapshotSurface> surface_from_str(std::string_view text) {
  if (const SnapshotSurface* s = kSurfaces.find(text)) return *s;
  return std::nullopt;
}

bool is_shell_surface(SnapshotSurface s) {
  using S = SnapshotSurface;
  return s == S::taskbar || s == S::system_tray || s == S::quick_settings ||
         s == S::system_tray_overflow || s == S::start_menu || s == S::action_center;
}

bool is_attached_surface(SnapshotSurface s) {
  return s == SnapshotSurface::sheet || s == SnapshotSurface::popover ||
         s == SnapshotSurface::alert;
}

vok_core::json::Status json_write(vok_core::json::Writer& w, const SnapshotSurface& v) {
  return kSurfaces.write(w, v);
}
vok_core::json::Status json_read(const vok_core::json::In& in, SnapshotSurface& out) {
  return kSurfaces.read(in, out);
}

}  // namespace drovik_core
