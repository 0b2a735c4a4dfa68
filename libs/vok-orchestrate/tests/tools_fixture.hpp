// What the orchestration tool tests stand on: a core of project "p" whose agent "lead" (all
// tools unless told, acting without asking, delegating to every agent) runs the person's turn
// "t-lead", with the turn's registry as the turn's set-up builds it, and the texts of refusals.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/turn_tools.hpp"
#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/registry.hpp"
#include "vok_tools/run_ctx.hpp"

namespace vok_orchestrate::testing {

// Knows no blob at all: a path is answered with nothing and a read with ArtifactNotFound carrying
// the asked id, so a tool that reads an artifact here gets an ordinary error and no data.
class ToolsFixtureBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

// A core of project "p" with an agent "lead" (all tools, acting without asking, delegating to
// every agent) whose person's turn "t-lead" is live.
struct ToolsCore {
  // Members are destroyed in reverse order, so the core handle is let go before the resolver, the
  // driver and the folder it was made from. Keep it declared after them.
  CoreFolder folder;
  TestDriver driver;
  std::shared_ptr<AgentsResolver> resolver = std::make_shared<AgentsResolver>();
  core::Handle core;
  ToolsFixtureBlobs blobs;

  explicit ToolsCore(std::vector<std::string> tools = {"*"},
                     std::vector<std::string> delegates = {"*"}) {
    auto made = core::Inner::make(core::CoreSettings{
        .engine = folder.engine, .project = "p", .driver = driver.driver(), .models = resolver});
    EXPECT_TRUE(made) << made.error().message();
    core = std::move(*made);
    spec::AgentSpec lead = spec::AgentSpec("lead")
                               .with_tools(std::move(tools))
                               .with_delegates_to(std::move(delegates));
    // Set before the spec is moved into spawn; a change afterwards would not be in the spawned
    // record.
    lead.allow_mutate = true;
    spawn(std::move(lead));
    // Comes after the spawn because registry() looks up the task's owner among the core's agents.
    task("t-lead", "lead");
  }
  ~ToolsCore() {
    // Waits while the members still exist. The check covers a core that was never set.
    if (core) core->waits().wait_drivers();
  }

  record::AgentRecord spawn(spec::AgentSpec spec) {
    auto made = core->agents().spawn_record(std::move(spec), std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : record::AgentRecord{};
  }
  record::TaskRecord task(const std::string& id, const std::string& owner,
                          record::Origin origin = record::Origin::external(),
                          spec::Budget budget = {}) {
    // The task is both saved in the folder and added to the live core. `person` is set whatever
    // the origin, so a task with an agent's origin made here is still marked as the person's.
    record::TaskRecord t = core_task(id);
    t.owner = owner;
    t.origin = std::move(origin);
    t.person = true;
    t.budget = budget;
    folder.save(t);
    EXPECT_TRUE(core->tasks().add_task(t));
    return t;
  }
  // Built anew on each call from the task and agent the core holds at that moment, so a change
  // made through the core, such as calls_before, is there for the next call().
  vok_tools::Registry registry(const std::string& task_id) {
    auto t = core->tasks().task(task_id);
    auto a = t ? core->agents().agent(t->owner) : std::nullopt;
    EXPECT_TRUE(t && a);
    if (!t || !a) return {};
    auto tools = core::turn_tools(*core, core::TurnFor::of(*t, *a, a->scope));
    EXPECT_TRUE(tools);
    return tools ? std::move(tools->registry) : vok_tools::Registry();
  }
  vok_tools::Result<vok_tools::Value> call(const std::string& action, vok_tools::Value input,
                                           const std::string& task_id = "t-lead") {
    const vok_tools::RunCtx ctx(blobs);
    auto out =
        registry(task_id).run(action, std::move(input), ctx, vok_os::sync::CancelToken::never());
    if (!out) return std::unexpected(out.error());
    return out->output;
  }
  void calls_before(const std::string& task_id, std::vector<record::ToolCallRecord> calls) {
    // Replaces the recorded calls rather than adding to them. A failed ASSERT leaves only this
    // helper, and the test that called it goes on.
    ASSERT_TRUE(
        core->tasks().update_task(task_id, [&](record::TaskRecord& r) { r.tool_calls = calls; }));
  }
};

inline std::string tools_fixture_error(const vok_tools::Result<vok_tools::Value>& r) {
  // A success becomes text too, so that comparing with an expected refusal fails and shows the
  // value the call returned.
  return r ? "(succeeded: " + r->dump() + ")" : r.error().message();
}

inline std::string tools_fixture_bad(std::string_view action, std::string_view detail) {
  // For example, action "agents.start" and detail "no task" give "invalid input for
  // `agents.start`: no task".
  return "invalid input for `" + std::string(action) + "`: " + std::string(detail);
}

inline std::vector<std::string> tools_fixture_names(const vok_tools::Registry& registry,
                                                    std::string_view adapter) {
  std::vector<std::string> out;
  // Keeps the registry's order, so callers can compare the names as a sequence.
  for (const auto& d : registry.actions())
    if (d.adapter_name() == adapter) out.push_back(d.name);
  return out;
}

inline std::string tools_fixture_repeat(std::string_view unit, std::size_t n) {
  std::string out;
  // "ab" with n = 3 gives "ababab", and n = 0 gives an empty string. The length is the unit's
  // bytes times n.
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace vok_orchestrate::testing
