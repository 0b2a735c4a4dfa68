// Reading the command-line agents' outputs, the completions made from their replies, the
// codex reply shapes, and how their failures are worded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/reply_completion.hpp"
#include "vok_core/ids.hpp"
#include "vok_model/cli/failures.hpp"
#include "vok_model/cli/replies.hpp"

namespace vok_model {
namespace {

using cli::Cli;
using Json = nlohmann::ordered_json;

// Feeds fixed program outputs to the parsers and compares what comes back, mostly through tables
// of cases. This helper flattens a parse result into one line, so success and failure fit the same
// table: "fails: " and the error, or the reply's JSON and the session id, with "-" when there is
// none. Later tests turn replies into completions, where the model object counts its calls, and
// follow the process-wide record of keys that refuse typed schemas. The failure tests pass the
// current time in, which keeps the waiting times exact.
std::string cli_replies_outcome(const cli::ParseResult& r) {
  if (!r) return "fails: " + r.error();
  return r->reply->dump() + " session " + r->session_id.value_or("-");
}

TEST(CliReplies, ClaudeResults) {
  // Longer than the 300 characters an error may quote, so the expected message is cut and ends in
  // an ellipsis.
  const std::string prose(400, 'p');
  struct Case {
    std::string output;
    std::string outcome;
  };
  // With is_error set, a non-empty result is the message, then the subtype in brackets, then a
  // bare sentence. Without it, structured_output is the reply; when that is missing, the result
  // text must itself parse as JSON. Output that is not JSON is trimmed and quoted.
  const std::vector<Case> cases = {
      {R"({"is_error":true,"result":"","subtype":"error_max_turns"})",
       "fails: the CLI reported an error (error_max_turns)"},
      {R"({"is_error":true})", "fails: the CLI reported an error"},
      {R"({"is_error":true,"result":"Credit balance is too low"})",
       "fails: Credit balance is too low"},
      {R"({"structured_output":{"action":"reply"},"session_id":"s-1"})",
       R"({"action":"reply"} session s-1)"},
      {R"({"result":"{\"action\":\"reply\",\"text\":\"hi\"}"})",
       R"({"action":"reply","text":"hi"} session -)"},
      {R"({"result":")" + prose + R"("})",
       "fails: reply was not structured: " + std::string(300, 'p') + "\u2026"},
      {"  not json  ", "fails: unexpected output: not json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli_replies_outcome(cli::parse_claude(c.output)), c.outcome);

  auto usage = cli::parse_claude(
      R"({"structured_output":{},"usage":{"input_tokens":10,"cache_read_input_tokens":1000,"cache_creation_input_tokens":50,"output_tokens":7}})");
  ASSERT_TRUE(usage);
  // Claude reports cached tokens apart from the input, so the total is 10 + 1000 + 50 = 1060. The
  // last two fields keep the cache read and the cache write on their own.
  EXPECT_EQ(usage->usage, (Usage{1060, 7, true, 1000, 50}));
  auto none = cli::parse_claude(R"({"structured_output":{}})");
  // Missing usage gives zero counts, not a failed parse.
  EXPECT_EQ(none->usage, (Usage{0, 0, true, 0, 0}));
}

TEST(CliReplies, CodexEvents) {
  const std::string started = R"({"type":"thread.started","thread_id":"t-9"})";
  // The spaces around the JSON in the text are deliberate: they must not make the reply count as
  // prose.
  const std::string message =
      R"({"type":"item.completed","item":{"type":"agent_message","text":" {\"action\":\"reply\"} "}})";
  const std::string failed = R"({"type":"turn.failed","error":{"message":"usage limit reached"}})";
  struct Case {
    std::string output;
    std::string outcome;
  };
  // A reply wins over a failed turn, even when the failure came first, as the second case shows.
  // With neither a reply nor a reported error, the plain lines are quoted after "no reply".
  // Windows line endings are accepted.
  const std::vector<Case> cases = {
      {started + "\r\n" + failed + "\n", "fails: usage limit reached"},
      {started + "\n" + failed + "\n" + message + "\n", R"({"action":"reply"} session t-9)"},
      {"starting\nstill starting\n", "fails: no reply: starting\nstill starting"},
      {R"({"type":"error","message":"boom"})", "fails: boom"},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"prose"}})",
       "fails: reply was not structured: prose"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_replies_outcome(cli::parse_codex(c.output)), c.outcome);

  auto counted = cli::parse_codex(
      message + "\n" +
      R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1,"reasoning_output_tokens":1}})" +
      "\n" +
      R"({"type":"turn.completed","usage":{"input_tokens":20,"cached_input_tokens":5,"output_tokens":3,"reasoning_output_tokens":4}})");
  ASSERT_TRUE(counted);
  // The last turn's figures replace the earlier ones and are not added to them. Reasoning counts
  // as output, 3 + 4 = 7. The 5 cached tokens are not added to the 20, unlike for Claude.
  EXPECT_EQ(counted->usage, (Usage{20, 7, true, 5, 0}));
}

TEST(CliReplies, StatusOutputs) {
  struct Case {
    Cli cli;
    bool ok;
    std::string output;
    cli::SignIn answer;
  };
  // For Claude the JSON decides and the exit result does not: loggedIn must be the boolean true,
  // so the string "yes" is refused. Codex needs a good exit and a first non-blank line that begins
  // with "logged in" in any case. The method is the text between the first "using" and the next,
  // so "a using b" gives "a".
  const std::vector<Case> cases = {
      {Cli::Claude, false, R"({"loggedIn":true,"authMethod":"claude.ai"})", {true, "claude.ai"}},
      {Cli::Claude, true, R"({"loggedIn":true})", {true, "signed in"}},
      {Cli::Claude, true, R"({"loggedIn":"yes"})", {false, "not signed in"}},
      {Cli::Claude, true, "garbage", {false, "not signed in"}},
      {Cli::Codex, true, "\n  Logged in using ChatGPT  \r\nmore", {true, "ChatGPT"}},
      {Cli::Codex, true, "Logged in", {true, "signed in"}},
      {Cli::Codex, true, "logged in using a using b", {true, "a"}},
      {Cli::Codex, false, "Logged in using ChatGPT", {false, "not signed in"}},
      {Cli::Codex, true, "Not logged in", {false, "not signed in"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli::parse_status(c.cli, c.ok, c.output), c.answer) << c.output;
}

TEST(CliReplies, CompletionsNumberTheirToolCalls) {
  // One model serves all the completions below, because the number in the call ids is kept with
  // it.
  auto model = cli::make_model(Cli::Codex, "gpt-5");
  const auto shape = reply::ReplyShape::open();
  const Json calls = Json::parse(
      R"({"action":"call_tools","text":"looking","tool_calls":[{"name":" read ","arguments":{"p":1}},{"name":"","arguments":{}},{"name":"list","arguments":{}}]})");
  auto first = cli::completion(*model, calls, Usage{}, shape);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->text, "looking");
  ASSERT_EQ(first->tool_calls.size(), 2u);
  // The id is made of the program, the number of the completion and the position of the call in
  // the reply's list. The name was " read " and comes out trimmed.
  EXPECT_EQ(first->tool_calls[0].id, "codex_0_0");
  EXPECT_EQ(first->tool_calls[0].name, "read");
  EXPECT_EQ(first->tool_calls[0].arguments, Json::parse(R"({"p":1})"));
  EXPECT_EQ(first->tool_calls[1].id, "codex_0_2");  // the skipped element still counts
  auto reply = cli::completion(
      *model,
      Json::parse(R"({"action":"reply","text":"done","tool_calls":[{"name":"x","arguments":{}}]})"),
      Usage{}, shape);
  ASSERT_TRUE(reply);
  // A reply action drops tool calls sent along with it, so the host never runs a call from a
  // finished answer.
  EXPECT_TRUE(reply->tool_calls.empty());
  auto second = cli::completion(*model, calls, Usage{}, shape);
  // The number is 1, not 2: the plain reply in between made no calls and used up no number.
  EXPECT_EQ(second->tool_calls[0].id, "codex_1_0");

  // In the legacy shape the arguments arrive as a string holding JSON. "{oops" does not parse, so
  // the whole completion fails and the message names the tool.
  auto legacy = cli::completion(
      *model,
      Json::parse(R"({"action":"call_tools","tool_calls":[{"name":"r","arguments":"{oops"}]})"),
      Usage{}, reply::ReplyShape::legacy());
  ASSERT_FALSE(legacy);
  EXPECT_TRUE(
      legacy.error().message().starts_with("codex sent a malformed reply: arguments for r: "))
      << legacy.error().message();
}

TEST(CliReplies, RefusedTypedSchemaSwitchesTheKeyToLegacy) {
  const std::vector<ToolDef> tools = {ToolDef{
      "read", "Reads.", Json::parse(R"({"type":"object","properties":{"p":{"type":"string"}}})")}};
  // The list of refusing keys lives as long as the process: a key of this run's own.
  const std::string name = "refusing-" + vok_core::ids::random_uuid();
  auto model = cli::make_model(Cli::Codex, name);
  const auto typed = cli::codex_shape(*model, tools);
  ASSERT_TRUE(typed.is_typed);
  const auto plain = ProviderError::api("codex", "something else");
  // Without the marker text the error passes through as it came, and the key is not recorded.
  EXPECT_EQ(cli::refused(*model, plain, typed).message(), plain.message());
  const auto marked = ProviderError::api("codex", "invalid_json_schema: bad");
  // A refusal met by a turn that already had the legacy shape changes nothing.
  EXPECT_EQ(cli::refused(*model, marked, reply::ReplyShape::legacy()).message(), marked.message());
  // Proves that neither call above recorded the key. Recording needs both the marker in the error
  // and a turn that used the typed shape.
  EXPECT_TRUE(cli::codex_shape(*model, tools).is_typed);

  // Both conditions hold here, so the error is reworded as a refused request and the key is
  // recorded.
  EXPECT_EQ(cli::refused(*model, marked, typed).message(),
            "codex refused the request: the reply schema was refused (codex error: "
            "invalid_json_schema: bad)");
  // From now on, also for a new model of the same key.
  EXPECT_FALSE(cli::codex_shape(*cli::make_model(Cli::Codex, name), tools).is_typed);
  // The record goes by key: another model name of the same program still gets the typed shape.
  EXPECT_TRUE(cli::codex_shape(*cli::make_model(Cli::Codex, "other-model"), tools).is_typed);
}

TEST(CliFailures, ClipAndSignInHint) {
  // Trimming comes before counting. Of 301 characters 300 are kept and an ellipsis is added, while
  // exactly 300 stay untouched.
  EXPECT_EQ(cli::clip("  " + std::string(301, 'x') + "  "), std::string(300, 'x') + "\u2026");
  EXPECT_EQ(cli::clip("  " + std::string(300, 'x') + "  "), std::string(300, 'x'));
  std::string wide;
  // Each of these characters takes two bytes in UTF-8. The limit counts characters, so 300 of
  // them, or 600 bytes, are kept and none is cut in half.
  for (int i = 0; i < 301; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(cli::clip(wide), wide.substr(0, 600) + "\u2026");
  // The hint is added only to text that speaks of logging in; a bad key is not cured by it.
  EXPECT_EQ(cli::signed_out_hint(Cli::Codex, "Not logged in"),
            "Not logged in. Sign in with `codex login`");
  EXPECT_EQ(cli::signed_out_hint(Cli::Claude, "Invalid API key"), "Invalid API key");
}

TEST(CliFailures, Classification) {
  // A fixed time given to classify_with, so each reset lies an exact number of seconds away.
  const std::int64_t now = 1'800'000'000;
  struct Case {
    Cli cli;
    std::string text;
    bool rejected;
    std::optional<std::uint64_t> reset;
    std::string shown;
  };
  const auto at = [&](std::int64_t delta) { return std::to_string(now + delta); };
  const std::string limit = "claude error: Claude subscription: You've hit your usage limit";
  const std::string tail = ". Use another model meanwhile (/model).";
  // The number after the bar is the reset time in seconds. Minutes are rounded up: 30 s gives 1
  // min, and 3630 s gives 1 h 1 min. A time already past is left out. When the text has no bar,
  // the reset passed as an argument is used. A final full stop is dropped before the advice is
  // added.
  const std::vector<Case> cases = {
      {Cli::Claude,
       "You've hit your usage limit|" + at(3600),
       false,
       {},
       limit + ". It resets in 1 h" + tail},
      {Cli::Claude,
       "You've hit your usage limit | " + at(30),
       false,
       {},
       limit + ". It resets in 1 min" + tail},
      {Cli::Claude,
       "You've hit your usage limit|" + at(0),
       false,
       {},
       limit + ". It resets in under a minute" + tail},
      {Cli::Claude, "You've hit your usage limit|" + at(-1), false, {}, limit + tail},
      {Cli::Claude,
       "You've hit your usage limit|" + at(3630),
       false,
       {},
       limit + ". It resets in 1 h 1 min" + tail},
      {Cli::Claude,
       "You've hit your usage limit|" + at(7199),
       false,
       {},
       limit + ". It resets in 1 h 60 min" + tail},
      {Cli::Claude, "You've hit your usage limit", true, static_cast<std::uint64_t>(now + 120),
       limit + ". It resets in 2 min" + tail},
      {Cli::Codex,
       "Usage limit reached.",
       false,
       {},
       "codex error: ChatGPT subscription (Codex): Usage limit reached" + tail},
      {Cli::Codex,
       "upstream answered 529",
       false,
       {},
       "codex is overloaded: upstream answered 529"},
      {Cli::Codex,
       "HTTP 429: Too Many Requests",
       false,
       {},
       "codex is overloaded: HTTP 429: Too Many Requests"},
      {Cli::Claude, "Overloaded", false, {}, "claude is overloaded: Overloaded"},
      // Numbers that merely hold the digits, and words inside other words, are no overload.
      {Cli::Claude,
       "file a14290.txt not found",
       false,
       {},
       "claude error: file a14290.txt not found"},
      {Cli::Claude, "request id 5291 failed", false, {}, "claude error: request id 5291 failed"},
      {Cli::Claude, "tool exit code 1", false, {}, "claude error: tool exit code 1"},
      {Cli::Claude, "", false, {}, "claude error: "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli::classify_with(c.cli, c.text, c.rejected, c.reset, now).message(), c.shown)
        << c.text;
  // Signing in and a rate limit at once: the hint, then an overload.
  const auto both = cli::classify_with(
      Cli::Codex, cli::signed_out_hint(Cli::Codex, "rate limit hit; log in again"), false, {}, now);
  // The overload wording wraps the text with its hint, so the user still learns how to sign in.
  EXPECT_EQ(both.message(),
            "codex is overloaded: rate limit hit; log in again. Sign in with `codex login`");
}

TEST(CliFailures, AppServerFailures) {
  using codex_app::AppError;
  // The second argument goes in brackets after a transport error; an empty one must not leave an
  // empty pair behind.
  EXPECT_EQ(cli::app_error(AppError::transport("it stopped"), "panic: x").message(),
            "codex error: codex app-server: it stopped (panic: x)");
  EXPECT_EQ(cli::app_error(AppError::transport("it stopped"), "").message(),
            "codex error: codex app-server: it stopped");
  // An error reported by the server has no "codex app-server" prefix, and it passes through the
  // same sign-in hint.
  EXPECT_EQ(cli::app_error(AppError::failed("turn/start: Not logged in"), std::nullopt).message(),
            "codex error: turn/start: Not logged in. Sign in with `codex login`");
  EXPECT_EQ(cli::app_error(AppError::timed_out(), std::nullopt).message(),
            "codex error: no reply within 600s");
}

}  // namespace
}  // namespace vok_model
