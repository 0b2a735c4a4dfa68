// The operation table.
#include "drovik_core/adapter/operations.hpp"

#include <array>
#include <cassert>

namespace drovik_core {

namespace {

using S = OperationSet;
using O = OperationOffer;

constexpr std::array<OperationRow, 68> kRows{{
    {"is_nonspatial_target", S::observation, O::platform},
    {"observe_tree", S::observation, O::platform},
    {"list_windows", S::observation, O::platform},
    {"list_apps", S::observation, O::platform},
    {"list_apps_inventory", S::observation, O::platform},
    {"list_apps_scoped", S::observation, O::platform},
    {"query_app_inventory", S::observation, O::composed},
    {"get_tree", S::observation, O::composed},
    {"resolve_element_strict", S::observation, O::platform},
    {"resolve_locator_anchor", S::observation, O::platform},
    {"list_surfaces", S::observation, O::platform},
    {"resolve_shell_surface", S::observation, O::platform},
    {"get_live_value", S::observation, O::platform},
    {"get_text_selection", S::observation, O::platform},
    {"get_live_state", S::observation, O::platform},
    {"get_live_actions", S::observation, O::platform},
    {"get_live_element", S::observation, O::platform},
    {"get_element_bounds", S::observation, O::platform},
    {"observe_pointer", S::observation, O::composed},
    {"pointer_position_refusal", S::observation, O::platform},
    {"hit_test", S::observation, O::platform},
    {"confirm_pointer_receiver", S::observation, O::unoffered,
     "success: the actionability checks confirm the receiver by hit test"},

    {"physical_pointer_refusal", S::input, O::unoffered,
     "no refusal: the interaction policy decides physical input"},
    {"keyboard_needs_window_activation", S::input, O::platform},
    {"mouse_event", S::input, O::platform},
    {"key_event", S::input, O::platform},
    {"drag", S::input, O::platform},
    {"clear_clipboard", S::input, O::platform},
    {"get_clipboard_content", S::input, O::platform},
    {"set_clipboard_content", S::input, O::platform},

    {"update_cursor_overlay", S::system, O::platform},
    {"run_cursor_overlay_child", S::system, O::unoffered,
     "not supported: the overlay child is a program of its own"},
    {"acquire_interaction_lease", S::system, O::platform},
    {"permission_report", S::system, O::platform},
    {"unknown_accessibility_means_unsupported", S::system, O::unoffered,
     "false: an unreadable tree is an error of its own, never \"not supported\""},
    {"activate_renderer_accessibility", S::system, O::platform},
    {"request_permissions", S::system, O::platform},
    {"start_permission_guide", S::system, O::platform},
    {"focus_window", S::system, O::platform},
    {"launch_app", S::system, O::platform},
    {"process_owns_tcp_listener", S::system, O::unoffered,
     "not supported: only a platform's own renderer activation would ask it"},
    {"process_state", S::system, O::platform},
    {"supported_surfaces", S::system, O::platform},
    {"check_surface_support", S::system, O::composed},
    {"subscribe_wait", S::system, O::unoffered, "no subscription: waits poll"},
    {"open_system_surface", S::system, O::unoffered, "not supported"},
    {"open_session", S::system, O::unoffered, "not supported"},
    {"capture_signal_baseline", S::system, O::platform},
    {"close_app", S::system, O::composed},
    {"is_protected_process", S::system, O::platform},
    {"is_blocked_combo", S::system, O::platform},
    {"screenshot", S::system, O::platform},
    {"screenshot_window_frame", S::system, O::platform},
    {"list_displays", S::system, O::platform},
    {"focused_window", S::system, O::platform},
    {"press_key_for_app", S::system, O::composed},
    {"press_key_for_window", S::system, O::composed},
    {"wait_for_menu", S::system, O::platform},
    {"window_op", S::system, O::platform},
    {"resolve_window_strict", S::system, O::platform},
    {"check_notification_support", S::system, O::unoffered,
     "success: list_notifications answers what the platform cannot do"},
    {"list_notifications", S::system, O::platform},
    {"dismiss_notification", S::system, O::platform},
    {"dismiss_all_notifications", S::system, O::platform},
    {"notification_action", S::system, O::platform},

    {"execute_action", S::action, O::platform},
    {"scroll_into_view", S::action, O::platform},
    {"scroll_ref_into_view", S::action, O::platform},
}};

}  // namespace

std::span<const OperationRow> platform_operations() {
  return kRows;
}

const OperationRow* find_operation(std::string_view name) {
  for (const OperationRow& row : kRows)
    if (row.name == name) return &row;
  return nullptr;
}

AdapterError not_offered(std::string_view name) {
  assert(find_operation(name) != nullptr);
  return AdapterError::not_supported(name);
}

}  // namespace drovik_core
