// The router: Conversations::call. It keeps no state and takes no lock; handlers take their own.
//
// Order of one call: the method's row (rows.hpp: the exact name, else the prefix family it
// starts with), the admission of the caller by the row (a window-only method, the scope, the
// private "_" members), the held-chat route (held/route.hpp: what belongs to a chat or a
// computer elsewhere, and the refusals while a held chat is shown), then the row's answer. A method
// without a row is "unknown method `{method}`".
#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "client/api.hpp"
#include "conversations.hpp"
#include "feature_rows.hpp"
#include "held/held.hpp"
#include "held/route.hpp"
#include "params.hpp"
#include "ports.hpp"
#include "resource/call.hpp"
#include "resource/family.hpp"
#include "served.hpp"
#include "stop.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/release.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/resource.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/host.hpp"
#include "vok_host/open.hpp"
#include "vok_host/setup.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/served_host.hpp"

namespace vok_host {

namespace {

// What a handler reaches, over the registry.
Context context_of(Conversations& conversations) {
  return Context(conversations);
}

}  // namespace

Host::Host(std::shared_ptr<Conversations> conversations)
    : conversations_(std::move(conversations)),
      served_(std::make_unique<Served>(context_of(*conversations_).feed,
                                       context_of(*conversations_).ui())) {}

Host::~Host() = default;

vok_core::Expected<Value, HostError> Host::call(const vok_server::HostCaller& caller,
                                                std::string_view method, Value params,
                                                const CancelToken& cancel) {
  // Params may be large (a page may send anything): freed element by element on every way out.
  const vok_core::json::Released released(params);
  const rows::Row* row = rows::find(method);
  if (auto refusal = rows::admit(row, caller, params)) return fail(*refusal);
  // The held-chat route first: it carries what belongs to a chat or a computer elsewhere and
  // refuses, while the window shows a held chat, what it cannot route; else the row answers.
  if (auto routed = held::route(context_of(*conversations_), row, method, params, cancel))
    return std::move(*routed);
  if (!row) return fail(fmt::format("unknown method `{}`", method));
  return rows::answer(*row, method, context_of(*conversations_), params, cancel);
}

std::unique_ptr<vok_server::FeedSubscription> Host::subscribe() {
  return served_->subscribe();
}

std::optional<std::vector<FeedEvent>> Host::replay_after(std::uint64_t after) {
  return served_->replay_after(after);
}

Value Host::manifest(std::string_view title) {
  return served_->manifest(title);
}

std::shared_ptr<const void> Host::open_stream(std::string_view caller) {
  if (caller.empty()) return nullptr;
  auto subscribers = context_of(*conversations_).resources().shared_subscribers();
  subscribers->stream_opened(caller);
  // The slot: its end is the stream's.
  class Held {
   public:
    Held(std::shared_ptr<ResourceSubscribers> subscribers, std::string caller)
        : subscribers_(std::move(subscribers)), caller_(std::move(caller)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { subscribers_->stream_ended(caller_); }

   private:
    std::shared_ptr<ResourceSubscribers> subscribers_;
    std::string caller_;
  };
  return std::make_shared<const Held>(std::move(subscribers), std::string(caller));
}

bool Host::stop(std::uint64_t grace_ms, const CancelToken& cancel) {
  // Beyond the signed count a grace is as good as endless, which the stop reads as no limit.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return StopSequence(context_of(*conversations_))
      .run(std::chrono::milliseconds(std::min(grace_ms, kLongest)), cancel);
}

bool Host::shows_held_chat() const {
  return held::shown_held(context_of(*conversations_)).has_value();
}

bool Host::has_orchestration() const {
  return true;  // every project has an orchestrator, made on first use
}

vok_server::ServedHost Host::served() {
  return vok_server::ServedHost{.methods = shared_from_this(),
                                .feed = shared_from_this(),
                                .webhooks = webhook_port(conversations_),
                                .terminals = resource::terminal_port(conversations_),
                                .client = client::client_port(conversations_),
                                .native_push = native_push_port(conversations_)};
}

const std::shared_ptr<Feed>& Host::feed() const {
  return context_of(*conversations_).feed;
}

std::shared_ptr<Host> open_host(Interaction first, ApprovalReceiver approvals, HostSetup setup) {
  return std::make_shared<Host>(
      Conversations::open(std::move(first), std::move(approvals), std::move(setup)));
}

// "name": a handler the program was set up with; "params": what it is handed.
struct ExtParams {
  std::string name;
  Value params;
};

namespace {

constexpr auto kExtParams = params::record<ExtParams>(params::field("name", &ExtParams::name),
                                                      params::field("params", &ExtParams::params));

Result<Value> ext_method(const Context& x, const ExtParams& params, const CancelToken& cancel) {
  const std::string& name = params.name;
  const auto& handlers = x.setup().handlers;
  auto it = handlers.find(name);
  if (it == handlers.end()) return fail(fmt::format("no handler named `{}`", name));
  const auto* window = std::get_if<WindowHandler>(&it->second);
  if (!window)
    return fail(fmt::format("`{}` is a project resource and needs a resource reference", name));
  WindowHandlerCtx ctx{x.engine, Emitter(x.feed), x.links()};
  return (*window)(ctx, params.params, cancel);
}

Result<Value> resource_method(const Context& x, const Value& params, const CancelToken& cancel) {
  return resource::operate(x, params, cancel);
}

}  // namespace

std::span<const rows::Row> handler_rows() {
  // Feature handlers reach anything: the owner's. Resource operations are admitted by the
  // caller's scope against each operation kind's own (resource/call.hpp), so the method
  // itself is a paired device's too, told who calls.
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("ext").owner().local().by(params::reads<kExtParams, &ext_method>),
      rows::row("resource")
          .device()
          .held(rows::Relay::resource)
          .gives(rows::kOwner | rows::kCaller)
          .by(rows::Reading{&resource_method, &resource::operate_shape}),
  });
  return kRows;
}

}  // namespace vok_host
