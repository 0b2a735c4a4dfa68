// Costs that should not grow with a person's history, at 10, 1,000 and 10,000 stored chats of
// one project (each with two turns): making a new chat, and a turn in it (the scripted mock
// model, no delay), through the facade as the program makes them. The ratio of each cost at
// 10,000 stored chats to that at 10 is printed at the end (target: at most 1.2).
//
// The stored chats are written straight into the store (their records and turns, in one
// transaction) outside the timed loops; run with TMPDIR=/dev/shm so the store lives in memory.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_os/env.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/builder.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace json = vok_core::json;
using vok_runtime::session::Session;
using vok_runtime::session::Turn;

// A facade on a store of `chats` stored chats of one project.
struct History {
  vok_test::TempDir root;
  std::shared_ptr<vok_model::Provider> model;
  std::optional<vok_sdk::Vok> vok;
  vok_core::ProjectId project{std::string("none")};

  explicit History(int chats) {
    model = VOK_MUST(
        vok_model::mock::MockProvider::from_script_text("[]", std::chrono::milliseconds(0)));
    vok.emplace(VOK_MUST(vok_sdk::Vok::builder()
                             .environment(vok_os::env::Vars::of({}))
                             .store_root(root.path())
                             .provider(model)
                             .critic(false)
                             .build()));
    project = VOK_MUST(vok->create_project("history", "a project with a long history")).id;
    const vok_store::Store& store = *vok->engine()->store();
    for (int c = 0; c < chats; ++c) {
      Session s = VOK_MUST(vok_runtime::session::start(*vok->engine(), project));
      s.record.title = fmt::format("chat {}", c);
      VOK_MUST(store.records().transact(
          project.str(), [&](vok_store::records::RecordTransaction& tx) -> vok_runtime::Status {
            for (std::uint32_t i = 0; i < 2; ++i) {
              Turn t;
              t.index = i;
              t.input = fmt::format("question {} of chat {}", i, c);
              t.answer = fmt::format("the answer {} of chat {}, about the release branch", i, c);
              VOK_TRY(tx.put_session_turn(s.record.id.str(), i, VOK_TRY(json::to_value(t))));
            }
            return {};
          }));
      s.record.turn_count = 2;
      VOK_MUST(s.save(store));
    }
  }
};

History& history(int chats) {
  static std::map<int, std::unique_ptr<History>> made;
  auto& h = made[chats];
  if (!h) h = std::make_unique<History>(chats);
  return *h;
}

void BM_NewChat(benchmark::State& state) {
  auto& h = history(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto s = h.vok->start_session(h.project);
    if (!s) state.SkipWithError("the chat was not made");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NewChat)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// A new chat and its first turn.
void BM_NewChatAndTurn(benchmark::State& state) {
  auto& h = history(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Session s = VOK_MUST(h.vok->start_session(h.project));
    auto outcome = h.vok->ask_session(s, "what did we decide about the release branch?", {}, {});
    if (!outcome) state.SkipWithError("the turn failed");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_NewChatAndTurn)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);

// Collects each run's time per iteration, to print the ratios at the end.
class Ratios final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void print() const {
    for (const char* name : {"BM_NewChat", "BM_NewChatAndTurn"}) {
      const auto small = times_.find(fmt::format(
          "{}/10/iterations:{}", name, std::string_view(name) == "BM_NewChat" ? 200 : 100));
      const auto large = times_.find(fmt::format(
          "{}/10000/iterations:{}", name, std::string_view(name) == "BM_NewChat" ? 200 : 100));
      if (small == times_.end() || large == times_.end()) continue;
      std::printf("%s: 10,000 stored chats / 10 stored chats = %.2f\n", name,
                  large->second / small->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print();
  benchmark::Shutdown();
  return 0;
}
