// The stored forms of a conversation: the conversation record with its carry policy, the
// usage totals and the goal, written and read back from literal JSON texts, with the reader's
// messages; growing and rendering a goal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/goal.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/session/usage.hpp"

namespace vok_runtime::session {
namespace {

namespace json = vok_core::json;

constexpr std::string_view kBare =
    R"({"id":"s1","project":"p1","title":"","created_at":"2026-03-01T10:00:00Z",)"
    R"("updated_at":"2026-03-01T10:00:00.5Z","turn_count":0})";

constexpr std::string_view kUsageZero =
    R"({"turns":0,"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,)"
    R"("cache_write_tokens":0,"model_calls":0,"tool_calls":0,"duplicate_tool_calls":0,)"
    R"("peak_prompt_tokens":0,"measured":false,"elapsed_ms":0})";

constexpr std::string_view kPolicyDefault =
    R"({"recent_turns":3,"input_chars":300,"answer_chars":500,"newest_answer_chars":4000,)"
    R"("older_answer_chars":2000,"max_gists":8,"gist_chars":160})";

// What reading a stored value answers: "ok" or the reader's message.
template <class T>
std::string read_outcome(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "not JSON";
  auto read = json::from_value<T>(*value);
  return read ? "ok" : read.error().message();
}

template <class T>
std::string rewritten(std::string_view text) {
  auto read = json::from_value<T>(*json::parse(text));
  EXPECT_TRUE(read) << text;
  return read ? json::dump(*json::to_value(*read)) : "";
}

TEST(SessionRecord, BareRecordReadsDefaultsAndWritesFourteenKeys) {
  const std::string written = rewritten<SessionRecord>(kBare);
  EXPECT_EQ(written,
            std::string(kBare.substr(0, kBare.size() - 1)) +
                R"(,"gists":[],"dropped_turns":0,"usage":)" + std::string(kUsageZero) +
                R"(,"compactions":0,"policy":)" + std::string(kPolicyDefault) +
                R"(,"posts_read":0,"execution_mode":"manual","execution_mode_revision":0})");
  EXPECT_EQ(json::parse(written)->size(), 14u);
}

TEST(SessionRecord, WritesOptionalKeysOnlyWhenSet) {
  auto r = SessionRecord::empty(vok_core::SessionId("s1"), vok_core::ProjectId("p1"), CarryPolicy{},
                                std::string("m-1"));
  r.created_at = *vok_core::time::parse_rfc3339("2026-03-01T10:00:00Z");
  r.updated_at = r.created_at;
  r.work_item = "w1";
  r.execution_scope = vok_core::ProjectId("p2");
  r.background = true;
  r.gists = {"g"};
  r.turn_count = 4;
  EXPECT_EQ(json::dump(*json::to_value(r)),
            R"({"id":"s1","project":"p1","title":"","work_item":"w1","execution_scope":"p2",)"
            R"("background":true,"created_at":"2026-03-01T10:00:00Z",)"
            R"("updated_at":"2026-03-01T10:00:00Z","turn_count":4,"model":"m-1","gists":["g"],)"
            R"("dropped_turns":0,"usage":)" +
                std::string(kUsageZero) + R"(,"compactions":0,"policy":)" +
                std::string(kPolicyDefault) +
                R"(,"posts_read":0,"execution_mode":"manual","execution_mode_revision":0})");
}

TEST(SessionRecord, NewRecordAndAStoredOneWithoutTheKeyAreManual) {
  const auto r = SessionRecord::empty(vok_core::SessionId("s1"), vok_core::ProjectId("p1"),
                                      CarryPolicy{}, std::nullopt);
  EXPECT_EQ(r.execution_mode, vok_core::ExecutionMode::Manual);
  EXPECT_EQ(r.execution_mode_revision, 0u);
  EXPECT_EQ(r.turn_count, 0u);
  EXPECT_TRUE(r.title.empty());
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_EQ(r.created_at.offset_seconds, 0);
  EXPECT_EQ(r.usage, SessionUsage{});
  EXPECT_FALSE(r.usage.measured);

  auto value = *json::to_value(r);
  value.erase("execution_mode");
  EXPECT_EQ(json::from_value<SessionRecord>(value)->execution_mode,
            vok_core::ExecutionMode::Manual);
}

TEST(SessionRecord, ReaderOutcomes) {
  const std::string bare(kBare);
  const auto with = [&](std::string_view members) {
    return bare.substr(0, bare.size() - 1) + "," + std::string(members) + "}";
  };
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"id":"s1","project":"p1","title":"","created_at":"2026-03-01T10:00:00Z",)"
       R"("updated_at":"2026-03-01T10:00:00Z"})",
       "missing field `turn_count`"},
      {R"({"project":"p1","title":"","created_at":"2026-03-01T10:00:00Z",)"
       R"("updated_at":"2026-03-01T10:00:00Z"})",
       "missing field `id`"},
      {with(R"("work_item":null,"model":null,"execution_managed":false)"), "ok"},
      {with(R"("extra":{"a":[1,2]},"more":[null])"), "ok"},
      {R"({"id":"s1","project":"p1","title":"","created_at":"2026-03-01T10:00:00Z",)"
       R"("updated_at":"2026-03-01T10:00:00Z","turn_count":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"s1","project":"p1","title":"","created_at":"2026-03-01T10:00:00Z",)"
       R"("updated_at":"2026-03-01T10:00:00Z","turn_count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"s1","project":"p1","title":"","created_at":"2026-03-01T10:00:00Z",)"
       R"("updated_at":"2026-03-01T10:00:00Z","turn_count":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {with(R"("gists":null)"), "invalid type: null, expected a sequence"},
      {with(R"("execution_mode":"fast")"),
       "unknown variant `fast`, expected one of `plan`, `manual`, `auto`"},
      {R"("s1")", "invalid type: string \"s1\", expected struct SessionRecord"},
      {R"(["s1","p1","",null,null,false,false,"2026-03-01T10:00:00Z","2026-03-01T10:00:00Z",0])",
       "ok"},
      {R"(["s1","p1","",null,null,false,false,"2026-03-01T10:00:00Z","2026-03-01T10:00:00Z"])",
       "invalid length 9, expected struct SessionRecord with 19 elements"},
      {R"(["s1","p1","",null,null])",
       "invalid length 7, expected struct SessionRecord with 19 elements"},
      {R"(["s1","p1","",null,null,false,false,"2026-03-01T10:00:00Z","2026-03-01T10:00:00Z",0,)"
       R"(null,[],0,[0,0,0,0,0,0,0,0,0,false,0],0,[3,300,500,4000,2000,8,160],0,"auto",0,1])",
       "invalid length 20, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<SessionRecord>(c.text), c.outcome) << c.text;
}

TEST(SessionRecord, NullOptionalsAndUnknownKeysDisappearOnWriting) {
  const std::string bare(kBare);
  const std::string text = bare.substr(0, bare.size() - 1) +
                           R"(,"work_item":null,"model":null,"execution_managed":false,"x":{}})";
  EXPECT_EQ(rewritten<SessionRecord>(text), rewritten<SessionRecord>(kBare));
}

TEST(SessionRecord, RepeatedTitleInStoredTextKeepsTheLast) {
  const std::string text =
      R"({"id":"s1","project":"p1","title":"first","title":"second",)"
      R"("created_at":"2026-03-01T10:00:00Z","updated_at":"2026-03-01T10:00:00Z","turn_count":0})";
  auto read = json::from_value<SessionRecord>(*json::parse(text));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "second");
}

TEST(SessionRecord, TimesKeepTheirOffsetAndWriteFractionsOnlyWhenNotZero) {
  const std::string text =
      R"({"id":"s1","project":"p1","title":"","created_at":"2026-03-01T12:00:00+02:00",)"
      R"("updated_at":"2026-03-01T10:00:00.000Z","turn_count":0})";
  const std::string written = rewritten<SessionRecord>(text);
  EXPECT_NE(written.find(R"("created_at":"2026-03-01T12:00:00+02:00")"), std::string::npos);
  EXPECT_NE(written.find(R"("updated_at":"2026-03-01T10:00:00Z")"), std::string::npos);
}

TEST(SessionRecord, ArrayOfTenElementsTakesDefaults) {
  auto read = json::from_value<SessionRecord>(*json::parse(
      R"(["s1","p1","t",null,null,false,true,"2026-03-01T10:00:00Z","2026-03-01T10:00:00Z",5])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "t");
  EXPECT_TRUE(read->background);
  EXPECT_EQ(read->turn_count, 5u);
  EXPECT_EQ(read->policy, CarryPolicy{});
  EXPECT_EQ(read->execution_mode, vok_core::ExecutionMode::Manual);
}

TEST(CarryPolicy, ReaderOutcomes) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {std::string(kPolicyDefault), "ok"},
      {R"({"recent_turns":1,"input_chars":2,"answer_chars":3,"max_gists":4,"gist_chars":5})", "ok"},
      {R"({"recent_turns":1,"input_chars":2,"answer_chars":3,"gist_chars":5})",
       "missing field `max_gists`"},
      {R"({"RECENT_TURNS":1,"input_chars":2,"answer_chars":3,"max_gists":4,"gist_chars":5})",
       "missing field `recent_turns`"},
      {"[1,2,3,4,5,6,7]", "ok"},
      {"[1,2,3,4,5,6]", "invalid length 6, expected struct CarryPolicy with 7 elements"},
      {"[1,2,3,4,5,6,7,8]", "invalid length 8, expected fewer elements in array"},
      {R"({"recent_turns":-3})", "invalid value: integer `-3`, expected u64"},
      {R"({"recent_turns":1e2})", "invalid type: floating point `100.0`, expected u64"},
      {"7", "invalid type: integer `7`, expected struct CarryPolicy"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<CarryPolicy>(c.text), c.outcome) << c.text;

  auto read = json::from_value<CarryPolicy>(*json::parse(
      R"({"recent_turns":1,"input_chars":2,"answer_chars":3,"max_gists":4,"gist_chars":5})"));
  EXPECT_EQ(read->newest_answer_chars, 4000u);
  EXPECT_EQ(read->older_answer_chars, 2000u);
  EXPECT_EQ(json::dump(*json::to_value(CarryPolicy{})), kPolicyDefault);
}

TEST(SessionUsage, ReaderOutcomes) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {std::string(kUsageZero), "ok"},
      {R"({"turns":1,"prompt_tokens":2,"completion_tokens":3,"model_calls":4,"tool_calls":5,)"
       R"("duplicate_tool_calls":6,"peak_prompt_tokens":7,"measured":true,"elapsed_ms":8,"z":1})",
       "ok"},
      {R"({"prompt_tokens":2,"completion_tokens":3,"model_calls":4,"tool_calls":5,)"
       R"("duplicate_tool_calls":6,"peak_prompt_tokens":7,"measured":true,"elapsed_ms":8})",
       "missing field `turns`"},
      {"[1,2,3]", "invalid length 5, expected struct SessionUsage with 11 elements"},
      {"[1,2]", "invalid length 2, expected struct SessionUsage with 11 elements"},
      {"[1,2,3,4,5,6,7,8,9,true,10,11]", "invalid length 12, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct SessionUsage"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<SessionUsage>(c.text), c.outcome) << c.text;
  auto read = json::from_value<SessionUsage>(*json::parse(cases[1].text));
  EXPECT_EQ(read->cached_tokens, 0u);
  EXPECT_EQ(read->cache_write_tokens, 0u);
  EXPECT_EQ(read->elapsed_ms, 8u);
  EXPECT_EQ(rewritten<SessionUsage>(kUsageZero), kUsageZero);
}

TEST(Goal, JsonForm) {
  EXPECT_EQ(rewritten<Goal>(R"({"request":"fix it"})"), R"({"request":"fix it"})");
  EXPECT_EQ(rewritten<Goal>(R"({"earlier":2,"follow_ups":["a"],"request":"r","x":1})"),
            R"({"request":"r","follow_ups":["a"],"earlier":2})");
  EXPECT_EQ(rewritten<Goal>(R"(["r",["a","b"]])"), R"({"request":"r","follow_ups":["a","b"]})");
  EXPECT_EQ(read_outcome<Goal>("[]"), "invalid length 0, expected struct Goal with 3 elements");
  EXPECT_EQ(read_outcome<Goal>(R"(["r",[],0,1])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read_outcome<Goal>(R"({"follow_ups":[]})"), "missing field `request`");
  EXPECT_EQ(read_outcome<Goal>(R"("r")"), "invalid type: string \"r\", expected struct Goal");
}

TEST(Goal, ThenKeepsTheNewestEightClipped) {
  Goal g{.request = "build it", .follow_ups = {}, .earlier = 0};
  g.then(" \t\n ");
  EXPECT_TRUE(g.follow_ups.empty());
  for (int i = 1; i <= 9; ++i) g.then("  message " + std::to_string(i) + "\n");
  ASSERT_EQ(g.follow_ups.size(), 8u);
  EXPECT_EQ(g.follow_ups.front(), "message 2");
  EXPECT_EQ(g.follow_ups.back(), "message 9");
  EXPECT_EQ(g.earlier, 1u);
  g.then(std::string(600, 'q'));
  EXPECT_EQ(g.follow_ups.back(), std::string(499, 'q') + "…");
  EXPECT_EQ(g.earlier, 2u);
  const Goal two{.request = "a", .follow_ups = {"b", "c"}, .earlier = 0};
  EXPECT_EQ(two.text(), "a\nb\nc");
  EXPECT_EQ((Goal{.request = "a", .follow_ups = {}, .earlier = 0}.text()), "a");
}

TEST(Goal, RenderShowsTheNewestFollowUpsWithinTheBudget) {
  EXPECT_EQ((Goal{.request = "  fix the build \n", .follow_ups = {}, .earlier = 0}.render(1000)),
            "The person asked for this (it is not finished yet):\nfix the build");
  EXPECT_EQ((Goal{.request = "abcdefghij", .follow_ups = {}, .earlier = 0}.render(4)),
            "The person asked for this (it is not finished yet):\n"
            "abcd… (the rest is in the conversation)");

  Goal g{.request = "R", .follow_ups = {}, .earlier = 2};
  for (int i = 1; i <= 8; ++i) g.follow_ups.push_back("m" + std::to_string(i));
  EXPECT_EQ(g.render(1000),
            "The person asked for this (it is not finished yet):\nR\n"
            "Then they said, newest last (follow the newest where they differ):\n"
            "  (+8 earlier messages)\n"
            "  - m7\n"
            "  - m8\n"
            "If their newest message asks for something else, do that instead; the task above "
            "stays unfinished.");
  const std::string all = g.render(4000);
  EXPECT_NE(all.find("  (+2 earlier messages)\n  - m1\n"), std::string::npos);
  EXPECT_NE(all.find("  - m8\nIf their newest"), std::string::npos);

  // Only earlier messages, no follow-ups left.
  const Goal only_earlier{.request = "R", .follow_ups = {}, .earlier = 3};
  EXPECT_EQ(only_earlier.render(100),
            "The person asked for this (it is not finished yet):\nR\n"
            "Then they said, newest last (follow the newest where they differ):\n"
            "  (+3 earlier messages)\n"
            "If their newest message asks for something else, do that instead; the task above "
            "stays unfinished.");

  // Follow-ups are clipped to 80 characters up to a budget of 647, to budget/8 above it,
  // and never to more than 500.
  const Goal long_one{.request = "R", .follow_ups = {std::string(900, 'x')}, .earlier = 0};
  const auto shown = [](const std::string& rendered) {
    const auto from = rendered.find("  - ") + 4;
    return rendered.substr(from, rendered.find('\n', from) - from);
  };
  EXPECT_EQ(shown(long_one.render(647)), std::string(79, 'x') + "…");
  EXPECT_EQ(shown(long_one.render(648)), std::string(80, 'x') + "…");
  EXPECT_EQ(shown(long_one.render(1600)), std::string(199, 'x') + "…");
  EXPECT_EQ(shown(long_one.render(8000)), std::string(499, 'x') + "…");
}

}  // namespace
}  // namespace vok_runtime::session
