// Token requests, refresh, revocation and identity claims (see tokens.hpp).
#include "vok_connect/oauth/tokens.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/base64.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/http/status_text.hpp"
#include "vok_net/url.hpp"

namespace vok_connect::oauth {

namespace http = vok_net::http;
using vok_core::json::Value;

namespace {

// A token answer is a few kilobytes. A longer body is not held: a provider's unbounded reply
// would otherwise be kept in memory whole. Such a body counts as unreadable.
constexpr std::size_t kMostReplyBytes = 1 << 20;

// The member `key` of an object when it is text.
std::optional<std::string> text_member(const Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "expires_in" as a non-negative whole number of seconds; none for any other value and for
// one whose expiry the clock cannot hold.
std::optional<Clock::time_point> expiry(const Value& v, Clock::time_point now) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("expires_in");
  if (it == v.end() || !it->is_number()) return std::nullopt;
  double seconds = 0;
  if (it->is_number_unsigned()) {
    seconds = static_cast<double>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    if (it->get<std::int64_t>() < 0) return std::nullopt;
    seconds = static_cast<double>(it->get<std::int64_t>());
  } else {
    const double d = it->get<double>();
    if (!(d >= 0) || std::floor(d) != d) return std::nullopt;
    seconds = d;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds >= static_cast<double>(left.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::vector<std::string> split_scopes(const std::optional<std::string>& scope) {
  std::vector<std::string> out;
  if (!scope) return out;
  std::string word;
  for (char c : *scope) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

struct Answer {
  std::uint16_t status = 0;
  Value body;  // null when the body cannot be read or is not JSON
};

ConnectResult<Answer> post_form(const http::Client& client, const std::string& url,
                                const Form& form, const vok_os::sync::CancelToken& cancel) {
  http::Request request{.method = http::Method::post, .url = url};
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  request.headers.push_back({"accept", "application/json"});
  request.body = vok_net::form_urlencode(form);
  auto response = VOK_TRY(client.send(std::move(request), cancel));
  Answer answer{.status = response.status(), .body = nullptr};
  // A body over the cap is read as none (the status still says what happened); one that could
  // not be read to its end is the transport's failure.
  std::string body;
  bool over = false;
  auto read = response.read_each([&](std::string_view piece) {
    body.append(piece);
    over = body.size() > kMostReplyBytes;
    return !over;
  });
  if (over) return answer;
  if (!read) return std::unexpected(ConnectError(std::move(read).error()));
  if (auto parsed = vok_core::json::parse(body)) answer.body = std::move(*parsed);
  return answer;
}

}  // namespace

ConnectResult<Tokens> token_request(const http::Client& client, const catalog::Provider& provider,
                                    const Form& form, const vok_os::sync::CancelToken& cancel) {
  const auto answer = VOK_TRY(post_form(client, provider.oauth.token_url, form, cancel));
  const Clock::time_point now = Clock::now();
  if (answer.status < 200 || answer.status > 299) {
    const std::string reason = text_member(answer.body, "error_description")
                                   .or_else([&] { return text_member(answer.body, "error"); })
                                   .value_or("no reason given");
    std::string text = fmt::format("{} refused the sign-in ({}): {}", provider.label,
                                   http::status_text(answer.status), reason);
    if (answer.status >= 400 && answer.status <= 499)
      return std::unexpected(ConnectError::Refused{std::move(text)});
    return std::unexpected(ConnectError::Provider{std::move(text)});
  }
  auto access = text_member(answer.body, "access_token");
  if (!access) return std::unexpected(ConnectError::Provider{"no access token in the reply"});
  return Tokens{.access_token = std::move(*access),
                .refresh_token = text_member(answer.body, "refresh_token"),
                .expires_at = expiry(answer.body, now),
                .scopes = split_scopes(text_member(answer.body, "scope")),
                .id_token = text_member(answer.body, "id_token")};
}

ConnectResult<Tokens> refresh(const http::Client& client, const catalog::Provider& provider,
                              std::string_view refresh_token,
                              const vok_os::sync::CancelToken& cancel) {
  auto client_id = provider.oauth.client_id_now();
  if (!client_id)
    return std::unexpected(ConnectError::NotSetUp{fmt::format("no client for {}", provider.label)});
  Form form{{"grant_type", "refresh_token"},
            {"refresh_token", std::string(refresh_token)},
            {"client_id", std::move(*client_id)}};
  if (auto secret = provider.oauth.client_secret_now())
    form.emplace_back("client_secret", std::move(*secret));
  return token_request(client, provider, form, cancel);
}

ConnectResult<void> revoke(const http::Client& client, const catalog::Provider& provider,
                           std::string_view token, const vok_os::sync::CancelToken& cancel) {
  if (!provider.oauth.revoke_url) return {};
  Form form{{"token", std::string(token)}};
  if (auto client_id = provider.oauth.client_id_now()) form.emplace_back("client_id", *client_id);
  http::Request request{.method = http::Method::post, .url = *provider.oauth.revoke_url};
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  request.body = vok_net::form_urlencode(form);
  auto response = VOK_TRY(client.send(std::move(request), cancel));
  const std::uint16_t status = response.status();
  if ((status >= 200 && status <= 299) || status == 400) return {};
  return std::unexpected(ConnectError::Provider{
      fmt::format("{} answered {} to the revoke", provider.label, http::status_text(status))});
}

std::optional<std::string> claim(std::string_view id_token, std::string_view name) {
  const auto first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  // URL-safe to the standard alphabet, padded, so the strict decoder judges the characters.
  std::string standard(payload);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return std::nullopt;
  }
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto bytes = vok_net::base64_decode(standard);
  // Non-zero bits after the last whole byte do not re-encode to the same text.
  if (!bytes || vok_net::base64(*bytes) != standard) return std::nullopt;
  auto value = vok_core::json::parse(*bytes);
  if (!value) return std::nullopt;
  return text_member(*value, name);
}

}  // namespace vok_connect::oauth
