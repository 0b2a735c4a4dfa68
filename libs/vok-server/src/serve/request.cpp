// Reads of a parsed request (request.hpp).
#include "vok_server/serve/request.hpp"

#include <limits>

#include <fmt/format.h>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_server::serve {

namespace {

using vok_core::text::equals_ignore_ascii_case;

// Looks up headers, query values and cookies in a parsed request, and builds on those lookups to
// find the token, judge the origin and name the session and page cookies. The lookups return views
// into the Request, valid only while its strings are unchanged, and the first match wins. Query
// and cookie values come back as sent; percent_decode is a separate step that can fail.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equals_ignore_ascii_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> Request::query_value(std::string_view key) const {
  std::string_view rest = query;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    // In "a&b=&c=2", key "a" is not found because its piece has no "=", while "b" gives an empty
    // value, which differs from nullopt.
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::string_view> Request::cookie(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (!equals_ignore_ascii_case(n, "cookie")) continue;
    std::string_view rest = v;
    while (true) {
      const auto semi = rest.find(';');
      const std::string_view piece = vok_core::text::trim_white_space(rest.substr(0, semi));
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == name) return piece.substr(eq + 1);
      // Ends this header only: a cookie may still be found in a later Cookie header.
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

std::string_view Request::bearer_token() const {
  const auto auth = header("authorization");
  if (!auth || !auth->starts_with(kBearer)) return {};
  return auth->substr(kBearer.size());
}

std::string_view Request::token() const {
  // Another scheme (Basic, a lower-case "bearer") is no token of ours: the search goes on.
  if (const auto auth = header("authorization"); auth && auth->starts_with(kBearer))
    return auth->substr(kBearer.size());
  // Reached also when an Authorization header exists but has another scheme; bearer_token, in
  // contrast, never looks at this header.
  if (const auto header_token = header("x-vok-token")) return *header_token;
  return {};
}

bool Request::same_origin() const {
  const auto origin = header("origin");
  const auto host = header("host");
  if (origin && host) {
    const auto split = origin->find("://");
    return split != std::string_view::npos && origin->substr(split + 3) == *host;
  }
  // Decides only when Origin or Host is missing. An absent sec-fetch-site is nullopt and so
  // compares unequal, which gives false.
  return header("sec-fetch-site") == std::optional<std::string_view>("same-origin");
}

Cookie Cookie::of(const Request& request, std::uint16_t port) {
  std::string_view host = request.header("host").value_or("");
  // Cutting at the last colon keeps those inside the brackets: "[::1]:8080" becomes "[::1]".
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos)
    host = host.substr(0, colon);
  // Browsers share cookies between ports of one host, so the port goes into the name to keep two
  // local servers apart. These cookies go without Secure, as loopback pages may be plain http.
  if (host == "[::1]" || host == "127.0.0.1" || host == "localhost")
    return Cookie{fmt::format("vok-session-{}", port), false};
  // Browsers accept a "__Host-" name only with Secure, Path=/ and no Domain, which is what set()
  // writes when secure is true.
  return Cookie{"__Host-vok-session", true};
}

Cookie Cookie::page_of(const Request& request, std::uint16_t port) {
  const Cookie session = of(request, port);
  return session.secure ? Cookie{"__Host-vok-page", true}
                        : Cookie{fmt::format("vok-page-{}", port), false};
}

std::string Cookie::set(std::string_view value, std::uint64_t max_age) const {
  return fmt::format("Set-Cookie: {}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}\r\n", name,
                     value, max_age, secure ? "; Secure" : "");
}

std::uint64_t unsigned_or_zero(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a digit 5 reaches exactly the maximum, while a 6 gives 0.
    if (n > (kMax - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs three bytes: "%4" at the end fails, while "%41" passes and becomes 4 * 16 +
    // 1 = 65, "A".
    if (text.size() - i < 3) return std::nullopt;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the whole result, since one character may span several escapes, as in "%C3%A9".
  if (!vok_core::text::valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace vok_server::serve
