// The orchestration kinds' shared steps (see orchestrated.hpp).
#include "resource/orchestrated.hpp"

#include "conversations.hpp"
#include "resource/family.hpp"

namespace vok_host::resource {

Result<SharedOrchestrator> resource_orchestrator(const Context& x, const Call& call,
                                                 const vok_os::sync::CancelToken& cancel) {
  const SharedConv conv =
      VOK_TRY(x.conversations.chat_conv(call.ref.location.session, std::nullopt, true, cancel));
  SharedOrchestrator orchestrator = conv->about().orchestrator;
  if (!orchestrator) return fail("this app runs a single agent");
  return orchestrator;
}

void watch_orchestration(const Context& x, const Call& call) {
  x.resources().subscribers().subscribe(ResourceKind::Project, call.project.id.str(), "orch",
                                        call.ref, call.owner);
}

Value started_answer(const vok_interact::orchestration::ControlOutcome& outcome) {
  using Outcome = vok_interact::orchestration::ControlOutcome;
  if (const auto* task = std::get_if<Outcome::Task>(&outcome.kind))
    return Value{{"task", task->task}};
  if (const auto* run = std::get_if<Outcome::Execution>(&outcome.kind))
    return Value{{"execution", run->id}, {"work", run->work}, {"conversation", run->conversation}};
  return Value::object();
}

}  // namespace vok_host::resource
