// The page command bridge (bridge.hpp): the command table, the own-page guard, host calls on
// threads of the bridge, and one forwarding thread per feed subscription.
#include "vok_desktop/shell/bridge.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/error.hpp"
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

// At most this many feed messages of one subscription wait for the page at once: a page that
// stops reading would otherwise have its subscription hold the feed's messages in memory
// without bound (past it the feed reports a lag, which the page answers with a resync).
constexpr std::size_t kInFlight = 64;

Answer refuse(DesktopError error) {
  return std::unexpected(std::move(error));
}
Answer refuse(std::string text) {
  return refuse(DesktopError(std::move(text)));
}

std::string bad_arg(std::string_view cmd, std::string_view arg, std::string_view what) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, cmd, what);
}

// A page channel number: an integer from 1 to 2^31 - 1.
DesktopResult<std::int32_t> channel_arg(std::string_view cmd, const json::Value& args) {
  const auto it = args.find("channel");
  if (it == args.end()) return std::unexpected(DesktopError(bad_arg(cmd, "channel", "missing")));
  if (!it->is_number_integer() || it->get<std::int64_t>() < 1 ||
      it->get<std::int64_t>() > 0x7fffffff)
    return std::unexpected(DesktopError(bad_arg(cmd, "channel", "expected a channel number")));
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

// The page commands (one namespace of their own: the sources of this library are built as one
// unit in CI).
namespace commands {

// One command as its handler sees it: who sent it, its args, how it answers, and what the
// bridge lends it (its state, its threads, the caller's page channel).
struct Command {
  const std::shared_ptr<Bridge::State>& state;
  vok_os::sync::SpareThreads& threads;
  const Caller& caller;
  std::string_view cmd;
  json::Value args;
  Reply reply;
  std::shared_ptr<PageChannel> channel;

  // The args' text under `key`, or the refusal "invalid args `{key}` … expected a text".
  std::optional<std::string> text(std::string_view key) {
    const auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
    reply(refuse(bad_arg(cmd, key, "expected a text")));
    return std::nullopt;
  }
  // The args' number under `key`, or the refusal "invalid args `{key}` … expected a number".
  std::optional<double> number(std::string_view key) {
    const auto it = args.find(key);
    if (it != args.end() && it->is_number()) return it->get<double>();
    reply(refuse(bad_arg(cmd, key, "expected a number")));
    return std::nullopt;
  }
  // The args' channel number, or the refusal.
  std::optional<std::int32_t> channel_number() {
    auto number = channel_arg(cmd, args);
    if (number) return *number;
    reply(refuse(std::move(number).error()));
    return std::nullopt;
  }
  void null() { reply(std::string("null")); }
};

// Who may send a command: the webviews of `labels` (refused with `refusal` otherwise), or the
// window's own page (refused with kNotOwnPage; `quiet`: answered null instead).
struct Senders {
  std::span<const std::string_view> labels;
  std::string_view refusal;
  bool quiet = false;
};

constexpr std::array<std::string_view, 2> kOverlay{"vok-computer-control", "vok-computer-target"};
constexpr std::array<std::string_view, 2> kControls{"main", "vok-computer-control"};
constexpr Senders kOwnPageOnly{};
constexpr Senders kOwnPageOrNull{.labels = {}, .refusal = {}, .quiet = true};

// ---- the commands ----

void call_host(Command c) {
  auto method = c.text("method");
  if (!method) return;
  json::Value params = nullptr;
  if (const auto it = c.args.find("params"); it != c.args.end()) params = std::move(*it);
  if (*method == "quit") {
    c.null();
    if (c.state->services.quit) c.state->services.quit(0);
    return;
  }
  // The bridge says who calls, the own page of this window; the host decides the rest.
  c.threads.start([state = c.state, who = vok_server::HostCaller::window_page(c.caller.label),
                   method = std::move(*method), params = std::move(params),
                   reply = std::move(c.reply)]() mutable {
    auto answer = state->host->methods->call(who, method, std::move(params), state->stop);
    if (!answer) return reply(refuse(std::move(answer).error()));
    reply(json::dump(*answer));
  });
}

void subscribe(Command c) {
  auto number = c.channel_number();
  if (!number) return;
  const auto& state = c.state;
  // Subscribed and VISITS read before the answer: no event sent after it is missed.
  auto sub = state->host->feed->subscribe();
  const std::uint64_t visits = state->values.visits.load();
  state->subscriptions.fetch_add(1);
  c.threads.start(
      [state, sub = std::move(sub), channel = std::move(c.channel), n = *number, visits]() mutable {
        forward(state, std::move(sub), std::move(channel), n, visits);
      });
  c.null();
}

void detach_chat(Command c) {
  auto session = c.text("session");
  if (!session) return;
  const auto x = c.number("x");
  if (!x) return;
  const auto y = c.number("y");
  if (!y) return;
  auto label = detached_window_label(*session);
  if (!label) return c.reply(refuse(std::move(label).error()));
  DetachedWindow window{.label = std::move(*label),
                        .title = {},
                        .address = {},
                        .caller = c.caller.label,
                        .position = detached_position(*x, *y)};
  c.threads.start([state = c.state, session = std::move(*session), window = std::move(window),
                   address = c.caller.address, reply = std::move(c.reply)]() mutable {
    if (!state->services.raise_window || !state->services.open_window)
      return reply(refuse("this window cannot open chats in windows of their own"));
    auto raised = state->services.raise_window(window.label);
    if (!raised) return reply(refuse(std::move(raised).error()));
    const auto answer = [&](bool created) {
      reply(json::dump(json::Value{{"window", window.label}, {"created", created}}));
    };
    if (*raised) return answer(false);
    auto read =
        state->host->methods->call(vok_server::HostCaller::window_page(window.caller), "chat_read",
                                   json::Value{{"session", session}, {"limit", 1}}, state->stop);
    if (!read) return reply(refuse(std::move(read).error()));
    window.title = detached_title(*read);
    if (!address) return reply(refuse("the window's address cannot be read"));
    auto own = detached_address(*address, session, window.label);
    if (!own) return reply(refuse(std::move(own).error()));
    window.address = std::move(*own);
    auto opened = state->services.open_window(window);
    if (!opened) return reply(refuse(std::move(opened).error()));
    answer(true);
  });
}

void pick_folder(Command c) {
  std::optional<std::string> title;
  if (const auto it = c.args.find("title"); it != c.args.end() && !it->is_null()) {
    if (!it->is_string())
      return c.reply(refuse(bad_arg(c.cmd, "title", "expected a text or null")));
    title = it->get<std::string>();
  }
  if (!c.state->services.pick_folder) return c.null();
  c.state->services.pick_folder(
      std::move(title), [reply = std::move(c.reply)](std::optional<std::string> path) mutable {
        reply(path ? json::dump(json::Value(*path)) : std::string("null"));
      });
}

void open_link(Command c) {
  auto url = c.text("url");
  if (!url) return;
  auto link = outside_link(*url);
  if (!link) return c.reply(refuse(std::move(link).error()));
  c.threads.start([state = c.state, url = std::move(*link), reply = std::move(c.reply)]() mutable {
    if (!state->services.open_link) return reply(refuse("no program opens links here"));
    auto opened = state->services.open_link(url);
    if (!opened) return reply(refuse(std::move(opened).error()));
    reply(std::string("null"));
  });
}

void browser_act(Command c) {
  auto name = c.text("action");
  if (!name) return;
  const auto action = browser_action(*name);
  if (!action) return c.reply(refuse(fmt::format("unknown Browser action {}", *name)));
  if (!c.state->services.browser_act) return c.null();  // no view here
  c.threads.start([state = c.state, owner = c.caller.label, action = *action,
                   reply = std::move(c.reply)]() mutable {
    auto acted = state->services.browser_act(owner, action);
    if (!acted) return reply(refuse(std::move(acted).error()));
    reply(std::string("null"));
  });
}

void browser_show(Command c) {
  BrowserShow show{.owner = c.caller.label,
                   .url = std::nullopt,
                   .rect = browser_rect(c.args),
                   .page_loads = c.state->values.page_loads.load()};
  if (const auto it = c.args.find("url"); it != c.args.end() && !it->is_null()) {
    if (!it->is_string()) return c.reply(refuse(bad_arg(c.cmd, "url", "expected a text or null")));
    const auto& text = it->get_ref<const std::string&>();
    auto url = text.size() <= kBrowserUrlLimit ? browser_address(text) : std::nullopt;
    if (!url || !browser_may_open(*url)) return c.reply(refuse(std::string(kBrowserRefused)));
    show.url = std::move(*url);
  }
  if (!c.state->services.browser_show) return c.reply(std::string(R"({"shown":false})"));
  c.threads.start([state = c.state, show = std::move(show), reply = std::move(c.reply)]() mutable {
    auto shown = state->services.browser_show(show);
    if (!shown) return reply(refuse(std::move(shown).error()));
    reply(json::dump(json::Value{{"shown", *shown}}));
  });
}

void browser_reach(Command c) {
  auto url = c.text("url");
  if (!url) return;
  // An address too long to be one the view opens is not looked up: it counts as reached.
  if (url->size() > kBrowserUrlLimit) return c.reply(std::string(R"({"reached":true})"));
  c.threads.start([url = std::move(*url), reply = std::move(c.reply)]() mutable {
    reply(json::dump(json::Value{{"reached", reach(url)}}));
  });
}

void browser_events(Command c) {
  // The page names its channel as "events" (or "channel"); the view's page loads go to it.
  if (const auto it = c.args.find("events"); it != c.args.end() && !c.args.contains("channel"))
    c.args["channel"] = *it;
  auto number = c.channel_number();
  if (!number) return;
  c.state->values.browser_events.listen(c.caller.label, std::move(c.channel), *number);
  c.null();
}

// The page's own updates, through the window's services when the program runs them: without
// them every command answers null and an event channel hears nothing.
void page_update_status(Command c) {
  if (!c.state->services.page_update_status) return c.null();
  c.reply(c.state->services.page_update_status());
}
void page_update_events(Command c) {
  auto number = c.channel_number();
  if (!number) return;
  if (c.state->services.page_update_events)
    c.state->services.page_update_events(
        [channel = c.channel, number = *number](std::string status) {
          if (channel) channel->send(number, std::move(status), [](bool) {});
        });
  c.null();
}
// Check and apply wait for downloads and for the window's reload: on a thread of the bridge.
void page_update_check(Command c) {
  if (!c.state->services.page_update_check) return c.null();
  c.threads.start([state = c.state, reply = std::move(c.reply)]() mutable {
    reply(state->services.page_update_check());
  });
}
void page_update_apply(Command c) {
  if (!c.state->services.page_update_apply) return c.null();
  c.threads.start([state = c.state, reply = std::move(c.reply)]() mutable {
    reply(state->services.page_update_apply());
  });
}
void page_update_ready(Command c) {
  auto revision = c.text("revision");
  if (!revision) return;
  if (!c.state->services.page_update_ready) return c.null();
  c.threads.start(
      [state = c.state, revision = std::move(*revision), reply = std::move(c.reply)]() mutable {
        reply(state->services.page_update_ready(revision));
      });
}

// The program's own self-update, through the window's services when it runs there.
void update_status(Command c) {
  if (!c.state->services.update_status) return c.null();
  c.reply(c.state->services.update_status());
}
void update_events(Command c) {
  auto number = c.channel_number();
  if (!number) return;
  if (c.state->services.update_events)
    c.state->services.update_events([channel = c.channel, number = *number](std::string status) {
      // A page that went away hears nothing more; the status stays stored.
      if (channel) channel->send(number, std::move(status), [](bool) {});
    });
  c.null();
}
void update_check(Command c) {
  if (!c.state->services.update_check) return c.null();
  c.threads.start([state = c.state, reply = std::move(c.reply)]() mutable {
    auto checked = state->services.update_check();
    if (!checked) return reply(refuse(std::move(checked).error()));
    reply(std::move(*checked));
  });
}
void update_restart(Command c) {
  if (!c.state->services.update_restart) return c.null();
  c.threads.start([state = c.state, reply = std::move(c.reply)]() mutable {
    auto restarted = state->services.update_restart();
    if (!restarted) return reply(refuse(std::move(restarted).error()));
    reply(std::string("null"));
  });
}

// The window's own check when it has a computer service; without one the host is asked all
// the same, as the main page, and its answer or failure text is the command's.
void computer_check(Command c) {
  c.threads.start([state = c.state, reply = std::move(c.reply)]() mutable {
    if (state->services.computer_check) return reply(state->services.computer_check());
    auto checked = state->host->methods->call(vok_server::HostCaller::window_page("main"),
                                              "computer_check", json::Value::object(), state->stop);
    if (!checked) return reply(refuse(std::move(checked).error()));
    reply(json::dump(*checked));
  });
}

void computer_stop(Command c) {
  c.threads.start([state = c.state, reply = std::move(c.reply)]() mutable {
    std::optional<std::string> holder;
    if (state->services.computer_take_back) holder = state->services.computer_take_back();
    json::Value answer = {{"stopped", holder ? json::Value(*holder) : json::Value(nullptr)}};
    reply(json::dump(answer));
  });
}

void computer_motion(Command c) {
  const auto it = c.args.find("reduce");
  if (it == c.args.end() || !it->is_boolean())
    return c.reply(refuse(bad_arg(c.cmd, "reduce", "expected a boolean")));
  c.state->values.reduce_computer_motion.store(it->get<bool>());
  c.null();
}

// The 21 page commands, one row each: its name, who may send it, its handler. A name outside
// the table is not the bridge's.
struct CommandRow {
  std::string_view name;
  Senders senders;
  void (*run)(Command);
};

constexpr std::array<CommandRow, 21> kCommands{{
    {"vok_call", kOwnPageOnly, &call_host},
    {"vok_subscribe", kOwnPageOnly, &subscribe},
    {"vok_detach_chat", kOwnPageOnly, &detach_chat},
    {"vok_pick_folder", kOwnPageOrNull, &pick_folder},
    {"vok_open_link", kOwnPageOnly, &open_link},
    {"vok_browser", kOwnPageOnly, &browser_act},
    {"vok_browser_show", kOwnPageOnly, &browser_show},
    {"vok_browser_reach", kOwnPageOnly, &browser_reach},
    {"vok_browser_events", kOwnPageOnly, &browser_events},
    {"vok_update_check", kOwnPageOnly, &update_check},
    {"vok_update_status", kOwnPageOnly, &update_status},
    {"vok_update_events", kOwnPageOnly, &update_events},
    {"vok_update_restart", kOwnPageOnly, &update_restart},
    {"vok_page_update_check", kOwnPageOnly, &page_update_check},
    {"vok_page_update_status", kOwnPageOnly, &page_update_status},
    {"vok_page_update_events", kOwnPageOnly, &page_update_events},
    {"vok_page_update_ready", kOwnPageOnly, &page_update_ready},
    {"vok_page_update_apply", kOwnPageOnly, &page_update_apply},
    {"vok_computer_check",
     {kControls, "only VOK's Computer controls can check it"},
     &computer_check},
    {"vok_computer_stop", {kControls, "only VOK's Computer controls can stop it"}, &computer_stop},
    {"vok_computer_motion",
     {kOverlay, "only VOK's Computer overlay can set its motion preference"},
     &computer_motion},
}};

}  // namespace commands

}  // namespace

DesktopResult<std::string> outside_link(std::string_view url) {
  // The address is parsed first: one that does not parse is refused with the parser's reason,
  // whatever scheme it starts with; the scheme is the parsed one.
  auto parsed = vok_net::Url::parse(url);
  if (!parsed) {
    // The parser reads addresses with an authority ("scheme://host") only. A text without a
    // scheme is worded as an absolute address's parse words it, and an opaque address of
    // another scheme ("mailto:x"), which is an absolute address all the same, goes on to the
    // scheme's refusal.
    const auto scheme = vok_net::scheme_prefix(url);
    if (!scheme) return std::unexpected(DesktopError("relative URL without a base"));
    const bool opaque = !url.substr(scheme->size() + 1).starts_with('/');
    if (!opaque || std::ranges::find(kLinkSchemes, *scheme) != kLinkSchemes.end())
      return std::unexpected(DesktopError(std::move(parsed).error()));
    return std::unexpected(
        DesktopError(fmt::format("only web links open outside VOK, not `{}`", *scheme)));
  }
  if (std::ranges::find(kLinkSchemes, parsed->scheme()) == kLinkSchemes.end())
    return std::unexpected(
        DesktopError(fmt::format("only web links open outside VOK, not `{}`", parsed->scheme())));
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

std::size_t Bridge::live_subscriptions_for_testing() const {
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
  const auto row = std::ranges::find(commands::kCommands, cmd, &commands::CommandRow::name);
  if (row == commands::kCommands.end())
    return reply(refuse(fmt::format("command {} not found", cmd)));
  // The computer commands go by the caller's label; every other command by the own page.
  const commands::Senders& senders = row->senders;
  if (!senders.labels.empty()) {
    if (std::ranges::find(senders.labels, caller.label) == senders.labels.end())
      return reply(refuse(std::string(senders.refusal)));
  } else if (!state_->values.on_own_page(caller.address)) {
    return senders.quiet ? reply(std::string("null")) : reply(refuse(std::string(kNotOwnPage)));
  }
  row->run(commands::Command{.state = state_,
                             .threads = *threads_,
                             .caller = caller,
                             .cmd = row->name,
                             .args = std::move(args),
                             .reply = std::move(reply),
                             .channel = std::move(channel)});
}

}  // namespace vok_desktop::shell
