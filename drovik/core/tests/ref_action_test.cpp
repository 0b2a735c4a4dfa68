// The ref-action road over the fake desktop under the manual clock: waiting for
// actionability, the lease around the single shot, verified actions, headed focus, scroll
// recovery, process-state enrichment and the trace events.
#include <gtest/gtest.h>

#include <fstream>

#include "drovik_core/observe/snapshot.hpp"
#include "drovik_core/perform/post_action.hpp"
#include "drovik_core/ref_action/ref_action.hpp"
#include "fake_desktop.hpp"
#include "manual_clock.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace ref_action_test {

using namespace drovik_core;
using namespace drovik_fake;
using namespace std::chrono_literals;
namespace json = vok_core::json;

struct Scene {
  ManualClock clock;
  FakeDesktop d;
  int app = d.add_app("Editor", 42);
  int w = d.add_window(app, "w-1", "Untitled", Rect{0, 0, 800, 600});
  int root = d.window_root(w);
  CommandContext command;

  int add(FakeElement e) { return d.add(root, std::move(e)); }

  // The entry a snapshot gives the element with this name.
  RefEntry ref(const std::string& name) {
    SnapshotOptions o;
    o.include_bounds = true;
    auto snap = snapshot::build(d, o, std::nullopt, std::nullopt, *Deadline::detached_after(5000));
    EXPECT_TRUE(snap) << snap.error().message();
    for (const auto& [id, entry] : snap->refs.entries())
      if (entry->identity.name == name) return *entry;
    ADD_FAILURE() << "no ref named " << name;
    return {};
  }

  Result<ActionResult> act(const RefEntry& entry, ActionKind kind,
                           std::optional<std::uint64_t> timeout = 8000, bool headed = false,
                           std::string text = "") {
    ActionRequest r;
    r.action = Action::with_text(kind, std::move(text));
    r.timeout_ms = timeout;
    r.allow_focus_change = headed;
    r.allow_cursor_move = headed;
    d.clear_calls();
    d.executed.clear();
    return ref_action::execute_entry_with_context(d, entry, std::move(r), command);
  }

  // No platform call got a deadline later than the operation's.
  void expect_within(std::chrono::milliseconds budget, clock::Instant start) {
    for (const auto& c : d.calls()) {
      if (c.expires) {
        EXPECT_LE(*c.expires, start + budget) << c.op;
      }
    }
  }
};

TEST(RefAction, HeadlessClickUnderTheLease) {
  Scene s;
  s.add(el("button", "Save").at({10, 10, 80, 24}).with_actions({"Click"}));
  const RefEntry save = s.ref("Save");
  const auto start = s.clock.now();
  const auto r = s.act(save, ActionKind::click);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->action, "click");
  EXPECT_EQ(r->disposition, DeliverySemantics::delivered_unverified);
  const json::Value& wait = (*r->details_value())["auto_wait"];
  EXPECT_EQ(wait["read_only_resolve_attempts"], 1);
  EXPECT_EQ(wait["read_only_preflight_attempts"], 1);
  EXPECT_EQ(wait["lease_contention_count"], 0);
  ASSERT_EQ(s.d.executed.size(), 1u);
  EXPECT_EQ(s.d.executed[0].target_process, (ProcessIdentity{42, "fake-proc-v1:42:1"}));
  EXPECT_FALSE(s.d.executed[0].point);  // a semantic click needs no point
  for (const auto& c : s.d.calls()) {
    if (c.op == "execute_action") {
      EXPECT_TRUE(c.lease_held);
    }
    if (c.op == "screenshot") {
      ADD_FAILURE() << "pictures were taken without a trace";
    }
  }
  EXPECT_FALSE(s.d.calls().front().lease_held);  // the wait runs without it
  s.expect_within(8000ms, start);
}

// The auto-wait hands back the lease still held, with the pre-action picture and the time the
// single shot began; the plain entry lets it go before it returns.
TEST(RefAction, TheLeaseIsHandedBackStillHeld) {
  Scene s;
  s.add(el("button", "Save").at({10, 10, 80, 24}).with_actions({"Click"}));
  const RefEntry save = s.ref("Save");
  const ref_action::RefActionContext ctx{s.d, save, ref_action::ref_label_from_entry(save),
                                         s.command};
  ActionRequest request;
  request.action = Action::with_text(ActionKind::click, "");
  request.timeout_ms = 8000;
  const auto before = clock::now();
  auto done = ref_action::execute_with_auto_wait_and_lease(ctx, request);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->lease.has_value());
  EXPECT_TRUE(process_lease_held());
  EXPECT_GE(done->start, before);
  EXPECT_TRUE(std::holds_alternative<trace::Skipped>(done->pre));  // no trace: no picture
  EXPECT_TRUE((*done->result.details_value()).contains("auto_wait"));
  done->lease.reset();
  EXPECT_FALSE(process_lease_held());

  ASSERT_TRUE(ref_action::execute_with_auto_wait(ctx, request));
  EXPECT_FALSE(process_lease_held());
}

TEST(RefAction, HeadlessDoubleClickIsRefusedByPolicy) {
  Scene s;
  s.add(el("button", "Save").at({10, 10, 80, 24}).with_actions({"Click"}));
  const auto r = s.act(s.ref("Save"), ActionKind::double_click);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::policy_denied);
  EXPECT_EQ(r.error().message(),
            "Target is not actionable: supported_action (semantic gesture is unavailable and "
            "physical fallback "
            "is denied)");
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered);
  EXPECT_TRUE(s.d.executed.empty());
}

TEST(RefAction, WaitsUntilTheElementIsEnabled) {
  Scene s;
  const int button =
      s.add(el("button", "Apply").at({10, 10, 80, 24}).with_actions({"Click"}).disabled());
  const RefEntry apply = s.ref("Apply");
  s.d.at(300ms, [&](FakeDesktop& d) { d.element(button).enabled = true; });
  const auto r = s.act(apply, ActionKind::click);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r->details_value())["auto_wait"]["read_only_preflight_attempts"], 4);
}

TEST(RefAction, NeverActionableEndsInTheWaitTimeout) {
  Scene s;
  s.add(el("button", "Apply").at({10, 10, 80, 24}).with_actions({"Click"}).disabled());
  const auto r = s.act(s.ref("Apply"), ActionKind::click, 500);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::timeout);
  EXPECT_EQ(r.error().message(), "Target did not become actionable within the wait budget");
  const json::Value& d = *r.error().details();
  EXPECT_EQ(d["kind"], "actionability_timeout");
  EXPECT_EQ(d["timeout_ms"], 500);
  EXPECT_EQ(d["last_report"]["phase"], "preflight");
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered);
  EXPECT_EQ(s.d.count("acquire_interaction_lease"), 0u);
}

TEST(RefAction, ZeroTimeoutDoesNotWait) {
  Scene s;
  const int button =
      s.add(el("button", "Apply").at({10, 10, 80, 24}).with_actions({"Click"}).disabled());
  const RefEntry apply = s.ref("Apply");
  s.d.at(300ms, [&](FakeDesktop& d) { d.element(button).enabled = true; });
  const auto r = s.act(apply, ActionKind::click, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(s.clock.elapsed(), 0ns);
}

TEST(RefAction, RoleChangeBeforeDispatchIsStale) {
  Scene s;
  const int button = s.add(el("button", "Save").at({10, 10, 80, 24}).with_actions({"Click"}));
  const RefEntry save = s.ref("Save");
  s.d.element(button).role = "link";
  const auto r = s.act(save, ActionKind::click);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::stale_ref);
  EXPECT_EQ(r.error().message(), "Resolved element changed role before dispatch");
  EXPECT_EQ((*r.error().details())["process_state"], "running");
}

TEST(RefAction, ToggleOnACheckedBoxUnchecksAndReportsToggle) {
  Scene s;
  const int box = s.add(el("checkbox", "Wrap")
                            .at({10, 40, 20, 20})
                            .with_actions({"Toggle"})
                            .with_states({"checked"}));
  const auto r = s.act(s.ref("Wrap"), ActionKind::toggle);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.d.executed[0].action.kind, ActionKind::uncheck);
  EXPECT_EQ(r->action, "toggle");
  EXPECT_EQ(r->disposition, DeliverySemantics::delivered_verified);
  EXPECT_EQ((*r->details_value())["verification_scope"], "element_state");
  EXPECT_FALSE(has_state(s.d.element(box).states, "checked"));
}

TEST(RefAction, RefusedWriteIsDeliveredButContradicted) {
  Scene s;
  FakeElement field =
      el("textfield", "Title").at({10, 70, 200, 24}).with_actions({"SetValue"}).with_value("old");
  field.refuse_writes = true;
  s.add(std::move(field));
  const auto start = s.clock.now();
  const auto r = s.act(s.ref("Title"), ActionKind::set_value, 8000, false, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(r.error().message(), "Post-action state does not match the requested change");
  EXPECT_EQ(*r.error().suggestion(),
            "Inspect the returned state before deciding whether another action is needed.");
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::delivered_unverified);
  const json::Value& d = *r.error().details();
  EXPECT_EQ(d["kind"], "post_action_verification");
  EXPECT_EQ(d["after_action"]["action"], "set-value");
  EXPECT_EQ(d["post_state"]["value"], "old");
  // Re-read every 50 ms within the 400 ms settle window.
  EXPECT_EQ(s.clock.now() - start, 350ms);
}

TEST(RefAction, AcceptedWriteIsVerified) {
  Scene s;
  s.add(
      el("textfield", "Title").at({10, 70, 200, 24}).with_actions({"SetValue"}).with_value("old"));
  const auto r = s.act(s.ref("Title"), ActionKind::set_value, 8000, false, "new");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->disposition, DeliverySemantics::delivered_verified);
  EXPECT_EQ((*r->details_value())["verification_scope"], "element_value");
  EXPECT_EQ(r->post_state->value, "new");
}

TEST(RefAction, TransientAmbiguityIsWaitedOut) {
  Scene s;
  const int a = s.add(el("button", "OK").at({10, 10, 80, 24}).with_actions({"Click"}));
  RefEntry ok = s.ref("OK");
  ok.identity.retained_object.reset();  // found by its name, not by its token or path
  ok.scope.path = ChildPath{7};
  const int twin = s.add(el("button", "OK").at({10, 10, 80, 24}).with_actions({"Click"}));
  s.d.at(250ms, [&](FakeDesktop& d) { d.remove(twin); });
  const auto r = s.act(ok, ActionKind::click);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r->details_value())["transient_ambiguity"], true);
  EXPECT_GT((*r->details_value())["auto_wait"]["read_only_resolve_attempts"].get<int>(), 1);
  EXPECT_EQ(FakeDesktop::id_of(*s.d.handle(a)), a);
}

TEST(RefAction, OffscreenClickIsScrolledIntoViewOnce) {
  Scene s;
  FakeElement below = el("button", "Next").at({10, 900, 80, 24}).with_actions({"Click"});
  below.offscreen = true;
  s.add(std::move(below));
  const auto r = s.act(s.ref("Next"), ActionKind::click);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.d.count("scroll_ref_into_view"), 1u);
  for (const auto& c : s.d.calls()) {
    if (c.op == "scroll_ref_into_view") {
      EXPECT_TRUE(c.lease_held);
    }
  }
}

TEST(RefAction, ExitedProcessGivesStaleRefWithItsState) {
  Scene s;
  s.add(el("button", "Save").at({10, 10, 80, 24}).with_actions({"Click"}));
  const RefEntry save = s.ref("Save");
  s.d.restart(s.app, "fake-proc-v1:42:2");
  const auto r = s.act(save, ActionKind::click);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::stale_ref);
  EXPECT_EQ((*r.error().details())["process_state"], "exited");
  EXPECT_TRUE(r.error().suggestion()->starts_with("The target process exited."));
}

TEST(RefAction, HungProcessOfTheSameInstanceIsUnresponsive) {
  Scene s;
  s.add(el("button", "Save").at({10, 10, 80, 24}).with_actions({"Click"}));
  RefEntry save = s.ref("Save");
  s.d.app(s.app).state.kind = ProcessState::Kind::unresponsive;
  save.identity.retained_object = "fake:999";  // gone: a stale ref
  const auto r = s.act(save, ActionKind::click);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ((*r.error().details())["retryable"], false);
  EXPECT_EQ(r.error().retry(), RetryDisposition::unsafe);
}

TEST(RefAction, HeadedClickFocusesTheExactWindowFirst) {
  Scene s;
  s.add(el("button", "Save").at({10, 10, 80, 24}).with_actions({"Click"}));
  const RefEntry save = s.ref("Save");
  s.d.window(s.w).info.is_focused = false;
  const auto r = s.act(save, ActionKind::click, 8000, true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(s.d.focused.size(), 1u);
  EXPECT_EQ(s.d.focused[0].id, "w-1");
  ASSERT_EQ(s.d.executed.size(), 1u);
  EXPECT_EQ(s.d.executed[0].point, (Point{50, 22}));  // the verified hit-test point
  s.d.focused.clear();
  s.d.set_keyboard_needs_activation(false);
  s.add(el("textfield", "Body").at({10, 100, 200, 24}).with_actions({"TypeText"}).with_value(""));
  const auto typed = s.act(s.ref("Body"), ActionKind::type, 8000, true, "hi");
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_TRUE(s.d.focused.empty());
  // A window of another instance is refused before anything is sent.
  RefEntry other = save;
  s.d.restart(s.app, "fake-proc-v1:42:9");
  other.process_instance = "fake-proc-v1:42:9";
  other.identity.retained_object.reset();
  s.d.fail("resolve_window_strict", AdapterError(ErrorCode::window_not_found, "gone"));
  EXPECT_EQ(s.act(other, ActionKind::click, 8000, true).error().message(), "gone");
}

TEST(RefAction, AnotherProcessHoldingTheLeaseEndsInLockTimeout) {
  Scene s;
  s.add(el("button", "Save").at({10, 10, 80, 24}).with_actions({"Click"}));
  const RefEntry save = s.ref("Save");
  auto holder = vok_test::ChildProcess(vok_test::beside_test("drovik_core_test_child"),
                                       {"hold", s.d.lease_location().runtime_base.string()});
  ASSERT_EQ(holder.line(), "held");
  const auto r = s.act(save, ActionKind::click, 300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::timeout);
  EXPECT_EQ((*r.error().details())["kind"], "lock_timeout");
  EXPECT_EQ((*r.error().details())["auto_wait"]["read_only_resolve_attempts"], 1);
  EXPECT_TRUE(s.d.executed.empty());
  holder.finish();
}

TEST(RefAction, TraceEventsInOrderAndRequiredOnes) {
  Scene s;
  vok_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  const auto file = dir / "trace.jsonl";
  s.command.trace = trace::TraceConfig::to_file(file, true);
  s.add(el("button", "Save").at({10, 10, 80, 24}).with_actions({"Click"}));
  ASSERT_TRUE(s.act(s.ref("Save"), ActionKind::click));
  std::vector<std::string> events;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    events.push_back(json::Value::parse(line)["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "trace.meta", "ref.resolve.ok", "actionability.check.start",
                        "actionability.check.ok", "ref.resolve.ok", "actionability.check.start",
                        "actionability.check.ok", "action.dispatch.start", "action.dispatch.ok"}));
  // A trace that cannot be written before dispatch leaves the application untouched.
  s.command.trace = trace::TraceConfig::to_file(dir / "missing" / "t.jsonl", true);
  const auto refused = s.act(s.ref("Save"), ActionKind::click);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::internal);
  EXPECT_TRUE(s.d.executed.empty());
}

TEST(RefAction, CursorOverlayTravelsThenShowsTheEffect) {
  Scene s;
  s.command.session_id = "session-1";
  s.command.cursor_overlay.enabled = true;
  s.command.cursor_overlay.label = "agent";
  s.command.cursor_overlay.style.images.pointer = CursorImage{"/tmp/hand.png", {}};
  s.add(el("button", "Save").at({10, 10, 80, 24}).with_actions({"Click"}));
  ASSERT_TRUE(s.act(s.ref("Save"), ActionKind::click));
  ASSERT_EQ(s.d.overlay.size(), 2u);
  const auto shown = [&](std::size_t i) {
    return std::get<CursorOverlayControl::Present>(s.d.overlay[i].kind);
  };
  EXPECT_EQ(shown(0).session_id, "session-1");
  EXPECT_EQ(shown(0).instruction.phase, CursorPhase::travel);
  EXPECT_EQ(shown(0).instruction.destination, (Point{50, 22}));
  EXPECT_EQ(shown(0).instruction.label, "agent");
  EXPECT_TRUE(shown(0).instruction.pointer);
  EXPECT_EQ(shown(1).instruction.phase, CursorPhase::effect);
  EXPECT_TRUE(shown(1).instruction.click);
  EXPECT_EQ(shown(1).instruction.target, (Rect{10, 10, 80, 24}));
  // Without a pointer picture the travel keeps the arrow.
  s.d.overlay.clear();
  s.command.cursor_overlay.style.images.pointer.reset();
  ASSERT_TRUE(s.act(s.ref("Save"), ActionKind::click));
  ASSERT_EQ(s.d.overlay.size(), 2u);
  EXPECT_FALSE(shown(0).instruction.pointer);
  // With a second or less left on the lease there is no travel, and a failing overlay is
  // skipped.
  s.d.overlay.clear();
  s.d.fail("update_cursor_overlay", AdapterError(ErrorCode::internal, "overlay down"), 5);
  EXPECT_TRUE(s.act(s.ref("Save"), ActionKind::click, 900));
  EXPECT_TRUE(s.d.overlay.empty());
  // A command without a session shows nothing.
  s.d.overlay.clear();
  s.command.session_id.reset();
  EXPECT_TRUE(s.act(s.ref("Save"), ActionKind::click));
  EXPECT_TRUE(s.d.overlay.empty());
}

TEST(VerifiedAction, TypingExpectsTheSelectionReplaced) {
  Scene s;
  FakeElement field = el("textfield", "F").at({0, 0, 100, 20}).with_value("ac");
  field.selection = TextSelection{1, 1};
  const int id = s.add(std::move(field));
  const auto handle = s.d.handle(id);
  ActionRequest r;
  r.action = Action::with_text(ActionKind::type, "b");
  const auto typed =
      post_action::execute_verified_action(s.d, *handle, r, *Deadline::detached_after(2000));
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(typed->disposition, DeliverySemantics::delivered_verified);
  EXPECT_EQ(s.d.element(id).value, "abc");
  // With no selection and a non-empty field there is no expected value.
  s.d.element(id).selection.reset();
  const auto unknown =
      post_action::execute_verified_action(s.d, *handle, r, *Deadline::detached_after(2000));
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown->details_value())["verification_reason"], "insufficient_evidence");
  // A secure field without a readable value cannot be judged.
  const int secret = s.add(el("textfield", "P").with_states({"secure"}));
  const auto h2 = s.d.handle(secret);
  ActionRequest set;
  set.action = Action::with_text(ActionKind::set_value, "pw");
  s.d.element(secret).on_action = [](FakeDesktop&, int, const ActionRequest&) {};
  const auto hidden =
      post_action::execute_verified_action(s.d, *h2, set, *Deadline::detached_after(2000));
  EXPECT_EQ((*hidden->details_value())["verification_reason"], "secure_field");
}

TEST(VerifiedAction, PlatformFailuresKeepTheirDelivery) {
  Scene s;
  const int id = s.add(el("checkbox", "C").at({0, 0, 20, 20}));
  const auto handle = s.d.handle(id);
  ActionRequest check;
  check.action = Action::of(ActionKind::check);
  s.d.element(id).action_error = AdapterError(ErrorCode::action_failed, "no")
                                     .with_delivery(DeliveryDisposition::not_delivered);
  const auto untouched =
      post_action::execute_verified_action(s.d, *handle, check, *Deadline::detached_after(1000));
  EXPECT_FALSE(untouched.error().details());
  s.d.element(id).action_error = AdapterError(ErrorCode::action_failed, "maybe")
                                     .with_delivery(DeliveryDisposition::delivery_uncertain);
  const auto uncertain =
      post_action::execute_verified_action(s.d, *handle, check, *Deadline::detached_after(1000));
  EXPECT_EQ((*uncertain.error().details())["postcondition_satisfied"], false);
  EXPECT_EQ((*uncertain.error().details())["post_state"]["role"], "checkbox");
  EXPECT_EQ(uncertain.error().delivery(), DeliveryDisposition::delivery_uncertain);
}

TEST(WaitEvidence, AFailedScrollIntoViewIsRecordedByItsCodeAndMessage) {
  const AdapterError scroll = AdapterError(ErrorCode::action_failed, "could not scroll")
                                  .with_details(json::Value{{"kind", "scroll"}});
  const auto with_object = ref_action::attach_scroll_recovery_failure(
      AdapterError(ErrorCode::action_failed, "not visible")
          .with_details(json::Value{{"checks", json::Value::array()}}),
      scroll);
  EXPECT_EQ(*with_object.details(),
            (json::Value{{"checks", json::Value::array()},
                         {"scroll_into_view_attempted",
                          {{"code", "ACTION_FAILED"}, {"message", "could not scroll"}}}}));
  const auto with_text = ref_action::attach_scroll_recovery_failure(
      AdapterError(ErrorCode::action_failed, "x").with_details(json::Value("text")), scroll);
  EXPECT_EQ(*with_text.details(),
            (json::Value{{"scroll_into_view_attempted",
                          {{"code", "ACTION_FAILED"}, {"message", "could not scroll"}}}}));
}

}  // namespace ref_action_test
