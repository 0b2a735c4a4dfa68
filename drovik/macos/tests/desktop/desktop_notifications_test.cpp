// Other programs' notifications on a real session: xfce4-notifyd shows them as GTK windows,
// `notify-send --wait` sends them and stays until its notification closes (printing the key
// of an action pressed on it), so each case reads the sender's own view of what happened; a
// server played by this process shows a close button whose press fails.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/notifications/notifications.hpp"
#include "fake_peer.hpp"
#include "support.hpp"
#include "vok_os/process/command.hpp"

namespace desktop_notifications_test {

using namespace drovik_test;
using drovik_core::ErrorCode;
using drovik_core::NotificationInfo;
using namespace std::chrono_literals;

constexpr const char* kServer = "/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd";

drovik_core::PlatformObject& platform() {
  return Desktop::get().platform();
}

// The policy of a person's foreground session without pointer moves: enough to act on a
// notification through accessibility.
constexpr drovik_core::KeyPressOptions kForeground{true, false};

// One notification, shown until it is closed; its sender ends then.
class Sent {
 public:
  Sent(const std::string& title, const std::string& body,
       const std::vector<std::pair<std::string, std::string>>& actions = {}) {
    auto command = vok_os::process::std_command("notify-send");
    command.arg("--wait").arg("--expire-time=0").arg("--app-name=Mailer");
    for (const auto& [key, label] : actions) command.arg("--action=" + key + "=" + label);
    command.arg(title).arg(body);
    auto child = command
                     .streams({.input = vok_os::process::Stdio::null,
                               .output = vok_os::process::Stdio::piped,
                               .error = vok_os::process::Stdio::null})
                     .kill_on_drop(true)
                     .spawn();
    if (!child) throw std::runtime_error("cannot run notify-send");
    out_ = child->take_stdout();
    child_ = std::move(*child);
  }

  // What the sender printed once it ended (the key of a pressed action), or none while its
  // notification is still open after `wait`.
  std::optional<std::string> ended(std::chrono::milliseconds wait = 5s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_->fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_->fd(), buf, sizeof buf);
      if (n <= 0) {
        while (!printed_.empty() && printed_.back() == '\n') printed_.pop_back();
        return printed_;
      }
      printed_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  std::optional<vok_os::process::Child> child_;
  std::optional<vok_os::fs::File> out_;
  std::string printed_;
};

// Each case its own server, so no notification of an earlier case is left on the screen.
class Notifications : public testing::Test {
 protected:
  void SetUp() override {
    (void)Desktop::get();
    auto server = vok_os::process::std_command(kServer)
                      .streams({.output = vok_os::process::Stdio::null,
                                .error = vok_os::process::Stdio::null})
                      .kill_on_drop(true)
                      .spawn();
    ASSERT_TRUE(server) << "cannot start xfce4-notifyd";
    const pid_t pid = static_cast<pid_t>(*server->id());
    server_ = std::move(*server);
    // Ready once it owns the server's name on the session bus and is on the accessibility
    // bus.
    ASSERT_TRUE(eventually([&] {
      auto owner = drovik_macos::notifications::server_pid(deadline_ms(1000));
      if (!owner || *owner != pid) return false;
      auto d = Desktop::get().connections();
      auto roots = drovik_macos::atspi::roots_of_pid(*d.bus, pid, deadline_ms(1000));
      return roots && !roots->empty();
    })) << "xfce4-notifyd did not take the session's notifications";
    ASSERT_TRUE(listed().empty());
  }

  // The server ends before the next case's starts, which then takes its name.
  void TearDown() override {
    if (!server_) return;
    (void)server_->kill();
    (void)server_->wait_until(vok_os::sync::CancelToken::never(),
                              vok_os::sync::Clock::now() + std::chrono::seconds(5));
  }

  std::optional<vok_os::process::Child> server_;

  static std::vector<NotificationInfo> listed(const drovik_core::NotificationFilter& filter = {},
                                              std::uint64_t limit = UINT64_MAX) {
    auto r = platform().list_notifications(filter, {}, nullptr, limit, deadline_ms(5000));
    if (!r) throw std::runtime_error("list_notifications: " + r.error().message());
    return std::move(*r);
  }

  template <class Holds>
  static bool eventually(Holds holds, std::chrono::milliseconds wait = 10s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (holds()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  static const NotificationInfo* titled(const std::vector<NotificationInfo>& list,
                                        const std::string& title) {
    auto it =
        std::ranges::find_if(list, [&](const NotificationInfo& n) { return n.title == title; });
    return it == list.end() ? nullptr : &*it;
  }
};

TEST_F(Notifications, ShownOnesAreListedWithTheirTextsActionsAndIndexes) {
  Sent invoice("Invoice, due", "Body text, with comma",
               {{"reply", "Reply"}, {"later", "Remind later"}});
  Sent standup("Standup", "in 5 minutes");
  ASSERT_TRUE(eventually([&] { return listed().size() == 2; }));
  const auto all = listed();
  const NotificationInfo* a = titled(all, "Invoice, due");
  const NotificationInfo* b = titled(all, "Standup");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "Body text, with comma");
  EXPECT_EQ(a->actions, (std::vector<std::string>{"Reply", "Remind later"}));
  EXPECT_EQ(b->body, "in 5 minutes");
  EXPECT_TRUE(b->actions.empty());
  EXPECT_EQ(a->app_name, "");  // the server does not show the sender's name
  EXPECT_EQ((std::set<std::uint64_t>{a->index, b->index}), (std::set<std::uint64_t>{1, 2}));

  // A text filter keeps each notification's own index; a limit stops the listing.
  drovik_core::NotificationFilter standups;
  standups.text = "STANDUP";
  const auto filtered = listed(standups);
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered.front().index, b->index);
  EXPECT_EQ(listed({}, 1).size(), 1u);
  drovik_core::NotificationFilter by_app;
  by_app.app = "mailer";
  auto refused = platform().list_notifications(by_app, {}, nullptr, UINT64_MAX, deadline_ms(5000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::platform_not_supported);
  // Nothing was closed by reading.
  EXPECT_FALSE(invoice.ended(100ms));
  EXPECT_FALSE(standup.ended(100ms));
}

TEST_F(Notifications, AnActionIsPressedOnTheNotificationItBelongsTo) {
  Sent invoice("Invoice", "due Friday", {{"reply", "Reply"}, {"later", "Remind later"}});
  ASSERT_TRUE(eventually([&] { return listed().size() == 1; }));
  const NotificationInfo shown = listed().front();
  drovik_core::NotificationTarget target{
      shown.index, drovik_core::NotificationIdentity{{}, "Invoice"}, kForeground};

  auto missing = platform().notification_action(target, "Reply All", deadline_ms(5000));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Action 'Reply All' not found on notification " + std::to_string(shown.index));
  drovik_core::NotificationTarget other{
      shown.index, drovik_core::NotificationIdentity{{}, "Receipt"}, kForeground};
  auto changed = platform().notification_action(other, "Reply", deadline_ms(5000));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code(), ErrorCode::notification_not_found);
  auto absent = platform().notification_action({shown.index + 5, {}, kForeground}, "Reply",
                                               deadline_ms(5000));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code(), ErrorCode::notification_not_found);
  EXPECT_FALSE(invoice.ended(100ms));

  auto pressed = platform().notification_action(target, "remind LATER", deadline_ms(5000));
  ASSERT_TRUE(pressed) << pressed.error().message();
  EXPECT_EQ(pressed->action, "remind LATER");
  EXPECT_EQ(pressed->disposition, drovik_core::DeliverySemantics::delivered_unverified);
  EXPECT_EQ(invoice.ended(), "later");
}

// An action's label and the name asked are compared lower-cased in full Unicode, not only
// their ASCII letters.
TEST_F(Notifications, AnActionLabelIsMatchedInAnyLetterCase) {
  Sent meeting("Meeting", "at ten", {{"open", "\u00d6ffnen"}});
  ASSERT_TRUE(eventually([&] { return listed().size() == 1; }));
  const NotificationInfo shown = listed().front();
  auto pressed = platform().notification_action(
      {shown.index, drovik_core::NotificationIdentity{{}, "Meeting"}, kForeground}, "\u00f6FFNEN",
      deadline_ms(5000));
  ASSERT_TRUE(pressed) << pressed.error().message();
  EXPECT_EQ(meeting.ended(), "open");
}

// A press that reaches no button (its notification's server ended after the button was
// found) is the element actions' error for a gone element, not a press that failed.
TEST_F(Notifications, APressOnAGoneButtonIsTheGoneElementsError) {
  Sent invoice("Invoice", "due Friday", {{"reply", "Reply"}});
  ASSERT_TRUE(eventually([&] { return listed().size() == 1; }));
  const NotificationInfo shown = listed().front();
  const pid_t server = static_cast<pid_t>(*server_->id());
  bool gone = false;
  drovik_macos::notifications::set_before_press_for_testing([&] {
    (void)server_->kill();
    (void)server_->wait_until(vok_os::sync::CancelToken::never(),
                              vok_os::sync::Clock::now() + std::chrono::seconds(5));
    // Gone from the accessibility bus too before the press is sent.
    gone = eventually([&] {
      auto d = Desktop::get().connections();
      auto roots = drovik_macos::atspi::roots_of_pid(*d.bus, server, deadline_ms(1000));
      return roots && roots->empty();
    });
  });
  auto pressed = platform().notification_action(
      {shown.index, drovik_core::NotificationIdentity{{}, "Invoice"}, kForeground}, "Reply",
      deadline_ms(10'000));
  drovik_macos::notifications::set_before_press_for_testing({});
  server_.reset();
  ASSERT_TRUE(gone);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().code(), ErrorCode::stale_ref);
  EXPECT_EQ(pressed.error().message(), "AXPress targeted an invalid accessibility element");
  EXPECT_EQ(pressed.error().delivery(), drovik_core::DeliveryDisposition::not_delivered);
}

// Acting on a notification, dismissing it (one or all) or pressing one of its actions, needs
// the policy's physical interaction: without it each is refused before anything is read or
// pressed, its hint told by whether the pointer may move.
TEST_F(Notifications, ActingOnANotificationNeedsForegroundAccess) {
  Sent invoice("Invoice", "due Friday", {{"reply", "Reply"}});
  ASSERT_TRUE(eventually([&] { return listed().size() == 1; }));
  const NotificationInfo shown = listed().front();
  const std::string headless =
      "Headless mode allows only accessibility-backed actions; enable physical interaction in "
      "the policy (CLI: --headed) only if cursor/focus movement is intended, otherwise refresh "
      "the snapshot or target an element with the needed semantic action";
  const std::string pointer =
      "Use an explicit mouse/focus command if physical interaction is intended";
  enum class Act { dismiss, dismiss_all, press };
  struct Case {
    Act act;
    bool cursor;
    const std::string& hint;
  };
  const Case cases[] = {
      {Act::dismiss, false, headless},     {Act::dismiss, true, pointer},
      {Act::dismiss_all, false, headless}, {Act::dismiss_all, true, pointer},
      {Act::press, false, headless},       {Act::press, true, pointer},
  };
  for (const auto& c : cases) {
    const drovik_core::KeyPressOptions policy{false, c.cursor};
    const drovik_core::NotificationTarget target{shown.index, {}, policy};
    drovik_core::AdapterError error(ErrorCode::internal, "acted");
    switch (c.act) {
      case Act::dismiss:
        if (auto r = platform().dismiss_notification(target, deadline_ms(5000)); !r)
          error = r.error();
        break;
      case Act::dismiss_all:
        if (auto r = platform().dismiss_all_notifications({}, policy, deadline_ms(5000)); !r)
          error = r.error();
        break;
      case Act::press:
        if (auto r = platform().notification_action(target, "Reply", deadline_ms(5000)); !r)
          error = r.error();
        break;
    }
    const auto what = std::to_string(static_cast<int>(c.act)) + (c.cursor ? " cursor" : "");
    EXPECT_EQ(error.code(), ErrorCode::policy_denied) << what;
    EXPECT_EQ(error.message(), "Notification Center interaction requires foreground access")
        << what;
    EXPECT_EQ(error.suggestion(), c.hint) << what;
  }
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_FALSE(invoice.ended(100ms));
}

TEST_F(Notifications, DismissingNeedsThePointerHereAndClosesExactlyOne) {
  Sent first("Twin", "same text");
  Sent second("Twin", "same text");
  Sent other("Build", "passed");
  ASSERT_TRUE(eventually([&] { return listed().size() == 3; }));
  const auto all = listed();
  const NotificationInfo* build = titled(all, "Build");
  ASSERT_TRUE(build);
  std::uint64_t twin = 0;
  for (const auto& n : all)
    if (n.title == "Twin") twin = n.index;

  // xfce4-notifyd offers no close control: without the pointer nothing can close one.
  auto pointerless = platform().dismiss_notification({twin, {}, kForeground}, deadline_ms(5000));
  ASSERT_FALSE(pointerless);
  EXPECT_EQ(pointerless.error().code(), ErrorCode::policy_denied);
  EXPECT_EQ(pointerless.error().message(),
            "Notification dismissal requires revealing its close control with the pointer");
  EXPECT_EQ(pointerless.error().suggestion(),
            "Enable cursor movement in the interaction policy to permit cursor-driven actions "
            "(CLI: --headed; FFI: set allow_cursor_move in the policy), or use an explicit mouse "
            "command if physical input is intended");
  EXPECT_EQ(listed().size(), 3u);

  const drovik_core::KeyPressOptions headed{true, true};
  auto dismissed = platform().dismiss_notification({twin, {}, headed}, deadline_ms(10'000));
  ASSERT_TRUE(dismissed) << dismissed.error().message();
  EXPECT_EQ(dismissed->title, "Twin");
  // One of the two identical ones went; the other and the third stay.
  const auto left = listed();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(std::ranges::count_if(left, [](const auto& n) { return n.title == "Twin"; }), 1);
  const bool one_ended = first.ended(2s).has_value() != second.ended(2s).has_value();
  EXPECT_TRUE(one_ended);
  EXPECT_FALSE(other.ended(100ms));

  auto rest = platform().dismiss_all_notifications({}, headed, deadline_ms(20'000));
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->size(), 2u);
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(other.ended(2s));
}

// The session's notification server, played by this process: it owns the server's name on
// the session bus (until the value ends) and shows one notification, "Deploy", whose "Close"
// button answers its press with a failure while the notification closes all the same.
class OwnServer {
 public:
  OwnServer() {
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session_) return;
    GVariant* reply = g_dbus_connection_call_sync(
        session_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    owner_ = answer == 1;
  }
  ~OwnServer() {
    if (!session_) return;
    if (owner_) {
      GVariant* reply = g_dbus_connection_call_sync(
          session_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", kName), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    g_object_unref(session_);
  }
  bool owner() const { return owner_; }

 private:
  static constexpr const char* kName = "org.freedesktop.Notifications";
  GDBusConnection* session_ = nullptr;
  bool owner_ = false;
};

// A close button whose press fails is still followed by the listing: the notification that
// closed anyway is dismissed, without the pointer.
TEST(NotificationClose, AClosePressThatFailedIsVerifiedByTheListing) {
  using drovik_macos::atspi::Role;
  using drovik_macos::atspi::State;
  (void)Desktop::get();
  OwnServer server;
  ASSERT_TRUE(server.owner()) << "another notification server owns the session's name";
  FakePeer::Object app;
  app.role = static_cast<std::uint32_t>(Role::application);
  app.children = {"/n"};
  FakePeer::Object window;
  window.role = static_cast<std::uint32_t>(Role::frame);
  window.states = {State::visible, State::showing};
  window.parent = FakePeer::kRoot;
  window.children = {"/n/title", "/n/close"};
  FakePeer::Object title;
  title.role = static_cast<std::uint32_t>(Role::label);
  title.name = "Deploy";
  title.states = {State::visible, State::showing};
  title.parent = "/n";
  FakePeer::Object close;
  close.role = static_cast<std::uint32_t>(Role::push_button);
  close.name = "Close";
  close.actions = {"click"};
  close.parent = "/n";
  close.fails["DoAction"] = "org.freedesktop.DBus.Error.Failed";
  auto peer = FakePeer::start(
      {{FakePeer::kRoot, app}, {"/n", window}, {"/n/title", title}, {"/n/close", close}});
  ASSERT_TRUE(peer);
  // The press closes the window before it is answered (the peer's objects are its own to
  // change there).
  FakePeer::Object* root = nullptr;
  peer->change(FakePeer::kRoot, [&](FakePeer::Object& o) { root = &o; });
  peer->change("/n/close", [&](FakePeer::Object& o) {
    o.while_asked["DoAction"] = [root] { root->children.clear(); };
  });
  ASSERT_TRUE(peer->embed());
  auto d = Desktop::get().connections();
  auto dismissed = drovik_macos::notifications::dismiss(
      d, nullptr, {1, drovik_core::NotificationIdentity{{}, "Deploy"}, kForeground},
      deadline_ms(5000));
  ASSERT_TRUE(dismissed) << dismissed.error().message();
  EXPECT_EQ(dismissed->title, "Deploy");
  EXPECT_EQ(peer->asked("/n/close", "DoAction"), 1);
}

}  // namespace desktop_notifications_test
