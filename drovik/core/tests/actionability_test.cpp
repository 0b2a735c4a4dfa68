// The actionability checks on given evidence, and the live checks over the fake desktop.
#include <gtest/gtest.h>

#include "drovik_core/actionability/evaluate.hpp"
#include "drovik_core/actionability/live.hpp"
#include "fake_desktop.hpp"
#include "vok_core/json/value.hpp"

namespace actionability_test {

using namespace drovik_core;
using namespace drovik_fake;
namespace json = vok_core::json;

ActionabilityEvidence evidence(std::vector<std::string> actions,
                               std::optional<Rect> bounds = Rect{10, 10, 80, 20}) {
  ActionabilityEvidence e;
  e.bounds = bounds;
  e.state.role = "button";
  e.state.enabled = true;
  e.state.hidden = false;
  e.state.offscreen = false;
  e.actions = std::move(actions);
  e.state_complete = true;
  return e;
}

ActionRequest request(ActionKind kind, bool headed = false) {
  ActionRequest r;
  r.action = Action::of(kind);
  r.allow_focus_change = headed;
  r.allow_cursor_move = headed;
  return r;
}

std::vector<std::string> names(const ActionabilityReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.checks) out.push_back(c.check);
  return out;
}

const Deadline kDeadline = *Deadline::detached_after(5000);

TEST(Actionability, SemanticClickRunsNoPointerChecks) {
  const auto headless =
      *build_report(StabilityExpectation::plain(std::nullopt), evidence({"Click"}),
                    request(ActionKind::click), {}, kDeadline);
  EXPECT_EQ(headless.pointer_use, PointerUse::semantic);
  EXPECT_EQ(names(headless),
            (std::vector<std::string>{"visible", "enabled", "supported_action", "policy"}));
  EXPECT_TRUE(headless.actionable);
  const auto headed = *build_report(StabilityExpectation::plain(std::nullopt), evidence({"Click"}),
                                    request(ActionKind::click, true), {}, kDeadline);
  EXPECT_EQ(names(headed), (std::vector<std::string>{"visible", "stable", "enabled",
                                                     "supported_action", "policy"}));
}

TEST(Actionability, NotActionableMessagesCodesAndHints) {
  ActionabilityEvidence zero = evidence({"Click"}, Rect{10, 10, 0, 20});
  zero.state.enabled = false;
  const auto report = *build_report(StabilityExpectation::plain(std::nullopt), zero,
                                    request(ActionKind::click), {}, kDeadline);
  const auto e = finish(zero, request(ActionKind::click), report);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "Target is not actionable: visible (bounds are zero-sized), enabled (live enabled "
            "state is false)");
  EXPECT_EQ(e.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(*e.error().suggestion(),
            "Wait for the target to become actionable, refresh the snapshot, or use an explicit "
            "physical/focus "
            "command if intended.");
  EXPECT_EQ(e.error().delivery(), DeliveryDisposition::not_delivered);
  EXPECT_EQ(e.error().retry(), RetryDisposition::unknown);
  EXPECT_TRUE(e.error().details()->contains("observed_bounds_hash"));  // zero-sized is valid
  ActionabilityEvidence boundless = zero;
  boundless.bounds.reset();
  const auto no_bounds = finish(boundless, request(ActionKind::click),
                                *build_report(StabilityExpectation::plain(std::nullopt), boundless,
                                              request(ActionKind::click), {}, kDeadline));
  EXPECT_FALSE(no_bounds.error().details()->contains("observed_bounds_hash"));

  const auto dbl =
      *build_report(StabilityExpectation::plain(Rect{10, 10, 80, 20}.bounds_hash()),
                    evidence({"Click"}), request(ActionKind::double_click), {}, kDeadline);
  const auto refused = finish(evidence({"Click"}), request(ActionKind::double_click), dbl);
  EXPECT_EQ(refused.error().code(), ErrorCode::policy_denied);
  EXPECT_EQ(
      refused.error().message(),
      "Target is not actionable: supported_action (semantic gesture is unavailable and physical "
      "fallback is denied)");
  EXPECT_TRUE(refused.error().details()->contains("observed_bounds_hash"));

  const auto toggle = *build_report(StabilityExpectation::plain(std::nullopt), evidence({}),
                                    request(ActionKind::toggle), {}, kDeadline);
  const auto unsupported = finish(evidence({}), request(ActionKind::toggle), toggle);
  EXPECT_EQ(unsupported.error().code(), ErrorCode::action_not_supported);
  EXPECT_NE(unsupported.error().message().find("Toggle or Click is not available"),
            std::string::npos);
  EXPECT_TRUE(unsupported.error().suggestion()->starts_with("Waiting will not help"));
}

TEST(Actionability, SupportedActionRules) {
  ActionabilityEvidence combo = evidence({"Expand"});
  combo.state.role = "combobox";
  ActionRequest select = request(ActionKind::select);
  EXPECT_TRUE(build_report(StabilityExpectation::plain(std::nullopt), combo, select, {}, kDeadline)
                  ->actionable);
  ActionRequest type = request(ActionKind::type);
  ActionabilityEvidence field = evidence({});
  field.state.role = "textfield";
  type.allow_focus_change = true;
  EXPECT_TRUE(build_report(StabilityExpectation::plain(std::nullopt), field, type, {}, kDeadline)
                  ->checks[3]
                  .status == ActionabilityStatus::pass);
  const auto hover = *build_report(StabilityExpectation::plain(std::nullopt), evidence({}),
                                   request(ActionKind::hover), {}, kDeadline);
  const auto denied = finish(evidence({}), request(ActionKind::hover), hover);
  EXPECT_EQ(denied.error().code(), ErrorCode::policy_denied);
  ActionRequest set = request(ActionKind::set_value, true);
  ActionabilityEvidence label = evidence({});
  label.state.role = "statictext";
  const auto editable =
      finish(label, set,
             *build_report(StabilityExpectation::plain(std::nullopt), label, set, {}, kDeadline));
  EXPECT_EQ(editable.error().code(), ErrorCode::action_not_supported);
  ActionabilityEvidence text = evidence({});
  text.state.role = "textfield";
  const auto no_write =
      finish(text, set,
             *build_report(StabilityExpectation::plain(std::nullopt), text, set, {}, kDeadline));
  EXPECT_TRUE(no_write.error().suggestion()->find("Use 'type' in the current headed mode") !=
              std::string::npos);
}

TEST(Actionability, VisibilityFromStateWords) {
  ActionabilityEvidence unknown_hidden = evidence({"Click"});
  unknown_hidden.state.hidden.reset();
  unknown_hidden.state_complete = false;
  const auto r = *build_report(StabilityExpectation::plain(std::nullopt), unknown_hidden,
                               request(ActionKind::click), {}, kDeadline);
  EXPECT_EQ(r.checks[0].status, ActionabilityStatus::unknown);
  EXPECT_EQ(r.checks[0].reason, "live hidden state unavailable");
  EXPECT_FALSE(r.actionable);
}

TEST(Actionability, StabilityGapAloneIsHandedBack) {
  ActionRequest headed = request(ActionKind::click, true);
  const auto e = evidence({"Click"});
  const auto gap = check_with_stability_or_gap(StabilityExpectation::plain(std::nullopt), e, headed,
                                               {}, kDeadline);
  ASSERT_TRUE(gap);
  EXPECT_TRUE(gap->only_blocking_check_is_stability());
  EXPECT_FALSE(finish(e, headed, *gap));
  ActionabilityEvidence off = e;
  off.state.enabled = false;
  EXPECT_FALSE(check_with_stability_or_gap(StabilityExpectation::plain(std::nullopt), off, headed,
                                           {}, kDeadline));
  const auto strict = StabilityExpectation::strict_from(Rect{0, 0, 1e9, 1}, 3, 40);
  EXPECT_TRUE(strict.bounds);
  EXPECT_FALSE(strict.expected_hash);
}

struct HitScene {
  FakeDesktop d;
  int app = d.add_app("Editor", 42);
  int w = d.add_window(app, "w-1", "T", Rect{0, 0, 800, 600});
  int button =
      d.add(d.window_root(w), el("button", "Save").at({10, 10, 80, 20}).with_actions({"Click"}));
};

TEST(Actionability, HitTestsDecideReceivesEvents) {
  HitScene s;
  const auto handle = s.d.handle(s.button);
  const ActionRequest headed = request(ActionKind::click, true);
  const auto strict = StabilityExpectation::strict_from(Rect{10, 10, 80, 20}, 3, 40);
  const LiveHandle live{handle.get(), &s.d};
  auto r = *build_report(strict, evidence({"Click"}), headed, live, kDeadline);
  EXPECT_TRUE(r.actionable);
  EXPECT_EQ(r.verified_point, (Point{50, 20}));
  EXPECT_EQ(s.d.count("hit_test"), 1u);
  s.d.element(s.button).hit = HitTestResult::unknown();
  r = *build_report(strict, evidence({"Click"}), headed, live, kDeadline);
  EXPECT_TRUE(r.actionable);  // unknown without occlusion does not block
  EXPECT_FALSE(r.verified_point);
  EXPECT_EQ(r.checks.back().reason, "hit test result inconclusive");
  s.d.element(s.button).hit = HitTestResult::occluded("dialog", "About", Rect{0, 0, 400, 300});
  r = *build_report(strict, evidence({"Click"}), headed, live, kDeadline);
  EXPECT_FALSE(r.actionable);
  EXPECT_EQ(r.checks.back().reason, "occluded by dialog");
  EXPECT_EQ(
      to_json(r.checks.back()).dump(),
      R"({"check":"receives_events","status":"fail","reason":"occluded by dialog","occluder":{"role":"dialog","name":"About","bounds":{"x":0.0,"y":0.0,"width":400.0,"height":300.0}},"hit_test":{"attempted":5,"unknown":0,"occluded":5}})");
}

TEST(LiveActionability, RoleAndIdentityAreProved) {
  HitScene s;
  RefEntry entry;
  entry.identity.role = "button";
  entry.identity.name = "Save";
  entry.pid = 42;
  entry.process_instance = "fake-proc-v1:42:1";
  const auto handle = s.d.handle(s.button);
  const Deadline d = *Deadline::detached_after(1000);
  const LiveCheckContext ctx{d, entry, handle.get(), s.d};
  EXPECT_TRUE(actionability::observe(ctx));
  s.d.element(s.button).name = "Cancel";
  const auto changed = actionability::observe(ctx);
  EXPECT_EQ(changed.error().message(), "Resolved element changed identity before dispatch");
  EXPECT_EQ(changed.error().retry(), RetryDisposition::safe);
  s.d.element(s.button).unread = unread_name | unread_value;
  const auto undecided = actionability::observe(ctx);
  EXPECT_EQ(undecided.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ((*undecided.error().details())["kind"], "live_identity_evidence");
  s.d.element(s.button).unread = unread_role;
  RefEntry unknown = entry;
  unknown.identity.role = "unknown";
  const LiveCheckContext both_unknown{d, unknown, handle.get(), s.d};
  EXPECT_EQ(actionability::observe(both_unknown).error().message(),
            "Resolved element changed role before dispatch");
  s.d.element(s.button).unread = 0;
  s.d.fail("get_live_element", drovik_core::errors::not_supported("get_live_element"));
  const auto unsupported = actionability::observe(ctx);
  EXPECT_EQ(unsupported.error().code(), ErrorCode::action_not_supported);
  EXPECT_EQ((*unsupported.error().details())["source_code"], "PLATFORM_NOT_SUPPORTED");
  s.d.fail("get_live_element", drovik_core::errors::timeout("slow"));
  EXPECT_EQ(actionability::observe(ctx).error().code(), ErrorCode::timeout);
  // Without identity a different element of the same role passes.
  RefEntry anonymous = entry;
  anonymous.identity.name.reset();
  const LiveCheckContext anon{d, anonymous, handle.get(), s.d};
  EXPECT_TRUE(actionability::observe(anon));
}

TEST(LiveActionability, DeliveryIsRaisedOnlyWhenUnknown) {
  HitScene s;
  RefEntry entry;
  entry.identity.role = "button";
  entry.pid = 42;
  entry.process_instance = "fake-proc-v1:42:1";
  const auto handle = s.d.handle(s.button);
  const Deadline d = *Deadline::detached_after(1000);
  const LiveCheckContext ctx{d, entry, handle.get(), s.d};
  s.d.fail("get_live_element", AdapterError(ErrorCode::action_failed, "x"));
  EXPECT_EQ(actionability::check_live_with_stability(ctx, request(ActionKind::click),
                                                     StabilityExpectation::plain(std::nullopt))
                .error()
                .delivery(),
            DeliveryDisposition::not_delivered);
  s.d.fail("get_live_element", AdapterError(ErrorCode::action_failed, "x")
                                   .with_delivery(DeliveryDisposition::delivered_unverified));
  EXPECT_EQ(actionability::check_live_with_stability(ctx, request(ActionKind::click),
                                                     StabilityExpectation::plain(std::nullopt))
                .error()
                .delivery(),
            DeliveryDisposition::delivered_unverified);
}

}  // namespace actionability_test
