// Time slices of accessibility calls and the classification of bus errors.
#include <gtest/gtest.h>

#include "atspi/connection.hpp"
#include "drovik_macos/atspi/ipc.hpp"

namespace ipc_test {

using namespace drovik_macos::atspi;
using namespace std::chrono_literals;

// The expected values follow min(left, 250 ms) for a read and min(left, max(250 ms, left / 2)) for
// a mutation. With 400 ms left, half would be 200 ms, so the 250 ms floor decides; with 1500 ms
// left, half is 750 ms. Below the floor both take all that is left, so a slice does not outlast
// its deadline.
TEST(Slices, ReadAndMutation) {
  EXPECT_EQ(read_slice(0ns), 0ns);
  EXPECT_EQ(mutation_slice(0ns), 0ns);
  EXPECT_EQ(read_slice(100ms), 100ms);
  EXPECT_EQ(mutation_slice(100ms), 100ms);
  EXPECT_EQ(read_slice(400ms), 250ms);
  EXPECT_EQ(mutation_slice(400ms), 250ms);
  EXPECT_EQ(read_slice(2s), 250ms);
  EXPECT_EQ(mutation_slice(2s), 1s);
  EXPECT_EQ(mutation_slice(1500ms), 750ms);
}

TEST(Slices, NoTimeLeftMakesNoCall) {
  // A deadline of 0 ms is a valid one that has already passed, so the optional-like result holds a
  // value and may be dereferenced below.
  auto spent = drovik_core::Deadline::after(0);
  ASSERT_TRUE(spent);
  auto ms = read_timeout_ms(*spent);
  ASSERT_FALSE(ms);
  // A spent deadline comes back as an error before the bus is asked, not as a timeout of 0 ms
  // handed on to the call.
  EXPECT_EQ(ms.error().code(), drovik_core::ErrorCode::timeout);
  EXPECT_EQ(ms.error().message(), "Accessibility deadline exhausted before IPC");
  EXPECT_EQ(*ms.error().suggestion(), "The target application may be busy or unresponsive");
  auto plenty = drovik_core::Deadline::after(5000);
  EXPECT_EQ(*read_timeout_ms(*plenty), 250);
  // Half of 5000 ms is 2500; the bound of 2400 leaves 100 ms for the time that passed since the
  // deadline was made. The read above can be compared exactly because its 250 ms cap does not move
  // with the clock.
  EXPECT_GE(*mutation_timeout_ms(*plenty), 2400);
  // A call that may start its service has all the time left, and none once it is spent.
  EXPECT_GT(*start_timeout_ms(*plenty), 4000);
  EXPECT_LE(*start_timeout_ms(*plenty), 5000);
  EXPECT_FALSE(start_timeout_ms(*spent));
}

// The status tells a caller what the error means for the element: a missing method or property is
// unsupported, a lost object or service is invalid_element, and an answer that did not come is
// cannot_complete.
TEST(Classification, BusErrorNames) {
  EXPECT_EQ(classify_error_name("org.freedesktop.DBus.Error.UnknownMethod"),
            CallStatus::unsupported);
  EXPECT_EQ(classify_error_name("org.freedesktop.DBus.Error.UnknownProperty"),
            CallStatus::unsupported);
  EXPECT_EQ(classify_error_name("org.freedesktop.DBus.Error.NoReply"), CallStatus::cannot_complete);
  EXPECT_EQ(classify_error_name("org.freedesktop.DBus.Error.Timeout"), CallStatus::cannot_complete);
  EXPECT_EQ(classify_error_name("org.freedesktop.DBus.Error.UnknownObject"),
            CallStatus::invalid_element);
  EXPECT_EQ(classify_error_name("org.freedesktop.DBus.Error.ServiceUnknown"),
            CallStatus::invalid_element);
  EXPECT_EQ(classify_error_name("org.freedesktop.DBus.Error.AccessDenied"), CallStatus::disabled);
  EXPECT_EQ(classify_error_name("org.freedesktop.DBus.Error.InvalidArgs"),
            CallStatus::invalid_argument);
  EXPECT_EQ(call_status_name(CallStatus::invalid_argument), "invalid_argument");
  EXPECT_EQ(classify_error_name("org.freedesktop.DBus.Error.Failed"), CallStatus::failure);
  // A name outside the known ones is a plain failure, the same as the bus's generic Failed.
  EXPECT_EQ(classify_error_name("org.example.Whatever"), CallStatus::failure);
  EXPECT_EQ(call_status_name(CallStatus::invalid_element), "invalid_element");
}

// GDBus gives an error either as the peer's name or as its own code: refused arguments are
// the same outcome both ways, as are the other names it knows.
TEST(Classification, ThePeersErrorAndGDBusOwnCodeAlike) {
  const struct {
    const char* name;
    GDBusError code;
    CallStatus status;
  } cases[] = {
      {"org.freedesktop.DBus.Error.InvalidArgs", G_DBUS_ERROR_INVALID_ARGS,
       CallStatus::invalid_argument},
      {"org.freedesktop.DBus.Error.PropertyReadOnly", G_DBUS_ERROR_PROPERTY_READ_ONLY,
       CallStatus::unsupported},
      {"org.freedesktop.DBus.Error.UnknownObject", G_DBUS_ERROR_UNKNOWN_OBJECT,
       CallStatus::invalid_element},
      {"org.freedesktop.DBus.Error.NoReply", G_DBUS_ERROR_NO_REPLY, CallStatus::cannot_complete},
      {"org.freedesktop.DBus.Error.Failed", G_DBUS_ERROR_FAILED, CallStatus::failure},
  };
  for (const auto& c : cases) {
    // This error carries the D-Bus name in its message, as GDBus makes it for a peer's reply; the
    // one built from the code below has no such name, so its domain and code must be enough.
    GError* remote = g_dbus_error_new_for_dbus_error(c.name, "refused");
    EXPECT_EQ(reply_from_error(remote).status, c.status) << c.name;
    // The error stays the test's own after reply_from_error, so each is freed here.
    g_error_free(remote);
    GError* local = g_error_new_literal(G_DBUS_ERROR, c.code, "refused");
    EXPECT_EQ(reply_from_error(local).status, c.status) << c.name;
    g_error_free(local);
  }
}

}  // namespace ipc_test
