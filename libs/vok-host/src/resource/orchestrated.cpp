// The orchestration kinds' shared steps (see orchestrated.hpp).
#include "resource/orchestrated.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "conversations.hpp"
#include "resource/family.hpp"
#include "vok_host/answers.hpp"

namespace vok_host::resource {

// VOK_TRY hands a failed chat lookup straight back, so the missing orchestrator is the one failure
// worded here. The kinds in orchestration_kinds.cpp call this before anything else and return its
// failure as their own answer.
Result<SharedOrchestrator> resource_orchestrator(const Context& x, const Call& call,
                                                 const vok_os::sync::CancelToken& cancel) {
  const SharedConv conv =
      VOK_TRY(x.conversations.chat_conv(call.ref.location.session, std::nullopt, true, cancel));
  SharedOrchestrator orchestrator = conv->about().orchestrator;
  // A chat can be found and still hold no orchestrator. Testing the handle here lets callers
  // dereference the result without a check of their own.
  if (!orchestrator) return fail("this app runs a single agent");
  return orchestrator;
}

// The subscription is keyed by the project's id, not by the chat, so references from different
// chats of one project are filed under the same key.
void watch_orchestration(const Context& x, const Call& call) {
  x.resources().subscribers().subscribe(ResourceKind::Project, call.project.id.str(), "orch",
                                        call.ref, call.owner);
}

namespace {

// What a control started: its task, or its automation execution with the work item and chat
// the execution runs in; each left out when it started nothing of its kind.
struct Started {
  std::optional<std::string> task;
  std::optional<std::string> execution;
  std::optional<std::string> work;
  std::optional<std::string> conversation;
};
constexpr auto kStarted = answers::record<Started>(
    vok_core::json::field("task", &Started::task).optional(),
    vok_core::json::field("execution", &Started::execution).optional(),
    vok_core::json::field("work", &Started::work).optional(),
    vok_core::json::field("conversation", &Started::conversation).optional());

}  // namespace

Value started_answer(const vok_interact::orchestration::ControlOutcome& outcome) {
  using Outcome = vok_interact::orchestration::ControlOutcome;
  // All four members start empty, and an outcome that matches neither branch below leaves them so,
  // which gives {}.
  Started started;
  if (const auto* task = std::get_if<Outcome::Task>(&outcome.kind)) {
    started.task = task->task;
  } else if (const auto* run = std::get_if<Outcome::Execution>(&outcome.kind)) {
    started.execution = run->id;
    started.work = run->work;
    started.conversation = run->conversation;
  }
  return answers::of(kStarted, started);
}

// For a caller that holds a task id but no ControlOutcome: "t7" gives {"task": "t7"}.
Value task_started(std::string task) {
  Started started;
  started.task = std::move(task);
  return answers::of(kStarted, started);
}

// Read from the same kStarted that writes the answers, so a member added there shows in both.
std::span<const rows::ShapeMember> started_shape() {
  return answers::record_shape<kStarted>();
}

}  // namespace vok_host::resource
