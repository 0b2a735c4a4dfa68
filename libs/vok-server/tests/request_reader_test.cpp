// The request reader's rules, fed with chosen chunks.
#include "vok_server/serve/request_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vok_server::serve {
namespace {

struct Read {
  std::optional<Request> request;
  std::optional<ReadError> error;
};

// Feeds `bytes` in chunks of `chunk`; `closes` ends the input after them.
Read read(std::string_view bytes, bool client_listener = false, std::size_t chunk = kReadChunk,
          bool closes = true) {
  RequestReader reader(client_listener);
  while (!bytes.empty()) {
    const auto piece = bytes.substr(0, chunk);
    bytes.remove_prefix(piece.size());
    const auto taken = reader.take(piece);
    if (!taken) return {std::nullopt, taken.error()};
    if (*taken) return {reader.release(), std::nullopt};
  }
  if (!closes) return {};
  if (const auto ended = reader.end(); !ended) return {std::nullopt, ended.error()};
  return {reader.release(), std::nullopt};
}

TEST(RequestReader, RequestLineAndHeaders) {
  auto r =
      read("GET /a?b=c?d HTTP/1.1\r\nX-A:  1 \r\nno colon here\r\n: empty\r\nHost:h:1\r\n\r\n");
  ASSERT_TRUE(r.request);
  EXPECT_EQ(r.request->method, "GET");
  EXPECT_EQ(r.request->path, "/a");
  EXPECT_EQ(r.request->query, "b=c?d");
  ASSERT_EQ(r.request->headers.size(), 3U);
  EXPECT_EQ(r.request->headers[0], (std::pair<std::string, std::string>{"X-A", "1"}));
  EXPECT_EQ(r.request->headers[1], (std::pair<std::string, std::string>{"", "empty"}));
  EXPECT_EQ(r.request->headers[2], (std::pair<std::string, std::string>{"Host", "h:1"}));

  r = read("GET\r\n\r\n");
  EXPECT_EQ(r.request->method, "GET");
  EXPECT_EQ(r.request->path, "/");
  EXPECT_EQ(r.request->query, "");
  r = read("\r\n\r\n");
  EXPECT_EQ(r.request->method, "");
  EXPECT_EQ(r.request->path, "/");
  r = read("POST  /x \t HTTP/1.0 extra\r\n\r\n");
  EXPECT_EQ(r.request->method, "POST");
  EXPECT_EQ(r.request->path, "/x");
  // Invalid UTF-8 in the head becomes U+FFFD.
  r = read("GET /\xff HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.request->path, "/\xef\xbf\xbd");
}

TEST(RequestReader, BodyByContentLengthOnly) {
  struct Case {
    std::string length;
    std::string sent;
    std::optional<std::string> body;  // none: refused as bad_length
  };
  const Case cases[] = {
      {"Content-Length: 5", "hello world", "hello"},
      {"Transfer-Encoding: chunked", "5\r\nhello\r\n0\r\n\r\n", ""},
      // The same length twice, or as a list, is one length.
      {"Content-Length: 3\r\ncontent-length: 3", "abcd", "abc"},
      {"Content-Length: 3 , 3,3", "abcd", "abc"},
      {"Content-Length: 0018446744073709551615", "", std::nullopt},  // beyond the body limit
      // Lengths that disagree, or that are no decimal length, are refused.
      {"Content-Length: 3\r\nContent-Length: 1", "abc", std::nullopt},
      {"Content-Length: 1\r\nContent-Length: 3", "abc", std::nullopt},
      {"Content-Length: 3, 1", "abc", std::nullopt},
      {"Content-Length: 3,", "abc", std::nullopt},
      {"Content-Length:", "abc", std::nullopt},
      {"Content-Length: 12abc", "123", std::nullopt},
      {"Content-Length: abc", "123", std::nullopt},
      {"Content-Length: 1 2", "123", std::nullopt},
      {"Content-Length: -1", "123", std::nullopt},
      {"Content-Length: -", "123", std::nullopt},
      {"content-length: +12", "123456789012345", std::nullopt},
      {"Content-Length: +", "123", std::nullopt},
      {"Content-Length: 0x10", "123", std::nullopt},
      {"Content-Length: 18446744073709551616", "1", std::nullopt},
      {"Content-Length: 99999999999999999999999", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, kReadChunk}) {
      const auto r = read("POST /x HTTP/1.1\r\n" + c.length + "\r\n\r\n" + c.sent, false, chunk);
      if (!c.body) {
        EXPECT_FALSE(r.request) << c.length;
        // A length within 64 bits but over the path's limit is too large; the rest are no
        // length at all.
        EXPECT_EQ(r.error,
                  c.length.ends_with("615") ? ReadError::body_too_large : ReadError::bad_length)
            << c.length;
        continue;
      }
      ASSERT_TRUE(r.request) << c.length;
      EXPECT_EQ(r.request->body, *c.body) << c.length << " chunk " << chunk;
    }
  }
}

TEST(RequestReader, ShortBodyIsRefused) {
  const auto r = read("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf");
  EXPECT_EQ(r.error, ReadError::body_cut_short);
  EXPECT_EQ(message(ReadError::body_cut_short), "the body ended before its announced length");
  EXPECT_EQ(read("GET / HTTP/1.1\r\nHost: x\r\n").error, ReadError::closed);
  EXPECT_EQ(read("").error, ReadError::closed);
}

TEST(RequestReader, HeaderBlockLimit) {
  const std::string full(kHeadLimit, 'a');
  // 65536 bytes without the terminator keep the read going; one more byte fails.
  EXPECT_FALSE(read(full, false, kReadChunk, false).error);
  EXPECT_EQ(read(full + "a", false, kReadChunk, false).error, ReadError::header_too_large);
  EXPECT_EQ(message(ReadError::header_too_large), "header too large");
  // A terminator that ends in the chunk that passes the limit still counts.
  const std::string head = "GET / HTTP/1.1\r\nX: " + std::string(kHeadLimit - 20, 'b') + "\r\n\r\n";
  EXPECT_TRUE(read(head, false, head.size()).request);
  // A head whose terminator arrives in the read that passes the limit is over it all the same,
  // whatever the chunks: one byte over the limit, in one piece or in the reader's chunks.
  const std::string whole = "X: " + std::string(kHeadLimit - 2, 'a') + "\r\n\r\n";
  for (const std::size_t chunk : {whole.size(), kReadChunk, std::size_t{4099}})
    EXPECT_EQ(read(whole, false, chunk).error, ReadError::header_too_large) << chunk;
  // A head of exactly the limit is read.
  EXPECT_TRUE(
      read("X: " + std::string(kHeadLimit - 3, 'a') + "\r\n\r\n", false, kReadChunk).request);
}

TEST(RequestReader, BodyLimitsByPathAndListener) {
  struct Case {
    std::string path;
    bool client_listener;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"/client/v1/pair", true, 16384},
      {"/client/v1/account-pair", true, 16384},
      {"/client/v1/mutations", true, 1048576},
      // The runtime server: only "/rpc" takes a large body; routes taken without a
      // credential (pairing, sessions) take a small one.
      {"/client/v1/pair", false, 16384},
      {"/client/v1/account-pair", false, 16384},
      // A device's own routes take what they take on the client listener: a Terminal write
      // of 16384 bytes with its envelope is the write route's to refuse.
      {"/client/v1/terminals/write", false, 1048576},
      {"/session", false, 16384},
      {"/pair", false, 16384},
      {"/", false, 16384},
      {"/rpc", false, 33554432},
      {"/webhooks/v1/r", true, 65536},
      {"/webhooks/v1/r", false, 65536},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_limit(c.path, c.client_listener), c.limit) << c.path;
    const auto over =
        read("POST " + c.path + " HTTP/1.1\r\nContent-Length: " + std::to_string(c.limit + 1) +
                 "\r\n\r\n",
             c.client_listener, kReadChunk, false);
    EXPECT_EQ(over.error, ReadError::body_too_large) << c.path;
    const auto at = read(
        "POST " + c.path + " HTTP/1.1\r\nContent-Length: " + std::to_string(c.limit) + "\r\n\r\n",
        c.client_listener, kReadChunk, false);
    EXPECT_FALSE(at.error) << c.path;
  }
}

// A webhook's head asks nothing of the host: its admission waits until its body is in (the
// connection task's), and its body limit is refused before any body byte.
TEST(RequestReader, WebhookPathsAreReadWithoutAdmission) {
  auto r = read("POST /webhooks/v1/r HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(r.request);
  EXPECT_FALSE(r.request->webhook_permit);
  EXPECT_EQ(r.request->body, "hi");
  r = read("POST /webhooks/v1/r HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", false, kReadChunk,
           false);
  EXPECT_EQ(r.error, ReadError::body_too_large);
}

}  // namespace
}  // namespace vok_server::serve
