// Handling one request: the shared checks every request passes (host, caller, client
// listener paths, webhook paths, origin), then dispatch by method and path. Routes answer
// with a Reply, turn into an event stream, or close the connection without an answer.
#include <openssl/crypto.h>

#include <charconv>

#include "routes.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_server/serve/request_reader.hpp"
#include "vok_server/serve/route_helpers.hpp"

namespace vok_server::serve {

namespace {

// How long a browser keeps the page key (a new run makes a new key, so an old one is only
// not recognised).
constexpr std::uint64_t kPageKeyAge = 30ull * 24 * 3600;

bool same_secret(std::string_view presented, std::string_view fixed) {
  return presented.size() == fixed.size() &&
         CRYPTO_memcmp(presented.data(), fixed.data(), fixed.size()) == 0;
}

// A dotted IPv4 literal of 127.0.0.0/8.
bool ipv4_loopback(std::string_view name) {
  int octets = 0;
  int first = -1;
  while (true) {
    const auto dot = name.find('.');
    const std::string_view part = name.substr(0, dot);
    int value = -1;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() ||
        value > 255)
      return false;
    if (octets++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return octets == 4 && first == 127;
}

// Single-token mode: exactly "127.0.0.1:<port>", "localhost:<port>" or the bound address with
// its port when that is a loopback address (the address the server printed). Token-file mode
// makes no Host check: another computer names this one by its LAN address, and a front door or
// a public origin in front of it by its own name, while every credential is checked by itself.
bool host_allowed(const Context& ctx, const Request& request) {
  if (ctx.tokens()) return true;
  const auto host = request.header("host");
  if (!host) return false;
  const std::string port = std::to_string(ctx.port);
  const bool bound_loopback = ctx.bound_host == "[::1]" || ipv4_loopback(ctx.bound_host);
  return *host == "127.0.0.1:" + port || *host == "localhost:" + port ||
         (bound_loopback && *host == ctx.bound_host + ":" + port);
}

// The status texts a webhook answer may carry (a reply keeps its status as a view of one of
// them); none for any other line.
std::optional<std::string_view> webhook_status(std::string_view line) {
  for (const std::string_view known :
       {status::ok, status::accepted, status::bad_request, status::unauthorized, status::conflict,
        status::too_many_requests, status::unavailable})
    if (line == known) return known;
  return std::nullopt;
}

// The webhook paths: a signed POST without a query goes to the host's delivery handler,
// whose failure is logged (never its text to the sender) and answered 503.
Reply webhook_route(const Context& ctx, const Request& request, const Caller& caller) {
  if (request.method != "POST")
    return respond(status::method_not_allowed, "application/json",
                   R"({"error":"Use a signed POST request"})");
  if (!request.query.empty())
    return respond(status::bad_request, "application/json",
                   R"({"error":"Webhook parameters belong in signed inputs"})");
  auto reply = ctx.host.webhooks->receive_webhook(
      caller.peer, std::string_view(request.path).substr(kWebhookPrefix.size()), request.headers,
      request.body, ctx.stop);
  if (!reply) {
    vok_os::log::error("vok_server::webhook", "webhook transport failed",
                       {{"error", reply.error().chain()}});
    return respond(status::unavailable, "application/json",
                   R"({"error":"Webhook is temporarily unavailable"})");
  }
  const auto line = webhook_status(reply->status);
  Reply out;
  if (!line) {
    vok_os::log::error("vok_server::webhook", "webhook transport failed",
                       {{"error", "an answer with the status " + reply->status}});
    out = respond(status::unavailable, "application/json",
                  R"({"error":"Webhook is temporarily unavailable"})");
  } else if (*line == status::too_many_requests && reply->traffic_limited) {
    // A sender over the traffic limit is told when to try again; the other 429s (an
    // automation's hourly admissions) say nothing of when.
    out = respond_with(*line, "application/json", "Retry-After: 1\r\n", std::move(reply->body));
  } else {
    out = respond(*line, "application/json", std::move(reply->body));
  }
  return out;
}

Outcome dispatch(const Context& ctx, const Request& request, const Caller& caller) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  if (auto routed = native_push_route(ctx, request, caller)) return std::move(*routed);
  if (method == "DELETE") {
    if (auto routed = sign_in_route(ctx, request, caller)) return std::move(*routed);
    if (path == "/session") return close_session_route(ctx, request, caller);
    if (path == "/client/v1/session") return client_sign_out_route(ctx, caller);
  } else if (method == "POST") {
    if (auto routed = client_route(ctx, request, caller)) return std::move(*routed);
    if (path == "/client/v1/pair") return client_pair_route(ctx, request, caller);
    if (path == "/client/v1/account-pair") return account_pair_route(ctx, request, caller);
    if (auto routed = sign_in_route(ctx, request, caller)) return std::move(*routed);
    if (path == "/session") return open_session_route(ctx, request, caller);
    if (path == "/rpc") return rpc_route(ctx, request, caller);
    if (path == "/pair") return pair_route(ctx, request, caller);
    if (path == "/client/v1/terminals/open") return terminal_open_route(ctx, request, caller);
    if (path == "/client/v1/terminals/read") return terminal_read_route(ctx, request, caller);
    if (path == "/client/v1/terminals/write") return terminal_write_route(ctx, request, caller);
    if (path == "/client/v1/terminals/resize") return terminal_resize_route(ctx, request, caller);
    if (path == "/client/v1/terminals/end") return terminal_end_route(ctx, request, caller);
  } else if (method == "GET") {
    if (path == "/client/bootstrap") return bootstrap_route();
    if (path == "/client/v1/hello") return hello_route(ctx, caller);
    if (auto routed = sign_in_route(ctx, request, caller)) return std::move(*routed);
    if (path == "/client/v1/events") return device_events_route(ctx, request, caller);
    if (path == "/manifest.webmanifest") return manifest_route(ctx);
    if (path == "/health") return health_route();
    if (path == "/events") return page_events_route(ctx, caller);
    if (path == "/session") return session_route(ctx, caller);
    if (auto routed = client_route(ctx, request, caller)) return std::move(*routed);
    return asset_route(ctx, request);
  }
  // HEAD, OPTIONS and every other method reach no route.
  return plain(status::method_not_allowed, "");
}

}  // namespace

Caller classify(const Context& ctx, const Request& request, const std::string& peer) {
  Caller c;
  c.peer = peer;
  if (request.method == "GET" && !ctx.page_key.empty())
    if (const auto key = request.cookie(Cookie::page_of(request, ctx.port).name))
      c.page_files = same_secret(*key, ctx.page_key);
  c.request_token = std::string(request.token());
  c.bearer = std::string(request.bearer_token());
  const access::Tokens* tokens = ctx.tokens();
  const std::string_view linked =
      request.method == "GET" ? request.query_value("token").value_or("") : std::string_view();
  if (!tokens) {
    const std::string& fixed = std::get<FixedToken>(ctx.check).token;
    c.owner_access = same_secret(c.request_token, fixed);
    c.owner_link = !linked.empty() && same_secret(linked, fixed);
    c.scope = CallerScope::owner;
    return c;
  }
  // One reading of the token file answers every check of this request.
  const access::TokenView view = tokens->view();
  using access::CredentialScope;
  c.owner_access = view.check_scope(c.request_token, CredentialScope::owner).has_value();
  c.owner_link = !linked.empty() && view.check_scope(linked, CredentialScope::owner).has_value();
  if (c.request_token.empty()) {
    const auto cookie = request.cookie(Cookie::of(request, ctx.port).name);
    if (cookie && view.check_scope(*cookie, CredentialScope::owner)) c.session_cookie = *cookie;
  }
  c.device = ctx.client_listener
                 ? view.check_scope(c.bearer, CredentialScope::external_client).has_value()
                 : view.check(c.bearer).has_value();
  c.external_client = view.check_scope(c.bearer, CredentialScope::external_client).has_value();
  c.info = view.info(c.token());
  // Only a lasting owner credential (a saved token) is the owner; sessions are devices.
  c.scope = c.info && c.info->scope == CredentialScope::owner && !c.info->expires_ms
                ? CallerScope::owner
                : CallerScope::device;
  return c;
}

bool head_carries_credential(const Context& ctx, const Request& head, const std::string& peer) {
  if (head.path.starts_with(kWebhookPrefix)) return false;
  if (head.token().empty() && !head.header("cookie") &&
      (head.method != "GET" || !head.query_value("token")))
    return false;
  return classify(ctx, head, peer).carries_credential();
}

BodyUse body_use(const Request& head, std::uint64_t length, const Caller& caller) {
  if (head.method != "POST" || head.path != "/rpc") return BodyUse::read;
  if (!caller.authorized() && !caller.external_client) return BodyUse::none;
  if (caller.scope < CallerScope::owner && length > kDeviceRpcBodyLimit) return BodyUse::too_large;
  return BodyUse::read;
}

Outcome handle(const Context& ctx, const Request& request, const Caller& caller) {
  if (!host_allowed(ctx, request)) return plain(status::misdirected, "wrong host");
  if (ctx.client_listener && !client_listener_path(request.path))
    return plain(status::not_found, "not found");
  if (request.path.starts_with(kWebhookPrefix)) return webhook_route(ctx, request, caller);
  if (request.path.starts_with("/client/v1/") && !caller.bearer.empty() && !caller.device)
    ctx.host.terminals->forget_client_terminal_routes(client_device_id(caller.bearer));
  const bool safe_method = request.method == "GET" || request.method == "HEAD";
  if (!safe_method && (caller.session_cookie || request.path == "/session") &&
      !request.same_origin())
    return plain(status::forbidden, "origin");
  Outcome outcome = dispatch(ctx, request, caller);
  // The page the owner's address opens gets the page key for the files it asks for next.
  if (auto* reply = std::get_if<Reply>(&outcome);
      reply && caller.owner_link && !ctx.page_key.empty() && reply->status == status::ok)
    reply->extra += Cookie::page_of(request, ctx.port).set(ctx.page_key, kPageKeyAge);
  return outcome;
}

}  // namespace vok_server::serve
