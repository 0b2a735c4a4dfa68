// Turn records and what is made of them: recording a 40-step turn's events through the turn
// recorder (and storing its trace), the running trace of a long turn saved by its journal as
// it goes, interpreting and writing the trace of a 10,000-event turn, and the transcript of a
// 1,000-turn conversation with each turn's activity lines.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "turn_events.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_runtime/session/turn.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/inspect/transcript.hpp"
#include "vok_turn/trace/stored.hpp"
#include "vok_turn/trace/trace.hpp"
#include "vok_turn/turn.hpp"

namespace {

namespace json = vok_core::json;
namespace trace = vok_turn::trace;
using vok_runtime::events::HarnessEvent;

// Recording: the turn's thread hands every event to the recorder (each under its lock), then
// the turn ends and its record is taken.
void BM_RecordTurn40Steps(benchmark::State& state) {
  const std::vector<HarnessEvent> events = vok_bench::turn(40);
  for (auto _ : state) {
    auto recorder = trace::TurnRecorder::shared();
    recorder->start("Fix the failing test");
    for (const auto& e : events) recorder->record(e);
    auto record = recorder->finish(false, std::nullopt);
    benchmark::DoNotOptimize(record);
  }
  state.counters["events"] = static_cast<double>(events.size());
  state.counters["per_event"] = benchmark::Counter(
      static_cast<double>(events.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordTurn40Steps)->Unit(benchmark::kMicrosecond);

// The same, then the record stored as the turn's trace (full mode, scrubbed, one row).
void BM_RecordAndStoreTurn40Steps(benchmark::State& state) {
  const std::vector<HarnessEvent> events = vok_bench::turn(40);
  vok_test::TempDir dir;
  auto store = vok_store::Store::open(dir.path());
  if (!store) {
    state.SkipWithError("the store did not open");
    return;
  }
  std::uint32_t index = 0;
  for (auto _ : state) {
    auto recorder = trace::TurnRecorder::shared();
    recorder->start("Fix the failing test");
    for (const auto& e : events) recorder->record(e);
    const auto record = recorder->finish(false, std::nullopt);
    if (!trace::save_trace(*store, "bench", index++, record, trace::TraceMode::Full))
      state.SkipWithError("the trace was not stored");
  }
}
BENCHMARK(BM_RecordAndStoreTurn40Steps)->Unit(benchmark::kMillisecond);

// A long turn's running trace: `range(0)` steps, each a context report, a streamed reply, a
// model call and a file read whose 4 KiB result the turn's journal saves before the next step
// (as the recorded turn saves a running trace), the streamed text at most once a second. The
// time is the whole turn's recording and saving; `per_result` is that time per step.
void BM_JournalOfLongTurn(benchmark::State& state) {
  const auto steps = static_cast<std::uint32_t>(state.range(0));
  std::vector<HarnessEvent> events;
  for (std::uint32_t s = 1; s <= steps; ++s) {
    using E = HarnessEvent;
    events.push_back({E::Step{s}});
    events.push_back({E::Context{vok_bench::step_report(s)}});
    for (int d = 0; d < 4; ++d) events.push_back({E::TextDelta{"Looking at the next file "}});
    events.push_back({E::ModelCall{"reason", "claude-sonnet-4", {}, 2400, 380, 0}});
    const std::string id = "call_" + std::to_string(s);
    events.push_back({E::ToolCall{
        id, "files.read", json::Value{{"path", "src/module_" + std::to_string(s) + ".cpp"}}}});
    events.push_back({E::ToolResult{id,
                                    "files.read",
                                    true,
                                    std::string(4096, 'r'),
                                    "0193b2c4-7d1e-7a00-9c4e-" + std::to_string(100000 + s),
                                    12,
                                    std::nullopt,
                                    1450,
                                    2100,
                                    {},
                                    {}}});
  }
  vok_test::TempDir dir;
  auto opened = vok_store::Store::open(dir.path());
  if (!opened) {
    state.SkipWithError("the store did not open");
    return;
  }
  const auto store = std::make_shared<const vok_store::Store>(std::move(*opened));
  std::uint32_t index = 0;
  for (auto _ : state) {
    auto recorder = trace::TurnRecorder::shared();
    recorder->start("Read every module");
    vok_turn::Journal journal(store, "bench", index++, trace::TraceMode::Full);
    for (const auto& e : events) {
      recorder->record(e);
      journal.saw(e, *recorder);
    }
    journal.close();
  }
  state.counters["per_result"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_JournalOfLongTurn)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

// A turn record of `count` events: the events of 40-step turns, one after another.
trace::TurnRecord record_of(std::size_t count) {
  const std::vector<HarnessEvent> events = vok_bench::turn(40);
  trace::TurnRecord record{.input = "Fix the failing test",
                           .events = {},
                           .elapsed_ms = 0,
                           .cancelled = false,
                           .error = std::nullopt,
                           .live = false};
  record.events.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    record.events.push_back(trace::Timed{.at_ms = i * 3, .event = events[i % events.size()]});
  record.elapsed_ms = count * 3;
  return record;
}

// Summarising and rendering: the record interpreted into its trace (totals, requests,
// timeline, call views) and the trace written as the JSON the page receives.
void BM_TraceOf10000Events(benchmark::State& state) {
  const trace::TurnRecord record = record_of(10000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const trace::Trace t = trace::interpret(record);
    auto text = json::to_text(t);
    if (!text) state.SkipWithError("the trace was not written");
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TraceOf10000Events)->Unit(benchmark::kMillisecond);

// Interpreting alone.
void BM_InterpretOf10000Events(benchmark::State& state) {
  const trace::TurnRecord record = record_of(10000);
  for (auto _ : state) {
    const trace::Trace t = trace::interpret(record);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_InterpretOf10000Events)->Unit(benchmark::kMillisecond);

// The transcript of a conversation of 1,000 turns: each stored turn with the activity lines
// of its recorded turn (a 5-step turn each), written as the JSON page the page receives.
void BM_TranscriptOf1000Turns(benchmark::State& state) {
  const std::vector<HarnessEvent> events = vok_bench::turn(5);
  std::vector<vok_runtime::session::Turn> turns;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    vok_runtime::session::Turn t;
    t.index = i;
    t.input = "Question number " + std::to_string(i) + " about the build";
    t.answer = std::string(600, 'a');
    t.metrics.model_calls = {{"plan", 1}, {"reason", 5}};
    t.metrics.tool_calls = 5;
    t.metrics.prompt_tokens = 24000;
    t.metrics.completion_tokens = 900;
    t.metrics.tokens_measured = true;
    t.metrics.elapsed_ms = 14000;
    t.cited = {"0193b2c4"};
    turns.push_back(std::move(t));
  }
  const vok_turn::labels::Labels labels;
  const vok_turn::activity::ArtifactNames names;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<vok_turn::inspect::TranscriptTurn> page;
    page.reserve(turns.size());
    for (const auto& turn : turns) {
      std::vector<vok_turn::activity::Activity> lines;
      for (const auto& e : events)
        if (auto a = vok_turn::activity::describe(labels, names, e)) lines.push_back(std::move(*a));
      page.push_back(vok_turn::inspect::TranscriptTurn::of(turn, std::move(lines), true));
    }
    auto text = json::to_text(page);
    if (!text) state.SkipWithError("the transcript was not written");
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TranscriptOf1000Turns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
