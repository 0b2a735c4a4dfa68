// Claude turns over the fake program's stream process: streamed text, parked processes
// and their reuse, a model that reached for its own tools, limits and crashes.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/claude_stream.hpp"
#include "fake_cli.hpp"
#include "reply/reply_shape.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_model/cli/claude_model.hpp"
#include "vok_model/cli/protocol.hpp"
#include "vok_model/usage/subscription_usage.hpp"

namespace vok_model {
namespace {

using cli::ClaudeModel;
using cli::Cli;
using cli::CliModel;
using Json = nlohmann::ordered_json;

// Holds the outcome of one turn beside the text pieces handed out while it ran, so a test can
// compare the streamed text with the final completion.
struct CliClaudeStreamTurn {
  Result<cli::Exec> exec;
  std::vector<std::string> pieces;
};

// Runs one turn with a fixed system prompt and gathers the streamed text. The callback refers to
// the local vector, so it is only valid while claude_turn runs; the vector is moved out after that
// call has returned.
CliClaudeStreamTurn cli_claude_stream_turn(const ClaudeModel& model, const cli::SessionMode& mode,
                                           const std::string& text = "hello") {
  std::vector<std::string> pieces;
  const OnText on_text = [&](std::string_view piece) { pieces.emplace_back(piece); };
  // The text goes through render_transcript first, which is why the logged message below begins
  // with a transcript tag. The empty second member means the turn carries no pictures.
  cli::Input input{cli::render_transcript(std::vector<Message>{Message::user(text)}), {}};
  auto exec = model.claude_turn(mode, input, "the protocol", &on_text);
  return {std::move(exec), std::move(pieces)};
}

std::string cli_claude_stream_joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

// The children of this process still in the process table (zombies included).
std::vector<pid_t> cli_claude_stream_children() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    // atol gives 0 for names that are not numbers, such as "self" or "..", so the check below
    // passes over them.
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    // A process may end while it is read: the stream then stops (reading it through its
    // buffer directly would throw).
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::ostringstream text;
    text << stat.rdbuf();
    const std::string all = text.str();
    // The program name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the last one is searched for. In "42 (a) b) S 7" it is the one after b; two characters
    // further on, the state S and the parent 7 can be read.
    const auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Only direct children count. A child that has ended but was not waited for still has its
    // entry, so an empty list means the children were reaped and not merely killed.
    if (ppid == ::getpid()) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Follows one session through three turns: a fresh start, a second turn on the parked process, and
// a resume in a new process once the parked one is gone.
TEST(CliClaudeStream, SessionsKeepTheirProcessAcrossTurns) {
  test::FakeCli fake;
  auto model = ClaudeModel::make("sonnet");
  auto first = cli_claude_stream_turn(*model, cli::StartSession{"s1"});
  ASSERT_TRUE(first.exec) << first.exec.error().message();
  const std::string text = first.exec->completion.text;
  EXPECT_TRUE(text.starts_with("turn 1 of ")) << text;
  EXPECT_EQ(cli_claude_stream_joined(first.pieces), text);
  EXPECT_GE(first.pieces.size(), 1u);
  EXPECT_EQ(first.exec->session_id, "s1");
  EXPECT_FALSE(first.exec->gave_up);
  // The finished turn left its process parked, ready for the next turn of the session.
  EXPECT_EQ(model->idle()->live().size(), 1u);

  auto second = cli_claude_stream_turn(*model, cli::ResumeSession{"s1"});
  ASSERT_TRUE(second.exec) << second.exec.error().message();
  // What follows the prefix identifies the process. From "turn 1 of 123" this keeps "123", and the
  // second turn must then answer "turn 2 of 123"; a new process would begin again at 1.
  const std::string pid = text.substr(std::string("turn 1 of ").size());
  EXPECT_EQ(second.exec->completion.text, "turn 2 of " + pid);  // the same process

  std::size_t starts = 0;
  for (const auto& line : fake.log()) {
    if (!line.starts_with("argv")) continue;
    ++starts;
    // The whole command line is compared, so a changed flag or order fails here. The doubled
    // spaces after --tools and --setting-sources are arguments with an empty value.
    EXPECT_EQ(line,
              "argv -p --input-format stream-json --output-format stream-json "
              "--include-partial-messages --verbose --tools  --strict-mcp-config "
              "--setting-sources  --session-id s1 --model sonnet --system-prompt the protocol "
              "--json-schema " +
                  vok_core::json::dump(reply::ReplyShape::open().schema));
  }
  // Two turns but one start: the second message went to the process already running.
  EXPECT_EQ(starts, 1u);
  const auto log = fake.log();
  // log[0] is the command line and log[1] the first message. Searching backwards from position 0
  // can only match at the very start, so a result of 0 means the content begins with the tag.
  EXPECT_EQ(Json::parse(log[1])["message"]["content"].get<std::string>().rfind("<transcript>", 0),
            0u);

  // A parked process that died is replaced by a new one resuming the session.
  auto parked = model->idle()->live().take("s1");
  // From here the test owns the process. Stopping it consumes the handle, and as it is not put
  // back, the next turn has to start a program.
  ASSERT_TRUE(parked);
  std::move(*parked).stop();
  auto third = cli_claude_stream_turn(*model, cli::ResumeSession{"s1"});
  ASSERT_TRUE(third.exec) << third.exec.error().message();
  // The session goes on, but the turn count lives in the process and so begins again at 1.
  EXPECT_TRUE(third.exec->completion.text.starts_with("turn 1 of "));
  std::string last_start;
  for (const auto& line : fake.log())
    if (line.starts_with("argv")) last_start = line;
  // The restart passes the known session id with --resume, where the first start used
  // --session-id.
  EXPECT_NE(last_start.find("--resume s1 --model sonnet"), std::string::npos) << last_start;
  // The third turn parked its process again. It has to be stopped before the check below, or it
  // would be counted as a child still running.
  model->idle()->stop();
  EXPECT_TRUE(cli_claude_stream_children().empty());
}

// An ephemeral turn has no session to come back to: no id is returned, nothing is parked, and the
// process is gone when the turn returns, with no stop() needed.
TEST(CliClaudeStream, OneOffTurnsAreNotKept) {
  test::FakeCli fake;
  auto model = ClaudeModel::make("opus@high");
  auto turn = cli_claude_stream_turn(*model, cli::Ephemeral{});
  ASSERT_TRUE(turn.exec) << turn.exec.error().message();
  EXPECT_EQ(turn.exec->session_id, std::nullopt);
  EXPECT_EQ(model->idle()->live().size(), 0u);
  // The selection "opus@high" is split at the @ into the --model and --effort arguments.
  EXPECT_NE(fake.log()[0].find("--no-session-persistence --model opus --effort high"),
            std::string::npos);
  EXPECT_TRUE(cli_claude_stream_children().empty());
}

TEST(CliClaudeStream, ToolCallsAndAModelThatGaveUp) {
  test::FakeCli fake;
  fake.mode("tool_call");
  auto model = ClaudeModel::make("sonnet");
  auto calls = cli_claude_stream_turn(*model, cli::Ephemeral{});
  ASSERT_TRUE(calls.exec) << calls.exec.error().message();
  ASSERT_EQ(calls.exec->completion.tool_calls.size(), 1u);
  EXPECT_EQ(calls.exec->completion.tool_calls[0].id, "claude_0_0");
  EXPECT_EQ(calls.exec->completion.tool_calls[0].name, "files.read");

  fake.mode("host_tool");
  auto gave_up = cli_claude_stream_turn(*model, cli::Ephemeral{});
  ASSERT_TRUE(gave_up.exec) << gave_up.exec.error().message();
  // Reaching for a tool of its own is not an error of the turn: the result holds a value with
  // gave_up set, and no text was handed to the callback.
  EXPECT_TRUE(gave_up.exec->gave_up);
  EXPECT_TRUE(gave_up.pieces.empty());
}

TEST(CliClaudeStream, LimitsAndCrashes) {
  test::FakeCli fake;
  fake.mode("limit_rejected");
  // Usage is kept per account name outside the model, so an older record is dropped first;
  // otherwise the check on it below could pass without this turn.
  usage::forget_account("claude");
  auto model = ClaudeModel::make("sonnet");
  auto limited = cli_claude_stream_turn(*model, cli::StartSession{"s2"});
  ASSERT_FALSE(limited.exec);
  EXPECT_EQ(limited.exec.error().message(),
            "claude error: Claude subscription: You've hit your usage limit. It resets in 2 h 1 "
            "min. Use another model meanwhile (/model).");
  // A session turn that fails does not park its process, unlike a successful one.
  EXPECT_EQ(model->idle()->live().size(), 0u);
  const auto used = usage::usage_of("claude");
  ASSERT_TRUE(used);
  // The refused turn also recorded the limit for the account, besides returning it as an error.
  EXPECT_TRUE(used->limited);

  fake.mode("crash");
  auto crashed = cli_claude_stream_turn(*model, cli::StartSession{"s3"});
  ASSERT_FALSE(crashed.exec);
  EXPECT_EQ(crashed.exec.error().message(),
            "claude error: claude it stopped (panic: the fake crashed)");
  EXPECT_EQ(model->idle()->live().size(), 0u);
  EXPECT_TRUE(cli_claude_stream_children().empty());

  // With a path that does not exist the turn reports a missing credential that names the CLI, and
  // not a turn that stopped.
  fake.set("VOK_CLAUDE_BIN", (fake.dir() / "missing").string());
  auto missing = cli_claude_stream_turn(*model, cli::Ephemeral{});
  ASSERT_FALSE(missing.exec);
  EXPECT_TRUE(missing.exec.error().message().starts_with("missing credential: the claude CLI"));
}

// Feeds hand-written events to the reply reader without a process. Block 3 is opened as
// StructuredOutput, so its deltas are the answer; block 4 was never opened and its text must not
// appear.
TEST(CliClaudeStream, FeedingStreamEvents) {
  std::vector<std::string> pieces;
  const OnText on_text = [&](std::string_view p) { pieces.emplace_back(p); };
  auto event = [](const std::string& text) { return Json::parse(text); };
  cli::ClaudeReply reply;
  reply.feed(
      event(
          R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","name":"StructuredOutput"}})"),
      &on_text);
  reply.feed(
      event(
          R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{\"text\":\"x"}})"),
      &on_text);
  // The JSON is still incomplete here, yet the start of its text field, "Hel", is handed out at
  // once. The next delta closes the string and adds only "lo".
  reply.feed(
      event(
          R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"action\":\"reply\",\"text\":\"Hel"}})"),
      &on_text);
  reply.feed(
      event(
          R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"lo\"}"}})"),
      &on_text);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(reply.streamed, "Hello");
  EXPECT_EQ(cli::unstreamed_rest(reply.streamed, "Hello"), std::nullopt);
  // Only what goes beyond the streamed text is returned: "Hello world" after "Hello" leaves "
  // world". An equal text leaves nothing, and "Goodbye" does not continue what was streamed, so
  // nothing is returned for it either.
  EXPECT_EQ(cli::unstreamed_rest(reply.streamed, "Hello world"), " world");
  EXPECT_EQ(cli::unstreamed_rest(reply.streamed, "Goodbye"), std::nullopt);

  reply.feed(
      event(
          R"({"type":"content_block_start","index":5,"content_block":{"type":"tool_use","name":"Bash"}})"),
      &on_text);
  // Opening a block for another tool, here Bash, marks the reply. The delta that follows adds no
  // piece, so the count stays at two.
  EXPECT_TRUE(reply.host_tool);
  reply.feed(
      event(
          R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"more"}})"),
      &on_text);
  EXPECT_EQ(pieces.size(), 2u);

  // Pictures travel as image blocks beside the text.
  cli::Input input{"look", {Picture::from_bytes("image/png", "PNG")}};
  // With a picture the content becomes a list of blocks, text first, and the bytes "PNG" are sent
  // as base64 "UE5H". Without pictures the content stays a plain string, as the next check shows.
  EXPECT_EQ(
      cli::claude_user_message(input),
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"look"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"UE5H"}}]}})");
  EXPECT_EQ(cli::claude_user_message({"plain", {}}),
            R"({"type":"user","message":{"role":"user","content":"plain"}})");
}

}  // namespace
}  // namespace vok_model
