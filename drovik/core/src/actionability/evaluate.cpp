// The seven actionability checks and the not-actionable error.
#include "drovik_core/actionability/evaluate.hpp"

#include <cmath>

#include "util/json_value.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core {

// Turns one reading of an element and a requested action into a list of check results, and turns a
// blocked list into an error with a hint. build_report first settles how the action would be
// delivered, picks the checks that this delivery needs, and runs the hit test last and only when
// the earlier checks passed. finish then takes its error code from the first blocking check that
// carries one, so the order of the checks decides what the caller sees. The stability expectation
// comes from the caller: strict_from builds the strict kind, which fails on a mismatch where the
// lenient kind reports unknown.
StabilityExpectation StabilityExpectation::strict_from(std::optional<Rect> bounds,
                                                       std::uint32_t samples,
                                                       std::uint64_t span_ms) {
  StabilityExpectation e;
  e.bounds = bounds;
  e.expected_hash = bounds ? bounds->bounds_hash() : std::nullopt;
  e.samples = samples;
  e.span_ms = span_ms;
  e.strict = true;
  return e;
}

namespace {

using K = ActionKind;
using S = ActionabilityStatus;

// An exact, case-sensitive match: "click" does not count as "Click".
bool advertises(const ActionabilityEvidence& e, std::string_view name) {
  for (const auto& a : e.actions)
    if (a == name) return true;
  return false;
}

// Advertising one of the names is enough. Their order shows only in the refusal text, where toggle
// reads "Toggle or Click is not available".
std::vector<std::string_view> semantic_names(K k) {
  switch (k) {
    case K::click:
    case K::double_click:
    case K::triple_click:
      return {"Click"};
    case K::right_click:
      return {"RightClick"};
    case K::set_value:
    case K::clear:
      return {"SetValue"};
    case K::focus:
      return {"SetFocus"};
    case K::expand:
      return {"Expand"};
    case K::collapse:
      return {"Collapse"};
    case K::select:
      return {"Select", "Click"};
    case K::toggle:
    case K::check:
    case K::uncheck:
      return {"Toggle", "Click"};
    case K::scroll:
      return {"Scroll"};
    case K::scroll_to:
      return {"ScrollTo"};
    case K::press:
      return {"PressKey"};
    case K::key_down:
      return {"KeyDown"};
    case K::key_up:
      return {"KeyUp"};
    case K::type:
      return {"TypeText"};
    case K::hover:
      return {"Hover"};
    case K::drag:
      return {"Drag"};
  }
  return {};
}

// plan_for fills this by position with five bools, so a changed field order would still compile
// and silently switch checks on or off.
struct Plan {
  bool visible, stable, enabled, editable, receives_events;
};

// Selects the optional checks; supported_action and policy run for each kind regardless. A
// semantic click needs no steady or unobstructed point, so it drops stable and receives_events,
// which a physical click keeps. Focus and the key kinds other than type have no optional checks at
// all.
Plan plan_for(K k, PointerUse use) {
  switch (k) {
    case K::click:
    case K::right_click:
      if (use == PointerUse::semantic) return {true, false, true, false, false};
      return {true, true, true, false, true};
    case K::double_click:
    case K::triple_click:
      return {true, true, true, false, true};
    case K::hover:
    case K::drag:
      return {true, true, false, false, true};
    case K::set_value:
    case K::type:
    case K::clear:
      return {true, false, true, true, false};
    case K::expand:
    case K::collapse:
    case K::toggle:
    case K::check:
    case K::uncheck:
    case K::scroll:
      return {true, true, true, false, false};
    case K::select:
      return {true, false, true, false, false};
    case K::scroll_to:
      return {false, true, false, false, false};
    case K::focus:
    case K::press:
    case K::key_down:
    case K::key_up:
      return {false, false, false, false, false};
  }
  return {true, true, true, false, false};
}

// Leaves error_code unset. A check that should decide the final error must set it afterwards, or
// finish falls back to action_failed.
ActionabilityCheck make(std::string_view name, S status, std::optional<std::string> reason = {}) {
  ActionabilityCheck c;
  c.check = std::string(name);
  c.status = status;
  c.reason = std::move(reason);
  return c;
}

// Stricter than is_valid(), which accepts zero dimensions: a 0 by 20 rectangle is valid but has no
// area to point at.
bool positive_area(const Rect& r) {
  return r.is_valid() && r.width > 0 && r.height > 0;
}

// What the request and the evidence decide before any check: how the pointer is used, the
// semantic actions the kind would use, and whether delivery needs no pointer (semantic) or
// goes to the window (keyboard, value).
struct Delivery {
  // semantic and to_window are not exclusive: an unheaded click on an element advertising "Click",
  // with neither permission granted, sets both.
  K kind;
  bool headed;
  PointerUse pointer_use;
  std::vector<std::string_view> names;
  bool advertises_semantic;
  bool semantic;
  bool to_window;
  bool has_bounds;
};

// Only click and right_click can go either way. They are semantic when the request is not headed
// and the element advertises the action; kinds that never involve a pointer choice give none, so
// hover and drag must stay in the physical group.
PointerUse pointer_use_for(K kind, bool headed, const ActionabilityEvidence& ev) {
  switch (kind) {
    case K::click:
      return headed || !advertises(ev, "Click") ? PointerUse::physical : PointerUse::semantic;
    case K::right_click:
      return headed || !advertises(ev, "RightClick") ? PointerUse::physical : PointerUse::semantic;
    case K::double_click:
    case K::triple_click:
    case K::hover:
    case K::drag:
      return PointerUse::physical;
    default:
      return PointerUse::none;
  }
}

Delivery prepare_delivery(const ActionabilityEvidence& ev, const ActionRequest& request) {
  Delivery d;
  d.kind = request.action.kind;
  d.headed = request.headed();
  // Either permission alone is enough to clear `semantic` below, even when pointer_use is
  // semantic. The visible and stable checks then lose their shortcuts for elements without bounds.
  const bool any_permission = request.allow_focus_change || request.allow_cursor_move;
  d.pointer_use = pointer_use_for(d.kind, d.headed, ev);
  d.names = semantic_names(d.kind);
  d.advertises_semantic = false;
  for (const auto n : d.names) d.advertises_semantic = d.advertises_semantic || advertises(ev, n);
  d.semantic = !any_permission && (d.pointer_use == PointerUse::semantic ||
                                   (d.pointer_use == PointerUse::none && d.advertises_semantic));
  d.to_window = false;
  // Keyboard kinds go to the window whatever the permissions. Other kinds do so only without
  // permissions, and set_value or clear also need "SetValue" advertised.
  if (d.kind == K::type || d.kind == K::press || d.kind == K::key_down || d.kind == K::key_up) {
    d.to_window = true;
  } else if (!any_permission) {
    d.to_window = d.pointer_use == PointerUse::semantic ||
                  ((d.kind == K::set_value || d.kind == K::clear) && advertises(ev, "SetValue"));
  }
  d.has_bounds = ev.bounds.has_value();
  return d;
}

// Works down a list of rules in which the first verdict stands: hidden, offscreen, the delivery
// shortcuts, the bounds, and last the fallback for missing bounds. An error is returned only when
// the platform refuses a pointer position.
Result<ActionabilityCheck> visible_check(const Delivery& d, const ActionabilityEvidence& ev,
                                         const LiveHandle& handle, const Deadline& deadline) {
  std::optional<ActionabilityCheck> verdict;
  // Reads a three-state flag. True fails; false settles nothing and lets later rules decide. With
  // no value, an incomplete state gives unknown, while a complete one is searched for the state
  // word and fails if it is there. A complete state without the word also leaves the verdict open.
  const auto flag = [&](const std::optional<bool>& value, const char* word, const char* is_true,
                        const char* unavailable, const char* canonical) {
    if (verdict) return;
    if (value == true) {
      verdict = make("visible", S::fail, is_true);
    } else if (!value) {
      if (!ev.state_complete)
        verdict = make("visible", S::unknown, unavailable);
      else if (has_state(ev.state.states, word))
        verdict = make("visible", S::fail, canonical);
    }
  };
  flag(ev.state.hidden, "hidden", "live hidden state is true", "live hidden state unavailable",
       "canonical hidden state is present");
  flag(ev.state.offscreen, "offscreen", "live offscreen state is true",
       "live offscreen state unavailable", "canonical offscreen state is present");
  // Delivery without a pointer can pass an element that has no place on screen, but only if hidden
  // was read as false; a missing reading is not enough here.
  if (!verdict && d.semantic && ev.state.hidden == false && ev.nonspatial && ev.state_complete)
    verdict = make("visible", S::pass);
  if (!verdict && d.to_window && d.has_bounds && !ev.state.offscreen)
    verdict = make("visible", S::pass);
  // Reached with bounds that no earlier rule accepted. A rectangle that is_valid() rejects gets
  // the same "zero-sized" reason as an empty one.
  if (!verdict && d.has_bounds)
    verdict = positive_area(*ev.bounds) ? make("visible", S::pass)
                                        : make("visible", S::fail, "bounds are zero-sized");
  if (!verdict) {
    if ((d.semantic || d.to_window) && ev.state.visible_without_bounds() == true)
      verdict = make("visible", S::pass);
    else
      verdict = make("visible", S::unknown, "bounds unavailable");
  }
  // Without bounds, a delivery that does not go to the window may have a more exact explanation
  // from the platform. Its refusal becomes the error of the whole evaluation, so no report is
  // made; without a refusal the unknown verdict stays.
  if (verdict->status == S::unknown && !d.to_window && !d.has_bounds && handle.element &&
      handle.platform) {
    if (auto refusal = handle.platform->pointer_position_refusal(*handle.element, deadline))
      return std::unexpected(std::move(*refusal));
  }
  return std::move(*verdict);
}

// Strict expectations are tested first and end in pass or fail once live bounds exist. Lenient
// ones can pass on an equal hash but never fail: a different hash only shows that stability has
// not been sampled.
ActionabilityCheck stable_verdict(const StabilityExpectation& expectation,
                                  const ActionabilityEvidence& ev) {
  if (!ev.bounds) return make("stable", S::unknown, "live bounds unavailable");
  if (expectation.strict && expectation.bounds) {
    const Rect& a = *ev.bounds;
    const Rect& b = *expectation.bounds;
    // Each component has its own tolerance of half a point, which a hash comparison could not
    // give. An x going from 100.0 to 100.4 passes, while 100.6 fails even if the other three are
    // unchanged.
    const bool close = std::fabs(a.x - b.x) <= 0.5 && std::fabs(a.y - b.y) <= 0.5 &&
                       std::fabs(a.width - b.width) <= 0.5 && std::fabs(a.height - b.height) <= 0.5;
    return close ? make("stable", S::pass)
                 : make("stable", S::fail, "bounds changed after the stability window");
  }
  // Serves strict expectations that carry only a hash, which strict_from never builds, since its
  // hash is derived from bounds it also stores. The match must be exact.
  if (expectation.strict && expectation.expected_hash) {
    return ev.bounds->is_valid() && ev.bounds->bounds_hash() == expectation.expected_hash
               ? make("stable", S::pass)
               : make("stable", S::fail, "bounds changed since the previous observation");
  }
  // A strict expectation with neither bounds nor hash, as strict_from gives for empty bounds, has
  // nothing to compare yet and fails until a sample exists.
  if (expectation.strict)
    return make("stable", S::fail, "waiting for stable live bounds observations");
  if (expectation.expected_hash) {
    if (!ev.bounds->is_valid()) return make("stable", S::unknown, "live bounds are invalid");
    if (ev.bounds->bounds_hash() == expectation.expected_hash) return make("stable", S::pass);
    return make("stable", S::unknown, "live bounds stability has not been sampled");
  }
  return make("stable", S::unknown, "snapshot bounds hash unavailable");
}

ActionabilityCheck stable_check(const Delivery& d, const StabilityExpectation& expectation,
                                const ActionabilityEvidence& ev) {
  // Applies to semantic kinds whose plan includes stable, such as toggle or expand. Offscreen must
  // have been read as false; a missing reading goes on to stable_verdict, which reports unknown
  // for the missing bounds. This pass carries no sampling evidence.
  if (d.semantic && !d.has_bounds && ev.state.offscreen == false)
    return make("stable", S::pass, "no pointer use; not measurable without bounds");
  ActionabilityCheck c = stable_verdict(expectation, ev);
  c.stability = StabilityEvidence{expectation.samples, expectation.span_ms};
  return c;
}

// A missing reading gives unknown instead of counting as enabled or disabled.
ActionabilityCheck enabled_check(const ActionabilityEvidence& ev) {
  if (ev.state.enabled == true) return make("enabled", S::pass);
  if (ev.state.enabled == false) return make("enabled", S::fail, "live enabled state is false");
  return make("enabled", S::unknown, "live enabled state unavailable");
}

ActionabilityCheck editable_check(const ActionabilityEvidence& ev) {
  // The role alone suffices, so a textfield without "SetValue" passes here. For set_value the
  // missing action is then caught by supported_action_check.
  if (ev.state.role == "textfield" || ev.state.role == "combobox" || advertises(ev, "SetValue"))
    return make("editable", S::pass);
  ActionabilityCheck c = make("editable", S::fail, "role " + ev.state.role + " is not editable");
  c.error_code = ErrorCode::action_not_supported;
  return c;
}

// Starts from a pass and lets the first matching branch deny it. The code separates two cases:
// policy_denied where the request withheld a fallback, and action_not_supported where the element
// offers no way to do it.
ActionabilityCheck supported_action_check(const Delivery& d, const ActionabilityEvidence& ev,
                                          const ActionRequest& request) {
  ActionabilityCheck c = make("supported_action", S::pass);
  const auto deny = [&](std::string reason, ErrorCode code) {
    c = make("supported_action", S::fail, std::move(reason));
    c.error_code = code;
  };
  const K kind = d.kind;
  if (kind == K::click || kind == K::right_click) {
    const char* name = kind == K::click ? "Click" : "RightClick";
    if (!advertises(ev, name) && !d.headed)
      deny("direct semantic delivery is unavailable and physical fallback is denied",
           ErrorCode::policy_denied);
  } else if (kind == K::double_click || kind == K::triple_click) {
    if (!d.headed)
      deny("semantic gesture is unavailable and physical fallback is denied",
           ErrorCode::policy_denied);
  } else if (kind == K::scroll_to || kind == K::hover || kind == K::drag) {
    // always passes
  } else if (kind == K::select && ev.state.role == "combobox" &&
             (advertises(ev, "Expand") || advertises(ev, "Collapse"))) {
    // a combobox opens to select
  } else if (!d.advertises_semantic) {
    // Pressing and typing can fall back to focusing the target, so a missing semantic action
    // matters only when focus changes are not allowed.
    if (kind == K::press || kind == K::type) {
      if (!request.allow_focus_change)
        deny("semantic action is unavailable and focus fallback is denied",
             ErrorCode::policy_denied);
    } else {
      std::string joined;
      for (const auto n : d.names) {
        if (!joined.empty()) joined += " or ";
        joined += n;
      }
      deny(joined + " is not available", ErrorCode::action_not_supported);
    }
  }
  return c;
}

ActionabilityCheck policy_check(K kind, const ActionRequest& request) {
  if ((kind == K::hover || kind == K::drag) && !request.allow_cursor_move) {
    ActionabilityCheck c =
        make("policy", S::fail, "action requires cursor movement but policy denies it");
    c.error_code = ErrorCode::policy_denied;
    return c;
  }
  return make("policy", S::pass);
}

// The hit test at the centre and the four quarter points of the bounds; the first point the
// target receives is the verified point.
struct HitVerdict {
  ActionabilityCheck check;
  std::optional<Point> verified_point;
};

Result<HitVerdict> receives_events_check(const ActionabilityEvidence& ev, const LiveHandle& handle,
                                         const Deadline& deadline) {
  if (!handle.element || !handle.platform)
    return HitVerdict{make("receives_events", S::unknown, "live hit-test context unavailable"), {}};
  if (!ev.bounds) return HitVerdict{make("receives_events", S::unknown, "bounds unavailable"), {}};
  const Rect& b = *ev.bounds;
  // Centre first, then the quarter points. Bounds at (100, 200) sized 80 by 40 give (140, 220),
  // (120, 210), (160, 210), (120, 230) and (160, 230).
  const Point points[] = {{b.x + b.width / 2, b.y + b.height / 2},
                          {b.x + b.width / 4, b.y + b.height / 4},
                          {b.x + 3 * b.width / 4, b.y + b.height / 4},
                          {b.x + b.width / 4, b.y + 3 * b.height / 4},
                          {b.x + 3 * b.width / 4, b.y + 3 * b.height / 4}};
  HitTestEvidence hits;
  std::optional<Occluder> first_occluder;
  for (const Point& p : points) {
    ++hits.attempted;
    auto hit = handle.platform->hit_test(*handle.element, p, deadline);
    if (!hit) {
      // Lack of support ends the test with an unknown verdict, as the other points would fare no
      // better. Any other error, such as an expired deadline, abandons the report.
      if (hit.error().code() != ErrorCode::platform_not_supported)
        return std::unexpected(std::move(hit).error());
      ++hits.unknown;
      HitVerdict v{make("receives_events", S::unknown, "hit testing is not supported"), {}};
      v.check.hit_test = hits;
      return v;
    }
    // One reachable point is enough, whatever the earlier ones gave. With the centre covered and
    // the first quarter point free, the check passes with two attempts and one occlusion, and that
    // quarter point is the verified one.
    if (hit->kind == HitTestResult::Kind::target) {
      HitVerdict v{make("receives_events", S::pass), p};
      v.check.hit_test = hits;
      return v;
    }
    if (hit->kind == HitTestResult::Kind::occluded) {
      ++hits.occluded;
      if (!first_occluder) first_occluder = Occluder{hit->role, hit->name, hit->bounds};
    } else {
      ++hits.unknown;
    }
  }
  HitVerdict v;
  // Only five occluded points prove the target covered. Four occluded and one unknown stay
  // unknown, though the first occluder is still reported.
  if (hits.unknown && hits.occluded) {
    v.check = make("receives_events", S::unknown,
                   "hit test evidence mixed unknown and occluded outcomes");
    v.check.occluder = first_occluder;
  } else if (hits.occluded) {
    v.check =
        check_result::occluded(first_occluder->role, first_occluder->name, first_occluder->bounds);
  } else {
    v.check = make("receives_events", S::unknown, "hit test result inconclusive");
  }
  v.check.hit_test = hits;
  return v;
}

// Stricter than the actionable flag, which asks blocks(): an unknown status already counts as not
// passed. An empty list passes.
bool all_pass(const std::vector<ActionabilityCheck>& checks) {
  bool passed = true;
  for (const auto& c : checks) passed = passed && c.status == S::pass;
  return passed;
}

}  // namespace

Result<ActionabilityReport> build_report(const StabilityExpectation& expectation,
                                         const ActionabilityEvidence& ev,
                                         const ActionRequest& request, const LiveHandle& handle,
                                         const Deadline& deadline) {
  const Delivery d = prepare_delivery(ev, request);
  ActionabilityReport report;
  report.pointer_use = d.pointer_use;
  // The centre is set as soon as the bounds have area, before any hit test, so it can differ from
  // verified_point.
  if (ev.bounds && positive_area(*ev.bounds)) report.target_point = ev.bounds->center();
  report.bounds = ev.bounds;
  const Plan plan = plan_for(d.kind, d.pointer_use);

  if (plan.visible) {
    auto visible = visible_check(d, ev, handle, deadline);
    if (!visible) return std::unexpected(std::move(visible).error());
    report.checks.push_back(std::move(*visible));
  }
  if (plan.stable) report.checks.push_back(stable_check(d, expectation, ev));
  if (plan.enabled) report.checks.push_back(enabled_check(ev));
  if (plan.editable) report.checks.push_back(editable_check(ev));
  // Kept after editable because finish takes the first code. Typing into a cell that advertises
  // nothing, without focus permission, reports action_not_supported from editable and not
  // policy_denied from here.
  report.checks.push_back(supported_action_check(d, ev, request));
  report.checks.push_back(policy_check(d.kind, request));
  // Hit testing calls the platform up to five times, so it is skipped once an earlier check did
  // not pass. The report then has no receives_events entry.
  if (plan.receives_events && all_pass(report.checks)) {
    auto hit = receives_events_check(ev, handle, deadline);
    if (!hit) return std::unexpected(std::move(hit).error());
    report.checks.push_back(std::move(hit->check));
    if (hit->verified_point) report.verified_point = hit->verified_point;
  }

  report.actionable = true;
  for (const auto& c : report.checks) report.actionable = report.actionable && !c.blocks();
  return report;
}

// Hands an actionable report back unchanged and turns any other into an error, so a successful
// result from here can be acted on.
Result<ActionabilityReport> finish(const ActionabilityEvidence& ev, const ActionRequest& request,
                                   ActionabilityReport report) {
  if (report.actionable) return report;
  std::optional<ErrorCode> code;
  bool editable_failed = false;
  for (const auto& c : report.checks) {
    if (!c.blocks()) continue;
    // Blocking checks without a code, such as visible or enabled, are passed over. If the target
    // is both disabled and denied by policy, the error is policy_denied, since waiting alone would
    // not help.
    if (!code && c.error_code) code = c.error_code;
    if (c.check == "editable" && c.status == S::fail) editable_failed = true;
  }
  const ErrorCode final_code = code.value_or(ErrorCode::action_failed);
  const K kind = request.action.kind;
  std::string hint;
  // The branches run from general to particular cases and the first match wins. Only action_failed
  // suggests waiting, because the other codes name something that time does not change.
  if (final_code == ErrorCode::action_failed) {
    hint =
        "Wait for the target to become actionable, refresh the snapshot, or use an explicit "
        "physical/focus command if intended.";
  } else if (ev.state.role == "cell" && editable_failed) {
    // Tested before the text-field hint, and only when editable itself failed: a cell advertising
    // "SetValue" passes that check and gets another hint.
    hint =
        "This cell is not directly editable. Activate it, take a fresh snapshot, and target the "
        "text editor if one appears.";
  } else if (final_code == ErrorCode::action_not_supported && kind == K::focus) {
    hint =
        "Choose an element advertising SetFocus in a fresh snapshot. To focus the owning window "
        "instead, use focus-window.";
  } else if (final_code == ErrorCode::action_not_supported &&
             (kind == K::set_value || kind == K::clear) &&
             (ev.state.role == "combobox" || ev.state.role == "textfield")) {
    // Reached because these two roles pass editable by role alone: set_value on a textfield
    // without "SetValue" is stopped only by supported_action.
    hint = std::string("This field has no semantic text-write action. ") +
           (request.headed() ? "Use 'type' in the current headed mode for physical keyboard input"
                             : "Use '--headed type' for physical keyboard input") +
           "; select the existing text first if you intend to replace it. If typing refuses "
           "because the field cannot be focused, use clipboard-set and the app's paste shortcut, "
           "then verify the field.";
  } else {
    hint =
        "Waiting will not help: this element cannot satisfy the action as targeted. Target an "
        "element that advertises the action (check available_actions in a fresh snapshot). For a "
        "dropdown without select support, open it with click, inspect its choices, and use "
        "explicit keyboard input.";
  }
  json::Value details = to_json(report);
  // The validity test guards the dereference below, since bounds_hash() is empty for an invalid
  // rectangle.
  if (ev.bounds && ev.bounds->is_valid())
    details["observed_bounds_hash"] = *ev.bounds->bounds_hash();
  AdapterError e(final_code, "Target is not actionable: " + report.failure_reasons());
  e = std::move(e)
          .with_suggestion(std::move(hint))
          .with_details(std::move(details))
          .with_delivery(DeliveryDisposition::not_delivered);
  return std::unexpected(std::move(e));
}

// Success does not mean actionable here. When stability is the only blocker, the report comes back
// with actionable false so that the caller can sample again; callers must read the flag before
// acting. Other blockers become the error from finish.
Result<ActionabilityReport> check_with_stability_or_gap(const StabilityExpectation& expectation,
                                                        const ActionabilityEvidence& evidence,
                                                        const ActionRequest& request,
                                                        const LiveHandle& handle,
                                                        const Deadline& deadline) {
  ActionabilityReport report =
      VOK_TRY(build_report(expectation, evidence, request, handle, deadline));
  if (!report.actionable && report.only_blocking_check_is_stability()) return report;
  return finish(evidence, request, std::move(report));
}

}  // namespace drovik_core
