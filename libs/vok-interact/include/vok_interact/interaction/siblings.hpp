// Sibling conversations and the orchestrator set.
//
// `Siblings` is the opener a window's first conversation hands the host (Interaction::siblings):
// a snapshot of what belongs to the application (commands, labelers, status sections, keys,
// prices, the project-change callback, the orchestrators) together with the shared cells
// (the time zone). Each sibling it opens is a whole Interaction of its own, with its own copy
// of the facade (so its own model router), its own approver and approval gate.
//
// `OrchestratorSet` is one view over the application's orchestrators: list them, follow their
// events, and answer a waiting question of a task or the approval question of an automation
// run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_interact/interaction/callbacks.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/trace/record.hpp"

namespace vok_interact::interaction {

// The time-zone name a window and its siblings share.
class ZoneCell {
 public:
  std::optional<std::string> get() const;
  void set(std::optional<std::string> zone);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> zone_;
};

class Siblings {
 public:
  std::optional<vok_turn::inspect::Pricing> pricing;
  AppInfo info;
  vok_sdk::Vok vok;
  std::vector<command::SharedCommand> commands;
  SharedLabelers labelers;
  StatusSections status_sections;
  std::vector<std::pair<std::string, std::string>> keys;
  std::shared_ptr<ZoneCell> zone_cell;
  std::shared_ptr<const ProjectChanged> on_project_change;
  SharedOrchestrator orchestrator;  // only when there is no orchestrator set
  std::shared_ptr<Orchestrators> orchestrators;
  std::shared_ptr<const UrlOpener> opener;
  // The linked runtimes the window follows, read by every sibling's /waiting and /sessions.
  std::shared_ptr<const links::Links> links;
  bool harness_flag = false;
  vok_turn::trace::TraceMode trace_mode = vok_turn::trace::TraceMode::Full;
  std::optional<std::string> provider;

  // A stored conversation, or a new one in `project` when no id is given, on the
  // application's current model; a conversation that names a model of its own gets it, or
  // opens with `model_ready` false when that model cannot be built. An id that is exactly a
  // stored conversation's opens that one; any other is taken as an id prefix.
  Result<Interaction> open(std::optional<std::string_view> session, std::string_view project,
                           std::shared_ptr<vok_runtime::approval::Approver> approver) const;
  // The conversation under `id`, an id the caller chose, in `project`. A new one starts
  // there on the application's current model. When `id` is already a stored conversation of
  // `project`, that one opens as `open` opens it, so a repeated creation finds the same chat;
  // one of another project fails with "the chat `{id}` belongs to another project". An id
  // that cannot name a conversation fails with the session's own check. Nothing is stored
  // when the project is missing ("the session's project is gone").
  Result<Interaction> open_new(std::string_view id, std::string_view project,
                               std::shared_ptr<vok_runtime::approval::Approver> approver) const;
  // As `open_new`, on `router`, the new conversation recording `model` as its model. A
  // stored conversation of `id` must record that same model ("the chat `{id}` uses another
  // model" otherwise). The application's current model becomes `router` first, before the
  // conversation is looked up or started: a failure leaves it changed.
  Result<Interaction> open_new_model(
      std::string_view id, std::string_view project, std::string model,
      vok_runtime::router::ModelRouter router,
      std::shared_ptr<vok_runtime::approval::Approver> approver) const;
  // The common last step: the conversation's project ("the session's project is gone"), a new
  // gate over `approver` bound to it, the project's orchestrator (from the set; without one,
  // the fixed orchestrator only when it belongs to that project); `model_ready` false when
  // the conversation's recorded model could not be taken up.
  Result<Interaction> open_session(vok_sdk::Vok vok, Session session,
                                   std::shared_ptr<vok_runtime::approval::Approver> approver,
                                   bool model_ready = true) const;

  void project_changed(const Project& project) const;
  // "project no longer exists"; "this project does not support agent conversations".
  Result<SharedOrchestrator> project_orchestrator(std::string_view project) const;
  // A zone the schedule rules know is kept exactly as given; any other clears the zone.
  void set_zone(std::optional<std::string> zone) const;
};

// The automation question a question id names: the run's id and project, the question's
// digest, its recorded decision and the call it asks about (none for an approval step's
// question). Automation runs are the orchestrator's; until they exist no id names one.
struct AutomationQuestion {
  std::string run;
  std::string project;
  std::string digest;
  std::optional<ApprovalDecision> decision;
  std::optional<vok_runtime::approval::ApprovalRequest> action{};
};
using AutomationLookup = std::function<Result<std::optional<AutomationQuestion>>(
    const vok_store::Store& store, std::string_view question)>;
// The stored automation run's question `question` names (through the store's index of run
// questions); none when it names none.
Result<std::optional<AutomationQuestion>> stored_automation_question(const vok_store::Store& store,
                                                                     std::string_view question);

// The orchestrator of a project by its id, made when it is not open yet.
using OrchestratorOpener = std::function<Result<SharedOrchestrator>(std::string_view project)>;

class OrchestratorSet {
 public:
  std::shared_ptr<Orchestrators> orchestrators;  // decides every operation when present
  SharedOrchestrator orchestrator;               // used only without the set
  AutomationLookup automation;                   // none: no id names an automation question
  OrchestratorOpener open;                       // none: only the orchestrators made so far answer

  std::vector<SharedOrchestrator> list() const;
  // The application-wide events; a single orchestrator's own; else a receiver that reports a
  // closed channel at once.
  OrchEvents::Receiver subscribe() const;
  // "that question is no longer waiting" when no listed task waits on it.
  Status answer(std::string_view question, ApprovalDecision decision) const;
  // An automation run's question: once or deny only ("this approval applies only to this
  // question"), the same answer again is nothing, another one "this question already has
  // another answer", no orchestrator of its project "the original project's work is
  // unavailable". Any other id is a task's question: answered by the open orchestrator whose
  // task waits on it, else looked up in the stored tasks (as the "Waiting for you" list finds
  // it) and answered through its project's orchestrator, opened for it; "that question is no
  // longer waiting" when no task waits on it.
  Status answer_with_engine(const vok_store::Store& store, std::string_view question,
                            ApprovalDecision decision) const;
  // The call the question `question` asks about, found as `answer_with_engine` finds the
  // question: an automation run's (none for an approval step's), else a waiting task's among
  // the open orchestrators, else among the stored tasks. None when no question waits on it.
  Result<std::optional<vok_runtime::approval::ApprovalRequest>> asked(
      const vok_store::Store& store, std::string_view question) const;
};

}  // namespace vok_interact::interaction
