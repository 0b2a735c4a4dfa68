// Invocation records and outside effects: JSON forms, status changes and durations.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"

namespace {

namespace json = vok_core::json;
using namespace vok_core;
using json::Value;

// Follows an Invocation from create through mark_ok and mark_failed to its duration, and through
// JSON in both directions. invocation_read_error reduces a read to "ok" or its message, so one
// table can hold accepted and refused texts side by side. Written records are compared as text,
// which makes member order and the choice between null and absent part of what is checked.
// cut_short is tested on statuses and errors set by hand.
std::string invocation_read_error(std::string_view text) {
  auto r = json::from_text<Invocation>(text);
  return r ? std::string("ok") : r.error().message();
}

// Members stand in the order the writer uses, since the round trip compares the text byte for
// byte. "b" before "a" shows that the input keeps its own key order, and pid and pid_start are the
// largest 32-bit and 64-bit unsigned values.
constexpr const char* kFull =
    R"({"id":"i1","action":"files.write","descriptor":"d","risk":"mutate","input":{"b":1,"a":2},"command":null,"status":"ok","output":[1],"produced":["p"],"consumed":[],"error":null,"effect":{"id":"e","state":"unconfirmed","retry_allowed":false,"user_message":"check"},"created_at":"2024-05-01T10:00:00-05:00","finished_at":null,"pid":4294967295,"pid_start":18446744073709551615,"work":"w","narration":"n"})";

// The risk alone decides the first status here: a mutation waits for approval, while reading and
// observing start as running.
TEST(Invocation, NewRecordsStartByRisk) {
  EXPECT_EQ(Invocation::create("a.b", RiskTier::Mutate, Value()).status,
            InvocationStatus::PendingApproval);
  EXPECT_EQ(Invocation::create("a.b", RiskTier::Read, Value()).status, InvocationStatus::Running);
  EXPECT_EQ(Invocation::create("a.b", RiskTier::Observe, Value()).status,
            InvocationStatus::Running);
}

// Six of the eighteen members are left out while unset: descriptor, effect, pid, pid_start, work
// and narration. Others, such as command and error, are written as null.
TEST(Invocation, FreshRecordWritesTwelveMembers) {
  auto inv = Invocation::create("files.read", RiskTier::Read, Value{{"path", "x"}});
  const std::string text = *json::to_text(inv);
  // The id is random and the creation time is the current one, so the text is checked in two
  // parts, around the time's digits.
  const std::string prefix =
      R"({"id":")" + inv.id.str() +
      R"(","action":"files.read","risk":"read","input":{"path":"x"},"command":null,"status":"running","output":null,"produced":[],"consumed":[],"error":null,"created_at":")";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  // The 22 characters run from the Z, which shows the time is written in UTC, to the closing
  // brace.
  EXPECT_EQ(text.substr(text.size() - 22), R"(Z","finished_at":null})");
  EXPECT_EQ(json::parse(text)->size(), 12u);
}

TEST(Invocation, FullRecordRoundTripsWithAllEighteenMembers) {
  auto inv = json::from_text<Invocation>(kFull);
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(*json::to_text(*inv), kFull);
  EXPECT_EQ(*inv->pid, 4294967295u);
  EXPECT_EQ(inv->effect->state, ExternalEffectState::Unconfirmed);
}

// mark_ok leaves an earlier error in place and mark_failed leaves the output, so neither field
// alone tells how the invocation ended; the status does. A second failure replaces the first one's
// error.
TEST(Invocation, MarkOkAndFailedKeepWhatTheyDoNotSet) {
  auto inv = Invocation::create("a.b", RiskTier::Read, Value());
  inv.error = "earlier";
  inv.mark_ok(Value(5));
  EXPECT_EQ(inv.status, InvocationStatus::Ok);
  EXPECT_EQ(*inv.error, "earlier");
  ASSERT_TRUE(inv.finished_at);
  inv.mark_failed("first");
  EXPECT_EQ(inv.output, Value(5));
  const auto first_finish = *inv.finished_at;
  inv.mark_failed("second");
  EXPECT_EQ(*inv.error, "second");
  EXPECT_EQ(inv.status, InvocationStatus::Failed);
  // Zero is allowed because both marks may fall within the same millisecond.
  EXPECT_GE(time::millis_between(first_finish, *inv.finished_at), 0);
}

TEST(Invocation, DurationIsWholeMillisecondsTowardZero) {
  auto inv = Invocation::create("a.b", RiskTier::Read, Value());
  // Without a finish time there is no duration, rather than a zero.
  EXPECT_FALSE(inv.duration_ms());
  inv.created_at = time::DateTime::from_unix_nanos(1'000'000'000);
  // A finish before the start gives a negative duration, not zero: 998.5 ms against 1000 ms is
  // -1.5, cut to -1.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {1'001'500'000, 1}, {998'500'000, -1}, {1'000'999'000, 0}};
  for (auto [finish, ms] : cases) {
    inv.finished_at = time::DateTime::from_unix_nanos(finish);
    EXPECT_EQ(*inv.duration_ms(), ms);
  }
  // In UTC this runs from 08:00 to 09:00, so the offsets must be applied before subtracting.
  inv.created_at = *time::parse_rfc3339("2024-01-01T10:00:00+02:00");
  inv.finished_at = *time::parse_rfc3339("2024-01-01T09:00:00Z");
  EXPECT_EQ(*inv.duration_ms(), 3'600'000);
}

TEST(Invocation, CutShortKeepsRunningOrInterruptedMutations) {
  struct Case {
    RiskTier risk;
    InvocationStatus status;
    std::optional<std::string> error;
    bool kept;
  };
  const std::string interrupted(invocation::kInterrupted);
  // For a mutation, either a running status or the exact interrupted text is enough, and the text
  // counts even when the status is Ok. One added space breaks the match, and a running read does
  // not qualify.
  const Case cases[] = {
      {RiskTier::Mutate, InvocationStatus::Running, std::nullopt, true},
      {RiskTier::Mutate, InvocationStatus::Failed, interrupted, true},
      {RiskTier::Mutate, InvocationStatus::Ok, interrupted, true},
      {RiskTier::Mutate, InvocationStatus::Failed, interrupted + " ", false},
      {RiskTier::Read, InvocationStatus::Running, std::nullopt, false},
      {RiskTier::Mutate, InvocationStatus::PendingApproval, std::nullopt, false},
      {RiskTier::Mutate, InvocationStatus::Denied, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto inv = Invocation::create("a.b", c.risk, Value());
    inv.status = c.status;
    inv.error = c.error;
    EXPECT_EQ(inv.cut_short(), c.kept);
  }
}

TEST(Invocation, ReadsWithDefaultsAndTheReaderMessages) {
  // Unknown members are skipped, and a null effect reads as no effect, so it is missing from the
  // text written back. The absent command, output and lists return as null or empty.
  auto inv = json::from_text<Invocation>(
      R"({"id":"i","action":"a","risk":"read","input":null,"status":"running","created_at":"2024-01-01T00:00:00Z","unknown":{"x":[]},"effect":null})");
  ASSERT_TRUE(inv);
  EXPECT_EQ(
      *json::to_text(*inv),
      R"({"id":"i","action":"a","risk":"read","input":null,"command":null,"status":"running","output":null,"produced":[],"consumed":[],"error":null,"created_at":"2024-01-01T00:00:00Z","finished_at":null})");
  struct Case {
    const char* text;
    const char* message;
  };
  // A record may also come as an array in member order. The number in "invalid length" is the
  // position of the first element that may not be left out: with two elements the descriptor at 2
  // is defaulted and the risk at 3 is missed. Thirteen elements reach created_at and suffice,
  // while a nineteenth counts as trailing characters.
  const Case cases[] = {
      {R"({"id":"i","action":"a","risk":"read","input":1,"status":"ok"})",
       "missing field `created_at`"},
      {R"({"action":"a","risk":"read","input":1,"created_at":"2024-01-01T00:00:00Z"})",
       "missing field `id`"},
      {R"({"id":"i","id":"i","action":"a"})", "duplicate field `id`"},
      {R"({"id":"i","action":"a","risk":"read","input":1,"status":"Ok","created_at":"2024-01-01T00:00:00Z"})",
       "unknown variant `Ok`, expected one of `pending_approval`, `running`, `ok`, `failed`, "
       "`denied`"},
      {R"({"id":"i","action":"a","risk":"read","input":1,"status":"ok","created_at":"2024-01-01T00:00:00Z","effect":{"id":"e","state":"maybe","retry_allowed":true}})",
       "unknown variant `maybe`, expected `confirmed` or `unconfirmed`"},
      {R"({"id":"i","action":"a","risk":"read","input":1,"status":"ok","created_at":"2024-01-01T00:00:00Z","effect":{"id":"e","state":"confirmed"}})",
       "missing field `retry_allowed`"},
      {R"({"id":"i","action":"a","risk":"read","input":1,"status":"ok","created_at":"2024-01-01T00:00:00Z","pid":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"i","action":"a","risk":"read","input":1,"status":"ok","created_at":"2024-01-01T00:00:00Z","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct Invocation"},
      {R"(["i","a",null,"read",1,null,"ok",null,[],[],null,null,"2024-01-01T00:00:00Z"])", "ok"},
      {R"(["i","a",null,"read",1,null,"ok",null,[],[],null,null])",
       "invalid length 12, expected struct Invocation with 18 elements"},
      {R"(["i","a"])", "invalid length 3, expected struct Invocation with 18 elements"},
      {R"(["i","a",null,"read",1])",
       "invalid length 5, expected struct Invocation with 18 elements"},
      {R"(["i","a",null,"read",1,null,"ok",null,[],[],null,null,"2024-01-01T00:00:00Z",null,null,null,null,null,1])",
       "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(invocation_read_error(c.text), c.message) << c.text;
  // Whitespace after the record is accepted, but a second JSON value is not.
  EXPECT_EQ(invocation_read_error(std::string(kFull) + " \n\t"), "ok");
  EXPECT_EQ(invocation_read_error(std::string(kFull) + " {}"), "trailing characters");
}

TEST(Invocation, InputNestedBeyondTheReaderLimitIsWrittenButNotReadBack) {
  // The record's own object adds one level to the 126 arrays, which makes 127 and still reads.
  // Wrapping the input once more makes 128, which the writer accepts and the reader refuses, so a
  // successful write does not promise a successful read.
  std::string deep = std::string(126, '[') + std::string(126, ']');
  auto inv = Invocation::create("a.b", RiskTier::Read, *json::parse(deep));
  EXPECT_TRUE(json::from_text<Invocation>(*json::to_text(inv)));  // 127 open with the record's
  inv.input = Value::array({inv.input});
  auto text = json::to_text(inv);
  ASSERT_TRUE(text);
  EXPECT_EQ(json::from_text<Invocation>(*text).error().message(), "recursion limit exceeded");
}

// A status is written as a plain string, but the reader also takes an object with the status as
// its only key and null as its value.
TEST(Invocation, StatusAloneReadsAndWritesItsText) {
  EXPECT_EQ(*json::to_text(InvocationStatus::PendingApproval), R"("pending_approval")");
  EXPECT_EQ(*json::from_text<InvocationStatus>(R"({"denied":null})"), InvocationStatus::Denied);
}

}  // namespace
