// ConnectError: the fixed display texts and the diagnostic forms of every variant.
#include "vok_connect/error.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using vok_connect::ConnectError;
using vok_net::http::TransportError;
using vok_os::IoError;
using vok_os::IoErrorKind;

TEST(ConnectError, DisplaysTheFixedTexts) {
  struct Case {
    ConnectError error;
    std::string text;
    std::string debug;
    std::size_t index;
  };
  const std::vector<Case> cases = {
      {ConnectError::NotSetUp{"no OAuth client id"}, "no OAuth client id",
       "NotSetUp(\"no OAuth client id\")", 0},
      {ConnectError::Cancelled{"sign-in timed out"}, "sign-in timed out",
       "Cancelled(\"sign-in timed out\")", 1},
      {ConnectError::Provider{"no access token"}, "no access token",
       "Provider(\"no access token\")", 2},
      {ConnectError::Refused{"invalid_grant"}, "invalid_grant", "Refused(\"invalid_grant\")", 3},
      {ConnectError::NotConnected{"connect Google first"}, "connect Google first",
       "NotConnected(\"connect Google first\")", 4},
      {ConnectError::secrets("no randomness for a key"), "secret store: no randomness for a key",
       "Secrets(\"no randomness for a key\")", 5},
      {ConnectError::Unknown{"gmail.read"}, "unknown capability `gmail.read`",
       "Unknown(\"gmail.read\")", 6},
      {TransportError{TransportError::Stage::connect, false, true, "https://x.test/",
                      "connection refused"},
       "connection refused", "Http(\"connection refused\")", 7},
      {IoError(IoErrorKind::not_found, "No such file or directory (os error 2)"),
       "No such file or directory (os error 2)",
       "Io(not_found: No such file or directory (os error 2))", 8},
      {ConnectError::secrets("say \"x\" \\ y"), "secret store: say \"x\" \\ y",
       "Secrets(\"say \\\"x\\\" \\\\ y\")", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.kind().index(), c.index) << c.text;
    std::ostringstream shown;
    shown << c.error;
    EXPECT_EQ(shown.str(), c.text);
  }
}

vok_connect::ConnectResult<int> fails_with_io() {
  vok_os::IoResult<int> r = std::unexpected(IoError::from_errno(EACCES));
  return VOK_TRY(r);
}

TEST(ConnectError, IoFailuresGoUpUnchanged) {
  auto r = fails_with_io();
  ASSERT_FALSE(r.has_value());
  const auto* io = r.error().get<ConnectError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind(), IoErrorKind::permission_denied);
  EXPECT_EQ(r.error().message(), IoError::from_errno(EACCES).message());
}

}  // namespace
