// The delay General work adds around one chat turn in a big project, on a store on disk
// holding 10,000 tasks, 2,000 work items on 20 boards and 10,000 admitted submissions:
//   prepare (the item, the waiting message, the latest target), begin (the claim), end (the
//   claim given up) and settle (the result retained, the item moved, its event published),
//   summed per turn (target: at most 20 ms), and each step alone; and a line the person sends
//   into a work-bound chat, admitted as new General work and claimed, then ended and settled.
// The turn itself is written straight into the conversation between begin and end; it is not
// timed. Each reports the per-turn p50, p99 and max in microseconds.
// Run: build/default/bench/vok_bench_orch_admission --benchmark_filter=GeneralEndOfTurn
// --benchmark_repetitions=3 Times are wall-clock: every commit waits for the disk's flush.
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
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/general/chat.hpp"
#include "vok_orchestrate/general/lifecycle.hpp"
#include "vok_orchestrate/general/settle.hpp"
#include "vok_orchestrate/record/general_work.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/session/turn.hpp"
#include "vok_store/sessions.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_orchestrate;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 10'000;
constexpr int kBoards = 20;
constexpr int kItems = 2'000;
constexpr int kSubmissions = 10'000;

template <class T>
vok_core::json::Value value_of(const T& v) {
  auto value = vok_core::json::to_value(v);
  if (!value) std::abort();
  return std::move(*value);
}

admission::Submission submission_of(std::string id, std::string conversation, std::string work,
                                    std::optional<std::uint32_t> turn, std::uint64_t sequence) {
  admission::Submission s;
  s.receipt.id = std::move(id);
  s.receipt.project = "p";
  s.receipt.origin = "manual";
  s.receipt.request = s.receipt.id;
  s.receipt.digest = "v1:d";
  s.receipt.conversation = std::move(conversation);
  s.receipt.work = std::move(work);
  s.receipt.turn = turn;
  s.receipt.model = "m";
  s.receipt.sequence = sequence;
  s.target = admission::WorkTarget::general();
  s.spec = spec::TaskSpec("summarise the week");
  return s;
}

struct Project {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store;
  core::Handle core;
  std::vector<std::string> items;

  Project() {
    auto opened = orch_bench::open_core(dir.path());
    store = std::move(opened.store);
    core = std::move(opened.core);

    std::vector<vok_store::RecordEntry> rows;
    std::vector<board::Board> boards;
    for (int b = 0; b < kBoards; ++b) {
      boards.push_back(board::Board::make("p", "user", "Goal " + std::to_string(b), std::nullopt));
      rows.push_back(
          {std::string(board::kBoardKind), boards.back().id, "p", value_of(boards.back())});
    }
    for (int i = 0; i < kItems; ++i) {
      board::WorkItem w =
          board::WorkItem::make("p", boards[i % kBoards].id, "user", "Item " + std::to_string(i));
      w.tasks = {"t-" + std::to_string(i)};
      items.push_back(w.id);
      rows.push_back({std::string(board::kWorkKind), w.id, "p", value_of(w)});
    }
    for (int i = 0; i < kTasks; ++i) {
      record::TaskRecord t = record::TaskRecord::queued(
          "t-" + std::to_string(i), "p", "agent-" + std::to_string(i % 50),
          spec::TaskSpec("task " + std::to_string(i)), record::Origin::external(), {}, {});
      t.state = record::TaskState::Done;
      t.created_ms = 1 + static_cast<std::uint64_t>(i);
      rows.push_back({std::string(record::kTaskKind), t.id, "p", value_of(t)});
    }
    for (int i = 0; i < kSubmissions; ++i) {
      auto s = submission_of("wr-old-" + std::to_string(i), "c-old", items[i % kItems],
                             std::nullopt, static_cast<std::uint64_t>(i / kItems + 1));
      s.target = admission::WorkTarget::agent("agent-" + std::to_string(i % 50));
      rows.push_back({std::string(admission::kSubmissionKind), s.receipt.id, "p", value_of(s)});
    }
    if (!store->records().put_all(rows)) std::abort();
  }

  // A conversation bound to item `n` with one message admitted for its first turn.
  std::pair<std::string, std::string> admitted(int n) {
    auto r = vok_runtime::session::SessionRecord::empty(
        vok_core::SessionId::create(), vok_core::ProjectId("p"),
        vok_runtime::session::CarryPolicy{}, std::nullopt);
    r.work_item = items[n % kItems];
    if (!store->sessions().create(r.id.str(), "p", value_of(r))) std::abort();
    const std::string receipt = "wr-new-" + std::to_string(n);
    auto s = submission_of(receipt, r.id.str(), *r.work_item, 0, 100);
    if (!store->records().put(admission::kSubmissionKind, receipt, "p", value_of(s))) std::abort();
    if (!store->records().put(general::kSlotKind, general::slot_id(r.id.str(), 0), "p",
                              value_of(general::GeneralSlot{receipt, std::nullopt})))
      std::abort();
    return {r.id.str(), receipt};
  }

  // The board of item `n`.
  std::string board_of(int n) {
    auto got = store->records().get(board::kWorkKind, items[n % kItems]);
    if (!got || !*got) std::abort();
    auto w = vok_core::json::from_value<board::WorkItem>(**got);
    if (!w) std::abort();
    return w->board;
  }

  // A new item of `on` and a conversation bound to it, both ways.
  std::string bound_chat(const std::string& on, int n) {
    auto r = vok_runtime::session::SessionRecord::empty(
        vok_core::SessionId::create(), vok_core::ProjectId("p"),
        vok_runtime::session::CarryPolicy{}, std::nullopt);
    board::WorkItem w = board::WorkItem::make("p", on, "user", "Chat item " + std::to_string(n));
    w.conversation = r.id.str();
    r.work_item = w.id;
    if (!store->records().put(board::kWorkKind, w.id, "p", value_of(w))) std::abort();
    if (!store->sessions().create(r.id.str(), "p", value_of(r))) std::abort();
    return r.id.str();
  }

  // The conversation's turn 0, recorded.
  void record_turn(const std::string& chat) {
    vok_runtime::session::Turn t = vok_runtime::session::Turn::placeholder(0, "in");
    t.incomplete = false;
    t.pid.reset();
    t.pid_start.reset();
    t.answer = "the week was calm";
    if (!store->sessions().put_turn(chat, 0, value_of(t))) std::abort();
    auto got = store->sessions().get(chat);
    if (!got || !*got) std::abort();
    vok_core::json::Value record = **got;
    record["turn_count"] = 1;
    if (!store->sessions().put(chat, "p", record)) std::abort();
  }
};

void report(benchmark::State& state, const std::string& prefix, std::vector<double> micros) {
  std::ranges::sort(micros);
  auto at = [&](double q) {
    if (micros.empty()) return 0.0;
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters[prefix + "p50_us"] = at(0.50);
  state.counters[prefix + "p99_us"] = at(0.99);
  state.counters[prefix + "max_us"] = at(1.0);
}

template <class F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_GeneralEndOfTurn(benchmark::State& state) {
  Project p;
  std::vector<double> total, prepare, begin, end, settle;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto [chat, receipt] = p.admitted(n++);
    state.ResumeTiming();
    const double a = timed([&] {
      if (!general::prepare_general_turn(*p.core, chat)) std::abort();
    });
    const double b = timed([&] {
      auto started = general::begin_general_work(*p.core, receipt);
      if (!started || !started->begun()) std::abort();
    });
    state.PauseTiming();
    p.record_turn(chat);
    state.ResumeTiming();
    const double c = timed([&] {
      if (!general::end_general_work(*p.core, receipt)) std::abort();
    });
    const double d = timed([&] {
      auto settled = general::settle_general_work(*p.core, receipt);
      if (!settled || !*settled) std::abort();
    });
    prepare.push_back(a);
    begin.push_back(b);
    end.push_back(c);
    settle.push_back(d);
    total.push_back(a + b + c + d);
  }
  report(state, "", std::move(total));
  report(state, "prepare_", std::move(prepare));
  report(state, "begin_", std::move(begin));
  report(state, "end_", std::move(end));
  report(state, "settle_", std::move(settle));
}
BENCHMARK(BM_GeneralEndOfTurn)->Iterations(200)->Unit(benchmark::kMillisecond);

// A line the person sends into a work-bound chat, as the window's turn takes it: checked,
// admitted as new General work and claimed (`admit_general_message`: the delay before the turn
// starts), then, after the turn, the claim given up and the result settled.
void BM_GeneralChatMessage(benchmark::State& state) {
  Project p;
  const std::string board = p.board_of(0);
  std::vector<double> total, admit, after;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string chat = p.bound_chat(board, n++);
    state.ResumeTiming();
    std::string receipt;
    const double a = timed([&] {
      auto started =
          general::admit_general_message(*p.core, chat, "summarise the week", std::nullopt);
      if (!started || !started->begun()) std::abort();
      receipt = started->receipt.id;
    });
    state.PauseTiming();
    p.record_turn(chat);
    state.ResumeTiming();
    const double b = timed([&] {
      if (!general::end_general_work(*p.core, receipt)) std::abort();
      auto settled = general::settle_general_work(*p.core, receipt);
      if (!settled || !*settled) std::abort();
    });
    admit.push_back(a);
    after.push_back(b);
    total.push_back(a + b);
  }
  report(state, "", std::move(total));
  report(state, "admit_", std::move(admit));
  report(state, "end_settle_", std::move(after));
}
BENCHMARK(BM_GeneralChatMessage)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
