// What the end-to-end tests of a window with an orchestrator stand on: a factory that makes
// each project's orchestrator over a real core of its own, whose models follow the facade's
// current selection and whose driver leaves tasks where they are, keeping the last core for
// the test to look into; binding a chat to a new work item; a task whose turn asks the person
// through the orchestrator's own approver; and a turn's event sink that ignores every event.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_interact/interaction/turn.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/on_behalf.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/models/models.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/work/board_control.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_store/store.hpp"

namespace vok_interact::interaction {

class CoreGeneralWorkFactory final : public OrchestratorFactory {
 public:
  // The named profiles each orchestrator made from now on offers.
  std::vector<vok_orchestrate::core::NamedProfile> profiles;

  vok_orchestrate::Result<SharedOrchestrator> make(
      const vok_sdk::Vok& vok, const vok_core::Project& project,
      std::shared_ptr<vok_runtime::approval::ApprovalGate>) override {
    namespace orch = vok_orchestrate;
    orch::models::ModelsBuilder models;
    models.current = vok.parts().current;
    auto core = VOK_TRY(orch::core::Inner::make(orch::core::CoreSettings{
        .engine = vok.engine(),
        .project = project.id.str(),
        .driver = [](orch::core::Handle, std::string, std::optional<orch::core::ExecutionLease>) {},
        .models = std::move(models).build(),
        .profiles = profiles}));
    std::lock_guard held(mutex_);
    last_ = core;
    return std::make_shared<orch::core::ProjectOrchestrator>(std::move(core),
                                                             vok_sdk::PerAgentList{});
  }
  // Nothing to take up at start.
  vok_orchestrate::Result<std::vector<std::string>> projects_with_work(
      const vok_store::Store&) override {
    return std::vector<std::string>{};
  }
  // Its orchestrators are the core's own: the endpoints are routed as the program's are.
  vok_orchestrate::Result<std::optional<vok_orchestrate::automation::WebhookEndpoint>>
  webhook_route(const vok_store::Store& store, std::string_view endpoint) override {
    return vok_orchestrate::automation::webhooks::route(store, endpoint);
  }
  vok_orchestrate::core::Handle last() {
    std::lock_guard held(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  vok_orchestrate::core::Handle last_;
};

// Binds the chat `session` of the core's project to a new item "Write the notes" of a new
// board "Ship it", both ways: the item names the chat and the chat the item.
inline vok_orchestrate::board::WorkItem bind_to_new_item(const vok_orchestrate::core::Handle& core,
                                                         const std::string& session) {
  namespace orch = vok_orchestrate;
  namespace json = vok_core::json;
  const vok_store::Store& store = core->store();
  const auto board = VOK_MUST(orch::board::add_board(*core, "user", "Ship it", std::nullopt));
  auto item = VOK_MUST(orch::board::add_work(*core, "user", "Write the notes",
                                             orch::board::WorkChange{.board = board.id}));
  item.conversation = session;
  EXPECT_TRUE(
      store.records().put(orch::board::kWorkKind, item.id, core->project(), *json::to_value(item)));
  std::optional<json::Value> stored = VOK_MUST(store.sessions().get(session));
  json::Value conversation = stored.value_or(json::Value());
  conversation["work_item"] = item.id;
  EXPECT_TRUE(store.sessions().put(session, core->project(), conversation));
  return item;
}

// The person behind an orchestrator's gate: never answers; waits until the ask is dropped.
class SilentPerson final : public vok_runtime::approval::Approver {
 public:
  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest&,
      const vok_os::sync::CancelToken& cancel) override {
    (void)cancel.sleep_for(std::chrono::hours(1));
    return std::nullopt;
  }
};

// The running `task` of `core`, saved and added to it, whose turn asks `request` of the person
// on behalf of its owner through the orchestrator; the question (its id in `question`, stored
// before the "asked" event goes out) waits until it is answered or the ask is dropped.
struct AskingTurn {
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate =
      std::make_shared<vok_runtime::approval::ApprovalGate>(std::make_shared<SilentPerson>());
  vok_os::sync::CancelToken stop;
  std::optional<vok_runtime::approval::ApprovalDecision> got;
  std::thread turn;
  std::string question;

  AskingTurn(const vok_orchestrate::core::Handle& core, vok_orchestrate::record::TaskRecord task,
             vok_runtime::approval::ApprovalRequest request) {
    namespace orch = vok_orchestrate;
    task.state = orch::record::TaskState::Running;
    EXPECT_TRUE(orch::record::save_task(core->store(), task));
    EXPECT_TRUE(core->tasks().add_task(task));
    auto feed = core->events().subscribe();
    turn =
        std::thread([this, core, id = task.id, owner = task.owner, request = std::move(request)] {
          orch::core::OnBehalf approver(owner, id, core, gate);
          got = approver.decide(request, stop);
        });
    for (;;) {
      auto e = feed.recv(vok_os::sync::CancelToken::never());
      if (!e) break;
      if (const auto* event = std::get_if<orch::event::OrchEvent>(&*e);
          event && event->type() == "asked")
        break;
    }
    question = VOK_MUST(orch::record::get_task(core->store(), task.id))->question->id;
  }
  // The decision the turn received.
  std::optional<vok_runtime::approval::ApprovalDecision> join() {
    if (turn.joinable()) turn.join();
    return got;
  }
  ~AskingTurn() {
    stop.cancel();
    if (turn.joinable()) turn.join();
  }
};

inline OnEvent general_work_quiet() {
  return [](const vok_runtime::events::HarnessEvent&,
            const std::optional<vok_turn::activity::Activity>&) {};
}

}  // namespace vok_interact::interaction
