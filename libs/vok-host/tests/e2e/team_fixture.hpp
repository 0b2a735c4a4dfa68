// A host whose projects each get an orchestrator over a real core of their own (the
// interaction tests' factory), with helpers to make agents and a task that asks the person.
#pragma once

#include <string>

#include "../../../vok-interact/tests/e2e/core_orchestrator.hpp"
#include "host_fixture.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {

namespace spec = vok_orchestrate::spec;

// A host whose projects each get an orchestrator over a real core of their own.
struct TeamHost {
  std::shared_ptr<vok_interact::interaction::CoreGeneralWorkFactory> factory =
      std::make_shared<vok_interact::interaction::CoreGeneralWorkFactory>();
  HostFixture f{{}, {}, [this](vok_interact::interaction::App& app, const std::filesystem::path&) {
                  app.orchestrate = factory;
                }};

  const vok_store::Store& store() { return *f.x().engine->store(); }
  std::string project() { return f.x().picture().project()->id.str(); }
  // The project's orchestrator, made on first use.
  SharedOrchestrator orchestrator(const std::string& project) {
    auto o = f.x().agents().siblings().project_orchestrator(project);
    EXPECT_TRUE(o) << o.error().message();
    return o ? *o : nullptr;
  }
  void spawn(const std::string& project, const std::string& name, const std::string& title) {
    spec::AgentSpec s(name);
    s.title = title;
    s.role = "writes";
    auto made = orchestrator(project)->team().spawn(std::move(s));
    ASSERT_TRUE(made) << made.error().message();
  }
};

// The record of a task `id` of `core`'s project, owned by `owner`.
inline vok_orchestrate::record::TaskRecord asking_task(const vok_orchestrate::core::Handle& core,
                                                       const std::string& id,
                                                       const std::string& owner) {
  vok_orchestrate::record::TaskRecord t;
  t.id = id;
  t.project = core->project();
  t.owner = owner;
  t.objective = "Write the notes";
  t.created_ms = 1;
  return t;
}

// Writing notes.txt, as a task's turn asks it.
inline vok_runtime::approval::ApprovalRequest write_notes_request() {
  vok_runtime::approval::ApprovalRequest request;
  request.action = "files.write";
  request.grant_class = "files:write";
  request.risk = vok_core::RiskTier::Mutate;
  request.summary = "write a file";
  request.input = Json{{"path", "notes.txt"}};
  return request;
}

// A running task `id` of `core` (the last made core's, in the tests), owned by `owner`, whose
// turn asks the person through the orchestrator to write notes.txt; the question waits until
// it is answered or dropped.
struct AskingTask : vok_interact::interaction::AskingTurn {
  AskingTask(const vok_orchestrate::core::Handle& core, const std::string& id,
             const std::string& owner)
      : AskingTurn(core, asking_task(core, id, owner), write_notes_request()) {}
};

}  // namespace vok_host::testing
