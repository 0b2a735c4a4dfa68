// The page command bridge (bridge.hpp): the command table, the own-page guard, host calls on
// threads of the bridge, and one forwarding thread per feed subscription.
#include "vok_desktop/shell/bridge.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/url.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/served_host.hpp"

namespace vok_desktop::shell {

namespace json = vok_core::json;
using vok_os::sync::CancelToken;

struct Bridge::State {
  State(std::shared_ptr<const vok_server::ServedHost> h, WindowServices s, ShellValues& v)
      : host(std::move(h)), services(std::move(s)), values(v) {}

  std::shared_ptr<const vok_server::ServedHost> host;
  WindowServices services;
  ShellValues& values;
  CancelToken stop;
  std::atomic<std::size_t> subscriptions{0};
};

namespace {

// At most this many feed messages of one subscription wait for the page at once.
constexpr std::size_t kInFlight = 64;

// The 21 page commands. A name outside it is not the bridge's.
constexpr std::array<std::string_view, 21> kCommands = {
    "vok_call",
    "vok_subscribe",
    "vok_detach_chat",
    "vok_pick_folder",
    "vok_open_link",
    "vok_browser",
    "vok_browser_show",
    "vok_browser_reach",
    "vok_browser_events",
    "vok_update_check",
    "vok_update_status",
    "vok_update_events",
    "vok_update_restart",
    "vok_page_update_check",
    "vok_page_update_status",
    "vok_page_update_events",
    "vok_page_update_ready",
    "vok_page_update_apply",
    "vok_computer_check",
    "vok_computer_stop",
    "vok_computer_motion",
};

Answer refuse(std::string text) {
  return std::unexpected(std::move(text));
}

std::string bad_arg(std::string_view cmd, std::string_view arg, std::string_view what) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, cmd, what);
}

// A page channel number: an integer from 1 to 2^31 - 1.
vok_core::Expected<std::int32_t, std::string> channel_arg(std::string_view cmd,
                                                          const json::Value& args) {
  const auto it = args.find("channel");
  if (it == args.end()) return std::unexpected(bad_arg(cmd, "channel", "missing"));
  if (!it->is_number_integer() || it->get<std::int64_t>() < 1 ||
      it->get<std::int64_t>() > 0x7fffffff)
    return std::unexpected(bad_arg(cmd, "channel", "expected a channel number"));
  return static_cast<std::int32_t>(it->get<std::int64_t>());
}

// The flow of one subscription's sends: how many wait for the page, and whether the page
// stopped listening.
struct Flow {
  std::mutex lock;
  std::condition_variable changed;
  std::size_t in_flight = 0;
  bool stopped = false;
};

void forward(std::shared_ptr<Bridge::State> state,
             std::unique_ptr<vok_server::FeedSubscription> sub, std::shared_ptr<PageChannel> page,
             std::int32_t channel, std::uint64_t visits) {
  auto flow = std::make_shared<Flow>();
  // Fires when the bridge stops or the page stops listening, so a subscription whose page is
  // gone ends at once rather than at the next event.
  const CancelToken ended = state->stop.child();
  const auto waker = ended.on_cancel([flow] {
    std::lock_guard lock(flow->lock);
    flow->changed.notify_all();
  });
  while (!ended.cancelled()) {
    auto next = sub->next(ended, vok_os::sync::Clock::now() + std::chrono::hours(1));
    using Kind = vok_server::FeedNext::Kind;
    if (next.kind == Kind::timed_out) continue;
    if (next.kind != Kind::event && next.kind != Kind::lagged) break;
    // The window went to another runtime's page since this subscription began: the event in
    // hand is dropped, and the page that comes back subscribes anew.
    if (state->values.visits.load() != visits) break;
    const bool resync = next.kind == Kind::lagged;
    std::string message = resync ? std::string(R"({"kind":"resync"})") : json::dump(*next.event);
    {
      std::unique_lock lock(flow->lock);
      flow->changed.wait(
          lock, [&] { return flow->stopped || flow->in_flight < kInFlight || ended.cancelled(); });
      if (flow->stopped || ended.cancelled()) break;
      ++flow->in_flight;
    }
    page->send(channel, std::move(message), [flow, ended, resync](bool listening) {
      // A resync notice the page missed is not a reason to stop; any other miss is.
      const bool stop = !listening && !resync;
      {
        std::lock_guard lock(flow->lock);
        --flow->in_flight;
        if (stop) flow->stopped = true;
        flow->changed.notify_all();
      }
      if (stop) ended.cancel();  // outside the lock: the waker takes it
    });
  }
  state->subscriptions.fetch_sub(1);
}

}  // namespace

vok_core::Expected<std::string, std::string> outside_link(std::string_view url) {
  const auto scheme = vok_net::scheme_prefix(url);
  if (!scheme) return std::unexpected(std::string("relative URL without a base"));
  if (std::ranges::find(kLinkSchemes, *scheme) == kLinkSchemes.end())
    return std::unexpected(fmt::format("only web links open outside VOK, not `{}`", *scheme));
  auto parsed = vok_net::Url::parse(url);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return parsed->href();
}

Bridge::Bridge(std::shared_ptr<const vok_server::ServedHost> host, WindowServices services,
               ShellValues& values)
    : state_(std::make_shared<State>(std::move(host), std::move(services), values)),
      threads_(std::make_unique<vok_os::sync::SpareThreads>("vok-bridge", std::chrono::seconds(10),
                                                            16)) {}

Bridge::~Bridge() {
  state_->stop.cancel();
  threads_.reset();  // waits for every host call and forwarding thread under way
}

std::size_t Bridge::live_subscriptions() const {
  return state_->subscriptions.load();
}

void Bridge::dispatch(const Caller& caller, std::string_view message, Reply reply,
                      std::shared_ptr<PageChannel> channel) {
  if (message.size() > kMessageLimit) return reply(refuse("the page's message is too large"));
  auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object()) return reply(refuse("the page's message is not a command"));
  const auto cmd_it = parsed->find("cmd");
  if (cmd_it == parsed->end() || !cmd_it->is_string())
    return reply(refuse("the page's message is not a command"));
  const std::string cmd = cmd_it->get<std::string>();
  json::Value args = json::Value::object();
  if (const auto it = parsed->find("args"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return reply(refuse(fmt::format("invalid args for command `{}`", cmd)));
    args = std::move(*it);
  }
  if (std::find(kCommands.begin(), kCommands.end(), cmd) == kCommands.end())
    return reply(refuse(fmt::format("command {} not found", cmd)));

  const std::shared_ptr<State>& state = state_;
  // The computer commands go by the caller's label; every other command by the own page.
  if (cmd == "vok_computer_motion") {
    if (caller.label != "vok-computer-control" && caller.label != "vok-computer-target")
      return reply(refuse("only VOK's Computer overlay can set its motion preference"));
    const auto it = args.find("reduce");
    if (it == args.end() || !it->is_boolean())
      return reply(refuse(bad_arg(cmd, "reduce", "expected a boolean")));
    state->values.reduce_computer_motion.store(it->get<bool>());
    return reply(std::string("null"));
  }
  if (cmd == "vok_computer_check" || cmd == "vok_computer_stop") {
    const bool check = cmd == "vok_computer_check";
    if (caller.label != "main" && caller.label != "vok-computer-control")
      return reply(refuse(check ? "only VOK's Computer controls can check it"
                                : "only VOK's Computer controls can stop it"));
    threads_->start([state, check, reply = std::move(reply)]() mutable {
      if (check) {
        if (!state->services.computer_check)
          return reply(refuse("Computer use is not running in this app"));
        return reply(state->services.computer_check());
      }
      std::optional<std::string> holder;
      if (state->services.computer_take_back) holder = state->services.computer_take_back();
      json::Value answer = {{"stopped", holder ? json::Value(*holder) : json::Value(nullptr)}};
      reply(json::dump(answer));
    });
    return;
  }

  const bool own = state->values.on_own_page(caller.address);
  if (cmd == "vok_pick_folder") {
    if (!own) return reply(std::string("null"));
    std::optional<std::string> title;
    if (const auto it = args.find("title"); it != args.end() && it->is_string())
      title = it->get<std::string>();
    if (!state->services.pick_folder) return reply(std::string("null"));
    state->services.pick_folder(
        std::move(title), [reply = std::move(reply)](std::optional<std::string> path) mutable {
          reply(path ? json::dump(json::Value(*path)) : std::string("null"));
        });
    return;
  }
  if (!own) return reply(refuse(std::string(kNotOwnPage)));

  if (cmd == "vok_call") {
    const auto method_it = args.find("method");
    if (method_it == args.end() || !method_it->is_string())
      return reply(refuse(bad_arg(cmd, "method", "expected a text")));
    std::string method = method_it->get<std::string>();
    json::Value params = nullptr;
    if (const auto it = args.find("params"); it != args.end()) params = std::move(*it);
    if (method == "quit") {
      reply(std::string("null"));
      if (state->services.quit) state->services.quit(0);
      return;
    }
    // The bridge says who calls, the own page of this window; the host decides the rest.
    threads_->start([state, who = vok_server::HostCaller::window_page(caller.label),
                     method = std::move(method), params = std::move(params),
                     reply = std::move(reply)]() mutable {
      auto answer = state->host->methods->call(who, method, std::move(params), state->stop);
      if (!answer) return reply(refuse(answer.error().chain()));
      reply(json::dump(*answer));
    });
    return;
  }
  if (cmd == "vok_subscribe") {
    auto number = channel_arg(cmd, args);
    if (!number) return reply(refuse(std::move(number).error()));
    // Subscribed and VISITS read before the answer: no event sent after it is missed.
    auto sub = state->host->feed->subscribe();
    const std::uint64_t visits = state->values.visits.load();
    state->subscriptions.fetch_add(1);
    threads_->start(
        [state, sub = std::move(sub), channel = std::move(channel), n = *number, visits]() mutable {
          forward(state, std::move(sub), std::move(channel), n, visits);
        });
    return reply(std::string("null"));
  }
  if (cmd == "vok_open_link") {
    const auto it = args.find("url");
    if (it == args.end() || !it->is_string())
      return reply(refuse(bad_arg(cmd, "url", "expected a text")));
    auto link = outside_link(it->get<std::string>());
    if (!link) return reply(refuse(std::move(link).error()));
    threads_->start([state, url = std::move(*link), reply = std::move(reply)]() mutable {
      if (!state->services.open_link) return reply(refuse("no program opens links here"));
      auto opened = state->services.open_link(url);
      if (!opened) return reply(refuse(std::move(opened).error()));
      reply(std::string("null"));
    });
    return;
  }
  if (cmd == "vok_browser_events") {
    // The page names its channel as "events" (or "channel"); the view's page loads go to it.
    if (const auto it = args.find("events"); it != args.end() && !args.contains("channel"))
      args["channel"] = *it;
    auto number = channel_arg(cmd, args);
    if (!number) return reply(refuse(std::move(number).error()));
    state->values.browser_events.listen(caller.label, std::move(channel), *number);
    return reply(std::string("null"));
  }
  if (cmd == "vok_update_events" || cmd == "vok_page_update_events") {
    auto number = channel_arg(cmd, args);
    if (!number) return reply(refuse(std::move(number).error()));
    // No native updater or page updater runs in this process: the channel hears nothing.
    return reply(std::string("null"));
  }
  if (cmd == "vok_page_update_ready") {
    const auto it = args.find("revision");
    if (it == args.end() || !it->is_string())
      return reply(refuse(bad_arg(cmd, "revision", "expected a text")));
    return reply(std::string("null"));
  }
  if (cmd == "vok_browser") {
    const auto it = args.find("action");
    if (it == args.end() || !it->is_string())
      return reply(refuse(bad_arg(cmd, "action", "expected a text")));
    const auto action = browser_action(it->get<std::string>());
    if (!action)
      return reply(refuse(fmt::format("unknown Browser action {}", it->get<std::string>())));
    if (!state->services.browser_act) return reply(std::string("null"));  // no view here
    threads_->start(
        [state, owner = caller.label, action = *action, reply = std::move(reply)]() mutable {
          auto acted = state->services.browser_act(owner, action);
          if (!acted) return reply(refuse(std::move(acted).error()));
          reply(std::string("null"));
        });
    return;
  }
  if (cmd == "vok_browser_show") {
    BrowserShow show{.owner = caller.label,
                     .url = std::nullopt,
                     .rect = browser_rect(args),
                     .page_loads = state->values.page_loads.load()};
    if (const auto it = args.find("url"); it != args.end() && !it->is_null()) {
      if (!it->is_string()) return reply(refuse(bad_arg(cmd, "url", "expected a text or null")));
      const auto& text = it->get_ref<const std::string&>();
      auto url = text.size() <= kBrowserUrlLimit ? vok_net::Url::parse(text)
                                                 : std::unexpected(std::string("too long"));
      if (!url || !browser_may_open(url->href()))
        return reply(refuse(std::string(kBrowserRefused)));
      show.url = url->href();
    }
    if (!state->services.browser_show) return reply(std::string(R"({"shown":false})"));
    threads_->start([state, show = std::move(show), reply = std::move(reply)]() mutable {
      auto shown = state->services.browser_show(show);
      if (!shown) return reply(refuse(std::move(shown).error()));
      reply(json::dump(json::Value{{"shown", *shown}}));
    });
    return;
  }
  if (cmd == "vok_browser_reach") {
    const auto it = args.find("url");
    if (it == args.end() || !it->is_string())
      return reply(refuse(bad_arg(cmd, "url", "expected a text")));
    std::string url = it->get<std::string>();
    // An address too long to be one the view opens is not looked up: it counts as reached.
    if (url.size() > kBrowserUrlLimit) return reply(std::string(R"({"reached":true})"));
    threads_->start([url = std::move(url), reply = std::move(reply)]() mutable {
      reply(json::dump(json::Value{{"reached", reach(url)}}));
    });
    return;
  }
  if (cmd == "vok_update_check" || cmd == "vok_update_status" || cmd == "vok_update_restart" ||
      cmd == "vok_page_update_check" || cmd == "vok_page_update_status" ||
      cmd == "vok_page_update_apply") {
    // The native and page updaters are not running in this process.
    return reply(std::string("null"));
  }
  if (cmd == "vok_detach_chat") {
    const auto session_it = args.find("session");
    const std::string session = session_it != args.end() && session_it->is_string()
                                    ? session_it->get<std::string>()
                                    : std::string();
    auto label = detached_window_label(session);
    if (!label) return reply(refuse(std::move(label).error()));
    const auto coordinate = [&](const char* key) {
      const auto it = args.find(key);
      return it != args.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    DetachedWindow window{.label = std::move(*label),
                          .title = {},
                          .address = {},
                          .caller = caller.label,
                          .position = detached_position(coordinate("x"), coordinate("y"))};
    threads_->start([state, session, window = std::move(window), address = caller.address,
                     reply = std::move(reply)]() mutable {
      if (!state->services.raise_window || !state->services.open_window)
        return reply(refuse("this window cannot open chats in windows of their own"));
      auto raised = state->services.raise_window(window.label);
      if (!raised) return reply(refuse(std::move(raised).error()));
      const auto answer = [&](bool created) {
        reply(json::dump(json::Value{{"window", window.label}, {"created", created}}));
      };
      if (*raised) return answer(false);
      auto read = state->host->methods->call(
          vok_server::HostCaller::window_page(window.caller), "chat_read",
          json::Value{{"session", session}, {"limit", 1}}, state->stop);
      if (!read) return reply(refuse(read.error().chain()));
      window.title = detached_title(*read);
      if (!address) return reply(refuse("the window's address cannot be read"));
      auto own = detached_address(*address, session, window.label);
      if (!own) return reply(refuse(std::move(own).error()));
      window.address = std::move(*own);
      auto opened = state->services.open_window(window);
      if (!opened) return reply(refuse(std::move(opened).error()));
      answer(true);
    });
    return;
  }
  return reply(refuse(fmt::format("command {} not found", cmd)));
}

}  // namespace vok_desktop::shell
