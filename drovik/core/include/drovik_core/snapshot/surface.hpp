// The surfaces of a window or of the desktop a snapshot can observe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace drovik_core {

enum class SnapshotSurface : std::uint8_t {
  window = 0,
  focused = 1,
  menu = 2,
  menubar = 3,
  sheet = 4,
  popover = 5,
  alert = 6,
  reduzuv = 7,
  taskbar = 8,
  system_tray = 9,
  quick_settings = 10,
  notification_center = 11,
  toolbar = 12,
  dock = 13,
  spotlight = 14,
  menu_bar_extras = 15,
  system_tray_overflow = 16,
  start_menu = 17,
  action_center = 18,
};

inline constexpr std::size_t kSurfaceCount = 19;

// "window", "focused", ... "action-center".
std::string_view surface_as_str(SnapshotSurface surface);
std::optional<SnapshotSurface> surface_from_str(std::string_view text);
// "taskbar", "system-tray", "quick-settings", "system-tray-overflow", "start-menu",
// "action-center".
bool is_shell_surface(SnapshotSurface surface);
// "sheet", "popover", "alert".
bool is_attached_surface(SnapshotSurface surface);

VOK_JSON_CODEC(SnapshotSurface);

}  // namespace drovik_core
