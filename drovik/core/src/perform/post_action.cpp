// Verified action execution.
#include "drovik_core/perform/post_action.hpp"

#include "drovik_core/adapter/checks.hpp"

#include "util/json_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_core::post_action {

namespace {

using K = ActionKind;

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = vok_core::text::next_scalar(s, i);
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// The text of UTF-16 units, or none when they split a surrogate pair.
std::optional<std::string> from_utf16(std::u16string_view u) {
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    vok_core::text::append_utf8(out, c);
  }
  return out;
}

bool has(const LiveElement& e, std::string_view word) {
  return has_state(e.state.states, word);
}

// The details object of a result, made when absent; null when the details are not an object.
json::Value* object_details(ActionResult& r) {
  return r.details_object();
}

}  // namespace

std::optional<bool> matches_postcondition(ActionKind executed, const LiveElement* before,
                                          const std::optional<std::string>& expected,
                                          const std::string& requested_value,
                                          const LiveElement& after) {
  switch (executed) {
    case K::check:
    case K::uncheck:
      if (!after.state_complete || has(after, "indeterminate")) return std::nullopt;
      return executed == K::check ? has(after, "checked") : !has(after, "checked");
    case K::expand:
    case K::collapse:
      if (!after.state_complete) return std::nullopt;
      return executed == K::expand ? has(after, "expanded") : !has(after, "expanded");
    case K::set_value:
      if (!after.state.value) return std::nullopt;
      return value_matches(after.state.role, requested_value, after.state.value);
    case K::toggle: {
      if (!after.state_complete || has(after, "indeterminate")) return std::nullopt;
      if (!before || !before->state_complete || has(*before, "indeterminate")) return std::nullopt;
      return has(after, "checked") != has(*before, "checked");
    }
    case K::type:
      if (!expected || !after.state.value) return std::nullopt;
      return *after.state.value == *expected;
    case K::clear:
      if (!after.state.value) return std::nullopt;
      return after.state.value->empty();
    default:
      return std::nullopt;
  }
}

AdapterError verification_error(const ActionResult& result, const LiveElement* after,
                                AdapterError base) {
  json::Value details = json::Value::object();
  if (const json::Value* d = base.details())
    details = d->is_object() ? *d : json::Value{{"cause", *d}};
  details["kind"] = "post_action_verification";
  details["after_action"] = to_json(result);
  if (after) details["post_state"] = detail::to_json_value(after->state);
  if (!base.suggestion())
    base = std::move(base).with_suggestion(
        "Inspect the returned state before deciding whether another action is needed.");
  base = std::move(base).with_delivery(result.disposition == DeliverySemantics::not_delivered
                                           ? DeliveryDisposition::not_delivered
                                           : DeliveryDisposition::delivered_unverified);
  base = std::move(base).with_details(std::move(details));
  return base;
}

Result<ActionResult> execute_verified_action(const Platform& platform, const NativeElement& element,
                                             ActionRequest request, const Deadline& deadline) {
  const K requested = request.action.kind;
  // A blocked combination is refused here, the one road by which element actions reach the
  // platform, before anything is posted.
  if (requested == K::press || requested == K::key_down || requested == K::key_up)
    VOK_TRY(platform.keys.refuse_blocked_combo(request.action.key));
  // So is a scroll of no steps or of more than the engine allows.
  if (requested == K::scroll) VOK_TRY(checks::scroll_amount(request.action.scroll.amount));
  if (!is_verified_kind(requested))
    return platform.actions.execute_action(element, std::move(request), deadline);

  std::optional<LiveElement> before;
  if (requested == K::toggle || requested == K::type) {
    auto read = platform.live.get_live_element(element, deadline);
    if (read) before = std::move(*read);
  }
  if (requested == K::toggle && before && before->state_complete && !has(*before, "indeterminate"))
    request.action.kind = has(*before, "checked") ? K::uncheck : K::check;
  const K executed = request.action.kind;

  std::optional<std::string> expected;
  if (requested == K::type && before && before->state.value) {
    const std::string& v = *before->state.value;
    std::optional<TextSelection> selection;
    bool known = true;
    if (request.headed() && !has(*before, "focused")) {
      known = false;
    } else {
      auto read = platform.live.get_text_selection(element, deadline);
      if (read) selection = *read;
      known = read && selection.has_value();
    }
    if (known) {
      const std::u16string units = to_utf16(v);
      if (selection->start <= selection->end && selection->end <= units.size()) {
        const auto head = from_utf16(std::u16string_view(units).substr(0, selection->start));
        const auto tail = from_utf16(std::u16string_view(units).substr(selection->end));
        if (head && tail) expected = *head + request.action.text + *tail;
      }
    } else if (v.empty()) {
      expected = request.action.text;
    }
  }
  const std::string requested_value = request.action.text;

  auto executed_result = platform.actions.execute_action(element, request, deadline);
  if (!executed_result) {
    AdapterError e = std::move(executed_result).error();
    if (e.delivery() == DeliveryDisposition::not_delivered) return std::unexpected(std::move(e));
    auto after = platform.live.get_live_element(element, deadline);
    if (!after) return std::unexpected(std::move(e));
    if (!e.details() || e.details()->is_object()) {
      json::Value details = e.details() ? *e.details() : json::Value::object();
      details["post_state"] = detail::to_json_value(after->state);
      if (const auto decided = matches_postcondition(executed, before ? &*before : nullptr,
                                                     expected, requested_value, *after))
        details["postcondition_satisfied"] = *decided;
      e = std::move(e).with_details(std::move(details));
    }
    return std::unexpected(std::move(e));
  }
  ActionResult r = std::move(*executed_result);
  if (requested == K::toggle) r.action = "toggle";
  bool physical = false;
  if (requested == K::type)
    for (const auto& s : r.steps)
      physical = physical || (s.outcome == ActionStepOutcome::succeeded &&
                              s.mechanism == StepMechanism::physical_synthetic);

  auto read = platform.live.get_live_element(element, deadline);
  if (!read) return std::unexpected(verification_error(r, nullptr, std::move(read).error()));
  LiveElement last = std::move(*read);
  const Deadline settle = deadline.capped(std::chrono::milliseconds(400));
  constexpr auto kPoll = std::chrono::milliseconds(50);
  bool changed = true;  // before the first re-read the value counts as changed
  const auto decide = [&] {
    return matches_postcondition(executed, before ? &*before : nullptr, expected, requested_value,
                                 last);
  };
  while (decide() == false) {
    if (settle.remaining() <= kPoll) {
      if (!(physical && changed)) break;
      if (deadline.remaining() <= kPoll) break;
    }
    clock::sleep_for(kPoll);
    auto again = platform.live.get_live_element(element, deadline);
    if (!again) return std::unexpected(verification_error(r, nullptr, std::move(again).error()));
    changed = again->state.value != last.state.value;
    last = std::move(*again);
  }
  const auto decision = decide();
  if (!decision || (*decision == false && requested == K::type && physical)) {
    std::string reason = "insufficient_evidence";
    if (!decision && (requested == K::set_value || requested == K::type || requested == K::clear) &&
        !last.state.value && has(last, "secure"))
      reason = "secure_field";
    if (decision == false) reason = "postcondition_mismatch";
    r.post_state = last.state;
    if (r.disposition == DeliverySemantics::delivered_verified)
      r.disposition = DeliverySemantics::delivered_unverified;
    if (json::Value* d = object_details(r)) {
      (*d)["verification_scope"] = "unavailable";
      (*d)["verification_reason"] = reason;
      (*d)["application_commit"] = "not_verified";
    }
    return r;
  }
  if (*decision == false) {
    AdapterError base(ErrorCode::action_failed,
                      "Post-action state does not match the requested change");
    if (requested == K::type)
      base = std::move(base).with_suggestion(
          "Some fields, often in Chromium and Electron apps, accept typed text without applying "
          "it. "
          "Read the field with 'get', then write the full intended value with 'set-value'.");
    return std::unexpected(verification_error(r, &last, std::move(base)));
  }
  r.post_state = last.state;
  if (r.disposition == DeliverySemantics::delivered_unverified)
    r.disposition = DeliverySemantics::delivered_verified;
  if (json::Value* d = object_details(r)) {
    (*d)["verification_scope"] = "element_state";
    if (requested == K::set_value || requested == K::type || requested == K::clear) {
      (*d)["verification_scope"] = "element_value";
      (*d)["application_commit"] = "not_verified";
    }
  }
  return r;
}

}  // namespace drovik_core::post_action
