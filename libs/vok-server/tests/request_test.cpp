// Where a request's token, cookies and origin come from.
#include "vok_server/serve/request.hpp"

#include <gtest/gtest.h>

namespace vok_server::serve {
namespace {

// Checks what a Request's accessors derive from its raw header list and query, and the session
// cookie and text decoders that go with them. Requests are built by hand through with(), so no
// socket or reader takes part and every value reaches the accessors exactly as written. Headers
// keep the order given, repeats included, because several cases turn on which of two entries is
// met first.
Request with(std::vector<std::pair<std::string, std::string>> headers, std::string query = {}) {
  Request r;
  r.method = "GET";
  r.path = "/";
  r.query = std::move(query);
  r.headers = std::move(headers);
  return r;
}

// Header names match in any case, but the scheme must be written "Bearer": "bearer abc" falls
// through to x-vok-token. A "Bearer " with nothing after it still settles the answer as empty, so
// the "xyz" beside it is not used.
TEST(Request, TokenComesFromTheHeadersInOrder) {
  struct Case {
    Request request;
    std::string token;
    std::string bearer;
  };
  const Case cases[] = {
      {with({{"Authorization", "Bearer abc"}, {"x-vok-token", "xyz"}}), "abc", "abc"},
      // Another scheme falls through to the x-vok-token header.
      {with({{"authorization", "Basic dTpw"}, {"X-Vok-Token", "xyz"}}), "xyz", ""},
      {with({{"X-Vok-Token", "xyz"}, {"Authorization", "Basic dTpw"}}), "xyz", ""},
      {with({{"Authorization", "Basic dTpw"}}), "", ""},
      {with({{"Authorization", "Bearer "}, {"x-vok-token", "xyz"}}, "token=q"), "", ""},
      {with({{"Authorization", "bearer abc"}, {"x-vok-token", "xyz"}}), "xyz", ""},
      {with({{"x-vok-token", "xyz"}, {"x-vok-token", "second"}}), "xyz", ""},
      {with({{"Authorization", "Bearer a"}, {"Authorization", "Bearer b"}}), "a", "a"},
      // A token in the address is never taken.
      {with({}, "token=abc"), "", ""},
      {with({}, ""), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.token(), c.token);
    // bearer_token() reports the Authorization header alone, so it stays empty where token() found
    // its value in x-vok-token.
    EXPECT_EQ(c.request.bearer_token(), c.bearer);
  }
}

TEST(Request, QueryValuesAreTakenAsWritten) {
  // The first "after" wins and keeps its escape, giving "%2B7" rather than "+7". A name without
  // "=" counts as absent, while "empty=" is present with an empty value.
  const Request r = with({}, "flag&after=%2B7&after=9&Token=x&=y&empty=");
  EXPECT_EQ(r.query_value("after"), "%2B7");
  EXPECT_EQ(r.query_value("flag"), std::nullopt);
  EXPECT_EQ(r.query_value("token"), std::nullopt);
  EXPECT_EQ(r.query_value("Token"), "x");
  EXPECT_EQ(r.query_value(""), "y");
  EXPECT_EQ(r.query_value("empty"), "");
  EXPECT_EQ(with({}, "").query_value("after"), std::nullopt);
}

TEST(Request, CookiesAcrossHeaders) {
  const Request r = with({{"Cookie", "a=1; other=2"},
                          {"cookie", " vok-session-8421=tok=en ;x=y"},
                          {"Cookie", "vok-session-8421=later"}});
  EXPECT_EQ(r.cookie("a"), "1");
  // The value runs past its own "=", loses the space before ";", and the earlier header beats
  // "later" in the third.
  EXPECT_EQ(r.cookie("vok-session-8421"), "tok=en");
  EXPECT_EQ(r.cookie("x"), "y");
  EXPECT_EQ(r.cookie("missing"), std::nullopt);
}

// Origin must agree with Host as written: LOCALHOST against localhost fails on letter case alone.
// A request with neither Origin nor Sec-Fetch-Site is not same-origin.
TEST(Request, SameOriginNeedsTheHostOrTheFetchSite) {
  struct Case {
    Request request;
    bool same;
  };
  const Case cases[] = {
      {with({{"Origin", "https://10.0.0.5:443"}, {"Host", "10.0.0.5"}}), false},
      {with({{"Origin", "http://127.0.0.1:8421"}, {"Host", "127.0.0.1:8421"}}), true},
      {with({{"Origin", "null"}, {"Host", "127.0.0.1:8421"}}), false},
      {with({{"Origin", "http://LOCALHOST:1"}, {"Host", "localhost:1"}}), false},
      {with({{"Sec-Fetch-Site", "same-origin"}}), true},
      {with({{"Sec-Fetch-Site", "same-site"}}), false},
      // With both headers the fetch site does not count.
      {with({{"Origin", "http://evil:1"}, {"Host", "h:1"}, {"Sec-Fetch-Site", "same-origin"}}),
       false},
      {with({{"Host", "h:1"}, {"Sec-Fetch-Site", "same-origin"}}), true},
      {with({}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.same_origin(), c.same);
}

TEST(Cookie, NameFollowsTheHost) {
  EXPECT_EQ(Cookie::of(with({{"Host", "localhost:8421"}}), 8421),
            (Cookie{"vok-session-8421", false}));
  // The port in the name comes from the argument, not from Host: port 9 still gives 8421.
  EXPECT_EQ(Cookie::of(with({{"Host", "127.0.0.1:9"}}), 8421), (Cookie{"vok-session-8421", false}));
  EXPECT_EQ(Cookie::of(with({{"Host", "[::1]:8421"}}), 8421), (Cookie{"vok-session-8421", false}));
  EXPECT_EQ(Cookie::of(with({{"Host", "LOCALHOST:8421"}}), 8421),
            (Cookie{"__Host-vok-session", true}));
  // A loopback address without a port, or no Host at all, gets the Secure name. Browsers accept
  // the __Host- prefix only with Secure, Path=/ and no Domain.
  EXPECT_EQ(Cookie::of(with({{"Host", "[::1]"}}), 8421), (Cookie{"__Host-vok-session", true}));
  EXPECT_EQ(Cookie::of(with({}), 8421), (Cookie{"__Host-vok-session", true}));
  EXPECT_EQ(Cookie({"vok-session-1", false}).set("t", 60),
            "Set-Cookie: vok-session-1=t; Path=/; Max-Age=60; HttpOnly; SameSite=Strict\r\n");
  // Max-Age=0 makes the browser drop the cookie.
  EXPECT_EQ(Cookie({"__Host-vok-session", true}).set("", 0),
            "Set-Cookie: __Host-vok-session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; "
            "Secure\r\n");
}

TEST(PercentDecode, StrictEscapesToValidText) {
  EXPECT_EQ(percent_decode("a%2Fb"), "a/b");
  EXPECT_EQ(percent_decode("%e2%82%AC"), "\u20ac");
  // "+" stays a plus; it is not read as a space.
  EXPECT_EQ(percent_decode("p%2Dq+r"), "p-q+r");
  // "%+A" and "%-1" catch a number parser that accepts signs; "%ff" and "%e2%82" are well-formed
  // escapes whose bytes are not valid UTF-8.
  for (const char* bad : {"%", "%2", "a%zz", "%+A", "%ff", "%e2%82", "%-1"})
    EXPECT_EQ(percent_decode(bad), std::nullopt) << bad;
}

TEST(UnsignedOrZero, DigitsWithAnOptionalPlus) {
  EXPECT_EQ(unsigned_or_zero("12"), 12U);
  EXPECT_EQ(unsigned_or_zero("+12"), 12U);
  EXPECT_EQ(unsigned_or_zero("18446744073709551615"), 18446744073709551615ULL);
  // One past the 64-bit maximum gives 0, neither wrapped nor clamped, so a caller cannot tell bad
  // input from a real zero.
  for (const char* zero : {"", "+", "-", "-1", "12abc", " 12", "18446744073709551616", "++1"})
    EXPECT_EQ(unsigned_or_zero(zero), 0U) << zero;
}

}  // namespace
}  // namespace vok_server::serve
