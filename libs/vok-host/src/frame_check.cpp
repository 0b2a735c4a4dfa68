// The frame check (frame_check.hpp) and its host method "frame_check" ({"url"}), the owner's:
// it makes this computer fetch an address a caller names, so a paired device never asks it.
//
// The address is checked before the request (local names and literals, then every resolved
// address), and the request itself goes through the public-only client, which checks the
// address it connects to again: a name that resolves differently the second time is still
// never connected to privately. The client follows redirects, checking each hop the same way,
// and its 5 seconds span them all.
#include "vok_host/frame_check.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "feature_rows.hpp"
#include "params.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/rows.hpp"
#include "vok_net/address.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/url.hpp"

namespace vok_host::frame {

namespace {

using vok_core::json::Value;
using vok_core::text::ascii_lower;
using vok_core::text::equals_ignore_ascii_case;

// Bounds the connect and, as the client's timeout, the whole request too, so a connect that takes
// 4 seconds leaves about 1 for the rest.
constexpr std::chrono::seconds kHeadTime{5};

// A fixed set of five characters, the same under every locale; the vertical tab is not among them.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so
// callers skip blanks themselves. The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t to = s.find(at, from);
    out.push_back(
        s.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
    if (to == std::string_view::npos) return out;
    from = to + 1;
  }
}

// Unlike split, runs of blanks leave no empty entries, so a blank text gives an empty list. The
// words are views into `s`.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const std::size_t from = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > from) out.push_back(s.substr(from, i - from));
  }
  return out;
}

// Tab passes along with 0x20 to 0x7e; DEL, other control characters and bytes from 0x80 up fail.
// An empty value passes.
bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// {"framable"}, with the "reason" of a refusal.
struct Framing {
  bool framable = true;
  std::optional<std::string> reason{};
};
constexpr auto kFraming =
    answers::record<Framing>(vok_core::json::field("framable", &Framing::framable),
                             vok_core::json::field("reason", &Framing::reason).optional());

// Also the answer when nothing could be learned (a bad address, a private one, a failed request),
// so it does not tell that the page was reached.
Value framable() {
  return answers::of(kFraming, Framing{});
}

}  // namespace

// None means the page may be framed. The first frame-ancestors directive settles the answer at
// once, whatever X-Frame-Options entries were gathered before it: "DENY" beside "frame-ancestors
// *" gives none.
std::optional<std::string> refusal(const Headers& headers) {
  std::vector<std::string> options;
  for (const auto& [name, value] : headers) {
    if (!printable_ascii(value)) continue;
    if (equals_ignore_ascii_case(name, "x-frame-options")) {
      // Repeated headers and comma lists end in the same list, so "SAMEORIGIN, DENY" counts as two
      // headers would.
      for (const std::string_view piece : split(value, ',')) {
        const std::string_view entry = trimmed(piece);
        if (!entry.empty()) options.push_back(ascii_lower(entry));
      }
    } else if (equals_ignore_ascii_case(name, "content-security-policy")) {
      for (const std::string_view directive : split(value, ';')) {
        const auto parts = words(directive);
        // The empty test comes first because a trailing ";" leaves a piece without words, and
        // front() of an empty list is undefined.
        if (parts.empty() || !equals_ignore_ascii_case(parts.front(), "frame-ancestors")) continue;
        // The search starts past the directive's name. Only a bare "*" lets the page be framed
        // here; a list of named sources, or none, is a refusal.
        if (std::find(parts.begin() + 1, parts.end(), "*") != parts.end()) return std::nullopt;
        return "Content-Security-Policy: " + std::string(trimmed(directive));
      }
    }
  }
  if (options.empty()) return std::nullopt;
  // One "deny" is enough, while "sameorigin" must be every entry: "deny, allowall" refuses,
  // "sameorigin, allowall" does not. The list is not empty here, which matters as all_of is true
  // of an empty one.
  const bool deny = std::find(options.begin(), options.end(), "deny") != options.end();
  const bool same_origin = std::all_of(options.begin(), options.end(),
                                       [](const std::string& o) { return o == "sameorigin"; });
  if (!deny && !same_origin) return std::nullopt;
  std::string reason = "X-Frame-Options: ";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) reason += ", ";
    // The entries were lowered for comparing, so the reason shows them in capitals however the
    // server wrote them.
    for (const char c : options[i]) reason += vok_core::text::ascii_upper(c);
  }
  return reason;
}

// The steps run from cheap to costly: the address's form, local names, the lookup, then the
// request. Each one that fails ends with framable().
Value check(std::string_view text, const vok_os::sync::CancelToken& cancel,
            const vok_net::Lookup& lookup) {
  auto url = vok_net::Url::parse(text);
  if (!url || (url->scheme() != "https" && url->scheme() != "http")) return framable();
  if (vok_net::local_host(*url)) return framable();
  std::string host = url->host();
  // An IPv6 literal carries brackets in the address but not for the lookup.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // A lookup given by the caller serves this check alone; the client below is not handed it.
  const vok_net::Lookup& resolve = lookup ? lookup : vok_net::system_lookup();
  auto found = resolve(host, url->port_or_default(), cancel);
  if (!found || found->empty()) return framable();
  // One private address among several is enough to leave the request unsent.
  for (const auto& address : *found)
    if (vok_net::private_ip(address)) return framable();
  const vok_net::http::Client client(
      vok_net::http::ClientOptions{.connect_timeout = kHeadTime,
                                   .timeout = std::chrono::milliseconds(kHeadTime),
                                   .addresses = vok_net::http::Addresses::public_only,
                                   .redirects = vok_net::http::Redirects::followed});
  auto response =
      client.send(vok_net::http::Request{.method = vok_net::http::Method::get,
                                         .url = url->href(),
                                         .headers = {{.name = "accept", .value = "text/html,*/*"}}},
                  cancel);
  if (!response) return framable();
  // The status is not looked at, so an error page's headers count like any other's, and the body
  // is not read here.
  const auto reason = refusal(response->headers());
  if (!reason) return framable();
  return answers::of(kFraming, Framing{.framable = false, .reason = *reason});
}

}  // namespace vok_host::frame

namespace vok_host {

namespace {

struct FrameCheckParams {
  std::string url;
};
constexpr auto kFrameCheckParams =
    params::record<FrameCheckParams>(params::field("url", &FrameCheckParams::url));

Result<vok_core::json::Value> frame_check(const Context&, const FrameCheckParams& p,
                                          const vok_os::sync::CancelToken& cancel) {
  return frame::check(p.url, cancel);
}

}  // namespace

// The table is static, so the span stays valid after the return.
std::span<const rows::Row> frame_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("frame_check")
          .owner()
          .refused_when_held()
          .by(params::reads<kFrameCheckParams, &frame_check>)
          .returns(answers::shape<frame::kFraming>),
  });
  return kRows;
}

}  // namespace vok_host
