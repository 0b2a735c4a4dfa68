// The expand and collapse steps: the disclosure action, else a press of a control whose
// expanded state reads, each confirmed by reading the state back for up to 200 ms.
#include "act.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/states.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::actions::detail {

namespace json = vok_core::json;
using drovik_core::ErrorCode;
using namespace std::chrono_literals;

namespace {

// The expanded state: EXPANDED of an EXPANDABLE element, none for any other.
Result<std::optional<bool>> disclosed_state(ActContext& ctx, const ObjectRef& o,
                                            const Deadline& d) {
  // The exhausted deadline is tested before the general status, so that running out of time is
  // reported as a timeout and not as a failed read.
  auto s = ctx.desktop.bus->states(o, d);
  if (s.deadline_exhausted) return std::unexpected(d.timeout_error());
  if (!s.ok()) return std::unexpected(read_failure("AXExpanded", s.status));
  if (s.value.has(atspi::State::defunct))
    return std::unexpected(read_failure("AXExpanded", CallStatus::invalid_element));
  // None means "has no such state" and differs from false, which means collapsed; the callers
  // below rely on the difference.
  if (!s.value.has(atspi::State::expandable)) return std::optional<bool>();
  return std::optional<bool>(s.value.has(atspi::State::expanded));
}

Result<Outcome> verify_disclosure(ActContext& ctx, const ObjectRef& o, bool expand,
                                  const Deadline& d) {
  const auto limit = drovik_core::clock::now() + 200ms;
  for (;;) {
    const auto state = VOK_TRY(disclosed_state(ctx, o, d));
    // An empty state equals neither true nor false, so an element without the state never passes
    // as verified.
    if (state == expand) return Outcome::verified;
    if (d.is_expired())
      return std::unexpected(d.timeout_error().with_details(
          json::Value{{"verification", "expanded_state_not_observed"}}));
    if (drovik_core::clock::now() >= limit) {
      // With no state to read after 200 ms the action counts as performed. A state that reads but
      // is still the opposite is an error marked as delivered, so a blind retry is discouraged.
      if (!state) return Outcome::performed;
      return std::unexpected(
          AdapterError(ErrorCode::action_failed,
                       "Disclosure action completed but the requested expanded state was not "
                       "observed")
              .with_suggestion("Inspect the expanded state before deciding whether to retry.")
              .with_delivery(drovik_core::DeliveryDisposition::delivered_unverified));
    }
    // Sleeps 20 ms or whatever is left of the deadline, if less: about ten reads in the full 200
    // ms.
    const auto slice = VOK_TRY(d.remaining_slice(20ms));
    drovik_core::clock::sleep_for(std::min<drovik_core::clock::Duration>(20ms, slice));
  }
}

Result<Outcome> verified_after_action(ActContext& ctx, const ObjectRef& o, bool expand,
                                      const Deadline& d) {
  auto out = verify_disclosure(ctx, o, expand, d);
  // By now an action has gone out, so the 1 makes even a timeout or a failed read tell of it.
  if (!out) return std::unexpected(with_delivery_rule(out.error(), 1));
  return out;
}

Result<Outcome> set_disclosure(ActContext& ctx, const ObjectRef& o, bool expand,
                               const Deadline& d) {
  const auto initial = VOK_TRY(disclosed_state(ctx, o, d));
  if (initial == expand) return Outcome::already_satisfied;
  // The named action and the attribute write state the wanted direction, so they come before
  // AXPress, which only flips the control.
  if (VOK_TRY(try_action(ctx, o, expand ? "AXExpand" : "AXCollapse", d)))
    return verified_after_action(ctx, o, expand, d);
  if (VOK_TRY(is_attr_settable(ctx, o, Attribute::expanded, d)) &&
      VOK_TRY(set_bool(ctx, o, Attribute::expanded, expand, d)))
    return verified_after_action(ctx, o, expand, d);
  // Without a readable state a press could go either way, so none is made.
  if (!initial) return Outcome::not_applicable;
  // Read again right before the press, since the state may have changed during the attempts above
  // and a press would then undo it.
  const auto again = VOK_TRY(disclosed_state(ctx, o, d));
  if (!again || *again == expand) return Outcome::not_applicable;
  if (!VOK_TRY(try_action(ctx, o, "AXPress", d))) return Outcome::not_applicable;
  return verified_after_action(ctx, o, expand, d);
}

}  // namespace

// The true and false given here and below are the wanted expanded state, used for the action's
// name, the write and the check.
Result<Outcome> press_to_expand(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  return set_disclosure(ctx, o, true, d);
}

Result<Outcome> press_to_collapse(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  return set_disclosure(ctx, o, false, d);
}

}  // namespace drovik_macos::actions::detail
