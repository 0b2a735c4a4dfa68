// The team as the page sees it: how long an orchestrator event takes to reach the page's feed
// (the orchestration forwarder turns it into its worded "orch" event; target p99 ≤ 5 ms), and
// the window's first call, "hello", with 3 orchestrators that keep 50 questions between them
// (target ≤ 20 ms), through Host::call as a page makes it.
//
// The events are a task's start and its agent's tool call, one after another, each stamped
// with the moment it was sent; a feed receiver on another thread takes each one and records
// its delay. The orchestrators of "hello" are stand-ins that keep their questions in memory
// (what the real one answers from its task table), so the figure is the host's own work.
//
//   taskset -c 2,3 build/default/bench/vok_bench_orch_host --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "host_window.hpp"
#include "orchestration.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/host.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/roles/absent.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace orch = vok_orchestrate;

// ---- an orchestrator event to the feed ----

constexpr int kEvents = 2000;

Json stamped_event(int i) {
  namespace kind = orch::event::kind;
  orch::event::EventKind k;
  if (i % 2 == 0) {
    k = kind::TaskStarted{.task = "t-" + std::to_string(i),
                          .agent = "bob",
                          .attempt = 1,
                          .model = "mock-script",
                          .brief_tokens = 36};
  } else {
    vok_runtime::events::HarnessEvent::ToolCall call;
    call.id = "call-" + std::to_string(i);
    call.action = "files.write";
    call.input = vok_core::json::BoxedValue(Json{{"path", "notes.md"}, {"text", "short\n"}});
    k = kind::Agent{.task = "t-" + std::to_string(i),
                    .agent = "bob",
                    .event = vok_runtime::events::HarnessEvent{std::move(call)}};
  }
  Json e = *vok_core::json::to_value(orch::event::OrchEvent{
      .seq = static_cast<std::uint64_t>(i), .at_ms = 0, .project = "p", .kind = std::move(k)});
  return e;
}

void BM_OrchestratorEventToFeed(benchmark::State& state) {
  std::vector<double> delays_ms;
  for (auto _ : state) {
    auto feed = vok_host::Feed::create();
    auto reader = feed->receiver();
    auto tx = vok_interact::interaction::OrchEvents::channel(4096);
    auto rx = tx.subscribe();
    vok_os::sync::CancelToken stop;
    std::jthread forwarder([rx = std::move(rx), feed, stop]() mutable {
      vok_host::orchestration::forward(vok_turn::labels::Labels(),
                                       vok_host::orchestration::TaskCalls(), feed, std::move(rx),
                                       stop);
    });
    std::vector<Clock::time_point> sent(kEvents);
    std::vector<Json> events;
    events.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) events.push_back(stamped_event(i));
    std::jthread sender([&] {
      for (int i = 0; i < kEvents; ++i) {
        sent[static_cast<std::size_t>(i)] = Clock::now();
        tx.send(std::move(events[static_cast<std::size_t>(i)]));
        // A team sends events in bursts of a turn's steps, not in a flood: a pause keeps the
        // measure the delay of one event, not of a queue.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    for (int i = 0; i < kEvents; ++i) {
      auto got = reader.recv(vok_os::sync::CancelToken::never());
      if (!got) {
        state.SkipWithError("the feed ended early");
        break;
      }
      const auto at = Clock::now();
      delays_ms.push_back(std::chrono::duration<double, std::milli>(
                              at - sent[(**got)["event"]["seq"].get<std::size_t>()])
                              .count());
    }
    sender.join();
    stop.cancel();
  }
  std::ranges::sort(delays_ms);
  const auto at = [&](double q) {
    return delays_ms.empty() ? 0.0
                             : delays_ms[static_cast<std::size_t>(q * (delays_ms.size() - 1))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = delays_ms.empty() ? 0.0 : delays_ms.back();
}

// ---- "hello" with the orchestrators' kept questions ----

constexpr int kQuestions = 50;
constexpr int kOrchestrators = 3;

// An orchestrator that keeps `n` questions of its tasks and does nothing else.
class KeptQuestions final : public orch::AbsentOrchestrator {
 public:
  KeptQuestions(std::string project, int n) : AbsentOrchestrator(project) {
    for (int i = 0; i < n; ++i) {
      orch::record::TaskRecord t;
      t.id = project.substr(0, 8) + "-t-" + std::to_string(i);
      t.project = project;
      t.owner = "bob";
      vok_runtime::approval::ApprovalRequest r;
      r.action = "files.write";
      r.summary = "write notes.md";
      r.grant_class = "files.write";
      r.preview = "files.write(path=\"notes-" + std::to_string(i) + ".md\")";
      r.input = vok_core::json::BoxedValue(Json{{"path", "notes.md"}, {"text", "short\n"}});
      r.agent = "bob";
      r.task = t.id;
      t.question = orch::record::Question::ask(std::move(r), 1);
      team_.tasks.push_back(std::move(t));
    }
  }
  orch::TeamRole& team() override { return team_; }

 private:
  struct Team final : orch::AbsentTeam {
    std::vector<orch::TaskQuestion> questions() override {
      std::vector<orch::TaskQuestion> out;
      for (const auto& t : tasks) out.push_back({t.id, t.question->id});
      return out;
    }
    std::optional<orch::record::TaskRecord> task(std::string_view id) override {
      for (const auto& t : tasks)
        if (t.id == id) return t;
      return std::nullopt;
    }
    std::vector<orch::record::TaskRecord> tasks;
  };
  Team team_;
};

class KeptFactory final : public orch::OrchestratorFactory {
 public:
  orch::Result<orch::SharedOrchestrator> make(
      const vok_sdk::Vok&, const vok_core::Project& project,
      std::shared_ptr<vok_runtime::approval::ApprovalGate>) override {
    const int n = made_ == kOrchestrators - 1 ? kQuestions - (kOrchestrators - 1) * 17 : 17;
    ++made_;
    return std::make_shared<KeptQuestions>(project.id.str(), n);
  }

  // Nothing to take up at start.
  orch::Result<std::vector<std::string>> projects_with_work(const vok_store::Store&) override {
    return std::vector<std::string>{};
  }
  // No webhook reaches these orchestrators.
  orch::Result<std::optional<orch::automation::WebhookEndpoint>> webhook_route(
      const vok_store::Store&, std::string_view) override {
    return std::nullopt;
  }

 private:
  int made_ = 0;
};

vok_bench::HostWindow& window() {
  // Kept to the end of the process, as the benchmark's threads may still use it.
  static auto* made = vok_bench::open_host_window(
                          [](vok_interact::interaction::App app) {
                            return std::move(app).with_orchestrate(std::make_shared<KeptFactory>());
                          },
                          [](auto& ix) {
                            for (int i = 1; i < kOrchestrators; ++i) {
                              auto project =
                                  ix.vok().find_or_create_project("Team " + std::to_string(i), "");
                              if (!project) throw std::runtime_error(project.error().message());
                              if (!ix.orchestrators()->get(ix.vok(), *project))
                                throw std::runtime_error("an orchestrator could not be made");
                            }
                          })
                          .release();
  return *made;
}

void BM_HelloWithKeptQuestions(benchmark::State& state) {
  auto& host = *window().host;
  std::size_t questions = 0;
  for (auto _ : state) {
    auto answer = host.call(vok_server::HostCaller::window_page("main"), "hello",
                            Json{{"tz", "Europe/Zurich"}}, vok_os::sync::CancelToken::never());
    if (!answer) {
      state.SkipWithError(answer.error().chain().c_str());
      break;
    }
    questions = (*answer)["approvals"].size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["approvals"] = static_cast<double>(questions);
}

}  // namespace

BENCHMARK(BM_OrchestratorEventToFeed)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HelloWithKeptQuestions)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
