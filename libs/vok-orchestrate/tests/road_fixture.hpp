// What the tests of a task's road stand on: a scripted model (the mock provider, which can be
// told to fail its first calls, for good or as a busy model, or to hold a call until the turn
// is stopped, and which keeps what its first call was given), a resolver that hands every lane
// that model, a "notes" tool with a read and a change, and a core of project "p" driven by the
// real task runner, with an agent "writer" that may use every tool.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "one_model_lanes.hpp"
#include "test_driver.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/runner.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_os/sync/watch.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/commit_fence.hpp"
#include "vok_tools/registry.hpp"

namespace vok_orchestrate::testing {

// The mock model (its "when" rules on), with failures and a hold in front of it.
class RoadModel final : public vok_model::Provider {
 public:
  explicit RoadModel(std::string script)
      : mock_(std::move(*vok_model::mock::MockProvider::from_script_text(
            script, std::chrono::milliseconds(0), true))) {}

  bool host_controls_tools() const override { return true; }
  bool reads_pictures() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools,
      const vok_model::CancelToken& cancel) const override {
    // Whether this call is held is decided before the call is announced: a test that releases
    // the hold once it saw the call must find that call still held.
    const bool held = hold_.load();
    std::size_t seen = 0;
    for (const vok_model::Message& m : messages) seen += m.pictures.size();
    pictures_ = seen;
    {
      std::lock_guard kept(first_mutex_);
      last_text_ = std::string(system);
      for (const vok_model::Message& m : messages) last_text_ += "\n" + m.content;
      if (calls_.load() == 0) {
        first_text_ = last_text_;
        for (const vok_model::ToolDef& t : tools) first_tools_.push_back(t.name);
      }
    }
    calls_.fetch_add(1);
    called_.send(called_.borrow() + 1);
    if (failures_.load() > 0) {
      failures_.fetch_sub(1);
      if (busy_.load())
        return std::unexpected(vok_model::ProviderError(vok_model::ProviderError::Overloaded{
            .provider = "mock", .detail = "the model is busy"}));
      return std::unexpected(vok_model::ProviderError(
          vok_model::ProviderError::Api{.provider = "mock", .detail = "the model is away"}));
    }
    if (held) {
      (void)cancel.sleep_for(std::chrono::hours(1));
      return std::unexpected(vok_model::ProviderError(
          vok_model::ProviderError::Api{.provider = "mock", .detail = "stopped"}));
    }
    return mock_->complete(system, messages, tools, cancel);
  }
  std::string describe() const override { return "road model"; }
  std::string model_id() const override { return "mock-script"; }

  // The next `n` calls fail: "the model is away", an error no model call retries, or when
  // `busy` "the model is busy", one worth retrying.
  void fail_first(int n, bool busy = false) {
    busy_ = busy;
    failures_ = n;
  }
  // Calls from now on wait until their turn is stopped; `release` lets later calls through
  // (a call already held still waits for its stop).
  void hold() { hold_ = true; }
  void release() { hold_ = false; }
  int calls() const { return calls_.load(); }
  // The pictures the last call was given.
  std::size_t pictures() const { return pictures_.load(); }
  // What the first call was given: its system text and messages, one per line, and the names
  // of its tools.
  std::string first_text() const {
    std::lock_guard kept(first_mutex_);
    return first_text_;
  }
  // The same of the latest call.
  std::string last_text() const {
    std::lock_guard kept(first_mutex_);
    return last_text_;
  }
  std::vector<std::string> first_tools() const {
    std::lock_guard kept(first_mutex_);
    return first_tools_;
  }
  // Waits until the model has been called `n` times.
  void wait_calls(int n) const {
    auto rx = called_.subscribe();
    while (rx.borrow_and_update() < n)
      if (!rx.changed(vok_os::sync::CancelToken::never())) return;
  }

 private:
  std::unique_ptr<vok_model::mock::MockProvider> mock_;
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<int> failures_{0};
  std::atomic<bool> busy_{false};
  mutable std::atomic<std::size_t> pictures_{0};
  mutable std::mutex first_mutex_;
  mutable std::string first_text_;
  mutable std::string last_text_;
  mutable std::vector<std::string> first_tools_;
  std::atomic<bool> hold_{false};
  mutable vok_os::sync::Watch<int>::Sender called_ = vok_os::sync::Watch<int>::channel(0).first;
};

// "notes.read" reads, "notes.write" changes; each call is noted.
class RoadNotes final : public vok_tools::Adapter {
 public:
  std::string name() override { return "notes"; }
  std::vector<vok_core::ActionDescriptor> actions() override {
    return {vok_core::ActionDescriptor::create("notes.read", "Reads the notes",
                                               vok_core::action::RiskTier::Read),
            vok_core::ActionDescriptor::create("notes.write", "Writes a note",
                                               vok_core::action::RiskTier::Mutate),
            vok_core::ActionDescriptor::create("notes.lock", "Locks the notes for the turn",
                                               vok_core::action::RiskTier::Read)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken&) override {
    {
      std::lock_guard held(mutex);
      ran.emplace_back(action);
    }
    if (action == "notes.lock" && on_lock) on_lock();
    if (action == "notes.write" && on_write) on_write();
    if (action == "notes.lock" && ctx.commit_fence) {
      // The lock is given back only after its "fails" failed tries (never without them): until
      // then the turn's changes cannot finish. Every try, and every abort, is counted.
      auto left = std::make_shared<std::atomic<std::int64_t>>(input.value("fails", -1));
      const auto end = [this, left](bool abort) -> vok_tools::Status {
        const int now = ++tries;
        tried.send(now);
        if (on_try) on_try(now);
        if (left->load() != 0) {
          if (left->load() > 0) --*left;
          return std::unexpected(vok_tools::AdapterError::Lifecycle{"the notes stay locked"});
        }
        if (abort) ++aborts;
        return {};
      };
      (void)ctx.commit_fence->register_lifecycle(std::make_shared<vok_tools::TurnLifecycle>(
          vok_tools::TurnLifecycle{"notes", [] { return vok_tools::Status(); },
                                   [end] { return end(true); }, [end] { return end(false); }}));
    }
    return vok_tools::ActionOutput(vok_tools::Value("noted"));
  }
  std::vector<std::string> calls() {
    std::lock_guard held(mutex);
    return ran;
  }
  // Waits until the lock's ends were tried `n` times, for at most `most`; false when they
  // were not.
  bool wait_tries(int n, std::chrono::seconds most) const {
    auto rx = tried.subscribe();
    const auto deadline = vok_os::sync::Clock::now() + most;
    while (rx.borrow_and_update() < n)
      if (!rx.changed_until(vok_os::sync::CancelToken::never(), deadline)) return false;
    return true;
  }

  std::mutex mutex;
  std::vector<std::string> ran;
  std::function<void()> on_lock;   // called as the lock is taken
  std::function<void()> on_write;  // called as a note is written
  // Called at every try of the lock's ends, with its number, before the try answers; set
  // before the turn runs.
  std::function<void(int)> on_try;
  std::atomic<int> tries{0};   // of the lock's ends, failed or not
  std::atomic<int> aborts{0};  // of the lock's ends that aborted it
  mutable vok_os::sync::Watch<int>::Sender tried = vok_os::sync::Watch<int>::channel(0).first;
};

// The person behind the orchestrator's gate, who never answers: questions are answered
// through the orchestrator.
class RoadSilent final : public vok_runtime::approval::Approver {
 public:
  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest&,
      const vok_os::sync::CancelToken& cancel) override {
    (void)cancel.sleep_for(std::chrono::hours(1));
    return std::nullopt;
  }
};

struct Road {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store;
  std::shared_ptr<RoadNotes> notes = std::make_shared<RoadNotes>();
  core::EngineHandle engine;
  std::shared_ptr<RoadModel> model;
  core::Handle core;

  // `lanes` stands in for the resolver that hands every lane the scripted model.
  explicit Road(
      std::string script, bool gated = false, std::size_t capacity = 8,
      std::function<std::shared_ptr<core::ModelResolver>(std::shared_ptr<RoadModel>)> lanes = {},
      core::TurnLimits turns = {})
      : store(std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()))),
        model(std::make_shared<RoadModel>(std::move(script))) {
    vok_tools::Registry registry;
    registry.register_adapter(notes);
    engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(store, std::move(registry)));
    std::shared_ptr<vok_runtime::approval::ApprovalGate> gate;
    if (gated)
      gate = std::make_shared<vok_runtime::approval::ApprovalGate>(std::make_shared<RoadSilent>());
    auto made = core::Inner::make(core::CoreSettings{
        .engine = engine,
        .project = "p",
        .driver = core::task_runner(
            core::RunnerOptions{.attempt = {.commit_pause = std::chrono::milliseconds(1),
                                            .commit_most_pause = std::chrono::milliseconds(1)}}),
        .models = lanes ? lanes(model) : std::make_shared<OneModelLanes>(model),
        .capacity = capacity,
        .gate = std::move(gate),
        .turns = turns});
    EXPECT_TRUE(made) << made.error().message();
    core = std::move(*made);
    auto agent = core->agents().spawn_record(spec::AgentSpec("writer"), std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt);
    EXPECT_TRUE(agent) << agent.error().message();
  }
  ~Road() {
    if (core) core->waits().wait_drivers();
  }

  // Stores and starts a task of "writer"; `edit` changes it first.
  std::string run(const std::string& id,
                  const std::function<void(record::TaskRecord&)>& edit = {}) {
    record::TaskRecord t = core_task(id);
    t.objective = "look at the notes";
    if (edit) edit(t);
    auto saved = record::save_task(*store, t);
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(core->tasks().add_task(t));
    auto started = core->runs().start(id);
    EXPECT_TRUE(started) << started.error().message();
    return id;
  }
  record::TaskRecord final_of(const std::string& id) {
    auto done = core->waits().wait_final(id, vok_os::sync::CancelToken::never());
    EXPECT_TRUE(done && *done) << (done ? "none" : done.error().message());
    return done && *done ? **done : record::TaskRecord{};
  }
  // The final record once every runner has returned: the agents, mails and reports that
  // follow the task's end are written by then.
  record::TaskRecord settled(const std::string& id) {
    record::TaskRecord done = final_of(id);
    core->waits().wait_drivers();
    return done;
  }
  std::vector<event::OrchEvent> events() const {
    auto got = core->events().events_after(0, 10'000);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<event::OrchEvent>{};
  }
};

}  // namespace vok_orchestrate::testing
