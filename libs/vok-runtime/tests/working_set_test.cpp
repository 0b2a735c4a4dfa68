// The request budget, token estimates, folding of old rounds and the fold message's text.
#include "vok_runtime/budget/working_set.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vok_core/json/value.hpp"
#include "vok_os/env.hpp"

namespace vok_runtime::budget {
namespace {

using vok_core::json::Value;
using vok_model::Role;
using vok_model::ToolCall;

Message assistant(std::string text, std::vector<ToolCall> calls = {}) {
  Message m;
  m.role = Role::Assistant;
  m.content = std::move(text);
  m.tool_calls = std::move(calls);
  return m;
}

ToolCall call(std::string id, std::string name, Value arguments) {
  return ToolCall{std::move(id), std::move(name), std::move(arguments)};
}

// A step that read one file: the call and its result as the loop writes it.
Round read_step(const std::string& id, const std::string& path, std::size_t padding = 0) {
  // The same call goes into the assistant message and its result, so their shared id lets a fold
  // line show both. A fold line takes just the first line of the result; the padding after it
  // makes the round heavy, at four characters a token.
  const ToolCall c = call(id, "files.read", Value{{"path", path}});
  return {assistant("", {c}),
          Message::tool_result(c, "[inv:" + id + "] files.read: read " + path + " (40 lines)\n" +
                                      std::string(padding, 'x'))};
}

// The table fits a quarter of the window held between 6000 and 48000, then capped at half the
// window, with 1024 as the floor. For 8192 a quarter is 2048, raised to 6000 and cut to the half,
// 4096; for 1000 the half is 500, so the floor gives 1024. The pair 24003 and 24004 shows the
// division rounding down just where the quarter passes 6000.
TEST(Budget, RequestBudgetFromTheModelsWindow) {
  const struct {
    std::optional<std::uint32_t> window;
    std::uint32_t want;
  } cases[] = {
      {std::nullopt, 6000}, {8192, 4096}, {16384, 6000}, {32768, 8192}, {128000, 32000},
      {200000, 48000},      {1000, 1024}, {24003, 6000}, {24004, 6001}, {192000, 48000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request_budget(std::nullopt, c.window), c.want) << (c.window ? *c.window : 0);
  EXPECT_EQ(request_budget(0u, 128000u), 0u);  // a setting wins, whatever it is
  EXPECT_EQ(picture_tokens(2, true), 3200u);
  EXPECT_EQ(picture_tokens(2, false), 0u);
}

// Text is trimmed and may carry a plus sign, but must then be digits alone and fit 32 bits:
// 4294967295 is the largest value read, and one more gives no setting instead of wrapping to 0.
TEST(Budget, BudgetSetting) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {{" 9000 ", 9000},
               {"+9000", 9000},
               {"0", 0},
               {"-1", std::nullopt},
               {"9k", std::nullopt},
               {"", std::nullopt},
               {"4294967295", 4294967295u},
               {"4294967296", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_budget(c.text), c.want) << c.text;
  using vok_os::env::Vars;
  EXPECT_EQ(budget_from(Vars::of({})), std::nullopt);
  EXPECT_EQ(budget_from(Vars::of({{"VOK_CTX_BUDGET", "\t12000\n"}})), 12000u);
  EXPECT_EQ(budget_from(Vars::of({{"VOK_CTX_BUDGET", "lots"}})), std::nullopt);
  // Zero can be read as a setting; the floor of 1024 is applied here, when the working set is
  // made.
  EXPECT_EQ(WorkingSet(0).budget(), 1024u);
}

TEST(Budget, ClipAndKeyInput) {
  EXPECT_EQ(clip("  a \n\n b\t\tc  ", 100), "a b c");
  const std::string hundred(100, 'w');
  // The limit is inclusive and the ellipsis comes on top of it, so a cut text is one character
  // longer than the limit.
  EXPECT_EQ(clip(hundred, 100), hundred);
  EXPECT_EQ(clip(hundred + "z", 100), hundred + "\u2026");
  EXPECT_EQ(clip("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");  // characters, not bytes

  // A blank value is passed over and the next known name is tried. With no known name, as with id
  // alone, the result is empty.
  EXPECT_EQ(key_input(Value{{"query", "  "}, {"command", "make test"}}), "command=make test");
  EXPECT_EQ(key_input(Value{{"id", 7}}), "");
  EXPECT_EQ(key_input(Value{{"file", "a"}, {"path", " src/main.rs "}}), "path=src/main.rs");
  EXPECT_EQ(key_input(Value::array({"path"})), "");
  EXPECT_EQ(key_input(Value{{"url", std::string(70, 'u')}}),
            "url=" + std::string(60, 'u') + "\u2026");
}

TEST(Budget, MessageTokens) {
  Message m = Message::user("12345678");  // 2 tokens of text
  EXPECT_EQ(WorkingSet::message_tokens(m), 6u);
  m.pictures.push_back(vok_model::Picture::from_bytes("image/png", "PNG"));
  EXPECT_EQ(WorkingSet::message_tokens(m), 1606u);
  // name "files.read" (3) + arguments {"path":"a"} (3) + 8, besides text and the 4.
  const Message with_call = assistant("12345678", {call("c1", "files.read", Value{{"path", "a"}})});
  // Token counts round up: the ten characters of the name, divided by four, give 3. The sum is 20,
  // and round_tokens below leaves out the 2 for the text beside the call, giving 18.
  EXPECT_EQ(WorkingSet::message_tokens(with_call), 2u + 4 + 3 + 3 + 8);
  // Sent without its text.
  EXPECT_EQ(WorkingSet::round_tokens({with_call}), 4u + 3 + 3 + 8);
}

TEST(Budget, OneRoundNeverFolds) {
  WorkingSet set(1024);
  set.pin(Message::user("task"));
  set.push_round(read_step("aaaa0001", "big.txt", 40000));
  const Assembled a = set.assemble_with("system", 0);
  EXPECT_EQ(set.folded(), 0u);
  EXPECT_EQ(a.messages.size(), 3u);
  EXPECT_GT(a.total, 10000u);  // over budget, and the total says so
}

TEST(Budget, OldRoundsFoldIntoOneMessageAndTheLastStays) {
  // Each of the three rounds below costs a little over 500 tokens, so even two of them pass 1024
  // and the first two must fold.
  WorkingSet set(1024);
  set.pin(Message::user("the task"));
  set.push_round(read_step("aaaa0001", "one.txt", 2000));
  Round second = read_step("bbbb0002", "two.txt", 2000);
  // Text beside a call is left out of a round sent whole, but the fold message quotes the latest
  // such text, trimmed.
  second[0].content = "  looking at two next  ";
  set.push_round(std::move(second));
  set.push_round(read_step("cccc0003", "three.txt", 2000));

  const Assembled a = set.assemble_with("system", 0);
  EXPECT_EQ(set.folded(), 2u);
  ASSERT_EQ(a.messages.size(), 4u);  // pinned, fold message, the third round whole
  EXPECT_EQ(a.messages[0].content, "the task");
  // A line joins a call and its result: tool name, key input, then the result's first line with
  // its leading id and tool name removed and the id put at the end.
  EXPECT_EQ(a.messages[1].content,
            "[Earlier steps of this task, no longer shown in full. What they did, in order "
            "(get_evidence reads any result again):\n"
            "- files.read path=one.txt \u2192 read one.txt (40 lines) [inv:aaaa0001]\n"
            "- files.read path=two.txt \u2192 read two.txt (40 lines) [inv:bbbb0002]\n"
            "Your last note in those steps: \"looking at two next\"]");
  EXPECT_EQ(a.messages[1].role, Role::User);
  EXPECT_EQ(a.messages[2].tool_calls[0].id, "cccc0003");
  EXPECT_EQ(a.total, WorkingSet::message_tokens(a.messages[0]) +
                         WorkingSet::message_tokens(a.messages[1]) +
                         WorkingSet::round_tokens(set.rounds()[2]) + 2);  // "system"

  // The fold point does not move while the new rounds fit: the same message is sent.
  const Message before = *set.fold_message();
  // The nudge costs 6 tokens; with the fold message and the third round the request still fits in
  // 1024.
  set.push_round({Message::user("a nudge")});
  const Assembled again = set.assemble_with("system", 0);
  EXPECT_EQ(set.folded(), 2u);
  EXPECT_EQ(again.messages[1].content, before.content);
}

TEST(Budget, FoldMessageLines) {
  WorkingSet set(8000);  // cap of 20 lines
  Round calls;
  Message asks = assistant("");
  for (int i = 0; i < 50; ++i)
    asks.tool_calls.push_back(call("id" + std::to_string(i), "web.get", Value::object()));
  calls.push_back(asks);
  for (int i = 0; i < 50; ++i)
    calls.push_back(Message::tool_result(asks.tool_calls[i], "line " + std::to_string(i)));
  set.push_round(std::move(calls));
  // The first round is far below 8000 tokens by itself; the 10000 tokens of padding here push it
  // into the fold.
  set.push_round(read_step("zzzz9999", "last.txt", 40000));
  const Assembled a = set.assemble_with("", 0);
  ASSERT_EQ(set.folded(), 1u);
  const std::string& text = a.messages[0].content;
  // Of 50 calls the newest 20 keep a line, numbers 30 to 49, and the 30 before them become one
  // count. The empty arguments have no key input, so the arrow follows the tool name directly.
  EXPECT_NE(text.find(":\n  (+30 earlier calls)\n- web.get \u2192 line 30\n"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n- web.get \u2192 line 49]")) << text;

  // A result of a call not among the folded ones, one not in the loop's "[inv:…]" form, and
  // rounds without results.
  WorkingSet odd(1024);
  Message stray = Message::user("ignored");
  stray.role = Role::Tool;
  stray.tool_call_id = "unknown";
  // With no call to match, the tool name on the fold line comes from the result message itself,
  // and a bracket that holds no inv id stays part of the text.
  stray.name = "shell.run";
  stray.content = "[note] plain first line\nsecond";
  odd.push_round({stray});
  odd.push_round(read_step("yyyy0001", "last.txt", 40000));
  EXPECT_EQ(odd.assemble_with("", 0).messages[0].content,
            "[Earlier steps of this task, no longer shown in full. What they did, in order "
            "(get_evidence reads any result again):\n- shell.run \u2192 [note] plain first line]");

  WorkingSet quiet(1024);
  quiet.push_round({assistant("thinking aloud")});
  quiet.push_round(read_step("xxxx0001", "last.txt", 40000));
  EXPECT_EQ(quiet.assemble_with("", 0).messages[0].content,
            "[Earlier steps of this task, no longer shown in full. What they did, in order "
            "(get_evidence reads any result again):\n  (no calls)\n"
            "Your last note in those steps: \"thinking aloud\"]");
}

TEST(Budget, PicturesOfOlderRoundsAreDroppedByANewerOne) {
  WorkingSet set(100000);
  const auto picture = vok_model::Picture::from_bytes("image/png", "PNG");
  Message with = Message::user("look");
  with.pictures = {picture};
  set.pin(with);
  set.push_round({with});
  set.push_round({Message::user("no pictures")});
  // A round without pictures leaves the older ones alone; the next round, which has one, clears
  // them from the rounds but not from the pinned message.
  EXPECT_EQ(set.rounds()[0][0].pictures.size(), 1u);
  set.push_round({with});
  EXPECT_TRUE(set.rounds()[0][0].pictures.empty());
  EXPECT_EQ(set.rounds()[2][0].pictures.size(), 1u);
  EXPECT_EQ(set.pinned()->pictures.size(), 1u);
  // An empty round isn't stored, so the count stays at three.
  set.push_round({});
  EXPECT_EQ(set.rounds().size(), 3u);
}

TEST(Budget, AssistantTextBesideCallsIsNotSent) {
  WorkingSet set(100000);
  set.push_round({assistant("let me read", {call("c", "files.read", Value{{"path", "a"}})})});
  set.push_round({assistant("the answer")});
  const Assembled a = set.assemble_with("", 0);
  EXPECT_EQ(a.messages[0].content, "");
  EXPECT_EQ(a.messages[1].content, "the answer");
  // The call without its text gives 18, and the ten characters of the answer give 3 plus 4 for the
  // message, so 25 in all.
  EXPECT_EQ(set.kept_model_output(), 4u + 3 + 3 + 8 + (3 + 4));
}

TEST(Budget, RequestCountsRoundsWithoutTheirDroppedPictures) {
  WorkingSet set(100000);
  Message with = Message::user("look");  // 1 token of text, 4 for the message
  with.pictures = {vok_model::Picture::from_bytes("image/png", "PNG")};
  set.push_round({with});
  EXPECT_EQ(set.assemble_with("", 0).total, 1605u);
  set.push_round({Message::user("next")});
  EXPECT_EQ(set.assemble_with("", 0).total, 1610u);
  // The newest picture takes the first round's: that round counts 5 from now on.
  set.push_round({with});
  // A count remembered from before the picture was dropped would give 1605 + 5 + 1605, or 3215,
  // instead of 1615.
  EXPECT_EQ(set.assemble_with("", 0).total, 5u + 5u + 1605u);
}

}  // namespace
}  // namespace vok_runtime::budget
