// The authorised request loop of the Google tools (see ctx.hpp).
#include "vok_services/google/ctx.hpp"

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/http/status_text.hpp"
#include "vok_net/url.hpp"

namespace vok_services::google {

namespace http = vok_net::http;
using vok_core::json::Value;
using vok_tools::AdapterError;

namespace {

// A calendar page of fifty events is a few hundred kilobytes at most. The reply comes from
// outside, and read without a bound a broken or hostile answer would be held whole in memory.
constexpr std::size_t kMostReplyBytes = 8 << 20;

AdapterError tool_error(std::string text) {
  return AdapterError::Tool{std::move(text)};
}

}  // namespace

std::string Ctx::base(std::string_view fallback) const {
  return connections.base(service).value_or(std::string(fallback));
}

// Runs at most two passes, with the token fetched inside the loop so that the second pass picks up
// a fresh one. A failed token, body conversion, transfer or read ends the call at once as a tool
// error; only a refused token earns another try.
vok_tools::Result<Value> Ctx::send(Method method, const std::string& address, const Query& query,
                                   const Value& body,
                                   const vok_os::sync::CancelToken& cancel) const {
  std::string url = address;
  // The address may already carry a query: `/x` with `q=1` becomes `/x?q=1`, while `/x?a=1`
  // becomes `/x?a=1&q=1`.
  if (!query.empty())
    url += (url.find('?') == std::string::npos ? "?" : "&") + vok_net::form_urlencode(query);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = connections.access_token(account, cancel);
    if (!token) return std::unexpected(tool_error(token.error().message()));
    // The request is built anew on each pass, because sending moves it away and the authorization
    // header must hold the current token.
    http::Request request{.method = method == Method::get ? http::Method::get : http::Method::post,
                          .url = url};
    request.headers.push_back({"authorization", "Bearer " + *token, true});
    request.headers.push_back({"accept", "application/json"});
    if (!body.is_null()) {
      auto text = vok_core::json::to_text(body);
      if (!text) return std::unexpected(tool_error(text.error().message()));
      request.headers.push_back({"content-type", "application/json"});
      request.body = std::move(*text);
    }
    auto response = connections.client().send(std::move(request), cancel);
    if (!response) return std::unexpected(tool_error(response.error().text()));
    const std::uint16_t status = response->status();
    // Only a 401 on the first pass is retried, after the held token is expired so that it is not
    // used again. A second 401 falls through to the error branch below.
    if (status == 401 && attempt == 0) {
      connections.expire(account);
      continue;
    }
    auto text = response->read_all(kMostReplyBytes);
    if (!text) return std::unexpected(tool_error(text.error().text()));
    // A body that is not JSON leaves the reply null and is no failure by itself. A 200 with plain
    // text thus returns null, so callers check the shape before they read members.
    Value reply = nullptr;
    if (auto parsed = vok_core::json::parse(*text)) reply = std::move(*parsed);
    if (status < 200 || status > 299) {
      std::string reason = "no reason given";
      if (reply.is_object())
        if (auto e = reply.find("error"); e != reply.end() && e->is_object())
          if (auto m = e->find("message"); m != e->end() && m->is_string())
            reason = m->get<std::string>();
      return std::unexpected(tool_error(fmt::format("{}: {}", http::status_text(status), reason)));
    }
    return reply;
  }
  // Not reached: the second attempt answers whatever its status.
  return std::unexpected(tool_error("no reason given"));
}

}  // namespace vok_services::google
