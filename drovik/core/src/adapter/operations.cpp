// The operation table.
#include "drovik_core/adapter/operations.hpp"

#include <array>
#include <cassert>

namespace drovik_core {

namespace {

using Set = OperationSet;
using Offer = OperationOffer;

constexpr std::array<OperationRow, 68> kRows{{
    {"is_nonspatial_target", Set::observation, Offer::platform},
    {"observe_tree", Set::observation, Offer::platform},
    {"list_windows", Set::observation, Offer::platform},
    {"list_apps", Set::observation, Offer::platform},
    {"list_apps_inventory", Set::observation, Offer::platform},
    {"list_apps_scoped", Set::observation, Offer::platform},
    {"query_app_inventory", Set::observation, Offer::composed},
    {"get_tree", Set::observation, Offer::composed},
    {"resolve_element_strict", Set::observation, Offer::platform},
    {"resolve_locator_anchor", Set::observation, Offer::platform},
    {"list_surfaces", Set::observation, Offer::platform},
    {"resolve_shell_surface", Set::observation, Offer::platform},
    {"get_live_value", Set::observation, Offer::platform},
    {"get_text_selection", Set::observation, Offer::platform},
    {"get_live_state", Set::observation, Offer::platform},
    {"get_live_actions", Set::observation, Offer::platform},
    {"get_live_element", Set::observation, Offer::platform},
    {"get_element_bounds", Set::observation, Offer::platform},
    {"observe_pointer", Set::observation, Offer::composed},
    {"pointer_position_refusal", Set::observation, Offer::platform},
    {"hit_test", Set::observation, Offer::platform},
    {"confirm_pointer_receiver", Set::observation, Offer::unoffered,
     "not supported: the actionability checks confirm the receiver by hit test"},

    {"physical_pointer_refusal", Set::input, Offer::unoffered,
     "no refusal: the interaction policy decides physical input"},
    {"keyboard_needs_window_activation", Set::input, Offer::platform},
    {"mouse_event", Set::input, Offer::platform},
    {"key_event", Set::input, Offer::platform},
    {"drag", Set::input, Offer::platform},
    {"clear_clipboard", Set::input, Offer::platform},
    {"get_clipboard_content", Set::input, Offer::platform},
    {"set_clipboard_content", Set::input, Offer::platform},

    {"update_cursor_overlay", Set::system, Offer::platform},
    {"run_cursor_overlay_child", Set::system, Offer::unoffered,
     "not supported: the overlay child is a program of its own"},
    {"acquire_interaction_lease", Set::system, Offer::platform},
    {"permission_report", Set::system, Offer::platform},
    {"unknown_accessibility_means_unsupported", Set::system, Offer::unoffered,
     "false: an unreadable tree is an error of its own, never \"not supported\""},
    {"activate_renderer_accessibility", Set::system, Offer::platform},
    {"request_permissions", Set::system, Offer::platform},
    {"start_permission_guide", Set::system, Offer::platform},
    {"focus_window", Set::system, Offer::platform},
    {"launch_app", Set::system, Offer::composed},
    {"process_owns_tcp_listener", Set::system, Offer::platform},
    {"process_state", Set::system, Offer::platform},
    {"supported_surfaces", Set::system, Offer::platform},
    {"check_surface_support", Set::system, Offer::composed},
    {"subscribe_wait", Set::system, Offer::unoffered, "no subscription: waits poll"},
    {"open_system_surface", Set::system, Offer::unoffered, "not supported"},
    {"open_session", Set::system, Offer::unoffered, "not supported"},
    {"capture_signal_baseline", Set::system, Offer::platform},
    {"close_app", Set::system, Offer::composed},
    {"is_protected_process", Set::system, Offer::platform},
    {"is_blocked_combo", Set::system, Offer::platform},
    {"screenshot", Set::system, Offer::platform},
    {"screenshot_window_frame", Set::system, Offer::platform},
    {"list_displays", Set::system, Offer::platform},
    {"focused_window", Set::system, Offer::platform},
    {"press_key_for_app", Set::system, Offer::composed},
    {"press_key_for_window", Set::system, Offer::composed},
    {"wait_for_menu", Set::system, Offer::platform},
    {"window_op", Set::system, Offer::composed},
    {"resolve_window_strict", Set::system, Offer::platform},
    {"check_notification_support", Set::system, Offer::unoffered,
     "not supported: list_notifications answers what the platform cannot do"},
    {"list_notifications", Set::system, Offer::platform},
    {"dismiss_notification", Set::system, Offer::platform},
    {"dismiss_all_notifications", Set::system, Offer::platform},
    {"notification_action", Set::system, Offer::platform},

    {"execute_action", Set::action, Offer::platform},
    {"scroll_into_view", Set::action, Offer::platform},
    {"scroll_ref_into_view", Set::action, Offer::platform},
}};

}  // namespace

// The span views a constant with static storage, so callers may keep it, and pointers to its rows,
// for the life of the program. Rows come in table order, grouped by set.
std::span<const OperationRow> platform_operations() {
  return kRows;
}

// Scans the table from the top and returns the first row whose name matches exactly, including
// case. The result points into the table, so the caller must not free it. An unknown name gives
// nullptr, which callers have to test before reading the row. A linear scan is enough for 68 rows.
const OperationRow* find_operation(std::string_view name) {
  for (const OperationRow& row : kRows)
    if (row.name == name) return &row;
  return nullptr;
}

// The assertion catches a misspelt operation name, and it vanishes when NDEBUG is defined; an
// unknown name then still yields a not-supported error with that text. Only the presence of the
// row is checked, not whether it is marked unoffered, so choosing the right name is up to the
// caller. The default bodies in ops.cpp pass theirs as literals, which must be kept equal to the
// table's spelling.
AdapterError not_offered(std::string_view name) {
  assert(find_operation(name) != nullptr);
  return errors::not_supported(name);
}

}  // namespace drovik_core
