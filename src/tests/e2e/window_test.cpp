// The desktop window under Xvfb: fixture pages served from the program's own scheme call the
// bridge against a fake host and get their replies and feed events; a page of another origin
// in the same webview is refused; the program's real page loads from the built-in table and
// its picture is taken; and the real page chats with the program's real host (composed on a
// store of the test's own, with the scripted mock model) through the bridge.
//
// Each test runs the program again under `xvfb-run -a dbus-run-session` (compositing off) and
// is skipped, with the reason, where no display can be made.
#ifdef VOK_WINDOW

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "../fake_host.hpp"
#include "page_server.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/compose/compose.hpp"
#include "vok_desktop/shell/own_page.hpp"
#include "vok_desktop/ui/first_window.hpp"
#include "vok_desktop/ui/host_record.hpp"
#include "vok_desktop/ui/open.hpp"
#include "vok_desktop/window/run_entry.hpp"
#include "vok_desktop/window/shell.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"
#include "window_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vok_desktop::assets::Assets;
using vok_desktop::window::Shell;
using vok_desktop::window::WindowOptions;
using vok_desktop_test::ensure_display;
using vok_desktop_test::FakeHost;
using vok_desktop_test::fixtures;
using vok_desktop_test::say_display_works;
namespace codec = vok_core::json;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = ensure_display()) GTEST_SKIP() << *missing;
    if (!gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "no display could be made: GTK cannot open the display";
    say_display_works();
  }
  void open(Assets::Options assets_options, WindowOptions options = {}) {
    auto assets = std::make_shared<const Assets>(std::move(assets_options));
    auto shell = Shell::create(host_->served(), std::move(assets), std::move(options));
    ASSERT_TRUE(shell.has_value()) << shell.error().chain();
    shell_ = std::move(*shell);
  }
  void open_fixture(WindowOptions options = {}) {
    Assets::Options assets;
    assets.title = "fixture";
    assets.development.web_dir = fixtures();
    options.first_address = "vok://app/_vok/0.55.0/bridge.html";
    open(std::move(assets), std::move(options));
    ASSERT_TRUE(wait_for("window.fixtureReady === true"));
  }
  // The value of a script, as JSON text.
  std::string eval(const std::string& script) {
    auto value = shell_->pages().evaluate(script, 10s);
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().chain());
    return value ? *value : std::string("<error>");
  }
  bool wait_for(const std::string& condition) {
    return shell_->run_until_for_testing([&] { return eval(condition) == "true"; }, 15s);
  }
  // Sends a command from the page and gives its outcome {"ok", "value" | "error"} as the page
  // writes it (the value keeps the member order of the bridge's answer).
  std::string command(const std::string& cmd, const std::string& args_json) {
    eval("window.outcome = undefined; window.fixture.send(" + codec::dump(cmd) + ", " + args_json +
         ").then(r => { window.outcome = JSON.stringify(r); }); true");
    EXPECT_TRUE(wait_for("window.outcome !== undefined"));
    auto text = codec::parse(eval("window.outcome"));
    return text && text->is_string() ? text->get<std::string>() : std::string("<no outcome>");
  }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>(64);
  std::unique_ptr<Shell> shell_;
};

TEST_F(WindowTest, TheOwnPageCallsTheHostThroughTheBridge) {
  open_fixture();
  EXPECT_EQ(eval("window.fixture.bridge"), "true");
  // The own scheme's policy holds: the fixture's inline script never ran.
  EXPECT_EQ(eval("window.inlineRan === undefined"), "true");
  // The params go as the page sent them, and the host hears the window's own page calling.
  EXPECT_EQ(command("vok_call", R"({"method":"echo","params":{"a":[1,2],"_by":"x"}})"),
            R"({"ok":true,"value":{"a":[1,2],"_by":"x"}})");
  EXPECT_EQ(command("vok_call", R"({"method":"fail","params":{}})"),
            R"({"ok":false,"error":"the chat is gone: no such session"})");
  EXPECT_EQ(command("vok_call", R"({"method":"dictation_finish","params":{"id":"d"}})"),
            R"({"ok":true,"value":{"method":"dictation_finish"}})");
  EXPECT_EQ(codec::dump(host_->calls().back().params), R"({"id":"d"})");
  EXPECT_EQ(host_->calls().back().caller.via, vok_server::HostCaller::Via::window);
  EXPECT_EQ(host_->calls().back().caller.owner, "window:main");
  EXPECT_EQ(command("vok_nope", "{}"), R"({"ok":false,"error":"command vok_nope not found"})");
  EXPECT_EQ(command("vok_open_link", R"({"url":"file:///etc/passwd"})"),
            R"({"ok":false,"error":"only web links open outside VOK, not `file`"})");
  EXPECT_EQ(shell_->values().home.get(), "vok://app/_vok/0.55.0/bridge.html");
}

// No web page runs inside the own page, where the bridge is reachable: a frame of a loopback
// server (a game's preview) is refused as any other web address is.
TEST_F(WindowTest, TheOwnPageFramesNoWebPage) {
  open_fixture();
  eval(
      "window.refused = []; addEventListener('securitypolicyviolation', e => "
      "refused.push(e.blockedURI)); for (const src of ['http://127.0.0.1:45999/lease/index.html', "
      "'http://example.invalid/']) { const f = document.createElement('iframe'); f.src = src; "
      "document.body.append(f); } true");
  ASSERT_TRUE(wait_for("window.refused.length === 2"));
  EXPECT_EQ(eval("window.refused.some(u => u.includes('127.0.0.1:45999'))"), "true");
}

TEST_F(WindowTest, FeedEventsReachThePageChannelInOrder) {
  open_fixture();
  EXPECT_EQ(command("vok_subscribe", R"({"channel":7})"), R"({"ok":true,"value":null})");
  for (int seq = 1; seq <= 5; ++seq) host_->send({{"seq", seq}, {"kind", "text"}, {"n", seq}});
  ASSERT_TRUE(wait_for("window.fixture.events.length === 5"));
  EXPECT_EQ(eval("window.fixture.events.map(e => e.seq)"), "[1,2,3,4,5]");
  // A page that stops listening ends its subscription at the next event.
  eval("window.fixture.listening = false; true");
  host_->send({{"seq", 6}});
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return shell_->bridge().live_subscriptions_for_testing() == 0; }, 10s));
  EXPECT_EQ(eval("window.fixture.events.length"), "5");
}

TEST_F(WindowTest, APageOfAnotherOriginIsRefused) {
  open_fixture();
  // Another runtime's page in the same webview: the handler is there, the guard refuses.
  shell_->pages().load_html_for_testing(
      "<!doctype html><script>"
      "window.results = [];"
      "const h = window.webkit.messageHandlers.vok;"
      "for (const m of [{cmd:'vok_call',args:{method:'echo',params:{}}},"
      "                 {cmd:'vok_subscribe',args:{channel:1}},"
      "                 {cmd:'vok_pick_folder',args:{title:'x'}}])"
      "  h.postMessage(JSON.stringify(m)).then(v => results.push('ok ' + v),"
      "                                        e => results.push('error ' + e.message));"
      "</script>",
      "https://runtime.example/");
  ASSERT_TRUE(wait_for("window.results && window.results.length === 3"));
  EXPECT_EQ(eval("window.results.sort()"),
            R"(["error only the app's own page can use the window",)"
            R"("error only the app's own page can use the window","ok null"])");
  EXPECT_TRUE(host_->calls().empty());
}

// Another runtime's page in the main window (the cloud's) follows the way-back address: the
// window refuses to load it and shows its own page again. On the own page the same address is
// refused and nothing else happens.
TEST_F(WindowTest, AnotherRuntimesPageGoesBackToTheOwnPageByTheWayBackAddress) {
  open_fixture();
  const std::string home = "vok://app/_vok/0.55.0/bridge.html";
  const std::string there = "https://runtime.example/";
  const std::string go_back = "window.location.assign(" +
                              codec::dump(std::string(vok_desktop::shell::kOwnPageSentinel)) +
                              "); true";
  // The address changes when the load begins: the page is there once its script ran.
  shell_->pages().load_html_for_testing("<!doctype html><script>window.there = true;</script>",
                                        there);
  ASSERT_TRUE(wait_for("window.there === true"));
  ASSERT_EQ(shell_->pages().main_address_for_testing(), there);
  eval(go_back);
  ASSERT_TRUE(wait_for("window.fixtureReady === true && window.there === undefined"));
  EXPECT_EQ(shell_->pages().main_address_for_testing(), home);

  eval("window.stayed = true; true");
  const auto loads = shell_->values().page_loads.load();
  eval(go_back);
  (void)shell_->run_until_for_testing([] { return false; }, 500ms);
  EXPECT_EQ(shell_->pages().main_address_for_testing(), home);
  EXPECT_EQ(eval("window.stayed === true"), "true");
  EXPECT_EQ(shell_->values().page_loads.load(), loads);
}

// "attention_go" sends the main window to another runtime's page: from a host call's thread,
// the address loads on the main loop and the page left behind gets no more feed events.
TEST_F(WindowTest, AVisitSendsTheMainWindowAwayAndEndsTheOldPagesFeed) {
  open_fixture();
  EXPECT_EQ(command("vok_subscribe", R"({"channel":7})"), R"({"ok":true,"value":null})");
  host_->send({{"seq", 1}, {"kind", "text"}});
  ASSERT_TRUE(wait_for("window.fixture.events.length === 1"));
  const auto visit = shell_->visitor();
  const std::string away = "data:text/html,%3Cp%3Ethere%3C%2Fp%3E";
  std::optional<vok_desktop::DesktopResult<void>> went;
  std::jthread caller([&] { went = visit(away); });
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return shell_->pages().main_address_for_testing() == away; }, 15s))
      << shell_->pages().main_address_for_testing().value_or("");
  caller.join();
  ASSERT_TRUE(went && went->has_value());
  EXPECT_EQ(shell_->values().visits.load(), 1U);
  host_->send({{"seq", 2}, {"kind", "text"}});
  EXPECT_TRUE(shell_->run_until_for_testing(
      [&] { return shell_->bridge().live_subscriptions_for_testing() == 0; }, 10s));
  // A window that is gone says so.
  shell_.reset();
  auto late = visit(away);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the window is closing");
}

TEST_F(WindowTest, QuitFromThePageEndsTheLoopWithStatusZero) {
  open_fixture();
  eval("window.fixture.send('vok_call', {method: 'quit', params: {}}); true");
  EXPECT_EQ(shell_->run(), 0);
  EXPECT_TRUE(host_->calls().empty());
}

TEST_F(WindowTest, AWindowLargerThanTheScreenIsFittedToItAndMayStartHidden) {
  WindowOptions options;
  options.width = 3000;
  options.height = 600;
  options.start_hidden = true;
  open_fixture(std::move(options));
  // The virtual screen is 1400 by 900: only the width is cut.
  EXPECT_EQ(shell_->window_size(), std::make_pair(1400, 600));
  EXPECT_FALSE(shell_->visible());
  // The page still loads and works while hidden.
  EXPECT_EQ(command("vok_call", R"({"method":"echo","params":{"a":1}})"),
            R"({"ok":true,"value":{"a":1}})");
}

// A window is fitted to its monitor's work area, never to the whole monitor: one that fits the
// monitor but runs under a panel is made smaller too.
TEST(FittedSize, AWindowIsFittedToTheWorkAreaOfItsMonitor) {
  using vok_desktop::window::fitted_size;
  using vok_desktop::window::MonitorAreas;
  const MonitorAreas panel{.width = 1440, .height = 900, .work_width = 1440, .work_height = 875};
  struct Case {
    int width, height;
    std::optional<std::pair<int, int>> fitted;
  };
  const Case cases[] = {
      {2000, 900, std::pair(1440, 875)}, {1300, 890, std::pair(1300, 875)},
      {1500, 600, std::pair(1440, 600)}, {1440, 875, std::nullopt},
      {800, 600, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fitted_size(c.width, c.height, panel), c.fitted) << c.width << "x" << c.height;
}

// Compact chat is the builder's own switch, off unless asked for: a tray alone offers none.
TEST(WindowSwitches, CompactChatIsOfferedOnlyWhenTheBuilderAsksForIt) {
  auto ui = vok_desktop::ui::VokUi::create(vok_interact::interaction::App("VOK"));
  ui.window().tray = true;
  EXPECT_TRUE(vok_desktop::window::window_switches(ui).tray);
  EXPECT_FALSE(vok_desktop::window::window_switches(ui).compact);
  ui.window().ambient_window = true;
  EXPECT_TRUE(vok_desktop::window::window_switches(ui).compact);
}

// A chat dragged out of the page gets a window of its own, made once: its page is the own
// page with the chat and the window named in its address, its bridge names it as the caller,
// and a second detach of the same chat only brings it forward.
TEST_F(WindowTest, AChatOpensInAWindowOfItsOwnOnce) {
  open_fixture();
  EXPECT_EQ(command("vok_detach_chat", R"({"session":"a b","x":0,"y":0})"),
            R"({"ok":false,"error":"that chat cannot be opened in a window"})");
  EXPECT_EQ(command("vok_detach_chat", R"({"session":"abc_DEF-9","x":0,"y":0})"),
            R"({"ok":true,"value":{"window":"chat-abc_DEF-9","created":true}})");
  const auto reads = [&] {
    return std::ranges::count_if(host_->calls(),
                                 [](const auto& c) { return c.method == "chat_read"; });
  };
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(codec::dump(host_->calls().back().params), R"({"session":"abc_DEF-9","limit":1})");
  auto windows = shell_->pages().chat_windows();
  ASSERT_EQ(windows.size(), 1U);
  EXPECT_EQ(windows[0].label, "chat-abc_DEF-9");
  EXPECT_EQ(windows[0].title, "Untitled chat");  // the fake host's answer has no title
  EXPECT_EQ(windows[0].address,
            "vok://app/_vok/0.55.0/bridge.html?detached=abc_DEF-9&window=chat-abc_DEF-9");

  // The chat's window speaks the bridge as itself.
  const auto in_chat = [&](const std::string& script) {
    auto value = shell_->pages().evaluate(script, 10s, "chat-abc_DEF-9");
    return value ? *value : value.error().chain();
  };
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return in_chat("window.fixtureReady === true") == "true"; }, 15s));
  in_chat(
      "window.outcome = undefined; window.fixture.send('vok_call', {method: 'echo', params: "
      "{n: 1}}).then(r => { window.outcome = JSON.stringify(r); }); true");
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return in_chat("window.outcome !== undefined") == "true"; }, 15s));
  EXPECT_EQ(host_->calls().back().caller.owner, "window:chat-abc_DEF-9");
  // Notifications are the main window's: the chat's own page has no notification interface.
  EXPECT_EQ(in_chat("typeof Notification"), "\"undefined\"");

  EXPECT_EQ(command("vok_detach_chat", R"({"session":"abc_DEF-9","x":300,"y":200})"),
            R"({"ok":true,"value":{"window":"chat-abc_DEF-9","created":false}})");
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(shell_->pages().chat_windows().size(), 1U);

  // Another chat gets a window of its own beside it.
  EXPECT_EQ(command("vok_detach_chat", R"({"session":"other-chat","x":0,"y":0})"),
            R"({"ok":true,"value":{"window":"chat-other-chat","created":true}})");
  EXPECT_EQ(shell_->pages().chat_windows().size(), 2U);
}

// Compact chat: the main window moves to a small frame at the top right and back to the frame
// it had, and the page hears each form; where it is not offered nothing moves.
TEST_F(WindowTest, CompactChatMovesTheWindowAndTellsThePage) {
  WindowOptions options;
  options.compact = true;
  options.width = 1000;
  options.height = 700;
  open_fixture(std::move(options));
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return shell_->window_size() == std::pair(1000, 700); }, 10s));
  eval(
      "window.forms = []; addEventListener('vok:ambient', e => forms.push(e.detail.active)); true");
  shell_->present(true);
  EXPECT_TRUE(shell_->compact());
  EXPECT_TRUE(shell_->run_until_for_testing(
      [&] { return shell_->window_size() == std::pair(420, 640); }, 10s))
      << shell_->window_size().first << "x" << shell_->window_size().second;
  shell_->present(true);  // already compact: only brought forward
  EXPECT_TRUE(wait_for("window.forms.length === 1 && window.forms[0] === true"));
  shell_->present(false);
  EXPECT_FALSE(shell_->compact());
  EXPECT_TRUE(shell_->run_until_for_testing(
      [&] { return shell_->window_size() == std::pair(1000, 700); }, 10s))
      << shell_->window_size().first << "x" << shell_->window_size().second;
  EXPECT_TRUE(wait_for("window.forms.length === 2 && window.forms[1] === false"));
}

// Compact chat from another app: each way in asks for the app in front to be remembered, before
// the window comes forward; a failure to read it is logged and compact chat opens all the
// same; the way back asks nothing.
TEST_F(WindowTest, CompactChatRemembersTheAppInFront) {
  int asked = 0;
  std::optional<std::string> failure;
  WindowOptions options;
  options.compact = true;
  options.remember_front_app = [&] {
    ++asked;
    return failure;
  };
  open_fixture(std::move(options));
  vok_os::log::Capture capture;
  const auto warned = [&] {
    std::vector<std::string> out;
    for (const auto& e : capture.events())
      if (e.message == "VOK could not read the foreground app for compact chat")
        for (const auto& [name, value] : e.fields)
          if (name == "error") out.push_back(value);
    return out;
  };
  shell_->present(true);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(shell_->compact());
  shell_->present(false);
  EXPECT_EQ(asked, 1);
  failure = "the desktop did not answer";
  shell_->present(true);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(shell_->compact());
  shell_->present(true);  // already compact: asked again, brought forward
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(warned(), (std::vector<std::string>{failure.value(), failure.value()}));
  // Another runtime's page in the window: nothing of this computer is read.
  shell_->present(false);
  shell_->load("https://example.invalid/");
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return !eval("location.href").starts_with("\"vok:"); }, 15s));
  shell_->present(true);
  EXPECT_EQ(asked, 3);
}

// The tray's "Manage accounts…" brings the full frame back before the page opens its model
// accounts.
TEST_F(WindowTest, ManageAccountsOpensTheFullFrameThenTheModelAccounts) {
  WindowOptions options;
  options.compact = true;
  options.tray = true;
  options.width = 1000;
  options.height = 700;
  open_fixture(std::move(options));
  eval(
      "window.vok = {openSettings: s => { window.opened = [s, "
      "document.querySelector('.app')?.dataset.ambient ?? null]; }}; true");
  shell_->present(true);
  ASSERT_TRUE(shell_->compact());
  ASSERT_TRUE(shell_->tray().choose("subscription-settings"));
  EXPECT_FALSE(shell_->compact());
  EXPECT_TRUE(wait_for("Array.isArray(window.opened)"));
  EXPECT_EQ(eval("window.opened[0]"), "\"models\"");
  EXPECT_TRUE(shell_->run_until_for_testing(
      [&] { return shell_->window_size() == std::pair(1000, 700); }, 10s))
      << shell_->window_size().first << "x" << shell_->window_size().second;
  // A page whose script fails to open them: the failure is the log's warning.
  vok_os::log::Capture capture;
  eval("window.vok = {openSettings: () => { throw new Error('no accounts view'); }}; true");
  ASSERT_TRUE(shell_->tray().choose("subscription-settings"));
  const auto warned = [&] {
    for (const auto& e : capture.events())
      if (e.message == "VOK could not open model accounts") return true;
    return false;
  };
  EXPECT_TRUE(shell_->run_until_for_testing(warned, 10s));
}

// A later launch on the window's store brings the main window forward in its full form before
// it is answered.
TEST_F(WindowTest, ALaterLaunchBringsTheWindowBackInItsFullForm) {
  vok_test::TempDir dir;
  auto claimed = vok_desktop::ui::FirstWindow::claim(dir / "store");
  ASSERT_TRUE(claimed) << claimed.error().chain();
  WindowOptions options;
  options.compact = true;
  options.width = 1000;
  options.height = 700;
  options.first_window = std::get<std::shared_ptr<vok_desktop::ui::FirstWindow>>(*claimed);
  open_fixture(std::move(options));
  shell_->present(true);
  ASSERT_TRUE(shell_->compact());
  auto later = std::async(std::launch::async,
                          [&] { return vok_desktop::ui::FirstWindow::claim(dir / "store"); });
  EXPECT_TRUE(shell_->run_until_for_testing([&] { return !shell_->compact(); }, 15s));
  EXPECT_TRUE(shell_->run_until_for_testing(
      [&] { return shell_->window_size() == std::pair(1000, 700); }, 10s));
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return later.wait_for(0s) == std::future_status::ready; }, 15s));
  const auto answered = later.get();
  ASSERT_TRUE(answered) << answered.error().chain();
  EXPECT_TRUE(std::holds_alternative<vok_desktop::ui::FirstWindow::Forwarded>(*answered));
}

TEST_F(WindowTest, CompactChatNotOfferedLeavesTheWindowAlone) {
  open_fixture();
  shell_->present(true);
  EXPECT_FALSE(shell_->compact());
}

// The window onto another runtime's page offers compact chat, and closing it as the person
// does hides it with its compact state kept: the program goes on, and the window comes back.
TEST_F(WindowTest, AnotherRuntimesWindowIsHiddenWhenClosedAndKeepsCompactChat) {
  vok_desktop::ui::RemoteWindow remote;
  remote.address = "http://127.0.0.1:9";
  remote.token = "token";
  open_fixture(vok_desktop::window::remote_window_options(std::move(remote), "about:blank"));
  shell_->present(true);
  EXPECT_TRUE(shell_->compact());
  GtkWindow* main = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) main = GTK_WINDOW(w->data);
  g_list_free(windows);
  ASSERT_NE(main, nullptr);
  gtk_window_close(main);
  EXPECT_TRUE(shell_->run_until_for_testing([&] { return !shell_->visible(); }, 10s));
  EXPECT_TRUE(shell_->compact());
  shell_->show();
  EXPECT_TRUE(shell_->run_until_for_testing([&] { return shell_->visible(); }, 10s));
  EXPECT_EQ(eval("1 + 1"), "2");
}

// The Browser panel's view, as the page drives it: pages of a loopback server in a webview
// laid over the page, its loads told to the page, its actions, and its end when the page
// loads again.
class BrowserWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    WindowOptions options;
    options.data_dir = data_.path();
    options.services.open_link =
        [this](const std::string& url) -> vok_desktop::DesktopResult<void> {
      std::lock_guard lock(lock_);
      handed_.push_back(url);
      return {};
    };
    open_page(std::move(options));
    if (HasFatalFailure()) return;
    shell_->show();
    ASSERT_TRUE(shell_->run_until_for_testing([&] { return shell_->looking(); }, 15s));
  }
  virtual void open_page(WindowOptions options) { open_fixture(std::move(options)); }
  std::optional<Shell::Pages::BrowserViewState> view(std::string_view label = "vok-browser") {
    for (auto& state : shell_->pages().browser_views_for_testing())
      if (state.label == label) return state;
    return std::nullopt;
  }
  bool view_at(const std::string& address, std::string_view label = "vok-browser") {
    return shell_->run_until_for_testing(
        [&] {
          const auto state = view(label);
          return state && state->address == address && !state->loading;
        },
        15s);
  }
  std::string in_view(const std::string& script) {
    auto value = shell_->pages().evaluate(script, 10s, "vok-browser");
    return value ? *value : value.error().chain();
  }
  std::vector<std::string> handed() {
    std::lock_guard lock(lock_);
    return handed_;
  }
  std::string show(const std::string& url,
                   const std::string& rect = R"("x":100,"y":50,"width":600,"height":400)") {
    return command("vok_browser_show", "{\"url\":" + codec::dump(url) + "," + rect + "}");
  }

  vok_desktop_test::PageServer site_{{
      {"/a",
       {"text/html",
        "<!doctype html><title>A</title>"
        "<a id=blank target=_blank href=\"/b\">b</a>"
        "<a id=local target=_blank href=\"file:///etc/hosts\">hosts</a>"
        "<a id=save href=\"/file.bin\" download>save</a>"}},
      {"/b", {"text/html", "<!doctype html><title>B</title>B"}},
      {"/file.bin", {"application/octet-stream", "0123456789"}},
  }};
  vok_test::TempDir data_;
  std::mutex lock_;
  std::vector<std::string> handed_;
};

TEST_F(BrowserWindowTest, TheViewShowsWebPagesOverThePageAndTellsItsLoads) {
  EXPECT_EQ(command("vok_browser_events", R"({"events":7})"), R"({"ok":true,"value":null})");
  // Nothing to show yet: no view is made without an address.
  EXPECT_EQ(command("vok_browser_show", R"({"url":null,"x":0,"y":0,"width":10,"height":10})"),
            R"({"ok":true,"value":{"shown":false}})");
  EXPECT_TRUE(shell_->pages().browser_views_for_testing().empty());
  EXPECT_EQ(show("file:///etc/hosts"),
            R"({"ok":false,"error":"the Browser does not open that address"})");

  EXPECT_EQ(show(site_.url("/a")), R"({"ok":true,"value":{"shown":true}})");
  ASSERT_TRUE(view_at(site_.url("/a")));
  EXPECT_EQ(view()->owner, "main");
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] {
        const auto v = view();
        return v && v->x == 100 && v->y == 50 && v->width == 600 && v->height == 400;
      },
      10s))
      << view()->x << "," << view()->y << " " << view()->width << "x" << view()->height;
  ASSERT_TRUE(wait_for("window.fixture.events.length >= 2"));
  EXPECT_EQ(eval("JSON.stringify(window.fixture.events.slice(0, 2))"),
            codec::dump(codec::dump(
                codec::Value::array({{{"url", site_.url("/a")}, {"loading", true}},
                                     {{"url", site_.url("/a")}, {"loading", false}}}))));
  // The view is not the own page: it has no bridge, and what its sites keep is kept apart.
  EXPECT_EQ(in_view("typeof window.webkit?.messageHandlers?.vok"), R"("undefined")");
  in_view("localStorage.setItem('kept', 'here'); true");
  EXPECT_TRUE(shell_->run_until_for_testing(
      [&] { return fs::exists(data_.path() / "vok-browser-view" / "data" / "localstorage"); },
      15s));
  EXPECT_EQ(eval("localStorage.getItem('kept')"), "null");

  // Moved and navigated; back and forward; hidden and shown again.
  EXPECT_EQ(show(site_.url("/b"), R"("x":-20,"y":10,"width":0,"height":null)"),
            R"({"ok":true,"value":{"shown":true}})");
  ASSERT_TRUE(view_at(site_.url("/b")));
  ASSERT_TRUE(
      shell_->run_until_for_testing([&] { return view()->x == 0 && view()->y == 10; }, 10s));
  EXPECT_EQ(command("vok_browser", R"({"action":"back"})"), R"({"ok":true,"value":null})");
  ASSERT_TRUE(view_at(site_.url("/a")));
  EXPECT_EQ(command("vok_browser", R"({"action":"forward"})"), R"({"ok":true,"value":null})");
  ASSERT_TRUE(view_at(site_.url("/b")));
  const auto asked = site_.asked().size();
  EXPECT_EQ(command("vok_browser", R"({"action":"reload"})"), R"({"ok":true,"value":null})");
  ASSERT_TRUE(shell_->run_until_for_testing([&] { return site_.asked().size() > asked; }, 10s));
  EXPECT_EQ(command("vok_browser", R"({"action":"Hide"})"),
            R"({"ok":false,"error":"unknown Browser action Hide"})");
  EXPECT_EQ(command("vok_browser", R"({"action":"hide"})"), R"({"ok":true,"value":null})");
  EXPECT_FALSE(view()->shown);
  EXPECT_EQ(command("vok_browser_show", R"({"url":null,"x":20,"y":30,"width":300,"height":200})"),
            R"({"ok":true,"value":{"shown":true}})");
  EXPECT_TRUE(view()->shown);
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return view()->width == 300 && view()->height == 200; }, 10s))
      << view()->x << "," << view()->y << " " << view()->width << "x" << view()->height;

  // The page loading again ends its view; a close then has nothing to do.
  eval("window.before = true; location.reload(); true");
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return shell_->pages().browser_views_for_testing().empty(); }, 15s));
  ASSERT_TRUE(wait_for("window.before === undefined && window.fixtureReady === true"));
  EXPECT_EQ(command("vok_browser", R"({"action":"close"})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(show(site_.url("/a")), R"({"ok":true,"value":{"shown":true}})");
  ASSERT_TRUE(view_at(site_.url("/a")));
  EXPECT_EQ(command("vok_browser", R"({"action":"close"})"), R"({"ok":true,"value":null})");
  EXPECT_TRUE(shell_->pages().browser_views_for_testing().empty());
}

// An address without a host opens in the view; a script address is refused, and the site the
// view shows runs none of it.
TEST_F(BrowserWindowTest, AnAddressWithoutAHostOpensButAScriptAddressDoesNot) {
  EXPECT_EQ(show("data:text/html,here"), R"({"ok":true,"value":{"shown":true}})");
  ASSERT_TRUE(view_at("data:text/html,here"));
  EXPECT_EQ(in_view("document.body.textContent"), R"("here")");
  EXPECT_EQ(show(site_.url("/b")), R"({"ok":true,"value":{"shown":true}})");
  ASSERT_TRUE(view_at(site_.url("/b")));
  EXPECT_EQ(show("javascript:document.title='ran'"),
            R"({"ok":false,"error":"the Browser does not open that address"})");
  EXPECT_EQ(in_view("document.title"), R"("B")");
  EXPECT_EQ(show("about:blank"), R"({"ok":true,"value":{"shown":true}})");
  ASSERT_TRUE(view_at("about:blank"));
}

TEST_F(BrowserWindowTest, TheViewOpensNoWindowsAndHandsDownloadsToThePersonsBrowser) {
  EXPECT_EQ(show(site_.url("/a")), R"({"ok":true,"value":{"shown":true}})");
  ASSERT_TRUE(view_at(site_.url("/a")));
  // A link to a local file in a new window is not followed; one to the web is, in the view.
  in_view("document.getElementById('local').click(); true");
  in_view("document.getElementById('blank').click(); true");
  ASSERT_TRUE(view_at(site_.url("/b")));
  EXPECT_EQ(shell_->pages().browser_views_for_testing().size(), 1U);
  EXPECT_TRUE(shell_->pages().chat_windows().empty());

  // A download goes to the person's browser, once in three seconds, and nothing is written.
  EXPECT_EQ(command("vok_browser_events", R"({"events":7})"), R"({"ok":true,"value":null})");
  const std::string ended = "window.fixture.events.filter(e => !e.loading).length";
  EXPECT_EQ(show(site_.url("/file.bin")), R"({"ok":true,"value":{"shown":true}})");
  ASSERT_TRUE(shell_->run_until_for_testing([&] { return handed().size() == 1; }, 15s));
  EXPECT_EQ(handed()[0], site_.url("/file.bin"));
  ASSERT_TRUE(wait_for(ended + " >= 1"));
  const std::string before = eval(ended);
  EXPECT_EQ(show(site_.url("/file.bin?again")), R"({"ok":true,"value":{"shown":true}})");
  ASSERT_TRUE(wait_for(ended + " > " + before));  // the refused load has ended
  EXPECT_EQ(site_.asked().back(), "/file.bin?again");
  EXPECT_EQ(handed().size(), 1U);
  EXPECT_EQ(view()->address, site_.url("/b"));  // the view stays on its page
}

TEST_F(BrowserWindowTest, AChatsWindowHasABrowserViewOfItsOwn) {
  EXPECT_EQ(command("vok_detach_chat", R"({"session":"c1","x":0,"y":0})"),
            R"({"ok":true,"value":{"window":"chat-c1","created":true}})");
  const auto in_chat = [&](const std::string& script) {
    auto value = shell_->pages().evaluate(script, 10s, "chat-c1");
    return value ? *value : value.error().chain();
  };
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return in_chat("window.fixtureReady === true") == "true"; }, 15s));
  in_chat("window.outcome = undefined; window.fixture.send('vok_browser_show', {url: " +
          codec::dump(site_.url("/b")) +
          ", x: 0, y: 0, width: 200, height: 200}).then(r => { window.outcome = "
          "JSON.stringify(r); }); true");
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return in_chat("window.outcome !== undefined") == "true"; }, 15s));
  EXPECT_EQ(in_chat("window.outcome"), R"("{\"ok\":true,\"value\":{\"shown\":true}}")");
  ASSERT_TRUE(view_at(site_.url("/b"), "vok-browser-chat-c1"));
  EXPECT_EQ(view("vok-browser-chat-c1")->owner, "chat-c1");
  EXPECT_EQ(view("vok-browser"), std::nullopt);  // the main window's page has none

  // The main window behind the chat's makes no view; once in front, it does.
  ASSERT_TRUE(shell_->run_until_for_testing([&] { return !shell_->looking(); }, 15s));
  EXPECT_EQ(show(site_.url("/a")), R"({"ok":true,"value":{"shown":false}})");
  EXPECT_EQ(view("vok-browser"), std::nullopt);
  shell_->show();
  ASSERT_TRUE(shell_->run_until_for_testing([&] { return shell_->looking(); }, 15s));
  EXPECT_EQ(show(site_.url("/a")), R"({"ok":true,"value":{"shown":true}})");
  ASSERT_TRUE(view_at(site_.url("/a")));
  // Closing the chat's window ends its view.
  shell_->pages().close_chat_window_for_testing("chat-c1");
  ASSERT_TRUE(shell_->run_until_for_testing([&] { return !view("vok-browser-chat-c1"); }, 15s));
  EXPECT_TRUE(view("vok-browser").has_value());
}

// The program's own page drives the view from its Browser panel: the address typed there
// shows in the view laid over the panel's frame, the view's loads reach the panel, and the
// view is hidden when the pane closes.
class PageBrowserWindowTest : public BrowserWindowTest {
 protected:
  void open_page(WindowOptions options) override {
    Assets::Options assets;
    assets.title = "VOK";
    open(std::move(assets), std::move(options));
    ASSERT_TRUE(wait_for("document.getElementById('menu-browser') !== null"));
  }
  // The part of the panel's frame inside the pane's scrolling body, as the view must cover it.
  std::string frame() {
    return eval(
        "(() => { const f = document.getElementById('browser-frame').getBoundingClientRect();"
        "const b = document.querySelector('#pane .pane-body').getBoundingClientRect();"
        "const x = Math.max(f.left, b.left), y = Math.max(f.top, b.top);"
        "const w = Math.min(f.right, b.right, innerWidth) - x;"
        "const h = Math.min(f.bottom, b.bottom, innerHeight) - y;"
        "return [x, y, w, h].map(Math.round).join(','); })()");
  }
};

TEST_F(PageBrowserWindowTest, ThePanelShowsAPageInTheViewAndHearsItsLoads) {
  // The panel opens on the chat's browser, seen as pictures; Browse switches to the view.
  eval("document.getElementById('menu-browser').click(); true");
  ASSERT_TRUE(
      wait_for("document.getElementById('browser-picture') !== null && "
               "document.getElementById('browser-frame') === null"));
  eval("document.getElementById('browser-browse').click(); true");
  ASSERT_TRUE(wait_for("document.getElementById('browser-frame') !== null"));
  const std::string url = site_.url("/b");
  eval("(() => { const a = document.getElementById('browser-address'); a.value = " +
       codec::dump(url) +
       "; a.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); return true; })()");
  ASSERT_TRUE(view_at(url)) << eval("document.getElementById('browser-status').textContent");
  EXPECT_EQ(view()->owner, "main");
  std::string placed;
  EXPECT_TRUE(shell_->run_until_for_testing(
      [&] {
        const auto v = view();
        placed = "\"" + std::to_string(v->x) + "," + std::to_string(v->y) + "," +
                 std::to_string(v->width) + "," + std::to_string(v->height) + "\"";
        return v->shown && placed == frame();
      },
      10s))
      << placed << " over " << frame();
  // The view's load came back to the panel through the bridge.
  EXPECT_TRUE(
      wait_for("document.querySelector('.browser-window').dataset.loading === 'false' && "
               "document.querySelector('.browser-window').dataset.url === " +
               codec::dump(url)));
  EXPECT_EQ(eval("document.getElementById('browser-address').value"), codec::dump(url));
  EXPECT_EQ(in_view("document.title"), R"("B")");

  // Closing the pane hides the view; opening the panel again shows it where the frame is.
  eval("document.querySelector('#pane .pane-head button').click(); true");
  ASSERT_TRUE(shell_->run_until_for_testing([&] { return !view()->shown; }, 10s));
  eval("document.getElementById('menu-browser').click(); true");
  ASSERT_TRUE(shell_->run_until_for_testing([&] { return view()->shown; }, 10s));
  EXPECT_EQ(view()->address, url);
  // Back to the chat's browser: the view is hidden, and still on its page.
  eval("document.getElementById('browser-chat').click(); true");
  ASSERT_TRUE(shell_->run_until_for_testing([&] { return !view()->shown; }, 10s));
  EXPECT_EQ(view()->address, url);
  EXPECT_EQ(eval("document.getElementById('browser-picture') !== null"), "true");
}

TEST_F(WindowTest, TheProgramsPageLoadsFromTheBuiltInTable) {
  Assets::Options assets;
  assets.title = "VOK";
  assets.asset_version = "0.21.0";
  open(std::move(assets));
  EXPECT_EQ(shell_->pages().main_address_for_testing(), "vok://app/_vok/0.55.0/0.21.0/index.html");
  // The page subscribes and says hello through the bridge.
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] {
        for (const auto& c : host_->calls())
          if (c.method == "hello") return true;
        return false;
      },
      20s));
  EXPECT_EQ(eval("document.title"), "\"VOK\"");
  EXPECT_EQ(eval("document.documentElement.dataset.vokAssets"), "\"embedded\"");
  shell_->run_until_for_testing([] { return false; }, 1500ms);  // let it draw
  const fs::path picture = fs::path(VOK_DESKTOP_ARTIFACTS) / "window-page.png";
  fs::create_directories(picture.parent_path());
  auto taken = shell_->pages().snapshot(picture, 10s);
  ASSERT_TRUE(taken.has_value()) << taken.error().chain();
  EXPECT_GT(fs::file_size(picture), 1000u);
}

// What the file viewers need of the window: the page frames its framed document (the map's
// page, served from "ext/"), and a WebAssembly worker of the page (the IFC worker) compiles its
// module.
TEST_F(WindowTest, AFramedDocumentLoadsAndAWebAssemblyWorkerCompilesInTheWindow) {
  Assets::Options assets;
  assets.title = "VOK";
  assets.asset_version = "0.21.0";
  assets.files["frame.html"] = "<!doctype html><p class=\"inside\">framed</p>";
  // The smallest module: the magic number and the version.
  assets.files["compile.js"] =
      "WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).then("
      "() => postMessage('compiled'), (e) => postMessage(String(e)));";
  assets.frame_assets = {"ext/frame.html"};
  assets.wasm_workers = {"ext/compile.js"};
  open(std::move(assets));
  ASSERT_TRUE(wait_for("location.protocol === 'vok:' && document.readyState === 'complete'"));
  eval(
      "(() => { const f = document.createElement('iframe'); f.id = 'framed'; f.src = "
      "'ext/frame.html'; document.body.append(f); const w = new Worker('ext/compile.js'); "
      "w.onmessage = (e) => (window.compiled = e.data); return true; })()");
  EXPECT_TRUE(wait_for(
      "document.getElementById('framed').contentDocument?.querySelector('.inside') != null"));
  EXPECT_TRUE(wait_for("window.compiled !== undefined"));
  EXPECT_EQ(eval("window.compiled"), "\"compiled\"");
}

// The program's page in the window against the program's own host, as vok-desktop-window
// composes it. The scripted model answers a first message at once; then the person picks
// the "manual" mode and sends a second, the model suggests a memory (the demo script of
// scripts/run), the approval card is allowed, and the answer arrives.
class ProgramWindowTest : public WindowTest {
 protected:
  // Types `text` into the message box and sends it, as a person does.
  void send(const std::string& text) {
    // In a function of its own: each evaluation shares the page's top-level scope.
    eval("(() => { const box = document.getElementById('message'); box.value = " +
         codec::dump(text) +
         "; box.dispatchEvent(new Event('input')); document.getElementById('send').click(); "
         "return true; })()");
  }
  // The text of the last finished turn's answer, once there are `turns` finished turns. A
  // finished turn is drawn anew, and its text reads empty until it was laid out.
  std::string answer_of_turn(int turns) {
    const std::string count = std::to_string(turns);
    EXPECT_TRUE(wait_for(
        "document.querySelectorAll('.turn:not(.running) .turn-footer').length >= " + count))
        << eval("document.body.innerText");
    const std::string last_answer =
        "[...document.querySelectorAll('.turn:not(.running) .answer')].pop()?.innerText.trim() "
        "?? ''";
    EXPECT_TRUE(wait_for("(" + last_answer + ") !== ''")) << eval("document.body.innerText");
    auto text = codec::parse(eval(last_answer));
    return text && text->is_string() ? text->get<std::string>() : std::string();
  }
};

TEST_F(ProgramWindowTest, ThePageChatsWithTheProgramsHost) {
  vok_test::TempDir dir;
  const std::string demo = vok_test::read_file(fs::absolute(VOK_DEMO_SCRIPT));
  ASSERT_TRUE(demo.starts_with("["));
  const fs::path script =
      dir.write("script.json", R"([{"content":"Hello from **the window**."},)" + demo.substr(1));
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", script.string())
      .set("VOK_MOCK_RULES", "1")
      .set("VOK_MOCK_DELAY_MS", "20")
      .unset("VOK_MODEL");
  auto ui = vok_desktop::compose::compose({.store = dir / "store", .window = true});
  ASSERT_TRUE(ui) << ui.error().chain();
  auto opened = vok_desktop::ui::open(std::move(*ui), {.log_to_file = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  const fs::path pictures = fs::path(VOK_DESKTOP_ARTIFACTS);
  fs::create_directories(pictures);
  {
    auto shell = Shell::create(opened->host.record().host, opened->assets, {});
    ASSERT_TRUE(shell.has_value()) << shell.error().chain();
    shell_ = std::move(*shell);
    ASSERT_TRUE(wait_for("document.querySelector('.greeting') !== null"))
        << eval("document.body.innerText");
    EXPECT_EQ(eval("document.documentElement.dataset.vokAssets"), "\"embedded\"");

    // A first message: the answer streams in through the bridge's feed.
    send("Say hello to the window");
    EXPECT_EQ(answer_of_turn(1), "Hello from the window.");
    EXPECT_EQ(eval("document.querySelector('.turn .answer strong').innerText"), "\"the window\"");
    EXPECT_EQ(eval("document.querySelector('.turn .msg.user').innerText.trim()"),
              "\"Say hello to the window\"");
    EXPECT_TRUE(shell_->pages().snapshot(pictures / "window-answer.png", 10s).has_value());

    // The approval card, in the "manual" mode.
    eval(
        "(() => { const mode = document.getElementById('mode'); mode.value = 'manual';"
        "mode.dispatchEvent(new Event('change')); return true; })()");
    ASSERT_TRUE(wait_for("window.vok.summary.execution_mode === 'manual'"))
        << eval("document.body.innerText");
    send("Remember how I like answers");
    ASSERT_TRUE(wait_for("document.querySelector('.approval button.choice') !== null"))
        << eval("document.body.innerText");
    EXPECT_EQ(eval("/Keep answers short/.test(document.querySelector('.approval').innerText)"),
              "true");
    EXPECT_TRUE(shell_->pages().snapshot(pictures / "window-approval.png", 10s).has_value());
    eval("document.querySelector('.approval button.choice').click(); true");
    ASSERT_TRUE(wait_for("document.querySelector('.approval') === null"));
    EXPECT_FALSE(answer_of_turn(2).empty());
    shell_.reset();
  }
  EXPECT_TRUE(opened->host.stop(std::chrono::seconds(5), vok_os::sync::CancelToken()));
}

// "Open at login" in the window's setup view: the switch writes the autostart entry and takes
// it away again. The served program has no such switch (the window's only).
TEST_F(ProgramWindowTest, OpenAtLoginWritesAndRemovesTheAutostartEntry) {
  vok_test::TempDir dir;
  const fs::path script = dir.write("script.json", R"([{"content":"Hi."}])");
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", script.string())
      .set("HOME", (dir / "home").string())
      .unset("XDG_CONFIG_HOME")
      .unset("VOK_MODEL");
  const fs::path entry = dir / "home/.config/autostart/dev.tevok.reduzuv.desktop";
  auto ui = vok_desktop::compose::compose({.store = dir / "store", .window = true});
  ASSERT_TRUE(ui) << ui.error().chain();
  auto opened = vok_desktop::ui::open(std::move(*ui), {.log_to_file = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  {
    auto shell = Shell::create(opened->host.record().host, opened->assets, {});
    ASSERT_TRUE(shell.has_value()) << shell.error().chain();
    shell_ = std::move(*shell);
    ASSERT_TRUE(wait_for("document.querySelector('.greeting') !== null"));
    // Open at login is a row of Settings › Startup.
    eval("document.getElementById('menu-settings').click(); true");
    ASSERT_TRUE(wait_for("document.querySelector('#settings #startup #open-at-login') !== null"))
        << eval("document.body.innerText");
    EXPECT_EQ(eval("document.getElementById('open-at-login').checked"), "false");
    EXPECT_FALSE(fs::exists(entry));
    eval("document.getElementById('open-at-login').click(); true");
    ASSERT_TRUE(shell_->run_until_for_testing([&] { return fs::exists(entry); }, 10s));
    EXPECT_NE(vok_test::read_file(entry).find("Exec=\""), std::string::npos);
    // Drawn again from the program's answer: the switch is on.
    ASSERT_TRUE(wait_for("document.getElementById('open-at-login')?.checked === true"));
    eval("document.getElementById('open-at-login').click(); true");
    ASSERT_TRUE(shell_->run_until_for_testing([&] { return !fs::exists(entry); }, 10s));
    ASSERT_TRUE(wait_for("document.getElementById('open-at-login')?.checked === false"));
    shell_.reset();
  }
  EXPECT_TRUE(opened->host.stop(std::chrono::seconds(5), vok_os::sync::CancelToken()));
}

}  // namespace

#endif  // VOK_WINDOW
