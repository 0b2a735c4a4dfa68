// What the reads and the actions make of answers a toolkit gives only by chance, from an
// accessible application of the test's own (fake_peer.hpp): an element that goes away between
// its own read and its parent's, and a child whose states cannot be read while an action
// looks for the focus it moved.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/act.hpp"
#include "drovik_core/tree/element_state.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/atspi/traversal.hpp"
#include "drovik_macos/system/element_name.hpp"
#include "drovik_macos/system/key_dispatch.hpp"
#include "drovik_macos/system/live.hpp"
#include "drovik_macos/system/observe.hpp"
#include "fake_peer.hpp"
#include "shifted_clock.hpp"
#include "support.hpp"
#include "system/menu_search.hpp"
#include "vok_os/log.hpp"

namespace desktop_peer_answers_test {

using namespace drovik_test;
using drovik_core::ErrorCode;
using drovik_macos::atspi::Role;
using drovik_macos::atspi::State;

FakePeer::Object button() {
  FakePeer::Object o;
  o.role = static_cast<std::uint32_t>(Role::push_button);
  o.states = {State::enabled, State::sensitive, State::visible, State::showing};
  return o;
}

// The element answered its own read and was gone when its parent was asked: it became
// invalid while its live state was read.
TEST(PeerAnswers, AnElementGoneBeforeItsParentIsReadBecameInvalidWhileRead) {
  auto gone = button();
  gone.goes_away_on = "Parent";
  auto peer = FakePeer::start({{"/test/gone", gone}});
  ASSERT_TRUE(peer);
  auto d = Desktop::get().connections();
  auto state = drovik_macos::live::live_state(d, peer->ref("/test/gone"), deadline_ms(3000));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code(), ErrorCode::stale_ref);
  EXPECT_EQ(state.error().message(), "Element became invalid while reading live state");
  EXPECT_EQ(state.error().delivery(), drovik_core::DeliveryDisposition::not_delivered);
  // A parent that is gone while the element still answers is the viewport's own error.
  auto orphan = button();
  orphan.parent = "/test/parent";
  auto parent = button();
  parent.goes_away_on = "Parent";
  auto again = FakePeer::start({{"/test/orphan", orphan}, {"/test/parent", parent}});
  ASSERT_TRUE(again);
  auto other = drovik_macos::live::live_state(d, again->ref("/test/orphan"), deadline_ms(3000));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), ErrorCode::stale_ref);
  EXPECT_EQ(other.error().message(), "Could not read Parent for live state");
}

// A live read whose evidence is missing because the application did not answer in time is
// made three times in all; one missing for another reason is answered at once.
TEST(PeerAnswers, OnlyReadsThatCouldNotCompleteAreReadAgain) {
  auto slow = button();
  slow.fails["GetState"] = "org.freedesktop.DBus.Error.NoReply";
  auto refusing = button();
  refusing.interfaces.push_back("org.a11y.atspi.Action");
  refusing.fails["GetActions"] = "org.freedesktop.DBus.Error.Failed";
  auto peer = FakePeer::start({{"/test/slow", slow}, {"/test/refusing", refusing}});
  ASSERT_TRUE(peer);
  auto d = Desktop::get().connections();
  auto late = drovik_macos::live::live_state(d, peer->ref("/test/slow"), deadline_ms(3000));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(late.error().message(), "Live element evidence was incomplete");
  EXPECT_EQ(late.error().retry(), drovik_core::RetryDisposition::safe);
  EXPECT_EQ((*late.error().details())["kind"], "live_element_evidence");
  EXPECT_EQ(peer->asked("/test/slow", "GetState"), 3);
  auto refused =
      drovik_macos::live::live_element(d, peer->ref("/test/refusing"), deadline_ms(3000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Live element evidence was incomplete");
  EXPECT_EQ(peer->asked("/test/refusing", "GetActions"), 1);
}

// An application whose own bus takes the connection and never answers its handshake is read
// over the accessibility bus within the read's own time: opening that bus is a wait like any
// call's.
TEST(PeerAnswers, AnApplicationBusThatNeverAnswersIsLeftForTheAccessibilityBus) {
  const std::string path = "/tmp/drovik-silent-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections wait in the backlog, never answered
  auto named = button();
  named.name = "Named";
  auto peer = FakePeer::start({{"/test/named", named}});
  ASSERT_TRUE(peer);
  peer->offer_application_bus("unix:path=" + path);
  // A read that waits for the silent bus is let go (the listener closed) after half a minute,
  // and the case fails.
  std::mutex m;
  std::condition_variable done;
  bool read = false, let_go = false;
  std::thread guard([&] {
    std::unique_lock lock(m);
    if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return read; })) {
      let_go = true;
      ::close(std::exchange(listener, -1));
    }
  });
  auto d = Desktop::get().connections();
  auto name = d.bus->name(peer->ref("/test/named"), deadline_ms(3000));
  {
    std::lock_guard lock(m);
    read = true;
  }
  done.notify_one();
  guard.join();
  if (listener >= 0) ::close(listener);
  ::unlink(path.c_str());
  EXPECT_FALSE(let_go) << "the read waited for a bus that never answered";
  ASSERT_TRUE(name.ok()) << drovik_macos::atspi::call_status_name(name.status);
  EXPECT_EQ(name.value, "Named");
  EXPECT_EQ(peer->asked("/test/named", "Name"), 1);
}

// An element whose action list cannot be read is still pressed, by its default action; a
// step that names another action has no index to call.
TEST(PeerAnswers, AnUnreadableActionListStillPresses) {
  auto pressable = button();
  pressable.interfaces.push_back("org.a11y.atspi.Action");
  pressable.fails["GetActions"] = "org.freedesktop.DBus.Error.NoReply";
  auto peer = FakePeer::start({{"/test/pressable", pressable}});
  ASSERT_TRUE(peer);
  auto d = Desktop::get().connections();
  drovik_macos::actions::ActContext ctx{d, nullptr};
  namespace detail = drovik_macos::actions::detail;
  const auto element = peer->ref("/test/pressable");
  auto menu = detail::perform_observed_action(ctx, element, "AXShowMenu", deadline_ms(3000));
  ASSERT_TRUE(menu) << menu.error().message();
  EXPECT_EQ(*menu, detail::Outcome::not_applicable);
  EXPECT_EQ(peer->asked("/test/pressable", "DoAction"), 0);
  auto pressed = detail::perform_observed_action(ctx, element, "AXPress", deadline_ms(3000));
  ASSERT_TRUE(pressed) << pressed.error().message();
  EXPECT_EQ(*pressed, detail::Outcome::performed);
  EXPECT_EQ(peer->asked("/test/pressable", "DoAction"), 1);
}

// A peer that refuses an action's arguments did nothing: INVALID_ARGS, not delivered, and no
// effect is looked for.
TEST(PeerAnswers, RefusedArgumentsAreNotDelivered) {
  auto refusing = button();
  refusing.interfaces.push_back("org.a11y.atspi.Action");
  refusing.actions = {"click"};
  refusing.fails["DoAction"] = "org.freedesktop.DBus.Error.InvalidArgs";
  auto peer = FakePeer::start({{"/test/refusing", refusing}});
  ASSERT_TRUE(peer);
  auto d = Desktop::get().connections();
  drovik_macos::actions::ActContext ctx{d, nullptr};
  auto pressed = drovik_macos::actions::detail::perform_observed_action(
      ctx, peer->ref("/test/refusing"), "AXPress", deadline_ms(3000));
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().code(), ErrorCode::invalid_args);
  EXPECT_EQ(pressed.error().message(), "AXPress rejected an invalid accessibility argument");
  EXPECT_EQ(pressed.error().delivery(), drovik_core::DeliveryDisposition::not_delivered);
  EXPECT_EQ(peer->asked("/test/refusing", "DoAction"), 1);
}

// Offscreen is a fact of the element's frame and its viewport: inside the window it is not,
// beside it it is, and without either rectangle it is unknown, whatever SHOWING says.
TEST(PeerAnswers, OffscreenIsUnknownWithoutTheFrameOrTheViewport) {
  FakePeer::Object frame;
  frame.role = static_cast<std::uint32_t>(Role::frame);
  frame.states = {State::enabled, State::visible, State::showing};
  frame.x = 0, frame.y = 0, frame.width = 400, frame.height = 300;
  auto inside = button();
  inside.parent = "/test/frame";
  auto beside = inside;
  beside.x = 420;
  auto unplaced = inside;
  unplaced.interfaces = {"org.a11y.atspi.Accessible"};
  unplaced.fails["GetExtents"] = "org.freedesktop.DBus.Error.UnknownMethod";
  auto unframed = button();
  auto peer = FakePeer::start({{"/test/frame", frame},
                               {"/test/inside", inside},
                               {"/test/beside", beside},
                               {"/test/unplaced", unplaced},
                               {"/test/unframed", unframed}});
  ASSERT_TRUE(peer);
  auto d = Desktop::get().connections();
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"/test/inside", false},
      {"/test/beside", true},
      {"/test/unplaced", std::nullopt},
      {"/test/unframed", std::nullopt},
  };
  for (const auto& [path, offscreen] : cases) {
    auto state = drovik_macos::live::live_state(d, peer->ref(path), deadline_ms(3000));
    ASSERT_TRUE(state) << path << ": " << state.error().message();
    EXPECT_EQ(state->offscreen, offscreen) << path;
    auto element = drovik_macos::live::live_element(d, peer->ref(path), deadline_ms(3000));
    ASSERT_TRUE(element) << path << ": " << element.error().message();
    EXPECT_EQ(element->state.offscreen, offscreen) << path;
  }
}

// The viewport's walk up the element's ancestors: a read that fails is the answer, not a
// viewport left unknown, and fifty ancestors without a window are a runaway ancestry even
// when the fiftieth has no parent.
TEST(PeerAnswers, TheViewportsFailedReadsAndItsDepth) {
  const auto chain = [](int ancestors) {
    std::map<std::string, FakePeer::Object> objects;
    auto element = button();
    element.parent = ancestors ? "/test/a1" : "";
    objects["/test/element"] = element;
    for (int i = 1; i <= ancestors; ++i) {
      FakePeer::Object panel;
      panel.role = static_cast<std::uint32_t>(Role::panel);
      panel.name = "Tools";  // named: not a transparent wrapper
      panel.states = {State::enabled, State::visible, State::showing};
      panel.parent = i < ancestors ? "/test/a" + std::to_string(i + 1) : "";
      objects["/test/a" + std::to_string(i)] = panel;
    }
    return objects;
  };
  auto d = Desktop::get().connections();
  const auto state_of = [&](std::map<std::string, FakePeer::Object> objects) {
    auto peer = FakePeer::start(std::move(objects));
    EXPECT_TRUE(peer);
    return drovik_macos::live::live_state(d, peer->ref("/test/element"), deadline_ms(3000));
  };
  auto deep = state_of(chain(50));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(deep.error().message(), "Clipping ancestry exceeded its bounded depth");
  auto shallower = state_of(chain(49));
  ASSERT_TRUE(shallower) << shallower.error().message();
  EXPECT_EQ(shallower->offscreen, std::nullopt);

  auto unreadable_role = chain(2);
  unreadable_role["/test/a2"].fails["GetRole"] = "org.freedesktop.DBus.Error.Failed";
  auto role = state_of(unreadable_role);
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(role.error().message(), "Could not read Role for live state");

  auto framed = chain(1);
  framed["/test/a1"].role = static_cast<std::uint32_t>(Role::frame);
  framed["/test/a1"].fails["GetExtents"] = "org.freedesktop.DBus.Error.NoReply";
  auto extents = state_of(framed);
  ASSERT_FALSE(extents);
  EXPECT_EQ(extents.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(extents.error().message(),
            "Strict element resolution could not read extents: cannot_complete");
  // A frame that has no extents to give leaves the viewport unknown.
  framed["/test/a1"].fails["GetExtents"] = "org.freedesktop.DBus.Error.UnknownMethod";
  auto unplaced = state_of(framed);
  ASSERT_TRUE(unplaced) << unplaced.error().message();
  EXPECT_EQ(unplaced->offscreen, std::nullopt);
}

// A hit test fails only where a frame cannot be read: an ancestry that cannot be read (a
// parent, a role) leaves the point's place unknown.
TEST(PeerAnswers, AHitTestWhoseAncestryCannotBeReadIsUnknown) {
  auto d = Desktop::get().connections();
  auto orphaned = button();
  orphaned.fails["Parent"] = "org.freedesktop.DBus.Error.Failed";
  auto child = button();
  child.parent = "/test/nameless";
  FakePeer::Object nameless;
  nameless.parent = "";
  nameless.fails["GetRole"] = "org.freedesktop.DBus.Error.Failed";
  auto framed = button();
  framed.parent = "/test/frame";
  FakePeer::Object frame;
  frame.role = static_cast<std::uint32_t>(Role::frame);
  frame.fails["GetExtents"] = "org.freedesktop.DBus.Error.Failed";
  auto peer = FakePeer::start({{"/test/orphaned", orphaned},
                               {"/test/child", child},
                               {"/test/nameless", nameless},
                               {"/test/framed", framed},
                               {"/test/frame", frame}});
  ASSERT_TRUE(peer);
  for (const char* path : {"/test/orphaned", "/test/child"}) {
    auto hit = drovik_macos::live::hit_test(d, peer->ref(path), {20, 20}, deadline_ms(3000));
    ASSERT_TRUE(hit) << path << ": " << hit.error().message();
    EXPECT_EQ(hit->kind, drovik_core::HitTestResult::unknown().kind) << path;
  }
  auto unframed =
      drovik_macos::live::hit_test(d, peer->ref("/test/framed"), {20, 20}, deadline_ms(3000));
  ASSERT_FALSE(unframed);
  EXPECT_EQ(unframed.error().message(),
            "Strict element resolution could not read extents: failure");
}

// The target's clipped bounds are known only when every clipping ancestor has a frame: a
// scroll pane without one (no Component), or one that clips the target away, leaves no
// clipped bounds, and the hit test at the target's centre is unknown.
TEST(PeerAnswers, ClippedBoundsNeedEveryClippingAncestorsFrame) {
  auto d = Desktop::get().connections();
  const auto pane = [](std::int32_t x, std::int32_t y) {
    FakePeer::Object o;
    o.role = static_cast<std::uint32_t>(Role::scroll_pane);
    o.states = {State::enabled, State::visible, State::showing};
    o.x = x, o.y = y, o.width = 60, o.height = 20;
    return o;
  };
  auto unplaced = pane(0, 0);
  unplaced.interfaces = {"org.a11y.atspi.Accessible"};
  unplaced.fails["GetExtents"] = "org.freedesktop.DBus.Error.UnknownMethod";
  FakePeer::Object panel;
  panel.role = static_cast<std::uint32_t>(Role::panel);
  panel.name = "Tools";
  struct Case {
    const char* what;
    FakePeer::Object ancestor;
    std::optional<drovik_core::Rect> clipped;
  };
  const Case cases[] = {
      {"a pane that shows part of it", pane(0, 0), drovik_core::Rect{10, 10, 50, 10}},
      {"a pane that shows none of it", pane(200, 200), std::nullopt},
      {"a pane without a frame", unplaced, std::nullopt},
      {"no clipping ancestor", panel, drovik_core::Rect{10, 10, 80, 30}},
  };
  for (const auto& c : cases) {
    auto target = button();
    target.parent = "/test/ancestor";
    auto ancestor = c.ancestor;
    ancestor.children = {"/test/target"};
    auto peer = FakePeer::start({{"/test/target", target}, {"/test/ancestor", ancestor}});
    ASSERT_TRUE(peer);
    auto bounds =
        drovik_macos::live::clipped_bounds(d, peer->ref("/test/target"), deadline_ms(3000));
    ASSERT_TRUE(bounds) << c.what << ": " << bounds.error().message();
    EXPECT_EQ(*bounds, c.clipped) << c.what;
    if (c.clipped) continue;
    auto hit =
        drovik_macos::live::hit_test(d, peer->ref("/test/target"), {50, 25}, deadline_ms(3000));
    ASSERT_TRUE(hit) << c.what << ": " << hit.error().message();
    EXPECT_EQ(hit->kind, drovik_core::HitTestResult::Kind::unknown) << c.what;
  }
  // A clipping ancestor whose frame cannot be read is the error.
  auto target = button();
  target.parent = "/test/ancestor";
  auto failing = pane(0, 0);
  failing.fails["GetExtents"] = "org.freedesktop.DBus.Error.Failed";
  auto peer = FakePeer::start({{"/test/target", target}, {"/test/ancestor", failing}});
  ASSERT_TRUE(peer);
  auto bounds = drovik_macos::live::clipped_bounds(d, peer->ref("/test/target"), deadline_ms(3000));
  ASSERT_FALSE(bounds);
  EXPECT_EQ(bounds.error().message(), "Strict element resolution could not read extents: failure");
}

// An element's frame that cannot be read is told as a resolution read tells it, through the
// bounds read and the hit test alike: a refused bus, or a read that did not complete and may
// be made again.
TEST(PeerAnswers, AnElementsFrameThatCannotBeReadIsAResolutionReadsError) {
  auto d = Desktop::get().connections();
  struct Case {
    const char* dbus_error;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"org.freedesktop.DBus.Error.Failed", ErrorCode::app_unresponsive,
       "Strict element resolution could not read extents: failure"},
      {"org.freedesktop.DBus.Error.NoReply", ErrorCode::app_unresponsive,
       "Strict element resolution could not read extents: cannot_complete"},
      {"org.freedesktop.DBus.Error.UnknownObject", ErrorCode::app_unresponsive,
       "Strict element resolution could not read extents: invalid_element"},
      {"org.freedesktop.DBus.Error.AccessDenied", ErrorCode::perm_denied,
       "Accessibility API is disabled during strict element resolution"},
  };
  for (const auto& c : cases) {
    auto target = button();
    target.fails["GetExtents"] = c.dbus_error;
    auto peer = FakePeer::start({{"/test/target", target}});
    ASSERT_TRUE(peer);
    auto frame = drovik_macos::live::bounds(d, peer->ref("/test/target"), deadline_ms(3000));
    ASSERT_FALSE(frame) << c.dbus_error;
    EXPECT_EQ(frame.error().code(), c.code) << c.dbus_error;
    EXPECT_EQ(frame.error().message(), c.message) << c.dbus_error;
    auto hit =
        drovik_macos::live::hit_test(d, peer->ref("/test/target"), {20, 20}, deadline_ms(3000));
    ASSERT_FALSE(hit) << c.dbus_error;
    EXPECT_EQ(hit.error().message(), c.message) << c.dbus_error;
  }
}

// A clipping ancestor's frame that cannot be read is told as the element's own frame is, a
// resolution read's error, by the viewport of a live read, the clipped bounds and the hit test.
TEST(PeerAnswers, AClippingAncestorsFrameThatCannotBeReadIsAResolutionReadsError) {
  auto d = Desktop::get().connections();
  struct Case {
    const char* dbus_error;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"org.freedesktop.DBus.Error.Failed", ErrorCode::app_unresponsive,
       "Strict element resolution could not read extents: failure"},
      {"org.freedesktop.DBus.Error.NoReply", ErrorCode::app_unresponsive,
       "Strict element resolution could not read extents: cannot_complete"},
      {"org.freedesktop.DBus.Error.UnknownObject", ErrorCode::app_unresponsive,
       "Strict element resolution could not read extents: invalid_element"},
      {"org.freedesktop.DBus.Error.AccessDenied", ErrorCode::perm_denied,
       "Accessibility API is disabled during strict element resolution"},
  };
  for (const auto& c : cases) {
    auto target = button();
    target.parent = "/test/pane";
    FakePeer::Object pane;
    pane.role = static_cast<std::uint32_t>(Role::scroll_pane);
    pane.states = {State::enabled, State::visible, State::showing};
    pane.children = {"/test/target"};
    pane.fails["GetExtents"] = c.dbus_error;
    auto peer = FakePeer::start({{"/test/target", target}, {"/test/pane", pane}});
    ASSERT_TRUE(peer);
    const auto expect = [&](const auto& got, const char* read) {
      ASSERT_FALSE(got) << c.dbus_error << " " << read;
      EXPECT_EQ(got.error().code(), c.code) << c.dbus_error << " " << read;
      EXPECT_EQ(got.error().message(), c.message) << c.dbus_error << " " << read;
    };
    expect(drovik_macos::live::live_state(d, peer->ref("/test/target"), deadline_ms(3000)),
           "live state");
    expect(
        drovik_macos::observe::ancestor_viewport(d, peer->ref("/test/target"), deadline_ms(3000)),
        "viewport");
    expect(drovik_macos::live::clipped_bounds(d, peer->ref("/test/target"), deadline_ms(3000)),
           "clipped bounds");
    expect(drovik_macos::live::hit_test(d, peer->ref("/test/target"), {20, 20}, deadline_ms(3000)),
           "hit test");
  }
}

// Where the point followed down from the window stops above the target, the target's
// application is asked again: the element it names at the point, followed down, is the
// target's own when it is the target or lies inside it; above the target again, beside it, or
// no answer, and nothing is told (never an occluder).
TEST(PeerAnswers, TheApplicationsRetestTellsOnlyAHit) {
  auto d = Desktop::get().connections();
  const auto of = [](Role role, std::string parent, std::string at_point) {
    FakePeer::Object o;
    o.role = static_cast<std::uint32_t>(role);
    o.name = "Part";
    o.states = {State::enabled, State::visible, State::showing};
    o.parent = std::move(parent);
    o.at_point = std::move(at_point);
    return o;
  };
  using Kind = drovik_core::HitTestResult::Kind;
  // What each object names at the point (a path, empty for none), the frame naming the panel.
  struct Case {
    const char* what;
    std::string application, panel, target;
    bool unanswered;  // the application cannot be asked
    Kind kind;
  };
  const std::string root = FakePeer::kRoot;
  const Case cases[] = {
      {"down to the target", "/test/frame", "/test/target", "", false, Kind::target},
      {"down to the target's child", "/test/frame", "/test/target", "/test/child", false,
       Kind::target},
      {"the target at once", "/test/target", "", "", false, Kind::target},
      {"above the target again", "/test/frame", "", "", false, Kind::unknown},
      {"an element beside the target", "/test/other", "", "", false, Kind::unknown},
      {"no element", "", "/test/target", "", false, Kind::unknown},
      {"the application itself", root, "/test/target", "", false, Kind::unknown},
      {"an application that cannot be asked", "/test/frame", "/test/target", "", true,
       Kind::unknown},
  };
  for (const auto& c : cases) {
    auto application = of(Role::application, "", c.application);
    if (c.unanswered)
      application.fails["GetAccessibleAtPoint"] = "org.freedesktop.DBus.Error.UnknownMethod";
    auto peer = FakePeer::start({
        {root, application},
        {"/test/frame", of(Role::frame, root, "/test/panel")},
        {"/test/panel", of(Role::panel, "/test/frame", c.panel)},
        {"/test/target", of(Role::push_button, "/test/panel", c.target)},
        {"/test/child", of(Role::label, "/test/target", "")},
        {"/test/other", of(Role::push_button, "/test/frame", "")},
    });
    ASSERT_TRUE(peer);
    const auto hit = drovik_macos::live::hit_test_in_application(d, peer->ref("/test/target"),
                                                                 {20, 20}, deadline_ms(3000));
    EXPECT_EQ(hit.kind, c.kind) << c.what;
    EXPECT_EQ(peer->asked(root, "GetAccessibleAtPoint"), 1) << c.what;
  }
}

// A deadline that runs out while the clip is read is an error only where a frame was being
// read: during a parent's or a role's read it leaves the clipped bounds unknown and the hit
// test unknown, as a failed read of those does.
TEST(PeerAnswers, TheDeadlineDuringTheClipsAncestryLeavesItUnknown) {
  auto d = Desktop::get().connections();
  struct Case {
    const char* object;
    const char* asked;
    bool error;
  };
  const Case cases[] = {
      {"/test/target", "Parent", false},
      {"/test/pane", "GetRole", false},
      {"/test/pane", "GetExtents", true},
  };
  for (const auto& c : cases) {
    for (const bool hit_test : {false, true}) {
      ShiftedClock clock;
      auto target = button();
      target.parent = "/test/pane";
      FakePeer::Object pane;
      pane.role = static_cast<std::uint32_t>(Role::scroll_pane);
      pane.states = {State::enabled, State::visible, State::showing};
      pane.width = 200, pane.height = 200;
      std::map<std::string, FakePeer::Object> objects{{"/test/target", target},
                                                      {"/test/pane", pane}};
      objects.at(c.object).while_asked[c.asked] = [&clock] {
        clock.jump(std::chrono::seconds(10));
      };
      auto peer = FakePeer::start(std::move(objects));
      ASSERT_TRUE(peer);
      const auto what = std::string(c.object) + " " + c.asked + (hit_test ? " hit test" : "");
      if (hit_test) {
        auto hit =
            drovik_macos::live::hit_test(d, peer->ref("/test/target"), {20, 20}, deadline_ms(3000));
        ASSERT_EQ(!hit, c.error) << what;
        if (hit) {
          EXPECT_EQ(hit->kind, drovik_core::HitTestResult::Kind::unknown) << what;
        } else {
          EXPECT_EQ(hit.error().code(), ErrorCode::timeout) << what;
        }
      } else {
        auto clipped =
            drovik_macos::live::clipped_bounds(d, peer->ref("/test/target"), deadline_ms(3000));
        ASSERT_EQ(!clipped, c.error) << what;
        if (clipped) {
          EXPECT_EQ(*clipped, std::nullopt) << what;
        } else {
          EXPECT_EQ(clipped.error().code(), ErrorCode::timeout) << what;
          EXPECT_EQ(clipped.error().message(), "Strict element resolution deadline exhausted")
              << what;
        }
      }
    }
  }
}

// A selection candidate whose reads the bus refuses is the permission's error, with the
// phase of the refused read, not evidence left open.
TEST(PeerAnswers, ARefusedCandidateReadIsThePermissionsError) {
  auto d = Desktop::get().connections();
  drovik_macos::actions::ActContext ctx{d, nullptr};
  const std::pair<const char*, const char*> cases[] = {{"GetState", "attributes"},
                                                       {"GetActions", "actions"}};
  for (const auto& [refused, phase] : cases) {
    auto item = button();
    item.name = "Save";
    item.parent = "/test/list";
    item.interfaces.push_back("org.a11y.atspi.Action");
    item.actions = {"click"};
    item.fails[refused] = "org.freedesktop.DBus.Error.AccessDenied";
    FakePeer::Object list;
    list.role = static_cast<std::uint32_t>(Role::list);
    list.children = {"/test/item"};
    auto peer = FakePeer::start({{"/test/list", list}, {"/test/item", item}});
    ASSERT_TRUE(peer);
    auto target = drovik_macos::actions::detail::collection_target(
        ctx, peer->ref("/test/item"), peer->ref("/test/list"), "Save", deadline_ms(3000));
    ASSERT_FALSE(target) << refused;
    EXPECT_EQ(target.error().code(), ErrorCode::perm_denied) << refused;
    EXPECT_EQ(target.error().message(),
              "Accessibility API is disabled while reading live locator evidence")
        << refused;
    ASSERT_TRUE(target.error().details()) << refused;
    EXPECT_EQ((*target.error().details())["phase"], phase) << refused;
  }
}

// An element is in view only on evidence: when its application scrolled it but a clipping
// ancestor has no frame to tell what shows of it, it is not taken as shown, and the
// scroll goes on to that ancestor, which cannot give the element's viewport either.
TEST(PeerAnswers, AScrolledElementWhoseClipIsUnknownIsNotInView) {
  auto d = Desktop::get().connections();
  drovik_macos::actions::ActContext ctx{d, nullptr};
  auto target = button();
  target.parent = "/test/pane";
  FakePeer::Object pane;
  pane.role = static_cast<std::uint32_t>(Role::scroll_pane);
  pane.states = {State::enabled, State::visible, State::showing};
  pane.interfaces = {"org.a11y.atspi.Accessible"};
  pane.fails["GetExtents"] = "org.freedesktop.DBus.Error.UnknownMethod";
  pane.parent = "/test/frame";
  pane.children = {"/test/target"};
  FakePeer::Object frame;
  frame.role = static_cast<std::uint32_t>(Role::frame);
  frame.states = {State::enabled, State::visible, State::showing};
  frame.children = {"/test/pane"};
  frame.width = 400, frame.height = 400;
  auto peer =
      FakePeer::start({{"/test/target", target}, {"/test/pane", pane}, {"/test/frame", frame}});
  ASSERT_TRUE(peer);
  auto shown = drovik_macos::actions::detail::scroll_into_view_outcome(
      ctx, peer->ref("/test/target"), deadline_ms(5000));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(shown.error().message(), "Target viewport has no bounds");
  EXPECT_EQ(peer->asked("/test/target", "ScrollTo"), 1);
}

// The walk for the viewport ends at the element's window, the topmost ancestor of a window
// role: a dialog inside a page (a window role below another ancestor) clips nothing, and the
// scroll pane and the window above it still clip.
TEST(PeerAnswers, TheViewportEndsAtTheTopLevelWindowNotAtAPagesDialog) {
  auto d = Desktop::get().connections();
  const auto of = [](Role role, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    FakePeer::Object o;
    o.role = static_cast<std::uint32_t>(role);
    o.name = "Part";
    o.states = {State::enabled, State::visible, State::showing};
    o.x = x, o.y = y, o.width = w, o.height = h;
    return o;
  };
  struct Case {
    const char* what;
    std::vector<FakePeer::Object> ancestors;  // nearest first
    std::optional<drovik_core::Rect> viewport;
  };
  const Case cases[] = {
      {"a dialog inside a page inside a scroll pane",
       {of(Role::dialog, 0, 0, 50, 50), of(Role::document_web, 0, 0, 400, 600),
        of(Role::scroll_pane, 0, 0, 300, 150), of(Role::frame, 0, 0, 400, 400)},
       drovik_core::Rect{0, 0, 300, 150}},
      {"an alert inside a page",
       {of(Role::alert, 0, 0, 50, 50), of(Role::document_web, 0, 0, 200, 200),
        of(Role::frame, 0, 0, 400, 400)},
       drovik_core::Rect{0, 0, 200, 200}},
      {"a dialog window",
       {of(Role::panel, 0, 0, 10, 10), of(Role::dialog, 0, 0, 50, 50)},
       drovik_core::Rect{0, 0, 50, 50}},
  };
  for (const auto& c : cases) {
    std::map<std::string, FakePeer::Object> objects;
    auto element = button();
    element.parent = "/test/a0";
    objects["/test/element"] = element;
    for (std::size_t i = 0; i < c.ancestors.size(); ++i) {
      auto a = c.ancestors[i];
      a.parent = i + 1 < c.ancestors.size() ? "/test/a" + std::to_string(i + 1) : "";
      objects["/test/a" + std::to_string(i)] = a;
    }
    auto peer = FakePeer::start(std::move(objects));
    ASSERT_TRUE(peer);
    auto viewport =
        drovik_macos::observe::ancestor_viewport(d, peer->ref("/test/element"), deadline_ms(3000));
    ASSERT_TRUE(viewport) << c.what << ": " << viewport.error().message();
    EXPECT_EQ(*viewport, c.viewport) << c.what;
  }
}

// A snapshot's walk clips at a window, not at a page's own dialog: a button beside a dialog
// inside a page is in view, walked from the window or from the dialog itself, and beside a
// dialog window (its parent the application, or none) it is not.
TEST(PeerAnswers, ASnapshotClipsAtTheTopLevelWindowNotAtAPagesDialog) {
  auto d = Desktop::get().connections();
  const auto of = [](Role role, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    FakePeer::Object o;
    o.role = static_cast<std::uint32_t>(role);
    o.name = "Part";
    o.states = {State::enabled, State::visible, State::showing};
    o.x = x, o.y = y, o.width = w, o.height = h;
    return o;
  };
  struct Case {
    const char* what;
    std::vector<FakePeer::Object> ancestors;  // nearest first
    std::size_t start;                        // the ancestor the walk starts at
    bool offscreen;
  };
  const Case cases[] = {
      {"a page's dialog, from the window",
       {of(Role::dialog, 0, 0, 100, 50), of(Role::document_web, 0, 0, 400, 400),
        of(Role::frame, 0, 0, 400, 400)},
       2,
       false},
      {"a page's dialog, from the dialog",
       {of(Role::dialog, 0, 0, 100, 50), of(Role::document_web, 0, 0, 400, 400),
        of(Role::frame, 0, 0, 400, 400)},
       0,
       false},
      {"a dialog window of the application",
       {of(Role::dialog, 0, 0, 100, 50), of(Role::application, 0, 0, 0, 0)},
       0,
       true},
      {"a dialog window without a parent", {of(Role::dialog, 0, 0, 100, 50)}, 0, true},
  };
  for (const auto& c : cases) {
    std::map<std::string, FakePeer::Object> objects;
    auto element = button();
    element.name = "Beside";
    element.x = 200, element.y = 10;
    element.parent = "/test/a0";
    objects["/test/element"] = element;
    for (std::size_t i = 0; i < c.ancestors.size(); ++i) {
      auto a = c.ancestors[i];
      a.parent = i + 1 < c.ancestors.size() ? "/test/a" + std::to_string(i + 1) : "";
      a.children = {i == 0 ? "/test/element" : "/test/a" + std::to_string(i - 1)};
      objects["/test/a" + std::to_string(i)] = a;
    }
    auto peer = FakePeer::start(std::move(objects));
    ASSERT_TRUE(peer);
    const auto request = drovik_core::ObservationRequest::snapshot(drovik_core::SnapshotOptions{},
                                                                   deadline_ms(3000));
    auto tree = drovik_macos::atspi::traverse(
        *d.bus, peer->ref("/test/a" + std::to_string(c.start)), request,
        drovik_core::ObservationSource{drovik_core::ObservationSource::Window{}},
        drovik_core::Rect{0, 0, 400, 400});
    ASSERT_TRUE(tree) << c.what << ": " << tree.error().message();
    const auto& nodes = tree->tree.nodes();
    ASSERT_EQ(nodes.size(), c.start + 2) << c.what;
    const auto& states = nodes.back().evidence.states;
    ASSERT_TRUE(states.has_value()) << c.what;
    EXPECT_EQ(drovik_core::has_state(states.value(), "offscreen"), c.offscreen) << c.what;
  }
}

// An element over the target is described as a snapshot names it: a nameless button by the
// label inside it. Its name or its frame that cannot be read leaves the point unknown; a
// frame it has none of is only left out.
TEST(PeerAnswers, AnOccluderIsNamedAsASnapshotNamesIt) {
  auto d = Desktop::get().connections();
  auto send = button();
  send.children = {"/test/send/label"};
  FakePeer::Object label;
  label.role = static_cast<std::uint32_t>(Role::label);
  label.name = "Send";
  label.parent = "/test/send";
  auto nameless = button();
  nameless.fails["GetAll"] = "org.freedesktop.DBus.Error.Failed";
  auto unframed = button();
  unframed.name = "Close";
  unframed.fails["GetExtents"] = "org.freedesktop.DBus.Error.Failed";
  auto unplaced = button();
  unplaced.name = "Close";
  unplaced.fails["GetExtents"] = "org.freedesktop.DBus.Error.UnknownMethod";
  auto peer = FakePeer::start({{"/test/send", send},
                               {"/test/send/label", label},
                               {"/test/nameless", nameless},
                               {"/test/unframed", unframed},
                               {"/test/unplaced", unplaced}});
  ASSERT_TRUE(peer);
  const auto over = drovik_macos::live::occluder(d, peer->ref("/test/send"), deadline_ms(3000));
  EXPECT_EQ(over.kind, drovik_core::HitTestResult::Kind::occluded);
  EXPECT_EQ(over.role, "button");
  EXPECT_EQ(over.name, "Send");
  EXPECT_EQ(over.bounds, (drovik_core::Rect{10, 10, 80, 30}));
  for (const char* path : {"/test/nameless", "/test/unframed"})
    EXPECT_EQ(drovik_macos::live::occluder(d, peer->ref(path), deadline_ms(3000)).kind,
              drovik_core::HitTestResult::Kind::unknown)
        << path;
  const auto placed =
      drovik_macos::live::occluder(d, peer->ref("/test/unplaced"), deadline_ms(3000));
  EXPECT_EQ(placed.kind, drovik_core::HitTestResult::Kind::occluded);
  EXPECT_EQ(placed.name, "Close");
  EXPECT_EQ(placed.bounds, std::nullopt);
}

// An element's name alone: its own or its label child's, none for an element without one;
// a name its reads leave unsettled is an error with the call's statistics, and a meter whose
// nodes are spent is refused before anything is read or spent.
TEST(PeerAnswers, AnElementsNameIsResolvedOrRefusedAsUnsettled) {
  using drovik_macos::element_name::ObservationMeter;
  auto d = Desktop::get().connections();
  const auto labelled = [](const std::string& path) {
    auto o = button();
    o.children = {path + "/label"};
    return o;
  };
  const auto label = [](const std::string& parent) {
    FakePeer::Object o;
    o.role = static_cast<std::uint32_t>(Role::label);
    o.name = "Send";
    o.parent = parent;
    return o;
  };
  auto titled = button();
  titled.name = "Close";
  auto unreadable = button();
  unreadable.fails["GetAll"] = "org.freedesktop.DBus.Error.Failed";
  auto unreadable_label = label("/test/unread");
  unreadable_label.fails["GetAll"] = "org.freedesktop.DBus.Error.Failed";
  auto vanishing = button();
  vanishing.name = "Close";
  vanishing.goes_away_on = "GetRole";
  auto peer = FakePeer::start({{"/test/send", labelled("/test/send")},
                               {"/test/send/label", label("/test/send")},
                               {"/test/titled", titled},
                               {"/test/bare", button()},
                               {"/test/own", unreadable},
                               {"/test/unread", labelled("/test/unread")},
                               {"/test/unread/label", unreadable_label},
                               {"/test/gone", vanishing}});
  ASSERT_TRUE(peer);
  constexpr const char* kIncomplete = "Element name evidence was incomplete";
  struct Case {
    std::string what;
    std::string path;
    std::optional<std::string> name;  // when error is empty
    std::string error;
    std::uint64_t edges = 0;  // the meter's edges after the call
  };
  const Case cases[] = {
      {"a nameless button named by its label", "/test/send", "Send", "", 1},
      {"a button with its own name", "/test/titled", "Close", "", 0},
      {"a nameless button without children", "/test/bare", std::nullopt, "", 0},
      {"its own name unread", "/test/own", std::nullopt, kIncomplete, 0},
      {"its label unread", "/test/unread", std::nullopt, kIncomplete, 1},
      {"gone while read", "/test/gone", std::nullopt, kIncomplete, 0},
  };
  for (const Case& c : cases) {
    ObservationMeter meter;
    auto name = drovik_macos::element_name::resolve_element_name(d, peer->ref(c.path),
                                                                 deadline_ms(3000), meter);
    EXPECT_EQ(meter.nodes_used, 1u) << c.what;
    EXPECT_EQ(meter.edges_used, c.edges) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(name) << c.what << ": " << name.error().message();
      EXPECT_EQ(*name, c.name) << c.what;
      continue;
    }
    ASSERT_FALSE(name) << c.what;
    const auto& e = name.error();
    EXPECT_EQ(e.code(), ErrorCode::app_unresponsive) << c.what;
    EXPECT_EQ(e.message(), c.error) << c.what;
    EXPECT_EQ(e.suggestion(), std::nullopt) << c.what;
    EXPECT_EQ(e.retry(), drovik_core::RetryDisposition::unknown) << c.what;
    EXPECT_EQ(e.delivery(), drovik_core::DeliveryDisposition::unknown) << c.what;
    ASSERT_TRUE(e.details()) << c.what;
    const auto& details = *e.details();
    std::vector<std::string> keys;
    for (const auto& [key, value] : details.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "complete", "query_stats"})) << c.what;
    EXPECT_EQ(details["kind"], "element_name_incomplete") << c.what;
    EXPECT_EQ(details["complete"], false) << c.what;
    EXPECT_EQ(details["query_stats"]["reads"]["attribute_batches"], 1) << c.what;
  }
  // The failed read of the button's own texts is counted in the statistics it reports.
  {
    ObservationMeter meter;
    auto name = drovik_macos::element_name::resolve_element_name(d, peer->ref("/test/own"),
                                                                 deadline_ms(3000), meter);
    ASSERT_FALSE(name);
    EXPECT_EQ((*name.error().details())["query_stats"]["reads"]["native_read_failures"], 1);
  }

  // The meter's last node is spent by the first call; the second is refused unread, and the
  // meter stays as it was.
  ObservationMeter meter;
  meter.limits.max_nodes = 3;
  meter.nodes_used = 2;
  auto first = drovik_macos::element_name::resolve_element_name(d, peer->ref("/test/titled"),
                                                                deadline_ms(3000), meter);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "Close");
  EXPECT_EQ(meter.nodes_used, 3u);
  const int roles_read = peer->asked("/test/titled", "GetRole");
  const std::uint64_t text_used = meter.text_used;
  auto refused = drovik_macos::element_name::resolve_element_name(d, peer->ref("/test/titled"),
                                                                  deadline_ms(3000), meter);
  ASSERT_FALSE(refused);
  const auto& e = refused.error();
  EXPECT_EQ(e.code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(e.message(), "Element name resolution exhausted its node budget");
  EXPECT_EQ(e.suggestion(), std::nullopt);
  EXPECT_EQ(e.retry(), drovik_core::RetryDisposition::unknown);
  EXPECT_EQ(e.delivery(), drovik_core::DeliveryDisposition::unknown);
  ASSERT_TRUE(e.details());
  EXPECT_EQ(e.details()->dump(), R"({"kind":"element_name_node_budget","complete":false})");
  EXPECT_EQ(peer->asked("/test/titled", "GetRole"), roles_read);
  EXPECT_EQ(meter.nodes_used, 3u);
  EXPECT_EQ(meter.edges_used, 0u);
  EXPECT_EQ(meter.text_used, text_used);
}

// A nameless button takes its name from its label child where the walk reads the children
// anyway; at the depth limit it reads them for its labels only in a skeleton, or as the root
// of a request whose root asks for names and whose descendants' evidence differs.
TEST(PeerAnswers, ChildLabelsBeyondTheDepthLimitOnlyWhereTheRequestAsks) {
  FakePeer::Object panel;
  panel.role = static_cast<std::uint32_t>(Role::panel);
  panel.name = "Tools";  // named: not a transparent wrapper
  panel.states = {State::enabled, State::visible, State::showing};
  panel.children = {"/test/send"};
  auto send = button();
  send.parent = "/test/panel";
  send.children = {"/test/send/label"};
  FakePeer::Object label;
  label.role = static_cast<std::uint32_t>(Role::label);
  label.name = "Send";
  label.parent = "/test/send";
  auto peer =
      FakePeer::start({{"/test/panel", panel}, {"/test/send", send}, {"/test/send/label", label}});
  ASSERT_TRUE(peer);
  auto d = Desktop::get().connections();
  struct Case {
    const char* what;
    const char* root;
    std::uint8_t max_depth;
    bool skeleton;
    bool root_only_names;  // the root asks for names, its descendants for roles alone
    bool named;
  };
  const Case cases[] = {
      {"within the limit", "/test/panel", 2, false, false, true},
      {"at the limit", "/test/panel", 1, false, false, false},
      {"at the limit of a skeleton", "/test/panel", 1, true, false, true},
      {"the root, evidence alike", "/test/send", 0, false, false, false},
      {"the root, names for it alone", "/test/send", 0, false, true, true},
  };
  for (const Case& c : cases) {
    auto request = drovik_core::ObservationRequest::snapshot(drovik_core::SnapshotOptions{},
                                                             deadline_ms(3000));
    request.max_depth = c.max_depth;
    request.skeleton = c.skeleton;
    if (c.root_only_names) request.evidence.descendants = drovik_core::EvidenceRequirements{};
    auto tree = drovik_macos::atspi::traverse(
        *d.bus, peer->ref(c.root), request,
        drovik_core::ObservationSource{drovik_core::ObservationSource::Window{}}, std::nullopt);
    ASSERT_TRUE(tree) << c.what << ": " << tree.error().message();
    const auto& nodes = tree->tree.nodes();
    const auto& node = nodes[std::string_view(c.root) == "/test/panel" ? 1 : 0];
    ASSERT_EQ(node.evidence.role.value(), "button") << c.what;
    const bool named = node.evidence.name.has_value() && node.evidence.name.value() == "Send";
    EXPECT_EQ(named, c.named) << c.what;
    EXPECT_EQ(tree->tree.stats().semantic_reads.child_label_reads > 0, c.named) << c.what;
  }
}

// A child list that cannot be read is read again (three passes), leaves the tree incomplete
// and is told at debug level at each pass with the read that failed, its outcome and the
// count the node gave.
TEST(PeerAnswers, AChildListThatCannotBeReadIsTold) {
  auto parent = button();
  parent.children = {"/test/child"};
  parent.fails["GetChildren"] = "org.freedesktop.DBus.Error.Failed";
  auto child = button();
  child.parent = "/test/parent";
  auto peer = FakePeer::start({{"/test/parent", parent}, {"/test/child", child}});
  ASSERT_TRUE(peer);
  auto d = Desktop::get().connections();
  const auto request =
      drovik_core::ObservationRequest::snapshot(drovik_core::SnapshotOptions{}, deadline_ms(3000));
  vok_os::log::set_filter(
      *vok_os::log::Filter::parse("drovik_macos::tree::query::child_read_telemetry=debug"));
  vok_os::log::Capture capture;
  auto tree = drovik_macos::atspi::traverse(
      *d.bus, peer->ref("/test/parent"), request,
      drovik_core::ObservationSource{drovik_core::ObservationSource::Window{}}, std::nullopt);
  const auto events = capture.events();
  vok_os::log::set_filter(vok_os::log::Filter());
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_FALSE(tree->tree.complete());
  EXPECT_EQ(peer->asked("/test/parent", "GetChildren"), 3);
  EXPECT_EQ(tree->tree.stats().reads.health.native_read_failures, 3u);
  ASSERT_EQ(events.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"attribute", "children"},      {"phase", "prefix"},
      {"status", "failure"},          {"child_count", "1"},
      {"cannot_complete_count", "0"}, {"native_read_failure_count", "1"},
      {"invalid_element", "false"},   {"api_disabled", "false"}};
  for (const auto& event : events) {
    EXPECT_EQ(event.target, "drovik_macos::tree::query::child_read_telemetry");
    EXPECT_EQ(event.message, "AX child read failed");
    EXPECT_EQ(event.fields, fields);
  }
}

// The focus evidence of an activation is whole or absent: a child whose states cannot be
// read leaves no evidence (an action's effect is then not claimed from it), a child that went
// away is not focused, and a focused child is the focus.
TEST(PeerAnswers, TheFocusEvidenceIsAbsentWhenAChildCannotBeRead) {
  auto parent = button();
  parent.children = {"/test/child"};
  auto child = button();
  child.parent = "/test/parent";
  child.fails["GetState"] = "org.freedesktop.DBus.Error.Failed";
  auto peer = FakePeer::start({{"/test/parent", parent}, {"/test/child", child}});
  ASSERT_TRUE(peer);
  auto d = Desktop::get().connections();
  drovik_macos::actions::ActContext ctx{d, nullptr};
  const auto element = peer->ref("/test/parent");
  EXPECT_FALSE(drovik_macos::actions::detail::focus_state(ctx, element, deadline_ms(3000)));
  peer->change("/test/child", [](FakePeer::Object& o) {
    o.fails["GetState"] = "org.freedesktop.DBus.Error.UnknownObject";
  });
  const auto without = drovik_macos::actions::detail::focus_state(ctx, element, deadline_ms(3000));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->focused);
  peer->change("/test/child", [](FakePeer::Object& o) {
    o.fails.clear();
    o.states.push_back(State::focused);
  });
  const auto focused = drovik_macos::actions::detail::focus_state(ctx, element, deadline_ms(3000));
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->focused, std::optional(peer->ref("/test/child")));
  // The children's list itself unreadable: no evidence either.
  peer->change("/test/parent", [](FakePeer::Object& o) {
    o.fails["GetChildren"] = "org.freedesktop.DBus.Error.Failed";
  });
  EXPECT_FALSE(drovik_macos::actions::detail::focus_state(ctx, element, deadline_ms(3000)));
}

}  // namespace desktop_peer_answers_test

namespace desktop_peer_answers_test {

drovik_core::Result<drovik_macos::atspi::TraversalResult> walk(const FakePeer& peer,
                                                               const std::string& path) {
  auto d = Desktop::get().connections();
  const auto request =
      drovik_core::ObservationRequest::snapshot(drovik_core::SnapshotOptions{}, deadline_ms(5000));
  return drovik_macos::atspi::traverse(
      *d.bus, peer.ref(path), request,
      drovik_core::ObservationSource{drovik_core::ObservationSource::Window{}}, std::nullopt);
}

// A parent and `n` children, "/test/list" and "/test/list/<i>".
std::map<std::string, FakePeer::Object> list_of(std::size_t n) {
  std::map<std::string, FakePeer::Object> objects;
  FakePeer::Object list;
  list.role = static_cast<std::uint32_t>(Role::list);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string path = "/test/list/" + std::to_string(i);
    auto item = button();
    item.parent = "/test/list";
    objects[path] = item;
    list.children.push_back(path);
  }
  objects["/test/list"] = list;
  return objects;
}

// The index-authoritative flags of the children of `tree`'s root, in order.
std::vector<bool> children_authoritative(const drovik_macos::atspi::TraversalResult& tree) {
  std::vector<bool> out;
  const auto& nodes = tree.tree.nodes();
  for (const std::uint32_t child : nodes.at(tree.tree.roots().at(0)).children)
    out.push_back(nodes.at(child).index_authoritative);
  return out;
}

// A list whose count changed while it was read, or one of whose pages failed, is read again
// (its count, then its list) and is whole once a pass agrees with itself; the change is
// counted.
TEST(PeerAnswers, AListThatChangedWhileReadIsReadAgain) {
  struct Case {
    const char* what;
    std::size_t children;
    std::function<void(FakePeer::Object&)> edit;
    std::uint64_t count_changes;
  };
  const std::vector<Case> cases = {
      {"the count falls from 3 to 2", 2,
       [](FakePeer::Object& o) {
         o.counts = {3, 2};
       },
       1},
      {"a page of a long list fails once", 130,
       [](FakePeer::Object& o) {
         o.fails["GetChildren"] = "org.freedesktop.DBus.Error.NoReply";
         o.index_failures[5] = 1;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto objects = list_of(c.children);
    c.edit(objects.at("/test/list"));
    auto peer = FakePeer::start(std::move(objects));
    ASSERT_TRUE(peer);
    auto tree = walk(*peer, "/test/list");
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_TRUE(tree->tree.complete());
    EXPECT_EQ(tree->refs.size(), c.children + 1);
    EXPECT_EQ(tree->tree.stats().traversal.limits.child_count_changes, c.count_changes);
    EXPECT_EQ(peer->asked("/test/list", "ChildCount"), c.children > 128 ? 3 : 1);
    EXPECT_EQ(children_authoritative(*tree), std::vector<bool>(c.children, true));
  }
}

// A count that keeps changing is read three times at most and leaves the list incomplete; its
// children's positions cannot be trusted.
TEST(PeerAnswers, AListThatKeepsChangingIsIncompleteAfterThreePasses) {
  auto objects = list_of(2);
  objects.at("/test/list").counts = {3, 4, 5, 6};
  auto peer = FakePeer::start(std::move(objects));
  ASSERT_TRUE(peer);
  auto tree = walk(*peer, "/test/list");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_FALSE(tree->tree.complete());
  EXPECT_EQ(peer->asked("/test/list", "GetChildren"), 3);
  EXPECT_EQ(tree->tree.stats().traversal.limits.child_count_changes, 1u);
  EXPECT_EQ(children_authoritative(*tree), (std::vector<bool>{false, false}));
  EXPECT_TRUE(tree->tree.nodes().at(tree->tree.roots().at(0)).index_authoritative);
}

// A parent whose count cannot be read still has its children read, without the count: the
// list is whole when it holds fewer children than the walk's limit.
TEST(PeerAnswers, ChildrenWhoseCountCannotBeReadAreReadWithoutIt) {
  auto objects = list_of(2);
  objects.at("/test/list").fails["GetAll"] = "org.freedesktop.DBus.Error.Failed";
  auto peer = FakePeer::start(std::move(objects));
  ASSERT_TRUE(peer);
  vok_os::log::set_filter(
      *vok_os::log::Filter::parse("drovik_macos::tree::query::child_read_telemetry=debug"));
  vok_os::log::Capture capture;
  auto tree = walk(*peer, "/test/list");
  const auto events = capture.events();
  vok_os::log::set_filter(vok_os::log::Filter());
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->refs.size(), 3u);
  EXPECT_EQ(peer->asked("/test/list", "GetChildren"), 1);
  ASSERT_EQ(events.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"attribute", "children"},
      {"phase", "initial_count"},
      {"status", "failure"},
      {"cannot_complete_count", "0"},
      {"native_read_failure_count", "1"},
      {"invalid_element", "false"},
      {"api_disabled", "false"}};
  EXPECT_EQ(events[0].fields, fields);
}

// The open-menu search takes nothing an application answered after the deadline passed: a
// read that came back late, whichever it was, ends the search with the deadline's error,
// not with the menu it would have shown.
TEST(PeerAnswers, AMenuSeenAfterTheDeadlineIsNotFound) {
  FakePeer::Object menu;
  menu.role = static_cast<std::uint32_t>(Role::menu);
  menu.states = {State::enabled, State::visible, State::showing};
  menu.children = {"/test/item"};
  FakePeer::Object item;
  item.role = static_cast<std::uint32_t>(Role::menu_item);
  item.states = {State::enabled, State::visible, State::showing};
  item.parent = "/test/menu";
  auto d = Desktop::get().connections();
  {
    auto peer = FakePeer::start({{"/test/menu", menu}, {"/test/item", item}});
    ASSERT_TRUE(peer);
    auto open = drovik_macos::surfaces::detail::find_menu(*d.bus, {peer->ref("/test/menu")},
                                                          deadline_ms(3000));
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ(*open, peer->ref("/test/menu"));
  }
  // The read during which the deadline passes.
  const std::pair<const char*, const char*> cases[] = {
      {"/test/menu", "GetRole"}, {"/test/menu", "GetState"}, {"/test/item", "GetState"}};
  for (const auto& [path, method] : cases) {
    ShiftedClock clock;
    auto objects =
        std::map<std::string, FakePeer::Object>{{"/test/menu", menu}, {"/test/item", item}};
    objects.at(path).while_asked[method] = [&clock] { clock.jump(std::chrono::seconds(10)); };
    auto peer = FakePeer::start(std::move(objects));
    ASSERT_TRUE(peer);
    auto late = drovik_macos::surfaces::detail::find_menu(*d.bus, {peer->ref("/test/menu")},
                                                          deadline_ms(3000));
    ASSERT_FALSE(late) << path << " " << method;
    EXPECT_EQ(late.error().code(), ErrorCode::timeout) << path << " " << method;
    EXPECT_EQ(late.error().message(),
              "Accessibility surface resolution exceeded its absolute deadline");
    EXPECT_EQ(late.error().suggestion(), "The target application may be busy or unresponsive");
    EXPECT_EQ(peer->asked(path, method), 1) << path << " " << method;
  }
}

// A scroll step whose action fails after the deadline has passed is the deadline's error,
// not the action's own: TIMEOUT "Operation exceeded its deadline", with the delivery the
// failure told when it told one (a failure that may have acted is still uncertain).
TEST(PeerAnswers, AScrollStepThatFailsPastTheDeadlineIsTheDeadlinesError) {
  FakePeer::Object pane;
  pane.role = static_cast<std::uint32_t>(Role::scroll_pane);
  pane.states = {State::enabled, State::visible, State::showing};
  pane.children = {"/test/bar"};
  pane.width = 200, pane.height = 200;
  FakePeer::Object bar;
  bar.role = static_cast<std::uint32_t>(Role::scroll_bar);
  bar.states = {State::enabled, State::visible, State::showing, State::vertical};
  bar.parent = "/test/pane";
  bar.interfaces.push_back("org.a11y.atspi.Action");
  bar.actions = {"increment"};
  auto d = Desktop::get().connections();
  drovik_macos::actions::ActContext ctx{d, nullptr};
  const std::pair<const char*, drovik_core::DeliveryDisposition> cases[] = {
      {"org.freedesktop.DBus.Error.InvalidArgs", drovik_core::DeliveryDisposition::not_delivered},
      {"org.freedesktop.DBus.Error.Failed", drovik_core::DeliveryDisposition::delivery_uncertain},
  };
  for (const auto& [refusal, delivery] : cases) {
    ShiftedClock clock;
    auto failing = bar;
    failing.fails["DoAction"] = refusal;
    failing.while_asked["DoAction"] = [&clock] { clock.jump(std::chrono::seconds(10)); };
    auto peer = FakePeer::start({{"/test/pane", pane}, {"/test/bar", failing}});
    ASSERT_TRUE(peer);
    auto scrolled = drovik_macos::actions::detail::ax_scroll(
        ctx, peer->ref("/test/pane"), {drovik_core::ScrollDirection::down, 1}, false, false,
        deadline_ms(3000));
    ASSERT_FALSE(scrolled) << refusal;
    EXPECT_EQ(scrolled.error().code(), ErrorCode::timeout) << refusal;
    EXPECT_EQ(scrolled.error().message(), "Operation exceeded its deadline") << refusal;
    EXPECT_EQ(scrolled.error().delivery(), delivery) << refusal;
    EXPECT_EQ(peer->asked("/test/bar", "DoAction"), 1) << refusal;
  }
}

}  // namespace desktop_peer_answers_test

namespace desktop_peer_answers_test {

// An element's action names are outside input like its texts: more than 256 of them, or one
// that does not fit what is left of the observation's text, leave its actions unknown; the
// names kept are spent from the observation's text.
TEST(PeerAnswers, ActionNamesAreBoundedAndSpendTheObservationsText) {
  struct Case {
    const char* what;
    std::vector<std::string> actions;
    std::uint64_t field_bytes;
    bool known;
  };
  const std::vector<Case> cases = {
      {"256 names", std::vector<std::string>(256, "click"), 65'536, true},
      {"257 names", std::vector<std::string>(257, "click"), 65'536, false},
      {"a name of the field's size", {"click", "activate-default"}, 16, true},
      {"a name over the field's size", {"click", "activate-defaults"}, 16, false},
  };
  auto d = Desktop::get().connections();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pressable = button();
    pressable.interfaces.push_back("org.a11y.atspi.Action");
    pressable.actions = c.actions;
    auto peer = FakePeer::start({{"/test/pressable", pressable}});
    ASSERT_TRUE(peer);
    auto request = drovik_core::ObservationRequest::snapshot(drovik_core::SnapshotOptions{},
                                                             deadline_ms(3000));
    request.budget.max_field_bytes = c.field_bytes;
    auto tree = drovik_macos::atspi::traverse(
        *d.bus, peer->ref("/test/pressable"), request,
        drovik_core::ObservationSource{drovik_core::ObservationSource::Window{}}, std::nullopt);
    ASSERT_TRUE(tree) << tree.error().message();
    const auto& node = tree->tree.nodes().at(0);
    EXPECT_EQ(node.evidence.actions.has_value(), c.known);
    EXPECT_EQ(node.evidence_complete, c.known);
    EXPECT_EQ(peer->asked("/test/pressable", "GetActions"), 1);
    if (!c.known) continue;
    EXPECT_EQ(node.evidence.actions.value(), std::vector<std::string>{"Click"});
    std::uint64_t bytes = 0;
    for (const auto& a : c.actions) bytes += a.size();
    EXPECT_EQ(tree->text_used, bytes);
  }
}

}  // namespace desktop_peer_answers_test

namespace desktop_peer_answers_test {

// An action list the application could not give in time is asked again, three times in all at
// most: known once an ask is answered, unknown after three without an answer.
TEST(PeerAnswers, AnActionListWithoutAnAnswerIsAskedThreeTimes) {
  struct Case {
    int unanswered;
    bool known;
  };
  auto d = Desktop::get().connections();
  for (const Case c : {Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.unanswered);
    auto pressable = button();
    pressable.interfaces.push_back("org.a11y.atspi.Action");
    pressable.actions = {"click"};
    pressable.times_out_first["GetActions"] = c.unanswered;
    auto peer = FakePeer::start({{"/test/pressable", pressable}});
    ASSERT_TRUE(peer);
    const auto request = drovik_core::ObservationRequest::snapshot(drovik_core::SnapshotOptions{},
                                                                   deadline_ms(3000));
    auto tree = drovik_macos::atspi::traverse(
        *d.bus, peer->ref("/test/pressable"), request,
        drovik_core::ObservationSource{drovik_core::ObservationSource::Window{}}, std::nullopt);
    ASSERT_TRUE(tree) << tree.error().message();
    const auto& node = tree->tree.nodes().at(0);
    EXPECT_EQ(node.evidence.actions.has_value(), c.known);
    EXPECT_EQ(peer->asked("/test/pressable", "GetActions"), 3);
    EXPECT_EQ(tree->tree.stats().reads.counts.action_reads, 1u);
    EXPECT_EQ(tree->tree.stats().reads.health.cannot_complete, c.known ? 0u : 1u);
  }
}

}  // namespace desktop_peer_answers_test

namespace desktop_peer_answers_test {

// The menu item of a shortcut is pressed as any element action is: a press the application
// answered with a failure, or for an element gone, is that action's error; one it answered
// without performing has no effect to tell.
TEST(PeerShortcut, TheMenuItemsPressIsClassifiedAsAnElementAction) {
  using drovik_core::DeliveryDisposition;
  struct Case {
    const char* what;
    std::function<void(FakePeer::Object&)> edit;
    ErrorCode code;
    std::string message;
    DeliveryDisposition delivery;
  };
  const std::vector<Case> cases = {
      {"a failed press",
       [](FakePeer::Object& o) { o.fails["DoAction"] = "org.freedesktop.DBus.Error.Failed"; },
       ErrorCode::action_failed, "AXPress returned a failure; mutation outcome is uncertain",
       DeliveryDisposition::delivery_uncertain},
      {"an item gone", [](FakePeer::Object& o) { o.goes_away_on = "DoAction"; },
       ErrorCode::stale_ref, "AXPress targeted an invalid accessibility element",
       DeliveryDisposition::not_delivered},
      {"a press not performed", [](FakePeer::Object& o) { o.performs = false; },
       ErrorCode::action_failed,
       "AXPress did not establish a verifiable effect; mutation outcome is uncertain",
       DeliveryDisposition::delivery_uncertain},
  };
  auto d = Desktop::get().connections();
  for (const auto& c : cases) {
    FakePeer::Object app;
    app.role = static_cast<std::uint32_t>(Role::application);
    app.children = {"/f"};
    FakePeer::Object frame;
    frame.role = static_cast<std::uint32_t>(Role::frame);
    frame.parent = FakePeer::kRoot;
    frame.children = {"/f/bar"};
    FakePeer::Object bar;
    bar.role = static_cast<std::uint32_t>(Role::menu_bar);
    bar.parent = "/f";
    bar.children = {"/f/bar/save"};
    FakePeer::Object save;
    save.role = static_cast<std::uint32_t>(Role::menu_item);
    save.name = "Save";
    save.parent = "/f/bar";
    save.actions = {"click"};
    save.key_bindings = {"s;<Alt>f:s;<Control>s"};
    c.edit(save);
    auto peer = FakePeer::start(
        {{FakePeer::kRoot, app}, {"/f", frame}, {"/f/bar", bar}, {"/f/bar/save", save}});
    ASSERT_TRUE(peer);
    auto pressed = drovik_macos::key_dispatch::try_menu_bar_shortcut(
        *d.bus, {peer->ref("/f")}, {"s", {drovik_core::Modifier::ctrl}}, deadline_ms(3000));
    ASSERT_FALSE(pressed) << c.what;
    EXPECT_EQ(pressed.error().code(), c.code) << c.what;
    EXPECT_EQ(pressed.error().message(), c.message) << c.what;
    EXPECT_EQ(pressed.error().delivery(), c.delivery) << c.what;
    EXPECT_EQ(peer->asked("/f/bar/save", "DoAction"), 1) << c.what;
  }
}

}  // namespace desktop_peer_answers_test
