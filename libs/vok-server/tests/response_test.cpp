// The one response format, byte for byte.
#include "vok_server/serve/response.hpp"

#include <gtest/gtest.h>

namespace vok_server::serve {
namespace {

// Compares rendered responses with literal header text, so a change in header order, spacing or a
// single policy directive fails here. The page policy lines below end in their own line break,
// which lets the expectations splice them between Cache-Control and whatever follows. The frame
// policy is derived from them, while the worker policy is spelled out in full.
constexpr std::string_view kPage =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data: blob: https:; media-src 'self' data: blob:; font-src "
    "'self' data:; connect-src 'self' ipc: http://ipc.localhost; frame-src 'self' blob: data: "
    "https: http:; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action "
    "'self'; frame-ancestors 'none'\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
    "nosniff\r\n";

TEST(Response, HeadThenBody) {
  EXPECT_EQ(plain(status::not_found, "not found").bytes(),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Cache-Control: no-store\r\n" +
                std::string(kPage) + "Connection: close\r\n\r\nnot found");
  // Extra header lines land after the policy lines and before Connection, and bring their own line
  // break.
  EXPECT_EQ(respond_with(status::too_many_requests, "application/json", "Retry-After: 1\r\n", "{}")
                .bytes(),
            "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: "
            "2\r\nCache-Control: no-store\r\n" +
                std::string(kPage) + "Retry-After: 1\r\nConnection: close\r\n\r\n{}");
  // The length counts bytes, not characters.
  EXPECT_NE(plain(status::ok, "\u20ac").bytes().find("Content-Length: 3\r\n"), std::string::npos);
}

TEST(Response, Policies) {
  EXPECT_EQ(policy_lines(Policy::page), kPage);
  std::string frame(kPage);
  // 22 is the length of "frame-ancestors 'none'", so exactly that directive is swapped and the
  // rest must equal the page policy. If the directive were gone, find would return npos and
  // replace would throw.
  frame.replace(frame.find("frame-ancestors 'none'"), 22, "frame-ancestors 'self'");
  EXPECT_EQ(policy_lines(Policy::frame), frame);
  EXPECT_EQ(policy_lines(Policy::worker).size(), 245U);
  EXPECT_EQ(policy_lines(Policy::worker),
            "Content-Security-Policy: default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; "
            "connect-src 'none'; worker-src 'self'; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
            "nosniff\r\n");
}

TEST(Response, ClientErrorsAreEnvelopes) {
  EXPECT_EQ(client_error(status::unauthorized, "signed_out", "Pair it again.").body,
            R"({"code":"signed_out","display":"Pair it again."})");
  // The optional wait appears only as a body member; without it, as above, the member is left out.
  const Reply busy = client_error(status::too_many_requests, "busy", "Wait.", 3);
  EXPECT_EQ(busy.body, R"({"code":"busy","display":"Wait.","retryAfterSeconds":3})");
  EXPECT_EQ(busy.content_type, "application/json");
  // No Retry-After header is derived from the 3 seconds; a caller that wants one passes it as an
  // extra line, as in HeadThenBody.
  EXPECT_EQ(busy.bytes().find("Retry-After"), std::string::npos);
}

TEST(Response, EventStreamHead) {
  // The head carries no Content-Length, since a stream's length is not known when it starts, and
  // keeps the connection open where ordinary replies close it.
  EXPECT_EQ(event_stream_head(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n" +
                std::string(kPage) + "Connection: keep-alive\r\n\r\n");
}

}  // namespace
}  // namespace vok_server::serve
