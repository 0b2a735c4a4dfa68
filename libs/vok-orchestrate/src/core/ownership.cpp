// Execution ownership; see ownership.hpp.
#include "vok_orchestrate/core/ownership.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>
#include <utility>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/log.hpp"
#include "vok_os/process/alive.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;
namespace process = vok_runtime::process;

namespace {

// Keeps track of which process drives a stored task, so that one live holder at a time has it. A
// claim is a token, a process id and that process's start time on the task record; a reservation
// writes them in a store transaction, and the lease it answers clears them when released or
// destroyed. A claim counts only while its process lives, so one left by a dead process can be
// taken over without any cleanup. The control checks read the same fields to refuse work held by
// another live runtime. Separately, two process-wide tables hand out shared locks for agents and
// schedules.
constexpr std::string_view kOwnershipTarget = "vok_orchestrate::orchestrator::ownership";
// A retained result of a turn, stored under the task id.
constexpr std::string_view kWorkResultKind = "orch_work_result";

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

// The root is canonicalized because it becomes part of the lock keys: the same store opened
// through a link or a relative path must lead to the same lock.
Result<std::filesystem::path> canonical_root(const vok_store::Store& store) {
  auto root = vok_os::dirs::canonicalize(store.root());
  if (!root) return std::unexpected(OrchError(vok_store::StoreError(std::move(root).error())));
  return std::move(*root);
}

Result<record::TaskRecord> read_task(const json::Value& value) {
  return VOK_TRY(json::from_value<record::TaskRecord>(value));
}

// The two process-wide tables of weak lock handles. Each is created on first use and never
// destroyed (a static reference), so a lock dropped while the process exits still finds it.
template <class Key, class Lock>
class LockTable {
 public:
  // Answers the lock that is still in use under this key, or makes one. `make` runs with the
  // table's mutex held, so two threads asking at once share one lock; it must not call back into
  // the table, which would deadlock.
  template <class Make>
  std::shared_ptr<Lock> get(const Key& key, Make make) {
    std::lock_guard held(mutex_);
    if (auto it = entries_.find(key); it != entries_.end())
      if (auto live = it->second.lock()) return live;
    // Dead entries are swept only when a new lock has to be made, so lookups that find a live lock
    // stay cheap and the map does not grow with every key ever used.
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<Lock> made = make();
    entries_[key] = made;
    return made;
  }
  // Counts dropped locks too until the next sweep: after three held locks are let go this still
  // answers 3, and 1 once another has been made.
  std::size_t size() const {
    std::lock_guard held(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  // Weak, so a lock lives only as long as some caller keeps its shared pointer. A caller that
  // drops the pointer early lets the next one get a different lock for the same key.
  std::map<Key, std::weak_ptr<Lock>> entries_;
};

using AgentLockKey = std::tuple<std::string, std::string, std::string, std::string>;
using ScheduleLockKey = std::pair<std::string, std::string>;

LockTable<AgentLockKey, AgentLock>& agent_locks() {
  static auto* table = new LockTable<AgentLockKey, AgentLock>();
  return *table;
}

LockTable<ScheduleLockKey, std::mutex>& schedule_locks() {
  static auto* table = new LockTable<ScheduleLockKey, std::mutex>();
  return *table;
}

}  // namespace

const vok_store::Store& Claimant::store() const {
  return *engine->store();
}

std::string new_token() {
  return vok_core::ids::random_uuid();
}

// ---- liveness ----

bool holder_alive(std::uint32_t pid, std::optional<std::uint64_t> start, std::string_view task) {
  // The start time goes with the pid because the system reuses pids: a later process with the same
  // number is not the holder.
  const bool alive = process::writer_alive(pid, start);
  // writer_alive keeps a running process whose start time it cannot read; say so, since such
  // a claim is never taken over while that process runs.
  if (alive && start && pid != own_pid() && !process::start_time(pid))
    vok_os::log::warn(kOwnershipTarget,
                      "a claimed task is kept: its process runs but its start time cannot be read",
                      {{"task", std::string(task)}, {"pid", std::to_string(pid)}});
  return alive;
}

// A record without a token or without a pid counts as unheld. The token is not compared with the
// caller's, so a claim made by this very process is live as well.
bool has_live_holder(const record::TaskRecord& task) {
  if (!task.execution_owner || !task.pid) return false;
  return holder_alive(*task.pid, task.pid_start, task.id);
}

// Rebuilds the agent's running list from what the store says now. With running {a, b}, current
// task b and only b held by a live process, just b is started again. The agent is changed in
// memory only; storing it is left to the caller.
Result<record::AgentRecord> recovered_agent(const vok_store::Store& store,
                                            record::AgentRecord agent) {
  std::vector<std::string> check = std::move(agent.running);
  agent.running.clear();
  if (agent.current_task) check.push_back(*std::move(agent.current_task));
  agent.current_task.reset();
  for (const std::string& id : check) {
    // The current task may also be in the old running list; an id that was already kept is not
    // read and started twice.
    if (std::ranges::find(agent.running, id) != agent.running.end()) continue;
    auto task = VOK_TRY(record::get_task(store, id));
    if (task && has_live_holder(*task)) agent.start_running(id);
  }
  // Only Running and Waiting fall back to Idle, and only when no task survived; an agent in
  // another state, such as Terminated, keeps it.
  if (agent.running.empty() &&
      (agent.state == record::AgentState::Running || agent.state == record::AgentState::Waiting))
    agent.state = record::AgentState::Idle;
  return agent;
}

// ---- the lease ----

ExecutionLease::ExecutionLease(EngineHandle engine, std::string scope, std::string task,
                               std::string owner)
    : scope_(std::move(scope)),
      task_(std::move(task)),
      owner_(std::move(owner)),
      engine_(std::move(engine)) {}

// A set engine handle marks a lease that still has a claim to give back. Emptying the source's
// handle makes its destructor do nothing, so the claim is released by the new lease alone.
ExecutionLease::ExecutionLease(ExecutionLease&& other) noexcept
    : scope_(std::move(other.scope_)),
      task_(std::move(other.task_)),
      owner_(std::move(other.owner_)),
      engine_(std::exchange(other.engine_, nullptr)) {}

// The claim held so far is given back first, as nothing would remember it once the fields are
// overwritten. Without the self-assignment test the lease would release its own claim.
ExecutionLease& ExecutionLease::operator=(ExecutionLease&& other) noexcept {
  if (this != &other) {
    release();
    scope_ = std::move(other.scope_);
    task_ = std::move(other.task_);
    owner_ = std::move(other.owner_);
    engine_ = std::exchange(other.engine_, nullptr);
  }
  return *this;
}

ExecutionLease::~ExecutionLease() {
  release();
}

// Gives the claim back at most once, since the handle is emptied before anything else. The
// destructor runs this too, so a failure is logged rather than returned; the claim then stays on
// the record and counts as live while this process runs.
void ExecutionLease::release() {
  if (!engine_) return;
  const EngineHandle engine = std::exchange(engine_, nullptr);
  const auto released = engine->store()->records().transact(
      scope_, [&](vok_store::records::RecordTransaction& tx) -> Status {
        const auto stored = VOK_TRY(tx.get_record(record::kTaskKind, task_));
        if (!stored) return {};  // deleted meanwhile: nothing to give back
        record::TaskRecord task = VOK_TRY(read_task(*stored));
        // Without this test a late release would wipe the claim of whoever took the task over.
        if (task.execution_owner != owner_) return {};  // taken over, or already given back
        task.execution_owner.reset();
        task.pid.reset();
        task.pid_start.reset();
        const json::Value value = VOK_TRY(json::to_value(task));
        VOK_TRY(tx.put_record(record::kTaskKind, task_, value));
        return {};
      });
  if (!released)
    vok_os::log::error(kOwnershipTarget, "could not release work execution ownership",
                       {{"task", task_}, {"error", released.error().message()}});
}

// ---- reservation ----

namespace {

// Inside an immediate transaction of the claimant's project: claims the stored task `id` when
// nobody alive holds it (see `reserve_execution`); answers the task as stored after, and
// whether it is claimed now.
Result<std::pair<record::TaskRecord, bool>> claim_in(vok_store::records::RecordTransaction& tx,
                                                     const Claimant& claimant,
                                                     const std::string& task_id) {
  // The read, the decision and the write share one transaction, so two claimants cannot both find
  // the task unheld.
  const auto stored = VOK_TRY(tx.get_record(record::kTaskKind, task_id));
  if (!stored) return std::unexpected(OrchError(OrchError::UnknownTask{task_id}));
  record::TaskRecord task = VOK_TRY(read_task(*stored));
  const bool live = has_live_holder(task);
  if (task.state == record::TaskState::Done) return std::pair(std::move(task), false);
  const bool retained = VOK_TRY(tx.get_record(kWorkResultKind, task_id)).has_value();
  const bool ended =
      task.state == record::TaskState::Failed || task.state == record::TaskState::Cancelled;
  // An unfinished task with no live holder is claimed. A failed or cancelled one is claimed only
  // when its result was retained, and goes back to Queued for that; without a result it is
  // answered as stored, with no claim.
  if (live || (ended && !retained)) return std::pair(std::move(task), false);
  // A retained result is delivered by a new run of the driver.
  if (ended) task.state = record::TaskState::Queued;
  stamp_claim(claimant, task);
  const json::Value value = VOK_TRY(json::to_value(task));
  VOK_TRY(tx.put_record(record::kTaskKind, task_id, value));
  return std::pair(std::move(task), true);
}

}  // namespace

// Changes the record in memory only. The caller has to store it and make a lease with the same
// token, or nothing will clear the claim while the process lives.
void stamp_claim(const Claimant& claimant, record::TaskRecord& task) {
  task.execution_owner = claimant.token;
  task.pid = own_pid();
  task.pid_start = process::own_start();
}

// Does not look at the store: the claim must be written under this claimant's token, otherwise the
// release finds another owner and leaves the record alone.
ExecutionLease claimed_lease(const Claimant& claimant, std::string task) {
  return ExecutionLease(claimant.engine, claimant.project, std::move(task), claimant.token);
}

// A task that cannot be claimed is no error: its record is answered without a lease, and the
// caller must look at the lease before driving it. The lease is built after the transaction
// succeeded, so a failed one leaves nothing to release.
Result<Reservation> reserve_execution(const Claimant& claimant, std::string_view id) {
  const std::string task_id(id);
  auto reserved =
      claimant.store().records().transact(claimant.project,
                                          [&](vok_store::records::RecordTransaction& tx)
                                              -> Result<std::pair<record::TaskRecord, bool>> {
                                            return claim_in(tx, claimant, task_id);
                                          });
  if (!reserved) return std::unexpected(std::move(reserved).error());
  auto [task, claimed] = std::move(*reserved);
  Reservation out{std::move(task), std::nullopt};
  if (claimed)
    out.lease.emplace(ExecutionLease(claimant.engine, claimant.project, task_id, claimant.token));
  return out;
}

// Answers one reservation for each id, in the order given, with a lease only where the claim
// succeeded. One unknown id or damaged record fails the whole call, as all claims share a
// transaction.
Result<std::vector<Reservation>> reserve_executions(const Claimant& claimant,
                                                    const std::vector<std::string>& tasks) {
  auto reserved = claimant.store().records().transact(
      claimant.project,
      [&](vok_store::records::RecordTransaction& tx)
          -> Result<std::vector<std::pair<record::TaskRecord, bool>>> {
        std::vector<std::pair<record::TaskRecord, bool>> out;
        out.reserve(tasks.size());
        for (const std::string& id : tasks) out.push_back(VOK_TRY(claim_in(tx, claimant, id)));
        return out;
      });
  if (!reserved) return std::unexpected(std::move(reserved).error());
  std::vector<Reservation> out;
  out.reserve(reserved->size());
  for (auto& [task, claimed] : *reserved) {
    // Copied before the record is moved into the reservation, because the lease needs the id
    // afterwards.
    std::string id = task.id;
    Reservation one{std::move(task), std::nullopt};
    if (claimed)
      one.lease.emplace(
          ExecutionLease(claimant.engine, claimant.project, std::move(id), claimant.token));
    out.push_back(std::move(one));
  }
  return out;
}

// ---- control checks ----

Status require_agent_control(const Claimant& claimant, std::string_view agent) {
  const auto values = VOK_TRY(claimant.store().records().transact(
      claimant.project,
      [&](vok_store::records::RecordTransaction& tx) -> Result<std::vector<json::Value>> {
        // Every task of the project is read, so a damaged record fails the check whichever
        // agent it names.
        return VOK_TRY(tx.list_records(record::kTaskKind));
      }));
  for (const json::Value& value : values) {
    const record::TaskRecord task = VOK_TRY(read_task(value));
    if (task.owner != agent || !task.submission) continue;
    // Work claimed under the claimant's own token does not stand in the way, nor does a claim
    // without a pid, whose holder cannot be checked.
    if (!task.execution_owner || *task.execution_owner == claimant.token || !task.pid) continue;
    if (holder_alive(*task.pid, task.pid_start, task.id))
      return std::unexpected(OrchError::not_allowed(
          "this agent has work in another live runtime; use its connection"));
  }
  return {};
}

// The same question for one task. The lookup names no project, so the record's project is compared
// before its claim is considered.
Status require_execution_control(const Claimant& claimant, std::string_view id) {
  const auto stored = VOK_TRY(claimant.store().records().get(record::kTaskKind, id));
  if (!stored) return std::unexpected(OrchError(OrchError::UnknownTask{std::string(id)}));
  const record::TaskRecord task = VOK_TRY(read_task(*stored));
  if (task.project != claimant.project)
    return std::unexpected(OrchError::not_allowed("the task belongs to another project"));
  if (!task.submission || !task.execution_owner) return {};
  if (*task.execution_owner != claimant.token && task.pid &&
      holder_alive(*task.pid, task.pid_start, task.id))
    return std::unexpected(
        OrchError::not_allowed("this work is running in another live runtime; use its connection"));
  return {};
}

// ---- the process-wide locks ----

Result<std::shared_ptr<AgentLock>> agent_execution_lock(const vok_store::Store& store,
                                                        std::string_view project,
                                                        std::string_view agent,
                                                        std::string_view lane) {
  const std::filesystem::path root = VOK_TRY(canonical_root(store));
  // All four parts must match to share a lock, so two lanes of one agent do not block each other.
  // The lock is answered unlocked.
  AgentLockKey key{root.string(), std::string(project), std::string(agent), std::string(lane)};
  return agent_locks().get(key, [] { return std::make_shared<AgentLock>(); });
}

Result<std::shared_ptr<std::mutex>> schedule_lock(const vok_store::Store& store,
                                                  std::string_view key) {
  const std::filesystem::path root = VOK_TRY(canonical_root(store));
  return schedule_locks().get(ScheduleLockKey{root.string(), std::string(key)},
                              [] { return std::make_shared<std::mutex>(); });
}

std::size_t agent_lock_entries() {
  return agent_locks().size();
}

std::size_t schedule_lock_entries() {
  return schedule_locks().size();
}

}  // namespace vok_orchestrate::core
