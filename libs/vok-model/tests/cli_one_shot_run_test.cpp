// One run of the fake claude or codex program for one request: the command lines, the
// reply, failures, bounds, and what is left behind.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/bounded_run.hpp"
#include "fake_cli.hpp"
#include "vok_core/json/value.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_os/sync/fd_wait.hpp"

namespace vok_model {
namespace {

using namespace std::chrono_literals;
using cli::Cli;
using cli::CliModel;

// Kept without spaces because the tests compare it as text with what the fake logs.
const std::string kCliOneShotSchema = R"({"type":"object"})";

// The first logged command line, still with its `argv` prefix, or an empty string if the program
// was not started.
std::string cli_one_shot_argv(const test::FakeCli& fake) {
  for (const auto& line : fake.log())
    if (line.starts_with("argv")) return line;
  return "";
}

bool cli_one_shot_has(const std::string& argv, const std::string& piece) {
  return argv.find(piece) != std::string::npos;
}

// Paths of the schema files now in the work directory. The tests call this after their runs and
// expect nothing, so a file left behind by any outcome shows up. If the directory cannot be had,
// the answer is also empty.
std::vector<std::string> cli_one_shot_schema_files() {
  std::vector<std::string> out;
  auto dir = cli::work_dir();
  if (!dir) return out;
  for (const auto& e : std::filesystem::directory_iterator(*dir))
    if (e.path().filename().string().starts_with("schema-")) out.push_back(e.path().string());
  return out;
}

// Whether `pid` ends within ten seconds. The process asked about is a grandchild, which waitpid
// cannot wait for, so this goes through a pidfd; ESRCH means it has already gone.
bool cli_one_shot_ends(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  vok_os::fs::File pidfd(fd);
  auto ready = vok_os::sync::wait_child_exit(pidfd.fd(), vok_os::sync::CancelToken::never(),
                                             vok_os::sync::Clock::now() + 10s);
  return ready && *ready == vok_os::sync::FdWait::ready;
}

TEST(CliOneShotRun, CodexCommandLines) {
  struct Case {
    std::string model;
    cli::SessionMode mode;
    bool search;
    // Pieces that must each occur somewhere in the command line. The schema file's path varies
    // from run to run, so the line cannot be compared whole.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The rows differ where the session mode changes the flags. A model named `default` adds no
  // `-m`. A started session drops `--ephemeral`. A resumed one sets its sandbox with `-c
  // sandbox_mode=` and has neither `-s` nor `-C`. The spaces in pieces such as ` -s ` keep them
  // from matching inside longer words.
  const std::vector<Case> cases = {
      {"default",
       cli::Ephemeral{},
       true,
       {"argv --search exec --json --skip-git-repo-check --ephemeral --ignore-rules "
        "--ignore-user-config -s read-only -C ",
        "-c features.tool_suggest=false --output-schema ", "json -"},
       {"web_search=", " -m "}},
      {"gpt-5-codex@high",
       cli::StartSession{"x"},
       false,
       {"argv exec --json --skip-git-repo-check --ignore-rules",
        "-c web_search=\"disabled\" --output-schema",
        " -m gpt-5-codex -c model_reasoning_effort=\"high\" -"},
       {"--ephemeral", "--search"}},
      {"gpt-5",
       cli::ResumeSession{"thread-7"},
       false,
       {"argv exec resume thread-7 --json --skip-git-repo-check --ignore-rules "
        "--ignore-user-config -c sandbox_mode=\"read-only\" -c features.shell_tool=false"},
       {" -s ", " -C "}},
  };
  for (const auto& c : cases) {
    // A new fake for each row, so its log holds this run only and the first `argv` line is the
    // right one.
    test::FakeCli fake;
    auto model = make_model(Cli::Codex, c.model);
    auto parsed = model->invoke(c.mode, "the prompt", kCliOneShotSchema, "ignored", c.search);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // With search on the fake answers with a list of results, otherwise with plain text, so the
    // reply also shows which kind of run it took itself to be in.
    if (c.search)
      EXPECT_TRUE((*parsed->reply)["results"].is_array()) << parsed->reply->dump();
    else
      EXPECT_EQ((*parsed->reply)["text"], "hello from codex");
    const auto argv = cli_one_shot_argv(fake);
    for (const auto& p : c.present) EXPECT_TRUE(cli_one_shot_has(argv, p)) << p << "\n" << argv;
    for (const auto& a : c.absent) EXPECT_FALSE(cli_one_shot_has(argv, a)) << a << "\n" << argv;
    const auto log = fake.log();
    // The prompt travels on standard input, which the closing `-` in the command line asks for.
    // The search is for a whole log line, so a cut or altered prompt would not match.
    EXPECT_NE(std::find(log.begin(), log.end(), "stdin the prompt"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "schema " + kCliOneShotSchema), log.end());
    // Codex names its own new sessions: the `x` given to StartSession is not what comes back, the
    // program's id is. Only a resumed session keeps the id it was asked for.
    if (std::holds_alternative<cli::ResumeSession>(c.mode))
      EXPECT_EQ(parsed->session_id, "thread-7");
    else
      EXPECT_EQ(parsed->session_id, "codex-thread-1");
    EXPECT_EQ(parsed->usage, (Usage{30, 4, true, 10, 0}));
  }
  // The runs above each passed a schema by file, and none of those files may remain.
  EXPECT_TRUE(cli_one_shot_schema_files().empty());
}

TEST(CliOneShotRun, ClaudeCommandLines) {
  struct Case {
    cli::SessionMode mode;
    bool search;
    // The whole command line, compared exactly, order and double spaces included. This is possible
    // here because the schema is passed as text and no path varies.
    std::string expected;
    std::optional<std::string> session;
  };
  const std::string schema = " --json-schema " + kCliOneShotSchema;
  // Unlike codex, claude accepts the id of a new session, so `s-new` goes out with `--session-id`
  // and comes back as the session. Only the ephemeral run reports an id of the program's choosing.
  // Search swaps the tool list to WebSearch and also allows that tool.
  const std::vector<Case> cases = {
      {cli::Ephemeral{}, true,
       "argv -p --output-format json --tools WebSearch --strict-mcp-config --setting-sources  "
       "--allowedTools WebSearch --no-session-persistence --model opus --effort max "
       "--system-prompt Be brief." +
           schema,
       "claude-session-1"},
      {cli::StartSession{"s-new"}, false,
       "argv -p --output-format json --tools  --strict-mcp-config --setting-sources  "
       "--session-id s-new --model opus --effort max --system-prompt Be brief." +
           schema,
       "s-new"},
      {cli::ResumeSession{"s-old"}, false,
       "argv -p --output-format json --tools  --strict-mcp-config --setting-sources  --resume "
       "s-old --model opus --effort max --system-prompt Be brief." +
           schema,
       "s-old"},
  };
  for (const auto& c : cases) {
    test::FakeCli fake;
    // `opus@max` must arrive as two options, `--model opus` and `--effort max`.
    auto model = make_model(Cli::Claude, "opus@max");
    auto parsed = model->invoke(c.mode, "hi", kCliOneShotSchema, "Be brief.", c.search);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(cli_one_shot_argv(fake), c.expected);
    EXPECT_EQ(parsed->session_id, c.session);
    EXPECT_EQ(parsed->usage.prompt_tokens, 110u);
  }
}

TEST(CliOneShotRun, OutcomesOfThePrograms) {
  struct Case {
    Cli cli;
    std::string mode;
    // Either `reply: ` and the reply's text, or the error message, so one comparison covers both
    // results.
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {Cli::Claude, "bad_exit", "reply: hello from claude"},
      {Cli::Codex, "bad_exit", "reply: hello from codex"},
      {Cli::Claude, "signed_out",
       "claude error: unexpected output:  (Invalid API key \u00b7 Please run /login). Sign in "
       "with `claude auth login`"},
      {Cli::Codex, "signed_out",
       "codex error: Not logged in (Error: Not logged in). Sign in with `codex login`"},
      {Cli::Codex, "limit",
       "codex error: ChatGPT subscription (Codex): You've hit your usage limit. Try again "
       "later. Use another model meanwhile (/model)."},
      {Cli::Claude, "flood",
       "claude error: the program's output is larger than 32 MiB; it was stopped"},
  };
  for (const auto& c : cases) {
    test::FakeCli fake;
    // The mode is set before the run because it decides how the fake behaves once started.
    fake.mode(c.mode);
    auto parsed = make_model(c.cli, "m")
                      ->invoke(cli::Ephemeral{}, "p", kCliOneShotSchema, std::nullopt, false);
    const std::string got =
        parsed ? "reply: " + (*parsed->reply)["text"].get<std::string>() : parsed.error().message();
    EXPECT_EQ(got, c.outcome) << c.mode;
  }
  // Kept out of the table because this message goes on with the time left until the reset, which
  // changes; only its fixed beginning is compared.
  test::FakeCli fake;
  fake.mode("limit");
  auto limited = make_model(Cli::Claude, "m")
                     ->invoke(cli::Ephemeral{}, "p", kCliOneShotSchema, std::nullopt, false);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().message().starts_with(
      "claude error: Claude subscription: You've hit your usage limit. It resets in "))
      << limited.error().message();
  // Covers the failed runs as well as those that replied: an error must not leave a schema file
  // behind.
  EXPECT_TRUE(cli_one_shot_schema_files().empty());
}

TEST(CliOneShotRun, MissingProgramAndBigPrompts) {
  test::FakeCli fake;
  // The override names a file that does not exist, and the error comes back from invoke itself
  // rather than from making the model.
  fake.set("VOK_CODEX_BIN", (fake.dir() / "missing").string());
  auto missing = make_model(Cli::Codex, "m")->invoke(cli::Ephemeral{}, "p", "{}", {}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "missing credential: the codex CLI is not installed (npm install -g @openai/codex)");
  // A prompt far larger than a pipe holds goes through whole.
  const std::string big(3 << 20, 'q');
  // 3 << 20 is 3,145,728 bytes, so the prompt must be fed while the program reads it; it cannot be
  // handed over in one write to a pipe.
  auto parsed = make_model(Cli::Claude, "m")->invoke(cli::Ephemeral{}, big, "{}", {}, false);
  ASSERT_TRUE(parsed) << parsed.error().message();
  std::size_t longest = 0;
  for (const auto& line : fake.log()) longest = std::max(longest, line.size());
  // The fake logs its input as one line headed by `stdin `, six characters, and the prompt has no
  // line break. The longest line must therefore be 3,145,734 characters; a shorter one means part
  // of the prompt was lost.
  EXPECT_EQ(longest, big.size() + 6);
}

TEST(CliOneShotRun, CancellingAHangingRunStopsItsGroup) {
  test::FakeCli fake;
  // A named pipe lets the test wait for the fake to be in place instead of sleeping for a guessed
  // time.
  const auto fifo = fake.dir() / "signal";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fake.mode("hang").set("FAKE_CLI_SIGNAL", fifo.string());
  vok_os::sync::CancelToken token;
  // Starts as an error that is not a cancellation, so the checks below fail if the thread does not
  // store a result.
  Result<cli::Parsed> got = std::unexpected(ProviderError::api("test", "not run"));
  // The thread writes `got` and this one reads it only after join. No ASSERT may stand between
  // here and the join: returning early would destroy a thread that is still joinable, which ends
  // the whole test program.
  std::thread run([&] {
    got = make_model(Cli::Codex, "m")->invoke(cli::Ephemeral{}, "p", "{}", {}, false, token);
  });
  std::string word;
  pid_t grandchild = 0;
  {
    std::ifstream signal(fifo);  // blocks until the fake opens it
    // The fake sends a word and the pid of its own child. Having read them, the test knows that
    // the grandchild exists before it cancels.
    signal >> word >> grandchild;
  }
  EXPECT_EQ(word, "hanging");
  token.cancel();
  run.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_cancelled()) << got.error().message();
  // Still 0 if the pid could not be read, and then there would be no process to check.
  ASSERT_GT(grandchild, 0);
  // The grandchild is not started by invoke directly, so its end shows that the whole group was
  // stopped and not just the program.
  EXPECT_TRUE(cli_one_shot_ends(grandchild));
  EXPECT_TRUE(cli_one_shot_schema_files().empty());
}

TEST(CliOneShotRun, BoundedRunsEndAtTheirDeadline) {
  vok_os::process::Command cmd = vok_os::process::command("/bin/sh");
  // Two sleeps of 1000 seconds, one in the background and one in place of the shell, so nothing
  // but the 200 ms deadline can end this run in time.
  cmd.arg("-c").arg("sleep 1000 & echo $! >&2; exec sleep 1000");
  auto run =
      cli::detail::run_bounded(std::move(cmd), "", {1024, 1024, vok_os::sync::Clock::now() + 200ms},
                               vok_os::sync::CancelToken::never());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, cli::detail::RunFailure::Kind::timed_out);

  // Counted from the end of the input: a program slow to read a prompt larger than a pipe
  // holds still has the whole time after it, and no more.
  const std::string big(1 << 20, 'p');
  vok_os::process::Command slow = vok_os::process::command("/bin/sh");
  // The shell waits 4 s before it reads, and 1 MiB does not fit in a pipe, so the input cannot end
  // before then. A limit of 3 s counted from the start would already have passed; counted from the
  // end of the input it runs until about 7 s, inside the 10 s deadline.
  slow.arg("-c").arg("sleep 4; cat >/dev/null; echo read");
  auto answered = cli::detail::run_bounded(std::move(slow), big,
                                           {.max_stdout = 1024,
                                            .max_stderr = 1024,
                                            .deadline = vok_os::sync::Clock::now() + 10s,
                                            .after_input = 3s},
                                           vok_os::sync::CancelToken::never());
  ASSERT_TRUE(answered) << static_cast<int>(answered.error().kind);
  EXPECT_EQ(answered->out, "read\n");
  vok_os::process::Command stays = vok_os::process::command("/bin/sh");
  // The opposite case: the input is read at once and the program then stays, so the 200 ms after
  // the input run out long before the 10 s deadline.
  stays.arg("-c").arg("cat >/dev/null; exec sleep 1000");
  auto stayed = cli::detail::run_bounded(std::move(stays), big,
                                         {.max_stdout = 1024,
                                          .max_stderr = 1024,
                                          .deadline = vok_os::sync::Clock::now() + 10s,
                                          .after_input = 200ms},
                                         vok_os::sync::CancelToken::never());
  ASSERT_FALSE(stayed);
  EXPECT_EQ(stayed.error().kind, cli::detail::RunFailure::Kind::timed_out);

  vok_os::process::Command chatty = vok_os::process::command("/bin/sh");
  // 5000 bytes go to standard error against a limit of 1024, while standard output stays empty.
  // The bound on standard error must stop the run by itself, and the result is a failure, not a
  // shortened text.
  chatty.arg("-c").arg("head -c 5000 /dev/zero >&2");
  auto capped = cli::detail::run_bounded(std::move(chatty), "",
                                         {1024, 1024, vok_os::sync::Clock::now() + 10s},
                                         vok_os::sync::CancelToken::never());
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, cli::detail::RunFailure::Kind::too_large);
}

}  // namespace
}  // namespace vok_model
