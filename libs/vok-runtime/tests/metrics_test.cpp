// The turn's counters: role names, record_call, the clock, and the JSON form written and read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_model/usage.hpp"
#include "vok_runtime/events/metrics.hpp"

namespace vok_runtime::events {
namespace {

namespace json = vok_core::json;
using json::Value;
using vok_model::Usage;

// The two cache counts default to zero, so calls that leave them out add nothing to the cache
// sums. The designated initializers have to follow the order in which Usage declares its fields.
Usage usage(std::uint32_t prompt, std::uint32_t completion, bool measured, std::uint32_t cached = 0,
            std::uint32_t cache_write = 0) {
  return Usage{.prompt_tokens = prompt,
               .completion_tokens = completion,
               .measured = measured,
               .cached_tokens = cached,
               .cache_write_tokens = cache_write};
}

// Folds both outcomes into one string, so a table can compare them alike: a successful read gives
// "(read)", a failed one the reader's message. The text must be well-formed JSON, because it is
// parsed before the reader sees it.
std::string metrics_read_error(std::string_view text) {
  auto r = json::from_value<Metrics>(Value::parse(text));
  return r ? std::string("(read)") : r.error().message();
}

// Serves two purposes: the exact text expected from a default Metrics, and the valid base that the
// helpers below damage one member at a time. A new or reordered member has to be changed here too.
// The flag tokens_measured is false here, while Metrics::start() sets it to true.
constexpr std::string_view kEmptyText =
    R"({"model_calls":{},"calls_by_model":{},"prompt_tokens":0,"completion_tokens":0,)"
    R"("cached_tokens":0,"cache_write_tokens":0,"tokens_measured":false,"tool_calls":0,)"
    R"("duplicate_tool_calls":0,"cards_created":0,"evidence_reused":0,"retrievals":0,)"
    R"("state_updates":0,"steps":0,"peak_prompt_tokens":0,"provider_retries":0,"elapsed_ms":0})";

// Each row's index must equal the enum's numeric value, so Reason, sixth in the table, has to be
// 5. Inserting a role in the middle or reordering the enum fails here even if the names still
// match.
TEST(CallRole, NamesInTheirFixedOrder) {
  const std::pair<CallRole, std::string_view> cases[] = {
      {CallRole::Classify, "classify"},     {CallRole::Plan, "plan"},
      {CallRole::Summarize, "summarize"},   {CallRole::Select, "select"},
      {CallRole::Extract, "extract"},       {CallRole::Reason, "reason"},
      {CallRole::Synthesize, "synthesize"}, {CallRole::Critic, "critic"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
    EXPECT_EQ(role_name(cases[i].first), cases[i].second);
  }
}

TEST(Metrics, StartThenFinishMeasuresAndStopsTheClock) {
  Metrics m = Metrics::start();
  EXPECT_TRUE(m.tokens_measured);
  EXPECT_TRUE(m.started);
  EXPECT_TRUE(m.model_calls.empty() && m.calls_by_model.empty());
  // Taken after start(), so the measured interval can be slightly longer than the one computed
  // from here. The extra 1000 ms in the bound covers that gap.
  const auto before = Metrics::Clock::now();
  m.finish();
  const auto bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(Metrics::Clock::now() - before)
          .count() +
      1000;
  EXPECT_FALSE(m.started);
  EXPECT_LT(m.elapsed_ms, static_cast<std::uint64_t>(bound));
  // The elapsed time differs from run to run, so the value just measured is spliced into the
  // expected text. The start time itself has no member in the JSON.
  EXPECT_EQ(*json::to_text(m),
            R"({"model_calls":{},"calls_by_model":{},"prompt_tokens":0,"completion_tokens":0,)"
            R"("cached_tokens":0,"cache_write_tokens":0,"tokens_measured":true,"tool_calls":0,)"
            R"("duplicate_tool_calls":0,"cards_created":0,"evidence_reused":0,"retrievals":0,)"
            R"("state_updates":0,"steps":0,"peak_prompt_tokens":0,"provider_retries":0,)"
            R"("elapsed_ms":)" +
                std::to_string(m.elapsed_ms) + "}");
}

TEST(Metrics, FinishCountsWholeMillisecondsSinceTheStart) {
  Metrics m = Metrics::start();
  // Moving the start back gives a known minimum without sleeping: 2'999'999'999 ns holds 2999
  // whole milliseconds. Time that passes before finish() reads the clock can only add to it, hence
  // a range and not an equality.
  m.started = Metrics::Clock::now() - std::chrono::nanoseconds(2'999'999'999);
  m.finish();
  EXPECT_GE(m.elapsed_ms, 2999u);
  EXPECT_LT(m.elapsed_ms, 2999u + 1000u);
}

TEST(Metrics, FinishWithoutARunningClockChangesNothing) {
  Metrics m = Metrics::start();
  m.started = Metrics::Clock::now() - std::chrono::milliseconds(40);
  m.finish();
  const std::uint64_t first = m.elapsed_ms;
  EXPECT_GE(first, 40u);
  // The first finish() cleared `started`, so the second has nothing to measure from and must keep
  // the earlier result.
  m.finish();
  EXPECT_EQ(m.elapsed_ms, first);

  Metrics empty;
  // A nonzero value shows that finish() without a start leaves the field alone and does not reset
  // it to zero.
  empty.elapsed_ms = 7;
  empty.finish();
  EXPECT_EQ(empty.elapsed_ms, 7u);

  // The start time is not part of the JSON, so metrics that were read back have no running clock,
  // and finishing them keeps the elapsed time from the text.
  Metrics read = *json::from_value<Metrics>(Value::parse(kEmptyText));
  EXPECT_FALSE(read.started);
  read.finish();
  EXPECT_EQ(read.elapsed_ms, 0u);
}

TEST(Metrics, RecordCallCountsByRoleAndModelAndSumsTokens) {
  Metrics m = Metrics::start();
  m.record_call(CallRole::Reason, "model-a", usage(100, 10, true, 5, 1));
  m.record_call(CallRole::Reason, "model-a", usage(300, 20, true, 7, 2));
  // Leaves out the cache counts, so the sums stay at 5 + 7 = 12 cached and 1 + 2 = 3 written.
  m.record_call(CallRole::Classify, "model-b", usage(50, 1, true));
  EXPECT_EQ(m.model_calls, (Metrics::Counts{{"classify", 1}, {"reason", 2}}));
  EXPECT_EQ(m.calls_by_model, (Metrics::Counts{{"model-a", 2}, {"model-b", 1}}));
  EXPECT_EQ(m.prompt_tokens, 450u);
  EXPECT_EQ(m.completion_tokens, 31u);
  EXPECT_EQ(m.cached_tokens, 12u);
  EXPECT_EQ(m.cache_write_tokens, 3u);
  // The peak is the largest single prompt, 300, not the sum of 100 + 300 + 50 = 450 checked above.
  EXPECT_EQ(m.peak_prompt_tokens, 300u);
  EXPECT_TRUE(m.tokens_measured);
  EXPECT_EQ(m.total_model_calls(), 3u);
  // Nothing else moves.
  EXPECT_EQ(m.steps, 0u);
  EXPECT_EQ(m.provider_retries, 0u);
  EXPECT_TRUE(m.started);
}

// Each count fits in 32 bits, but two together do not: 8'000'000'000 would wrap to 3'705'032'704
// in a 32-bit sum. The peak takes a maximum, so it stays at one call's value.
TEST(Metrics, SumsWidenToSixtyFourBits) {
  Metrics m = Metrics::start();
  m.record_call(CallRole::Reason, "m", usage(4'000'000'000u, 4'000'000'000u, true));
  m.record_call(CallRole::Reason, "m", usage(4'000'000'000u, 4'000'000'000u, true));
  EXPECT_EQ(m.prompt_tokens, 8'000'000'000u);
  EXPECT_EQ(m.completion_tokens, 8'000'000'000u);
  EXPECT_EQ(m.peak_prompt_tokens, 4'000'000'000u);
}

TEST(Metrics, AnEstimatedCallClearsTokensMeasuredForGood) {
  Metrics m = Metrics::start();
  // The estimated call comes first on purpose: if the flag merely took the latest call's value,
  // the measured call after it would set it to true again.
  m.record_call(CallRole::Plan, "m", usage(1, 1, false));
  m.record_call(CallRole::Reason, "m", usage(1, 1, true));
  EXPECT_FALSE(m.tokens_measured);
}

// Keys compare as unsigned bytes: space is 0x20, "B" 0x42, "b" 0x62, and the accented letter
// starts with 0xC3. A signed comparison would put that last key first, and a case-insensitive one
// would not separate "B" from "b".
TEST(Metrics, MapKeysAreOrderedByTheirBytes) {
  Metrics m;
  m.record_call(CallRole::Reason, "b", usage(0, 0, true));
  m.record_call(CallRole::Classify, "B", usage(0, 0, true));
  m.record_call(CallRole::Plan, "\xc3\xa9", usage(0, 0, true));  // é sorts after ASCII
  m.record_call(CallRole::Plan, " b", usage(0, 0, true));        // kept untrimmed
  // The two Plan calls went to different models, so they share one role entry with count 2 but
  // have separate model entries below.
  EXPECT_EQ(*json::to_text(m.model_calls), R"({"classify":1,"plan":2,"reason":1})");
  EXPECT_EQ(*json::to_text(m.calls_by_model), "{\" b\":1,\"B\":1,\"b\":1,\"\xc3\xa9\":1}");
}

TEST(Metrics, TotalModelCallsWrapsModuloTwoToThe32) {
  Metrics m;
  EXPECT_EQ(m.total_model_calls(), 0u);
  m.model_calls = {{"plan", 1}, {"reason", 2}};
  EXPECT_EQ(m.total_model_calls(), 3u);
  // 4'294'967'295 + 2 is 4'294'967'297, which leaves 1 after subtracting 2^32. The total wraps; it
  // neither saturates nor fails.
  m.model_calls = {{"plan", 4'294'967'295u}, {"reason", 2}};
  EXPECT_EQ(m.total_model_calls(), 1u);
}

TEST(Metrics, EmptyWritesAllSeventeenMembers) {
  EXPECT_EQ(*json::to_text(Metrics{}), kEmptyText);
}

TEST(Metrics, WritesEveryMemberInOrderAndReadsItBack) {
  // Every scalar count gets a different value, so two members swapped in the writer or the reader
  // show up. The prompt count exceeds 32 bits to prove that it is written and read at full width.
  Metrics m;
  m.model_calls = {{"plan", 1}, {"reason", 2}};
  m.calls_by_model = {{"model-a", 3}};
  m.prompt_tokens = 10'000'000'000u;
  m.completion_tokens = 2;
  m.cached_tokens = 3;
  m.cache_write_tokens = 4;
  m.tokens_measured = true;
  m.tool_calls = 5;
  m.duplicate_tool_calls = 6;
  m.cards_created = 7;
  m.evidence_reused = 8;
  m.retrievals = 9;
  m.state_updates = 10;
  m.steps = 11;
  m.peak_prompt_tokens = 12;
  m.provider_retries = 13;
  m.elapsed_ms = 14;
  const std::string text = *json::to_text(m);
  EXPECT_EQ(text,
            R"({"model_calls":{"plan":1,"reason":2},"calls_by_model":{"model-a":3},)"
            R"("prompt_tokens":10000000000,"completion_tokens":2,"cached_tokens":3,)"
            R"("cache_write_tokens":4,"tokens_measured":true,"tool_calls":5,)"
            R"("duplicate_tool_calls":6,"cards_created":7,"evidence_reused":8,"retrievals":9,)"
            R"("state_updates":10,"steps":11,"peak_prompt_tokens":12,"provider_retries":13,)"
            R"("elapsed_ms":14})");
  // Two ways in, through an already parsed value and straight from text, must give the same
  // result.
  EXPECT_EQ(*json::from_value<Metrics>(Value::parse(text)), m);
  EXPECT_EQ(*json::from_text<Metrics>(text), m);

  // The array form: the 17 values in field order.
  const Value array =
      Value::array({Value::parse(R"({"plan":1,"reason":2})"), Value::parse(R"({"model-a":3})"),
                    10'000'000'000u, 2, 3, 4, true, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  EXPECT_EQ(*json::from_value<Metrics>(array), m);
}

// The text leaves out cached_tokens, cache_write_tokens and provider_retries, which fall back to
// zero. It also starts with an unknown nested member, `cost`, which the reader must pass over
// without losing its place.
TEST(Metrics, ReadsWithoutTheDefaultedMembersAndSkipsUnknownOnes) {
  const auto m = json::from_value<Metrics>(Value::parse(
      R"({"cost":{"usd":1.5},"model_calls":{"x":1},"calls_by_model":{},"prompt_tokens":1,)"
      R"("completion_tokens":2,"tokens_measured":true,"tool_calls":3,)"
      R"("duplicate_tool_calls":4,"cards_created":5,"evidence_reused":6,"retrievals":7,)"
      R"("state_updates":8,"steps":9,"peak_prompt_tokens":10,"elapsed_ms":11})"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->cached_tokens, 0u);
  EXPECT_EQ(m->cache_write_tokens, 0u);
  EXPECT_EQ(m->provider_retries, 0u);
  EXPECT_EQ(m->model_calls, (Metrics::Counts{{"x", 1}}));  // keys are not checked as roles
  EXPECT_EQ(m->elapsed_ms, 11u);
  EXPECT_FALSE(m->started);
}

// Erasing goes by key name, and a key that is not there is ignored, so a misspelled name would
// leave the text valid.
std::string metrics_without(std::initializer_list<std::string_view> keys) {
  Value v = Value::parse(kEmptyText);
  for (auto k : keys) v.erase(std::string(k));
  return v.dump();
}

// `value` is itself JSON text, so a string has to bring its own quotes: "\"5\"" puts in a string,
// "5" a number.
std::string metrics_with(std::string_view key, std::string_view value) {
  Value v = Value::parse(kEmptyText);
  v[std::string(key)] = Value::parse(value);
  return v.dump();
}

// Builds the first n elements of a valid array, padded with zeros past 17. Each element has the
// type its position needs, so the length is the only thing that can be wrong.
std::string metrics_array_of(std::size_t n) {
  Value full = Value::array(
      {Value::object(), Value::object(), 0, 0, 0, 0, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Value v = Value::array();
  for (std::size_t i = 0; i < n; ++i) v.push_back(i < full.size() ? full[i] : Value(0));
  return v.dump();
}

TEST(Metrics, ReaderMessages) {
  // Missing members are reported in field order, not in the order erased: without `steps` and
  // `tool_calls`, the message names `tool_calls`. Defaults also apply in short arrays: with 4
  // elements, positions 4 and 5 are filled in and the read fails at position 6, hence "invalid
  // length 6". With 15, position 15 is defaulted and the failure comes at 16. A default covers an
  // absent member only, so an explicit null is still an error.
  const std::pair<std::string, std::string_view> cases[] = {
      {metrics_without({"elapsed_ms"}), "missing field `elapsed_ms`"},
      {metrics_without({"steps", "tool_calls"}), "missing field `tool_calls`"},
      {metrics_without({"model_calls"}), "missing field `model_calls`"},
      {"{}", "missing field `model_calls`"},
      {metrics_with("tokens_measured", "1"), "invalid type: integer `1`, expected a boolean"},
      {metrics_with("tool_calls", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {metrics_with("tool_calls", "-1"), "invalid value: integer `-1`, expected u32"},
      {metrics_with("tool_calls", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {metrics_with("prompt_tokens", "-3"), "invalid value: integer `-3`, expected u64"},
      {metrics_with("elapsed_ms", "\"5\""), "invalid type: string \"5\", expected u64"},
      {metrics_with("cached_tokens", "null"), "invalid type: null, expected u64"},
      {metrics_with("provider_retries", "null"), "invalid type: null, expected u32"},
      {metrics_with("model_calls", "[]"), "invalid type: sequence, expected a map"},
      {metrics_with("calls_by_model", "null"), "invalid type: null, expected a map"},
      {metrics_with("model_calls", R"({"plan":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {metrics_with("model_calls", R"({"plan":true})"),
       "invalid type: boolean `true`, expected u32"},
      {metrics_array_of(18), "invalid length 18, expected fewer elements in array"},
      {metrics_array_of(4), "invalid length 6, expected struct Metrics with 17 elements"},
      {metrics_array_of(5), "invalid length 6, expected struct Metrics with 17 elements"},
      {metrics_array_of(15), "invalid length 16, expected struct Metrics with 17 elements"},
      {metrics_array_of(16), "invalid length 16, expected struct Metrics with 17 elements"},
      {metrics_array_of(0), "invalid length 0, expected struct Metrics with 17 elements"},
      {"null", "invalid type: null, expected struct Metrics"},
      {"\"m\"", "invalid type: string \"m\", expected struct Metrics"},
      {"3", "invalid type: integer `3`, expected struct Metrics"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(metrics_read_error(text), message) << text;
  // The counterpart of the length cases: the same builder with exactly 17 elements reads without
  // an error.
  EXPECT_EQ(metrics_read_error(metrics_array_of(17)), "(read)");
}

}  // namespace
}  // namespace vok_runtime::events
