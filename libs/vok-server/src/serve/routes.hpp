// The routes of the client server and what they know of their caller. Internal to the
// component: `handle` (handle.cpp) runs the shared checks, classifies the caller once and
// calls one of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "context.hpp"
#include "vok_server/access/token_file.hpp"
#include "vok_server/served_host.hpp"

namespace vok_server::serve {

// Who sent a request, decided once before dispatch.
struct Caller {
  std::string peer;
  std::string request_token;  // Authorization Bearer or x-vok-token
  std::string bearer;         // Authorization Bearer only
  bool owner_access = false;  // the request token is the owner's
  // Token-file mode, no request token, and the session cookie holds a live owner token.
  std::optional<std::string> session_cookie;
  bool device = false;           // the bearer token passes the device check
  bool external_client = false;  // the bearer token is a live external-client credential
  // A GET whose query's "token" is the owner's: the page's first address. It authorizes
  // nothing (a token is never taken from the query), but is served from the owner's slots.
  bool owner_link = false;
  // A GET whose page cookie holds this run's page key: a file the owner's page asks for. It
  // authorizes nothing either, but is served from the page's slots.
  bool page_files = false;
  // The credential of the caller's token (the session cookie's, else the request token's).
  std::optional<access::TokenInfo> info;
  CallerScope scope = CallerScope::device;  // for "/rpc"

  bool authorized() const { return owner_access || session_cookie.has_value(); }
  // The request carries a credential that passes: the owner's, a session's or a device's.
  bool credentialed() const { return authorized() || device || external_client; }
  // Served from a pool of its own class: a credential that passes, the owner's first address
  // or the page's files. Anything else is the pool of requests without a credential.
  bool carries_credential() const { return credentialed() || owner_link || page_files; }
  // The request carries the owner's own token: the fixed token, or a lasting saved token.
  bool owner() const { return owner_access && scope == CallerScope::owner; }
  // The session cookie's token, else the request token.
  const std::string& token() const { return session_cookie ? *session_cookie : request_token; }
  // Who its page calls are for (HostCaller::owner): "web:" and its token's hash.
  std::string page_owner() const { return "web:" + access::hash(token()); }
};

// Who sent a request, from its head: the token file is read once for every check.
Caller classify(const Context& ctx, const Request& request, const std::string& peer);
// Whether the caller of a head carries a credential (`Caller::carries_credential`), a
// webhook's never; a head with nothing a credential could be in is answered without reading
// the token file.
bool head_carries_credential(const Context& ctx, const Request& head, const std::string& peer);

// What the route of a request takes of its body for this caller, decided from the head: all
// of it; none ("/rpc" without a credential is answered from its head alone); or it refuses
// the body as too large before reading it ("/rpc" of a paired device's session beyond
// kDeviceRpcBodyLimit). `length` is the body's announced length, as the reader took it.
enum class BodyUse : std::uint8_t { read, none, too_large };
BodyUse body_use(const Request& head, std::uint64_t length, const Caller& caller);

// Handles one request after it was read: the shared checks, then its route.
Outcome handle(const Context& ctx, const Request& request, const Caller& caller);

Reply health_route();
Reply bootstrap_route();
Reply manifest_route(const Context& ctx);
Reply session_route(const Context& ctx, const Caller& caller);
Reply asset_route(const Context& ctx, const Request& request);

Outcome open_session_route(const Context& ctx, const Request& request, const Caller& caller);
Outcome close_session_route(const Context& ctx, const Request& request, const Caller& caller);
Outcome pair_route(const Context& ctx, const Request& request, const Caller& caller);
Outcome client_pair_route(const Context& ctx, const Request& request, const Caller& caller);
Outcome account_pair_route(const Context& ctx, const Request& request, const Caller& caller);
// The native push routes of a phone app (push_routes.cpp); none for a request that is none of
// them.
std::optional<Outcome> native_push_route(const Context& ctx, const Request& request,
                                         const Caller& caller);
// Whether the caller is a phone app: an external-client credential, on the client listener or
// on a server with account pairing.
bool native_client(const Context& ctx, const Caller& caller);
Outcome client_sign_out_route(const Context& ctx, const Caller& caller);
Outcome hello_route(const Context& ctx, const Caller& caller);
Outcome device_events_route(const Context& ctx, const Request& request, const Caller& caller);
Outcome page_events_route(const Context& ctx, const Caller& caller);
Reply rpc_route(const Context& ctx, const Request& request, const Caller& caller);
// A device's Terminal routes (terminal_routes.cpp).
Outcome terminal_open_route(const Context& ctx, const Request& request, const Caller& caller);
Outcome terminal_read_route(const Context& ctx, const Request& request, const Caller& caller);
Outcome terminal_write_route(const Context& ctx, const Request& request, const Caller& caller);
Outcome terminal_resize_route(const Context& ctx, const Request& request, const Caller& caller);
Outcome terminal_end_route(const Context& ctx, const Request& request, const Caller& caller);
// The client API's routes (client_routes.cpp): views, new chats, mutations, result downloads;
// none for a request that is none of them.
std::optional<Outcome> client_route(const Context& ctx, const Request& request,
                                    const Caller& caller);
// The subscription sign-in routes (sign_in_routes.cpp): connections and sign-in attempts;
// none for a request that is none of them.
std::optional<Outcome> sign_in_route(const Context& ctx, const Request& request,
                                     const Caller& caller);

// A JSON answer of the owner routes (compact, "application/json").
Reply json_reply(std::string_view status, const vok_core::json::Value& body,
                 std::string extra = {});

// The 401 "token" answer of the owner routes.
inline Reply token_refused() {
  return plain(status::unauthorized, "token");
}

// Error text for a caller: credentials and other users' home folders replaced by
// "[redacted]".
std::string redact_for_caller(std::string_view text, std::string_view user_name);

}  // namespace vok_server::serve
