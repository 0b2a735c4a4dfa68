#include "vok_tools/subprocess/runner.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "process_probe.hpp"

namespace {

using namespace std::chrono_literals;
using vok_os::sync::CancelToken;
using vok_tools::AdapterError;
using vok_tools::subprocess::Run;
using vok_tools::subprocess::Spec;
using vok_tools::testing::group_gone;
using vok_tools::testing::OrphanCatcher;
using vok_tools::testing::ScratchFolder;
namespace sp = vok_tools::subprocess;

Spec shell(std::string script) {
  Spec spec = Spec::create("/bin/sh");
  spec.args = {"-c", std::move(script)};
  return spec;
}

// The leading "<pid>\n" a script printed with `echo $$`, and the rest.
std::pair<pid_t, std::string> leader_and_rest(const std::string& out) {
  auto nl = out.find('\n');
  return {static_cast<pid_t>(std::stoi(out.substr(0, nl))), out.substr(nl + 1)};
}

Run contained(const Spec& spec, const CancelToken& token = CancelToken()) {
  auto run = sp::run_contained(spec, token);
  if (!run) ADD_FAILURE() << run.error().error.message();
  return run ? *run : Run{};
}

TEST(Subprocess, RunsTheProgramAndReportsOutputsAndExitCode) {
  auto spec = shell("echo $$; printf 'to out'; printf 'to err' >&2; exit 3");
  spec.args.push_back("name0");
  for (bool is_contained : {false, true}) {
    auto run = is_contained ? contained(spec) : sp::run_spec(spec).value();
    EXPECT_EQ(run.command, (std::vector<std::string>{"/bin/sh", "-c", spec.args[1], "name0"}));
    auto [leader, rest] = leader_and_rest(run.stdout);
    EXPECT_EQ(rest, "to out");
    EXPECT_EQ(run.stderr, "to err");
    EXPECT_EQ(run.code, 3);
    EXPECT_TRUE(group_gone(leader));
  }
}

TEST(Subprocess, EndedBySignalIsMinusOne) {
  auto run = sp::run_spec(shell("kill -TERM $$")).value();
  EXPECT_EQ(run.code, -1);
  EXPECT_EQ(contained(shell("kill -KILL $$")).code, -1);
}

TEST(Subprocess, AProgramThatCannotStartIsToolUnavailable) {
  Spec spec = Spec::create("/nonexistent/vok-tool");
  auto plain = sp::run_spec(spec);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "tool `/nonexistent/vok-tool` unavailable: No such file or directory (os error 2)");
  auto bare = sp::run_contained(Spec::create("vok-no-such-program"), CancelToken());
  ASSERT_FALSE(bare);
  EXPECT_FALSE(bare.error().cleanup_failed);
  ASSERT_TRUE(bare.error().error.is<AdapterError::ToolUnavailable>());
  EXPECT_EQ(bare.error().error.get<AdapterError::ToolUnavailable>()->tool, "vok-no-such-program");
}

TEST(Subprocess, EnvironmentAndWorkingFolder) {
  ScratchFolder folder;
  ::setenv("TOOLS_TEST_INHERITED", "yes", 1);
  ::setenv("VOK_TOOLS_TEST_SETTING", "secret", 1);
  auto spec = shell(
      "printf '%s|%s|%s|%s|' \"$A\" \"$B\" \"${TOOLS_TEST_INHERITED-unset}\" "
      "\"${VOK_TOOLS_TEST_SETTING-unset}\"; pwd");
  spec.cwd = folder.path();
  spec.env = std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "two words"}};
  EXPECT_EQ(sp::run_spec(spec)->stdout, "1|two words|unset|unset|" + folder.path().string() + "\n");

  // Without an environment of its own, the program inherits this one, less the application's
  // settings and keys.
  spec.env.reset();
  spec.cwd.reset();
  EXPECT_TRUE(sp::run_spec(spec)->stdout.starts_with("||yes|unset|"));

  Spec bare_env = Spec::create("/usr/bin/env");
  bare_env.env.emplace();
  auto run = sp::run_spec(bare_env).value();
  EXPECT_EQ(run.stdout, "");  // no variables at all
  EXPECT_EQ(run.code, 0);
  ::unsetenv("TOOLS_TEST_INHERITED");
  ::unsetenv("VOK_TOOLS_TEST_SETTING");
}

// 1,000 lines of ten bytes: "000000000\n" ... "000000999\n".
std::string numbered_lines() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += fmt::format("{:09}\n", i);
  return s;
}

TEST(Subprocess, TailKeepsTheLastBytesAndCountsTheRest) {
  auto spec = shell(
      "i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i; i=$((i+1)); done; printf 'x\\377y' >&2");
  spec.tail = 4096;
  auto run = sp::run_spec(spec).value();
  std::string all = numbered_lines();
  EXPECT_EQ(run.stdout, "[5904 earlier bytes not kept]\n" + all.substr(all.size() - 4096));
  EXPECT_EQ(run.stderr, "x\uFFFDy");  // invalid UTF-8 is replaced, nothing dropped

  spec.tail = 0;
  run = sp::run_spec(spec).value();
  EXPECT_EQ(run.stdout, "[10000 earlier bytes not kept]\n");
  EXPECT_EQ(run.stderr, "[3 earlier bytes not kept]\n");
}

// Standard output asked for as bytes keeps what is not UTF-8; standard error is still text.
TEST(Subprocess, StandardOutputAsBytesKeepsWhatIsNotUtf8) {
  auto spec = shell("printf 'x\\377\\200y'; printf 'x\\377y' >&2");
  spec.stdout_bytes = true;
  auto run = sp::run_spec(spec).value();
  EXPECT_EQ(run.stdout, "x\xFF\x80y");
  EXPECT_EQ(run.stderr, "x\uFFFDy");
  spec.stdout_bytes = false;
  EXPECT_EQ(sp::run_spec(spec).value().stdout, "x\uFFFD\uFFFDy");
}

TEST(Subprocess, LargeOutputsOnBothStreamsAreReadWhileTheProgramRuns) {
  // 1 MiB on each stream, written at once: a runner that read only after the exit would
  // leave the program blocked on a full pipe.
  auto spec = shell(
      "head -c 1048576 /dev/zero | tr '\\0' a & head -c 1048576 /dev/zero | tr '\\0' b >&2; wait");
  auto run = contained(spec);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.stdout.size(), 1u << 20);
  EXPECT_EQ(run.stdout.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(run.stderr.size(), 1u << 20);
  EXPECT_EQ(run.stderr.find_first_not_of('b'), std::string::npos);
}

// What a program prints reaches the watcher while it runs (the first line before the program
// goes on), every byte of both streams, whatever the tail keeps.
TEST(Subprocess, AWatcherGetsTheOutputWhileTheProgramRuns) {
  std::mutex mutex;
  std::condition_variable seen;
  std::string got;
  auto spec = shell("echo first; while [ ! -e \"$0\" ]; do sleep 0.01; done; echo second >&2");
  ScratchFolder folder;
  const auto mark = folder.path() / "go";
  spec.args.push_back(mark.string());
  spec.tail = 4;
  spec.on_output = [&](std::string_view piece) {
    std::lock_guard lock(mutex);
    got.append(piece);
    seen.notify_all();
  };
  std::thread go([&] {
    std::unique_lock lock(mutex);
    seen.wait_for(lock, 20s, [&] { return got.find("first\n") != std::string::npos; });
    std::ofstream(mark).put('x');
  });
  auto run = contained(spec);
  go.join();
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(got, "first\nsecond\n");
  EXPECT_EQ(run.stdout, "[2 earlier bytes not kept]\nrst\n");
}

TEST(Subprocess, TimeOutKillsTheGroupWithCode124AndANote) {
  struct Case {
    std::string script;
    std::chrono::nanoseconds timeout;
    std::string stderr;
  };
  const std::vector<Case> cases = {
      {"echo $$; printf oops >&2; exec sleep 30", 1500ms, "oops\n(killed after 1s timeout)"},
      {"echo $$; echo oops >&2; exec sleep 30", 200ms, "oops\n(killed after 0s timeout)"},
      {"echo $$; exec sleep 30", 200ms, "(killed after 0s timeout)"},
  };
  for (const auto& c : cases) {
    auto spec = shell(c.script);
    spec.timeout = c.timeout;
    auto started = std::chrono::steady_clock::now();
    auto run = sp::run_spec(spec).value();
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.timeout);
    EXPECT_EQ(run.code, 124);
    EXPECT_EQ(run.stderr, c.stderr);
    EXPECT_TRUE(group_gone(leader_and_rest(run.stdout).first)) << c.script;
  }
}

TEST(Subprocess, AProgramThatEndsInTimeIsNotTouchedByItsTimeOut) {
  auto spec = shell("printf done >&2");
  spec.timeout = 30s;
  auto run = contained(spec);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.stderr, "done");
  spec.timeout = std::chrono::nanoseconds::max();  // a deadline too far to represent never fires
  EXPECT_EQ(contained(spec).stderr, "done");
}

TEST(Subprocess, CancellationKillsTheGroupWithCode130) {
  ScratchFolder folder;
  auto fifo = folder / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  CancelToken token;
  std::thread canceller([&] {
    std::ifstream started(fifo);  // opens once the program has started
    std::string line;
    std::getline(started, line);
    token.cancel();
  });
  auto spec = shell("echo $$; echo $$ > '" + fifo.string() + "'; exec sleep 30");
  auto run = contained(spec, token);
  canceller.join();
  EXPECT_EQ(run.code, 130);
  EXPECT_EQ(run.stderr, "");  // no note
  EXPECT_TRUE(group_gone(leader_and_rest(run.stdout).first));

  // Cancelled before it starts: the program is started and killed at once.
  CancelToken already;
  already.cancel();
  EXPECT_EQ(sp::run_managed(shell("exec sleep 30"), false, already)->code, 130);
}

TEST(Subprocess, NotContainedLeavesABackgroundChildAlone) {
  OrphanCatcher catcher;
  auto spec = shell("echo $$; sleep 30 >/dev/null 2>&1 & echo $! > '" + catcher.fifo() + "'");
  auto run = sp::run_spec(spec).value();
  EXPECT_EQ(run.code, 0);
  pid_t leader = leader_and_rest(run.stdout).first;
  EXPECT_FALSE(group_gone(leader));  // the background child lives on in the group
  ASSERT_EQ(::killpg(leader, SIGKILL), 0);
  auto [pid, status] = catcher.status();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);  // killed by us, not before
  EXPECT_TRUE(group_gone(leader));
}

TEST(Subprocess, ContainedKillsWhatTheProgramLeftBehind) {
  OrphanCatcher catcher;
  // The background child also holds standard output open: once it is killed the pipe
  // ends, so the output is not lost to the grace period.
  auto spec = shell("echo $$; sleep 30 2>/dev/null & echo $! > '" + catcher.fifo() + "'; echo hi");
  auto run = contained(spec);
  EXPECT_EQ(run.code, 0);
  auto [leader, rest] = leader_and_rest(run.stdout);
  EXPECT_EQ(rest, "hi\n");
  EXPECT_TRUE(group_gone(leader));
  auto [pid, status] = catcher.status();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Subprocess, ContainedCleanupThatDoesNotFinishIsReported) {
  // This process becomes the killed background child's parent and does not reap it, so
  // the group keeps a member (a zombie) past the 2 seconds.
  ScratchFolder folder;
  auto pid_file = folder / "bg.pid";
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto run = sp::run_contained(
      shell("sleep 30 >/dev/null 2>&1 & echo $$ $! > '" + pid_file.string() + "'"), CancelToken());
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().cleanup_failed);
  EXPECT_EQ(run.error().error.message(),
            "tool error: contained process cleanup failed: the process group did not stop");
  pid_t leader = 0, pid = 0;
  std::ifstream(pid_file) >> leader >> pid;
  EXPECT_FALSE(group_gone(leader));  // the zombie
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(group_gone(leader));
}

TEST(Subprocess, OutputHeldOpenByADescendantIsGivenUpAfterTheGrace) {
  // Not contained: the background child keeps standard output open after the program
  // ends, so that stream's text is given up as empty after 2 seconds.
  auto spec = shell("sleep 30 2>/dev/null & echo $! >&2; echo hi");
  auto started = std::chrono::steady_clock::now();
  auto run = sp::run_spec(spec).value();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.stdout, "");
  EXPECT_GE(took, 2s);
  pid_t bg = std::stoi(run.stderr);
  EXPECT_EQ(::kill(bg, SIGKILL), 0);
}

// A program that ends in time keeps its exit code, even when a child it left holds its
// output open past the time-out: the time-out bounds the program, not what it started.
TEST(Subprocess, OutputHeldOpenPastTheTimeOutLeavesTheExitCode) {
  for (bool is_contained : {false, true}) {
    SCOPED_TRACE(is_contained ? "contained" : "not contained");
    // The child stays in the group. Not contained it lives on and its output is given up
    // after the grace; contained, the cleanup kills it, which ends the output read so far.
    auto stays = shell("sleep 30 2>/dev/null & echo $! >&2; echo hi; exit 3");
    stays.timeout = 300ms;
    auto run = sp::run_managed(stays, is_contained, CancelToken()).value();
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.stdout, is_contained ? "hi\n" : "");
    ASSERT_FALSE(run.stderr.empty());
    EXPECT_EQ(run.stderr.back(), '\n') << run.stderr;  // the child's pid, and no note
    // Not contained, the child is still there to be killed; contained, its output ended.
    const int killed = ::kill(std::stoi(run.stderr), SIGKILL);
    if (!is_contained) {
      EXPECT_EQ(killed, 0);
    }

    // The child leaves the group: the program's code stands all the same.
    ScratchFolder folder;
    const auto left = folder / "left";
    ASSERT_EQ(::mkfifo(left.c_str(), 0600), 0);
    auto escaped =
        shell("setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + left.string() +
              "' 2>/dev/null & read pid < '" + left.string() + "'; echo $pid >&2; echo hi");
    escaped.timeout = 300ms;
    auto out = sp::run_managed(escaped, is_contained, CancelToken()).value();
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.stdout, "");
    ASSERT_FALSE(out.stderr.empty());
    EXPECT_EQ(out.stderr.back(), '\n') << out.stderr;
    EXPECT_EQ(::kill(std::stoi(out.stderr), SIGKILL), 0);
  }
}

TEST(Subprocess, DrainKeepsTheRightTailAcrossChunkSizes) {
  // Written in pieces of varied sizes around the tail and the read chunk; compared with
  // the plain rule "keep the last `tail` bytes".
  std::string data;
  for (int i = 0; data.size() < 100'000; ++i) data += fmt::format("<{}>", i);
  for (std::size_t tail : {0u, 1u, 7u, 4096u, 8192u, 20'000u, 200'000u}) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto reader = sp::drain(vok_os::fs::File(p[0]), tail);
    const std::size_t pieces[] = {1, 5000, 8192, 9000, 3, 30'000};
    for (std::size_t at = 0, k = 0; at < data.size(); at += pieces[k++ % 6]) {
      std::size_t n = std::min(pieces[k % 6], data.size() - at);
      ASSERT_EQ(::write(p[1], data.data() + at, n), static_cast<ssize_t>(n));
    }
    ::close(p[1]);
    std::string expected = tail >= data.size()
                               ? data
                               : fmt::format("[{} earlier bytes not kept]\n{}", data.size() - tail,
                                             data.substr(data.size() - tail));
    EXPECT_EQ(std::move(reader).finish(10s), expected) << "tail " << tail;
  }
}

TEST(Subprocess, ReaderGivesUpAfterItsGraceAndDrainWithoutPipeIsEmpty) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto reader = sp::drain(vok_os::fs::File(p[0]), std::nullopt);
  ASSERT_EQ(::write(p[1], "partial", 7), 7);  // the writer stays open
  EXPECT_EQ(std::move(reader).finish(50ms), "");
  ::close(p[1]);
  EXPECT_EQ(sp::drain(std::nullopt, 10).finish(0s), "");

  // A cut inside a multi-byte character decodes as replacement characters.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto cut = sp::drain(vok_os::fs::File(p[0]), 3);
  ASSERT_EQ(::write(p[1], "\xC3\xA9\xC3\xA9", 4), 4);  // "éé"
  ::close(p[1]);
  EXPECT_EQ(std::move(cut).finish(10s), "[1 earlier bytes not kept]\n\uFFFD\u00e9");
}

TEST(Subprocess, SmallHelpers) {
  EXPECT_EQ(sp::timeout_note(1), "(killed after 1s timeout)");
  EXPECT_EQ(sp::timeout_note(600), "(killed after 600s timeout)");
  EXPECT_TRUE(sp::which("sh").has_value());
  EXPECT_FALSE(sp::which("vok-no-such-program").has_value());
  Spec spec = Spec::create("python3");
  EXPECT_EQ(spec.program, "python3");
  EXPECT_TRUE(spec.args.empty());
  EXPECT_FALSE(spec.cwd || spec.env || spec.timeout || spec.tail);
}

}  // namespace
