// The admission transaction; see transaction.hpp.
#include "vok_orchestrate/admit/transaction.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/automation/run_phase.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/record/general_work.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_orchestrate/schedule/receipt.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::admission {

namespace json = vok_core::json;
using record::TaskRecord;
using vok_runtime::session::SessionRecord;

namespace {

constexpr std::string_view kAdmissionRunKind = "automation_run";
constexpr std::string_view kAdmissionScopeKind = "session_execution_scope";
constexpr std::string_view kOtherItem = "this conversation belongs to another work item";

OrchError admission_refused(std::string text) {
  return OrchError::not_allowed(std::move(text));
}

Result<std::optional<Submission>> admission_stored(vok_store::records::RecordTransaction& tx,
                                                   std::string_view key) {
  const auto value = VOK_TRY(tx.get_record(kSubmissionKind, key));
  if (!value) return std::optional<Submission>();
  return VOK_TRY(json::from_value<Submission>(*value));
}

// The open tasks among the item's own, newest first, as (id, owner); each is read by its id.
Result<std::vector<std::pair<std::string, std::string>>> admission_open_tasks(
    vok_store::records::RecordTransaction& tx, const board::WorkItem& item) {
  std::vector<std::pair<std::string, std::string>> open;
  for (auto id = item.tasks.rbegin(); id != item.tasks.rend(); ++id) {
    const auto value = VOK_TRY(tx.get_record(record::kTaskKind, *id));
    if (!value) continue;
    const TaskRecord task = VOK_TRY(json::from_value<TaskRecord>(*value));
    if (record::is_unfinished(task.state)) open.emplace_back(task.id, task.owner);
  }
  return open;
}

// The project's first board in latest-first order (`board::latest_by_activity`, from its
// items' newest change in `activity`), or none when it has no board.
Result<std::optional<board::Board>> admission_latest_board(
    vok_store::records::RecordTransaction& tx,
    const std::map<std::string, std::uint64_t>& activity) {
  const auto values = VOK_TRY(tx.list_records(board::kBoardKind));
  if (values.empty()) return std::optional<board::Board>();
  std::vector<board::Board> boards;
  boards.reserve(values.size());
  for (const auto& value : values) boards.push_back(VOK_TRY(json::from_value<board::Board>(value)));
  return std::optional(std::move(board::latest_by_activity(std::move(boards), activity).front()));
}

// `id`, or while it names a stored record of `kind`, another drawn: board and item ids carry
// only 32 random bits.
Result<std::string> admission_free_id(vok_store::records::RecordTransaction& tx,
                                      std::string_view kind, std::string id,
                                      std::string_view prefix) {
  for (int tries = 0; tries < 16; ++tries) {
    // A record of another project under the id is refused by the read: taken too.
    const auto got = tx.get_record(kind, id);
    if (got && !*got) return id;
    id = board::draw_board_id(prefix);
  }
  return std::unexpected(admission_refused("no free id was found for the new work; try again"));
}

Result<SessionRecord> admission_read_session(const json::Value& value) {
  return VOK_TRY(json::from_value<SessionRecord>(value));
}

// The receipt number after the item's counter: 1 for the first.
Result<std::uint64_t> admission_next_sequence(vok_store::records::RecordTransaction& tx,
                                              std::string_view item) {
  const auto value = VOK_TRY(tx.get_record(kSequenceKind, item));
  if (!value) return 1;
  const auto last = value->is_object() ? value->find("last") : value->end();
  if (!value->is_object() || last == value->end() || !last->is_number_unsigned())
    return std::unexpected(admission_refused("the work receipt sequence is invalid"));
  const auto n = last->get<std::uint64_t>();
  if (n == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(admission_refused("the work receipt sequence limit was reached"));
  return n + 1;
}

}  // namespace

std::string draw_admitted_task_id() {
  std::string digits = vok_core::ids::random_uuid();
  std::erase(digits, '-');
  return "t-" + digits;
}

namespace {

// The schedule of an admitted occurrence, as stored, counts its run (see ScheduleOccurrence):
// it must still be the schedule the occurrence was prepared from, for the admission's agent;
// a timed one must be unpaused and due at its slot; its open executions must leave room; a
// timed "skip" one must not have come too late; and timed ones stop after repeated failures.
Result<schedule::ScheduleRecord> admit_count_occurrence(vok_store::records::RecordTransaction& tx,
                                                        const ScheduleOccurrence& o,
                                                        const std::string& task,
                                                        std::string_view agent) {
  auto stored = VOK_TRY(schedule::read_schedule(tx, o.schedule));
  if (!stored)
    return std::unexpected(admission_refused("the schedule was removed before admission"));
  schedule::ScheduleRecord& r = *stored;
  constexpr std::string_view kChanged = kOccurrenceChanged;
  if (r.version != o.version || r.target || r.agent != agent)
    return std::unexpected(admission_refused(std::string(kChanged)));
  if (o.timer && (r.paused || r.next_ms != o.slot))
    return std::unexpected(admission_refused(std::string(kChanged)));
  std::size_t open = 0;
  for (const json::Value& value :
       VOK_TRY(tx.queries().matching(record::kTaskKind, "schedule", r.id)))
    if (!record::is_finished(VOK_TRY(json::from_value<TaskRecord>(value)).state)) ++open;
  if (open > 1 || (open == 1 && !r.overlap))
    return std::unexpected(admission_refused("a previous scheduled execution is still open"));
  // The orchestrator's clock at the admission dates a manual run's receipt. Lateness and the
  // next slot are judged on it, but never before the occurrence was prepared.
  const std::uint64_t clock = o.admitted > 0 ? static_cast<std::uint64_t>(o.admitted) : 0;
  const std::uint64_t later = std::max(clock, o.now);
  if (o.timer && r.if_missed == schedule::IfMissed::skip && later > o.slot &&
      later - o.slot > kLatenessMs)
    return std::unexpected(admission_refused("the occurrence expired while preparing its model"));
  r.failures = o.failures;
  r.counted = o.counted;
  // The previous execution's end, counted once.
  if (r.last_task && r.last_task != r.counted)
    if (const auto last = VOK_TRY(tx.get_record(record::kTaskKind, *r.last_task))) {
      const TaskRecord previous = VOK_TRY(json::from_value<TaskRecord>(*last));
      if (record::is_finished(previous.state)) {
        r.counted = previous.id;
        if (previous.state != record::TaskState::Failed)
          r.failures = 0;
        else if (r.failures != std::numeric_limits<std::uint32_t>::max())
          ++r.failures;
      }
    }
  if (o.timer && r.failures > 2)
    return std::unexpected(admission_refused(
        "the previous executions failed repeatedly; review and resume this schedule"));
  r.admission_error.reset();
  r.admission_retry_ms.reset();
  r.admission_failures = 0;
  if (o.timer) r.admission_slot_ms.reset();
  if (r.runs != std::numeric_limits<std::uint32_t>::max()) ++r.runs;
  r.last_ms = o.now;
  r.last_task = task;
  if (o.timer) r.advance(o.slot, later, o.calendar);
  const schedule::ScheduleRecord written = VOK_TRY(schedule::raised(std::move(r)));
  VOK_TRY(tx.put_record(schedule::kScheduleKind, written.id, VOK_TRY(json::to_value(written))));
  if (o.client_key)
    VOK_TRY(schedule::insert_receipt(
        tx, tx.scope(),
        schedule::ScheduleRunReceipt{.schedule = o.schedule,
                                     .request = *o.client_key,
                                     .execution = task,
                                     .kind = schedule::ScheduleExecutionKind::task,
                                     .created_ms = clock}));
  return written;
}

// The reads the refusals need before anything is written: the admission's agent must still be
// stored as it was prepared, and every task the work waits on must be stored.
Status admission_check_inputs(vok_store::records::RecordTransaction& tx, const Prepared& in) {
  if (in.agent) {
    const auto value = VOK_TRY(tx.get_record(
        record::kAgentKind, record::AgentRecord::record_id(in.project, in.agent->name)));
    if (!value) return std::unexpected(OrchError(OrchError::UnknownAgent{in.agent->name}));
    const auto now = VOK_TRY(json::from_value<record::AgentRecord>(*value));
    if (now.state == record::AgentState::Terminated ||
        VOK_TRY(json::to_value(now.spec)) != VOK_TRY(json::to_value(in.agent->spec)))
      return std::unexpected(
          admission_refused("the agent changed; review it before submitting again"));
  }
  for (const std::string& after : in.spec.after)
    if (!VOK_TRY(tx.get_record(record::kTaskKind, after)))
      return std::unexpected(OrchError(OrchError::UnknownTask{after}));
  return {};
}

// The item the work goes to: the one the spec names, or a new one on the board with the newest
// activity (itself new when the project has none yet; both are written later).
struct AdmissionItem {
  std::optional<board::Board> new_board{};
  board::WorkItem item{};
  bool new_item = false;
};

Result<AdmissionItem> admission_item(vok_store::records::RecordTransaction& tx, const Prepared& in,
                                     const std::string& objective) {
  AdmissionItem out;
  if (in.spec.item) {
    const auto value = VOK_TRY(record::get_own_record(tx, board::kWorkKind, *in.spec.item));
    if (!value)
      return std::unexpected(admission_refused(fmt::format("no board item `{}`", *in.spec.item)));
    out.item = VOK_TRY(json::from_value<board::WorkItem>(*value));
    return out;
  }
  auto board = VOK_TRY(admission_latest_board(tx, in.activity));
  if (!board) {
    out.new_board = board::Board::make(in.project, "user", "Board", std::nullopt);
    out.new_board->id = VOK_TRY(admission_free_id(tx, board::kBoardKind, out.new_board->id, "b-"));
    board = out.new_board;
  }
  out.item = board::WorkItem::make(in.project, board->id, "user", objective);
  out.item.id = VOK_TRY(admission_free_id(tx, board::kWorkKind, out.item.id, "w-"));
  out.new_item = true;
  return out;
}

// Whether the item's automation execution still holds it.
Result<bool> admission_run_holds(vok_store::records::RecordTransaction& tx,
                                 const board::WorkItem& item) {
  if (!item.run) return false;
  const auto run = VOK_TRY(tx.get_record(kAdmissionRunKind, *item.run));
  if (!run) return std::unexpected(admission_refused("the automation execution is missing"));
  const auto phase = run->is_object() ? run->find("phase") : run->end();
  if (!run->is_object() || phase == run->end())
    return std::unexpected(OrchError(json::missing_field("phase")));
  return automation::is_active(VOK_TRY(json::from_value<automation::RunPhase>(*phase)));
}

// The conversation the work continues: the selected execution's, else the item's own. A
// schedule's occurrence continues none: each run answers in a conversation of its own.
Result<std::optional<std::string>> admission_continued(vok_store::records::RecordTransaction& tx,
                                                       const Prepared& in,
                                                       const board::WorkItem& item) {
  if (!in.selected) return in.occurrence ? std::nullopt : item.conversation;
  const auto earlier = VOK_TRY(admission_stored(tx, *in.selected));
  if (!earlier) return std::unexpected(admission_refused("the selected execution is unavailable"));
  if (earlier->receipt.work != item.id || earlier->target != in.target || earlier->receipt.parent)
    return std::unexpected(
        admission_refused("the selected execution belongs to another work item or target"));
  return earlier->receipt.conversation;
}

// The stored conversation the work continues, which must not be deleted.
Result<SessionRecord> admission_read_continued(vok_store::records::RecordTransaction& tx,
                                               const std::string& continued) {
  const auto value = VOK_TRY(tx.get_session(continued));
  if (!value)
    return std::unexpected(
        admission_refused("this work's conversation was deleted; start a new work item"));
  return VOK_TRY(admission_read_session(*value));
}

// Whether the conversation's current turn is General work's already.
Result<bool> admission_turn_taken(vok_store::records::RecordTransaction& tx,
                                  const SessionRecord& conversation) {
  const std::string slot = general::slot_id(conversation.id.str(), conversation.turn_count);
  return VOK_TRY(tx.get_record(general::kSlotKind, slot)).has_value();
}

// Whether an open task holds the item: any for General work; for an agent's task one of
// another agent (this agent's own do not).
Result<bool> admission_tasks_hold(vok_store::records::RecordTransaction& tx, const Prepared& in,
                                  const AdmissionItem& target) {
  if (target.new_item) return false;
  const auto open = VOK_TRY(admission_open_tasks(tx, target.item));
  if (!in.agent) return !open.empty();
  return std::ranges::any_of(open, [&](const auto& t) { return t.second != in.agent->name; });
}

// The work's conversation as written: made for the item when none continues, with a private
// execution context of its own and bound to the item.
Result<SessionRecord> admission_write_conversation(vok_store::records::RecordTransaction& tx,
                                                   const Prepared& in, board::WorkItem& item,
                                                   std::optional<SessionRecord> conversation) {
  if (!conversation) {
    SessionRecord made =
        SessionRecord::empty(vok_core::SessionId::create(), vok_core::ProjectId(in.project),
                             vok_runtime::session::CarryPolicy{}, in.model);
    made.title = record::clip(in.spec.objective, kTitleChars);
    made.work_item = item.id;
    VOK_TRY(tx.create_session(made.id.str(), VOK_TRY(json::to_value(made))));
    if (!item.conversation) item.conversation = made.id.str();
    conversation = std::move(made);
  }
  SessionRecord& conv = *conversation;
  bool changed = false;
  if (!conv.execution_scope) {
    const auto place = vok_core::project::Project::create(conv.title, "")
                           .with_parent(vok_core::ProjectId(in.project));
    VOK_TRY(tx.executions().create_project(place));
    json::Value scope = json::Value::object();
    scope["session"] = conv.id.str();
    scope["work"] = item.id;
    VOK_TRY(tx.insert_record(kAdmissionScopeKind, place.id.str(), scope));
    conv.execution_scope = place.id;
    changed = true;
  }
  if (!conv.work_item) {
    conv.work_item = item.id;
    changed = true;
  } else if (*conv.work_item != item.id) {
    return std::unexpected(admission_refused(std::string(kOtherItem)));
  }
  if (changed) VOK_TRY(tx.put_session(conv.id.str(), VOK_TRY(json::to_value(conv))));
  return std::move(conv);
}

// The admitted task of an agent's work, written queued in the work's conversation and context
// (an occurrence counted on its schedule, a claim stamped), and the item's step that started it.
Result<TaskRecord> admission_write_task(vok_store::records::RecordTransaction& tx,
                                        const Prepared& in, board::WorkItem& item,
                                        const SessionRecord& conv, const std::string& objective,
                                        std::optional<schedule::ScheduleRecord>& counted) {
  const record::AgentRecord& agent = *in.agent;
  const spec::Budget budget = in.spec.budget.value_or(spec::Budget{}).or_else(agent.spec.budget);
  std::vector<record::ArtifactRef> inputs;
  inputs.reserve(in.artifacts.size());
  for (const vok_core::Artifact& a : in.artifacts) inputs.push_back(record::ArtifactRef::of(a));
  TaskRecord made = TaskRecord::queued(draw_admitted_task_id(), in.project, agent.name, in.spec,
                                       record::Origin::external(), budget, std::move(inputs));
  made.item = item.id;
  made.images = in.images;
  made.conversation = conv.id.str();
  made.execution_scope = conv.execution_scope->str();
  made.submission = in.key;
  made.report_to.reset();
  if (in.occurrence) {
    made.report_to = in.occurrence->report_to;
    made.schedule = in.occurrence->schedule;
    made.slot = in.occurrence->slot;
    counted = VOK_TRY(admit_count_occurrence(tx, *in.occurrence, made.id, agent.name));
    // A keyed run is held by its receipt: the pruning of old runs keeps it.
    if (in.occurrence->client_key)
      made.handoff_key = VOK_TRY(schedule::manual_receipt_id(tx.scope(), in.occurrence->schedule,
                                                             *in.occurrence->client_key));
  }
  if (in.claim) core::stamp_claim(*in.claim, made);
  item.tasks.push_back(made.id);
  item.owner = agent.name;
  item.step(agent.name, fmt::format("started {}: {}", made.id, record::clip(objective, 100)));
  VOK_TRY(tx.insert_record(record::kTaskKind, made.id, VOK_TRY(json::to_value(made))));
  return made;
}

}  // namespace

Result<Admitted> admit_in_transaction(vok_store::records::RecordTransaction& tx,
                                      const Prepared& in) {
  // ---- reads and refusals: nothing is written before every busy answer is decided ----
  // A busy answer writes no item, so a conversation opened before it would be one nothing
  // points to: every retry of a busy request into an item without a conversation would leave
  // one more conversation and execution project behind, without bound.
  if (auto stored = VOK_TRY(admission_stored(tx, in.key))) {
    if (!in.occurrence) VOK_TRY(check(*stored, in.project, in.digest));
    return Admitted{.submission = std::move(*stored)};
  }
  VOK_TRY(admission_check_inputs(tx, in));
  const std::string objective(vok_core::text::trim_white_space(in.spec.objective));
  AdmissionItem target = VOK_TRY(admission_item(tx, in, objective));
  board::WorkItem& item = target.item;
  const Admitted busy{};
  if (VOK_TRY(admission_run_holds(tx, item))) return busy;
  const std::optional<std::string> continued = VOK_TRY(admission_continued(tx, in, item));
  std::optional<SessionRecord> conversation;
  if (continued) conversation = VOK_TRY(admission_read_continued(tx, *continued));
  // A request that could never be admitted is refused, not answered busy: waiting would not
  // change its answer.
  if (in.spec.report_to && (!continued || *in.spec.report_to != *continued))
    return std::unexpected(
        admission_refused("a work submission cannot report into another conversation"));
  if (conversation && conversation->work_item && *conversation->work_item != item.id)
    return std::unexpected(admission_refused(std::string(kOtherItem)));
  if (conversation && VOK_TRY(admission_turn_taken(tx, *conversation))) return busy;
  if (VOK_TRY(admission_tasks_hold(tx, in, target))) return busy;

  // ---- writes ----
  if (target.new_board)
    VOK_TRY(tx.insert_record(board::kBoardKind, target.new_board->id,
                             VOK_TRY(json::to_value(*target.new_board))));
  const SessionRecord conv =
      VOK_TRY(admission_write_conversation(tx, in, item, std::move(conversation)));
  WorkReceipt receipt{.id = in.key,
                      .project = in.project,
                      .origin = in.origin,
                      .request = in.request,
                      .digest = in.digest,
                      .conversation = conv.id.str(),
                      .work = item.id,
                      .task = std::nullopt,
                      .turn = std::nullopt,
                      .model = in.model,
                      .created_ms = 0,
                      .sequence = 0,
                      .parent = std::nullopt};
  std::optional<TaskRecord> task;
  std::optional<schedule::ScheduleRecord> counted;
  if (!in.agent) {
    const general::GeneralSlot slot{.receipt = in.key, .owner = std::nullopt};
    VOK_TRY(tx.insert_record(general::kSlotKind, general::slot_id(conv.id.str(), conv.turn_count),
                             VOK_TRY(json::to_value(slot))));
    receipt.turn = conv.turn_count;
  } else {
    task = VOK_TRY(admission_write_task(tx, in, item, conv, objective, counted));
    receipt.task = task->id;
  }
  item.state = board::WorkState::Doing;
  item.done_ms.reset();
  item.blocked.reset();

  const std::uint64_t sequence = VOK_TRY(admission_next_sequence(tx, item.id));
  receipt.sequence = sequence;
  json::Value counter = json::Value::object();
  counter["last"] = sequence;
  VOK_TRY(tx.put_record(kSequenceKind, item.id, counter));
  receipt.created_ms = record::now_ms();
  Submission submission{.receipt = std::move(receipt),
                        .target = in.target,
                        .spec = in.spec,
                        .artifacts = in.artifacts,
                        .rules = in.rules,
                        .agent = in.agent ? std::optional(in.agent->spec) : std::nullopt,
                        .images = in.images};
  VOK_TRY(tx.put_record(board::kWorkKind, item.id, VOK_TRY(json::to_value(item))));
  VOK_TRY(tx.insert_record(kSubmissionKind, in.key, VOK_TRY(json::to_value(submission))));
  return Admitted{.submission = std::move(submission),
                  .fresh = true,
                  .item = std::move(item),
                  .board = std::move(target.new_board),
                  .task = std::move(task),
                  .schedule = std::move(counted)};
}

}  // namespace vok_orchestrate::admission
