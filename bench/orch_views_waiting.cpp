// The "Waiting for you" list (see orch_views.cpp): 10,000 stored task records over 5
// projects in a store on disk: 9,000 finished more than 7 days ago, 800 recent results
// posted into the projects' chats, 150 recent failures and 50 waiting questions; a chat per
// project and a cleared mark for every tenth result. BM_WaitingList gathers the list and
// words its report, as /waiting does; BM_WaitingListTasksOnly is the store's share (the task
// rows that may matter, narrowed by the store and listed as JSON values).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/registry.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/report/report.hpp"

namespace {

namespace json = vok_core::json;
namespace attention = vok_interact::attention;
using vok_orchestrate::record::TaskRecord;
using vok_orchestrate::record::TaskState;

// One day in milliseconds, the unit of the `_ms` fields below.
constexpr std::uint64_t kDay = 86'400'000;
constexpr int kProjects = 5;
constexpr int kTasks = 10'000;

// Stops the benchmark with the error of a failed set-up step.
template <class R>
void must(const R& result, std::string_view step) {
  // Works for whatever result type converts to bool and has `error().message()`. It aborts rather
  // than returns, so no benchmark runs on a half-filled store.
  if (result) return;
  fmt::print(stderr, "{}: {}\n", step, result.error().message());
  std::abort();
}

// Builds the whole data set in its constructor. `dir` is declared before `engine`, so on
// destruction the engine, which shares the store opened in that folder, is let go first.
struct WaitingStore {
  vok_test::TempDir dir;
  std::shared_ptr<const vok_runtime::engine::Engine> engine;
  // Read once, before the seeding. Every age below is counted from it and the benchmarks pass it
  // on, so a slow set-up or a long run moves no task across the seven-day bound.
  std::uint64_t now = attention::now_ms();

  WaitingStore() {
    auto opened = vok_store::Store::open(dir.path());
    if (!opened) {
      fmt::print(stderr, "store: {}\n", opened.error().message());
      std::abort();
    }
    auto store = std::make_shared<vok_store::Store>(std::move(*opened));
    engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
    // `projects` and `chats` run in parallel: index p gives a project and the chat started in it.
    std::vector<std::string> projects;
    std::vector<std::string> chats;
    for (int p = 0; p < kProjects; ++p) {
      auto project = vok_core::Project::create(fmt::format("project {}", p), "");
      must(store->projects().put(project), "project");
      projects.push_back(project.id.str());
      auto chat = vok_runtime::session::start(*engine, project.id);
      must(chat, "chat");
      chats.push_back(chat->record.id.str());
      must(vok_runtime::session::rename(*engine, chats.back(), fmt::format("Planning round {}", p)),
           "title");
    }
    std::vector<vok_store::RecordEntry> entries;
    for (int i = 0; i < kTasks; ++i) {
      // Tasks go round the projects in turn, 2,000 to each. As 20 is a multiple of 5, an owner's
      // name stays within one project: agent-7 occurs only in project 2.
      const int p = i % kProjects;
      TaskRecord t;
      t.id = fmt::format("t-{:05}", i);
      t.project = projects[p];
      t.owner = fmt::format("agent-{}", i % 20);
      t.objective = fmt::format("Summarise part {} of the quarterly report", i);
      t.created_ms = now - 30 * kDay + static_cast<std::uint64_t>(i);
      t.state = TaskState::Done;
      t.result = "The findings are on the board.";
      // The index picks the group: 0 to 8,999 finished at least 8 days ago, 9,000 to 9,799 are
      // results about 9 to 10 seconds old, 9,800 to 9,949 failed, and 9,950 to 9,999 wait on a
      // question.
      if (i < 9'000) {
        t.finished_ms = now - 8 * kDay - static_cast<std::uint64_t>(i);
      } else if (i < 9'800) {
        t.finished_ms = now - static_cast<std::uint64_t>(i);
        t.report_to = chats[p];
        t.reply = true;
      } else if (i < 9'950) {
        t.state = TaskState::Failed;
        t.error = "the model stopped answering";
        t.finished_ms = now - static_cast<std::uint64_t>(i);
      } else {
        t.state = TaskState::Running;
        // Every task was given a result above; a running one must not carry it.
        t.result.reset();
        vok_runtime::approval::ApprovalRequest request;
        request.action = "files.write";
        request.grant_class = "files:write";
        request.preview = fmt::format("write report-{}.md", i);
        request.input = json::Value{{"path", fmt::format("report-{}.md", i)}};
        t.question = vok_orchestrate::record::Question::ask(request, now - 1000);
      }
      auto value = json::to_value(t);
      if (!value) std::abort();
      // The kind has to match the one BM_WaitingListTasksOnly asks for, or that query finds none
      // of these rows.
      entries.push_back({"orch_task", t.id, t.project, std::move(*value)});
      // Only the 800 recent results have `report_to`, and they have a result and a finish time
      // too, so both dereferences below hold.
      if (t.report_to) {
        vok_runtime::session::Post post;
        post.from = t.owner;
        post.title = t.objective;
        post.text = *t.result;
        post.ok = true;
        post.work = t.id;
        must(vok_runtime::session::post(*engine, *t.report_to, std::move(post)), "post");
        // Marks 80 of the 800 results. A multiple of 10 is also one of 5, so all of them fall in
        // project 0.
        if (i % 10 == 0) {
          const std::string id = fmt::format("finished/{}/{}", t.id, *t.finished_ms);
          entries.push_back({std::string(attention::kClearedKind), id, t.project,
                             json::Value{{"id", id}, {"at_ms", now - kDay}, {"by", nullptr}}});
        }
      }
    }
    // One call writes the 10,000 tasks and the 80 marks; the posts went in one by one before it.
    must(store->records().put_all(entries), "records");
  }
};

// Seeded on the first call, then shared by both benchmarks and their repetitions. They call it
// ahead of their loops, which keeps the seeding out of the timings.
WaitingStore& waiting_store() {
  static WaitingStore s;
  return s;
}

void BM_WaitingList(benchmark::State& state) {
  WaitingStore& s = waiting_store();
  const vok_turn::labels::Labels labels;
  std::size_t shown = 0;
  for (auto _ : state) {
    auto items = attention::list_at(*s.engine, labels, s.now);
    auto report = attention::report_with(items, {});
    // Keeps the last iteration's count for the counter, which shows how many items the timed list
    // really held.
    shown = items.size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["items"] = static_cast<double>(shown);
}
BENCHMARK(BM_WaitingList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WaitingListTasksOnly(benchmark::State& state) {
  WaitingStore& s = waiting_store();
  for (auto _ : state) {
    // Of the seeded tasks, 950 finished after this bound and 50 hold a question; the other 9,000
    // ended at least a day before it.
    auto rows = s.engine->store()->records().present_or_since("orch_task", "question", "schedule",
                                                              "finished_ms", s.now - 7 * kDay);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_WaitingListTasksOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
