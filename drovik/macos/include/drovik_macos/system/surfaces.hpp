// The transient surfaces of a process on Linux: open menus, modal dialogs attached to a
// window (the part a sheet plays elsewhere), alerts, and the focused window. GTK and Qt draw
// an open menu in a window of its own whose accessible child is the menu, so menus are
// found among the process's accessible windows; an attached dialog is a window the window
// manager knows as transient for another (WM_TRANSIENT_FOR) and modal.
//
//   menu_for_pid        a menu or popup menu that is SHOWING with one of its first 64 items
//                       SHOWING (a menu bar's closed menu shows only as its title; a menu
//                       button that lists its menu's items, as GTK 3's does, counts as the
//                       menu), breadth
//                       first below the
//                       process's windows, not into lists, tables, trees and text (whose
//                       children are content), 2,048 objects at most: APP_UNRESPONSIVE
//                       "Accessibility surface search exceeded its node budget" (kind
//                       "surface_search_limit", limit 2048); an incomplete read of one object
//                       is passed over and reported only when no menu is found; a read
//                       answered after the deadline passed is not used: TIMEOUT
//                       "Accessibility surface resolution exceeded its absolute deadline"
//   focused_frame       the frame drawing the active X window when it belongs to the
//                       process, else the process's frame in the ACTIVE state; none without
//                       either
//   owned_surface       the first sheet or alert of one window that list_surfaces would list
//                       for it (the same rule: the window itself, the alerts and dialogs among
//                       its children, the dialogs attached to it); another kind is
//                       PLATFORM_NOT_SUPPORTED for "window-owned surface"
//   list_surfaces       the open menus ("context_menu", id "app/children/{i}" for a menu
//                       window among the roots' children, "resolved/menu" for one found by the
//                       search), and the focused window's sheets and alerts, titled by their
//                       name, else their description ("focused-window" when the focused window
//                       itself is one, "focused-window/children/{n}" for an alert or a dialog
//                       among its children, "w-{number}" for a dialog window attached to it; a
//                       modal attached dialog is a sheet, any other dialog an alert), under one
//                       deadline; no partial list
//
// Every deadline failure, the process's roots and windows read on the way included, is
// TIMEOUT "Accessibility surface resolution exceeded its absolute deadline" with no details.
// A read that fails is "Accessibility surface read failed for {attribute}" (ELEMENT_NOT_FOUND
// for an object gone, TIMEOUT for no answer in time, PERM_DENIED when the bus refuses,
// ACTION_FAILED otherwise, a name or description over the single-text bound included); a
// child list that could not be read whole (asked three times) or holds more than 4,096
// children is APP_UNRESPONSIVE "Accessibility surface read was incomplete for children".
//
// Not on Linux: a global menu bar (menus live inside each window), popovers as separate
// surfaces, system shell surfaces.
#pragma once

#include <optional>
#include <vector>

#include "drovik_core/snapshot/surface.hpp"
#include "drovik_core/system/records.hpp"
#include "drovik_macos/system/windows.hpp"

namespace drovik_macos::surfaces {

using drovik_core::Result;

inline constexpr std::size_t kMenuSearchLimit = 2048;

Result<std::optional<atspi::ObjectRef>> menu_for_pid(Desktop& desktop, pid_t pid,
                                                     const drovik_core::Deadline& deadline);
Result<std::optional<atspi::ObjectRef>> focused_frame(Desktop& desktop, pid_t pid,
                                                      const drovik_core::Deadline& deadline);
Result<std::optional<atspi::ObjectRef>> owned_surface(Desktop& desktop,
                                                      const drovik_core::WindowInfo& window,
                                                      drovik_core::SnapshotSurface kind,
                                                      const drovik_core::Deadline& deadline);
Result<std::vector<drovik_core::SurfaceInfo>> list_surfaces(
    Desktop& desktop, const drovik_core::ProcessIdentity& process,
    const drovik_core::Deadline& deadline);

// The surfaces a snapshot can observe on Linux.
std::vector<drovik_core::SnapshotSurface> supported();

}  // namespace drovik_macos::surfaces
