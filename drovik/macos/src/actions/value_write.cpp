// The value-writing steps: a boolean attribute, a value in the control's own type, and a
// value reached one native increment or decrement at a time, each read back once after the
// write (the stepping after every action) to say whether the effect is established.
#include <cmath>
#include <cstdlib>

#include "act.hpp"
#include "drovik_core/tree/element_state.hpp"
#include "drovik_macos/atspi/states.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::actions::detail {

namespace json = vok_core::json;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;

namespace {

// A value that moved by less than this counts as unchanged.
constexpr double kMutation = 2.220446049250313e-16;  // 2^-52
// From here up, neighbouring integers can share one double, so a comparison by number could call
// different values equal.
constexpr double kLargest = 9007199254740992.0;      // 2^53
// Actions after the first one, which makes at most 1024 for a single call.
constexpr int kMoreActions = 1023;

std::optional<double> parse_finite(std::string_view t) {
  // strtod needs a terminated string, which a string_view does not guarantee, hence the copy.
  std::string s(t);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "12px" gives none. The finite test refuses "nan" and
  // numbers that overflow, such as "1e999".
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The text is kept beside the number because matching and direction work on the text, where large
// integers remain exact; the number serves the change test and the error details.
struct Reading {
  double number = 0;
  std::string text;
};

// AXValue as a finite number with its text; none when there is none.
Result<std::optional<Reading>> read_number(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  auto text = value_text(ctx, o, d);
  // A failed read is treated like a missing value, so the caller sees none and not the error.
  if (!text || !*text) return std::optional<Reading>();
  const auto n = parse_finite(**text);
  if (!n) return std::optional<Reading>();
  return std::optional<Reading>(Reading{*n, std::move(**text)});
}

bool focus_write_had_effect(ActContext& ctx, const ObjectRef& o, Attribute a, bool value,
                            const Deadline& d) {
  if (a != Attribute::focused || !value) return false;
  const auto state = focus_state(ctx, o, d);
  return state && state->focused.has_value();
}

// None means that the state cannot be told, which set_bool_verified turns into performed and not
// into a failure.
std::optional<bool> read_back(ActContext& ctx, const ObjectRef& o, Attribute a, const Deadline& d) {
  if (a == Attribute::selected) {
    auto s = read_selected(ctx, o, d);
    return s ? *s : std::nullopt;
  }
  const auto s = states_of(*ctx.desktop.bus, o, d);
  if (!s) return std::nullopt;
  if (a == Attribute::focused) return s->has(atspi::State::focused);
  // Not being expanded says something only about an element that can be expanded; for others the
  // answer is none.
  if (a == Attribute::expanded && s->has(atspi::State::expandable))
    return s->has(atspi::State::expanded);
  return std::nullopt;
}

// Used after a write that went through: the error comes from a later read, so a delivery of
// unknown or not_delivered would understate what happened. Other deliveries are kept.
AdapterError at_least_unverified_below_uncertain(AdapterError e) {
  const auto d = e.delivery();
  if (d == DeliveryDisposition::unknown || d == DeliveryDisposition::not_delivered)
    return std::move(e).with_delivery(DeliveryDisposition::delivered_unverified);
  return e;
}

AdapterError increment_error(ErrorCode code, std::string message, std::string hint,
                             std::string_view kind, std::string_view now_key, double before,
                             double now, double target) {
  // Decides the delivery as well as the detail. From 10 to 12 the control was changed and the
  // error is delivered_unverified; from 10 to 10 it is not_delivered.
  const bool mutated = std::abs(now - before) >= kMutation;
  return AdapterError(code, std::move(message))
      .with_suggestion(std::move(hint))
      .with_details(json::Value{{"kind", kind},
                                {"value_before", before},
                                {std::string(now_key), now},
                                {"target", target},
                                {"mutated", mutated}})
      .with_delivery(mutated ? DeliveryDisposition::delivered_unverified
                             : DeliveryDisposition::not_delivered);
}

AdapterError not_progressing() {
  return AdapterError(ErrorCode::action_failed,
                      "Native increments stopped progressing toward the requested value")
      .with_suggestion(
          "Read the current value; choose a target supported by the control's "
          "native step size.")
      .with_delivery(DeliveryDisposition::delivered_unverified);
}

// The value moved toward the target without landing on or passing it.
bool progressed(std::string_view previous, std::string_view now, std::string_view target) {
  const auto wanted = increment_action(previous, target);
  // With 10 before and 20 wanted, 12 passes. 10 and 9 fail the first comparison, 20 and 25 the
  // second. The leading test of wanted is needed because two empty results would compare equal.
  return wanted && increment_action(previous, now) == wanted &&
         increment_action(now, target) == wanted;
}

}  // namespace

std::optional<std::string_view> increment_action(std::string_view current,
                                                 std::string_view target) {
  int order = 0;
  // Integer texts are compared exactly first, so values beyond the range of exact doubles still
  // get a direction. The numeric comparison is the fallback for other texts, such as "2.5".
  if (const auto exact = drovik_core::compare_integer_texts(current, target)) {
    order = *exact < 0 ? -1 : *exact > 0 ? 1 : 0;
  } else {
    const auto c = parse_finite(current);
    const auto t = parse_finite(target);
    if (!c || !t || std::max(std::abs(*c), std::abs(*t)) >= kLargest) return std::nullopt;
    order = *c < *t ? -1 : *c > *t ? 1 : 0;
  }
  if (order < 0) return "AXIncrement";
  if (order > 0) return "AXDecrement";
  // None when the two are equal; the early return above gives the same for texts that cannot be
  // compared. Callers must not take it to mean that the target was reached.
  return std::nullopt;
}

AdapterError increment_deadline_error(double before, double now, double target) {
  return increment_error(ErrorCode::timeout,
                         "Chain deadline expired while stepping the value toward the target",
                         "Re-read the element value before retrying; increase --timeout-ms for "
                         "slow controls.",
                         "chain_deadline", "value_at_timeout", before, now, target);
}

AdapterError increment_step_limit_error(double before, double now, double target) {
  return increment_error(ErrorCode::action_failed,
                         "Chain step limit was reached while stepping the value toward the target",
                         "Re-read the element value before retrying; the control may expose a "
                         "step size too small for the requested target.",
                         "chain_step_limit", "value_at_limit", before, now, target);
}

Result<Outcome> set_bool_verified(ActContext& ctx, const ObjectRef& o, Attribute a, bool value,
                                  const Deadline& d) {
  auto applied = set_bool(ctx, o, a, value, d);
  if (!applied) {
    // The write's answer was lost, but a focus write can still be confirmed by looking at the
    // focus. Other attributes return the error.
    if (applied.error().delivery() == DeliveryDisposition::delivery_uncertain &&
        focus_write_had_effect(ctx, o, a, value, d))
      return Outcome::verified;
    return std::unexpected(applied.error());
  }
  if (!*applied) return Outcome::not_applicable;
  // The value attribute has no case in read_back, so here set_bool's word is enough.
  if (a == Attribute::value) return Outcome::verified;
  if (read_back(ctx, o, a, d) == value || focus_write_had_effect(ctx, o, a, value, d))
    return Outcome::verified;
  // The write was accepted, but its effect was not seen or could not be read.
  return Outcome::performed;
}

Result<Outcome> set_dynamic_verified(ActContext& ctx, const ObjectRef& o, const std::string& text,
                                     const Deadline& d) {
  // Both reads are lambdas so that they happen after the write, and only where a comparison needs
  // them.
  const auto role_token = [&]() -> std::string {
    auto r = element_role(ctx, o, d);
    return r && *r ? **r : std::string();
  };
  const auto read = [&]() -> std::optional<std::string> {
    auto v = value_text(ctx, o, d);
    return v ? *v : std::nullopt;
  };
  if (auto written = set_value_coerced(ctx, o, text, d); !written) {
    // With an uncertain delivery the control's present value settles the matter: if it matches the
    // request, the lost answer no longer counts.
    if (written.error().delivery() == DeliveryDisposition::delivery_uncertain &&
        drovik_core::value_matches(role_token(), text, read()))
      return Outcome::verified;
    return std::unexpected(written.error());
  }
  auto role = element_role(ctx, o, d);
  // The write has already been made, so failing to read the role must not pass as not_delivered.
  if (!role) return std::unexpected(at_least_unverified_below_uncertain(role.error()));
  const std::string token = role->value_or("");
  return drovik_core::value_matches(token, text, read()) ? Outcome::verified : Outcome::performed;
}

Result<Outcome> increment_to_value(ActContext& ctx, const ObjectRef& o, const std::string& target,
                                   const Deadline& d) {
  const auto wanted = parse_finite(target);
  if (!wanted) return Outcome::not_applicable;
  const auto matches = [&](const std::string& text) {
    return drovik_core::value_matches("incrementor", target, text);
  };
  const auto first = VOK_TRY(read_number(ctx, o, d));
  if (!first) return Outcome::not_applicable;
  const double initial = first->number;
  Reading current = *first;
  // Comes before the deadline test, so a control that already has the value succeeds even when the
  // time is up.
  if (matches(current.text)) return Outcome::already_satisfied;
  if (d.is_expired()) return std::unexpected(increment_deadline_error(initial, initial, *wanted));
  const auto direction = increment_action(current.text, target);
  if (!direction) return Outcome::not_applicable;
  // The first action stands apart from the loop because a refusal here means that stepping does
  // not apply and nothing was changed. A refusal later on ends a partly completed run.
  auto done = try_action(ctx, o, *direction, d);
  if (!done) {
    AdapterError e = done.error();
    e.raise_delivery_to_not_delivered();
    return std::unexpected(std::move(e));
  }
  if (!*done) return Outcome::not_applicable;
  bool stopped = false;  // the final check comes next
  // Reads the value after an action and takes it over if it is acceptable. False means that no
  // number could be read any more, and current then keeps the last good reading.
  const auto step_read = [&]() -> Result<bool> {
    auto next = read_number(ctx, o, d);
    if (!next) return std::unexpected(delivered_unverified(next.error()));
    if (!*next) return false;
    // Landing on the target is tested first, because progressed rejects it. From 3 to 5 in steps
    // of 1, the 4 progresses and the 5 matches; in steps of 4 the first reading is 7, which has
    // passed the target and ends the run.
    if (!matches((*next)->text) && !progressed(current.text, (*next)->text, target))
      return std::unexpected(not_progressing());
    current = std::move(**next);
    return true;
  };
  if (!VOK_TRY(step_read())) stopped = true;
  for (int i = 0; !stopped && i < kMoreActions; ++i) {
    // A match is tested before the deadline, so a target reached by the last action is not
    // reported as a timeout.
    if (matches(current.text)) return Outcome::verified;
    if (d.is_expired())
      return std::unexpected(
          delivered_unverified(increment_deadline_error(initial, current.number, *wanted)));
    const auto next_direction = increment_action(current.text, target);
    // No direction is left although the text does not match, so the actions are reported without a
    // claim about the result.
    if (!next_direction) return Outcome::performed;
    auto acted = try_action(ctx, o, *next_direction, d);
    if (!acted) return std::unexpected(delivered_unverified(acted.error()));
    // A refused action skips the read, leaving current at the value of the last step.
    if (!*acted || !VOK_TRY(step_read())) stopped = true;
  }
  // Needed for the last permitted action, whose result the loop no longer looks at.
  if (matches(current.text)) return Outcome::verified;
  // The value moved but fell short, through the limit or an early stop. If it is where it began,
  // the result is performed, since an action was accepted.
  if (std::abs(current.number - initial) >= kMutation)
    return std::unexpected(increment_step_limit_error(initial, current.number, *wanted));
  return Outcome::performed;
}

}  // namespace drovik_macos::actions::detail
