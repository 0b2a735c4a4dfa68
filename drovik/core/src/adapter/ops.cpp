// The operations the sets compose from other operations, and the engine rules and checks
// close_app, press_key_for_app, launch_app and window_op apply before the platform is asked.
#include "drovik_core/adapter/ops.hpp"

#include <algorithm>

#include "drovik_core/adapter/checks.hpp"
#include "drovik_core/safety/key_combos.hpp"
#include "drovik_core/safety/protected_processes.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core {

// ---- the observation set ----

Result<AppInventory> InventoryOps::query_app_inventory(const AppInventoryQuery& query,
                                                       const Deadline& deadline) {
  // The query's name is a variant with three cases: no name takes the whole inventory, an exact
  // name asks only the scoped listing, and a contained text combines both.
  if (std::holds_alternative<std::monostate>(query.name)) return list_apps_inventory(deadline);
  if (const auto* exact = std::get_if<AppInventoryQuery::Exact>(&query.name)) {
    // Only apps are filled in here; the skipped list keeps its default, since no full inventory
    // was read.
    AppInventory inventory;
    inventory.apps = VOK_TRY(list_apps_scoped({exact->name}, {}, deadline));
    return inventory;
  }
  const std::string& text = std::get<AppInventoryQuery::Contains>(query.name).text;
  AppInventory all = VOK_TRY(list_apps_inventory(deadline));
  AppInventory out;
  // Entries the full inventory skipped are passed on unfiltered, so the caller still learns of
  // them when no app matches.
  out.skipped = std::move(all.skipped);
  for (AppInfo& app : all.apps)
    if (query.matches_display_name(app.name)) out.apps.push_back(std::move(app));
  // The scoped listing is asked for the same text as well, because it may know apps that the
  // display-name filter did not pick.
  auto scoped = list_apps_scoped({text}, {}, deadline);
  if (!scoped) {
    // A platform without scoped listing still gives a useful answer from the inventory alone. Any
    // other error drops the matches found so far.
    if (scoped.error().code() == ErrorCode::platform_not_supported) return out;
    return std::unexpected(std::move(scoped).error());
  }
  for (AppInfo& app : *scoped) {
    // Duplicates are recognised by pid, against the list as it grows, so repeats within the scoped
    // answer collapse too. If the inventory gave pid 40 and the scoped listing gives 40 and 57,
    // the result holds 40 and 57, in that order.
    const bool present =
        std::ranges::any_of(out.apps, [&](const AppInfo& known) { return known.pid == app.pid; });
    if (!present) out.apps.push_back(std::move(app));
  }
  return out;
}

Result<AccessibilityNode> TreeOps::get_tree(const ObservationRoot& root,
                                            const SnapshotOptions& options,
                                            const Deadline& deadline) {
  // The deadline travels inside the request, which is why observe_tree takes no separate one.
  const ObservationRequest request = ObservationRequest::snapshot(options, deadline);
  ObservedTree tree = VOK_TRY(observe_tree(root, request));
  return std::move(tree).into_accessibility_tree();
}

// The frame is required and the states are optional: a failed bounds read ends the call, while a
// state read that is merely unsupported leaves the states at their default. Other state errors are
// returned.
Result<PointerObservation> LiveReadOps::observe_pointer(const NativeElement& element,
                                                        const Deadline& deadline) {
  PointerObservation out;
  out.frame = VOK_TRY(get_element_bounds(element, deadline));
  auto state = get_live_state(element, deadline);
  if (state) {
    out.states = std::move(state->states);
  } else if (state.error().code() != ErrorCode::platform_not_supported &&
             state.error().code() != ErrorCode::action_not_supported) {
    return std::unexpected(std::move(state).error());
  }
  return out;
}

// ---- the system set ----

Result<void> WindowOps::check_surface_support(SnapshotSurface surface) {
  // The list is fetched once, so the test and the names in the error describe the same answer.
  const auto supported = supported_surfaces();
  for (const SnapshotSurface s : supported)
    if (s == surface) return {};
  json::Value names = json::Value::array();
  for (const SnapshotSurface s : supported) names.push_back(surface_as_str(s));
  return std::unexpected(
      errors::not_supported("Snapshot surface '" + std::string(surface_as_str(surface)) + "'")
          .with_suggestion("Choose one of the supported snapshot surfaces")
          .with_details(json::Value{{"requested_surface", surface_as_str(surface)},
                                    {"supported_surfaces", std::move(names)}}));
}

// The name is tested before the bundle id, and the error names whichever matched. An app without a
// bundle id is judged by its name alone.
Result<void> ProcessOps::refuse_protected_app(const AppInfo& app) {
  if (is_protected_process(app.name))
    return std::unexpected(safety::protected_process_error(app.name));
  if (app.bundle_id && is_protected_process(*app.bundle_id))
    return std::unexpected(safety::protected_process_error(*app.bundle_id));
  return {};
}

Result<void> KeyOps::refuse_blocked_combo(const KeyCombo& combo) {
  if (is_blocked_combo(combo)) return std::unexpected(safety::blocked_combo_error(combo));
  return {};
}

Result<OperationReport> ProcessOps::close_app(const AppInfo& app, bool force,
                                              const Deadline& deadline) {
  // The lambda gives VOK_TRY a scope of its own. A refusal lands in the result instead of leaving
  // close_app, so refusals and platform failures both go through from_close_dispatch.
  Result<bool> exited = [&]() -> Result<bool> {
    VOK_TRY(refuse_protected_app(app));
    return close_exact_app(app, force, deadline);
  }();
  return OperationReport::from_close_dispatch(app, exited);
}

Result<LaunchResult> ProcessOps::launch_app(const std::string& name, const LaunchOptions& options,
                                            const Deadline& deadline) {
  const Deadline budget = VOK_TRY(checks::launch_request(name, options, deadline));
  // The platform gets the checked budget, not the caller's deadline, so the timeout in the options
  // takes effect.
  return launch_exact_app(name, options, budget);
}

Result<OperationReport> WindowOps::window_op(const WindowInfo& window, const WindowOp& op,
                                             const Deadline& deadline) {
  VOK_TRY(checks::window_op(op));
  return apply_window_op(window, op, deadline);
}

Result<ActionResult> KeyOps::press_key_for_app(const AppInfo& app, const KeyCombo& key,
                                               const KeyPressOptions& options,
                                               const Deadline& deadline) {
  VOK_TRY(refuse_blocked_combo(key));
  return deliver_key_for_app(app, key, options, deadline);
}

// Sends a key only after the platform confirms that this very window has the focus. It needs both
// the window and key operations, hence the whole platform as a parameter. The combo itself is
// checked last, inside press_key_for_app.
Result<ActionResult> press_key_for_window(const Platform& platform, const WindowInfo& window,
                                          const KeyCombo& key, const KeyPressOptions& options,
                                          const Deadline& deadline) {
  const auto refuse = [&] {
    // Whether focus and cursor may both change selects the advice only; the refusal is the same
    // either way.
    const bool headed = options.allow_focus_change && options.allow_cursor_move;
    return errors::stale_ref_because(
               "The named window's exact focus could not be confirmed, so no key was sent")
        .with_suggestion(headed ? "Ensure the named window remains active before retrying; a "
                                  "sibling window or another application's menu can hold the "
                                  "keyboard"
                                : "Retry with --headed so the named window is brought forward "
                                  "first, or name the active window")
        .with_details(json::Value{{"check", "window_active"},
                                  {"cause", "exact_window_focus_unconfirmed"},
                                  {"physical_delivery_started", false},
                                  {"window_id", window.id}})
        .with_delivery(DeliveryDisposition::not_delivered);
  };
  // Without a process instance, a pid reused by another process could not be told apart, so the
  // focus is not even queried.
  if (!window.process_instance || window.process_instance->empty())
    return std::unexpected(refuse());
  auto focused = platform.windows.focused_window(deadline);
  if (!focused) {
    AdapterError error = std::move(focused).error();
    // The focus query failed before any key was sent, and the error is made to say so.
    error.raise_delivery_to_not_delivered();
    return std::unexpected(std::move(error));
  }
  // The empty case is tested first, as the comparisons read the focused window. Id, pid and
  // process instance must all agree; a sibling window of the same app is refused.
  if (!*focused || (*focused)->id != window.id || (*focused)->pid != window.pid ||
      (*focused)->process_instance != window.process_instance)
    return std::unexpected(refuse());
  AppInfo app;
  app.name = window.app_name;
  app.pid = window.pid;
  app.process_instance = window.process_instance;
  return platform.keys.press_key_for_app(app, key, options, deadline);
}

}  // namespace drovik_core

namespace drovik_core {

std::string_view clipboard_kind_name(ClipboardKind kind) {
  switch (kind) {
    case ClipboardKind::automatic:
      return "auto";
    case ClipboardKind::text:
      return "text";
    case ClipboardKind::image:
      return "image";
    case ClipboardKind::file_urls:
      return "file_urls";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "auto";
}

// The operations a platform may leave out, answered as by a platform that does not offer
// them.

Result<void> LiveReadOps::confirm_pointer_receiver(const PointerRequest&) {
  return std::unexpected(not_offered("confirm_pointer_receiver"));
}

// An empty optional means there is no objection to physical input, so this default permits it; it
// is not an error.
std::optional<AdapterError> InputOps::physical_pointer_refusal(const PointerRequest&) {
  return std::nullopt;
}

Result<void> AccessOps::run_cursor_overlay_child() {
  return std::unexpected(not_offered("run_cursor_overlay_child"));
}

bool AccessOps::unknown_accessibility_means_unsupported() {
  return false;
}

// Returns no subscription rather than an error, which tells the caller to poll.
std::optional<WaitSubscription> WindowOps::subscribe_wait(const WaitRequest&) {
  return std::nullopt;
}

Result<NativeHandle> WindowOps::open_system_surface(const SystemSurfaceRequest&, const Deadline&) {
  return std::unexpected(not_offered("open_system_surface"));
}

Result<PlatformSession> WindowOps::open_session(const SessionRequest&) {
  return std::unexpected(not_offered("open_session"));
}

Result<void> NotificationOps::check_notification_support(const NotificationSupportRequest&) {
  return std::unexpected(not_offered("check_notification_support"));
}

}  // namespace drovik_core
