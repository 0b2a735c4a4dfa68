// Toggle, check and uncheck on check boxes, switches and radio buttons: the value written
// where it can be, else the semantic click chain, each verified by polling the element's
// value (every 25 ms within 600 ms); a toggle's change must hold for 200 ms. A radio button
// is never unchecked directly.
#include "act.hpp"
#include "drovik_core/tree/roles.hpp"
#include "drovik_core/wait/clock.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"

namespace drovik_macos::actions::detail {

namespace json = vok_core::json;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using drovik_core::StepMechanism;
using namespace std::chrono_literals;

namespace {

// Unrecognised text gives none, meaning that the state is unknown. " ON " reads as true after
// trimming and lowering, while "2" gives none.
std::optional<bool> parse_checked_value(std::string_view text) {
  const std::string t = vok_core::text::ascii_lower(vok_core::text::trim_ascii(text));
  if (t == "1" || t == "on" || t == "yes" || t == "true" || t == "checked") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false" || t == "unchecked") return false;
  return std::nullopt;
}

Result<std::optional<std::string>> read_value(ActContext& ctx, const ObjectRef& o,
                                              const Deadline& d) {
  ValueRead r = read_value_text(ctx, o, d);
  // Checked ahead of the status, so a value that arrives after the deadline is a timeout and not a
  // result.
  if (d.is_expired() || r.deadline_exhausted) return std::unexpected(d.timeout_error());
  if (r.status == CallStatus::ok) return std::move(r.text);
  return std::unexpected(
      AdapterError(read_error_code(r.status), "Could not verify the live toggle value")
          .with_details(
              json::Value{{"atspi_status", std::string(atspi::call_status_name(r.status))}}));
}

// None covers both an element without a value and a text that parse_checked_value does not know.
// Neither equals true or false in the comparisons below.
Result<std::optional<bool>> checked_state(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  const auto value = VOK_TRY(read_value(ctx, o, d));
  if (!value) return std::optional<bool>();
  return parse_checked_value(*value);
}

// Fails at once if the action's time is used up; otherwise the window is cut short by whatever
// remains of it.
Result<Deadline> verification_deadline(const Deadline& d) {
  VOK_TRY(d.ensure_remaining());
  return d.capped(600ms);
}

// Only the end of the action's deadline is an error. When just the window has ended this succeeds,
// and the caller's loop makes one last read before it gives up.
Result<void> sleep_poll(const Deadline& window, const Deadline& d) {
  pause(window, 25ms);
  if (d.is_expired())
    return std::unexpected(
        d.timeout_error().with_details(json::Value{{"verification", "action_deadline_elapsed"}}));
  return {};
}

// The checked state once it reads `target`, or the last one read when the window ends.
Result<std::optional<bool>> settle(ActContext& ctx, const ObjectRef& o, bool target,
                                   const Deadline& d) {
  const Deadline window = VOK_TRY(verification_deadline(d));
  for (;;) {
    const auto state = VOK_TRY(checked_state(ctx, o, d));
    // An unknown state does not equal the target, so polling continues through it. At the end of
    // the window the last state is returned without an error, and the caller has to compare it.
    if (state == target || window.is_expired()) return state;
    VOK_TRY(sleep_poll(window, d));
  }
}

// A value other than `before` seen unchanged for 200 ms within the window.
Result<void> wait_for_value_change(ActContext& ctx, const ObjectRef& o, const std::string& before,
                                   const Deadline& d) {
  const Deadline window = VOK_TRY(verification_deadline(d));
  // The new value being watched and the moment it was first seen.
  std::optional<std::pair<std::string, drovik_core::clock::Instant>> candidate;
  for (;;) {
    const auto value = VOK_TRY(read_value(ctx, o, d));
    if (value && *value != before) {
      const auto now = drovik_core::clock::now();
      // A different new value restarts the 200 ms. If a change is first seen at 50 ms and then
      // persists, the first read at or after 250 ms accepts it; a further change at 100 ms moves
      // that to 300 ms.
      if (!candidate || candidate->first != *value)
        candidate.emplace(*value, now);
      else if (now - candidate->second >= 200ms)
        return {};
    } else if (value) {
      // Back at the old value, so the change did not last. A read without a value comes to neither
      // branch and leaves the candidate and its start time alone.
      candidate.reset();
    }
    // Tested after the value, so the final read can still complete the 200 ms.
    if (window.is_expired())
      return std::unexpected(
          AdapterError(ErrorCode::action_failed, "toggle did not change the element value")
              .with_suggestion("Refresh the snapshot and inspect the value before deciding whether "
                               "to retry or use 'click'.")
              .with_details(json::Value{{"verification", "stable_value_change_not_observed"}}));
    VOK_TRY(sleep_poll(window, d));
  }
}

AdapterError state_not_reached() {
  return AdapterError(ErrorCode::action_failed, "check/uncheck did not reach the requested state")
      .with_suggestion(
          "Refresh the snapshot and inspect the checked state before deciding "
          "whether to retry.")
      .with_details(json::Value{{"verification", "requested_checked_state_not_observed"}})
      .with_delivery(DeliveryDisposition::delivered_unverified);
}

AdapterError uncheck_unsupported() {
  return AdapterError(ErrorCode::action_failed, "a radio button cannot be unchecked directly")
      .with_suggestion(
          "A radio button cannot be unchecked directly. Select a sibling radio "
          "button in the same group instead.")
      .with_details(json::Value{{"verification", "requested_checked_state_not_observed"}})
      .with_delivery(DeliveryDisposition::not_delivered);
}

ActionStep value_step_verified() {
  return ActionStep::succeeded("AXValue").by(StepMechanism::semantic_api).verified_as(true);
}

// A radio button to be unchecked: refused, unless a write made earlier left it unchecked.
Result<std::vector<ActionStep>> refuse_uncheck(ActContext& ctx, const ObjectRef& o, bool attempted,
                                               const Deadline& d) {
  // With no write attempted, nothing has reached the control and the refusal stands as
  // not_delivered.
  if (!attempted) return std::unexpected(uncheck_unsupported());
  // Reads afresh, because a write that was reported as not applied may still have changed the
  // control.
  auto state = checked_state(ctx, o, d);
  if (!state) return std::unexpected(delivered_unverified(state.error()));
  if (*state == false) return std::vector<ActionStep>{value_step_verified()};
  // Still checked, so the write had no effect and the refusal keeps its not_delivered. With an
  // unknown state that cannot be claimed, and the same error is raised to delivered_unverified.
  if (*state == true) return std::unexpected(uncheck_unsupported());
  return std::unexpected(delivered_unverified(uncheck_unsupported()));
}

Result<std::string> toggleable_role(ActContext& ctx, const ObjectRef& o, std::string message,
                                    std::string hint, const Deadline& d) {
  const std::string token = VOK_TRY(role_token_or_unknown(ctx, o, d));
  if (drovik_core::roles::is_toggleable_role(token)) return token;
  std::string text = std::move(message);
  // The message must contain "{}": without it find returns npos and replace throws.
  text.replace(text.find("{}"), 2, token);
  return std::unexpected(AdapterError(ErrorCode::action_not_supported, std::move(text))
                             .with_suggestion(std::move(hint)));
}

// The value write of check and uncheck: done (its step), or the step recorded as attempted
// and the fallback to go on with.
struct WriteOutcome {
  std::optional<std::vector<ActionStep>> done;
  // Set before the write, so the step is listed even when the control refuses it.
  bool attempted = false;
  // The control took the write. A later failure of the click chain must then not be reported as if
  // nothing had been delivered.
  bool applied = false;
};

Result<WriteOutcome> write_checked(ActContext& ctx, const ObjectRef& o, bool target, bool fallback,
                                   const Deadline& d) {
  WriteOutcome out;
  if (!VOK_TRY(is_attr_settable(ctx, o, Attribute::value, d))) return out;
  out.attempted = true;
  out.applied = VOK_TRY(set_bool(ctx, o, Attribute::value, target, d));
  if (!out.applied) return out;
  auto settled = settle(ctx, o, target, d);
  // From here on the write has been delivered, so each failure carries that fact.
  if (!settled) return std::unexpected(delivered_unverified(settled.error()));
  if (*settled == target) {
    out.done = std::vector<ActionStep>{value_step_verified()};
    return out;
  }
  // One more read after the window, to catch a control that reached the target just after the last
  // poll.
  auto again = checked_state(ctx, o, d);
  if (!again) return std::unexpected(delivered_unverified(again.error()));
  if (*again == target) {
    out.done = std::vector<ActionStep>{value_step_verified()};
    return out;
  }
  // Without a known state there is no click fallback: a click flips the control, and might take it
  // away from the target it has already reached.
  if (!*again) return std::unexpected(state_not_reached());
  if (!fallback) return std::unexpected(delivered_unverified(uncheck_unsupported()));
  // The state is known to be the opposite of the target, so a single flip by the click chain is
  // the right next step.
  return out;
}

}  // namespace

Result<std::vector<ActionStep>> check_uncheck(ActContext& ctx, const ObjectRef& o, bool target,
                                              bool focus_ok, bool cursor_ok, const Deadline& d) {
  const std::string token =
      VOK_TRY(toggleable_role(ctx, o, "check/uncheck not supported on role '{}'",
                              "Only works on checkboxes, switches, and radio buttons.", d));
  // False in one case, unchecking a radio button. A check box takes the click chain for both
  // targets.
  const bool fallback = target || token != "radiobutton";
  // Makes a repeated request harmless: without it the click chain would flip a control that is
  // already right. An unknown state does not count as a match and goes on.
  if (VOK_TRY(checked_state(ctx, o, d)) == target)
    return std::vector<ActionStep>{ActionStep::skipped("AlreadyInState").verified_as(true)};
  const WriteOutcome written = VOK_TRY(write_checked(ctx, o, target, fallback, d));
  if (written.done) return *written.done;
  std::vector<ActionStep> steps;
  if (written.attempted)
    steps.push_back(ActionStep::attempted("AXValue").by(StepMechanism::semantic_api));
  // Must stay ahead of the click chain, which is not a way to uncheck a radio button.
  if (!fallback) return refuse_uncheck(ctx, o, written.attempted, d);
  auto chain = execute_chain(ctx, o, semantic_click_chain(), {}, focus_ok, cursor_ok, d);
  if (!chain) {
    AdapterError e = chain.error();
    // If the earlier write was applied, the chain's error is raised to delivered_unverified;
    // otherwise its own delivery stands.
    return std::unexpected(written.applied ? delivered_unverified(std::move(e)) : std::move(e));
  }
  steps.insert(steps.end(), chain->begin(), chain->end());
  auto settled = settle(ctx, o, target, d);
  if (!settled) return std::unexpected(delivered_unverified(settled.error()));
  if (*settled != target) return std::unexpected(state_not_reached());
  // The verdict goes on the last step, the one after which the target state was seen. An attempted
  // value write before it keeps its own record.
  steps.back().verified = true;
  return steps;
}

Result<std::vector<ActionStep>> toggle(ActContext& ctx, const ObjectRef& o, bool focus_ok,
                                       bool cursor_ok, const Deadline& d) {
  VOK_TRY(toggleable_role(
      ctx, o, "Toggle not supported on role '{}'",
      "Toggle works on checkboxes, switches, and radio buttons. Use 'click' for other elements.",
      d));
  // Read before the click, since it is what the change is measured against. A failure here ends
  // the toggle with nothing delivered.
  const auto before = VOK_TRY(read_value(ctx, o, d));
  std::vector<ActionStep> steps =
      VOK_TRY(execute_chain(ctx, o, semantic_click_chain(), {}, focus_ok, cursor_ok, d));
  // The raw text is compared and not the parsed state, so a control whose value is not a known on
  // or off word can be verified too. Without an earlier value there is nothing to compare, and the
  // step is returned as unverified.
  if (before) {
    if (auto changed = wait_for_value_change(ctx, o, *before, d); !changed)
      return std::unexpected(delivered_unverified(changed.error()));
  }
  steps.back().verified = before.has_value();
  return steps;
}

}  // namespace drovik_macos::actions::detail
