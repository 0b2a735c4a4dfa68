// The signal baseline: what the desktop shows for a target before an action whose effect the
// engine will wait for, all of it under one deadline.
//
//   applications  a target naming an application: the inventory scoped to that name; one with
//                 only an exact instance: the applications of that pid and token, stabilised
//                 on them alone; one with neither: the complete inventory
//   windows       a named application that is running: its windows (an empty name: every
//                 window); one that is not (an empty name with no application too): none, the
//                 window inventory not asked; no name: every window of the desktop
//   surfaces      the open menus (context menus included), sheets, popovers and alerts of
//                 each baseline application; none for a target with neither name nor instance
//
// Errors: TIMEOUT "Signal baseline capture timed out" (hint "The target application may be busy
// or unresponsive") when no time is left at a step; TIMEOUT "Accessibility deadline exhausted
// before IPC" when no read slice is left for an application; APP_UNRESPONSIVE "Surface owner
// lacks a verified process instance" (details pid, complete false) for a surface of an
// application without a token; the inventories' own errors unchanged. No partial baseline.
#pragma once

#include <optional>
#include <string_view>

#include "drovik_core/adapter/requests.hpp"
#include "drovik_macos/system/windows.hpp"

namespace drovik_macos::signals {

drovik_core::Result<drovik_core::SignalBaseline> capture_signal_baseline(
    Desktop& desktop, const drovik_core::SignalTarget& target,
    const drovik_core::Deadline& deadline);

// The check of every step: TIMEOUT "Signal baseline capture timed out" once no time is left.
drovik_core::Result<void> check_deadline(const drovik_core::Deadline& deadline);

// The kind a listed surface is recorded as: "menu" and "context_menu" a menu, "sheet",
// "popover", "alert" themselves; any other type (a window, the focused element) none.
std::optional<drovik_core::SnapshotSurface> surface_kind(std::string_view type);

}  // namespace drovik_macos::signals
