// The code-run tool made after the start: nothing reads it before the probe has answered, and
// a computer without a sandbox has a tool that offers and runs nothing.
#include "vok_exec/later.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "exec_fixtures.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/sync/oneshot.hpp"

namespace vok_exec {
namespace {

using vok_os::sync::CancelToken;
using vok_os::sync::OneShot;

TEST(LaterCodeTool, NothingIsAnsweredBeforeTheProbeHasAnswered) {
  vok_test::TempDir dir;
  auto [go_tx, go_rx] = OneShot<bool>::channel();
  auto later = LaterExec::start([&dir, go = std::move(go_rx)]() mutable {
    (void)go.recv(CancelToken::never());  // the test's go
    auto exec = Exec::with_sandbox(testing::fake_sandbox(dir), dir.path() / "runs",
                                   {testing::Interp::sh()});
    return LaterExec::Found{.exec = exec, .skills_written = true};
  });
  EXPECT_EQ(later->name(), "code");

  // While the probe is out, a waiter gives up only on its own cancellation: it never answers
  // "no tool" in the meantime.
  const CancelToken given_up;
  given_up.cancel();
  EXPECT_FALSE(later->found(given_up).has_value());
  EXPECT_EQ(
      later->run("code.run", vok_tools::Value::object(), testing::ctx_on(dir.path()), given_up)
          .error()
          .message(),
      "tool error: code run cancelled");

  // A reader that came first waits and gets the whole tool.
  std::vector<std::string> seen;
  std::jthread reader([&] {
    for (const auto& a : *later->action_list()) seen.push_back(a.name);
  });
  ASSERT_TRUE(go_tx.send(true));
  reader.join();
  EXPECT_EQ(seen, std::vector<std::string>{"code.run"});
  EXPECT_TRUE(later->skills_written());
  EXPECT_TRUE(later->health(CancelToken::never()).ok);
}

// The probe runs beside the start and yields the processor to it: its thread and the
// processes it starts (an interpreter, the sandbox) run at nice 10; the caller's stays as it
// was.
TEST(LaterCodeTool, TheProbeAndWhatItStartsYieldToTheStart) {
  const int caller = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  int probe_level = -100;
  std::string child_level;
  auto later = LaterExec::start([&] {
    probe_level = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // Field 19 of the child's stat: its nice value.
    FILE* out = ::popen("cut -d' ' -f19 /proc/self/stat", "r");
    char line[32] = {};
    if (out && std::fgets(line, sizeof line, out)) child_level = line;
    if (out) ::pclose(out);
    return LaterExec::Found{};
  });
  (void)later->found(CancelToken::never());
  EXPECT_EQ(probe_level, std::min(caller + 10, 19));
  EXPECT_EQ(child_level, std::to_string(std::min(caller + 10, 19)) + "\n");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), caller);
}

TEST(LaterCodeTool, WithoutASandboxItOffersAndRunsNothing) {
  vok_test::TempDir dir;
  auto later = LaterExec::start([] { return LaterExec::Found{}; });
  EXPECT_TRUE(later->action_list()->empty());
  EXPECT_TRUE(later->actions().empty());
  EXPECT_FALSE(later->skills_written());
  EXPECT_EQ(later->summary(), std::nullopt);
  const auto health = later->health(CancelToken::never());
  EXPECT_FALSE(health.ok);
  EXPECT_EQ(health.detail, "this computer cannot contain a code run");
  const auto ran = later->run("code.run", vok_tools::Value{{"code", "echo hi"}},
                              testing::ctx_on(dir.path()), CancelToken::never());
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "unknown action: code.run");
}

}  // namespace
}  // namespace vok_exec
