// Webhook admission, the listener registry and the address rules (see webhook_ingress.hpp).
//
// The keyed buckets keep the cost of a flood of new peers or routes bounded: each admission
// touches at most two map entries, and forgetting full buckets runs only when the map is at
// its bound and then removes at least the entries that refilled, so its cost is spread over
// the admissions that filled it. A bucket that is full again has no state worth keeping (a
// new one starts full).
#include "vok_host/webhook_ingress.hpp"
#include "vok_core/time/now.hpp"

#include <algorithm>
#include <chrono>

#include "vok_core/json/value.hpp"

namespace vok_host::webhooks {

namespace {

using Instant = std::chrono::steady_clock::time_point;

constexpr std::size_t kMostBaseBytes = 4096;
// One endpoint's routes are at most this long; longer ones share one bucket (they name none):
// an outsider's long routes would otherwise each keep a key of any length it chose in memory.
constexpr std::size_t kMostRouteKey = 128;

// Adds the tokens earned since the last refill, up to the capacity: at 2 tokens a second and a
// capacity of 10, a bucket holding 3 holds 8 after 2.5 seconds and 10 after 5. An instant earlier
// than the stored one earns nothing and does not move it back, so no stretch of time is credited
// twice.
void refill(double& tokens, Instant& refilled, const BucketShape& shape, Instant now) {
  const double elapsed =
      now > refilled ? std::chrono::duration<double>(now - refilled).count() : 0.0;
  tokens = std::min(tokens + elapsed * shape.per_second, shape.capacity);
  refilled = std::max(refilled, now);
}

bool loopback_literal(const vok_net::Url& url) {
  const std::string& host = url.host();
  if (host == "[::1]") return true;
  const auto address = vok_net::IpAddress::parse(host);
  return address && address->family == vok_net::IpAddress::Family::v4 && address->bytes[0] == 127;
}

}  // namespace

Ingress::Ingress(Clock clock) : clock_(std::move(clock)) {
  // The fallback has to be in place before the shared bucket is stamped, because that calls the
  // clock.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  shared_ = Bucket{.tokens = kSharedBucket.capacity, .refilled = clock_()};
}

bool Ingress::take(Bucket& bucket, const BucketShape& shape, Instant now) {
  refill(bucket.tokens, bucket.refilled, shape, now);
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

// A key seen for the first time starts with a full bucket. At the bound, a new key is refused if
// no bucket has refilled, while keys already in the map are still served.
bool Ingress::take_keyed(Keyed& buckets, std::string_view key, const BucketShape& shape,
                         Instant now) {
  auto found = buckets.find(key);
  if (found == buckets.end()) {
    if (buckets.size() >= kMostKeyedBuckets) {
      for (auto it = buckets.begin(); it != buckets.end();) {
        // Stored counts are only as recent as their last use, so each is brought up to now before
        // it is judged full.
        refill(it->second.tokens, it->second.refilled, shape, now);
        it = it->second.tokens >= shape.capacity ? buckets.erase(it) : std::next(it);
      }
      if (buckets.size() >= kMostKeyedBuckets) return false;
    }
    found =
        buckets.emplace(std::string(key), Bucket{.tokens = shape.capacity, .refilled = now}).first;
  }
  return take(found->second, shape, now);
}

// Takes the peer's token first, then a permit; null means refused. An empty peer or "unix" has no
// bucket but still needs a permit. The returned pointer owns the permit, so it must be kept for as
// long as the request should count.
std::shared_ptr<const void> Ingress::admit(std::string_view peer) {
  const Instant now = clock_();
  std::lock_guard lock(mutex_);
  if (!peer.empty() && peer != "unix" && !take_keyed(peers_, peer, kPeerBucket, now))
    return nullptr;
  auto permit = permits_.try_acquire();
  if (!permit) {
    give_back(peer);  // nothing of this request was served
    return nullptr;
  }
  return std::make_shared<const vok_os::sync::Semaphore::Permit>(std::move(*permit));
}

// Runs with mutex_ held by the caller. The bucket may have been swept since the token was taken;
// nothing is owed then, as the peer's next one starts full.
void Ingress::give_back(std::string_view peer) {
  if (peer.empty() || peer == "unix") return;
  const auto found = peers_.find(peer);
  if (found != peers_.end())
    found->second.tokens = std::min(found->second.tokens + 1, kPeerBucket.capacity);
}

bool Ingress::verified(std::string_view peer, std::string_view route, bool preview) {
  const Instant now = clock_();
  std::lock_guard lock(mutex_);
  give_back(peer);
  if (preview) return true;
  // The endpoint's own bucket is asked first, so an endpoint over its rate does not draw on the
  // shared one.
  if (!take_keyed(routes_, route.size() <= kMostRouteKey ? route : std::string_view{},
                  kEndpointBucket, now))
    return false;
  return take(shared_, kSharedBucket, now);
}

ListenerLease::ListenerLease(std::shared_ptr<Listeners> registry, std::uint16_t port,
                             std::optional<std::string> origin)
    : registry_(std::move(registry)), port_(port), origin_(std::move(origin)) {}

ListenerLease::~ListenerLease() {
  if (registry_) registry_->release(port_, origin_);
}

vok_core::Expected<std::unique_ptr<ListenerLease>, std::string> Listeners::lease(
    std::uint16_t port, std::optional<std::string_view> origin) {
  std::optional<std::string> kept;
  // The origin is checked before anything is counted, so a refused one leaves the registry
  // unchanged. Its parsed form is the key, and the lease keeps the same text for its release.
  if (origin) kept = VOK_TRY(webhook_base(*origin)).origin();
  {
    std::lock_guard lock(mutex_);
    ++state_.live;
    // Port 0 counts as a live listener but is not listed as an address.
    if (port != 0) ++state_.ports[port];
    if (kept) ++state_.origins[*kept];
  }
  return std::make_unique<ListenerLease>(shared_from_this(), port, std::move(kept));
}

void Listeners::release(std::uint16_t port, const std::optional<std::string>& origin) {
  std::lock_guard lock(mutex_);
  if (state_.live > 0) --state_.live;
  // The last holder erases the entry, since readers take presence in the map as being live: two
  // leases on one port go from 2 to 1, then to no entry. A port 0 lease finds nothing here.
  const auto drop = [](auto& counts, const auto& key) {
    const auto found = counts.find(key);
    if (found == counts.end()) return;
    if (found->second <= 1)
      counts.erase(found);
    else
      --found->second;
  };
  drop(state_.ports, port);
  if (origin) drop(state_.origins, *origin);
}

// Returns a copy, so callers can read it without the lock.
ListenerView Listeners::view() const {
  std::lock_guard lock(mutex_);
  return state_;
}

vok_core::json::Value Listeners::options() const {
  std::vector<std::string> bases;
  bool available = false;
  {
    std::lock_guard lock(mutex_);
    available = state_.live != 0;
    for (const auto& [origin, count] : state_.origins) bases.push_back(origin + "/");
    for (const auto& [port, count] : state_.ports)
      bases.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
  }
  // Sorted as text over origins and ports together: port 10000 comes before port 9000.
  std::sort(bases.begin(), bases.end());
  vok_core::json::Value out = vok_core::json::Value::object();
  out["available"] = available;
  out["base"] = std::move(bases);
  return out;
}

bool State::record_refusal(std::string_view endpoint, std::uint64_t now) {
  std::lock_guard lock(refusals_mutex);
  auto found = refusals.find(endpoint);
  // Starting from 0 lets an endpoint's first refusal through at any real clock time. After one
  // recorded at 5000, 5400 is dropped and 6000 recorded; dropped ones do not move the mark, so a
  // steady stream still records.
  if (found == refusals.end()) found = refusals.emplace(std::string(endpoint), 0).first;
  const std::uint64_t elapsed = now > found->second ? now - found->second : 0;
  if (elapsed < 1000) return false;
  found->second = now;
  return true;
}

// Leaves the path alone, because the probe passes a full endpoint address; webhook_base adds the
// path rule. HTTPS is held to port 443, while plain HTTP may use any port but only on a loopback
// literal.
vok_core::Expected<void, std::string> check_base_of(const vok_net::Url& url) {
  if (url.has_credentials() || url.has_query() || url.has_fragment())
    return std::unexpected(std::string(kNotABase));
  if (url.scheme() == "https" && (!url.port() || *url.port() == 443)) return {};
  if (url.scheme() == "http" && loopback_literal(url)) return {};
  return std::unexpected(std::string(kNotABase));
}

vok_core::Expected<vok_net::Url, std::string> webhook_base(std::string_view text) {
  if (text.size() > kMostBaseBytes) return std::unexpected(std::string(kTooLong));
  vok_net::Url url = VOK_TRY(vok_net::Url::parse(text));
  if (url.path() != "/") return std::unexpected(std::string(kNotABase));
  VOK_TRY(check_base_of(url));
  return url;
}

bool public_address(const vok_net::IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == vok_net::IpAddress::Family::v4) {
    const auto in = [&](std::uint8_t a, std::uint8_t bits_b, std::uint8_t mask_b) {
      return b[0] == a && (b[1] & mask_b) == bits_b;
    };
    if (b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224) return false;
    if (in(100, 64, 0xC0) || in(169, 254, 0xFF) || in(172, 16, 0xF0) || in(192, 168, 0xFF) ||
        in(198, 18, 0xFE))
      return false;
    if (b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) return false;
    if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
    if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
    return true;
  }
  // Being outside this range already rules out ::1, link-local, unique local and multicast
  // addresses, so they need no lines of their own.
  if ((b[0] & 0xE0) != 0x20) return false;         // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x02) return false;  // 2002::/16
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] <= 0x01) return false;                  // 2001::/23
  if (b[0] == 0x3f && b[1] == 0xff) return false;                                  // 3fff::/16
  return true;
}

vok_core::Expected<std::uint64_t, std::string> now_ms() {
  const std::uint64_t ms = vok_core::time::now_ms();
  if (ms == 0) return std::unexpected(std::string("the clock is before 1970"));
  return ms;
}

vok_core::Expected<vok_server::WebhookReply, std::string> reply(std::string_view status,
                                                                const vok_core::json::Value& body) {
  // A body that cannot be serialised becomes an error value, as callers test the result and do not
  // catch.
  try {
    return vok_server::WebhookReply{.status = std::string(status), .body = body.dump()};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vok_host::webhooks
