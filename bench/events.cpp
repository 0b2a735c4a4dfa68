// Turn events: recording the events of a 40-step turn through a sink that writes each event's
// JSON (as the turn recorder does), and reading a 10,000-event turn trace back.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/events/metrics.hpp"

namespace {

namespace json = vok_core::json;
using json::Value;
using vok_runtime::events::ContextReport;
using vok_runtime::events::EventSink;
using vok_runtime::events::FileBefore;
using vok_runtime::events::HarnessEvent;
using E = HarnessEvent;

// A turn trace's entry: the milliseconds since the turn started and the event.
struct Timed {
  std::uint64_t at_ms = 0;
  HarnessEvent event;
};
constexpr auto kTimed = json::record<Timed>("struct Timed", json::field("at_ms", &Timed::at_ms),
                                            json::field("event", &Timed::event));
VOK_JSON_CODEC(Timed);
VOK_JSON_CODEC_FROM(Timed, kTimed)

ContextReport step_report(std::uint64_t step) {
  ContextReport r;
  r.step = step;
  r.role = "reason";
  r.instructions = 900;
  r.project = 120;
  r.capability_index = 640;
  r.working_state = 310 + static_cast<std::uint32_t>(step) * 7;
  r.task = 210;
  r.tool_rounds = 1200 + static_cast<std::uint32_t>(step) * 90;
  r.model_output = 300;
  r.tool_schemas = 2400;
  r.action_schemas = 1800;
  r.loaded_actions = 6;
  r.total = r.instructions + r.project + r.capability_index + r.working_state + r.task +
            r.tool_rounds + r.model_output;
  r.budget = 32000;
  return r;
}

// The events of one turn of `steps` steps: each step a report, a streamed reply, one model
// call and one action call with its result.
std::vector<HarnessEvent> turn(std::uint32_t steps) {
  std::vector<HarnessEvent> events;
  events.push_back({E::Classified{false}});
  events.push_back({E::Plan{{"Read the failing test", "Find the cause", "Fix and re-run"}}});
  for (std::uint32_t s = 1; s <= steps; ++s) {
    events.push_back({E::Step{s}});
    events.push_back({E::Context{step_report(s)}});
    for (int d = 0; d < 4; ++d) events.push_back({E::TextDelta{"Looking at the next file "}});
    events.push_back({E::ModelCall{"reason",
                                   "claude-sonnet-4",
                                   {.prompt_tokens = 4000 + s * 90,
                                    .completion_tokens = 180,
                                    .measured = true,
                                    .cached_tokens = 3000},
                                   2400,
                                   380,
                                   0}});
    events.push_back({E::ToolCall{
        "call_" + std::to_string(s), "files.read",
        Value{
            {"path", "src/module_" + std::to_string(s) + ".cpp"}, {"start", 1}, {"lines", 200}}}});
    events.push_back({E::ToolResult{"call_" + std::to_string(s),
                                    "files.read",
                                    true,
                                    "Read 200 lines of src/module.cpp",
                                    "0193b2c4-7d1e-7a00-9c4e-" + std::to_string(100000 + s),
                                    12,
                                    std::nullopt,
                                    1450,
                                    2100,
                                    {},
                                    {FileBefore{"src/module.cpp", std::string(64, 'a')}}}});
  }
  events.push_back({E::SelfCheck{true, "every claim cites a call"}});
  events.push_back({E::Answer{std::string(1200, 'x'), true}});
  return events;
}

// Recording: the turn hands each event by value to its sink, which appends the event's JSON
// to the turn record's buffer.
void BM_RecordTurn40Steps(benchmark::State& state) {
  const std::vector<HarnessEvent> events = turn(40);
  std::string record;
  for (auto _ : state) {
    record.clear();
    EventSink sink = [&](HarnessEvent e) {
      auto s = json::append_text(record, e);
      benchmark::DoNotOptimize(s);
      record.push_back('\n');
    };
    for (const auto& e : events) sink(e);
    benchmark::DoNotOptimize(record.data());
  }
  const auto n = static_cast<double>(events.size());
  state.counters["events"] = n;
  state.counters["per_event"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(record.size()));
}
BENCHMARK(BM_RecordTurn40Steps)->Unit(benchmark::kMicrosecond);

std::string trace_text(std::size_t count) {
  const std::vector<HarnessEvent> events = turn(40);
  std::vector<Timed> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) entries.push_back({i * 3, events[i % events.size()]});
  return *json::to_text(entries);
}

// Reading a trace back: the stored text is parsed into a JSON value, then every entry and
// its event is read from that value.
void BM_ReadTrace10000Events(benchmark::State& state) {
  const std::string text = trace_text(10000);
  for (auto _ : state) {
    const Value v = Value::parse(text);
    auto entries = json::from_value<std::vector<Timed>>(v);
    if (!entries || entries->size() != 10000) state.SkipWithError("trace did not read back");
    benchmark::DoNotOptimize(entries);
  }
  state.counters["per_event"] = benchmark::Counter(
      10000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadTrace10000Events)->Unit(benchmark::kMillisecond);

// The same trace read straight from its text through the codec's own reader.
void BM_ReadTrace10000EventsFromText(benchmark::State& state) {
  const std::string text = trace_text(10000);
  for (auto _ : state) {
    auto entries = json::from_text<std::vector<Timed>>(text);
    if (!entries || entries->size() != 10000) state.SkipWithError("trace did not read back");
    benchmark::DoNotOptimize(entries);
  }
  state.counters["per_event"] = benchmark::Counter(
      10000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadTrace10000EventsFromText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
