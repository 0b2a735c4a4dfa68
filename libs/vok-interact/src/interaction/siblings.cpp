// Sibling conversations and the orchestrator set (see siblings.hpp).
#include "vok_interact/interaction/siblings.hpp"

#include <fmt/format.h>

#include <limits>

#include "interaction/impl.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/interaction/callbacks.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_interact/interaction/session_approver.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/runs/attention.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_turn/labels/schedule.hpp"

namespace vok_interact::interaction {

namespace {

// The stored task that waits on the question `id` (unanswered, unfinished), if any.
Result<std::optional<vok_orchestrate::record::TaskRecord>> siblings_waiting_on(
    const vok_store::Store& store, std::string_view id) {
  namespace record = vok_orchestrate::record;
  // The query narrows the stored tasks; the loop still checks the question id, the missing answer
  // and the unfinished state on each one.
  const auto stored = VOK_TRY(
      store.records().present_or_since(record::kTaskKind, "question", "question", "finished_ms",
                                       std::numeric_limits<std::uint64_t>::max()));
  for (record::TaskRecord& task : record::read_tasks(stored).records)
    if (task.question && task.question->id == id && !task.question->answer &&
        record::is_unfinished(task.state))
      return std::optional(std::move(task));
  // No match is an empty optional and not an error, so callers can tell "nothing waits" from a
  // failed read.
  return std::optional<record::TaskRecord>();
}

// Works on a copy because the caller's Vok is const and belongs to the open window.
vok_sdk::Vok following(const vok_sdk::Vok& vok) {
  vok_sdk::Vok copy = vok;
  copy.follow_current_model();
  return copy;
}

// The conversation stored under exactly `id` (never a prefix of a longer one), loaded.
Result<std::optional<Session>> stored_exactly(const vok_sdk::Vok& vok, std::string_view id) {
  // Asks the store for the id directly, where Siblings::open goes through session::open. Creation
  // by id relies on this: a near match would open some other chat in place of a new one.
  auto found = VOK_TRY(vok.engine()->store()->sessions().get(id));
  if (!found) return std::optional<Session>();
  auto record = VOK_TRY(vok_core::json::from_value<vok_runtime::session::SessionRecord>(*found));
  return std::optional<Session>(
      VOK_TRY(vok_runtime::session::load(*vok.engine(), std::move(record), true)));
}

// The stored conversation `id` of `project`, when there is one; another project's fails.
Result<std::optional<Session>> stored_chat(const vok_sdk::Vok& vok, std::string_view id,
                                           std::string_view project) {
  auto session = VOK_TRY(stored_exactly(vok, id));
  // This is an error and not an empty result, because open_new and open_new_model take an empty
  // result as leave to create a chat under this id.
  if (session && session->record.project.str() != project)
    return std::unexpected(
        InteractError(::fmt::format("the chat `{}` belongs to another project", id)));
  return session;
}

// Checked before a new conversation is stored, so a missing project leaves no record behind.
Status project_exists(const vok_sdk::Vok& vok, std::string_view project) {
  // A failed read returns the store's own error; the message below is for a project that is truly
  // absent.
  if (!VOK_TRY(vok.engine()->store()->projects().get(project)))
    return std::unexpected(InteractError("the session's project is gone"));
  return {};
}

// A stored conversation opened beside the window's: on the model it records, else on the
// current one with `model_ready` false.
Result<Interaction> open_as_stored(const Siblings& siblings, vok_sdk::Vok copy, Session session,
                                   std::shared_ptr<vok_runtime::approval::Approver> approver) {
  // A model that cannot be built does not stop the chat from opening. `copy` then keeps the router
  // it had, and the false goes into `model_ready`.
  const bool restored = restore_model(copy, session, siblings.provider);
  return siblings.open_session(std::move(copy), std::move(session), std::move(approver), restored);
}

}  // namespace

// Collects what a new window takes over from this one. The fixed orchestrator is handed on only
// when there is no set; with a set, open_session and project_orchestrator ask it for the one that
// belongs to the project.
Siblings Interaction::siblings() const {
  Siblings s{.pricing = impl_->pricing_,
             .info = impl_->info_,
             .vok = impl_->vok,
             .commands = impl_->commands_,
             .labelers = impl_->labelers,
             .status_sections = impl_->status_sections_,
             .keys = impl_->window.keys,
             .zone_cell = impl_->zone_cell_,
             .on_project_change = impl_->on_project_change_,
             .orchestrator = impl_->orchestrators ? nullptr : impl_->orchestrator,
             .orchestrators = impl_->orchestrators,
             .opener = impl_->opener_,
             .links = impl_->window.links,
             .harness_flag = impl_->harness_flag_,
             .trace_mode = impl_->trace_mode_,
             .provider = impl_->provider_};
  return s;
}

// Builds the window around a loaded session. The project is the one in the session's record, which
// need not be that of the window it was opened from. A missing project, or an orchestrator that
// cannot be had, fails the whole call.
Result<Interaction> Siblings::open_session(
    vok_sdk::Vok sibling_vok, Session session,
    std::shared_ptr<vok_runtime::approval::Approver> approver, bool model_ready) const {
  auto owner = VOK_TRY(sibling_vok.engine()->store()->projects().get(session.record.project.str()));
  if (!owner) return std::unexpected(InteractError("the session's project is gone"));
  // The arguments are moved away here, so the steps below go through `state` for the vok and the
  // project.
  Interaction ix(std::move(sibling_vok), std::move(*owner), std::move(session));
  Interaction::Impl& state = *ix.impl_;
  // session_approver returns null for a null approver, but the gate is made either way, so
  // summary() finds one.
  state.gate_ = std::make_shared<vok_runtime::approval::ApprovalGate>(
      session_approver(state.vok, std::move(approver), opener));
  state.pricing_ = pricing;
  state.info_ = info;
  state.commands_ = commands;
  state.labelers = labelers;
  state.status_sections_ = status_sections;
  state.window.keys = keys;
  state.window.links = links;
  // Replaces the cell the constructor made, so a zone set from one window is read by all its
  // siblings.
  state.zone_cell_ = zone_cell;
  state.on_project_change_ = on_project_change;
  // A fixed orchestrator belongs to one project: a sibling of another project gets none,
  // so its turns never reach a foreign project's work.
  if (orchestrator && orchestrator->project() == state.project.id.str())
    state.orchestrator = orchestrator;
  state.orchestrators = orchestrators;
  state.opener_ = opener;
  state.harness_flag_ = harness_flag;
  state.trace_mode_ = trace_mode;
  state.provider_ = provider;
  state.model_ready_ = model_ready;
  ix.conversation().refresh_names();
  // Ties the gate to the store and to this session's own project, as Orchestrators::get does for
  // its gates.
  state.gate_->keep_in(state.vok.engine()->store(), state.project.id.str());
  // With a set, its orchestrator for this project is used, made now if need be. Once the set is
  // closed, this fails for a project that has none yet.
  if (orchestrators) state.orchestrator = VOK_TRY(orchestrators->get(state.vok, state.project));
  return ix;
}

// With an id it opens a stored session and does not look at `project`; without one it starts a new
// session in `project`. Both then take the model recorded in the session, if there is one.
Result<Interaction> Siblings::open(
    std::optional<std::string_view> id, std::string_view project,
    std::shared_ptr<vok_runtime::approval::Approver> approver) const {
  vok_sdk::Vok copy = following(vok);
  std::optional<Session> session;
  if (id) {
    session = VOK_TRY(vok_runtime::session::open(*copy.engine(), *id));
    if (!session)
      return std::unexpected(InteractError(::fmt::format("no session matches `{}`", *id)));
  } else {
    session = VOK_TRY(copy.start_session(vok_core::ProjectId(project)));
  }
  return open_as_stored(*this, std::move(copy), std::move(*session), std::move(approver));
}

// Can be repeated with the same id: the first call creates the chat, later ones open the stored
// one with its recorded model. An id held by another project's chat is refused.
Result<Interaction> Siblings::open_new(
    std::string_view id, std::string_view project,
    std::shared_ptr<vok_runtime::approval::Approver> approver) const {
  vok_sdk::Vok copy = following(vok);
  if (auto stored = VOK_TRY(stored_chat(copy, id, project)))
    return open_as_stored(*this, std::move(copy), std::move(*stored), std::move(approver));
  VOK_TRY(project_exists(copy, project));
  Session session =
      VOK_TRY(copy.start_named_session(vok_core::ProjectId(project), vok_core::SessionId(id)));
  // A chat created just now skips restore_model, and `model_ready` keeps its default.
  return open_session(std::move(copy), std::move(session), std::move(approver));
}

// Like open_new, but on a router the caller has already built, so no recorded model is restored
// and the copy is not passed through following().
Result<Interaction> Siblings::open_new_model(
    std::string_view id, std::string_view project, std::string model,
    vok_runtime::router::ModelRouter router,
    std::shared_ptr<vok_runtime::approval::Approver> approver) const {
  // The chosen model is the application's current one from here on, as the model the person
  // picked last, whatever becomes of the chat.
  vok_sdk::Vok copy = vok;
  copy.set_router(std::move(router));
  std::optional<Session> session = VOK_TRY(stored_chat(copy, id, project));
  // The texts are compared as written: `ollama:llama3` and `ollama llama3` differ here although
  // model_spec can read both as the same pair. A stored chat with no recorded model is refused as
  // well.
  if (session && session->record.model != model)
    return std::unexpected(InteractError(::fmt::format("the chat `{}` uses another model", id)));
  if (!session) {
    VOK_TRY(project_exists(copy, project));
    session = VOK_TRY(copy.start_named_session(vok_core::ProjectId(project),
                                               vok_core::SessionId(id), std::move(model)));
  }
  return open_session(std::move(copy), std::move(*session), std::move(approver));
}

void Siblings::project_changed(const Project& project) const {
  if (on_project_change) (*on_project_change)(project);
}

// Asks the set when there is one, which may start the orchestrator. Otherwise the fixed one serves
// if it belongs to this project, and any other project gets an error.
Result<SharedOrchestrator> Siblings::project_orchestrator(std::string_view id) const {
  auto project = VOK_TRY(vok.engine()->store()->projects().get(id));
  if (!project) return std::unexpected(InteractError("project no longer exists"));
  if (orchestrators) return orchestrators->get(vok, *project);
  if (orchestrator && orchestrator->project() == project->id.str()) return orchestrator;
  return std::unexpected(InteractError("this project does not support agent conversations"));
}

// An unknown zone name clears the zone for all windows sharing the cell; the earlier value is not
// kept.
void Siblings::set_zone(std::optional<std::string> zone) const {
  if (zone && !vok_turn::labels::is_known_zone(*zone)) zone.reset();
  zone_cell->set(std::move(zone));
}

// The set takes precedence over the single orchestrator. With neither, the list is empty and the
// searches below simply find nothing.
std::vector<SharedOrchestrator> OrchestratorSet::list() const {
  if (orchestrators) return orchestrators->list();
  if (orchestrator) return {orchestrator};
  return {};
}

OrchEvents::Receiver OrchestratorSet::subscribe() const {
  if (orchestrators) return orchestrators->subscribe();
  if (orchestrator) return orchestrator->subscribe();
  // The sender goes at once: the receiver reads "closed" on its first read.
  return OrchEvents::channel(1).subscribe();
}

// Looks through the questions of the open orchestrators' teams and answers the first match. A
// question in a project whose orchestrator is not open is not found here; answer_with_engine
// covers that case.
Status OrchestratorSet::answer(std::string_view question, ApprovalDecision decision) const {
  for (const auto& o : list())
    for (const auto& t : o->team().questions())
      if (t.question && *t.question == question)
        return o->team().answer_question(t.task, question, decision);
  return std::unexpected(InteractError("that question is no longer waiting"));
}

// Keeps three outcomes apart: a failed read is an error, an unknown question is an empty optional,
// and a found one carries the run, project and digest that answer_with_engine needs to deliver the
// decision.
Result<std::optional<AutomationQuestion>> stored_automation_question(const vok_store::Store& store,
                                                                     std::string_view question) {
  auto found = vok_orchestrate::runs::find_question(store, question);
  if (!found) return std::unexpected(InteractError(found.error().message()));
  if (!*found) return std::optional<AutomationQuestion>();
  return std::optional<AutomationQuestion>(
      AutomationQuestion{.run = (*found)->run.id,
                         .project = (*found)->run.project,
                         .digest = (*found)->question.digest,
                         .decision = (*found)->question.decision,
                         .action = (*found)->question.action});
}

// Looks for the question in three places: among automation questions, then in the open teams, then
// in the stored tasks. An automation question is answered through its project's schedules, a task
// question through its team.
Status OrchestratorSet::answer_with_engine(const vok_store::Store& store, std::string_view question,
                                           ApprovalDecision decision) const {
  std::optional<AutomationQuestion> found;
  if (automation) found = VOK_TRY(automation(store, question));
  if (!found) {
    auto answered = answer(question, decision);
    // Stops on success, and also when there is no `open` function to reach other projects with.
    if (answered || !open) return answered;
    // A task of a project whose orchestrator is not open: the stored task that waits on it.
    const auto waiting = VOK_TRY(siblings_waiting_on(store, question));
    // Nothing stored waits on it either, so the error from the first search stands.
    if (!waiting) return answered;
    // Opening the project's orchestrator comes first because the answer is given through its team.
    const SharedOrchestrator opened = VOK_TRY(open(waiting->project));
    return opened->team().answer_question(waiting->id, question, decision);
  }
  // An automation question takes a decision for that one question, so the two wider grants are
  // refused before anything is recorded.
  if (decision == ApprovalDecision::AllowSession || decision == ApprovalDecision::AllowAlways)
    return std::unexpected(InteractError("this approval applies only to this question"));
  // Sending the stored decision again succeeds without reaching the schedules, so a repeated
  // answer does no harm. A different decision is refused and the first one stands.
  if (found->decision) {
    if (*found->decision == decision) return {};
    return std::unexpected(InteractError("this question already has another answer"));
  }
  // Only orchestrators already listed are tried; unlike for a task question, none is opened here.
  // The digest read with the question goes along with the answer.
  for (const auto& o : list())
    if (o->project() == found->project)
      return o->schedules().answer_automation_question(found->run, question, found->digest,
                                                       decision);
  return std::unexpected(InteractError("the original project's work is unavailable"));
}

// Finds the request behind a question, searching in the same order as answer_with_engine but
// without opening an orchestrator. An empty result means that nothing waits on it.
Result<std::optional<vok_runtime::approval::ApprovalRequest>> OrchestratorSet::asked(
    const vok_store::Store& store, std::string_view question) const {
  using Asked = std::optional<vok_runtime::approval::ApprovalRequest>;
  if (automation)
    if (auto found = VOK_TRY(automation(store, question))) return Asked(std::move(found->action));
  for (const auto& o : list())
    for (const auto& t : o->team().questions())
      if (t.question && *t.question == question)
        if (const auto task = o->team().task(t.task); task && task->question)
          return Asked(task->question->request);
  // `question` is set on any task returned here, because siblings_waiting_on matches on it.
  if (const auto waiting = VOK_TRY(siblings_waiting_on(store, question)))
    return Asked(waiting->question->request);
  return Asked();
}

}  // namespace vok_interact::interaction
