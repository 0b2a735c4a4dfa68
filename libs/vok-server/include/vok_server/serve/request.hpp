// One parsed request of the client server and the small, pure reads of it: headers, query
// values, cookies, the access token a client presents, the session cookie's name and the
// same-origin test. Together they fix where a token may come from, which is part of the
// server's wire contract.
//
// Header names are compared ignoring ASCII case; header values, query keys, cookie names and
// all other texts exactly. Every lookup scans in arrival order and stops at the first match.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok_server::serve {

struct Request {
  std::string method;  // first word of the request line; empty when the line is empty
  std::string path;    // the target up to its first "?"; "/" without a target; not decoded
  std::string query;   // the target after its first "?"; empty without one; not decoded
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order, names as sent
  std::string body;
  // Held while a request to a webhook path is served; released with the request.
  std::shared_ptr<const void> webhook_permit;

  // The value of the first header named `name` (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // The first query piece "key=value" whose key is exactly `key` (pieces split at "&", each at
  // its first "="; pieces without "=" never match); the value is not decoded.
  std::optional<std::string_view> query_value(std::string_view key) const;
  // The first cookie named `name` in the "cookie" headers (pairs split at ";", trimmed, name
  // and value split at the first "="), undecoded.
  std::optional<std::string_view> cookie(std::string_view name) const;
  // The rest of the first "authorization" header when it begins "Bearer " (exact case);
  // otherwise empty.
  std::string_view bearer_token() const;
  // The access token the request presents: the bearer token when the first "authorization"
  // header begins "Bearer " (an empty one included); else the first "x-vok-token" header
  // (also beside an "authorization" header of another scheme); else empty. A token in the query
  // string is never taken: a credential in the request target is kept where addresses are
  // kept and shown (browser history, proxy and front-door logs, the Referer header sent to
  // other sites), and any reader of those would take over the device. The page moves the
  // token of its first address into the header.
  std::string_view token() const;
  // Whether a browser sent the request from the server's own origin: with both an "origin"
  // and a "host" header, the origin's text after its first "://" must equal the host
  // exactly; otherwise the first "sec-fetch-site" header must be "same-origin".
  bool same_origin() const;
};

// The session cookie of one request: "vok-session-<port>" (not secure) when the request came
// through a loopback host name ("[::1]", "127.0.0.1" or "localhost", exactly, after cutting
// the host header at its last ":"), else "__Host-vok-session" (secure).
struct Cookie {
  std::string name;
  bool secure = false;

  static Cookie of(const Request& request, std::uint16_t port);
  // The page's files cookie, named the same way: "vok-page-<port>" or "__Host-vok-page".
  static Cookie page_of(const Request& request, std::uint16_t port);
  // "Set-Cookie: <name>=<value>; Path=/; Max-Age=<max_age>; HttpOnly; SameSite=Strict",
  // "; Secure" for a secure cookie, then CR LF.
  std::string set(std::string_view value, std::uint64_t max_age) const;
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// An unsigned decimal as request fields carry it (Content-Length, the "after" query value):
// digits with an optional leading "+"; empty text, any other byte or a value above 64 bits
// gives 0.
std::uint64_t unsigned_or_zero(std::string_view text);

// Decodes the %-escapes of a path segment: every "%" must be followed by exactly two
// hexadecimal digits (either case); other bytes are copied ("+" stays "+"); the result must
// be valid UTF-8. None otherwise.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace vok_server::serve
