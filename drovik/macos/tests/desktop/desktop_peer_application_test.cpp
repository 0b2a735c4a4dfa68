// What the engine makes of an application's answers that no toolkit gives on demand, from an
// accessible application of the test's own registered with the accessibility registry
// (fake_peer.hpp): the notification server's windows, and the windows strict resolution
// searches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/notifications/notifications.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/resolve.hpp"
#include "fake_peer.hpp"
#include "shifted_clock.hpp"
#include "support.hpp"

namespace desktop_peer_application_test {

using namespace drovik_test;
using drovik_core::ErrorCode;
using drovik_macos::atspi::Role;
using drovik_macos::atspi::State;

FakePeer::Object object_of(Role role, std::vector<std::string> children = {}) {
  FakePeer::Object o;
  o.role = static_cast<std::uint32_t>(role);
  o.states = {State::enabled, State::sensitive, State::visible, State::showing};
  o.children = std::move(children);
  return o;
}

FakePeer::Object label(std::string name) {
  auto o = object_of(Role::label);
  o.name = std::move(name);
  return o;
}

// This process as the session's notification server while it lives: the owner of
// org.freedesktop.Notifications on the session bus.
class NotificationServerName {
 public:
  NotificationServerName() {
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session_) return;
    GVariant* reply = g_dbus_connection_call_sync(
        session_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    owned_ = answer == 1;  // the primary owner
  }
  ~NotificationServerName() {
    if (!session_) return;
    if (owned_) {
      GVariant* reply = g_dbus_connection_call_sync(
          session_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", kName), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    g_object_unref(session_);
  }
  NotificationServerName(const NotificationServerName&) = delete;
  NotificationServerName& operator=(const NotificationServerName&) = delete;
  bool owned() const { return owned_; }

 private:
  static constexpr const char* kName = "org.freedesktop.Notifications";
  GDBusConnection* session_ = nullptr;
  bool owned_ = false;
};

// A listing that has its entries reads no further window: with a limit of one, the second
// notification window is never asked for its children, so its refusal cannot fail a listing
// that already has its answer. Without a limit both are read and the refusal is the error.
TEST(PeerApplication, ANotificationListingStopsReadingWindowsAtItsLimit) {
  NotificationServerName name;
  ASSERT_TRUE(name.owned());
  auto refusing = object_of(Role::window, {"/n/2/title"});
  refusing.fails["GetChildren"] = "org.freedesktop.DBus.Error.AccessDenied";
  auto peer = FakePeer::start({{FakePeer::kRoot, object_of(Role::application, {"/n/1", "/n/2"})},
                               {"/n/1", object_of(Role::window, {"/n/1/title"})},
                               {"/n/1/title", label("Build passed")},
                               {"/n/2", refusing},
                               {"/n/2/title", label("Standup")}});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->embed());
  auto d = Desktop::get().connections();
  auto first = drovik_macos::notifications::list_entries(d, {}, 1, deadline_ms(3000));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().info.title, "Build passed");
  EXPECT_EQ(first->front().info.index, 1u);
  EXPECT_EQ(peer->asked("/n/2", "GetChildren"), 0);
  auto all = drovik_macos::notifications::list_entries(d, {}, UINT64_MAX, deadline_ms(3000));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().code(), ErrorCode::perm_denied) << all.error().message();
  EXPECT_EQ(all.error().message(), "Accessibility read failed for children");
  EXPECT_EQ(peer->asked("/n/2", "GetChildren"), 1);
}

// A ref of this process's "Save" button saved with its window's title and frame.
drovik_core::RefEntry saved_save_button(const std::string& title) {
  drovik_core::RefEntry entry;
  entry.pid = static_cast<std::uint32_t>(::getpid());
  entry.process_instance = drovik_macos::process::token_for_pid(::getpid()).value().value();
  entry.identity.role = "button";
  entry.identity.name = "Save";
  entry.source.window_title = title;
  entry.bounds = drovik_core::Rect{10, 10, 80, 30};
  entry.bounds_hash = entry.bounds->bounds_hash();
  return entry;
}

// The window "Report" holding the button "Save".
std::map<std::string, FakePeer::Object> report_window() {
  auto window = object_of(Role::frame, {"/w/save"});
  window.name = "Report";
  auto save = object_of(Role::push_button);
  save.name = "Save";
  save.parent = "/w";
  return {
      {FakePeer::kRoot, object_of(Role::application, {"/w"})}, {"/w", window}, {"/w/save", save}};
}

// Ends the deadline (the clock moved on by 10 s) while the object is asked `what` for the
// `nth` time. A window's title is asked once per attempt: its second ask starts the attempt
// after the first, so that a failure retried until the deadline is the first attempt's,
// however long the machine takes for it.
void end_deadline_on(FakePeer::Object& o, const std::string& what, int nth, ShiftedClock& clock) {
  auto asked = std::make_shared<int>(0);
  o.while_asked[what] = [asked, nth, &clock] {
    if (++*asked == nth) clock.jump(std::chrono::seconds(10));
  };
}

// The window titles a resolution compares are its own reads: a refusal is the permission
// error, at once; a title longer than the text the attempt may keep is an incomplete read,
// retried until the deadline; an answer after the deadline is the deadline's error.
TEST(PeerApplication, TheWindowTitlesOfAResolutionAreItsOwnReads) {
  struct Case {
    const char* what;
    std::function<void(FakePeer::Object&, ShiftedClock&)> edit;
    std::optional<ErrorCode> code;  // none: resolved
    std::string message;
    vok_core::json::Value details;  // the keys checked
  };
  const std::vector<Case> cases = {
      {"answered", [](FakePeer::Object&, ShiftedClock&) {}, std::nullopt, "", nullptr},
      {"refused",
       [](FakePeer::Object& w, ShiftedClock&) {
         w.fails["Name"] = "org.freedesktop.DBus.Error.AccessDenied";
       },
       ErrorCode::perm_denied, "Accessibility API is disabled during strict element resolution",
       vok_core::json::Value{{"kind", "resolution_ax_read"},
                             {"attribute", "name"},
                             {"complete", false},
                             {"retryable", false}}},
      {"beyond the text budget",
       [](FakePeer::Object& w, ShiftedClock& clock) {
         w.name = std::string(70'000, 'R');
         end_deadline_on(w, "Name", 2, clock);
       },
       ErrorCode::app_unresponsive,
       "Strict element resolution could not read name: text budget exhausted",
       vok_core::json::Value{{"kind", "resolution_ax_read"},
                             {"attribute", "name"},
                             {"reason", "text budget exhausted"},
                             {"complete", false},
                             {"retryable", true},
                             {"deadline_elapsed", true}}},
      {"answered after the deadline",
       [](FakePeer::Object& w, ShiftedClock& clock) { end_deadline_on(w, "Name", 1, clock); },
       ErrorCode::timeout, "Strict element resolution deadline exhausted",
       vok_core::json::Value{{"kind", "resolution_deadline_exhausted"}, {"complete", false}}},
  };
  auto d = Desktop::get().connections();
  for (const auto& c : cases) {
    ShiftedClock clock;
    auto objects = report_window();
    c.edit(objects.at("/w"), clock);
    auto peer = FakePeer::start(std::move(objects));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->embed());
    auto r =
        drovik_macos::resolve::resolve_element(d, saved_save_button("Report"), deadline_ms(5000));
    if (!c.code) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(object(*r), peer->ref("/w/save"));
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), *c.code) << c.what << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    const auto* details = r.error().details();
    ASSERT_TRUE(details) << c.what;
    for (const auto& [key, value] : c.details.items())
      EXPECT_EQ((*details)[key], value) << c.what << ": " << key;
  }
}

// A part of the tree the search could not read is told where the walk met it: an element
// found gone below the window is the phase "invalid_element" at the element's own depth, a
// child list that was never read whole the phase "children" at its parent's, not a child
// list of the window. The search is tried again until the deadline, never answered with the
// button it did find.
TEST(PeerApplication, AnUnreadablePartOfTheTreeIsToldAtItsDepth) {
  struct Case {
    const char* what;
    std::function<void(std::map<std::string, FakePeer::Object>&)> edit;
    std::string phase;
    int depth;
  };
  const std::vector<Case> cases = {
      {"a button gone below a panel",
       [](auto& objects) { objects.at("/w/panel/gone").gone = true; }, "invalid_element", 2},
      {"a panel whose child list keeps changing",
       [](auto& objects) {
         objects.at("/w/panel").counts = {3, 4, 5, 6};
       },
       "children", 1},
  };
  auto d = Desktop::get().connections();
  for (const auto& c : cases) {
    auto objects = report_window();
    objects.at("/w").children = {"/w/panel", "/w/save"};
    auto panel = object_of(Role::panel, {"/w/panel/gone"});
    panel.parent = "/w";
    objects["/w/panel"] = panel;
    objects["/w/panel/gone"] = object_of(Role::push_button);
    c.edit(objects);
    ShiftedClock clock;
    end_deadline_on(objects.at("/w"), "Name", 2, clock);
    auto peer = FakePeer::start(std::move(objects));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->embed());
    auto r =
        drovik_macos::resolve::resolve_element(d, saved_save_button("Report"), deadline_ms(5000));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::app_unresponsive)
        << c.what << ": " << r.error().message();
    EXPECT_EQ(
        r.error().message(),
        "Strict element resolution observed an incomplete accessibility tree during " + c.phase)
        << c.what;
    const auto* details = r.error().details();
    ASSERT_TRUE(details) << c.what;
    EXPECT_EQ((*details)["kind"], "resolution_traversal_incomplete") << c.what;
    EXPECT_EQ((*details)["phase"], c.phase) << c.what;
    EXPECT_EQ((*details)["depth"], c.depth) << c.what;
    EXPECT_EQ((*details)["retryable"], true) << c.what;
    EXPECT_EQ((*details)["deadline_elapsed"], true) << c.what;
    EXPECT_GT(peer->asked("/w/save", "GetRole"), 0) << c.what;
  }
}

// The walk's other ends: an element met again below itself (a panel listing its own window
// among its children) was read on its first visit, so the search still finds the button; a
// walk the deadline cut short ends the search with the deadline's error, not with the gap it
// left.
TEST(PeerApplication, ACycleIsNoGapAndTheDeadlineEndsTheSearch) {
  auto d = Desktop::get().connections();
  const auto with_panel = [](std::vector<std::string> panel_children) {
    auto objects = report_window();
    objects.at("/w").children = {"/w/panel", "/w/save"};
    auto panel = object_of(Role::panel, std::move(panel_children));
    panel.parent = "/w";
    objects["/w/panel"] = panel;
    objects["/w/panel/label"] = label("Totals");
    return objects;
  };
  {
    auto peer = FakePeer::start(with_panel({"/w/panel/label", "/w"}));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->embed());
    auto r =
        drovik_macos::resolve::resolve_element(d, saved_save_button("Report"), deadline_ms(3000));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(object(*r), peer->ref("/w/save"));
  }
  ShiftedClock clock;
  auto objects = with_panel({"/w/panel/label"});
  objects.at("/w/panel/label").while_asked["GetRole"] = [&clock] {
    clock.jump(std::chrono::seconds(10));
  };
  auto peer = FakePeer::start(std::move(objects));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->embed());
  auto r =
      drovik_macos::resolve::resolve_element(d, saved_save_button("Report"), deadline_ms(3000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::timeout) << r.error().message();
  EXPECT_EQ(r.error().message(), "Live locator deadline exhausted");
  EXPECT_EQ(peer->asked("/w/panel/label", "GetRole"), 1);
}

// The text bytes one attempt may keep are shared by all of its reads: the path walk's judged
// element and every window the search reads count against the same 8 MiB. Each tree here
// holds less text than that and would be read whole on its own budget; together the saved
// button's name (65,000 bytes, as every label's) is past the attempt's budget, so its identity
// stays undecided and the search is tried again, never answered with the button. The next
// attempt's first single read after the button's ends the deadline.
TEST(PeerApplication, TheTextBytesOfAnAttemptAreSharedByItsSearchSteps) {
  const std::string long_name(65'000, 'S');
  const auto labels = [](std::map<std::string, FakePeer::Object>& objects, const std::string& win,
                         int count) {
    for (int i = 0; i < count; ++i) {
      const std::string path = win + "/label" + std::to_string(i);
      auto l = label(std::string(65'000, static_cast<char>('a' + i % 26)));
      l.parent = win;
      objects[path] = l;
      objects.at(win).children.push_back(path);
    }
  };
  const auto save_in = [&](std::map<std::string, FakePeer::Object>& objects,
                           const std::string& win) {
    auto save = object_of(Role::push_button);
    save.name = long_name;
    save.parent = win;
    objects[win + "/save"] = save;
    objects.at(win).children.push_back(win + "/save");
  };
  struct Case {
    const char* what;
    std::map<std::string, FakePeer::Object> objects;
    drovik_core::RefEntry entry;
    std::string save;                         // the button's path
    std::pair<std::string, std::string> end;  // the read that ends the deadline
  };
  std::vector<Case> cases;
  {
    // Two windows searched one after the other: 6.5 MB of text in the first, 2.6 MB in the
    // second, the button last.
    Case c{"two windows", {}, saved_save_button(""), "/b/save", {"/a", "GetRole"}};
    c.entry.source.window_title.reset();
    c.objects[FakePeer::kRoot] = object_of(Role::application, {"/a", "/b"});
    c.objects["/a"] = object_of(Role::frame);
    c.objects["/b"] = object_of(Role::frame);
    labels(c.objects, "/a", 100);
    labels(c.objects, "/b", 40);
    save_in(c.objects, "/b");
    cases.push_back(std::move(c));
  }
  {
    // The saved path leads to a label, so the window is then searched: its 8,385,006 bytes fit
    // the budget only without the 65,000 the path walk's label kept.
    Case c{"the path walk, then the window",
           {},
           saved_save_button("Report"),
           "/w/save",
           {"/w", "Name"}};
    c.entry.scope.path = drovik_core::ChildPath{0};
    auto window = object_of(Role::frame);
    window.name = "Report";
    c.objects[FakePeer::kRoot] = object_of(Role::application, {"/w"});
    c.objects["/w"] = window;
    labels(c.objects, "/w", 128);
    save_in(c.objects, "/w");
    cases.push_back(std::move(c));
  }
  auto d = Desktop::get().connections();
  for (auto& c : cases) {
    c.entry.identity.name = long_name;
    ShiftedClock clock;
    auto save_read = std::make_shared<bool>(false);
    c.objects.at(c.save).while_asked["GetRole"] = [save_read] { *save_read = true; };
    c.objects.at(c.end.first).while_asked[c.end.second] = [save_read, &clock] {
      if (*save_read) clock.jump(std::chrono::seconds(10));
    };
    auto peer = FakePeer::start(std::move(c.objects));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->embed());
    auto r = drovik_macos::resolve::resolve_element(d, c.entry, deadline_ms(5000));
    if (r) {
      ADD_FAILURE() << c.what << ": resolved";
      continue;
    }
    EXPECT_EQ(r.error().code(), ErrorCode::timeout) << c.what << ": " << r.error().message();
    EXPECT_EQ(r.error().message(),
              "Strict resolution could not determine candidate identity from the live "
              "accessibility evidence")
        << c.what;
    const auto* details = r.error().details();
    ASSERT_TRUE(details) << c.what;
    EXPECT_EQ((*details)["kind"], "resolution_identity_unknown") << c.what;
    EXPECT_EQ((*details)["resolution_phase"], "broad_search") << c.what;
    EXPECT_EQ((*details)["deadline_elapsed"], true) << c.what;
    EXPECT_GT((*details)["query_stats"]["traversal"]["limits"]["text_hits"].get<std::uint64_t>(),
              0u)
        << c.what;
    EXPECT_GT(peer->asked(c.save, "GetRole"), 0) << c.what;
  }
}

}  // namespace desktop_peer_application_test
