// Turn events: writing the events of a 40-step turn through a sink that writes each event's
// JSON, and reading a 10,000-event turn record's events back.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "turn_events.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/events/metrics.hpp"
#include "vok_turn/trace/record.hpp"

namespace {

namespace json = vok_core::json;
using json::Value;
using vok_runtime::events::ContextReport;
using vok_runtime::events::EventSink;
using vok_runtime::events::FileBefore;
using vok_runtime::events::HarnessEvent;
using E = HarnessEvent;

// A turn record's entry: the milliseconds since the turn started and the event.
using vok_bench::turn;
using vok_turn::trace::Timed;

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
