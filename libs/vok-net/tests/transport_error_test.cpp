// The display texts of a transport error: whole, and as one line without the address.
#include "vok_net/http/transport_error.hpp"

#include <gtest/gtest.h>

namespace vok_net::http {
namespace {

// The address is cut out as the phrase " for url (...)" wherever it occurs, here twice in a row,
// and the causes are then appended with ": " between them.
TEST(TransportError, PlainErrorDropsTheAddress) {
  TransportError e;
  e.url = "https://203.0.113.5/a";
  e.message =
      "error sending request for url (https://203.0.113.5/a) for url (https://203.0.113.5/a)";
  e.causes = {"could not connect", "refused: x is this machine or a private network"};
  EXPECT_EQ(
      plain_error(e),
      "error sending request: could not connect: refused: x is this machine or a private network");
  // The phrase is recognised by the error's own url field. With that empty there is nothing to
  // match, so the same words stay in the message.
  e.url.clear();
  e.causes.clear();
  e.message = "other for url (https://203.0.113.5/a)";
  EXPECT_EQ(plain_error(e), "other for url (https://203.0.113.5/a)");
}

// text() keeps the address that plain_error drops; the two differ in nothing else here.
TEST(TransportError, TextJoinsTheCauses) {
  TransportError e;
  e.url = "http://127.0.0.1:9/v1";
  e.message = "error sending request for url (http://127.0.0.1:9/v1)";
  e.causes = {"Failed to connect to 127.0.0.1 port 9: Connection refused"};
  EXPECT_EQ(e.text(),
            "error sending request for url (http://127.0.0.1:9/v1): Failed to connect to "
            "127.0.0.1 port 9: Connection refused");
  EXPECT_EQ(plain_error(e),
            "error sending request: Failed to connect to 127.0.0.1 port 9: Connection refused");
  // A cancelled error made this way has no address or causes to show, so its text is the bare
  // message.
  EXPECT_EQ(TransportError::cancelled().text(), "request cancelled");
  EXPECT_EQ(TransportError::cancelled().stage, TransportError::Stage::cancelled);
}

}  // namespace
}  // namespace vok_net::http
