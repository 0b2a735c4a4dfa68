// The page command bridge without a window: the own-page guard, the commands that go by the
// caller's label, host calls and their params, feed forwarding with its lag notice and its
// end rules.
#include "vok_desktop/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>

#include "fake_host.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_desktop/error.hpp"
#include "vok_net/url.hpp"
#include "vok_web/assets.hpp"

namespace {

using namespace vok_desktop::shell;
// The bridge's answer, not the page assets' one of the same name (other tests of this
// program use those, and are compiled in one batch with this one).
using vok_desktop::shell::Answer;
using vok_desktop_test::FakeHost;
namespace json = vok_core::json;

// Collects what the bridge sends to a page; answers `listening` for each.
class RecordingChannel final : public PageChannel {
 public:
  void send(std::int32_t channel, std::string message,
            std::move_only_function<void(bool)> done) override {
    {
      std::unique_lock lock(lock_);
      messages_.push_back(std::to_string(channel) + " " + message);
      changed_.notify_all();
      // A held page: the forwarder waits here while the feed runs ahead of it.
      changed_.wait(lock, [&] { return !held; });
    }
    done(listening.load());
  }
  void hold(bool on) {
    std::lock_guard lock(lock_);
    held = on;
    changed_.notify_all();
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::atomic<bool> listening{true};

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  bool held = false;
};

struct Fixture {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(4);
  ShellValues values;
  std::vector<int> quits;
  std::vector<std::string> opened;
  std::vector<DetachedWindow> windows;  // the chat windows opened, in order
  std::vector<BrowserShow> shows;       // what the Browser view was asked to do, in order
  std::vector<std::pair<std::string, BrowserAction>> acts;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();

  Fixture() {
    WindowServices services;
    services.quit = [this](int status) { quits.push_back(status); };
    services.open_link = [this](const std::string& url) -> vok_desktop::DesktopResult<void> {
      opened.push_back(url);
      return {};
    };
    services.pick_folder = [](std::optional<std::string> title, auto done) {
      done(title ? std::optional<std::string>("/picked/" + *title) : std::nullopt);
    };
    services.raise_window = [this](const std::string& label) -> vok_desktop::DesktopResult<bool> {
      if (label == "chat-stuck")
        return std::unexpected(vok_desktop::DesktopError("the window cannot be shown"));
      return std::ranges::any_of(windows, [&](const auto& w) { return w.label == label; });
    };
    services.open_window = [this](const DetachedWindow& w) -> vok_desktop::DesktopResult<void> {
      windows.push_back(w);
      return {};
    };
    services.browser_show = [this](const BrowserShow& show) -> vok_desktop::DesktopResult<bool> {
      shows.push_back(show);
      if (show.owner == "chat-broken")
        return std::unexpected(vok_desktop::DesktopError("the view cannot move"));
      return show.url.has_value();
    };
    services.browser_act = [this](const std::string& owner,
                                  BrowserAction action) -> vok_desktop::DesktopResult<void> {
      acts.emplace_back(owner, action);
      return {};
    };
    bridge = std::make_unique<Bridge>(host->served(), std::move(services), values);
  }

  Answer send(const Caller& caller, const std::string& message) {
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    bridge->dispatch(
        caller, message, [&](Answer a) { promise.set_value(std::move(a)); }, channel);
    return answer.get();
  }
  Answer command(const std::string& cmd, const json::Value& args,
                 const Caller& caller = Caller{"main", "vok://app/_vok/0.55.0/index.html"}) {
    return send(caller, json::dump(json::Value{{"cmd", cmd}, {"args", args}}));
  }
};

std::string error_of(const Answer& a) {
  return a ? "<ok " + *a + ">" : a.error().chain();
}

TEST(OwnPage, OnlyTheOwnSchemeCounts) {
  EXPECT_TRUE(own_page("vok://app/_vok/0.55.0/index.html"));
  EXPECT_TRUE(own_page("VOK://app/anything"));
  EXPECT_TRUE(own_page("vok:whatever"));
  for (const char* other : {"http://app/", "http://localhost/index.html", "https://vok/",
                            "vokx://app/", "vo://app", "about:blank", "", "file:///vok"}) {
    EXPECT_FALSE(own_page(other)) << other;
  }
  EXPECT_EQ(page_address("0.55.0/0.21.0"), "vok://app/_vok/0.55.0/0.21.0/index.html");
}

// Only an own-page load that starts closes the window's Browser view; a page of another runtime
// keeps it.
TEST(OwnPage, OnlyAnOwnPageLoadThatStartsClosesTheBrowserView) {
  const struct {
    bool started;
    std::optional<std::string> address;
    bool closes;
  } cases[] = {
      {true, "vok://app/_vok/0.55.0/index.html", true},
      {true, "VOK://app/again", true},
      {false, "vok://app/_vok/0.55.0/index.html", false},
      {true, "http://192.0.2.7:4100/", false},
      {true, "https://example.com/", false},
      {true, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(load_closes_browser(c.started, c.address), c.closes) << c.address.value_or("-");
}

// The compact frame's corner on the monitor's whole area: 24 points in from its right edge
// and 36 down from its top, wherever the monitor lies.
TEST(OwnPage, TheCompactFrameSitsOnTheMonitorsWholeArea) {
  const struct {
    int x, y, width, frame;
    FramePoint at;
  } cases[] = {
      {0, 0, 1920, 420, {1476, 36}},
      {1920, 0, 2560, 420, {4036, 36}},
      {-1280, 200, 1280, 420, {-444, 236}},
      {0, 0, 400, 420, {-44, 36}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact_origin(c.x, c.y, c.width, c.frame), c.at) << c.x << "," << c.y;
}

TEST(OwnPage, HomeIsTheFirstOwnAddressSeen) {
  ShellValues values;
  EXPECT_FALSE(values.on_own_page(std::nullopt));
  EXPECT_FALSE(values.on_own_page("https://other.example/"));
  EXPECT_EQ(values.home.get(), std::nullopt);
  EXPECT_TRUE(values.on_own_page("vok://app/first"));
  EXPECT_TRUE(values.on_own_page("vok://app/second"));
  EXPECT_EQ(values.home.get(), "vok://app/first");
}

TEST(Bridge, EveryGuardedCommandRefusesAnotherPage) {
  Fixture f;
  for (const Caller& foreign :
       {Caller{"main", "https://runtime.example/"}, Caller{"main", "http://app/index.html"},
        Caller{"main", std::nullopt}}) {
    for (const char* cmd : {"vok_call", "vok_subscribe", "vok_open_link", "vok_browser",
                            "vok_browser_show", "vok_browser_reach", "vok_browser_events",
                            "vok_detach_chat", "vok_update_check", "vok_page_update_apply"}) {
      EXPECT_EQ(error_of(f.command(cmd, {{"method", "echo"}}, foreign)), kNotOwnPage) << cmd;
    }
    // The folder chooser answers null instead, and never opens.
    EXPECT_EQ(f.command("vok_pick_folder", {{"title", "x"}}, foreign), std::string("null"));
  }
  EXPECT_TRUE(f.host->calls().empty());
  EXPECT_EQ(f.values.home.get(), std::nullopt);
}

TEST(Bridge, HostCallsSayTheWindowsOwnPageCalls) {
  Fixture f;
  // The params go as the page sent them: the host, not the bridge, takes the private members
  // out and sets its own from who calls.
  EXPECT_EQ(f.command("vok_call", {{"method", "echo"}, {"params", {{"a", 1}, {"_by", "page"}}}}),
            std::string(R"({"a":1,"_by":"page"})"));
  EXPECT_EQ(f.values.home.get(), "vok://app/_vok/0.55.0/index.html");
  EXPECT_EQ(
      error_of(f.command("vok_call", {{"method", "fail"}, {"params", json::Value::object()}})),
      "the chat is gone: no such session");
  EXPECT_EQ(f.command("vok_call", {{"method", "dictation_finish"},
                                   {"params", {{"_dictation_owner", "phone:x"}, {"id", "d"}}}}),
            std::string(R"({"method":"dictation_finish"})"));
  EXPECT_EQ(
      f.command("vok_call", {{"method", "dictation_start"}, {"params", json::Value::array({1})}}),
      std::string(R"({"method":"dictation_start"})"));
  EXPECT_EQ(f.command("vok_call",
                      {{"method", "send"}, {"params", {{"text", "hi"}, {"_own_page", false}}}}),
            std::string(R"({"method":"send"})"));
  const Caller other{"vok-side", "vok://app/x"};
  EXPECT_EQ(f.command("vok_call", {{"method", "summary"}}, other),
            std::string(R"({"method":"summary"})"));
  const auto calls = f.host->calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(json::dump(calls[2].params), R"({"_dictation_owner":"phone:x","id":"d"})");
  EXPECT_EQ(json::dump(calls[3].params), "[1]");
  // Every call is the window's own page, as the owner, under the label of its view.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].caller.via, vok_server::HostCaller::Via::window) << i;
    EXPECT_EQ(calls[i].caller.scope, vok_server::CallerScope::owner) << i;
    EXPECT_EQ(calls[i].caller.owner, i == 5 ? "window:vok-side" : "window:main") << i;
    EXPECT_EQ(calls[i].caller.device, "") << i;
  }
  // "quit" ends the application and never reaches the host.
  EXPECT_EQ(f.command("vok_call", {{"method", "quit"}}), std::string("null"));
  EXPECT_EQ(f.quits, std::vector<int>{0});
  EXPECT_EQ(f.host->calls().size(), 6u);
}

TEST(Bridge, MalformedMessagesAndUnknownCommands) {
  Fixture f;
  const Caller main{"main", "vok://app/x"};
  EXPECT_EQ(error_of(f.send(main, "not json")), "the page's message is not a command");
  EXPECT_EQ(error_of(f.send(main, R"({"args":{}})")), "the page's message is not a command");
  EXPECT_EQ(error_of(f.command("vok_nope", json::Value::object())), "command vok_nope not found");
  EXPECT_EQ(error_of(f.command("vok_call", json::Value::object())),
            "invalid args `method` for command `vok_call`: expected a text");
  EXPECT_EQ(error_of(f.command("vok_subscribe", {{"channel", 0}})),
            "invalid args `channel` for command `vok_subscribe`: expected a channel number");
}

TEST(Bridge, OutsideLinks) {
  Fixture f;
  EXPECT_EQ(f.command("vok_open_link", {{"url", "HTTPS://Example.com/a?b=1"}}),
            std::string("null"));
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://example.com/a?b=1"});
  EXPECT_EQ(error_of(f.command("vok_open_link", {{"url", "file:///etc/passwd"}})),
            "only web links open outside VOK, not `file`");
  EXPECT_EQ(error_of(f.command("vok_open_link", {{"url", "example.com"}})),
            "relative URL without a base");
  // A mail link is no link in the page, and the bridge does not open one either.
  EXPECT_EQ(error_of(f.command("vok_open_link", {{"url", "mailto:someone@example.com"}})),
            "only web links open outside VOK, not `mailto`");
  EXPECT_EQ(f.opened.size(), 1u);
}

// The address is parsed before its scheme is looked at: one that does not parse gets the
// parser's reason whatever its scheme, and the scheme refused is the parsed one.
TEST(Bridge, AnOutsideLinkIsParsedBeforeItsSchemeIsChecked) {
  const struct {
    std::string_view url;
    std::string_view answer;  // the address opened, or the refusal
  } cases[] = {
      {"ftp://[bad", "PARSE:ftp://[bad"},
      {"https://[bad", "PARSE:https://[bad"},
      {"example.com", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"ftp://example.com/f", "only web links open outside VOK, not `ftp`"},
      {"FILE:///etc/passwd", "only web links open outside VOK, not `file`"},
      {"http://example.com", "http://example.com/"},
      {"mailto:someone@example.com", "only web links open outside VOK, not `mailto`"},
      {"javascript:alert(1)", "only web links open outside VOK, not `javascript`"},
      {"https:example.com", "PARSE:https:example.com"},
  };
  for (const auto& c : cases) {
    std::string want(c.answer);
    if (want.starts_with("PARSE:")) {
      const auto parsed = vok_net::Url::parse(want.substr(6));
      ASSERT_FALSE(parsed) << c.url;
      want = parsed.error();
      EXPECT_NE(want, std::string("only web links open outside VOK, not `ftp`"));
    }
    const auto got = outside_link(c.url);
    EXPECT_EQ(got ? *got : got.error().chain(), want) << c.url;
  }
}

// The page and the bridge open links by one rule: the built page's LINK_SCHEMES is the
// bridge's list, and each of them opens.
TEST(Bridge, ThePagesLinksAreTheOnesTheBridgeOpens) {
  const auto assets = vok_web::assets();
  const auto links =
      std::ranges::find(assets, std::string_view("js/links.js"), &vok_web::Asset::path);
  ASSERT_NE(links, assets.end());
  std::string text(links->bytes);
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  json::Value schemes = json::Value::array();
  for (const auto scheme : kLinkSchemes) schemes.push_back(std::string(scheme));
  EXPECT_NE(text.find(json::dump(schemes)), std::string::npos) << text;
  EXPECT_NE(text.find("LINK_SCHEMES"), std::string::npos) << text;
  Fixture f;
  for (const auto scheme : kLinkSchemes)
    EXPECT_EQ(f.command("vok_open_link", {{"url", std::string(scheme) + "://example.com/"}}),
              std::string("null"))
        << scheme;
}

TEST(Bridge, TheComputerCommandsGoByLabel) {
  Fixture f;
  EXPECT_EQ(error_of(f.command("vok_computer_motion", {{"reduce", true}})),
            "only VOK's Computer overlay can set its motion preference");
  EXPECT_EQ(f.command("vok_computer_motion", {{"reduce", true}},
                      Caller{"vok-computer-target", "vok://app/computer-overlay.html"}),
            std::string("null"));
  EXPECT_TRUE(f.values.reduce_computer_motion.load());
  EXPECT_EQ(error_of(f.command("vok_computer_stop", json::Value::object(),
                               Caller{"vok-computer-target", "vok://app/x"})),
            "only VOK's Computer controls can stop it");
  EXPECT_EQ(error_of(f.command("vok_computer_check", json::Value::object(),
                               Caller{"chat-1", "vok://app/x"})),
            "only VOK's Computer controls can check it");
  // No computer service: nobody to stop.
  EXPECT_EQ(f.command("vok_computer_stop", json::Value::object(),
                      Caller{"vok-computer-control", "https://not.own/"}),
            std::string(R"({"stopped":null})"));
}

// Without a computer service of the window's own, the check is still the host's: its answer
// (here the fake host's) is the command's, asked as the main page.
TEST(Bridge, TheCheckWithoutAComputerServiceIsTheHosts) {
  Fixture f;
  for (const char* label : {"main", "vok-computer-control"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(f.command("vok_computer_check", json::Value::object(),
                        Caller{label, "vok://app/_vok/0.55.0/index.html"}),
              std::string(R"({"method":"computer_check"})"));
    const auto calls = f.host->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, "computer_check");
    EXPECT_EQ(calls.back().params, json::Value::object());
    EXPECT_EQ(calls.back().caller.owner, "window:main");
    EXPECT_EQ(calls.back().caller.via, vok_server::HostCaller::Via::window);
  }
}

TEST(Bridge, FeaturesNotRunningAnswerNull) {
  Fixture f;
  for (const char* cmd :
       {"vok_update_status", "vok_page_update_status", "vok_page_update_check", "vok_update_check"})
    EXPECT_EQ(f.command(cmd, json::Value::object()), std::string("null")) << cmd;
  EXPECT_EQ(f.command("vok_browser", {{"action", "reload"}}), std::string("null"));
  EXPECT_EQ(f.command("vok_pick_folder", {{"title", "Projects"}}),
            std::string(R"("/picked/Projects")"));
}

TEST(DetachedChat, TheLabelAllowsLettersDigitsUnderscoreAndDashUpTo128) {
  EXPECT_EQ(detached_window_label("abc_DEF-9").value_or(""), "chat-abc_DEF-9");
  EXPECT_EQ(detached_window_label(std::string(128, 'a')).value_or(""),
            "chat-" + std::string(128, 'a'));
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a b"),
                                 std::string("a.b"), std::string("caf\xc3\xa9")})
    EXPECT_EQ(error_of(detached_window_label(bad)), kNoChatWindow) << bad;
}

TEST(DetachedChat, TheAddressTitleAndPlaceOfTheWindow) {
  EXPECT_EQ(
      detached_address("vok://app/_vok/1/index.html?tab=2#end", "s-1", "chat-s-1").value_or(""),
      "vok://app/_vok/1/index.html?detached=s-1&window=chat-s-1#end");
  EXPECT_EQ(detached_address("vok://app/index.html", "s", "chat-s").value_or(""),
            "vok://app/index.html?detached=s&window=chat-s");
  EXPECT_EQ(error_of(detached_address("index.html", "s", "chat-s")), "relative URL without a base");

  const auto titled = [](json::Value title) {
    return detached_title(json::Value{{"summary", {{"session", {{"title", std::move(title)}}}}}});
  };
  EXPECT_EQ(titled("  Plan  "), "  Plan  ");
  EXPECT_EQ(titled("   "), "Untitled chat");
  EXPECT_EQ(titled(7), "Untitled chat");
  EXPECT_EQ(detached_title(json::Value::array()), "Untitled chat");

  using Place = std::optional<std::pair<double, double>>;
  EXPECT_EQ(detached_position(30, 10), (Place{{0.0, 0.0}}));
  EXPECT_EQ(detached_position(100, 0), (Place{{56.0, 0.0}}));
  EXPECT_EQ(detached_position(500, 300), (Place{{456.0, 278.0}}));
  EXPECT_EQ(detached_position(0, 0), Place());
  EXPECT_EQ(detached_position(-5, -1), Place());
  EXPECT_EQ(detached_position(std::numeric_limits<double>::infinity(), 50), Place());
}

TEST(Bridge, ADetachedChatIsReadOnceAndItsWindowMadeOnce) {
  Fixture f;
  const Caller caller{"main", "vok://app/_vok/0.55.0/index.html?x=1"};
  EXPECT_EQ(f.command("vok_detach_chat", {{"session", "s-1"}, {"x", 30}, {"y", 10}}, caller),
            std::string(R"({"window":"chat-s-1","created":true})"));
  ASSERT_EQ(f.windows.size(), 1U);
  EXPECT_EQ(f.windows[0].label, "chat-s-1");
  EXPECT_EQ(f.windows[0].title, "Untitled chat");
  EXPECT_EQ(f.windows[0].address, "vok://app/_vok/0.55.0/index.html?detached=s-1&window=chat-s-1");
  EXPECT_EQ(f.windows[0].caller, "main");
  EXPECT_EQ(f.windows[0].position, (std::optional<std::pair<double, double>>{{0.0, 0.0}}));
  ASSERT_EQ(f.host->calls().size(), 1U);
  EXPECT_EQ(f.host->calls()[0].method, "chat_read");
  EXPECT_EQ(json::dump(f.host->calls()[0].params), R"({"session":"s-1","limit":1})");

  EXPECT_EQ(f.command("vok_detach_chat", {{"session", "s-1"}, {"x", 0}, {"y", 0}}, caller),
            std::string(R"({"window":"chat-s-1","created":false})"));
  EXPECT_EQ(f.host->calls().size(), 1U);  // an open window is not read again
  EXPECT_EQ(f.windows.size(), 1U);

  EXPECT_EQ(
      error_of(f.command("vok_detach_chat", {{"session", "stuck"}, {"x", 0}, {"y", 0}}, caller)),
      "the window cannot be shown");
  EXPECT_EQ(error_of(f.command("vok_detach_chat", {{"session", ""}, {"x", 0}, {"y", 0}}, caller)),
            kNoChatWindow);
  // The host's refusal, with its causes.
  EXPECT_EQ(
      error_of(f.command("vok_detach_chat", {{"session", "fail"}, {"x", 0}, {"y", 0}}, caller)),
      "the chat is gone: no such session");
  EXPECT_EQ(f.windows.size(), 1U);
}

// An argument missing or of the wrong type is refused naming the command and the argument,
// before the command does anything: no chat read, no window, no folder chooser.
TEST(Bridge, MissingOrMistypedArgumentsAreRefusedByName) {
  Fixture f;
  bool chooser = false;
  WindowServices services;
  services.pick_folder = [&](std::optional<std::string>, auto done) {
    chooser = true;
    done(std::nullopt);
  };
  Bridge picker(f.host->served(), std::move(services), f.values);
  struct Case {
    const char* cmd;
    json::Value args;
    std::string error;
  };
  const Case cases[] = {
      {"vok_detach_chat",
       {{"x", 1}, {"y", 2}},
       "invalid args `session` for command `vok_detach_chat`: expected a text"},
      {"vok_detach_chat",
       {{"session", 5}, {"x", 1}, {"y", 2}},
       "invalid args `session` for command `vok_detach_chat`: expected a text"},
      {"vok_detach_chat",
       {{"session", "s-1"}, {"y", 2}},
       "invalid args `x` for command `vok_detach_chat`: expected a number"},
      {"vok_detach_chat",
       {{"session", "s-1"}, {"x", "1"}, {"y", 0}},
       "invalid args `x` for command `vok_detach_chat`: expected a number"},
      {"vok_detach_chat",
       {{"session", "s-1"}, {"x", 1}},
       "invalid args `y` for command `vok_detach_chat`: expected a number"},
      {"vok_detach_chat",
       {{"session", "s-1"}, {"x", 1}, {"y", nullptr}},
       "invalid args `y` for command `vok_detach_chat`: expected a number"},
      // The arguments are read before the session names a window.
      {"vok_detach_chat",
       {{"session", "a b"}, {"x", true}, {"y", 0}},
       "invalid args `x` for command `vok_detach_chat`: expected a number"},
      {"vok_pick_folder",
       {{"title", 3}},
       "invalid args `title` for command `vok_pick_folder`: expected a text or null"},
      {"vok_pick_folder",
       {{"title", json::Value::array({"Projects"})}},
       "invalid args `title` for command `vok_pick_folder`: expected a text or null"},
  };
  for (const auto& c : cases) {
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    picker.dispatch(
        Caller{"main", "vok://app/x"}, json::dump(json::Value{{"cmd", c.cmd}, {"args", c.args}}),
        [&](Answer a) { promise.set_value(std::move(a)); }, f.channel);
    EXPECT_EQ(error_of(answer.get()), c.error) << c.cmd << " " << json::dump(c.args);
  }
  EXPECT_FALSE(chooser);
  EXPECT_TRUE(f.host->calls().empty());
  // A null title, or none, is no title: the chooser opens.
  for (const json::Value& args : {json::Value{{"title", nullptr}}, json::Value::object()}) {
    chooser = false;
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    picker.dispatch(
        Caller{"main", "vok://app/x"},
        json::dump(json::Value{{"cmd", "vok_pick_folder"}, {"args", args}}),
        [&](Answer a) { promise.set_value(std::move(a)); }, f.channel);
    EXPECT_EQ(answer.get(), std::string("null")) << json::dump(args);
    EXPECT_TRUE(chooser) << json::dump(args);
  }
}

TEST(Bridge, TheFeedReachesThePageInOrderWithAResyncAfterALag) {
  Fixture f;
  EXPECT_EQ(f.command("vok_subscribe", {{"channel", 9}}), std::string("null"));
  // Subscribed before the answer: this event is not missed.
  f.host->send({{"seq", 1}, {"kind", "text"}});
  EXPECT_EQ(f.channel->wait_for(1), std::vector<std::string>{R"(9 {"seq":1,"kind":"text"})"});
  EXPECT_EQ(f.bridge->live_subscriptions_for_testing(), 1u);

  // The page is slow: the forwarder waits on event 2 while 3 to 12 arrive; the feed keeps 4,
  // so the subscription lags, the page gets one resync, then the 4 kept events in order.
  f.channel->hold(true);
  f.host->send({{"seq", 2}});
  f.channel->wait_for(2);
  for (int seq = 3; seq <= 12; ++seq) f.host->send({{"seq", seq}});
  f.channel->hold(false);
  const auto got = f.channel->wait_for(7);
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(9 {"seq":1,"kind":"text"})", R"(9 {"seq":2})", R"(9 {"kind":"resync"})",
                     R"(9 {"seq":9})", R"(9 {"seq":10})", R"(9 {"seq":11})", R"(9 {"seq":12})"}))
      << got.size();
}

TEST(Bridge, ASubscriptionEndsWhenThePageStopsListeningOrTheWindowVisitsElsewhere) {
  Fixture f;
  ASSERT_EQ(f.command("vok_subscribe", {{"channel", 1}}), std::string("null"));
  f.channel->listening = false;
  f.host->send({{"seq", 1}});
  f.channel->wait_for(1);
  for (int i = 0; i < 200 && f.bridge->live_subscriptions_for_testing() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.bridge->live_subscriptions_for_testing(), 0u);

  f.channel->listening = true;
  ASSERT_EQ(f.command("vok_subscribe", {{"channel", 2}}), std::string("null"));
  f.values.visits.fetch_add(1);
  f.host->send({{"seq", 2}});
  for (int i = 0; i < 200 && f.bridge->live_subscriptions_for_testing() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.bridge->live_subscriptions_for_testing(), 0u);
  // The event in hand when the visit was seen was dropped.
  EXPECT_EQ(f.channel->wait_for(1).size(), 1u);
}

// The Browser view's commands: the address is checked and made standard before the window
// sees it, the rectangle is clamped, only the table's actions pass, and a page's event channel
// replaces the one its window registered before.
TEST(Bridge, TheBrowserViewsCommandsCheckWhatThePageSends) {
  Fixture f;
  const Caller chat{"chat-c1", "vok://app/_vok/0.55.0/index.html?detached=c1&window=chat-c1"};
  EXPECT_EQ(
      f.command(
          "vok_browser_show",
          {{"url", "HTTP://Example.COM"}, {"x", -20}, {"y", 10}, {"width", 0}, {"height", nullptr}},
          chat),
      std::string(R"({"shown":true})"));
  ASSERT_EQ(f.shows.size(), 1U);
  EXPECT_EQ(f.shows[0].owner, "chat-c1");
  EXPECT_EQ(f.shows[0].url, "http://example.com/");
  EXPECT_EQ(f.shows[0].rect, (BrowserRect{.x = 0, .y = 10, .width = 1, .height = 1}));
  EXPECT_EQ(f.command("vok_browser_show",
                      {{"url", nullptr}, {"x", 5}, {"y", 6}, {"width", 300}, {"height", 200}}),
            std::string(R"({"shown":false})"));
  EXPECT_EQ(f.shows.back().url, std::nullopt);
  EXPECT_EQ(f.shows.back().rect, (BrowserRect{.x = 5, .y = 6, .width = 300, .height = 200}));
  // The own-page loads as the page asked: the window makes no view for a page loaded since.
  EXPECT_EQ(f.shows.back().page_loads, 0U);
  f.values.page_loads.store(3);
  EXPECT_EQ(f.command("vok_browser_show", {{"url", "https://example.com/"}}),
            std::string(R"({"shown":true})"));
  EXPECT_EQ(f.shows.back().page_loads, 3U);
  f.shows.pop_back();

  for (const json::Value& url :
       {json::Value("file:///etc/hosts"), json::Value("vok://app/_vok/0.55.0/index.html"),
        json::Value("not a url"), json::Value(std::string(kOwnPageSentinel)),
        json::Value("https://open-full.vok.invalid/elsewhere"),
        json::Value(std::string("https://example.com/") + std::string(kBrowserUrlLimit, 'a'))})
    EXPECT_EQ(error_of(f.command("vok_browser_show", {{"url", url}})), kBrowserRefused) << url;
  EXPECT_EQ(error_of(f.command("vok_browser_show", {{"url", 7}})),
            "invalid args `url` for command `vok_browser_show`: expected a text or null");
  EXPECT_EQ(f.shows.size(), 2U);  // nothing refused reached the window
  EXPECT_EQ(error_of(f.command("vok_browser_show", {{"url", "https://example.com/"}},
                               Caller{"chat-broken", "vok://app/x"})),
            "the view cannot move");

  EXPECT_EQ(error_of(f.command("vok_browser", {{"action", "Hide"}})),
            "unknown Browser action Hide");
  EXPECT_EQ(f.command("vok_browser", {{"action", "close"}}, chat), std::string("null"));
  EXPECT_EQ(f.command("vok_browser", {{"action", "back"}}), std::string("null"));
  EXPECT_EQ(f.acts, (std::vector<std::pair<std::string, BrowserAction>>{
                        {"chat-c1", BrowserAction::close}, {"main", BrowserAction::back}}));

  // A page's channel for its view's loads, named "events"; a second one replaces the first.
  auto first = std::make_shared<RecordingChannel>();
  auto second = std::make_shared<RecordingChannel>();
  const auto listen = [&](int number, std::shared_ptr<RecordingChannel> page) {
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    f.bridge->dispatch(
        Caller{"main", "vok://app/x"},
        json::dump(json::Value{{"cmd", "vok_browser_events"}, {"args", {{"events", number}}}}),
        [&](Answer a) { promise.set_value(std::move(a)); }, std::move(page));
    return answer.get();
  };
  EXPECT_EQ(listen(3, first), std::string("null"));
  f.values.browser_events.send("main", "https://a.example/", true);
  EXPECT_EQ(listen(4, second), std::string("null"));
  f.values.browser_events.send("main", "https://a.example/", false);
  f.values.browser_events.send("chat-c1", "https://nobody.example/", false);  // none listens
  EXPECT_EQ(first->wait_for(1),
            (std::vector<std::string>{R"(3 {"url":"https://a.example/","loading":true})"}));
  EXPECT_EQ(second->wait_for(1),
            (std::vector<std::string>{R"(4 {"url":"https://a.example/","loading":false})"}));
}

// An absolute address without a host is the view's to open, in its standard form; a script
// address, which would run in the page the view shows, is not.
TEST(Bridge, TheViewOpensAddressesWithoutAHostButNoScript) {
  Fixture f;
  const std::pair<std::string, std::string> shown[] = {
      {"about:blank", "about:blank"},
      {"  DATA:text/html,<b>hi</b>\n", "data:text/html,<b>hi</b>"},
      {"data:text/plain,a\tb?q= \"x\"#f `y`", "data:text/plain,ab?q=%20%22x%22#f%20%60y%60"},
      {"about:caf\xc3\xa9", "about:caf%C3%A9"},
      {"x-app:/a b", "x-app:/a b"},
  };
  for (const auto& [url, standard] : shown) {
    EXPECT_EQ(f.command("vok_browser_show", {{"url", url}}), std::string(R"({"shown":true})"))
        << url;
    ASSERT_FALSE(f.shows.empty()) << url;
    EXPECT_EQ(f.shows.back().url, standard) << url;
  }
  for (const char* url :
       {"javascript:alert(document.cookie)", "JavaScript:alert(1)", " java\nscript:alert(1)",
        "file:/etc/hosts", "vok:index.html", "x-app://", "about", ":blank"})
    EXPECT_EQ(error_of(f.command("vok_browser_show", {{"url", url}})), kBrowserRefused) << url;
  EXPECT_EQ(f.shows.size(), std::size(shown));  // nothing refused reached the window
}

// Without a window that makes views, a view is never shown and acting on none does nothing.
TEST(Bridge, WithoutBrowserViewsNothingIsShown) {
  auto host = std::make_shared<FakeHost>(4);
  ShellValues values;
  Bridge bridge(host->served(), WindowServices{}, values);
  std::promise<Answer> promise;
  auto answer = promise.get_future();
  bridge.dispatch(
      Caller{"main", "vok://app/x"},
      R"({"cmd":"vok_browser_show","args":{"url":"https://example.com/"}})",
      [&](Answer a) { promise.set_value(std::move(a)); }, std::make_shared<RecordingChannel>());
  EXPECT_EQ(answer.get(), std::string(R"({"shown":false})"));
}

}  // namespace
