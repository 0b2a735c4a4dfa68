// Codex session turns over the fake program's app server: threads kept on a held server,
// streamed text, failures, and the fall-back when the server cannot be isolated.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/codex_turn.hpp"
#include "cli/reply_completion.hpp"
#include "fake_cli.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/fd_wait.hpp"

namespace vok_model {
namespace {

using cli::Cli;
using cli::CliModel;
using cli::CodexModel;
using Json = nlohmann::ordered_json;

// Keeps three outcomes apart: an error is a turn that failed, an empty optional means the app
// server cannot be used, and a value is a finished turn.
struct CliCodexTurn {
  Result<std::optional<cli::Exec>> exec;
  std::vector<std::string> pieces;
};

// Runs one turn and gathers its text. The token passed to the turn is the one the callback
// cancels, so cancel_on_text ends the turn from inside, once text has arrived.
CliCodexTurn cli_codex_turn_run(
    const CodexModel& model, const cli::SessionMode& mode, std::vector<Picture> pictures = {},
    vok_os::sync::CancelToken token = vok_os::sync::CancelToken::never(),
    bool cancel_on_text = false) {
  std::vector<std::string> pieces;
  const OnText on_text = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    if (cancel_on_text) token.cancel();
  };
  cli::Input input{"the prompt", std::move(pictures)};
  auto shape = cli::codex_shape(model, {});
  auto exec = cli::codex_app_turn(model, mode, "the instructions", input, shape, &on_text, token);
  return {std::move(exec), std::move(pieces)};
}

// The params of every request of `method` the fake read.
std::vector<Json> cli_codex_turn_requests(const test::FakeCli& fake, const std::string& method) {
  std::vector<Json> out;
  for (const auto& line : fake.log()) {
    // The log also holds lines that are not JSON, such as the command line. They parse to a
    // discarded value, which is not an object and is passed over.
    auto v = Json::parse(line, nullptr, false);
    // The default "" covers objects without a method, such as answers to the server.
    if (v.is_object() && v.value("method", "") == method) out.push_back(v["params"]);
  }
  return out;
}

TEST(CliCodexTurn, ASessionKeepsItsThreadOnTheHeldServer) {
  test::FakeCli fake;
  auto model = CodexModel::make("default");
  // The id given here has no effect: the server names the thread, and the turn returns "thread-1".
  auto first = cli_codex_turn_run(*model, cli::StartSession{"ignored"});
  ASSERT_TRUE(first.exec) << first.exec.error().message();
  ASSERT_TRUE(*first.exec);
  const auto& exec = **first.exec;
  EXPECT_EQ(exec.session_id, "thread-1");
  EXPECT_TRUE(exec.completion.text.starts_with("codex turn 1 of ")) << exec.completion.text;
  std::string joined;
  for (const auto& p : first.pieces) joined += p;
  EXPECT_EQ(joined, exec.completion.text);
  EXPECT_EQ(exec.completion.usage, (Usage{12, 3, true, 0, 0}));

  auto second = cli_codex_turn_run(*model, cli::ResumeSession{"thread-1"});
  // The message is chosen by a condition because error() may only be asked for when there is one;
  // a result with an empty optional would otherwise be read wrongly.
  ASSERT_TRUE(second.exec && *second.exec) << (second.exec ? "" : second.exec.error().message());
  const std::string pid = exec.completion.text.substr(std::string("codex turn 1 of ").size());
  // The same process id with the count at 2 shows that the held server ran this turn.
  EXPECT_EQ((*second.exec)->completion.text, "codex turn 2 of " + pid);
  // The server still has the thread in memory, so no resume is sent.
  EXPECT_TRUE(cli_codex_turn_requests(fake, "thread/resume").empty());

  const auto starts = cli_codex_turn_requests(fake, "thread/start");
  ASSERT_EQ(starts.size(), 1u);
  auto dir = cli::work_dir();
  ASSERT_TRUE(dir);
  const Json& start = starts[0];
  EXPECT_EQ(start["cwd"], dir->string());
  // The selection "default" is not passed on as a name; the key is left out.
  EXPECT_FALSE(start.contains("model"));
  EXPECT_EQ(start["baseInstructions"], "the instructions");
  // The thread must outlive its server, as the third turn resumes it in a new process.
  EXPECT_EQ(start["ephemeral"], false);
  EXPECT_EQ(start["config"]["features.shell_tool"], false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : start.items()) keys.push_back(k);
  // Lists every key in order, so a setting that is added or moved shows up here.
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "approvalPolicy", "sandbox", "config",
                                            "baseInstructions", "ephemeral"}));
  const auto turns = cli_codex_turn_requests(fake, "turn/start");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_FALSE(turns[0].contains("effort"));
  EXPECT_EQ(turns[0]["input"], Json::parse(R"([{"type":"text","text":"the prompt"}])"));
  EXPECT_TRUE(turns[0]["outputSchema"].is_object());

  // A server killed behind the model's back: a new one resumes the thread.
  auto held = model->idle()->take_app();
  // Takes the server out of its slot, so the test can end it and put it back dead.
  ASSERT_TRUE(held);
  const pid_t server = *held->process().id();
  ::kill(server, SIGKILL);
  {
    // A pidfd keeps referring to this very process, and it becomes readable when the process ends.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
    ASSERT_GE(fd, 0);
    vok_os::fs::File pidfd(fd);
    auto ended =
        vok_os::sync::wait_child_exit(pidfd.fd(), vok_os::sync::CancelToken::never(),
                                      vok_os::sync::Clock::now() + std::chrono::seconds(10));
    // The server must really be gone before it is put back. Otherwise the next turn could still
    // find it alive and the restart would not be tested.
    ASSERT_TRUE(ended && *ended == vok_os::sync::FdWait::ready);
  }
  model->idle()->put_app(std::move(*held));
  auto third = cli_codex_turn_run(*model, cli::ResumeSession{"thread-1"});
  ASSERT_TRUE(third.exec && *third.exec) << (third.exec ? "" : third.exec.error().message());
  // The count begins again at 1 in the new process, while the resume request below carries the old
  // thread id.
  EXPECT_TRUE((*third.exec)->completion.text.starts_with("codex turn 1 of "));
  ASSERT_EQ(cli_codex_turn_requests(fake, "thread/resume").size(), 1u);
  EXPECT_EQ(cli_codex_turn_requests(fake, "thread/resume")[0]["threadId"], "thread-1");
  model->idle()->stop();
}

TEST(CliCodexTurn, ModelEffortAndPictures) {
  test::FakeCli fake;
  auto model = CodexModel::make("gpt-5-codex@high");
  // Two pictures of different types check both the data URLs and their order after the text: "ab"
  // becomes "YWI=" and "c" becomes "Yw==".
  auto turn = cli_codex_turn_run(
      *model, cli::StartSession{""},
      {Picture::from_bytes("image/png", "ab"), Picture::from_bytes("image/jpeg", "c")});
  ASSERT_TRUE(turn.exec && *turn.exec) << (turn.exec ? "" : turn.exec.error().message());
  // "gpt-5-codex@high" is split: the model goes with the start of the thread, the effort with each
  // turn.
  EXPECT_EQ(cli_codex_turn_requests(fake, "thread/start")[0]["model"], "gpt-5-codex");
  const auto params = cli_codex_turn_requests(fake, "turn/start")[0];
  EXPECT_EQ(params["effort"], "high");
  EXPECT_EQ(
      params["input"],
      Json::parse(
          R"([{"type":"text","text":"the prompt"},{"type":"image","url":"data:image/png;base64,YWI="},{"type":"image","url":"data:image/jpeg;base64,Yw=="}])"));
  model->idle()->stop();
}

TEST(CliCodexTurn, FailuresOfTheTurn) {
  struct Case {
    std::string mode;
    std::string error;
    bool kept;  // the server goes back to the slot
  };
  // A turn that fails while the server lives leaves it usable, so it is held for the next turn.
  // After a crash nothing is held, and the program's last error output becomes part of the
  // message.
  const std::vector<Case> cases = {
      {"turn_incomplete", "codex error: the turn did not complete", true},
      {"turn_error", "codex error: stream disconnected", true},
      {"turn_crash",
       "codex error: codex app-server: it stopped (thread panicked: fake codex crashed)", false},
  };
  for (const auto& c : cases) {
    test::FakeCli fake;
    fake.mode(c.mode);
    auto model = CodexModel::make("default");
    auto turn = cli_codex_turn_run(*model, cli::StartSession{""});
    ASSERT_FALSE(turn.exec) << c.mode;
    EXPECT_EQ(turn.exec.error().message(), c.error) << c.mode;
    auto held = model->idle()->take_app();
    EXPECT_EQ(held.has_value(), c.kept) << c.mode;
    // A server taken from the slot belongs to the test, which has to stop it.
    if (held) std::move(*held).stop();
  }
}

TEST(CliCodexTurn, CancelledTurnsStopTheServer) {
  test::FakeCli fake;
  fake.mode("turn_hang");
  auto model = CodexModel::make("default");
  vok_os::sync::CancelToken token;
  // The program hangs in mid-turn, so only the cancel from the text callback can end it.
  auto turn = cli_codex_turn_run(*model, cli::StartSession{""}, {}, token, true);
  ASSERT_FALSE(turn.exec);
  EXPECT_TRUE(turn.exec.error().is_cancelled()) << turn.exec.error().message();
  // The server was still busy with the cancelled turn, so it is not held for another one.
  EXPECT_FALSE(model->idle()->take_app());
}

TEST(CliCodexTurn, UnisolatedServersAreGivenUpForGood) {
  test::FakeCli fake;
  // A name with a dot cannot be switched off through a dotted override key, so the host
  // configuration is refused and the server does not count as isolated.
  fake.set("FAKE_CLI_CODEX_CONFIG", R"({"mcp_servers":{"docs.internal":{}}})");
  auto model = CodexModel::make("default");
  // The capture has to be in place before the turn, or the warning would be missed.
  vok_os::log::Capture capture;
  auto turn = cli_codex_turn_run(*model, cli::StartSession{""});
  ASSERT_TRUE(turn.exec) << turn.exec.error().message();
  EXPECT_FALSE(*turn.exec);  // unavailable: the caller runs codex exec
  // The model remembers this, beyond the one turn that found it out.
  EXPECT_TRUE(model->app_unavailable.load());
  EXPECT_FALSE(model->idle()->take_app());
  bool warned = false;
  for (const auto& e : capture.events())
    warned =
        warned || e.message == "codex host-tool isolation unavailable; using isolated codex exec";
  EXPECT_TRUE(warned);

  // A program that cannot serve at all.
  fake.mode("init_error");
  // A new model is needed, because the flag is already set on the first one and would prove
  // nothing about this failure.
  auto other = CodexModel::make("default");
  auto refused = cli_codex_turn_run(*other, cli::StartSession{""});
  ASSERT_TRUE(refused.exec);
  // A server that refuses to initialize is treated like one that cannot be isolated: no error, but
  // an empty optional and the flag set.
  EXPECT_FALSE(*refused.exec);
  EXPECT_TRUE(other->app_unavailable.load());
}

}  // namespace
}  // namespace vok_model
