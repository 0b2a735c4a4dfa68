// What the agent tests stand on: a resolver whose lanes are models that are never asked (it
// remembers the lanes it closed and can be told to refuse), a per-agent service that remembers what
// it released, and a core of project "p" on a test folder with both, driven by the test driver.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_driver.hpp"
#include "vok_model/session/managed_session.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/elsewhere.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::testing {

class AgentsResolver final : public core::ModelResolver {
 public:
  Result<core::SharedModels> resolve(std::string_view lane, std::optional<std::string> spec,
                                     const vok_os::sync::CancelToken&) override {
    if (on_resolve) on_resolve(lane);
    std::lock_guard held(mutex);
    resolved.emplace_back(lane);
    if (refuse) return std::unexpected(OrchError::not_allowed(*refuse));
    return std::make_shared<const core::AgentModels>(core::AgentModels{
        .account = "acct",
        .model = spec.value_or("default-model"),
        .router = vok_runtime::router::ModelRouter(
            provider ? provider : std::make_shared<const core::elsewhere::Elsewhere>("test model")),
        .capacity = {},
        .session = session});
  }
  std::string selection_spec(const core::AgentModels& m) const override { return m.model; }
  Status validate_selection(std::string_view spec, const vok_os::sync::CancelToken&) override {
    if (spec == "missing")
      return std::unexpected(
          OrchError::not_allowed("that model, account or reasoning effort is unavailable"));
    return {};
  }
  std::optional<std::uint64_t> default_version() const override { return 7; }
  bool is_current(const core::AgentModels&) const override { return true; }
  vok_model::capacity::Capacity capacity_of(std::string_view) const override {
    return vok_model::capacity::Capacity{.max_concurrent = 2};
  }
  std::vector<vok_model::capacity::CapacitySnapshot> capacity() const override { return {}; }
  std::vector<vok_model::session::SessionSnapshot> sessions() const override { return {}; }
  std::optional<vok_model::session::SessionSnapshot> stored_session(
      std::string_view) const override {
    return std::nullopt;
  }
  void close(std::string_view lane, const vok_os::sync::CancelToken&) override {
    std::lock_guard held(mutex);
    closed.emplace_back(lane);
  }
  std::size_t sweep_idle(const vok_os::sync::CancelToken&) override { return 0; }

  std::vector<std::string> closed_lanes() {
    std::lock_guard held(mutex);
    return closed;
  }

  std::mutex mutex;
  std::optional<std::string> refuse;
  // Called with the lane of each resolve before it answers; none by default.
  std::function<void(std::string_view)> on_resolve;
  // The model every lane runs on; none: a model elsewhere, which keeps its tool calls to itself.
  std::shared_ptr<const vok_model::Provider> provider;
  // The managed session every lane gets; none by default.
  std::shared_ptr<vok_model::session::ManagedSession> session;
  std::vector<std::string> resolved;
  std::vector<std::string> closed;
};

// A per-agent service that lends nothing and notes each owner it releases, prefixed with its
// own name.
class AgentsService final : public core::PerAgent {
 public:
  AgentsService(std::string name, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  std::shared_ptr<vok_tools::Adapter> listing() override { return nullptr; }
  std::shared_ptr<vok_tools::Adapter> for_owner(const vok_runtime::agent::Owner&) override {
    return nullptr;
  }
  vok_runtime::distill::Distiller distiller() override { return {}; }
  std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> acquisition() override {
    return nullptr;
  }
  void release(const vok_runtime::agent::Owner& owner, const vok_os::sync::CancelToken&) override {
    log_->push_back(name_ + ":" + owner.id);
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

// A core of project "p" with the resolver above, two named profiles and two services.
struct AgentsCore {
  CoreFolder folder;
  TestDriver driver;
  std::shared_ptr<AgentsResolver> resolver = std::make_shared<AgentsResolver>();
  std::shared_ptr<std::vector<std::string>> released = std::make_shared<std::vector<std::string>>();
  core::Handle core;

  explicit AgentsCore(core::InboxBounds inbox = {},
                      std::vector<core::NamedProfile> profiles = {{"coordinator",
                                                                   "splits and delegates", nullptr},
                                                                  {"writer", "writes", nullptr}},
                      std::vector<std::string> default_tools = spec::AgentSpec::all_tools(),
                      std::shared_ptr<const core::worker::Workers> workers = nullptr) {
    auto made = core::Inner::make(
        core::CoreSettings{.engine = folder.engine,
                           .project = "p",
                           .driver = driver.driver(),
                           .models = resolver,
                           .profiles = std::move(profiles),
                           .per_agent = {std::make_shared<AgentsService>("web", released),
                                         std::make_shared<AgentsService>("browser", released)},
                           .inbox = inbox,
                           .default_tools = std::move(default_tools),
                           .workers = std::move(workers)});
    EXPECT_TRUE(made) << made.error().message();
    core = std::move(*made);
  }
  ~AgentsCore() {
    if (core) core->waits().wait_drivers();
  }

  // A new agent `name` of this core, delegating to `delegates`.
  record::AgentRecord spawn(const std::string& name, std::vector<std::string> delegates = {}) {
    auto made =
        core->agents().spawn_record(spec::AgentSpec(name).with_delegates_to(std::move(delegates)),
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : record::AgentRecord{};
  }
  // A stored queued task of `owner`, with its runtime entry.
  record::TaskRecord task(const std::string& id, const std::string& owner) {
    record::TaskRecord t = core_task(id);
    t.owner = owner;
    folder.save(t);
    EXPECT_TRUE(core->tasks().add_task(t));
    return t;
  }
  std::optional<vok_core::json::Value> stored(std::string_view kind, std::string_view id) const {
    auto got = folder.store->records().get(kind, id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }
};

// A turn of the stored task `id` that runs until its gate opens (or it is stopped); made
// once the turn has begun, so the task is on its agent's running list and has its steering
// queue.
struct AgentsTurn {
  Gate gate;
  std::string id;

  AgentsTurn(AgentsCore& c, std::string task) : id(std::move(task)) {
    auto [tx, rx] = vok_os::sync::Watch<bool>::channel(false);
    auto held = std::make_shared<vok_os::sync::Watch<bool>::Sender>(std::move(tx));
    c.driver.script(
        id, [held, script = gate.script()](core::Inner& core, const std::string& task,
                                           const vok_os::sync::CancelToken& cancel) mutable {
          held->send(true);
          return script(core, task, cancel);
        });
    EXPECT_TRUE(c.core->runs().start(id));
    while (!rx.borrow_and_update())
      if (!rx.changed(vok_os::sync::CancelToken::never())) break;
  }
  // What messages queued in the turn, drained.
  std::vector<vok_runtime::steer::SteeringInput> steered(AgentsCore& c) const {
    auto state = c.core->live().lock();
    return state->tasks.at(id).steering->drain();
  }
};

// A core of project "p" on `folder` whose task turns ask through `gate`, with agents
// `agents` (tools "*"), driven by `driver`.
inline core::Handle gated_core(const CoreFolder& folder, TestDriver& driver,
                               std::shared_ptr<vok_runtime::approval::ApprovalGate> gate,
                               const std::vector<std::string>& agents) {
  auto made = core::Inner::make(core::CoreSettings{.engine = folder.engine,
                                                   .project = "p",
                                                   .driver = driver.driver(),
                                                   .models = std::make_shared<AgentsResolver>(),
                                                   .gate = std::move(gate)});
  EXPECT_TRUE(made) << made.error().message();
  if (!made) return nullptr;
  for (const std::string& name : agents) {
    auto agent = (*made)->agents().spawn_record(spec::AgentSpec(name), std::nullopt, std::nullopt,
                                                std::nullopt, std::nullopt);
    EXPECT_TRUE(agent) << agent.error().message();
  }
  return std::move(*made);
}

// The final record of `task`, waited for.
inline record::TaskRecord agents_final(core::Inner& core, const std::string& task) {
  auto done = core.waits().wait_final(task, vok_os::sync::CancelToken::never());
  EXPECT_TRUE(done && *done) << (done ? "none" : done.error().message());
  return done && *done ? **done : record::TaskRecord{};
}

// An earlier batch of events logged in a transaction and not yet sent: while it is held, every
// later emitter waits in its emit, still holding what it held when it emitted.
class FeedHeld {
 public:
  explicit FeedHeld(core::Inner& core) : earlier_(core) {
    EXPECT_TRUE(core.store().records().transact(
        core.project(), [&](vok_store::records::RecordTransaction& tx) -> Status {
          return earlier_.log(tx, {event::kind::TaskQueued{"t-earlier", "held feed"}});
        }));
  }
  void release() { earlier_.send(); }

 private:
  core::TransactionEvents earlier_;
};

// Waits until `done` answers true, asking again and again.
inline void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

}  // namespace vok_orchestrate::testing
