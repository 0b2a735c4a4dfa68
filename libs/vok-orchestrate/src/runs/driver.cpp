// The run driver, settlement, answers and recovery (see driver.hpp).
#include "vok_orchestrate/runs/driver.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/run_drivers.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/runs/attention.hpp"
#include "vok_orchestrate/runs/children.hpp"
#include "vok_orchestrate/runs/reports.hpp"
#include "vok_orchestrate/runs/run_guard.hpp"
#include "vok_orchestrate/runs/run_news.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/runs/step_agent.hpp"
#include "vok_orchestrate/runs/step_turn.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace json = vok_core::json;
using automation::Output;
using automation::Run;
using automation::RunPhase;
using automation::RunQuestion;
using automation::StepExecution;
using automation::StepPhase;
using vok_runtime::approval::ApprovalDecision;
using vok_store::records::RecordTransaction;

namespace {

constexpr std::string_view kQuestionIndexKind = "automation_question_index";
constexpr std::uint32_t kFailingRuns = 3;
constexpr std::string_view kTaskNeverStarted =
    "the parent execution ended before this task started";

// The index record of the run's question (see retain_question).
json::Value question_index(const Run& run, const RunQuestion& question) {
  json::Value index = json::Value::object();
  index["project"] = run.project;
  index["run"] = run.id;
  index["question"] = question.id;
  index["digest"] = question.digest;
  return index;
}

OrchError driver_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

// How a drive ended: settled (or refused to go on) or stopped with the core.
enum class Drive : std::uint8_t { settled, stopped };

Result<Run> driver_read(const core::Inner& core, std::string_view id) {
  auto run = VOK_TRY(stored_run(core, id));
  if (!run) return std::unexpected(unavailable());
  return std::move(*run);
}

// One pass's start: the run as stored, its completed steps published (those published before
// are left as they are), in one transaction.
Result<Run> pass_in(RecordTransaction& tx, core::Inner& core, Run run) {
  if (run.cancel_requested) return run;
  for (std::size_t i = 0; i < run.steps.size(); ++i)
    if (run.steps[i].phase == StepPhase::completed) VOK_TRY(publish_step_in(tx, core, run, i));
  return run;
}

Result<Run> driver_pass(core::Inner& core, std::string_view id) {
  return core.store().records().transact(core.project(), [&](RecordTransaction& tx) -> Result<Run> {
    const auto stored = VOK_TRY(tx.get_record(automation::kRunKind, id));
    if (!stored) return std::unexpected(unavailable());
    return pass_in(tx, core, VOK_TRY(json::from_value<Run>(*stored)));
  });
}

Result<Drive> driver_settle(core::Inner& core, std::string_view id, RunPhase phase) {
  VOK_TRY(finish_run(core, id, phase, std::nullopt));
  return Drive::settled;
}

// The step's output becomes its own and the run's, and the step is posted unless `posted` is
// false.
Status driver_completed(RecordTransaction& tx, const core::Inner& core, Run& run, std::size_t index,
                        const Output& output, bool posted = true) {
  if (index >= run.steps.size()) return std::unexpected(unavailable());
  run.steps[index].output = output;
  run.steps[index].phase = StepPhase::completed;
  run.output = output;
  if (!posted) return {};
  return publish_step_in(tx, core, run, index);  // completed and posted together
}

// The step's output becomes its own and the run's; the step is completed (and posted, unless
// `posted` is false).
Result<Run> driver_complete(core::Inner& core, std::string_view id, std::size_t index,
                            const Output& output, bool posted = true) {
  return change_run(core, id, [&](RecordTransaction& tx, Run& run) -> Status {
    return driver_completed(tx, core, run, index, output, posted);
  });
}

// Asks the approval step's question (once: a question asked before stays as it is).
Status driver_ask(core::Inner& core, std::string_view id, std::size_t index,
                  const std::string& title, const Output& shown) {
  VOK_TRY(change_run(core, id, [&](RecordTransaction& tx, Run& run) -> Status {
    if (index >= run.steps.size()) return std::unexpected(unavailable());
    StepExecution& step = run.steps[index];
    if (!step.question)
      step.question = VOK_TRY(RunQuestion::for_step(run.revision.digest, step.id, title, shown));
    VOK_TRY(retain_question(tx, run, *step.question));
    step.phase = StepPhase::waiting_approval;
    run.phase = RunPhase::waiting_approval;
    return {};
  }));
  return {};
}

// Completes the approval step with the values its question showed.
Status driver_approved(core::Inner& core, std::string_view id, std::size_t index) {
  VOK_TRY(change_run(core, id, [&](RecordTransaction& tx, Run& run) -> Status {
    if (index >= run.steps.size() || !run.steps[index].question)
      return std::unexpected(unavailable());
    StepExecution& step = run.steps[index];
    const RunQuestion& q = *step.question;
    const Output shown{.text = q.detail, .files = q.files};
    if (VOK_TRY(automation::approval_digest(run.revision.digest, step.id, shown)) != q.digest)
      return std::unexpected(driver_refused("the approved values changed"));
    step.output = shown;
    step.phase = StepPhase::completed;
    run.phase = RunPhase::running;
    return publish_step_in(tx, core, run, index);
  }));
  return {};
}

// The agent step: its frozen selection, then the general agent's turn or a named agent's task.
Result<Output> driver_agent_step(core::Inner& core, const std::shared_ptr<RunGuard>& guard,
                                 const Run& run, std::size_t index, const Output& input) {
  const StepExecution& step = run.steps[index];
  if (!run.selections.contains(step.id))
    return std::unexpected(driver_refused("the step's frozen model is missing"));
  const auto& action = std::get<automation::action::Agent>(run.revision.draft.steps[index].action);
  if (action.target.is_general()) return run_step_turn(core, guard, run, index, input);
  return run_step_task(core, run, index, input);
}

Result<Drive> driver_drive(core::Inner& core, const std::string& id) {
  const vok_os::sync::CancelToken& stop = core.run_drivers().stopping();
  // The run's guard, for the general agent: its step turns share it, and every pass begins
  // with its check, so a grant revoked or a fault recorded meanwhile ends the run there.
  const auto guard = std::make_shared<RunGuard>(arc(core), id, true);
  for (;;) {
    if (stop.cancelled()) return Drive::stopped;
    VOK_TRY(guard->ensure_current());
    const Run run = VOK_TRY(driver_pass(core, id));
    if (run.cancel_requested) return driver_settle(core, id, RunPhase::cancelled);
    const auto next = std::ranges::find_if(
        run.steps, [](const StepExecution& s) { return s.phase != StepPhase::completed; });
    if (next == run.steps.end()) return driver_settle(core, id, RunPhase::completed);
    const auto index = static_cast<std::size_t>(next - run.steps.begin());
    if (index >= run.revision.draft.steps.size()) return std::unexpected(unavailable());
    const automation::StepAction& action = run.revision.draft.steps[index].action;
    const auto& inputs = std::visit(
        [](const auto& a) -> const std::vector<automation::Binding>& { return a.inputs; }, action);
    const Output input = VOK_TRY(bound_input(core, run, index, inputs));

    if (std::holds_alternative<automation::action::Result>(action)) {
      // Also the last step: the next pass settles the run, after its guard check.
      VOK_TRY(driver_complete(core, id, index, input));
    } else if (const auto* approval = std::get_if<automation::action::Approval>(&action)) {
      const auto& asked = next->question;
      if (asked && asked->decision) {
        if (*asked->decision == ApprovalDecision::Deny)
          return driver_settle(core, id, RunPhase::cancelled);
        VOK_TRY(driver_approved(core, id, index));
      } else {
        VOK_TRY(driver_ask(core, id, index, approval->title, input));
        for (;;) {
          if (!wait_run_poll(stop)) return Drive::stopped;
          const Run now = VOK_TRY(driver_read(core, id));
          if (now.cancel_requested) return driver_settle(core, id, RunPhase::cancelled);
          if (index < now.steps.size() && now.steps[index].question &&
              now.steps[index].question->decision)
            break;
        }
        continue;  // the next pass takes the answer up
      }
    } else {
      const Output made = VOK_TRY(driver_agent_step(core, guard, run, index, input));
      // A fault the guard recorded during the step ends the run; the step's output stays.
      if (const auto fault = guard->fault()) {
        VOK_TRY(driver_complete(core, id, index, made, false));
        return std::unexpected(driver_refused(*fault));
      }
      VOK_TRY(driver_complete(core, id, index, made));
    }
  }
}

void driver_run(core::Inner& core, const std::string& id) {
  auto ended = driver_drive(core, id);
  // A settled run is final and keeps its owner until the release below, which only clears it.
  // A stop of the program ends the hold as any other end does: a run still running is
  // interrupted for the person to execute again (an error the stop caused is no failure of the
  // run), one waiting for the person goes on waiting without an owner.
  if (!ended && !core.stopping()) {
    const std::string text = ended.error().message();
    if (auto failed = finish_run(core, id, RunPhase::failed, text); !failed)
      vok_os::log::error(kRunsTarget, "could not retain automation failure",
                         {{"run", id}, {"error", text}, {"storage", failed.error().message()}});
  }
  release_run(core, id);
}

// ---- settlement ----

struct Settled {
  std::string automation{};
  board::WorkItem item{};
  std::vector<record::TaskRecord> closed{};  // the run's open tasks it closed, as written
  std::optional<schedule::ScheduleRecord> schedule{};
  bool reports = false;    // the run reports into a conversation (`prepare_report`)
  bool announced = false;  // the run's own event logged in the settlement's transaction
};

// The schedule that started the run counts its outcome once.
Result<std::optional<schedule::ScheduleRecord>> driver_schedule_settle(RecordTransaction& tx,
                                                                       const Run& run,
                                                                       std::uint64_t now) {
  std::optional<std::string> id;
  if (const auto* o = std::get_if<automation::origin::Schedule>(&run.origin)) id = o->schedule;
  if (const auto* o = std::get_if<automation::origin::ScheduleManual>(&run.origin))
    id = o->schedule;
  if (!id) return std::optional<schedule::ScheduleRecord>();
  auto found = VOK_TRY(schedule::read_schedule(tx, *id));
  if (!found || found->target != run.automation || found->last_task != run.id ||
      found->counted == run.id)
    return std::optional<schedule::ScheduleRecord>();
  found->counted = run.id;
  if (run.phase == RunPhase::completed) found->failures = 0;
  if (run.phase == RunPhase::failed && found->failures != std::numeric_limits<std::uint32_t>::max())
    ++found->failures;
  // Three failed runs in a row: the schedule pauses and its automation is switched off.
  if (found->failures >= kFailingRuns && !found->paused) {
    found->paused = true;
    found->next_ms.reset();
    auto def = VOK_TRY(automation::read_definition(tx, run.automation));
    if (!def) return std::unexpected(driver_refused("the automation is unavailable"));
    def->enabled = false;
    def->updated_ms = now;
    VOK_TRY(automation::put_definition(tx, *def));
  }
  schedule::ScheduleRecord raised = VOK_TRY(schedule::raised(std::move(*found)));
  VOK_TRY(tx.put_record(schedule::kScheduleKind, raised.id, VOK_TRY(json::to_value(raised))));
  return std::optional(std::move(raised));
}

Result<Settled> driver_settlement(RecordTransaction& tx, core::Inner& core, std::string_view id,
                                  RunPhase phase, const std::optional<std::string>& error) {
  Run run = VOK_TRY(automation::load_run(tx, id));
  if (!run.owner || !run.owner->is_ours(core.claimant().token))
    return std::unexpected(driver_refused(kNotOwner));
  const bool cancelled = run.cancel_requested;
  run.phase = cancelled ? RunPhase::cancelled : phase;
  run.error = cancelled ? std::nullopt : error;
  const auto running = std::ranges::find_if(
      run.steps, [](const StepExecution& s) { return s.phase == StepPhase::running; });
  if (running != run.steps.end()) {
    running->phase = cancelled ? StepPhase::cancelled : StepPhase::failed;
    running->error = run.error;
  }
  const std::uint64_t now = run_now(core);
  Settled out;
  out.automation = run.automation;
  for (const json::Value& value :
       VOK_TRY(tx.queries().matching(record::kTaskKind, "run", run.id))) {
    auto task = VOK_TRY(json::from_value<record::TaskRecord>(value));
    if (record::is_finished(task.state)) continue;
    if (task.execution_owner && task.pid &&
        vok_runtime::process::writer_alive(*task.pid, task.pid_start))
      continue;
    task.state =
        run.phase == RunPhase::cancelled ? record::TaskState::Cancelled : record::TaskState::Failed;
    task.error = run.error ? *run.error : std::string(kTaskNeverStarted);
    task.finished_ms = now;
    task.pid.reset();
    task.pid_start.reset();
    task.execution_owner.reset();
    VOK_TRY(tx.put_record(record::kTaskKind, task.id, VOK_TRY(json::to_value(task))));
    out.closed.push_back(std::move(task));
  }
  const auto stored = VOK_TRY(tx.get_record(board::kWorkKind, run.work));
  if (!stored) return std::unexpected(unavailable());
  out.item = VOK_TRY(json::from_value<board::WorkItem>(*stored));
  // Only the fields the run's end decides: no step is logged, as nobody moved the item.
  const bool completed = run.phase == RunPhase::completed;
  out.item.state = completed ? board::WorkState::Done : board::WorkState::Todo;
  out.item.done_ms = completed ? std::optional<std::uint64_t>(now) : std::nullopt;
  out.item.blocked = run.error;
  out.item.updated_ms = now;
  VOK_TRY(tx.put_record(board::kWorkKind, out.item.id, VOK_TRY(json::to_value(out.item))));
  VOK_TRY(prepare_report(tx, run));
  out.reports = run.revision.legacy && run.revision.legacy->report_to;
  out.schedule = VOK_TRY(driver_schedule_settle(tx, run, now));
  // The owner stays: the driver's hold ends with its release, which follows.
  VOK_TRY(automation::save_run(tx, run, now));
  return out;
}

// Where the question of `id` and `digest` is in the run; null when it is in none.
RunQuestion* driver_find_question(Run& run, std::string_view id, std::string_view digest) {
  for (StepExecution& step : run.steps)
    if (step.question && step.question->id == id && step.question->digest == digest)
      return &*step.question;
  for (auto& [key, question] : run.questions)
    if (question.id == id && question.digest == digest) return &question;
  return nullptr;
}

// One settlement of a joined batch: what it settles and what its part of the batch's
// transaction made of it.
struct Settling : core::RunTable::Joiner {
  Settling(std::string_view id, RunPhase phase, const std::optional<std::string>& error)
      : id(id), phase(phase), error(error) {}
  std::string_view id;
  RunPhase phase;
  const std::optional<std::string>& error;
  std::set<std::string> held{};  // the run's tasks this process holds, read before the order
  std::optional<Result<Settled>> made{};
  vok_store::records::CommitTicket durable{};  // the batch's commit, synced after the orders
};

// The batch's settlements in its one transaction, each in a part of its own that a refusal
// undoes alone, with the events they log.
Status settle_batch(RecordTransaction& tx, core::Inner& core, const std::vector<Settling*>& batch,
                    core::TransactionEvents& news) {
  std::vector<event::EventKind> kinds;
  for (Settling* s : batch) {
    s->made = tx.part([&]() -> Result<Settled> {
      return driver_settlement(tx, core, s->id, s->phase, s->error);
    });
    if (!*s->made) continue;
    Settled& made = **s->made;
    kinds.emplace_back(event::kind::Work{.item = made.item, .by = "user"});
    // A run with nothing to do after its commit (no task of it held here to cancel, no
    // schedule to put into the table, no report to post) is announced in the same commit; any
    // other once that is done, as a listener reads it all done.
    made.announced = s->held.empty() && !made.schedule && !made.reports;
    if (made.announced)
      kinds.emplace_back(
          event::kind::Automation{.automation = made.automation, .run = std::string(s->id)});
  }
  VOK_TRY(core.run_table().batch_checked(batch.size()));
  VOK_TRY(news.log(tx, std::move(kinds)));
  return {};
}

// Starts the driver of a run this runtime took.
void driver_start(core::Inner& core, std::string_view id) {
  const bool started = core.run_drivers().spawn(
      [handle = arc(core), run = std::string(id)] { driver_run(*handle, run); });
  if (!started) release_run(core, id);  // the core is stopping: the hold ends at once
}

}  // namespace

Result<Run> execute_run(core::Inner& core, std::string_view id) {
  Claimed claimed = VOK_TRY(claim_run(core, id));
  if (claimed.taken) driver_start(core, id);
  return std::move(claimed.run);
}

Status finish_run(core::Inner& core, std::string_view id, RunPhase phase,
                  std::optional<std::string> error) {
  Settling me(id, phase, error);
  for (const record::TaskRecord& task : core.tasks().all())
    if (task.run == id) me.held.insert(task.id);
  // The settlements queued at once (a start's recovery settles its runs together) share one
  // transaction, each in a part of its own that a refusal undoes alone: one commit per batch,
  // which a kill loses or keeps whole, and no event of a batch before its commit.
  core.run_table().joined(
      me, kSettledTogether, [&](std::span<core::RunTable::Joiner* const> joined) {
        std::vector<Settling*> batch;
        batch.reserve(joined.size());
        for (core::RunTable::Joiner* j : joined) batch.push_back(static_cast<Settling*>(j));
        // The schedules' commit order first, as the lock order has it: a schedule the batch
        // settles goes into the state in the batch's section.
        auto schedule_order = core.schedule_table().lock();
        // Nobody waits for a settlement: the admissions waiting for the commit order go first.
        const Status done = core.run_table().after_waiting([&]() -> Status {
          // The state is held across the transaction and until memory matches it: no holder
          // of it sees a task the batch closed in the store still open here. The work table's
          // commit order comes before it, as the lock order has it.
          return core.work().in_order([&]() -> Status {
            return core.live().commit([&](core::LiveTable::Mirror& mirror) -> Status {
              // Logged in the settlements' own transaction (one commit while the orders are
              // held, as every admission of the project waits for them) and sent in the items'
              // commit order: a change of an item committed after its settlement is announced
              // after it.
              core::TransactionEvents news(core);
              // Its sync is made once the orders and the store's lock are let go, so that the
              // admissions queued behind them do not wait on the disk for it.
              vok_store::records::CommitTicket durable;
              VOK_TRY(core.store().records().transact_unsynced(
                  core.project(), durable, [&](RecordTransaction& tx) -> Status {
                    return settle_batch(tx, core, batch, news);
                  }));
              for (Settling* s : batch) {
                s->durable = durable;
                if (!*s->made) continue;
                Settled& made = **s->made;
                mirror.put_item(made.item);
                // The tasks it closed end here as they were written: whoever waits for one
                // hears of its end.
                for (record::TaskRecord& task : made.closed) mirror.close_task(std::move(task));
                if (made.schedule) (void)mirror.put_schedule(*made.schedule);
              }
              core.run_table().batch_committed();
              news.send();
              return {};
            });
          });
        });
        // A batch that did not commit settled none of its runs.
        if (!done)
          for (Settling* s : batch)
            if (!s->made || *s->made) s->made = std::unexpected(done.error());
      });
  if (!*me.made) return std::unexpected(std::move(*me.made).error());
  // Durable before anything after the settlement is done or told.
  if (auto synced = core.store().records().sync(me.durable); !synced)
    return std::unexpected(OrchError(std::move(synced).error()));
  const Settled* settled = &**me.made;
  cancel_run_tasks(core, id);
  if (auto delivered = deliver_reports(core); !delivered)
    vok_os::log::error(kRunsTarget, "could not settle automation result delivery",
                       {{"run", std::string(id)}, {"error", delivered.error().message()}});
  if (!settled->announced)
    core.events().emit(
        event::kind::Automation{.automation = settled->automation, .run = std::string(id)});
  return {};
}

Status retain_question(RecordTransaction& tx, const Run& run, const RunQuestion& question) {
  const auto stored = VOK_TRY(tx.get_record(kQuestionIndexKind, question.id));
  if (!stored) {
    VOK_TRY(tx.insert_record(kQuestionIndexKind, question.id, question_index(run, question)));
    return {};
  }
  // Read as any reader of the index reads it (an object or the four texts in order); only what
  // it names counts.
  const QuestionIndex read = VOK_TRY(read_question_index(*stored));
  if (read != QuestionIndex{.project = run.project,
                            .run = run.id,
                            .question = question.id,
                            .digest = question.digest})
    return std::unexpected(driver_refused("the retained approval changed identity"));
  return {};
}

Result<Run> answer_question(core::Inner& core, std::string_view run_id, std::string_view question,
                            std::string_view digest, ApprovalDecision decision,
                            const AnswerCheck& verify) {
  if (decision != ApprovalDecision::AllowOnce && decision != ApprovalDecision::Deny)
    return std::unexpected(driver_refused("an execution approval applies only to this question"));
  Run answered = VOK_TRY(
      core.store().records().transact(core.project(), [&](RecordTransaction& tx) -> Result<Run> {
        Run run = VOK_TRY(automation::load_run(tx, run_id));
        RunQuestion* found = driver_find_question(run, question, digest);
        if (found == nullptr)
          return std::unexpected(
              driver_refused("the approval changed; reload it before answering"));
        VOK_TRY(retain_question(tx, run, *found));
        if (found->decision) {
          if (*found->decision == decision) return run;
          return std::unexpected(driver_refused("this question already has another answer"));
        }
        if (run.phase != RunPhase::waiting_approval || run.cancel_requested)
          return std::unexpected(
              driver_refused("this execution is no longer waiting for an answer"));
        if (found->action && verify) VOK_TRY(verify(tx, run, *found));
        found->decision = decision;
        VOK_TRY(automation::save_run(tx, run, run_now(core)));
        return run;
      }));
  core.events().emit(
      event::kind::Automation{.automation = answered.automation, .run = answered.id});
  if (answered.owner && answered.owner->is_live()) return answered;
  VOK_TRY(execute_run(core, run_id));
  return answered;
}

Result<Run> cancel_run(core::Inner& core, std::string_view id) {
  struct Cancelled {
    Run run;
    std::optional<board::WorkItem> item{};
  };
  std::optional<Cancelled> done;
  VOK_TRY(core.run_table().in_order([&]() -> Status {
    return core.work().in_order([&]() -> Status {
      done = VOK_TRY(core.store().records().transact(
          core.project(), [&](RecordTransaction& tx) -> Result<Cancelled> {
            Run run = VOK_TRY(automation::load_run(tx, id));
            if (!automation::is_active(run.phase)) return Cancelled{.run = std::move(run)};
            run.cancel_requested = true;
            if (run.owner && run.owner->is_live()) {
              VOK_TRY(automation::save_run(tx, run, run_now(core)));
              return Cancelled{.run = std::move(run)};
            }
            run.phase = RunPhase::cancelled;
            run.owner.reset();
            const auto stored = VOK_TRY(tx.get_record(board::kWorkKind, run.work));
            if (!stored) return std::unexpected(unavailable());
            auto item = VOK_TRY(json::from_value<board::WorkItem>(*stored));
            item.state = board::WorkState::Todo;
            item.done_ms.reset();
            item.blocked.reset();
            item.updated_ms = run_now(core);
            VOK_TRY(tx.put_record(board::kWorkKind, item.id, VOK_TRY(json::to_value(item))));
            VOK_TRY(automation::save_run(tx, run, run_now(core)));
            return Cancelled{.run = std::move(run), .item = std::move(item)};
          }));
      if (done->item) {
        core.work().put_item(*done->item);
        core.events().emit(event::kind::Work{.item = *done->item, .by = "user"});
      }
      core.events().emit(
          event::kind::Automation{.automation = done->run.automation, .run = done->run.id});
      return {};
    });
  }));
  return std::move(done->run);
}

Status recover_runs(core::Inner& core) {
  // The drivers it starts drive once it returns: their passes would take the store between its
  // claims, and every claim would wait for them.
  const core::RunDrivers::Hold held = core.run_drivers().hold();
  std::optional<std::string> cursor;
  for (;;) {
    // A page of the open runs, read in one transaction; each is then executed as any request
    // executes it, its claim in a transaction of its own.
    auto page = VOK_TRY(core.store().records().transact(
        core.project(), [&](RecordTransaction& tx) -> Result<std::vector<std::string>> {
          std::vector<std::string> ids;
          const auto found = VOK_TRY(tx.queries().states_after(
              automation::kRunKind, "phase", open_phases(),
              cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, kRecoveryPage));
          for (const json::Value& value : found)
            ids.push_back(VOK_TRY(json::from_value<Run>(value)).id);
          return ids;
        }));
    if (page.empty()) return {};
    cursor = page.back();
    for (const std::string& id : page) VOK_TRY(execute_run(core, id));
  }
}

}  // namespace vok_orchestrate::runs
