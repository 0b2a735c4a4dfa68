// What the tests of a run's agent steps stand on: the task road's core (the scripted mock
// model behind every lane, the "notes" tool, the real task runner, the agent "writer") with an
// automation of project "p" saved from a draft, admitted by hand with its frozen choices, and
// helpers to execute it and wait for it on the core's event feed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "road_fixture.hpp"
#include "runs_fixture.hpp"
#include "vok_orchestrate/core/run_drivers.hpp"
#include "vok_orchestrate/runs/children.hpp"
#include "vok_orchestrate/runs/step_agent.hpp"
#include "vok_orchestrate/runs/step_turn.hpp"
#include "vok_orchestrate/tools/agents_tool.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::testing {

// A general agent's step "think" with `prompt` and the literal input `given`, then a result
// step taking its text; the run may call what `allowed` names.
inline automation::Draft thinking_draft(std::string prompt = "Sum up the notes",
                                        std::string given = "Mind the dates",
                                        std::vector<std::string> allowed = {"notes.read"},
                                        spec::WorkTarget target = spec::WorkTarget{}) {
  using namespace automation;
  Draft d;
  d.name = "Thinking";
  d.trigger = trigger::Manual{};
  d.steps = {
      Step{.id = "think",
           .name = "Think",
           .action = action::Agent{.target = std::move(target),
                                   .prompt = std::move(prompt),
                                   .inputs = given.empty() ? std::vector<Binding>{}
                                                           : std::vector<Binding>{binding::Literal{
                                                                 std::move(given)}}}},
      Step{.id = "post",
           .name = "Post",
           .action = action::Result{.inputs = {binding::Step{"think", Port::text}}}}};
  // Each granted action takes the arguments the scripted calls give it, freely, ten times a run
  // and a hundred times an hour.
  Bounds free;
  for (const char* argument : {"artifacts", "context", "objective", "path", "text", "to"})
    free.emplace(argument, Bound(bound::Free{}));
  for (std::string& name : allowed)
    d.authority.actions.push_back(AllowedAction{.action = std::move(name),
                                                .inputs = free,
                                                .per_run = 10,
                                                .quota = {.count = 100, .window_ms = 3'600'000}});
  return d;
}

struct StepRoad {
  Road road;
  std::string automation = "a-1";
  std::uint64_t revision = 0;
  core::Feed::Receiver feed;

  explicit StepRoad(
      std::string script,
      std::function<std::shared_ptr<core::ModelResolver>(std::shared_ptr<RoadModel>)> lanes = {},
      core::TurnLimits turns = {})
      : road(std::move(script), false, 8, std::move(lanes), turns),
        feed(road.core->events().subscribe()) {}
  ~StepRoad() {
    if (road.core) road.core->run_drivers().stop();
  }

  template <class Body>
  auto in_tx(Body&& body) {
    return road.store->records().transact("p", std::forward<Body>(body));
  }

  void save(automation::Draft draft) {
    save_revision(*road.store, automation, ++revision, std::move(draft));
  }

  // The descriptors of the actions the current revision grants, as a preparation freezes them:
  // the engine's, and the orchestration tool's for "agents." offered with `agents` as delegates.
  std::map<std::string, vok_core::ActionDescriptor> frozen_descriptors(
      const std::map<std::string, spec::AgentSpec>& agents) {
    const auto stored =
        road.store->records().transact("p", [&](vok_store::records::RecordTransaction& tx) {
          return automation::read_revision(tx, automation, revision);
        });
    EXPECT_TRUE(stored) << stored.error().message();
    if (!stored) return {};
    const vok_tools::Registry registry = vok_runtime::engine::tools_for(*road.core->engine(), "p");
    tools::AgentTurn turn{.agent = "", .task = ""};
    for (const auto& [name, spec] : agents) turn.delegates.emplace_back(name, spec.role);
    tools::AgentTools colleagues(road.core->weak_from_this(), std::move(turn));
    const std::vector<vok_core::ActionDescriptor> offered = colleagues.actions();
    std::map<std::string, vok_core::ActionDescriptor> out;
    for (const automation::AllowedAction& allowed : stored->draft.authority.actions) {
      std::optional<vok_core::ActionDescriptor> d;
      if (allowed.action.starts_with("agents.")) {
        const auto it =
            std::ranges::find(offered, allowed.action, &vok_core::ActionDescriptor::name);
        if (it != offered.end()) d = runs::run_descriptor(*it);
      } else {
        d = registry.descriptor(allowed.action);
      }
      if (d) out.insert_or_assign(allowed.action, std::move(*d));
    }
    return out;
  }

  // Admitted by hand with `selections` frozen (the agents they name observed as they are).
  RunRecord admitted(automation::Selections selections, const std::string& request = "r-1",
                     std::map<std::string, spec::AgentSpec> agents = {}) {
    prepare_start(*road.store, automation, revision, request);
    runs::FrozenAdmission in = manual_admission(automation, revision, request);
    in.prepared.value.agents = std::move(agents);
    for (const auto& [step, chosen] : selections)
      if (chosen.agent) in.prepared.observed[chosen.agent->name] = *chosen.agent;
    in.prepared.value.selections = std::move(selections);
    in.prepared.value.descriptors = frozen_descriptors(in.prepared.value.agents);
    auto got = runs::admit_frozen_run(*road.core, in);
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->run : RunRecord{};
  }
  // The general agent's step "think" frozen on the road's model.
  RunRecord admitted_general(const std::string& model = "mock-script") {
    return admitted(
        {{"think", automation::FrozenSelection{.model = model, .agent = std::nullopt}}});
  }

  RunRecord run(const std::string& id) {
    auto got = runs::stored_run(*road.core, id);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : RunRecord{};
  }
  void execute(const std::string& id) {
    const auto executed = runs::execute_run(*road.core, id);
    ASSERT_TRUE(executed) << executed.error().message();
  }
  template <class Done>
  RunRecord wait_run(const std::string& id, Done&& done) {
    for (;;) {
      RunRecord now = run(id);
      if (done(now) || ::testing::Test::HasFatalFailure()) return now;
      auto got = feed.recv(vok_os::sync::CancelToken::never());
      if (!got && got.error().reason == vok_os::sync::WaitError::closed) return now;
    }
  }
  // Run `id` once it waits for the person's answer to a question.
  RunRecord wait_question(const std::string& id) {
    return wait_run(id, [](const RunRecord& r) {
      return r.phase == RunPhase::waiting_approval && !r.questions.empty();
    });
  }
  // The run once it ended, whatever way, and its driver gave it up.
  RunRecord wait_end(const std::string& id) {
    return wait_run(id,
                    [](const RunRecord& r) { return !automation::is_active(r.phase) && !r.owner; });
  }
  // The same, expected to have ended `phase` (its error told otherwise).
  RunRecord wait_phase(const std::string& id, RunPhase phase) {
    RunRecord ended = wait_end(id);
    EXPECT_EQ(ended.phase, phase) << ended.error.value_or("no error");
    return ended;
  }

  std::optional<vok_core::json::Value> record(std::string_view kind, const std::string& id) {
    auto got = road.store->records().get(kind, id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }
  // The stored conversation of step `index` of `run`.
  vok_runtime::session::SessionRecord conversation(const RunRecord& run, std::size_t index) {
    using vok_store::records::RecordTransaction;
    auto got = in_tx([&](RecordTransaction& tx) -> Result<vok_runtime::session::SessionRecord> {
      auto stored = VOK_TRY(tx.executions().session(run.steps[index].conversation));
      if (!stored) return std::unexpected(runs::unavailable());
      return VOK_TRY(vok_core::json::from_value<vok_runtime::session::SessionRecord>(*stored));
    });
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : vok_runtime::session::SessionRecord{};
  }
};

}  // namespace vok_orchestrate::testing
