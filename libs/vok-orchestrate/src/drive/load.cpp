// Loading the project's records into a new core and settling what a stopped process left:
// `Loading::load`, `Loading::take_recovering`; see inner.hpp.
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/board/work_data.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/work_table.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/general/settle.hpp"
#include "vok_orchestrate/record/general_work.hpp"
#include "vok_orchestrate/record/lifecycle.hpp"
#include "vok_orchestrate/record/message.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/cancel/stopping.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;
using record::AgentRecord;
using record::TaskRecord;
using record::TaskState;

namespace {

constexpr std::string_view kLoadTarget = "vok_orchestrate::orchestrator";
constexpr std::string_view kLoadWorkResultKind = "orch_work_result";
constexpr std::string_view kOrphanText = "cancelled: the task that delegated it had ended";

// Every stored record of `kind` in the project that reads as `T`, read from its stored text
// straight into the record (no JSON tree is built on the way: a project's load reads every
// board item, and the address line of a served start waits for it); the others are logged
// and left where they are.
template <class T>
Result<std::vector<T>> load_readable(const vok_store::Store& store, std::string_view kind,
                                     std::string_view project) {
  const auto texts = VOK_TRY(store.record_texts().list(kind, project));
  std::vector<T> out;
  out.reserve(texts.size());
  for (const auto& [id, text] : texts) {
    auto read = json::from_text<T>(text);
    if (!read) {
      vok_os::log::warn(kLoadTarget,
                        fmt::format("a stored record does not read: {}", read.error().message()),
                        {{"kind", std::string(kind)}, {"id", id}});
      continue;
    }
    out.push_back(std::move(*read));
  }
  return out;
}

// Items whose board is gone move onto a board that exists, in one transaction. The table
// loaded a moment ago tells whether any is: a project whose items all have their boards (every
// project but one whose boards went missing) takes no write transaction and reads its items
// once, however many it has.
Status load_repair_boards(Inner& core) {
  if (!core.work().has_lost_items()) return {};
  return core::transact_work(
      core,
      [&](vok_store::records::RecordTransaction&, board::WorkData& data,
          board::WorkEvents&) -> Status { return data.repair_boards(core.project()); });
}

// Whether a failure of the load's follow-up is a record that does not read: such a failure is
// logged and the load goes on (a project is not refused whole over one damaged record); any
// other fails the load.
Status load_past_unreadable(Status done, std::string_view what, std::string_view key = {},
                            std::string value = {}) {
  if (done || !done.error().is<OrchError::Json>()) return done;
  const std::string text = fmt::format("{}: {}", what, done.error().message());
  if (key.empty())
    vok_os::log::warn(kLoadTarget, text);
  else
    vok_os::log::warn(kLoadTarget, text, {{key, std::move(value)}});
  return {};
}

// General work that ended while no process was there to settle it (no retained result yet)
// is settled now; work that has not ended is left to its turn.
Status load_settle_general_work(Inner& core) {
  const auto submissions = VOK_TRY(load_readable<admission::Submission>(
      core.store(), admission::kSubmissionKind, core.project()));
  for (const admission::Submission& s : submissions) {
    if (!s.target.is_general()) continue;
    if (VOK_TRY(core.store().records().get(general::kResultKind, s.receipt.id))) continue;
    auto settled = general::settle_general_work(core, s.receipt.id);
    VOK_TRY(load_past_unreadable(settled ? Status{} : Status(std::unexpected(settled.error())),
                                 "could not settle General work", "receipt", s.receipt.id));
  }
  return {};
}

// What loading found to do once the state is filled.
struct LoadFound {
  std::vector<std::string> resumable;  // the tasks made resumable, in load order
  std::vector<TaskRecord> cut_short;   // the tasks the load settled: saved, announced, reported
  std::vector<std::string> late;       // finished tasks whose report into a chat is still due
  // Leases reserved for tasks that turned out final or cut short: released when loading ends.
  std::vector<ExecutionLease> spare;
};

// Agents: a running task comes back only while a live process holds it.
Status load_agent_entries(const Inner& core, State& state) {
  const vok_store::Store& db = core.store();
  auto agents = VOK_TRY(record::load_agents(db, core.project()));
  for (AgentRecord& stored : agents.records) {
    AgentRecord agent = VOK_TRY(recovered_agent(db, std::move(stored)));
    std::string name = agent.name;
    state.agents.try_emplace(std::move(name), std::move(agent));
  }
  return {};
}

// Whether an open task is left as it is: a task of an automation run, one another live process
// holds, or admitted work this process holds no lease for.
bool load_leaves_alone(const TaskRecord& task, bool leased) {
  if (task.run) return true;
  if (task.submission) return !leased;
  const auto own = static_cast<std::uint32_t>(::getpid());
  return task.pid && *task.pid != own && holder_alive(*task.pid, task.pid_start, task.id);
}

// How a task's entry comes back.
struct LoadEntry {
  bool settled = false;
  bool interrupted = false;
};

// An open task the stopped process left: its unfinished calls are marked stopped, the attempt's
// decisions carried, and it fails when its mutating call was cut short (with the action named);
// otherwise it waits for its answer, stays suspended, or is queued to go on.
LoadEntry load_put_back(const Inner& core, const State& state, TaskRecord& task, bool saved_result,
                        LoadFound& found) {
  LoadEntry entry;
  const TaskState before = task.state;
  const bool asked = task.question && !task.question->answer;
  auto owner = state.agents.find(task.owner);
  std::optional<std::string> cut;
  if (owner != state.agents.end() && !saved_result && task.started_ms && !asked)
    cut = change_cut_short(core.store(), owner->second.record.scope, *task.started_ms);
  record::put_back(task);
  if (cut) {
    task.state = TaskState::Failed;
    task.error = record::cut_short_error(*cut);
    task.waiting_on.reset();
    task.question.reset();
    task.finished_ms = record::now_ms();
    found.cut_short.push_back(task);
    entry.settled = true;
  } else {
    found.resumable.push_back(task.id);
    entry.interrupted = before != TaskState::Pending && task.attempts > 0;
  }
  return entry;
}

// One stored task into the state: left alone, settled as failed, or made resumable; with
// `resume`, admitted work is reserved for this process first.
Status load_task(const Inner& core, State& state, TaskRecord task, bool resume, LoadFound& found) {
  bool saved_result = false;
  std::optional<ExecutionLease> lease;
  if (task.submission && task.state != TaskState::Done)
    saved_result = VOK_TRY(core.store().records().get(kLoadWorkResultKind, task.id)).has_value();
  if (resume && !task.run && task.submission &&
      (!record::is_finished(task.state) || saved_result)) {
    Reservation reserved = VOK_TRY(core.owners().reserve_execution(task.id));
    task = std::move(reserved.task);
    lease = std::move(reserved.lease);
  }
  LoadEntry entry{.settled = record::is_finished(task.state)};
  if (entry.settled) {
    if (task.report_to && !task.reported &&
        (task.state == TaskState::Done || task.state == TaskState::Failed))
      found.late.push_back(task.id);
  } else {
    task.reported = false;
    if (!load_leaves_alone(task, lease.has_value()))
      entry = load_put_back(core, state, task, saved_result, found);
  }
  if (entry.settled && lease) {
    found.spare.push_back(*std::move(lease));
    lease.reset();
  }
  std::string id = task.id;
  auto [at, made] = state.tasks.try_emplace(std::move(id), std::move(task));
  if (!made) return {};
  at->second.lease = std::move(lease);
  at->second.interrupted = entry.interrupted;
  return {};
}

// A delegated task whose parent ended without success was to be cancelled with it; a stop in
// between leaves it open, and it is closed now instead of asking or running.
void load_close_orphans(State& state, LoadFound& found) {
  std::erase_if(found.resumable, [&](const std::string& id) {
    TaskRt& rt = state.tasks.at(id);
    if (!rt.record.parent) return false;
    const auto parent = state.tasks.find(*rt.record.parent);
    if (parent == state.tasks.end() || !record::is_finished(parent->second.record.state) ||
        parent->second.record.state == TaskState::Done)
      return false;
    record::settle(rt.record, TaskState::Cancelled, std::nullopt, std::string(kOrphanText),
                   record::now_ms());
    if (rt.lease) {
      found.spare.push_back(*std::move(rt.lease));
      rt.lease.reset();
    }
    rt.interrupted = false;
    rt.final_tx.send(true);
    found.cut_short.push_back(rt.record);
    return true;
  });
}

// Whether the schedule still has something to do: it starts automation runs, has a next run,
// is paused, or its latest task is still open.
bool load_schedule_lives(const State& state, const schedule::ScheduleRecord& s) {
  if (s.target || s.next_ms || s.paused) return true;
  if (!s.last_task) return false;
  const auto task = state.tasks.find(*s.last_task);
  return task != state.tasks.end() && !record::is_finished(task->second.record.state);
}

// The schedules read at load: those kept for the schedule table (with the ones that do not
// read), and the spent ones, to delete.
struct LoadSchedules {
  record::Loaded<schedule::ScheduleRecord> kept;
  std::vector<schedule::ScheduleRecord> spent;
};

// The core's tables: the messages between agents in the order they were stored, the schedules
// (one that does not read is listed as such and the others kept, but for the spent ones, which
// are answered for deletion; the schedule table takes them after the state mutex is let go, as
// the lock order has it), the work board.
Result<LoadSchedules> load_tables(Inner& core, State& state) {
  const vok_store::Store& db = core.store();
  for (record::MessageRecord& m :
       VOK_TRY(load_readable<record::MessageRecord>(db, record::kMessageKind, core.project())))
    state.messages.push_back(
        graph::MessageEdge{std::move(m.from), std::move(m.to), std::move(m.task), m.at_ms});
  LoadSchedules schedules;
  {
    record::Loaded<schedule::ScheduleRecord> read =
        VOK_TRY(schedule::load_schedules(db, core.project()));
    for (schedule::ScheduleRecord& s : read.records)
      (load_schedule_lives(state, s) ? schedules.kept.records : schedules.spent)
          .push_back(std::move(s));
    schedules.kept.unreadable = std::move(read.unreadable);
  }
  for (board::Board& b :
       VOK_TRY(load_readable<board::Board>(db, board::kBoardKind, core.project())))
    state.boards.insert_or_assign(b.id, b);
  for (board::WorkItem& item :
       VOK_TRY(load_readable<board::WorkItem>(db, board::kWorkKind, core.project())))
    state.items.keep(std::move(item));
  return schedules;
}

// The spent schedules deleted, each only as it was read (a failed delete is left: the next
// start finds it spent again).
void load_drop_spent(const Inner& core, const std::vector<schedule::ScheduleRecord>& spent) {
  if (spent.empty()) return;
  const auto drop = [&](vok_store::records::RecordTransaction& tx) -> Status {
    // One changed meanwhile (or gone) keeps its record; the others go all the same.
    for (const schedule::ScheduleRecord& s : spent) (void)schedule::remove_unchanged(tx, s);
    return {};
  };
  (void)core.store().records().transact(core.project(), drop);
}

// The tasks the load settled, each in turn: saved, announced finished, its work item following
// its end, and reported back to whoever asked for it.
Status load_announce_settled(Inner& core, const std::vector<TaskRecord>& cut_short) {
  for (const TaskRecord& task : cut_short) {
    std::uint64_t version = 0;
    {
      auto state = core.live().lock();
      if (auto it = state->tasks.find(task.id); it != state->tasks.end())
        version = ++it->second.version;
    }
    (void)core.tasks().save_task(task, version);  // a failure is logged there
    core.events().emit(event::kind::TaskFinished{.task = task.id,
                                                 .state = task.state,
                                                 .result = std::nullopt,
                                                 .error = task.error,
                                                 .usage = task.usage,
                                                 .run_ms = task.run_ms});
    VOK_TRY(load_past_unreadable(admission::work_follows(core, task),
                                 "the work item did not follow its task's end", "task", task.id));
    core.chats().report_back(task);
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> Loading::load(bool resume) {
  LoadFound found;
  LoadSchedules schedules;
  {
    auto state = core_.live_.lock();
    VOK_TRY(load_agent_entries(core_, *state));
    // Tasks: each left alone, settled as failed, or made resumable.
    auto tasks = VOK_TRY(record::load_tasks(core_.store(), core_.project()));
    for (TaskRecord& task : tasks.records)
      VOK_TRY(load_task(core_, *state, std::move(task), resume, found));
    load_close_orphans(*state, found);
    schedules = VOK_TRY(load_tables(core_, *state));
  }
  // The work board's lost items reattached, still in the record pass: a board change, in the
  // work table's commit order, which comes before the state mutex.
  VOK_TRY(load_past_unreadable(load_repair_boards(core_), "could not repair the work board"));
  core_.schedule_table().replace(std::move(schedules.kept.records),
                                 std::move(schedules.kept.unreadable));
  load_drop_spent(core_, schedules.spent);

  // The resumable tasks as settled, in one transaction.
  {
    std::vector<std::pair<TaskRecord, std::uint64_t>> copies;
    {
      auto state = core_.live_.lock();
      copies.reserve(found.resumable.size());
      for (const std::string& id : found.resumable)
        if (auto it = state->tasks.find(id); it != state->tasks.end())
          copies.emplace_back(it->second.record, ++it->second.version);
    }
    if (auto saved = save_tasks(copies); !saved)
      vok_os::log::warn(kLoadTarget, fmt::format("could not save the recovered tasks: {}",
                                                 saved.error().message()));
  }

  VOK_TRY(load_announce_settled(core_, found.cut_short));
  for (const std::string& id : found.late) core_.chats().report_late(id);
  VOK_TRY(load_settle_general_work(core_));
  return std::move(found.resumable);
}

Status Loading::save_tasks(const std::vector<std::pair<TaskRecord, std::uint64_t>>& copies) {
  std::lock_guard held(core_.saves_mutex_);
  std::vector<vok_store::RecordEntry> entries;
  entries.reserve(copies.size());
  for (const auto& [task, version] : copies) {
    auto found = core_.saved_.find(task.id);
    if (found != core_.saved_.end() && found->second >= version)
      continue;  // a newer copy is stored
    entries.push_back(vok_store::RecordEntry{.kind = std::string(record::kTaskKind),
                                             .id = task.id,
                                             .scope = core_.project(),
                                             .value = VOK_TRY(json::to_value(task))});
  }
  if (entries.empty()) return {};
  VOK_TRY(core_.store().records().put_all(entries));
  for (const auto& [task, version] : copies) {
    std::uint64_t& saved = core_.saved_[task.id];
    saved = std::max(saved, version);
  }
  return {};
}

Status Loading::reserve_all(const std::vector<std::string>& tasks) {
  auto state = core_.live_.lock();
  std::vector<std::string> wanted;
  for (const std::string& id : tasks)
    if (auto it = state->tasks.find(id); it != state->tasks.end() && !it->second.lease)
      wanted.push_back(id);
  if (wanted.empty()) return {};
  // The save order is held across the reservations, as `start` holds it across its own.
  std::lock_guard saves(core_.saves_mutex_);
  std::vector<Reservation> reserved = VOK_TRY(reserve_executions(core_.claimant_, wanted));
  for (Reservation& r : reserved) {
    auto it = state->tasks.find(r.task.id);
    if (it == state->tasks.end() || !r.lease) continue;  // not reserved: start asks again
    TaskRt& rt = it->second;
    rt.record = std::move(r.task);
    std::uint64_t& saved = core_.saved_[rt.record.id];
    saved = std::max(saved, ++rt.version);
    if (rt.record.attempts != 0) rt.interrupted = true;
    rt.final_tx.send(record::is_finished(rt.record.state));
    rt.lease = std::move(r.lease);
  }
  return {};
}

void Loading::shut_down(const std::vector<std::string>& tasks) {
  core_.shutting_down_.cancel();
  for (const std::string& id : tasks) core_.tasks().stop(id, stop::Shutdown{});
}

vok_os::sync::CancelToken Loading::stop_token() const {
  return vok_os::sync::CancelToken::any_of({core_.claimant_.engine->stopping()->token().sync(),
                                            core_.shutting_down_, core_.run_drivers_.stopping()});
}

bool Loading::take_recovering(std::string_view task) {
  auto state = core_.live_.lock();
  auto it = state->tasks.find(std::string(task));
  if (it == state->tasks.end()) return false;
  return std::exchange(it->second.interrupted, false);
}

std::vector<std::string> Loading::restart(const std::vector<std::string>& resumable) {
  Inner& core = core_;
  std::vector<std::string> claim;
  {
    auto state = core.live().lock();
    for (const std::string& id : resumable)
      if (auto it = state->tasks.find(id);
          it != state->tasks.end() && state->agents.contains(it->second.record.owner))
        claim.push_back(id);
  }
  // One transaction claims them all; a task it could not claim is asked again by its start.
  if (auto claimed = reserve_all(claim); !claimed)
    vok_os::log::warn(kLoadTarget, fmt::format("could not reserve the recovered tasks: {}",
                                               claimed.error().message()));
  std::vector<std::string> started;
  for (const std::string& id : resumable) {
    bool known_owner = false;
    bool asked = false;
    {
      auto state = core.live().lock();
      auto it = state->tasks.find(id);
      if (it == state->tasks.end()) continue;
      const TaskRecord& task = it->second.record;
      known_owner = state->agents.contains(task.owner);
      asked = task.question && !task.question->answer;
    }
    if (!known_owner) {
      // Failed on a thread of its own: the others do not wait for its settlement.
      core.runs().in_background([id](Handle me) {
        (void)Steps{*me}.finish(
            id, Final{.error = std::string(kAgentGoneText), .state = TaskState::Failed});
      });
      continue;
    }
    // Announced just before its own start, unless it waits for its answer.
    if (!asked) core.events().emit(event::kind::TaskQueued{id, "continues after a restart"});
    if (auto run = core.runs().start(id); !run) {
      vok_os::log::error(kLoadTarget, "could not recover work execution",
                         {{"task", id}, {"error", run.error().message()}});
      continue;
    }
    started.push_back(id);
  }
  return started;
}

}  // namespace vok_orchestrate::core
