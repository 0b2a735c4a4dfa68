// Waiting for a task, for a task's children, for capacity, and the driver's waits for the
// tasks it runs after and for a suspended agent; see inner.hpp.
#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;
using record::TaskState;
using vok_os::sync::CancelToken;
using vok_os::sync::WaitError;

namespace {

// Admitted work is watched through the store, one look at this period.
constexpr auto kAdmittedPoll = std::chrono::milliseconds(25);

OrchError unknown(std::string_view id) {
  return OrchError(OrchError::UnknownTask{std::string(id)});
}

Result<std::optional<record::TaskRecord>> stored_task(const Inner& core, std::string_view id) {
  return core.store().records().transact(
      core.project(),
      [&](vok_store::records::RecordTransaction& tx) -> Result<std::optional<record::TaskRecord>> {
        const auto value = VOK_TRY(tx.get_record(record::kTaskKind, id));
        if (!value) return std::nullopt;
        return VOK_TRY(json::from_value<record::TaskRecord>(*value));
      });
}

// Unparks a parked task however the wait that parked it ends.
class Unparking {
 public:
  Unparking(Inner& core, std::string_view task, const std::vector<std::string>& on)
      : core_(core), task_(task), on_(on) {}
  Unparking(const Unparking&) = delete;
  Unparking& operator=(const Unparking&) = delete;
  ~Unparking() { core_.waits().unpark(task_, on_); }

 private:
  Inner& core_;
  std::string_view task_;
  const std::vector<std::string>& on_;
};

}  // namespace

bool cancellation_first() {
  thread_local std::mt19937 bits(std::random_device{}());
  return std::uniform_int_distribution<int>(0, 1)(bits) == 1;
}

// ---- one task ----

Result<std::optional<record::TaskRecord>> Waits::wait_record(std::string_view id,
                                                             const CancelToken& cancel) {
  const auto stored = VOK_TRY(stored_task(core_, id));
  if (!stored) return std::unexpected(unknown(id));
  // Admitted work may run in another process of the store: watched through the store.
  if (stored->submission) return wait_admitted(id, cancel);
  {
    auto state = core_.live_.lock();
    if (!state->tasks.contains(std::string(id))) return std::unexpected(unknown(id));
  }
  return wait_final(id, cancel);
}

Result<std::optional<record::TaskRecord>> Waits::wait_final(std::string_view id,
                                                            const CancelToken& cancel) {
  while (true) {
    std::optional<vok_os::sync::Watch<bool>::Receiver> final_rx;
    {
      auto state = core_.live_.lock();
      auto it = state->tasks.find(std::string(id));
      if (it == state->tasks.end()) return std::unexpected(unknown(id));
      final_rx.emplace(it->second.final_tx.subscribe());
    }
    for (;;) {
      const bool ended = final_rx->borrow_and_update();
      // Both there at this look: a random bit decides, as neither side has priority.
      if (cancel.cancelled() && (!ended || cancellation_first())) return std::nullopt;
      if (ended) break;
      auto changed = final_rx->changed(cancel);
      if (changed || changed.error() == WaitError::cancelled) continue;
      // The task's entry went before it ended: no final record can come.
      if (!final_rx->borrow())
        return std::unexpected(OrchError::not_allowed("the task's driver ended"));
      break;
    }
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end()) return std::unexpected(unknown(id));
    // Retried between the flag and this look-up: wait for its next end.
    if (record::is_finished(it->second.record.state)) return it->second.record;
  }
}

Result<std::optional<record::TaskRecord>> Waits::wait_admitted(std::string_view id,
                                                               const CancelToken& cancel) {
  // Each look is one short transaction that writes nothing and begins with the store's writer
  // lock, so it is ordered with the admissions and the executor's writes: a record a writer
  // is changing now is read as that writer leaves it.
  while (true) {
    const auto value = VOK_TRY(core_.store().records().transact(
        core_.project(),
        [&](vok_store::records::RecordTransaction& tx) -> Result<std::optional<json::Value>> {
          return record::get_own_record(tx, record::kTaskKind, id);
        }));
    std::optional<record::TaskRecord> stored;
    if (value) stored = VOK_TRY(json::from_value<record::TaskRecord>(*value));
    if (!stored || stored->project != core_.project()) return std::unexpected(unknown(id));
    const record::TaskRecord& task = *stored;
    if (!has_live_holder(task)) {
      if (record::is_finished(task.state)) return task;
      if (task.attempts > 0)
        return std::unexpected(
            OrchError::not_allowed("work execution stopped; reconnect to resume the saved task"));
    }
    if (cancel.sleep_for(kAdmittedPoll)) return std::nullopt;
  }
}

// ---- capacity ----

std::optional<vok_os::sync::Semaphore::Permit> acquire_permit(const CancelToken& cancel,
                                                              vok_os::sync::Semaphore& slots) {
  auto permit = slots.acquire(cancel);
  if (!permit) return std::nullopt;  // cancelled: a semaphore is never closed
  return std::move(*permit);
}

vok_os::sync::Semaphore Waits::account_slots(std::string_view account) {
  std::lock_guard held(core_.accounts_mutex_);
  auto it = core_.account_slots_.find(account);
  if (it == core_.account_slots_.end()) {
    const std::size_t n =
        core_.models_ ? core_.models_->capacity_of(account).max_concurrent : core_.limit_;
    it = core_.account_slots_
             .emplace(std::string(account), vok_os::sync::Semaphore(std::max<std::size_t>(n, 1)))
             .first;
  }
  return it->second;
}

void Waits::park(std::string_view id, const std::vector<std::string>& on) {
  std::shared_ptr<vok_os::sync::Mutex<Slots>> slots;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end()) return;  // only a task's own turn parks it
    TaskRt& rt = it->second;
    rt.waiting_for.insert(rt.waiting_for.end(), on.begin(), on.end());
    slots = rt.slots;
  }
  auto held = slots->lock(CancelToken::never());
  if (!held) return;  // cannot happen: a lock without cancellation is always had
  if ((*held)->parked++ == 0) {
    (*held)->account_permit.reset();
    (*held)->capacity_permit.reset();
  }
  std::vector<std::string> waiting;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it != state->tasks.end()) waiting = it->second.waiting_for;
  }
  const std::string text = waiting_text(waiting);
  core_.tasks().update_task(id, [&](record::TaskRecord& r) {
    r.state = TaskState::Waiting;
    r.waiting_on = text;
  });
  // An agent whose active tasks all wait shows "waiting".
  if (const auto task = core_.tasks().task(id))
    core_.agents().settle_agent_state(task->owner, false);
  if (!std::ranges::all_of(on, [](const std::string& e) { return e == "@answer"; }))
    core_.events().emit(event::kind::TaskWaiting{std::string(id), on});
}

void Waits::unpark(std::string_view id, const std::vector<std::string>& on) {
  std::shared_ptr<vok_os::sync::Mutex<Slots>> slots;
  CancelToken cancel;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end()) return;
    TaskRt& rt = it->second;
    std::erase_if(rt.waiting_for,
                  [&](const std::string& e) { return std::ranges::find(on, e) != on.end(); });
    slots = rt.slots;
    cancel = rt.cancel.sync();
  }
  auto held = slots->lock(CancelToken::never());
  if (!held) return;
  Slots& mine = **held;
  if (mine.parked > 0) --mine.parked;
  if (mine.parked > 0) {  // another park is in force
    std::vector<std::string> waiting;
    {
      auto state = core_.live_.lock();
      auto it = state->tasks.find(std::string(id));
      if (it != state->tasks.end()) waiting = it->second.waiting_for;
    }
    const std::string text = waiting_text(waiting);
    core_.tasks().update_task(id, [&](record::TaskRecord& r) { r.waiting_on = text; });
    return;
  }
  if (cancel.cancelled()) return;  // its driver ends it; it takes no permit
  vok_os::sync::Semaphore account = account_slots(mine.account);
  auto account_permit = account.try_acquire();
  std::optional<vok_os::sync::Semaphore::Permit> taken;
  if (account_permit) {
    taken.emplace(std::move(*account_permit));
  } else {
    const std::size_t n = std::max<std::size_t>(
        core_.models_ ? core_.models_->capacity_of(mine.account).max_concurrent : core_.limit_, 1);
    core_.tasks().queued(id, TaskState::Queued,
                         fmt::format("capacity: {} has {} of {} slots in use", mine.account, n, n));
    taken = acquire_permit(cancel, account);
    if (!taken) return;
  }
  auto global = acquire_permit(cancel, core_.capacity_);
  if (!global) return;  // the account permit goes back with `taken`
  mine.account_permit.reset();
  mine.account_permit.emplace(std::move(*taken));
  mine.capacity_permit.reset();
  mine.capacity_permit.emplace(std::move(*global));
  core_.tasks().update_task(id, [](record::TaskRecord& r) {
    r.state = TaskState::Running;
    r.waiting_on.reset();
  });
  if (const auto task = core_.tasks().task(id))
    core_.agents().settle_agent_state(task->owner, false);
  core_.events().emit(event::kind::TaskResumed{std::string(id)});
}

Result<std::optional<std::vector<record::TaskRecord>>> Waits::wait_children(
    std::string_view parent, const std::vector<std::string>& children, const CancelToken& cancel) {
  park(parent, children);
  const Unparking unpark_on_exit(core_, parent, children);
  std::vector<record::TaskRecord> records;
  records.reserve(children.size());
  for (const std::string& child : children) {
    auto record = VOK_TRY(wait_record(child, cancel));
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace vok_orchestrate::core
