// Automation runs: a manual start admitted and driven to its settlement (a one-step result
// automation: admission, claim, the step, the settlement with its work item); the start-up
// recovery of 250 open runs (claimed in pages of 100 and driven to their end; `claimed_ms` is
// the part until every page is claimed and every driver started, `recovery_cpu_s` the
// process's CPU over the whole recovery); and the CPU the
// process spends while 50 runs wait for the person (their drivers sleep on the event feed and
// re-read their run every 2 s at most), as a share of one core. The agent-step figures: a
// manual start to the model's first request, and one agent step of the general agent (a read
// through the run's guard, then the answer, its result retained) beside a plain recorded chat
// turn of the same script in the same project.
//
//   build/default/bench/vok_bench_automation_runs
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/runs/admission.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/run_guard.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/runs/step_turn.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/prepared.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_turn/turn.hpp"

namespace {

namespace orch = vok_orchestrate;
namespace automation = orch::automation;
using vok_store::records::RecordTransaction;

automation::Draft bench_draft(bool approval) {
  using namespace automation;
  Draft d;
  d.name = "Bench";
  d.trigger = trigger::Manual{};
  if (approval)
    d.steps.push_back(
        Step{.id = "ask",
             .name = "Ask",
             .action = action::Approval{.title = "Go?", .inputs = {binding::Literal{"it"}}}});
  d.steps.push_back(Step{
      .id = "out", .name = "Out", .action = action::Result{.inputs = {binding::Literal{"done"}}}});
  return d;
}

// A manual start of "a-1" recorded and admitted (not executed) under `request`, with the
// frozen model of the step `step` when one is given; its run id.
std::string admit_manual(vok_store::Store& store, orch::core::Inner& core,
                         const std::string& request,
                         std::optional<std::pair<std::string, std::string>> step = {}) {
  const automation::ManualStart start{.automation = "a-1", .expected = 1, .request = request};
  VOK_MUST(store.records().transact("p", [&](RecordTransaction& tx) -> orch::Status {
    VOK_TRY(tx.put_record(automation::kManualStartKind, "a-1",
                          VOK_MUST(vok_core::json::to_value(start))));
    return {};
  }));
  orch::runs::FrozenAdmission in{
      .automation = "a-1", .revision = 1, .origin = automation::origin::Manual{request}};
  in.input_digest = VOK_MUST(in.origin.input_digest("a-1", 1, {}));
  if (step)
    in.prepared.value.selections[step->first] = automation::FrozenSelection{.model = step->second};
  return VOK_MUST(orch::runs::admit_frozen_run(core, in)).run.id;
}

// A project "p" with an automation "a-1" saved from `draft`.
struct Project {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
  orch::core::Handle core = make();
  orch::core::Feed::Receiver feed = core->events().subscribe();
  int starts = 0;

  explicit Project(bool approval) {
    automation::Revision r{.automation = "a-1", .number = 1, .draft = bench_draft(approval)};
    r.digest = VOK_MUST(r.computed_digest());
    VOK_MUST(store->records().transact("p", [&](RecordTransaction& tx) -> orch::Status {
      VOK_TRY(automation::insert_revision(tx, r));
      return automation::put_definition(
          tx, automation::Definition{.id = "a-1", .project = "p", .revision = 1});
    }));
  }
  ~Project() { core->run_drivers().stop(); }

  orch::core::Handle make() {
    auto engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
    return VOK_MUST(orch::core::Inner::make(orch::core::CoreSettings{
        .engine = engine,
        .project = "p",
        .driver = [](orch::core::Handle, std::string, std::optional<orch::core::ExecutionLease>) {},
        .calendar = [] { return vok_core::schedule::Calendar::system(); }}));
  }

  // A manual start admitted (not executed); its run id.
  std::string admit() { return admit_manual(*store, *core, fmt::format("r-{}", starts++)); }

  // Waits on the feed until the run is in `phase` with no owner (or waits for an answer): read
  // again on each `automation` event of the run (every change of it sends one) or a resync.
  void wait(const std::string& id, automation::RunPhase phase) {
    for (;;) {
      const auto run = VOK_MUST(orch::runs::stored_run(*core, id));
      if (run && run->phase == phase &&
          (phase == automation::RunPhase::waiting_approval || !run->owner))
        return;
      for (;;) {
        const auto got = feed.recv(vok_os::sync::CancelToken::never());
        if (!got) break;  // lagged behind: read again
        const auto* sent = std::get_if<orch::event::OrchEvent>(&*got);
        if (sent == nullptr) break;
        const auto* changed = std::get_if<orch::event::kind::Automation>(&sent->kind);
        if (changed != nullptr && changed->run == id) break;
      }
    }
  }
};

void ManualStartToSettlement(benchmark::State& state) {
  Project p(false);
  for (auto _ : state) {
    const std::string id = p.admit();
    VOK_MUST(orch::runs::execute_run(*p.core, id));
    p.wait(id, automation::RunPhase::completed);
  }
}
BENCHMARK(ManualStartToSettlement)->Unit(benchmark::kMillisecond);

double cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

void RecoveryOf250OpenRuns(benchmark::State& state) {
  double claimed_ms = 0;
  double cpu = 0;
  for (auto _ : state) {
    Project p(false);
    std::vector<std::string> ids;
    for (int i = 0; i < 250; ++i) ids.push_back(p.admit());
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    VOK_MUST(orch::runs::recover_runs(*p.core));
    // The pages read and claimed and every driver started.
    claimed_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (const std::string& id : ids) p.wait(id, automation::RunPhase::completed);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += cpu_seconds() - cpu_before;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["claimed_ms"] = claimed_ms / n;
  // The process's CPU from the recovery's start until the last run settled (every thread).
  state.counters["recovery_cpu_s"] = cpu / n;
}
BENCHMARK(RecoveryOf250OpenRuns)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void IdleCpuOf50WaitingRuns(benchmark::State& state) {
  Project p(true);
  for (int i = 0; i < 50; ++i) {
    const std::string id = p.admit();
    VOK_MUST(orch::runs::execute_run(*p.core, id));
    p.wait(id, automation::RunPhase::waiting_approval);
  }
  constexpr auto kWindow = std::chrono::seconds(10);
  double share = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    std::this_thread::sleep_for(kWindow);
    share = (cpu_seconds() - before) / std::chrono::duration<double>(kWindow).count();
  }
  state.counters["core_percent"] = share * 100;
}
BENCHMARK(IdleCpuOf50WaitingRuns)->Unit(benchmark::kSecond)->Iterations(1);

// ---- agent steps ----

// The model of the agent-step figures: a read of the notes, then the answer; it notes the time
// of its first request after `arm`.
class StepModel final : public vok_model::Provider {
 public:
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(std::string_view,
                                                    std::span<const vok_model::Message> messages,
                                                    std::span<const vok_model::ToolDef>,
                                                    const vok_model::CancelToken&) const override {
    std::int64_t none = 0;
    (void)first_.compare_exchange_strong(
        none, std::chrono::steady_clock::now().time_since_epoch().count());
    if (!messages.empty() && messages.back().role == vok_model::Role::Tool)
      return vok_model::Completion{.text = "The notes are calm.", .tool_calls = {}, .usage = {}};
    return vok_model::Completion{
        .text = {},
        .tool_calls = {vok_model::ToolCall{
            .id = "c1", .name = "notes.read", .arguments = vok_core::json::Value::object()}},
        .usage = {}};
  }
  std::string describe() const override { return "bench model"; }
  std::string model_id() const override { return "bench-model"; }

  void arm() { first_ = 0; }
  std::chrono::steady_clock::time_point first() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(first_));
  }

 private:
  mutable std::atomic<std::int64_t> first_{0};
};

class StepNotes final : public vok_tools::Adapter {
 public:
  std::string name() override { return "notes"; }
  std::vector<vok_core::ActionDescriptor> actions() override {
    return {vok_core::ActionDescriptor::create("notes.read", "Reads the notes",
                                               vok_core::action::RiskTier::Read)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(vok_tools::Value("calm"));
  }
};

// Every lane answers with the one model, under the selection "bench-model".
class StepLanes final : public orch::core::ModelResolver {
 public:
  explicit StepLanes(std::shared_ptr<StepModel> model) : model_(std::move(model)) {}
  orch::Result<orch::core::SharedModels> resolve(std::string_view, std::optional<std::string>,
                                                 const vok_os::sync::CancelToken&) override {
    return std::make_shared<const orch::core::AgentModels>(
        orch::core::AgentModels{.account = "acct",
                                .model = "bench-model",
                                .router = vok_runtime::router::ModelRouter(model_),
                                .capacity = {},
                                .session = nullptr});
  }
  std::string selection_spec(const orch::core::AgentModels& m) const override { return m.model; }
  orch::Status validate_selection(std::string_view, const vok_os::sync::CancelToken&) override {
    return {};
  }
  std::optional<std::uint64_t> default_version() const override { return 1; }
  bool is_current(const orch::core::AgentModels&) const override { return true; }
  vok_model::capacity::Capacity capacity_of(std::string_view) const override { return {}; }
  std::vector<vok_model::capacity::CapacitySnapshot> capacity() const override { return {}; }
  std::vector<vok_model::session::SessionSnapshot> sessions() const override { return {}; }
  std::optional<vok_model::session::SessionSnapshot> stored_session(
      std::string_view) const override {
    return std::nullopt;
  }
  void close(std::string_view, const vok_os::sync::CancelToken&) override {}
  std::size_t sweep_idle(const vok_os::sync::CancelToken&) override { return 0; }

 private:
  std::shared_ptr<StepModel> model_;
};

// A project "p" with an automation "a-1" of one general agent's step, then its result.
struct StepProject {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
  std::shared_ptr<StepModel> model = std::make_shared<StepModel>();
  std::shared_ptr<const vok_runtime::engine::Engine> engine = make_engine();
  orch::core::Handle core = make_core();
  orch::core::Feed::Receiver feed = core->events().subscribe();
  int starts = 0;

  StepProject() {
    using namespace automation;
    Draft d;
    d.name = "Bench steps";
    d.trigger = trigger::Manual{};
    d.steps = {
        Step{.id = "think",
             .name = "Think",
             .action = action::Agent{.target = {}, .prompt = "Read the notes", .inputs = {}}},
        Step{.id = "out",
             .name = "Out",
             .action = action::Result{.inputs = {binding::Step{"think", Port::text}}}}};
    d.authority.actions.push_back(AllowedAction{.action = "notes.read"});
    Revision r{.automation = "a-1", .number = 1, .draft = std::move(d)};
    r.digest = VOK_MUST(r.computed_digest());
    VOK_MUST(store->records().transact("p", [&](RecordTransaction& tx) -> orch::Status {
      VOK_TRY(insert_revision(tx, r));
      return put_definition(tx, Definition{.id = "a-1", .project = "p", .revision = 1});
    }));
  }
  ~StepProject() { core->run_drivers().stop(); }

  orch::core::Handle make_core() {
    orch::core::CoreSettings settings;
    settings.engine = engine;
    settings.project = "p";
    settings.driver = [](orch::core::Handle, std::string,
                         std::optional<orch::core::ExecutionLease>) {};
    settings.models = std::make_shared<StepLanes>(model);
    settings.calendar = [] { return vok_core::schedule::Calendar::system(); };
    return VOK_MUST(orch::core::Inner::make(std::move(settings)));
  }

  std::shared_ptr<const vok_runtime::engine::Engine> make_engine() {
    vok_tools::Registry registry;
    registry.register_adapter(std::make_shared<StepNotes>());
    return std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(store, std::move(registry)));
  }

  // A manual start admitted (not executed) with the step frozen on the bench model.
  std::string admit() {
    return admit_manual(*store, *core, fmt::format("r-{}", starts++),
                        std::pair<std::string, std::string>{"think", "bench-model"});
  }

  void wait_done(const std::string& id) {
    for (;;) {
      const auto run = VOK_MUST(orch::runs::stored_run(*core, id));
      if (run && !automation::is_active(run->phase) && !run->owner) {
        if (run->phase != automation::RunPhase::completed)
          throw std::runtime_error(run->error.value_or("the run did not complete"));
        return;
      }
      (void)feed.recv(vok_os::sync::CancelToken::never());
    }
  }
};

// From the manual start (admission, then execution) to the model's first request.
void ManualStartToFirstModelCall(benchmark::State& state) {
  StepProject p;
  for (auto _ : state) {
    p.model->arm();
    const auto start = std::chrono::steady_clock::now();
    const std::string id = p.admit();
    VOK_MUST(orch::runs::execute_run(*p.core, id));
    p.wait_done(id);
    state.SetIterationTime(std::chrono::duration<double>(p.model->first() - start).count());
  }
}
BENCHMARK(ManualStartToFirstModelCall)->Unit(benchmark::kMillisecond)->UseManualTime();

// One agent step of a claimed run: its conversation, lane, permits, tools, the turn (a read
// and an answer) and its retained result.
void AgentStepTurn(benchmark::State& state) {
  StepProject p;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = p.admit();
    const auto claimed = VOK_MUST(orch::runs::claim_run(*p.core, id));
    // The driver's guard of the run, made for the general agent as the driver makes it.
    const auto guard = std::make_shared<orch::runs::RunGuard>(p.core, id, true);
    state.ResumeTiming();
    const auto out = VOK_MUST(orch::runs::run_step_turn(*p.core, guard, claimed.run, 0, {}));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(AgentStepTurn)->Unit(benchmark::kMillisecond);

// The same script as one plain recorded chat turn of a new conversation in a run's step project.
void PlainChatTurn(benchmark::State& state) {
  StepProject p;
  const auto run = VOK_MUST(orch::runs::claim_run(*p.core, p.admit())).run;
  const vok_core::ProjectId scope(run.steps[0].scope);
  const auto profile = std::make_shared<const vok_runtime::profile::AgentProfile>(
      vok_runtime::profile::AgentProfile::defaults());
  for (auto _ : state) {
    state.PauseTiming();
    auto conversation = VOK_MUST(vok_runtime::session::start(*p.engine, scope));
    state.ResumeTiming();
    vok_sdk::PreparedTurn prepared{.engine = std::make_shared<const vok_runtime::engine::Engine>(
                                       p.engine->for_project_turn(scope.str())),
                                   .profile = profile,
                                   .router = vok_runtime::router::ModelRouter(p.model),
                                   .settings = {.chat = conversation.record.id.str()},
                                   .project = scope,
                                   .input = "Read the notes"};
    vok_turn::TurnControl control;
    const vok_turn::TurnEnd end = vok_turn::run_prepared_turn(
        std::move(prepared), conversation, "Read the notes", vok_turn::TurnSetup{}, control,
        [](const vok_runtime::events::HarnessEvent&,
           const std::optional<vok_turn::activity::Activity>&) {});
    if (!end.ok()) throw std::runtime_error(end.error_line().value_or("the turn failed"));
  }
}
BENCHMARK(PlainChatTurn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
