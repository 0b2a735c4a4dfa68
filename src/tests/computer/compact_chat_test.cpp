// Compact chat opened over another app, in the program's own window with its real host and
// computer service: the app the person was in is what the computer tool takes for "the app in
// front", and "computer_context" names it.
#ifdef VOK_WINDOW

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "served_computer.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/compose/compose.hpp"
#include "vok_desktop/ui/host_record.hpp"
#include "vok_desktop/ui/open.hpp"
#include "vok_desktop/window/shell.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_server/served_host.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vok_desktop::window::Shell;
using vok_desktop::window::WindowOptions;
namespace codec = vok_core::json;

// Calls the host's method table directly as the window page "main", with no HTTP between. A failed
// call is recorded with its error chain but doesn't end the test: the caller gets a default Value,
// so its own checks must catch that.
codec::Value call(const vok_desktop::ui::OpenedHost& host, const std::string& method,
                  codec::Value params = codec::Value::object()) {
  auto answer = host.served().methods->call(vok_server::HostCaller::window_page("main"), method,
                                            std::move(params), vok_os::sync::CancelToken::never());
  EXPECT_TRUE(answer) << method << ": " << (answer ? "" : answer.error().chain());
  return answer ? std::move(*answer) : codec::Value();
}

TEST(CompactChat, OpenedOverAnotherAppNamesItInTheComputersContext) {
  // Comes before the shell exists, so this app has the focus when compact chat opens; `app` is
  // held to the end of the test.
  auto app = vok_desktop_computer::act_window_in_front();
  vok_test::TempDir dir;
  vok_desktop_computer::make_home(dir);
  vok_test::EnvGuard env;
  // Set before compose and open run. The mock's script is an empty list because this test sends no
  // chat message.
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .set("HOME", (dir / "home").string())
      .unset("VOK_MODEL");
  auto ui = vok_desktop::compose::compose({.store = dir / "store", .window = true});
  ASSERT_TRUE(ui) << ui.error().chain();
  auto opened = vok_desktop::ui::open(std::move(*ui), {.log_to_file = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  ASSERT_TRUE(opened->host.has_computer());
  ASSERT_TRUE(
      call(opened->host, "capability_turn", {{"id", "computer"}, {"on", true}}).is_object());
  // The baseline: the test app already has the focus, yet no app is named until the shell is
  // presented.
  EXPECT_TRUE(call(opened->host, "computer_context").at("app").is_null());
  {
    // The block's end destroys the shell before the host is stopped below.
    WindowOptions options;
    options.compact = true;
    options.start_hidden = true;  // the person stays in the other app
    options.computer = true;
    // Comes from the same host that answers "computer_context" below.
    options.remember_front_app = opened->host.record().remember_front_app;
    auto shell = Shell::create(opened->host.record().host, opened->assets, std::move(options));
    ASSERT_TRUE(shell) << shell.error().chain();
    ASSERT_TRUE((*shell)->run_until_for_testing(
        [&] {
          // The result is JSON text, so the string arrives with its quotes, as "complete" in 10
          // characters. A failed evaluation counts as not ready; 5s is the limit passed for one
          // evaluation, 30s for the whole wait.
          const auto ready = (*shell)->pages().evaluate("document.readyState", 5s);
          return ready && *ready == "\"complete\"";
        },
        30s));
    (*shell)->present(true);
    EXPECT_TRUE((*shell)->compact());
    const codec::Value context = call(opened->host, "computer_context");
    EXPECT_EQ(context.value("app", ""), "drovik_test_app") << context.dump();
  }
  EXPECT_TRUE(opened->host.stop(std::chrono::seconds(5), vok_os::sync::CancelToken::never()));
}

}  // namespace

#endif  // VOK_WINDOW
