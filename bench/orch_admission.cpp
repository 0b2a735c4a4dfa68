// The delays of work admission in a big project, on a store on disk holding 10,000 tasks,
// 2,000 work items on 4 boards and 10,000 stored submissions:
//   (a) admitting a request for an agent as new work (a new item, conversation, execution
//       project and queued task) and a person's message into a work item as General work (a
//       new conversation on the item and its turn claimed): the delay after a person sends
//       into a work-bound chat (target: p99 at most 50 ms);
//   (b) answering a repeated request from its stored receipt (target: at most 2 ms).
// Each reports the per-call p50, p99 and max in microseconds.
// Run: build/default/bench/vok_bench_orch_admission --benchmark_repetitions=3
// Times are wall-clock: every commit waits for the disk's flush.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orch_lanes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_orchestrate;
using Clock = std::chrono::steady_clock;

// The counts depend on each other: every item lists five tasks, so kTasks must be kItems * 5, and
// submission i names task t-i, so kSubmissions must not exceed kTasks.
constexpr int kTasks = 10'000;
constexpr int kItems = 2'000;
constexpr int kBoards = 4;
constexpr int kSubmissions = 10'000;
constexpr int kAgents = 10;

// Aborts when a record cannot be turned into JSON, so nothing is measured on a half-filled store.
template <class T>
vok_core::json::Value admission_value(const T& v) {
  auto value = vok_core::json::to_value(v);
  if (!value) std::abort();
  return std::move(*value);
}

// A store filled as the header describes. Each benchmark builds its own, so the work one admits
// does not enlarge the store of the next. Members are destroyed in reverse order: the core goes
// before the store, and the directory holding the store's files goes last.
struct Project {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store;
  core::Handle core;
  std::vector<std::string> items;

  Project() {
    auto opened = orch_bench::open_core(dir.path(), std::make_shared<orch_bench::UnaskedLanes>());
    store = std::move(opened.store);
    core = std::move(opened.core);
    // The agents are spawned through the core, not written as rows; the tasks and admissions below
    // refer to them as agent-0 to agent-9.
    for (int a = 0; a < kAgents; ++a)
      if (!core->agents().spawn_record(spec::AgentSpec("agent-" + std::to_string(a)), {}, {}, {},
                                       {}))
        std::abort();
    // Collects all 22,004 records for the single `put_all` at the end.
    std::vector<vok_store::RecordEntry> rows;
    rows.reserve(kTasks + kItems + kBoards + kSubmissions);
    std::vector<board::Board> boards;
    for (int b = 0; b < kBoards; ++b) {
      boards.push_back(board::Board::make("p", "user", "goal " + std::to_string(b), std::nullopt));
      // Replaced before the row is made, since the id is both the row's key and part of its value,
      // and the items below copy it from `boards`.
      boards.back().id = "b-" + std::to_string(b);
      rows.push_back(
          {std::string(board::kBoardKind), boards.back().id, "p", admission_value(boards.back())});
    }
    // Every item lists five finished tasks.
    for (int i = 0; i < kItems; ++i) {
      // Items are dealt to the boards in turn, 500 to each: w-6 goes to b-2.
      board::WorkItem item =
          board::WorkItem::make("p", boards[static_cast<std::size_t>(i % kBoards)].id, "user",
                                "item " + std::to_string(i));
      item.id = "w-" + std::to_string(i);
      for (int k = 0; k < 5; ++k) item.tasks.push_back("t-" + std::to_string(i * 5 + k));
      items.push_back(item.id);
      rows.push_back({std::string(board::kWorkKind), item.id, "p", admission_value(item)});
      core->work().put_item(item);  // as loading leaves them
    }
    // The other side of the items' lists: i / 5 must give back the item that names the task. Task
    // t-17 belongs to w-3, which lists t-15 to t-19, and to agent-7.
    for (int i = 0; i < kTasks; ++i) {
      record::TaskRecord t = record::TaskRecord::queued(
          "t-" + std::to_string(i), "p", "agent-" + std::to_string(i % kAgents),
          spec::TaskSpec("task " + std::to_string(i)), record::Origin::external(), {}, {});
      // The record is made as queued and then marked done, so the setup leaves no task waiting to
      // run.
      t.state = record::TaskState::Done;
      t.item = "w-" + std::to_string(i / 5);
      t.created_ms = 1 + static_cast<std::uint64_t>(i);
      rows.push_back({std::string(record::kTaskKind), t.id, "p", admission_value(t)});
    }
    // Stored requests that only add bulk: their keys start with "old-", so they never match the
    // "new-", "msg-" and "again" keys the benchmarks send.
    for (int i = 0; i < kSubmissions; ++i) {
      admission::Submission s;
      s.receipt.id = "wr-old-" + std::to_string(i);
      s.receipt.project = "p";
      s.receipt.origin = "manual";
      s.receipt.request = "old-" + std::to_string(i);
      s.receipt.digest = "v1:0";
      s.receipt.conversation = "c-old";
      s.receipt.work = "w-" + std::to_string(i % kItems);
      s.receipt.task = "t-" + std::to_string(i);
      s.receipt.model = "m";
      s.receipt.created_ms = 1;
      s.receipt.sequence = 1;
      s.target = admission::WorkTarget::agent("agent-0");
      s.spec = spec::TaskSpec("task " + std::to_string(i));
      s.agent = spec::AgentSpec("agent-0");
      rows.push_back(
          {std::string(admission::kSubmissionKind), s.receipt.id, "p", admission_value(s)});
    }
    if (!store->records().put_all(rows)) std::abort();
  }
};

// Takes the samples by value because it sorts them. A percentile is the sample at index q * size,
// rounded down: of 300 samples p50 is index 150 and p99 index 297. For the maximum, q = 1 gives
// 300, one past the end, which the `min` brings back to 299. No samples give 0.
void report(benchmark::State& state, std::vector<double> micros) {
  std::ranges::sort(micros);
  auto at = [&](double q) {
    if (micros.empty()) return 0.0;
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
}

// Microseconds that one call of `f` takes on a steady clock, so a change of the system time cannot
// distort a sample.
template <class F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A fresh request key on each pass makes every call a new admission and not a replay. The key and
// the agent share one `n`, raised only in the second line: new-12 goes to agent-2.
void BM_AdmitAgentWork(benchmark::State& state) {
  Project p;
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const std::string key = "new-" + std::to_string(n);
    const std::string agent = "agent-" + std::to_string(n++ % kAgents);
    micros.push_back(timed([&] {
      if (!admission::admit_work(*p.core, admission::WorkTarget::agent(agent),
                                 spec::TaskSpec("write " + key), "manual", key))
        std::abort();
    }));
  }
  report(state, std::move(micros));
}
// A fixed count keeps the library from calling the function again and again to find one, which
// would refill a whole project each time. It also bounds how far the store grows while being
// timed.
BENCHMARK(BM_AdmitAgentWork)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_AdmitGeneralIntoItem(benchmark::State& state) {
  Project p;
  std::vector<double> micros;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string key = "msg-" + std::to_string(n);
    // Steps through the items by sevens, wrapping at 2,000: message 286 gives 2002 and so item
    // w-2. As 7 and 2,000 share no factor, the 300 messages reach 300 different items, spread over
    // all the boards.
    const std::string& item = p.items[n++ * 7 % p.items.size()];
    micros.push_back(timed([&] {
      if (!admission::admit_work(*p.core, admission::WorkTarget::general(),
                                 spec::TaskSpec("hello").with_item(item), "conversation", key))
        std::abort();
    }));
  }
  report(state, std::move(micros));
}
BENCHMARK(BM_AdmitGeneralIntoItem)->Iterations(300)->Unit(benchmark::kMillisecond);

// The first admission, outside the timing, stores the receipt that the timed calls are answered
// from. Target, spec, origin and key must stay the same in both calls, or the loop no longer
// measures a repeated request.
void BM_ReplayRepeatedRequest(benchmark::State& state) {
  Project p;
  if (!admission::admit_work(*p.core, admission::WorkTarget::agent("agent-1"),
                             spec::TaskSpec("write it"), "manual", "again"))
    std::abort();
  std::vector<double> micros;
  for (auto _ : state)
    micros.push_back(timed([&] {
      if (!admission::admit_work(*p.core, admission::WorkTarget::agent("agent-1"),
                                 spec::TaskSpec("write it"), "manual", "again"))
        std::abort();
    }));
  report(state, std::move(micros));
}
BENCHMARK(BM_ReplayRepeatedRequest)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
