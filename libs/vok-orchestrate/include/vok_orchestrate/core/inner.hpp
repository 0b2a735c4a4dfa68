// Inner: the orchestrator core of one project. It holds the links to the store and the model
// lanes, the capacity limits, the live feed of events and its tables: the runtime state of
// every agent and task of the project with the messages between the agents, the schedules, the
// boards and the work items (`LiveTable`, under the one state mutex; the schedules reached
// through `ScheduleTable`, the boards and items through `WorkTable`), and the automations' and
// runs' commit order (`RunTable`). Every operation of the orchestrator reads and changes that
// state through the core; the handle callers hold is a shared pointer to it (`Handle`), and
// every task driver holds one for as long as it runs.
//
// Lock order, wherever more than one is held (no other order is ever taken):
//
//   agent execution lock -> creation lock -> a task's `slots` -> account permit
//     -> orchestrator permit;
//   message store order -> state mutex;
//   schedule lock -> the schedules' commit order -> the run table's commit order
//     -> the work table's commit order -> state mutex -> steering queue -> save order
//     -> event queue -> store connection -> BEGIN IMMEDIATE.
//
// The state mutex is the live table's (`LiveTable`: the agents' and tasks' entries, the
// message edges, the schedules, the boards and the work items), a plain mutex held only for
// short sections: never across a wait for a permit, a lock, a model or a person; the store
// transactions and event sends under it are the ones the component's README names (the
// schedules' and the work table's commit orders are held across theirs, the state mutex only
// to put what they committed). Only the core's own sources take it for a section (`lock`); the
// rest of the component goes through the tables' operations. The chat-wait list is never held
// with the state mutex, and no holder of the creation lock ever waits for an agent execution
// lock.
//
// Changes to a task are made on the live copy under the state mutex and saved afterwards from
// a copy, in one save order per task: every change counts up the task's version, and a copy
// is written only when it is newer than the one stored (an older copy saved late never
// overwrites a newer one). Saves of open states that fail are logged; a failed save of a final
// state is tried once more and then returned to the caller.
//
// Events: `emit` logs an event in the project's stream and in the trace stream of every task
// it concerns (one transaction, shared by the events emitted at the same time; the store
// scrubs credentials from everything it keeps), then sends it on the live feed, in the log's
// order whichever emitter logged the batch (`Events::emit_all`). An append that
// fails is not tried again: its event goes out with `seq` 0 and a warning is logged. The logs
// are bounded per project (see `Retention`).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/rules/rule_set.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_model/resilience/retry_policy.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/folder_locks.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/ownership.hpp"
#include "vok_orchestrate/core/run_drivers.hpp"
#include "vok_orchestrate/core/run_table.hpp"
#include "vok_orchestrate/core/schedule_table.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_orchestrate/core/work_table.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/event/event_kind.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/graph/nodes.hpp"
#include "vok_orchestrate/names/names.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/mail.hpp"
#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/record/step.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/semaphore.hpp"
#include "vok_os/sync/watch.hpp"
#include "vok_runtime/agent/per_agent.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_runtime/steer/steering.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::profile {
struct AgentProfile;
}  // namespace vok_runtime::profile

namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_orchestrate::event {
struct LoggedForm;
}  // namespace vok_orchestrate::event

namespace vok_orchestrate::testing {
struct SaveOrderAccess;
}  // namespace vok_orchestrate::testing

namespace vok_orchestrate::core {

class Tasks;
class Agents;
class Events;
class Owners;
class Runs;
class Chats;
class Turns;
class Waits;
class Loading;
class Control;
class Steps;

namespace worker {
class Worker;
class Workers;
}  // namespace worker

// The live feed: every event emitted, as it was logged (`seq` 0 for one the log refused).
using Published = std::variant<event::OrchEvent>;
using Feed = vok_os::sync::Broadcast<Published>;

// The live feed's slots; a receiver further behind is told how many it missed.
inline constexpr std::size_t kFeedSlots = 1024;

// How much of its event log a project keeps. The project's stream keeps its newest `events`
// events and none older than `age_ms`; the trace of a finished task goes once the task is
// not among the newest `finished_tasks` finished ones or finished longer ago than `age_ms`.
// The traces of open tasks are kept whole. Without the bound the log would grow by every
// turn event for the life of the project, gigabytes in a year of steady use, and every read
// of the events from their start would read it all. A task's trace is a stream of its own,
// so one task's trace is read without reading the whole project's history.
struct Retention {
  std::uint64_t events = 200'000;
  std::uint64_t age_ms = 30ULL * 24 * 60 * 60 * 1000;
  std::uint64_t finished_tasks = 2'000;
};

// A profile an agent spec may name (`profile_name`), with its one-line summary.
struct NamedProfile {
  std::string name;
  std::string summary;
  std::shared_ptr<const vok_runtime::profile::AgentProfile> profile;
};

// Registers `profile` at the end of `profiles`, after removing every entry of its name (the
// others keep their order).
void register_profile(std::vector<NamedProfile>& profiles, NamedProfile profile);

// A service that keeps something per agent or per conversation thread of one (the web tool,
// a browser, a computer): the facade's per-agent services. A task's turn gets their tools for
// its owner key (`turn_tools`); the owner is released when that thread's lane ends.
using PerAgent = vok_runtime::agent::PerAgent;

// The bounds of an agent's inbox: past either, the oldest mails go and a note at its head
// says how many went. Mail never expires, so without them a sender that keeps sending (a
// paired device through `message_agent` among them) would grow the agent's record, its
// memory and every save of it without end.
struct InboxBounds {
  std::size_t mails = 200;
  std::size_t bytes = 256 * 1024;  // texts and contexts together
};

// Keeps `inbox` within `bounds`: the oldest mails go, and a note from "?" at its head says
// how many went.
void bound_inbox(std::vector<record::Mail>& inbox, const InboxBounds& bounds);

// One message to an agent (see `Chats::send_with_context`).
struct Letter {
  std::string from;
  std::string to;
  std::string text;
  std::optional<std::string> task{};  // the sender's task
  std::string context{};
  std::optional<std::string> thread{};  // a conversation of the recipient
};

// A task's driver: runs the task to its end and hands its outcome to `Steps::finish`. Started
// by `Runs::start` on a thread of its own with a strong handle, the task id and the lease,
// which it owns and gives back with `Owners::give_back` when it ends.
using Driver = std::function<void(Handle core, std::string task, std::optional<ExecutionLease>)>;

// How a task's turn runs unless its task or its agent says otherwise: the facade's settings
// for turns (its step limit, its context budget, how many actions it preloads, whether it
// shows the loaded actions, how it retries failed model calls, whether it plans and whether a
// critic revises a failed answer).
struct TurnLimits {
  std::uint64_t max_steps = 40;
  std::optional<std::uint32_t> context_budget{};  // none: derived from the model per request
  std::uint64_t preload = 2;                      // best-matching actions loaded at the start
  bool ready_list = true;                         // show the list of loaded actions
  vok_model::resilience::RetryPolicy retry{};     // retries of model calls
  bool planner = false;
  bool critic = true;
};

struct CoreSettings {
  EngineHandle engine;  // the store is reached through it
  std::string project{};
  Driver driver;
  std::shared_ptr<ModelResolver> models{};  // none: every account has capacity `capacity`
  std::size_t capacity = 8;                 // tasks of the orchestrator running at once
  Retention retention{};
  std::vector<NamedProfile> profiles{};  // in the order they are offered
  std::vector<std::shared_ptr<PerAgent>> per_agent{};
  InboxBounds inbox{};
  // The tool patterns of the project's default agent: an agent a client creates gets no tool
  // beyond them.
  std::vector<std::string> default_tools = spec::AgentSpec::all_tools();
  // The gate every change of a task's turn is asked through; none: the turns have none.
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate{};
  // The profile of an agent whose spec names none; none: the runtime's defaults.
  std::shared_ptr<const vok_runtime::profile::AgentProfile> profile{};
  // The catalog of external agent programs; none: no worker spec names a program.
  std::shared_ptr<const worker::Workers> workers{};
  // The time now and the computer's zone as the schedules read them; none: the wall clock
  // and the computer's own zone.
  std::function<vok_core::schedule::Calendar()> calendar{};
  TurnLimits turns{};
};

// The idle sweeper of a core's model lanes: a thread that holds only a weak handle on the
// core; dropping it stops the thread and waits for it.
class Sweeper {
 public:
  Sweeper(vok_os::sync::CancelToken stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  Sweeper(Sweeper&&) noexcept = default;
  Sweeper& operator=(Sweeper&&) = delete;
  ~Sweeper() {
    if (!thread_.joinable()) return;  // moved from
    stop_.cancel();
    thread_.join();
  }

 private:
  vok_os::sync::CancelToken stop_;
  std::thread thread_;
};

// What a dependency wait ended with.
struct Cancelled {};
using DependencyOutcome = std::variant<record::TaskRecord, OrchError, Cancelled>;
enum class SuspensionOutcome : std::uint8_t { Changed, Cancelled, Time };

class Inner : public std::enable_shared_from_this<Inner> {
 public:
  // A new core: takes the project's schedule lock; fails when the store root cannot be made
  // canonical.
  static Result<Handle> make(CoreSettings settings);
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  ~Inner();

  const std::string& project() const { return claimant_.project; }
  const Claimant& claimant() const { return claimant_; }
  const vok_store::Store& store() const { return claimant_.store(); }
  const EngineHandle& engine() const { return claimant_.engine; }

  // The core's tables: the agents' and tasks' live entries and the messages between the
  // project's agents in the order they were sent, behind the state mutex
  // (`core/live_table.hpp`), and the boards and work items as last committed with their
  // commit order.
  LiveTable& live() const { return live_; }
  WorkTable& work() { return work_; }
  // The project's schedules as last stored (`core/schedule_table.hpp`), and the calendar
  // (time now and the computer's zone) they are read with.
  ScheduleTable& schedule_table() const { return schedules_; }
  // The threads driving the project's automation runs (`core/run_drivers.hpp`).
  const RunDrivers& run_drivers() const { return run_drivers_; }
  // The commit order of the project's automations and runs (`core/run_table.hpp`).
  RunTable& run_table() const { return run_table_; }
  // Whether the program is stopping (its engine asked to stop, the core shut down or its run
  // drivers stopped): work cut short now is left as a killed process leaves it, for the next
  // start, not settled as the person's stop.
  bool stopping() const;

  // The core's roles, each a light view over the core with the operations of one concern
  // (defined in the header named with it; every operation takes the locks it needs itself).
  Tasks tasks() const;    // core/tasks.hpp
  Agents agents() const;  // core/agents.hpp
  Events events() const;  // core/events.hpp
  Owners owners() const;  // core/owners.hpp
  Runs runs() const;      // core/runs.hpp
  Chats chats() const;    // core/chats.hpp
  Turns turns() const;    // core/turns.hpp
  Waits waits() const;    // core/waits.hpp

 private:
  friend class Tasks;
  friend class Agents;
  friend class Events;
  friend class TransactionEvents;
  friend class Owners;
  friend class Runs;
  friend class Chats;
  friend class Turns;
  friend class Waits;
  friend class core::Loading;
  friend class core::Control;
  friend class core::Steps;
  friend struct testing::SaveOrderAccess;  // the component's tests hold the save order
  using Locked = LiveTable::Locked;

  explicit Inner(CoreSettings settings, std::shared_ptr<std::mutex> schedule_lock);
  // Logs the events in one batch (twice at most); the number each got, or none. `turn` is the
  // caller's turn to send them (see `sending_`), none when nothing was logged.
  std::vector<std::optional<std::uint64_t>> log_events(std::span<const event::OrchEvent> events,
                                                       std::optional<std::uint64_t>& turn);
  void prune_traces_of(const std::vector<std::string>& tasks);
  // The time before which events go.
  vok_core::time::DateTime oldest_kept() const;
  // Writes the copy unless a newer one is stored; the save order's mutex is held.
  Status write_task(const record::TaskRecord& task, std::uint64_t version);

  // The agent's thread of a task record (see `task_thread`), given its owner's conversation.
  static std::optional<std::string> record_thread(const record::TaskRecord& task,
                                                  const std::optional<std::string>& session);
  // The first failure of agent creation's spec checks.
  Status check_spec(const spec::AgentSpec& spec) const;
  // What `finish` does for the agent of a settled task: its running list and counters, its
  // state, and the report to the chat that asked.
  void settle_for_agent(const record::TaskRecord& done);

  Claimant claimant_;
  Driver driver_;
  std::vector<NamedProfile> profiles_;
  std::vector<std::shared_ptr<PerAgent>> per_agent_;
  InboxBounds inbox_;
  std::vector<std::string> default_tools_;
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate_;
  std::shared_ptr<const vok_runtime::profile::AgentProfile> base_profile_;
  TurnLimits turns_;
  // The chat turns waiting for a task: (task, conversation), never held with the state mutex.
  std::mutex chat_waits_mutex_;
  std::vector<std::pair<std::string, std::string>> chat_waits_;
  std::shared_ptr<ModelResolver> models_;
  std::size_t limit_;
  Retention retention_;
  std::shared_ptr<std::mutex> schedule_lock_;
  vok_os::sync::Mutex<> creation_lock_;
  vok_os::sync::Semaphore capacity_;
  Feed::Sender events_;

  mutable LiveTable live_;

  // The save order: the newest version of each task written to the store.
  std::mutex saves_mutex_;
  std::unordered_map<std::string, std::uint64_t> saved_;
  // The agents' saves, one at a time (`Agents::save_agent`); taken before the state mutex.
  std::mutex agent_saves_mutex_;

  std::mutex accounts_mutex_;
  std::map<std::string, vok_os::sync::Semaphore, std::less<>> account_slots_;

  // Events waiting to be logged, and whether an emitter is logging a batch now.
  struct Appending {
    const event::LoggedForm* form;
    std::optional<std::uint64_t> seq{};
    std::string error{};
    bool done = false;
  };
  std::mutex appends_mutex_;
  std::condition_variable appends_done_;
  std::vector<Appending*> appends_;
  bool appending_ = false;
  // The feed's send order. An emitter draws the next turn as its events are queued, which is
  // the order the log numbers them in, and sends them only in its turn: another emitter may
  // log them in its batch and go on to send its own first. Guarded by `appends_mutex_`.
  std::uint64_t next_turn_ = 0;
  std::uint64_t sending_ = 0;  // the turn that sends now
  std::condition_variable turn_done_;

  std::atomic<std::uint64_t> logged_{0};
  // Counts `n` more logged events; every so often the project's stream is trimmed.
  void count_logged(std::size_t n);
  std::atomic<std::uint64_t> finished_{0};
  std::mutex pruned_mutex_;
  std::set<std::string> pruned_traces_;

  // The drivers running now and their threads; shared with them, so that a driver says it
  // ended after it let go of its handle on the core. Ended threads are joined by the next
  // driver to end, by the next start, by wait_drivers and at the end: once a burst of tasks
  // is over, at most the thread of the driver that ended last is left to join, whatever the
  // burst's size.
  struct Drivers {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t count = 0;
    std::unordered_map<std::thread::id, std::jthread> threads;
    std::vector<std::thread::id> ended;  // of threads whose driver returned
    Drivers() = default;
    Drivers(const Drivers&) = delete;
    Drivers& operator=(const Drivers&) = delete;
    ~Drivers();
    // The ended threads, for joining outside the lock (held by the caller).
    std::vector<std::jthread> take_ended();
  };
  std::shared_ptr<Drivers> drivers_ = std::make_shared<Drivers>();

  std::shared_ptr<const worker::Workers> workers_;
  FolderLocks folder_locks_;
  WorkTable work_;
  // The store order of the messages between agents: held by a sender from keeping its edge
  // (in the state) until its record is stored, since the store lists records in the order
  // they were first written and a reload keeps the edges in the state's order.
  std::mutex message_order_;
  mutable ScheduleTable schedules_;
  RunDrivers run_drivers_;
  mutable RunTable run_table_;
  // Cancelled by `shut_down`: the core stops as a stopping engine does.
  vok_os::sync::CancelToken shutting_down_;
};

// A new strong handle on `core`; ends the process if the core is gone (it cannot be while one
// of its operations runs).
Handle arc(Inner& core);

// The graph's node of one task: its record's fields, the paths of its pictures, what it waits
// for without the "@" markers, its elapsed time (until `now_ms` while it runs), its result
// clipped to 600 characters, and its question only while unanswered.
graph::TaskNode task_node(const TaskRt& task, std::uint64_t now_ms);
// The graph's node of one agent. Its session is the snapshot of its main lane ("{project}/
// {name}") among `lanes`, else the one `models` keeps for it.
graph::AgentNode agent_node(const AgentRt& agent, std::string_view project,
                            const std::vector<vok_model::session::SessionSnapshot>& lanes,
                            const ModelResolver* models);

// A permit of `slots`, or none when `cancel` fires first.
std::optional<vok_os::sync::Semaphore::Permit> acquire_permit(
    const vok_os::sync::CancelToken& cancel, vok_os::sync::Semaphore& slots);
// A thread's model lane: "{project}/{agent}/thread/{thread}".
std::string thread_lane(std::string_view project, std::string_view agent, std::string_view thread);
// The action of the first change made since `since_ms` that a stop cut short: still running
// with no live process, or marked interrupted by recovery. None when the calls cannot be read.
std::optional<std::string> change_cut_short(const vok_store::Store& store, std::string_view project,
                                            std::uint64_t since_ms);

// The text kept in a parked task's `waiting_on`: "your answer" when "@answer" is among the
// entries, "tasks {ids}" for the others, joined by "; ".
std::string waiting_text(const std::vector<std::string>& entries);

}  // namespace vok_orchestrate::core
