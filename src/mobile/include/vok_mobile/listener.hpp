// The mobile listener: the runtime's client API server for phones on a loopback port, and,
// unless the runtime is published behind a public HTTPS origin (`Exposure`), the local TLS
// front door that carries phone connections from the computer's Wi-Fi, LAN and Tailscale
// addresses to it. It keeps "mobile-owner.json" (`MobileOwner`), the account whose phones may
// connect, and cuts those phones off (every token and link of the client scope) when the owner
// changes.
//
//   start(route, subject)  the account-paired listener; the same owner running: nothing
//                          changes; anything else running is stopped first
//   open(route)            a plain listener for local use when nothing runs
//   reach                  the public origin (exposure), else the front door's pinned reach
//   revoke_clients         with an owner file: revoke the client scope, delete the file
//   stop                   nothing runs afterwards
//
// `start`, `open`, `reach` and `stop` are serialised by one lock; `revoke_clients` takes none
// (the token file's own lock serialises token changes). The loopback port is remembered in
// "mobile-client-port" from 8421, the front door's in "mobile-lan-port" from 8423.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vok_account/pairing.hpp"
#include "vok_mobile/error.hpp"
#include "vok_mobile/lan/front.hpp"
#include "vok_mobile/reach.hpp"
#include "vok_net/url.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_server/served_host.hpp"

namespace vok_mobile {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void attach_host(vok_server::ServedHost host) = 0;
  // Stops, then forgets the host, so that the host can end once nothing else holds it.
  virtual void detach_host() = 0;
  virtual MobileResult<void> start(const std::string& route_id, const std::string& subject) = 0;
  virtual MobileResult<void> open(const std::string& route_id) = 0;
  virtual MobileResult<Reach> reach() = 0;
  virtual MobileResult<void> revoke_clients() = 0;
  virtual void stop() = 0;
};

// The runtime published behind a public HTTPS origin, its client server on a loopback address.
struct Exposure {
  vok_net::Url origin;
  std::string listen{};  // "127.0.0.1:8421"
};

// With an owner file: every token and link of the client scope revoked, then the file deleted
// (a missing file counts as deleted); the revocation's error first, else the deletion's.
MobileResult<void> revoke_clients(const vok_server::access::Tokens& tokens,
                                  const std::filesystem::path& owner_path);

// The loopback client server on the remembered port "mobile-client-port" (from 8421).
MobileResult<vok_server::serve::ClientServer> serve_loopback(
    const vok_server::serve::ClientListener& listener, const std::filesystem::path& store,
    const vok_server::ServedHost& host, const vok_server::access::Tokens& tokens);

class RuntimeListener final : public Listener {
 public:
  RuntimeListener(vok_server::access::Tokens tokens, std::filesystem::path store,
                  std::optional<Exposure> exposure, lan::FrontOptions front = {},
                  std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> verifier = {},
                  std::shared_ptr<vok_server::SignInPort> sign_in = {});
  ~RuntimeListener() override;

  void attach_host(vok_server::ServedHost host) override;
  void detach_host() override;
  MobileResult<void> start(const std::string& route_id, const std::string& subject) override;
  MobileResult<void> open(const std::string& route_id) override;
  MobileResult<Reach> reach() override;
  MobileResult<void> revoke_clients() override;
  void stop() override;

  // The loopback client server's port while one runs.
  std::optional<std::uint16_t> client_port();

 private:
  struct Active;
  MobileResult<vok_server::ServedHost> host() const;

  const vok_server::access::Tokens tokens_;
  const std::filesystem::path store_;
  const std::filesystem::path owner_path_;
  const std::optional<Exposure> exposure_;
  const lan::FrontOptions front_options_;
  // The verifier of the phone app's account pairing, for the client server's account pairing
  // settings.
  const std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> verifier_;
  // The subscription sign-ins the account's phone app reaches while the account pairs it.
  const std::shared_ptr<vok_server::SignInPort> sign_in_;
  mutable std::mutex host_lock_;
  std::optional<vok_server::ServedHost> host_;
  std::mutex active_lock_;
  std::unique_ptr<Active> active_;
};

// Mobile continuity not configured: nothing starts, but the phones of an earlier owner can
// still be cut off.
class DisabledListener final : public Listener {
 public:
  DisabledListener(vok_server::access::Tokens tokens, std::filesystem::path owner_path)
      : tokens_(std::move(tokens)), owner_path_(std::move(owner_path)) {}

  void attach_host(vok_server::ServedHost) override {}
  void detach_host() override {}
  MobileResult<void> start(const std::string&, const std::string&) override;
  MobileResult<void> open(const std::string&) override { return {}; }
  MobileResult<Reach> reach() override;
  MobileResult<void> revoke_clients() override;
  void stop() override {}

 private:
  const vok_server::access::Tokens tokens_;
  const std::filesystem::path owner_path_;
};

}  // namespace vok_mobile
