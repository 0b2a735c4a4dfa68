// Where webhook traffic is admitted and where this runtime can be reached by it: the
// admission (`Ingress`) asked before any webhook request's body is read, the registry of live
// webhook listeners (`Listeners`, with the `ListenerLease` a serving listener holds), the rule
// for the base addresses a webhook may use (`webhook_base`), public network addresses
// (`public_address`), and two small helpers of the delivery handler (`now_ms`, `reply`).
//
// Admission, in two halves, so that requests without the secret cannot spend what verified
// senders need:
//   1. once a request's body is in (`admit`): the peer's bucket (8 tokens, refilled 4 a
//      second) for every peer with an address (Unix-socket clients, all one peer "unix"
//      behind a front door, have none), then one of the 8 permits, taken without waiting and
//      held until the request has been answered;
//   2. once its signature verified (`verified`): the peer's token is given back (a verified
//      sender, the program's own probe among them, is never slowed by its address), and a
//      delivery (not a preview) takes a token of the endpoint's bucket (8 tokens, refilled 4
//      a second, keyed by the route as sent) and then of the shared bucket (16 tokens,
//      refilled 8 a second).
// A bucket refills by its rate for the time elapsed (monotonic clock) up to its capacity and
// then gives one whole token or refuses. A refusal is answered 429 with "Retry-After: 1". The
// keyed buckets are held for at most 4,096 peers and 4,096 routes: full buckets are forgotten
// when that many are held, and a new key beyond them is refused. Without that bound an
// outsider posting from ever new addresses, or to ever new routes, would grow the host's
// memory without end.
//
// Listener registry: the number of live leases, the local TCP ports and the public origins
// registered, each counted by its leases; a lease undoes its registration when released.
//
// Thread safety: every function may be called from any thread at once; the admission mutex
// and the registry mutex are held only for their arithmetic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_core/result.hpp"
#include "vok_net/address.hpp"
#include "vok_net/public_only.hpp"
#include "vok_net/url.hpp"
#include "vok_os/sync/semaphore.hpp"
#include "vok_server/served_host.hpp"

namespace vok_connect::secrets {
class Secrets;
}  // namespace vok_connect::secrets

namespace vok_host::webhooks {

struct BucketShape {
  double capacity = 0;
  double per_second = 0;
};
inline constexpr BucketShape kSharedBucket{.capacity = 16, .per_second = 8};
inline constexpr BucketShape kPeerBucket{.capacity = 8, .per_second = 4};
inline constexpr BucketShape kEndpointBucket{.capacity = 8, .per_second = 4};
inline constexpr std::size_t kPermits = 8;
inline constexpr std::size_t kMostKeyedBuckets = 4096;

inline constexpr std::string_view kTooLong = "The webhook address is too long.";
inline constexpr std::string_view kNotABase =
    "Use an HTTPS base on port443 or this runtime's local listener, without credentials or "
    "another path.";

class Ingress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock`: the monotonic clock (a test's own; none: steady_clock).
  explicit Ingress(Clock clock = {});

  // A permit for one request from `peer` ("unix" or empty: no peer bucket) whose body is in,
  // held until the request has been answered; null when refused.
  std::shared_ptr<const void> admit(std::string_view peer);
  // The request from `peer` to `route` passed its signature: its peer token back, and for a
  // delivery (`preview` false) a token of the route's bucket and of the shared bucket; false
  // when those are spent (the delivery is refused with 429).
  bool verified(std::string_view peer, std::string_view route, bool preview);

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled{};
  };
  using Keyed = std::map<std::string, Bucket, std::less<>>;
  bool take(Bucket& bucket, const BucketShape& shape, std::chrono::steady_clock::time_point now);
  bool take_keyed(Keyed& buckets, std::string_view key, const BucketShape& shape,
                  std::chrono::steady_clock::time_point now);
  // Returns a peer's token (under the mutex).
  void give_back(std::string_view peer);

  Clock clock_;
  std::mutex mutex_;
  Bucket shared_;
  Keyed peers_;
  Keyed routes_;
  vok_os::sync::Semaphore permits_{kPermits};
};

class Listeners;

// One registration of a serving listener; releasing it undoes the registration.
class ListenerLease {
 public:
  ListenerLease(std::shared_ptr<Listeners> registry, std::uint16_t port,
                std::optional<std::string> origin);
  ~ListenerLease();
  ListenerLease(const ListenerLease&) = delete;
  ListenerLease& operator=(const ListenerLease&) = delete;

  const std::optional<std::string>& origin() const { return origin_; }
  std::uint16_t port() const { return port_; }

 private:
  std::shared_ptr<Listeners> registry_;
  std::uint16_t port_ = 0;
  std::optional<std::string> origin_;
};

// What the registry holds, as read under its lock.
struct ListenerView {
  std::uint64_t live = 0;
  std::map<std::uint16_t, std::uint64_t> ports;
  std::map<std::string, std::uint64_t> origins;
};

class Listeners : public std::enable_shared_from_this<Listeners> {
 public:
  // Registers a listener on `port` (0: none) with its public `origin` (a base that must pass
  // `webhook_base`; its origin is kept).
  vok_core::Expected<std::unique_ptr<ListenerLease>, std::string> lease(
      std::uint16_t port, std::optional<std::string_view> origin);
  ListenerView view() const;
  // The options the set-up offers: {"available", "base": sorted list of bases}.
  vok_core::json::Value options() const;

 private:
  friend class ListenerLease;
  void release(std::uint16_t port, const std::optional<std::string>& origin);
  mutable std::mutex mutex_;
  ListenerView state_;
};

// The webhook state one host keeps for its life.
struct State {
  Ingress ingress;
  std::shared_ptr<Listeners> listeners = std::make_shared<Listeners>();
  // When a refused, unverified request was last recorded for an endpoint.
  std::mutex refusals_mutex;
  std::map<std::string, std::uint64_t, std::less<>> refusals;

  // How the probe finds a webhook address's destinations, and the extra trust anchors of its
  // HTTPS client (empty: the system's); a test's own resolver and certificate authority.
  vok_net::Lookup lookup = vok_net::system_lookup();
  std::string probe_ca_file;
  // The store folder's encrypted secrets file, opened on first use when the host has no
  // secret store of its own (opening it costs its key's derivation; guarded by the secret
  // operations' mutex).
  std::shared_ptr<vok_connect::secrets::Secrets> file_secrets;
  // The connections' secrets as read once (guarded by the same mutex), so that a delivery does
  // not read and decrypt the secrets store each time. A connection's secret never changes (a
  // new set-up makes a new connection); they are held here only, never logged nor written
  // anywhere else, and forgotten all at once beyond kKeptSecrets.
  std::map<std::string, std::string, std::less<>> secrets;

  // Whether a refusal of `endpoint` at `now_ms` is to be recorded: none recorded in the 1,000
  // milliseconds before (the clock going back counts as no time passed).
  bool record_refusal(std::string_view endpoint, std::uint64_t now_ms);
};

// A base address a webhook may use: at most 4,096 bytes; an absolute URL without user name,
// password, query or fragment whose path is "/"; https with no port or port 443 (any host),
// or http on a loopback address literal (127.x.x.x or ::1, any port; a name never is).
vok_core::Expected<vok_net::Url, std::string> webhook_base(std::string_view text);
// The same rule for a parsed URL whose path is taken as "/".
vok_core::Expected<void, std::string> check_base_of(const vok_net::Url& url);

// False for the ranges no public webhook receiver has (see the source), true otherwise.
bool public_address(const vok_net::IpAddress& address);

// Milliseconds since the Unix epoch; fails before the epoch.
vok_core::Expected<std::uint64_t, std::string> now_ms();

// A delivery handler's answer: the status line and the compact JSON of `body`.
vok_core::Expected<vok_server::WebhookReply, std::string> reply(std::string_view status,
                                                                const vok_core::json::Value& body);

}  // namespace vok_host::webhooks
