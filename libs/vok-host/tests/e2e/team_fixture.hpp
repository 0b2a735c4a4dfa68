// A host whose projects each get an orchestrator over a real core of their own (the
// interaction tests' factory), with helpers to make agents and a task that asks the person.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "../../../vok-interact/tests/e2e/core_orchestrator.hpp"
#include "host_fixture.hpp"
#include "vok_orchestrate/core/on_behalf.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/approval/gate.hpp"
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

  const vok_store::Store& store() { return *f.conv().engine()->store(); }
  std::string project() { return f.conv().project()->id.str(); }
  // The project's orchestrator, made on first use.
  SharedOrchestrator orchestrator(const std::string& project) {
    auto o = f.conv().agent_orchestrator(project);
    EXPECT_TRUE(o) << o.error().message();
    return o ? *o : nullptr;
  }
  void spawn(const std::string& project, const std::string& name, const std::string& title) {
    spec::AgentSpec s(name);
    s.title = title;
    s.role = "writes";
    auto made = orchestrator(project)->spawn(std::move(s));
    ASSERT_TRUE(made) << made.error().message();
  }
};

// The person behind an orchestrator's gate: never answers; waits until the ask is dropped.
class SilentPerson final : public vok_runtime::approval::Approver {
 public:
  std::optional<ApprovalDecision> decide(const vok_runtime::approval::ApprovalRequest&,
                                         const vok_os::sync::CancelToken& cancel) override {
    (void)cancel.sleep_for(std::chrono::hours(1));
    return std::nullopt;
  }
};

// A running task `id` of the last made core's project, owned by `owner`, whose turn asks the
// person through the orchestrator; the question waits until it is answered or dropped.
struct AskingTask {
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate =
      std::make_shared<vok_runtime::approval::ApprovalGate>(std::make_shared<SilentPerson>());
  vok_os::sync::CancelToken stop;
  std::optional<ApprovalDecision> got;
  std::thread turn;
  std::string question;

  AskingTask(const vok_orchestrate::core::Handle& core, const std::string& id,
             const std::string& owner) {
    namespace record = vok_orchestrate::record;
    record::TaskRecord t;
    t.id = id;
    t.project = core->project();
    t.owner = owner;
    t.objective = "Write the notes";
    t.created_ms = 1;
    t.state = record::TaskState::Running;
    EXPECT_TRUE(record::save_task(core->store(), t));
    EXPECT_TRUE(core->add_task(t));
    vok_runtime::approval::ApprovalRequest request;
    request.action = "files.write";
    request.grant_class = "files:write";
    request.risk = vok_core::RiskTier::Mutate;
    request.summary = "write a file";
    request.input = Json{{"path", "notes.txt"}};
    auto feed = core->subscribe();
    turn = std::thread([this, core, id, owner, request = std::move(request)] {
      vok_orchestrate::core::OnBehalf approver(owner, id, core, gate);
      got = approver.decide(request, stop);
    });
    // The question is stored before the "asked" event goes out.
    for (;;) {
      auto e = feed.recv(vok_os::sync::CancelToken::never());
      if (!e) break;
      if (const auto* event = std::get_if<vok_orchestrate::event::OrchEvent>(&*e);
          event && event->type() == "asked")
        break;
    }
    question = record::get_task(core->store(), id).value()->question->id;
  }
  std::optional<ApprovalDecision> join() {
    if (turn.joinable()) turn.join();
    return got;
  }
  ~AskingTask() {
    stop.cancel();
    if (turn.joinable()) turn.join();
  }
};

}  // namespace vok_host::testing
