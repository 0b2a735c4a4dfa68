// A stand-in for the user-interface host behind every port of ServedHost (`served()`):
// scripted method answers, a per-method scope table it checks the caller against as the host
// does, a real broadcast feed with a bounded backlog, Terminal routes a test gives devices,
// webhook admission a test switches, and records of what the server asked and who it said
// was calling. It serves no webhook delivery and no client API beyond the mutation counter:
// those slots refuse as a host without them is served. Shared by the unit and end-to-end tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_server/broadcast_feed.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/served_host.hpp"

namespace vok_server::testing {

namespace json = vok_core::json;

class FakeHost : public HostMethods,
                 public HostFeed,
                 public WebhookPort,
                 public TerminalPort,
                 public ClientApiPort,
                 public std::enable_shared_from_this<FakeHost> {
 public:
  using Answer = std::function<vok_core::Expected<json::Value, HostError>(
      std::string_view, const json::Value&, const vok_os::sync::CancelToken&)>;

  // `ring` is how many events a subscriber may fall behind; `backlog` how many are kept for
  // replay.
  explicit FakeHost(std::size_t ring = 256, std::size_t backlog = 64)
      : backlog_limit_(backlog), sender_(vok_os::sync::Broadcast<FeedEvent>::channel(ring)) {}

  // Methods a paired device may call; every other method needs the owner.
  std::set<std::string, std::less<>> device_methods = {"chat_send", "sessions", "hello"};

  // Answers every call unless replaced: {"method": ..., "params": ...}.
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }

  vok_core::Expected<json::Value, HostError> call(
      const HostCaller& caller, std::string_view method, json::Value params,
      const vok_os::sync::CancelToken& cancel) override {
    if (caller.scope < scope_of(method))
      return std::unexpected(HostError("a paired device may not call this method"));
    Answer a;
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(std::string(method), params);
      callers_.push_back(caller);
      a = answer_;
    }
    ++in_call;
    auto result = a ? a(method, params, cancel)
                    : vok_core::Expected<json::Value, HostError>(
                          json::Value{{"method", std::string(method)}, {"params", params}});
    --in_call;
    return result;
  }

  CallerScope scope_of(std::string_view method) const {
    return device_methods.contains(method) ? CallerScope::device : CallerScope::owner;
  }

  std::unique_ptr<FeedSubscription> subscribe() override {
    std::lock_guard lock(mutex_);
    ++subscriptions_;
    subscribed_.notify_all();
    return std::make_unique<Subscription>(*this, sender_->subscribe());
  }

  // Counts the callers' open streams: each slot counts itself out when it goes.
  std::shared_ptr<const void> open_stream(std::string_view caller) override {
    std::lock_guard lock(mutex_);
    ++streams_[std::string(caller)];
    subscribed_.notify_all();
    return std::make_shared<const StreamSlot>(*this, std::string(caller));
  }

  // Waits until exactly `n` streams of `caller` are open.
  void wait_for_streams(const std::string& caller, int n) {
    std::unique_lock lock(mutex_);
    subscribed_.wait(lock, [&] { return streams_[caller] == n; });
  }

  // Waits until exactly `n` subscriptions are open.
  void wait_for_subscriptions(int n) {
    std::unique_lock lock(mutex_);
    subscribed_.wait(lock, [&] { return subscriptions_ == n; });
  }

  std::optional<std::vector<FeedEvent>> replay_after(std::uint64_t after) override {
    if (on_replay) on_replay();
    std::lock_guard lock(mutex_);
    if (after > seq_) return std::nullopt;
    if (!backlog_.empty() && after + 1 < backlog_.front().first) return std::nullopt;
    if (backlog_.empty() && after < seq_) return std::nullopt;
    std::vector<FeedEvent> out;
    for (const auto& [seq, event] : backlog_)
      if (seq > after) out.push_back(event);
    return out;
  }

  json::Value manifest(std::string_view title) override {
    return json::Value{{"name", std::string(title)}, {"theme_color", "#112233"}};
  }

  bool has_orchestration() const override { return orchestration; }

  vok_core::Expected<std::uint64_t, HostError> client_mutation_counter(std::string_view,
                                                                       std::string_view) override {
    return mutation_counter.load();
  }

  bool client_owns_terminal(std::string_view device, std::string_view terminal) override {
    if (on_owns_terminal) on_owns_terminal();
    std::lock_guard lock(mutex_);
    return terminal_owners_.contains(std::string(device) + "/" + std::string(terminal));
  }

  // A route a device owns (own_terminal) resolves to a Terminal reference of run "g1".
  vok_core::Expected<json::Value, HostError> client_terminal_ref(
      std::string_view device, std::string_view route, std::string_view generation) override {
    std::lock_guard lock(mutex_);
    if (!terminal_owners_.contains(std::string(device) + "/" + std::string(route))) {
      for (const auto& owned : terminal_owners_)
        if (owned.ends_with("/" + std::string(route)))
          return std::unexpected(HostError("that project Terminal belongs to another device"));
      return std::unexpected(HostError("that project Terminal route ended"));
    }
    if (generation != "g1")
      return std::unexpected(HostError("that project Terminal generation changed"));
    return json::Value{{"location", {{"runtime", "r"}, {"project", "p"}, {"session", ""}}},
                       {"kind", "terminal"},
                       {"id", "term-" + std::string(route)},
                       {"authority", {{"scope", "project"}, {"route", std::string(route)}}}};
  }

  void forget_client_terminal_routes(std::string_view device) override {
    std::lock_guard lock(mutex_);
    forgotten_.emplace_back(device);
  }

  std::shared_ptr<const void> admit_webhook_request(std::string_view, std::string_view) override {
    ++webhook_admissions;
    if (!admit_webhooks) return nullptr;
    return std::make_shared<const bool>(true);
  }
  vok_core::Expected<std::shared_ptr<const void>, HostError> register_webhook_listener(
      std::uint16_t, const std::optional<std::string>&) override {
    return std::shared_ptr<const void>();
  }
  vok_core::Expected<WebhookReply, HostError> receive_webhook(
      std::string_view, std::string_view, const std::vector<std::pair<std::string, std::string>>&,
      std::string_view, const vok_os::sync::CancelToken&) override {
    if (webhook_reply) return webhook_reply();
    return std::unexpected(HostError("webhooks are not served here"));
  }

  vok_core::Expected<void, HostError> resume_client_mutations(
      const vok_os::sync::CancelToken&) override {
    return {};
  }
  vok_core::Expected<json::Value, HostError> client_view(
      ClientView, std::string_view, const vok_os::sync::CancelToken&) override {
    return std::unexpected(not_served());
  }
  vok_core::Expected<std::optional<json::Value>, HostError> client_agent_conversations(
      std::string_view, std::string_view) override {
    return std::unexpected(not_served());
  }
  vok_core::Expected<json::Value, HostError> client_models(
      std::string_view, const vok_os::sync::CancelToken&) override {
    return std::unexpected(not_served());
  }
  vok_core::Expected<json::Value, ChatCreateFailure> create_client_chat(
      std::string_view, std::string_view, std::string_view,
      const std::optional<vok_protocol::ModelSelection>&,
      const vok_os::sync::CancelToken&) override {
    return std::unexpected(ChatCreateFailure{ChatCreateFailure::Kind::internal, not_served()});
  }
  vok_core::Expected<vok_protocol::MutationReceipt, MutationFailure> apply_client_mutation(
      std::string_view, const vok_protocol::MutationRequest&,
      const vok_os::sync::CancelToken&) override {
    return std::unexpected(MutationFailure{MutationFailure::Kind::internal, not_served()});
  }
  vok_core::Expected<ResultFile, ResultFailure> client_result_file(std::string_view,
                                                                   std::string_view,
                                                                   std::uint64_t) override {
    return std::unexpected(ResultFailure{ResultFailure::Kind::store, not_served()});
  }

  // Every port, for the server's options.
  ServedHost served() { return ServedHost::of(shared_from_this()); }

  // Sends an event with the next seq (the given members added); returns its seq.
  std::uint64_t emit(json::Value event) {
    std::lock_guard lock(mutex_);
    const std::uint64_t seq = ++seq_;
    json::Value full{{"seq", seq}};
    for (auto& [k, v] : event.items()) full[k] = v;
    auto shared = std::make_shared<const json::Value>(std::move(full));
    backlog_.emplace_back(seq, shared);
    if (backlog_.size() > backlog_limit_) backlog_.pop_front();
    if (sender_) sender_->send(shared);
    return seq;
  }
  // Sends a raw event as given (no seq added), without keeping it.
  void emit_raw(json::Value event) {
    std::lock_guard lock(mutex_);
    if (sender_) sender_->send(std::make_shared<const json::Value>(std::move(event)));
  }
  // Ends the feed: subscribers see it closed.
  void close_feed() {
    std::lock_guard lock(mutex_);
    sender_.reset();
  }
  void own_terminal(const std::string& device, const std::string& terminal) {
    std::lock_guard lock(mutex_);
    terminal_owners_.insert(device + "/" + terminal);
  }

  std::vector<std::pair<std::string, json::Value>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Who the server said was calling, one per call that passed the scope check.
  std::vector<HostCaller> callers() const {
    std::lock_guard lock(mutex_);
    return callers_;
  }
  std::vector<std::string> forgotten() const {
    std::lock_guard lock(mutex_);
    return forgotten_;
  }

  // Hooks run at the start of replay_after and client_owns_terminal (set before serving).
  std::function<void()> on_replay;
  std::function<void()> on_owns_terminal;
  // The answer of every webhook delivery when set (set before serving); unset, none is served.
  std::function<vok_core::Expected<WebhookReply, HostError>()> webhook_reply;

  std::atomic<bool> orchestration{false};
  std::atomic<bool> admit_webhooks{true};
  std::atomic<int> webhook_admissions{0};
  std::atomic<std::uint64_t> mutation_counter{0};
  std::atomic<int> in_call{0};

 private:
  static HostError not_served() { return HostError("the client API is not served here"); }

  // A subscription that counts itself out when it goes.
  class Subscription final : public BroadcastFeedSubscription {
   public:
    Subscription(FakeHost& host, Receiver receiver)
        : BroadcastFeedSubscription(std::move(receiver)), host_(host) {}
    ~Subscription() override {
      std::lock_guard lock(host_.mutex_);
      --host_.subscriptions_;
      host_.subscribed_.notify_all();
    }

   private:
    FakeHost& host_;
  };

  class StreamSlot {
   public:
    StreamSlot(FakeHost& host, std::string caller) : host_(host), caller_(std::move(caller)) {}
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;
    ~StreamSlot() {
      std::lock_guard lock(host_.mutex_);
      --host_.streams_[caller_];
      host_.subscribed_.notify_all();
    }

   private:
    FakeHost& host_;
    std::string caller_;
  };

  mutable std::mutex mutex_;
  std::condition_variable subscribed_;
  int subscriptions_ = 0;
  std::map<std::string, int> streams_;
  Answer answer_;
  std::vector<std::pair<std::string, json::Value>> calls_;
  std::vector<HostCaller> callers_;
  std::vector<std::string> forgotten_;
  std::set<std::string> terminal_owners_;
  std::size_t backlog_limit_;
  std::deque<std::pair<std::uint64_t, FeedEvent>> backlog_;
  std::uint64_t seq_ = 0;
  std::optional<vok_os::sync::Broadcast<FeedEvent>::Sender> sender_;
};

}  // namespace vok_server::testing
