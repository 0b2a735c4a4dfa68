// The window's notices under Xvfb with a session bus: a question asked while the person looks
// elsewhere becomes a system notification (a recording notification service stands in for
// the desktop's, on the test's own bus), the tray's menu model and what its items do, and the
// page's notification interface, which only the own page's top frame has.
//
// The display and the bus are made as in window_test.cpp: the test program runs itself again
// under `xvfb-run -a dbus-run-session`.
#ifdef VOK_WINDOW

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <algorithm>

#include <mutex>
#include <thread>
#include "../fake_host.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/window/shell.hpp"
#include "vok_test/child_process.hpp"
#include "window_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vok_desktop::assets::Assets;
using vok_desktop::window::Shell;
using vok_desktop::window::WindowOptions;
using Json = vok_core::json::Value;

// The desktop's notification service, recording what it is asked to show. Its lines are read
// on a thread of their own, so the test keeps the window's loop running while it waits.
class Recorder {
 public:
  Recorder()
      : child_("/usr/bin/python3",
               {(vok_desktop_test::fixtures() / "notification_recorder.py").string()}) {
    ready_ = child_.line() == "ready";
    if (ready_)
      reader_ = std::jthread([this] {
        while (true) {
          std::string line = child_.line();
          std::lock_guard lock(mutex_);
          if (line.empty()) return;
          shown_.push_back(Json::parse(line));
          g_main_context_wakeup(nullptr);  // the window's loop looks again
        }
      });
  }
  ~Recorder() { child_.kill(); }
  bool ready() const { return ready_; }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return shown_.size();
  }
  Json at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return i < shown_.size() ? shown_[i] : Json();
  }

 private:
  vok_test::ChildProcess child_;
  bool ready_ = false;
  mutable std::mutex mutex_;
  std::vector<Json> shown_;
  std::jthread reader_;
};

class DesktopNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = vok_desktop_test::ensure_display()) GTEST_SKIP() << *missing;
    if (!gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "no display could be made: GTK cannot open the display";
    vok_desktop_test::say_display_works();
    recorder_.emplace();
    ASSERT_TRUE(recorder_->ready()) << "the recording notification service did not start";
  }
  void open(WindowOptions options = {}) {
    Assets::Options assets;
    assets.title = "fixture";
    assets.development.web_dir = vok_desktop_test::fixtures();
    options.first_address = "vok://app/_vok/0.55.0/bridge.html";
    auto shell = Shell::create(host_->served(), std::make_shared<const Assets>(std::move(assets)),
                               std::move(options));
    ASSERT_TRUE(shell.has_value()) << shell.error().chain();
    shell_ = std::move(*shell);
    ASSERT_TRUE(wait_for("window.fixtureReady === true"));
  }
  std::string eval(const std::string& script) {
    auto value = shell_->pages().evaluate(script, 10s);
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().chain());
    return value ? *value : std::string("<error>");
  }
  bool wait_for(const std::string& condition) {
    return shell_->run_until_for_testing([&] { return eval(condition) == "true"; }, 15s);
  }
  void ask(int seq, const std::string& title) {
    host_->send({{"seq", seq},
                 {"kind", "approval"},
                 {"id", seq},
                 {"title", title},
                 {"line", "  notes.md: 3 lines "}});
  }
  // Runs the loop until the recorder has shown `n` notifications; the n-th.
  Json shown(std::size_t n) {
    EXPECT_TRUE(shell_->run_until_for_testing([&] { return recorder_->count() >= n; }, 15s));
    return recorder_->at(n - 1);
  }
  // Runs the loop until the question notifier has judged `n` questions.
  bool judged(std::uint64_t n) {
    return shell_->run_until_for_testing(
        [&] { return shell_->questions_judged_for_testing().judged >= n; }, 15s);
  }

  std::optional<Recorder> recorder_;
  std::shared_ptr<vok_desktop_test::FakeHost> host_ =
      std::make_shared<vok_desktop_test::FakeHost>(64);
  std::unique_ptr<Shell> shell_;
};

TEST_F(DesktopNoticesTest, AQuestionWhileTheWindowIsHiddenOrBehindOthersIsNotified) {
  WindowOptions options;
  options.start_hidden = true;
  open(std::move(options));
  ASSERT_FALSE(shell_->looking());
  ask(1, "Write notes.md");
  const Json first = shown(1);
  EXPECT_EQ(first["summary"], "VOK is waiting for your answer");
  EXPECT_EQ(first["body"], "Write notes.md notes.md: 3 lines");
  EXPECT_EQ(first["app"], "VOK");

  // In front and focused on the own page: a question is shown by the page alone.
  shell_->show();
  ASSERT_TRUE(shell_->run_until_for_testing([&] { return shell_->looking(); }, 15s));
  ask(2, "Seen in the window");
  ASSERT_TRUE(judged(2));
  // Judged while the person looked, the question is shown by the page alone. (With no window
  // manager on this display, a busy machine can take the window's focus away for a moment;
  // judged then, the question was rightly posted.)
  const bool looked = shell_->questions_judged_for_testing().looking == 1;
  const std::size_t before_behind = looked ? 1 : 2;
  // Behind another window: notified again.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show_all(other);
  gtk_window_present(GTK_WINDOW(other));
  // The focus moves once the other window is shown: wait until it has it.
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return gtk_window_is_active(GTK_WINDOW(other)) && !shell_->looking(); }, 15s));
  ask(3, "Behind others");
  const Json second = shown(before_behind + 1);
  EXPECT_EQ(second["body"], "Behind others notes.md: 3 lines");
  if (looked) {
    EXPECT_EQ(recorder_->count(), 2u);
  }
  gtk_widget_destroy(other);
}

TEST_F(DesktopNoticesTest, TheTrayMenuShowsTheSubscriptionsAndOpensTheWindow) {
  WindowOptions options;
  options.start_hidden = true;
  options.tray = true;
  open(std::move(options));
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& i : shell_->tray().menu().value_or(std::vector<vok_desktop::tray::MenuItem>{}))
      out.push_back(i.separator ? "---"
                                : (i.id ? "[" + *i.id + "] " : std::string()) +
                                      (i.enabled ? i.text : "(" + i.text + ")"));
    return out;
  };
  using V = std::vector<std::string>;
  // The first menu says it is checking; the task then replaces it with what it read (this test
  // keeps no subscription account and no signed-in agent).
  const V loading = {"[subscription-loading] (Subscriptions)",
                     "(    Checking\u2026)",
                     "---",
                     "[subscription-settings] Manage accounts\u2026",
                     "---",
                     "[open] Open VOK",
                     "[quit] Quit VOK"};
  const V read = {"(No subscriptions connected)",
                  "---",
                  "[subscription-settings] Manage accounts\u2026",
                  "---",
                  "[open] Open VOK",
                  "[quit] Quit VOK"};
  const V first = lines();
  EXPECT_TRUE(first == loading || first == read) << ::testing::PrintToString(first);
  ASSERT_TRUE(shell_->run_until_for_testing([&] { return lines() == read; }, 60s))
      << ::testing::PrintToString(lines());

  EXPECT_FALSE(shell_->visible());
  ASSERT_TRUE(shell_->tray().choose("open"));
  ASSERT_TRUE(shell_->run_until_for_testing([&] { return shell_->visible(); }, 10s));
  EXPECT_FALSE(shell_->tray().choose("subscription-loading"));  // gone with the first menu
  ASSERT_TRUE(shell_->tray().choose("quit"));
  EXPECT_EQ(shell_->run(), 0);
}

// With a computer, the tray's Stop Computer and Check message again call the host's
// take-back and check as the window's own page.
TEST_F(DesktopNoticesTest, TheTraysComputerItemsCallTheHostsTakeBackAndCheck) {
  WindowOptions options;
  options.start_hidden = true;
  options.tray = true;
  options.computer = true;
  open(std::move(options));
  // The menu's first reading of the subscriptions ends before the window quits.
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] {
        const auto menu = shell_->tray().menu();
        return menu && std::none_of(menu->begin(), menu->end(), [](const auto& i) {
                 return i.id == std::optional<std::string>("subscription-loading");
               });
      },
      60s));
  auto called = [&](const std::string& method) {
    for (const auto& c : host_->calls())
      if (c.method == method) return c.caller.owner == "window:main";
    return false;
  };
  // The calls run on threads of their own, which do not wake the window's loop: it is
  // turned in short slices until the call is seen.
  auto reached = [&](const std::string& method) {
    for (int i = 0; i < 200 && !called(method); ++i)
      (void)shell_->run_until_for_testing([] { return false; }, 50ms);
    return called(method);
  };
  ASSERT_TRUE(shell_->tray().choose("computer-stop"));
  ASSERT_TRUE(reached("computer_stop"));
  ASSERT_TRUE(shell_->tray().choose("computer-check"));
  ASSERT_TRUE(reached("computer_check"));
  ASSERT_TRUE(shell_->tray().choose("quit"));
  EXPECT_EQ(shell_->run(), 0);
}

TEST_F(DesktopNoticesTest, OnlyTheOwnPagesTopFrameHasTheNotificationInterface) {
  open();
  EXPECT_EQ(eval("typeof Notification"), "\"function\"");
  // A frame inside the own page has none.
  eval(
      "(() => { const f = document.createElement('iframe'); f.id = 'inner';"
      " f.srcdoc = '<p>inner</p>';"
      " f.onload = () => { window.innerLoaded = true; }; document.body.append(f); return true; "
      "})()");
  ASSERT_TRUE(wait_for("window.innerLoaded === true"));
  EXPECT_EQ(eval("typeof document.getElementById('inner').contentWindow.Notification"),
            "\"undefined\"");
  // Another origin's page in the same webview has none.
  shell_->pages().load_html_for_testing("<!doctype html><p>elsewhere</p>",
                                        "https://runtime.example/");
  ASSERT_TRUE(wait_for("location.host === 'runtime.example'"));
  EXPECT_EQ(eval("typeof Notification"), "\"undefined\"");
}

}  // namespace

#endif  // VOK_WINDOW
