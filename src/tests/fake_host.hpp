// The host's methods and feed for the window's tests (the ports the window reaches, `served`):
// answers a few methods from a table, records every call with who the bridge said was calling,
// and has an event feed the test sends into. No orchestration; no stream keeps anything.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_server/broadcast_feed.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/served_host.hpp"

namespace vok_desktop_test {

struct Call {
  std::string method;
  vok_core::json::Value params;
  vok_server::HostCaller caller;
};

class FakeHost final : public vok_server::HostMethods,
                       public vok_server::HostFeed,
                       public std::enable_shared_from_this<FakeHost> {
 public:
  explicit FakeHost(std::size_t backlog = 16)
      : feed_(vok_os::sync::Broadcast<vok_server::FeedEvent>::channel(backlog)) {}

  // "echo" answers its params; "fail" (and "chat_read" of the chat "fail") fails with a cause;
  // "wait" waits for cancellation; "hello" answers a small hello; anything else answers {"method":
  // name}.
  vok_core::Expected<vok_core::json::Value, vok_server::HostError> call(
      const vok_server::HostCaller& caller, std::string_view method, vok_core::json::Value params,
      const vok_os::sync::CancelToken& cancel) override {
    {
      std::lock_guard lock(lock_);
      calls_.push_back(Call{std::string(method), params, caller});
    }
    if (method == "echo") return params;
    if (method == "fail" ||
        (method == "chat_read" && params.is_object() && params.value("session", "") == "fail"))
      return std::unexpected(vok_server::HostError("the chat is gone", {"no such session"}));
    if (method == "wait") {
      (void)cancel.sleep_for(std::chrono::hours(1));
      return std::unexpected(vok_server::HostError("cancelled"));
    }
    return vok_core::json::Value{{"method", std::string(method)}};
  }
  std::unique_ptr<vok_server::FeedSubscription> subscribe() override {
    return std::make_unique<vok_server::BroadcastFeedSubscription>(feed_.subscribe());
  }
  std::optional<std::vector<vok_server::FeedEvent>> replay_after(std::uint64_t) override {
    return std::vector<vok_server::FeedEvent>{};
  }
  vok_core::json::Value manifest(std::string_view title) override {
    return vok_core::json::Value{{"name", std::string(title)}, {"theme_color", "#335eb7"}};
  }
  bool has_orchestration() const override { return false; }
  std::shared_ptr<const void> open_stream(std::string_view) override { return nullptr; }

  // The window's ports: these methods and this feed.
  std::shared_ptr<const vok_server::ServedHost> served() {
    return std::make_shared<const vok_server::ServedHost>(
        vok_server::ServedHost{.methods = shared_from_this(),
                               .feed = shared_from_this(),
                               .webhooks = nullptr,
                               .terminals = nullptr,
                               .client = nullptr});
  }

  // Sends one event {"seq": n, "kind": kind, ...} into the feed.
  void send(vok_core::json::Value event) {
    feed_.send(std::make_shared<const vok_core::json::Value>(std::move(event)));
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(lock_);
    return calls_;
  }

 private:
  vok_os::sync::Broadcast<vok_server::FeedEvent>::Sender feed_;
  mutable std::mutex lock_;
  std::vector<Call> calls_;
};

}  // namespace vok_desktop_test
