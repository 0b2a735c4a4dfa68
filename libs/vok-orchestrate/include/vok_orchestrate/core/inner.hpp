// Inner: the orchestrator core of one project. It holds the links to the store and the model
// lanes, the capacity limits, the live feed of events and its tables: the runtime state of
// every agent and task of the project (`LiveTable`, under the state mutex), the boards and
// work items (`WorkTable`) and the messages between agents (`MessageTable`). Every operation of the
// orchestrator reads and changes that state through the core; the handle callers hold is a shared
// pointer to it
// (`Handle`), and every task driver holds one for as long as it runs.
//
// Lock order, wherever more than one is held (no other order is ever taken):
//
//   agent execution lock -> creation lock -> a task's `slots` -> account permit
//     -> orchestrator permit;
//   schedule lock -> state mutex -> steering queue -> save order -> the work table's commit order
//     -> event queue -> store connection -> BEGIN IMMEDIATE.
//
// The state mutex is the live table's (`LiveTable`, the agents' and tasks' entries), a plain
// mutex held only for short sections: never across a wait for a permit, a lock, a model or a
// person; the store transactions and event sends under it are the ones the component's README
// names (the work and message tables lock on their own). Only the core's own sources take it for a
// section (`lock`); the rest of the component goes through the table's operations. The chat-wait
// list is never held with the state mutex, and no holder of the creation lock ever waits for an
// agent execution lock.
//
// Changes to a task are made on the live copy under the state mutex and saved afterwards from
// a copy, in one save order per task: every change counts up the task's version, and a copy
// is written only when it is newer than the one stored (an older copy saved late never
// overwrites a newer one). Saves of open states that fail are logged; a failed save of a final
// state is tried once more and then returned to the caller.
//
// Events: `emit` logs an event in the project's stream and in the trace stream of every task
// it concerns (one transaction, shared by the events emitted at the same time; the store
// scrubs credentials from everything it keeps), then sends it on the live feed. An append that
// fails is tried once more; when it fails again the event goes out with `seq` 0 followed by a
// `Resync` notice, so that views reload from the log instead of keeping an event nobody can read
// back. The logs are bounded per project (see `Retention`).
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
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/folder_locks.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/message_table.hpp"
#include "vok_orchestrate/core/ownership.hpp"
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

namespace vok_orchestrate::core {

namespace worker {
class Worker;
class Workers;
}  // namespace worker

// The live feed: every event emitted, and a notice when an event could not be logged.
struct Resync {
  std::string reason;
};
using Published = std::variant<event::OrchEvent, Resync>;
using Feed = vok_os::sync::Broadcast<Published>;

// The live feed's slots; a receiver further behind is told how many it missed.
inline constexpr std::size_t kFeedSlots = 1024;

// How much of its event log a project keeps. The project's stream keeps its newest `events`
// events and none older than `age_ms`; the trace of a finished task goes once the task is
// not among the newest `finished_tasks` finished ones or finished longer ago than `age_ms`.
// The traces of open tasks are kept whole.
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
// says how many went.
struct InboxBounds {
  std::size_t mails = 200;
  std::size_t bytes = 256 * 1024;  // texts and contexts together
};

// Keeps `inbox` within `bounds`: the oldest mails go, and a note from "?" at its head says
// how many went.
void bound_inbox(std::vector<record::Mail>& inbox, const InboxBounds& bounds);

// One message to an agent (see `Inner::send_with_context`).
struct Letter {
  std::string from;
  std::string to;
  std::string text;
  std::optional<std::string> task{};  // the sender's task
  std::string context{};
  std::optional<std::string> thread{};  // a conversation of the recipient
};

// A task's driver: runs the task to its end and hands its outcome to `Inner::finish`. Started
// by `Inner::start` on a thread of its own with a strong handle, the task id and the lease,
// which it owns and gives back with `Inner::give_back` when it ends.
using Driver = std::function<void(Handle core, std::string task, std::optional<ExecutionLease>)>;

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

  // A new strong handle; ends the process if the core is gone (it cannot be while one of its
  // operations runs).
  Handle arc();

  const std::string& project() const { return claimant_.project; }
  const std::string& instance() const { return claimant_.token; }
  const Claimant& claimant() const { return claimant_; }
  const vok_store::Store& store() const { return claimant_.store(); }
  const std::shared_ptr<std::mutex>& schedule_lock() const { return schedule_lock_; }
  // The orchestrator-wide creation lock (one-shot submissions, agent creation, group changes).
  vok_os::sync::Mutex<>& creation_lock() { return creation_lock_; }
  vok_os::sync::Semaphore& capacity() { return capacity_; }
  std::size_t limit() const { return limit_; }

  // ---- the state mutex ----
  // The agents' and tasks' live entries (`core/live_table.hpp`); `lock` is their whole state,
  // for the core's own sections.
  using Locked = LiveTable::Locked;
  Locked lock() const { return live_.lock(); }
  LiveTable& live() const { return live_; }

  // ---- entries (admission, delegation and loading make them) ----
  // Adds the task's runtime entry; an entry of that id already there is kept (false).
  bool add_task(record::TaskRecord task);
  bool add_agent(record::AgentRecord agent);

  // ---- loading and recovery ----
  // Fills the state from the store, once, before the core is handed out, and settles what a
  // stopped process left: a task another live process holds (or of an automation run) is left
  // as it is; an open task whose mutating call was cut short fails with the action named; any
  // other open task is resumed (waiting for "your answer", staying suspended, or queued to
  // continue after a restart). With `resume`, admitted tasks are reserved for this process
  // first. An agent keeps only the running tasks a live process holds. Answers the resumable
  // task ids in load order.
  Result<std::vector<std::string>> load(bool resume);
  // Whether the task continues interrupted work: the first call after loading or a fresh
  // reservation says so, later ones answer false.
  bool take_recovering(std::string_view task);
  // Reserves, in one transaction, every task of `tasks` that holds no lease yet, and keeps
  // the leases in their entries for `start` (as `start` keeps a reservation of its own).
  Status reserve_all(const std::vector<std::string>& tasks);
  // Writes the copies newer than the ones stored, all in one transaction.
  Status save_tasks(const std::vector<std::pair<record::TaskRecord, std::uint64_t>>& copies);
  // Stops the tasks as a shutdown of this core does: from now on a stopped turn without a
  // recorded request reads as Shutdown (its task is left to the next process).
  void shut_down(const std::vector<std::string>& tasks);

  // ---- reads: copies, never the live records ----
  std::optional<record::TaskRecord> task(std::string_view id) const;
  std::optional<record::AgentRecord> agent(std::string_view name) const;
  // Sorted by (created_ms, id) and (created_ms, name).
  std::vector<record::TaskRecord> tasks() const;
  std::vector<record::AgentRecord> agents() const;

  // ---- events ----
  void emit(event::EventKind kind);
  // Emits the events in order, logged together (one commit).
  void emit_all(std::vector<event::EventKind> kinds);
  Result<std::vector<event::OrchEvent>> events_after(std::uint64_t after,
                                                     std::uint64_t limit) const;
  // The logged events that concern `task`, ascending, read from the task's own trace.
  Result<std::vector<event::OrchEvent>> task_trace(std::string_view task) const;
  Feed::Receiver subscribe() const;
  // Applies the retention to the project's stream and to the traces of finished tasks.
  // Runs on its own after every 256 finished tasks and every 4096 logged events.
  Status prune_events();

  // ---- execution ownership ----
  Result<Reservation> reserve_execution(std::string_view task);
  Result<std::shared_ptr<AgentLock>> agent_execution_lock(std::string_view agent,
                                                          std::string_view lane);
  Status require_agent_control(std::string_view agent);
  Status require_execution_control(std::string_view task);
  // Gives a driver's lease back: the live record forgets the claim first, so no later save
  // of it writes the claim again.
  void give_back(std::optional<ExecutionLease> lease);

  // ---- start and queueing ----
  // Hands the task to its driver, with the lease kept in its entry or one reserved now (under
  // the state mutex). No lease: the task is executed elsewhere or needs no run; nothing starts.
  Status start(std::string_view task);
  // Records that the open task waits (pending, queued, waiting, suspended) and why, and
  // announces it; the same state and reason again changes nothing. A task that is final, or
  // missing, is left alone.
  void queued(std::string_view task, record::TaskState state, std::string reason);
  // Applies `change` to the live record, saves the copy and answers it; none for a missing
  // task.
  std::optional<record::TaskRecord> update_task(
      std::string_view task, const std::function<void(record::TaskRecord&)>& change);
  // Remembers a person's decision on an approval of the task (one per call key, stamped with
  // the current attempt, not carried); a request that asks each time is never remembered.
  void decided(std::string_view task, const vok_runtime::approval::ApprovalRequest& request,
               vok_runtime::approval::ApprovalDecision decision);
  // Writes a copy taken at `version` unless a newer one is stored; see the header comment.
  Status save_task(const record::TaskRecord& task, std::uint64_t version);

  // ---- stopping and final outcomes ----
  // Records why the open task must stop (the first request wins; Cancel overrides the others)
  // and fires its cancel token.
  void stop(std::string_view task, Stop why);
  // Stops the task, then its descendants (parents before children).
  void cancel_tree(std::string_view task, Stop why);
  // The first stop of a live task for a passed limit: announces it and fails the tree.
  void limit(std::string_view task, std::string text);
  std::optional<Stop> stop_reason(std::string_view task) const;
  // Why a cancelled turn ended: the recorded request, else Shutdown while the engine stops,
  // else Cancel.
  Stop stopped(std::string_view task) const;
  Final stopped_before_start(std::string_view task) const;
  // Settles the driver's outcome: a final state is written (the save is retried once and a
  // failure returned), announced and released to the waiters, and a task that did not end
  // done cancels its children; an open state hands the task to the next process (`leave`).
  Status finish(std::string_view task, Final outcome);
  // Hands a live task over to the next process (announced by the start that continues it).
  void leave(std::string_view task);
  vok_os::sync::CancelToken cancel_token(std::string_view task) const;

  // ---- waits (each returns none when `cancel` fires first) ----
  // The task's final record: through the store for admitted work, else in memory.
  Result<std::optional<record::TaskRecord>> wait_record(std::string_view task,
                                                        const vok_os::sync::CancelToken& cancel);
  Result<std::optional<record::TaskRecord>> wait_final(std::string_view task,
                                                       const vok_os::sync::CancelToken& cancel);
  Result<std::optional<record::TaskRecord>> wait_admitted(std::string_view task,
                                                          const vok_os::sync::CancelToken& cancel);
  // Parks the parent, waits for every child in order, and unparks the parent on every way
  // out (an error, a cancellation and an abandoned wait included).
  Result<std::optional<std::vector<record::TaskRecord>>> wait_children(
      std::string_view parent, const std::vector<std::string>& children,
      const vok_os::sync::CancelToken& cancel);
  void park(std::string_view task, const std::vector<std::string>& on);
  void unpark(std::string_view task, const std::vector<std::string>& on);
  // The semaphore of a model account, made on first use with the account's capacity.
  vok_os::sync::Semaphore account_slots(std::string_view account);
  // The driver's waits before a turn: a dependency's final record, and an agent that is no
  // longer suspended (re-checked at least every 250 ms).
  DependencyOutcome wait_dependency(std::string_view task, std::string_view dependency);
  // The wait for a stored retry time (`retry_at_ms`): the task shows as queued until then,
  // and the schedule that made it is checked at once and every 250 ms. True when the driver
  // may go on (the time is cleared); false when the task was cancelled, or stopped because its
  // schedule is gone or paused (the time is kept). A store that cannot be read is asked again
  // at the next check.
  bool wait_to_retry(std::string_view task);
  SuspensionOutcome wait_suspension(std::string_view task, std::string_view agent);

  // ---- agents ----
  // Creates the agent `spec` names, or updates the live one of that name: checks the `AgentSpec`,
  // resolves its model set, stores the agent record (with the record of the request that
  // caused it, in one transaction; a new agent's own project is made in that transaction
  // too), installs its runtime entry and announces "agent_spawned". `creating` is the creating
  // turn (its task and that task's conversation root), which must still be live when the
  // record is written; a failure then closes the lane just opened.
  Result<record::AgentRecord> spawn_record(
      spec::AgentSpec spec, std::optional<std::pair<std::string, std::string>> creating,
      std::optional<std::string> creation_request, std::optional<std::string> model_change,
      std::optional<vok_core::json::Value> chat_creation,
      const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());
  // Stamps the live agent with the request that claimed it; an unknown agent is left alone.
  void set_creation_request(std::string_view agent, std::string request);
  // The agent chat creation makes: once per creation request (`key`), whose receipt names the
  // agent, the project and the digest of the `AgentSpec`; a repeat with other inputs is refused.
  // Only the person's own page (`own_page`) may make an agent that acts without asking: for
  // every other caller `allow_mutate` is cleared first, and tool patterns that the project's
  // default tools do not cover are dropped. Holds the creation lock throughout.
  Result<record::AgentRecord> create_chat_agent(
      spec::AgentSpec spec, std::string_view key, bool own_page,
      const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());
  const std::vector<NamedProfile>& profiles() const { return profiles_; }

  // Writes the agent record; a failure is logged, never returned.
  void save_agent(const record::AgentRecord& agent) const;
  // Applies `change` to the live record, refreshes `updated_ms`, saves and answers the copy;
  // none for an unknown agent.
  std::optional<record::AgentRecord> update_agent(
      std::string_view agent, const std::function<void(record::AgentRecord&)>& change);
  std::optional<record::AgentState> agent_state(std::string_view agent) const;
  // Sets the state (record, watch, store) and announces it; the same state changes nothing.
  void set_agent_state(std::string_view agent, record::AgentState to);
  // Derives the state from the agent's running tasks; a suspended agent follows them again
  // only with `resume`, a terminated one never.
  void settle_agent_state(std::string_view agent, bool resume);
  // The agent a model means by `name`, among the live agents `caller` may reach from `task`;
  // else why not, with the message for the model.
  std::expected<std::string, names::NameError> agent_named(std::string_view caller,
                                                           std::string_view task,
                                                           std::string_view name) const;
  // Whether the agent may change things without asking.
  bool acts_alone(std::string_view agent) const;
  // The standing role the person sets for an agent (trimmed, at most 4000 characters; empty
  // clears it); answers the text kept.
  Result<std::string> set_standing(std::string_view agent, std::string_view text);

  // ---- runs and delegation ----
  // Makes a queued task of `agent` for `spec`: its id, merged budget, pictures, shared
  // artifacts and rule bindings; stores it (claiming the board item it names, in the same
  // transaction) and adds its runtime entry. Starts nothing. A given `id` is the task's (the
  // store refuses it when it is taken), else one is drawn.
  Result<std::string> create_run(std::string_view agent, spec::TaskSpec spec, record::Origin origin,
                                 std::optional<std::string> parent,
                                 std::optional<std::string> handoff_key,
                                 std::optional<std::string> id = std::nullopt);
  // Whether `from`, in task `task`, may contact `to` (`reach_allowed_in` over the state).
  bool reach_allowed(std::string_view from, std::string_view task, std::string_view to) const;
  // The recipient a model means by `wanted`, among the live agents of `names`; else the
  // why not, with the message for the model.
  std::expected<std::string, names::NameError> delegate_named(std::string_view from,
                                                              const std::vector<std::string>& names,
                                                              std::string_view wanted) const;
  // `from`, in its task `task`, hands `spec` to `to`: checks reach, cycles and the task's
  // delegation budget (counted on the task record, so it holds across a restart), creates the
  // child and starts it; answers the child's id. A child an earlier attempt of the task made
  // for the same request (recipient, objective and context), that the running attempt has not
  // taken yet and that is not failed or cancelled, is taken up instead: its id is answered and
  // nothing is created, counted or started.
  Result<std::string> delegate(std::string_view from, std::string_view task, std::string_view to,
                               spec::TaskSpec spec);
  // Registers the artifacts `refs` names in `source` into `target`, in order. A repeat after
  // a partial failure registers the same artifacts again, changing nothing.
  Result<std::vector<record::ArtifactRef>> share_artifacts(
      std::string_view source, std::string_view target, const std::vector<std::string>& refs) const;
  // Gives a colleague made by `creator` the creator's work folder, unless it has its own.
  Status share_folder(std::string_view creator, const record::AgentRecord& made) const;
  // The agent's own project.
  std::optional<std::string> scope_of(std::string_view agent) const;

  // ---- threads and chats ----
  // The thread a task runs in (see `record_thread`); none for a missing task.
  std::optional<std::string> task_thread(std::string_view task) const;
  // The conversation a task's turn belongs to: its thread, else its owner's own conversation.
  std::optional<std::string> chat_of_turn(std::string_view task) const;
  // Whether `conversation` may serve as a thread of the agent.
  Status check_thread(const record::AgentRecord& agent, std::string_view conversation) const;
  // Registers a chat turn that waits for `task` in `conversation`: while registered, nothing
  // is posted there for it.
  void add_chat_wait(std::string task, std::string conversation);
  // Ends one registration; unless the turn `took` the result, a final task is reported.
  void end_chat_wait(const std::string& task, const std::string& conversation, bool took);
  // The waiting turn received the task's record: a result it took is never posted.
  void took(const record::TaskRecord& task, std::string_view conversation);
  // Continues the agent's chat in `thread` (none: its default conversation) once every
  // colleague a request of the person handed work to has ended: one new task of the agent,
  // with the colleagues' result mails in its inbox, at most three per request. Quiet when
  // there is nothing to continue; a failure to make or start the task is logged.
  void continue_chat(std::string_view agent, std::optional<std::string> thread);
  // Closes the model lane of the agent's thread, if open, and has every per-agent service
  // let go of what it holds for it.
  void close_thread_models(std::string_view agent, std::string_view thread);

  // ---- report back ----
  // Posts a finished task's outcome into the chat it reports to, once.
  void report_back(record::TaskRecord task);
  // The same for the live task `task` (a task that finished before a restart).
  void report_late(std::string_view task);

  // ---- messages ----
  // Delivers a message into a turn the recipient runs, or keeps it in its inbox (bounded);
  // stores it, adds its edge and announces it. Answers whether it went into a turn.
  Result<bool> send_with_context(Letter letter);

  // ---- control ----
  // Runs a failed or cancelled task again.
  Status retry(std::string_view task);
  // Cancels the task and everything it delegated.
  Status cancel(std::string_view task);
  // Suspends the agent's own live tasks; resume lets them go on.
  Status suspend(std::string_view agent);
  Status resume(std::string_view agent);
  // Ends the agent for good: its state terminated (once), its open tasks cancelled with their
  // trees, its lanes closed and what the per-agent services held for its threads released.
  Status terminate(std::string_view agent,
                   const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());
  // Takes the members out of the group `group`, in order: the name of a group with a member in
  // this project, or a group's id.
  Status leave_group(std::string_view group, const std::vector<std::string>& members);
  // The driver's step after a suspension ends: clears the Suspend request and renews the
  // task's cancel token; false when the task had none.
  bool clear_suspend(std::string_view task);
  // Every per-agent service lets go of what it holds for `owner`.
  void release_owner(std::string_view owner) const;
  // The per-agent services, in the facade's order (web, browsers, computers).
  const std::vector<std::shared_ptr<PerAgent>>& per_agent() const { return per_agent_; }

  // ---- lanes and modes ----
  // An agent's model lane: "{project}/{agent}".
  std::string lane(std::string_view agent) const;
  // The lane a task's turns take the agent's execution lock under: "thread/{thread}" for a
  // thread of the agent other than its own conversation (work that is not tracked elsewhere),
  // else "default" (an unknown task included).
  std::string task_lane(std::string_view task) const;
  // The mode a task's turn runs in: a person's own chat turn (or later work reporting to the
  // chat it came from) runs in its chat's mode, and a turn continuing one in the same chat too
  // except that it never acts alone ("auto" becomes "manual"); everything else, and every
  // agent on an external program, asks each time ("manual").
  vok_core::ExecutionMode task_mode(const record::TaskRecord& task,
                                    const record::AgentRecord& owner,
                                    vok_core::ExecutionMode session_mode) const;

  // Every `period`, the model lanes release the vendor sessions idle for longer than their
  // policy allows; the first sweep is one period after the start. Ends with the core.
  Sweeper spawn_sweeper(std::chrono::nanoseconds period);
  const std::shared_ptr<ModelResolver>& models() const { return models_; }

  // Blocks until every driver started by this core has returned.
  void wait_drivers() const;

  // ---- a task's turn: its rules, its reach through groups, its profile ----
  const EngineHandle& engine() const { return claimant_.engine; }
  const std::shared_ptr<vok_runtime::approval::ApprovalGate>& approval_gate() const {
    return gate_;
  }
  // The rule sets bound to the task, its agent and the project (as the rule book resolves
  // them), then the newest "group-{id}" set of each of its agent's groups. Read failures are
  // logged and leave out what could not be read.
  std::vector<vok_core::rules::RuleSet> rules_for(const record::TaskRecord& task) const;
  // Whether the task `child` is live and names `parent` as its parent.
  bool is_child(std::string_view parent, std::string_view child) const;
  // Whether an agent in the chain of requesters behind a task of origin `origin` reaches
  // `agent` only through a group.
  bool sent_through_group(const record::Origin& origin, std::string_view agent) const;
  // ---- questions ----
  // Answers the task's open question, named by its id: an answer meant for a question that
  // has been replaced since is refused ("that approval is no longer pending"). A turn that
  // waits for it gets it; with none, the gate remembers it, the record keeps it, it is
  // announced and the task's driver is woken. Never waits.
  Status answer_question(std::string_view task, std::string_view question,
                         vok_runtime::approval::ApprovalDecision decision);
  // The open tasks whose question awaits an answer, oldest question first.
  std::vector<record::TaskRecord> questions() const;

  // ---- a turn's bookkeeping ----
  // Records one event of the agent's turn on the task: usage, tool calls, the agent's current
  // step and context, the budget (a passed limit stops the task after the event is announced).
  void on_agent_event(std::string_view task, std::string_view agent,
                      const vok_runtime::events::HarnessEvent& event);
  // What a turn's events left to log: their announcements in order and whether the task's
  // newest copy is to be saved with them. Events that come at once after another (a step's
  // start, a model call's usage, a tool's result) wait here for the next one that precedes a
  // wait (a model call, a tool run, a person), so a step is logged and saved in few commits.
  struct HeldEvents {
    std::string task;
    std::vector<event::EventKind> events;
    bool save = false;
  };
  // The same, holding the event (and the save it needs) back in `held` while it is one that
  // comes at once after another; anything else logs what is held and it in one commit.
  void on_agent_event(std::string_view task, std::string_view agent,
                      const vok_runtime::events::HarnessEvent& event, HeldEvents& held);
  // Logs and announces what is held, saving the task's newest copy in the same commit.
  void log_held(HeldEvents& held);
  // Adds to the task's outputs the artifacts its recorded calls produced (pre-change copies
  // and those listed already left out), and announces each.
  void collect_outputs(std::string_view task, std::string_view agent, std::string_view project);
  // The turn is over: the task's steering queue is taken away and what it still held becomes
  // mail of the agent (from "?", in the given thread), within the inbox's bounds.
  void keep_late_inputs(std::string_view task, std::string_view agent,
                        const vok_runtime::steer::Steering& steering,
                        const std::optional<std::string>& thread);

  // ---- external agent programs ----
  // The program a model spec names: none for no spec and for a spec that names no program;
  // refused (NotAllowed) for a program the catalog does not have or will not run.
  Result<std::shared_ptr<worker::Worker>> worker_for(const std::optional<std::string>& model) const;
  // Which program run owns a workspace folder, and the folder guards parked for tasks.
  FolderLocks& folder_locks() { return folder_locks_; }
  // The project's boards and work items as last committed, and their commit order.
  WorkTable& work() { return work_; }
  // The messages between the project's agents, in the order they were sent.
  MessageTable& messages() const { return messages_; }

  // ---- queries over a task's recorded calls ----
  // The project's invocations since the task started that no other task of its agent
  // recorded as its own call, oldest first; empty for a task that is not there or never
  // started, and when the store cannot list them.
  std::vector<vok_core::Invocation> done_before(std::string_view task,
                                                std::string_view project) const;
  // Whether something came before `action` in the task's turn: another call of it that did
  // not fail, or any call but "role.set" and "groups.set". True for an unknown task.
  bool read_before(std::string_view task, std::string_view action) const;

  // ---- conversation threads ----
  // A new conversation of the agent, in its own project: the new thread's id. Refused for
  // an unknown or terminated agent and for one on an external program.
  Result<std::string> start_thread(std::string_view agent);
  // A message to the agent, into one of its threads or its main conversation: whether it
  // went into a running turn (else it waits in the agent's inbox). Refused while another
  // live runtime holds the agent's work, and for a thread that is not the agent's.
  Result<bool> message_thread(std::string from, std::string agent,
                              std::optional<std::string> thread, std::string text,
                              std::string context);

  // The profile of the agent's turn, with its contacts and the mode text.
  vok_runtime::profile::AgentProfile agent_profile(
      const record::AgentRecord& agent,
      const std::vector<std::pair<std::string, std::string>>& contacts,
      const std::optional<std::string>& mode) const;

 private:
  explicit Inner(CoreSettings settings, std::shared_ptr<std::mutex> schedule_lock);
  // Logs the events in one batch (twice at most); the number each got, or none.
  std::vector<std::optional<std::uint64_t>> log_events(std::span<const event::OrchEvent> events);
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

  std::atomic<std::uint64_t> logged_{0};
  // Counts `n` more logged events; every so often the project's stream is trimmed.
  void count_logged(std::size_t n);
  std::atomic<std::uint64_t> finished_{0};
  std::mutex pruned_mutex_;
  std::set<std::string> pruned_traces_;

  // The drivers running now and their threads; shared with them, so that a driver says it
  // ended after it let go of its handle on the core. Ended threads are joined by the next
  // start, by wait_drivers and at the end.
  struct Drivers {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t count = 0;
    std::vector<std::jthread> threads;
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
  mutable MessageTable messages_;
  // Set by `shut_down`: the core stops as a stopping engine does.
  std::atomic<bool> shutting_down_{false};
};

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
