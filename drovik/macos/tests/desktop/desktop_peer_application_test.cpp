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
#include "fake_peer.hpp"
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
          "ReleaseName", g_variant_new("(s)", kName), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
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
  auto first =
      drovik_macos::notifications::list_entries(d, {}, 1, deadline_ms(3000));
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

}  // namespace desktop_peer_application_test
