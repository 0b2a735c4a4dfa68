// The client route helpers (route_helpers.hpp).
#include "vok_server/serve/route_helpers.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_protocol/pairing.hpp"
#include "vok_server/access/token_file.hpp"
#include "vok_server/serve/request.hpp"

namespace vok_server::serve {

namespace {

// Names the native mutation epoch; 25 ASCII bytes, the same in every runtime, never changed.
constexpr std::string_view kEpochLabel = "vok-native-mutation-epoch";
// client_mutation_epoch hashes these bytes, so a different label would give every token a
// different epoch; the build stops if the length changes.
static_assert(kEpochLabel.size() == 25);

// Both limits name the same last second, since 253402300799999 / 1000 = 253402300799; one bounds
// millisecond input, the other input in seconds.
constexpr std::uint64_t kLastMillisecond = 253402300799999;  // 9999-12-31T23:59:59.999Z
constexpr std::int64_t kLastSecond = 253402300799;

// The text is tested as it arrived, without percent-decoding, so "a%2Fb" counts as one segment.
bool is_segment(std::string_view s) {
  return !s.empty() && s.find('/') == std::string_view::npos;
}

// safe_download_name filters with this set too, so a character added here is also kept in download
// names.
bool agent_address_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Size and characters are checked after decoding: an encoded slash is refused like a plain one,
// and max_bytes counts decoded bytes.
std::optional<std::string> address_part(std::string_view raw, std::size_t max_bytes) {
  auto decoded = percent_decode(raw);
  if (!decoded || decoded->empty() || decoded->size() > max_bytes) return std::nullopt;
  if (!std::all_of(decoded->begin(), decoded->end(), agent_address_char)) return std::nullopt;
  return decoded;
}

// The segment between `prefix` and `suffix` when `path` is exactly prefix + segment + suffix.
std::optional<std::string> between(std::string_view path, std::string_view prefix,
                                   std::string_view suffix) {
  // Prefix and suffix may share a slash. "/client/v1/connections/authorizations" passes both text
  // tests with 37 bytes against 23 + 15 = 38; without the size test the unsigned length below
  // would wrap and "authorizations" would be taken as the segment.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) ||
      path.size() < prefix.size() + suffix.size())
    return std::nullopt;
  const std::string_view middle =
      path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // With an empty suffix this check is what keeps a longer path, such as one ending in
  // "/authorizations", from matching.
  if (!is_segment(middle)) return std::nullopt;
  return std::string(middle);
}

vok_core::json::Result<std::string> utc_text(std::int64_t seconds, std::uint32_t nanos) {
  return vok_core::time::format_rfc3339(vok_core::time::DateTime{seconds, nanos, 0});
}

}  // namespace

std::string client_device_id(std::string_view token) {
  return access::hash(token);
}

std::string client_mutation_epoch(std::string_view token) {
  std::string material(kEpochLabel);
  // The zero byte divides label from token. It is appended as a char because a "\0" literal would
  // append nothing.
  material += '\0';
  material += token;
  return access::hash(material);
}

ServerResult<std::string> client_pair_response(std::string_view token, std::uint64_t expires_ms) {
  // Checked before the cast to a signed type and before formatting, so utc_text gets only years of
  // four digits.
  if (expires_ms > kLastMillisecond)
    return std::unexpected(ServerError::internal("a credential expiry lies beyond the year 9999"));
  // Splits milliseconds into whole seconds and nanoseconds: 1500 becomes 1 and 500,000,000. The
  // largest remainder, 999, gives 999,000,000, which fits 32 bits.
  const std::string expires_at =
      VOK_TRY(utc_text(static_cast<std::int64_t>(expires_ms / 1000),
                       static_cast<std::uint32_t>(expires_ms % 1000) * 1'000'000U));
  const vok_protocol::PairResponse response{client_device_id(token), std::string(token), expires_at,
                                            client_mutation_epoch(token),
                                            vok_protocol::DecimalString::of(1)};
  return VOK_TRY(vok_core::json::to_text(response));
}

bool client_listener_path(std::string_view path) {
  return path == "/health" || path == "/client/bootstrap" || path.starts_with("/client/v1/") ||
         path.starts_with("/webhooks/v1/");
}

std::optional<std::pair<std::string, std::string>> client_result_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/client/v1/chats/";
  constexpr std::string_view kMiddle = "/results/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kPrefix.size());
  // Splits at the first "/results/": "a/results/b" gives "a" and "b". A second one would stay in
  // the result part, whose slash then refuses the path.
  const auto split = rest.find(kMiddle);
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view chat = rest.substr(0, split);
  const std::string_view result = rest.substr(split + kMiddle.size());
  if (!is_segment(chat) || !is_segment(result)) return std::nullopt;
  return std::pair(std::string(chat), std::string(result));
}

std::optional<std::pair<std::string, std::string>> client_agent_conversations_path(
    std::string_view path) {
  constexpr std::string_view kPrefix = "/client/v1/agents/";
  constexpr std::string_view kSuffix = "/conversations";
  // The size test keeps the subtraction below from wrapping when prefix and suffix overlap on one
  // slash.
  if (path.size() < kPrefix.size() + kSuffix.size() || !path.starts_with(kPrefix) ||
      !path.ends_with(kSuffix))
    return std::nullopt;
  const std::string_view middle =
      path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  // Only a literal slash divides project from agent. Any further slash falls into the agent part,
  // where address_part refuses it.
  const auto slash = middle.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto project = address_part(middle.substr(0, slash), 128);
  auto agent = address_part(middle.substr(slash + 1), 64);
  if (!project || !agent) return std::nullopt;
  return std::pair(std::move(*project), std::move(*agent));
}

std::optional<std::string> provider_connection_path(std::string_view path) {
  return between(path, "/client/v1/connections/", "");
}
std::optional<std::string> provider_authorization_begin_path(std::string_view path) {
  return between(path, "/client/v1/connections/", "/authorizations");
}
std::optional<std::string> provider_authorization_attempt_path(std::string_view path) {
  return between(path, "/client/v1/authorizations/", "");
}
// The code path and the attempt path cannot both match: "x/code" holds a slash, which the attempt
// path refuses.
std::optional<std::string> provider_authorization_code_path(std::string_view path) {
  return between(path, "/client/v1/authorizations/", "/code");
}

vok_protocol::ProviderConnectionSummary provider_connection(bool codex, ProviderState state) {
  const std::string title = codex ? "ChatGPT subscription (Codex)" : "Claude subscription";
  vok_protocol::ProviderConnectionSummary out{codex ? "codex" : "claude", title, "", ""};
  // State and display start empty and each case sets both. There is no default, so a new
  // enumerator needs its own case or both texts stay empty.
  switch (state) {
    case ProviderState::connected:
      out.state = "ready";
      out.display = title + " is connected.";
      break;
    case ProviderState::needs_sign_in:
      out.state = "needs_authorization";
      out.display = "Connect " + title + ".";
      break;
    case ProviderState::signing_in:
      out.state = "authorizing";
      out.display = title + " is being connected.";
      break;
    case ProviderState::unavailable:
      out.state = "unavailable";
      out.display = title + " is not available here.";
      break;
  }
  return out;
}

ServerResult<vok_protocol::ProviderAuthorizationAttempt> provider_attempt(
    const ProviderAttemptView& view) {
  // Indexed by the numeric value of view.state, so this order must follow the enumerators' order,
  // and a new state needs its text here.
  static constexpr std::array<std::string_view, 7> kStates = {
      "waiting_for_code", "waiting_for_browser", "verifying", "ready",
      "failed",           "cancelled",           "expired"};
  // Refuses negative times as well; 0 and kLastSecond themselves pass.
  if (view.expires_s < 0 || view.expires_s > kLastSecond)
    return std::unexpected(ServerError::internal("a sign-in attempt's expiry is out of range"));
  return vok_protocol::ProviderAuthorizationAttempt{
      view.id,
      view.connection_id,
      std::string(kStates[static_cast<std::size_t>(view.state)]),
      view.authorization_url,
      view.user_code,
      VOK_TRY(utc_text(view.expires_s, 0)),
      view.display};
}

// Characters outside the set are dropped, not replaced: "a/b.txt" becomes "ab.txt". The limit of
// 120 counts kept bytes, so dropped ones use none of it.
std::string safe_download_name(std::string_view name) {
  std::string kept;
  for (char c : name) {
    if (kept.size() == 120) break;
    if (agent_address_char(c) || c == ' ') kept += c;
  }
  // Trimming comes after filtering because dropped characters can leave only dots: "../" is
  // filtered to "..", trimmed to nothing, and becomes "result".
  const std::string_view trimmed = vok_core::text::trim_ascii(kept, ". ");
  return trimmed.empty() ? std::string("result") : std::string(trimmed);
}

// The name's extension decides first, and the kind only when no entry matches. The views returned
// point to literals, so they outlive both arguments.
std::string_view client_result_mime(std::string_view kind, std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {"md", "text/plain; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"zip", "application/zip"},
      {"csv", "text/csv; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
  };
  // Only the text after the last dot counts, in either case: "report.v2.PDF" gives
  // "application/pdf". A trailing dot leaves an empty extension, which matches no entry.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot + 1);
    for (const auto& t : kTypes)
      if (vok_core::text::equals_ignore_ascii_case(extension, t.extension)) return t.mime;
  }
  if (kind == "text" || kind == "source") return "text/plain; charset=utf-8";
  if (kind == "json") return "application/json";
  return "application/octet-stream";
}

}  // namespace vok_server::serve
