// A host with nothing to say, for the listener's tests: every method answers {}, the feed is
// empty and nothing else is served.
#pragma once

#include <memory>

#include "vok_core/json/value.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_server/broadcast_feed.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/served_host.hpp"

namespace mobile_test {

// Fills a served host's methods and feed roles with one object that needs no setup. Calls and
// manifests ignore their arguments, and each subscription is a new receiver on the channel behind
// sender_, into which the class itself sends nothing.
class QuietHost final : public vok_server::HostMethods, public vok_server::HostFeed {
 public:
  vok_core::Expected<vok_core::json::Value, vok_server::HostError> call(
      const vok_server::HostCaller&, std::string_view, vok_core::json::Value,
      const vok_os::sync::CancelToken&) override {
    return vok_core::json::Value::object();
  }
  vok_core::json::Value manifest(std::string_view) override {
    return vok_core::json::Value::object();
  }
  bool has_orchestration() const override { return false; }
  std::unique_ptr<vok_server::FeedSubscription> subscribe() override {
    return std::make_unique<vok_server::BroadcastFeedSubscription>(sender_.subscribe());
  }
  // The optional is engaged but its list is empty: a caller sees a replay that worked and held no
  // events, not a replay that was refused.
  std::optional<std::vector<vok_server::FeedEvent>> replay_after(std::uint64_t) override {
    return std::vector<vok_server::FeedEvent>{};
  }
  std::shared_ptr<const void> open_stream(std::string_view) override { return nullptr; }

 private:
  // A member, so that the channel keeps a sender for as long as the host lives.
  vok_os::sync::Broadcast<vok_server::FeedEvent>::Sender sender_ =
      vok_os::sync::Broadcast<vok_server::FeedEvent>::channel(16);
};

// Both pointers share one QuietHost, which lives until the last of them is released.
inline vok_server::ServedHost quiet_host() {
  auto host = std::make_shared<QuietHost>();
  return vok_server::ServedHost{
      .methods = host, .feed = host, .webhooks = nullptr, .terminals = nullptr, .client = nullptr};
}

}  // namespace mobile_test
