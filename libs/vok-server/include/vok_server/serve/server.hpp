// ClientServer: a running client server, and ClientListener, the loopback listener of mobile
// continuity that starts one.
//
// The server's event loop (Boost.Asio, one thread "vok-serve") accepts connections and runs
// a 250-millisecond tick (settling client mutations an earlier process left). Each accepted
// connection becomes one connection task on a kept thread ("vok-conn"): it reads the one
// request under the request time limit, answers it and closes, or stays as an event stream.
//
// Limits (the component's admission.hpp has the whole rule):
//   - connections whose heads are awaited hold places (96; 32 on a client listener), then each
//     caller's class takes slots of its own. A connection that finds no place is served only
//     when its head, read by the event loop, carries a credential; otherwise a client listener
//     drops it without a byte, and the runtime server writes "503 Service Unavailable" /
//     "connection limit reached" (giving the write 100 milliseconds), then drops it. A caller that
//     waits a second for a slot of its class in vain is answered that 503 too (a webhook a 429);
//   - an event stream gives its connection slot back and holds one of `stream_limit` stream
//     slots instead, so open pages never lock out ordinary requests; over that limit a stream
//     request is answered "503 Service Unavailable" / "stream limit reached".
//
// Releasing the ClientServer stops it: it stops accepting, cancels every connection task
// (host calls get their token cancelled, streams end) and waits for them, closes the
// listening socket and deletes a Unix socket's file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vok_os/sync/cancel.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_server/error.hpp"
#include "vok_server/serve/account_pairing.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/served_host.hpp"

namespace vok_server {
class PageAssets;
class SignInPort;
}  // namespace vok_server

namespace vok_server::serve {

class RelayedPeers;

// Single-token mode: one access token of the process proves the owner.
struct FixedToken {
  std::string token;
};
// How requests prove access: the fixed token, or the device access token file.
using Check = std::variant<FixedToken, access::Tokens>;

struct ServeOptions {
  // The host's ports (served_host.hpp): its methods and feed at least.
  ServedHost host;
  std::shared_ptr<const PageAssets> assets;  // none on a client listener
  Check check = FixedToken{};
  // The client listener's mark: its own connection limit, body limits, paths and refusals.
  bool client_listener = false;
  std::optional<std::string> entry_url;  // the user interface's entry address
  std::optional<std::string> route_id;   // the runtime's account route id
  // How a client signed in to the product account pairs ("/client/v1/account-pair"), in
  // token-file mode only; none answers it as unavailable.
  std::optional<AccountPairing> account_pairing{};
  std::size_t stream_limit = 64;
  // The whole request must arrive within the first, its head within the second.
  std::chrono::milliseconds request_time_limit{30'000};
  std::chrono::milliseconds head_time_limit{10'000};
  // How long a request without a credential (a webhook's, a pairing's) may take to send its
  // body once its head is in; a slower one is answered 408.
  std::chrono::milliseconds body_time_limit{5'000};
  // The subscription sign-ins a paired client may run (sign_in.hpp); none answers their
  // routes as unavailable. The server names itself to it by a listener id of its own.
  std::shared_ptr<SignInPort> sign_in;
  // The public HTTPS base a front door reaches this listener at ("https://<name>/"), offered
  // to webhook set-ups; none: only the listener's own loopback port is registered.
  std::optional<std::string> webhook_origin;
  // The addresses a TLS front door of this process notes for the connections it carries here
  // (relayed_peers.hpp): such a connection is counted by its phone's address.
  std::shared_ptr<RelayedPeers> relayed;
  // Tests fill the server's connection limit with it: this many places for connections whose
  // heads are awaited, none of which a newer connection takes (none: the server's own).
  std::optional<std::size_t> held_places{};
};

class ClientServer {
 public:
  // Starts serving `listener`. The address is the listener's as bound; with the fixed token
  // it is followed by "?token=<token>" ("http://127.0.0.1:<port>/?token=<token>") and
  // `token()` is that token; with the token file `token()` is empty.
  static ServerResult<ClientServer> start(Listener listener, ServeOptions options);

  ClientServer(ClientServer&&) noexcept;
  ClientServer& operator=(ClientServer&&) noexcept;
  ~ClientServer();

  const std::string& url() const;
  const std::string& token() const;
  std::uint16_t port() const;
  // Fires when serving ended on its own (its event loop failed or ran out of work), never
  // because the server was released; `failure` then says why (empty before).
  const vok_os::sync::CancelToken& ended() const;
  std::string failure() const;

  struct State;

 private:
  explicit ClientServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A fresh access token of the process: a random version-4 UUID as 32 lower-case hexadecimal
// digits (OpenSSL's random source).
ServerResult<std::string> make_process_token();

// The client listener of mobile continuity: a loopback TCP port, or a Unix socket that a
// local HTTPS front door forwards to (only with the token file).
struct ClientListener {
  std::string address;
  std::optional<std::string> route_id;
  std::optional<AccountPairing> account_pairing{};
  // The public origin webhooks reach this listener at (`ServeOptions::webhook_origin`).
  std::optional<std::string> webhook_origin{};
  // The front door's notes of its phones' addresses (`ServeOptions::relayed`).
  std::shared_ptr<RelayedPeers> relayed{};
  // The subscription sign-ins its external clients reach (`ServeOptions::sign_in`); served
  // only with account pairing, which gives the sign-ins their route id.
  std::shared_ptr<SignInPort> sign_in{};

  // The listener with account pairing set, and its route id set to the pairing's (both
  // replace earlier values).
  ClientListener with_account_pairing(AccountPairing pairing) && {
    route_id = pairing.route_id();
    account_pairing = std::move(pairing);
    return std::move(*this);
  }

  // Binds (loopback or a Unix socket), settles pending client mutations before accepting
  // (their failure is returned) and starts serving with the client-listener mark: without a
  // token file, one generated token is the only access.
  ServerResult<ClientServer> serve(ServedHost host, std::optional<access::Tokens> tokens) &&;
};

}  // namespace vok_server::serve
