// The core's construction, its state mutex, the read operations, the events and their
// retention, and the forwarding of execution ownership; see inner.hpp.
#include "vok_orchestrate/core/inner.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/event/event_log.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/stop.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;
using record::TaskState;

namespace {

constexpr std::string_view kCoreTarget = "vok_orchestrate::orchestrator";
// The retention runs on its own after this many logged events, and after this many finished
// tasks.
constexpr std::uint64_t kPruneEveryEvents = 4096;

}  // namespace

// ---- construction ----

Inner::Inner(CoreSettings settings, std::shared_ptr<std::mutex> schedule_lock)
    : claimant_{std::move(settings.engine), std::move(settings.project), new_token()},
      driver_(std::move(settings.driver)),
      profiles_(std::move(settings.profiles)),
      per_agent_(std::move(settings.per_agent)),
      inbox_(settings.inbox),
      default_tools_(std::move(settings.default_tools)),
      gate_(std::move(settings.gate)),
      base_profile_(std::move(settings.profile)),
      turns_(settings.turns),
      models_(std::move(settings.models)),
      limit_(settings.capacity),
      retention_(settings.retention),
      schedule_lock_(std::move(schedule_lock)),
      capacity_(settings.capacity),
      events_(Feed::channel(kFeedSlots)),
      workers_(std::move(settings.workers)),
      work_(live_),
      schedules_(live_, std::move(settings.calendar)) {}

Result<Handle> Inner::make(CoreSettings settings) {
  auto lock = VOK_TRY(core::schedule_lock(*settings.engine->store(), settings.project));
  return Handle(new Inner(std::move(settings), std::move(lock)));
}

Inner::~Inner() = default;

bool Inner::stopping() const {
  return vok_runtime::engine::is_stopping(*claimant_.engine) || shutting_down_.cancelled() ||
         run_drivers_.stopping().cancelled();
}

Handle arc(Inner& core) {
  Handle me = core.weak_from_this().lock();
  if (!me) {
    vok_os::log::error(kCoreTarget, "the orchestrator is alive while it runs");
    std::abort();
  }
  return me;
}

// ---- entries and reads ----

bool Tasks::add_task(record::TaskRecord task) {
  std::string id = task.id;
  auto state = core_.live_.lock();
  return state->tasks.try_emplace(std::move(id), std::move(task)).second;
}

bool Agents::add_agent(record::AgentRecord agent) {
  std::string name = agent.name;
  auto state = core_.live_.lock();
  return state->agents.try_emplace(std::move(name), std::move(agent)).second;
}

std::optional<record::TaskRecord> Tasks::task(std::string_view id) const {
  auto state = core_.live_.lock();
  auto it = state->tasks.find(std::string(id));
  if (it == state->tasks.end()) return std::nullopt;
  return it->second.record;
}

std::optional<record::AgentRecord> Agents::agent(std::string_view name) const {
  auto state = core_.live_.lock();
  auto it = state->agents.find(std::string(name));
  if (it == state->agents.end()) return std::nullopt;
  return it->second.record;
}

std::vector<record::TaskRecord> Tasks::all() const {
  std::vector<record::TaskRecord> out;
  {
    auto state = core_.live_.lock();
    out.reserve(state->tasks.size());
    for (const auto& [id, rt] : state->tasks) out.push_back(rt.record);
  }
  record::sort_by_creation(out);
  return out;
}

std::vector<record::AgentRecord> Agents::all() const {
  std::vector<record::AgentRecord> out;
  {
    auto state = core_.live_.lock();
    out.reserve(state->agents.size());
    for (const auto& [name, rt] : state->agents) out.push_back(rt.record);
  }
  record::sort_agents(out);
  return out;
}

std::vector<record::AgentLine> Agents::lines() const {
  std::vector<record::AgentLine> out;
  {
    auto state = core_.live_.lock();
    out.reserve(state->agents.size());
    for (const auto& [name, rt] : state->agents) out.push_back(record::AgentLine::of(rt.record));
  }
  record::sort_agents(out);
  return out;
}

std::vector<std::string> made_by(const std::vector<record::AgentLine>& lines,
                                 std::string_view parent) {
  std::vector<std::string> out;
  for (const record::AgentLine& line : lines)
    if (line.parent == parent) out.push_back(line.name);
  return out;
}

// ---- events ----

std::vector<std::optional<std::uint64_t>> Inner::log_events(
    std::span<const event::OrchEvent> events, std::optional<std::uint64_t>& turn) {
  std::vector<std::optional<std::uint64_t>> out(events.size());
  std::vector<event::LoggedForm> forms;
  std::vector<std::size_t> at;  // the event of each form
  forms.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto form = event::logged_form(events[i]);
    if (!form) {
      vok_os::log::warn(kCoreTarget,
                        "could not encode an orchestration event: " + form.error().message());
      continue;
    }
    forms.push_back(std::move(*form));
    at.push_back(i);
  }
  if (forms.empty()) return out;
  // Group commit: events emitted at the same time are logged in one transaction (one flush to
  // the disk) by whichever emitter finds no other one logging; the others wait for it.
  std::vector<Appending> mine;
  mine.reserve(forms.size());
  for (const event::LoggedForm& form : forms) mine.push_back(Appending{&form});
  std::unique_lock held(appends_mutex_);
  for (Appending& a : mine) appends_.push_back(&a);
  turn = next_turn_++;
  while (!std::ranges::all_of(mine, &Appending::done)) {
    if (appending_) {
      appends_done_.wait(held);
      continue;
    }
    appending_ = true;
    std::vector<Appending*> batch = std::exchange(appends_, {});
    held.unlock();
    std::vector<const event::LoggedForm*> batch_forms;
    batch_forms.reserve(batch.size());
    for (const Appending* a : batch) batch_forms.push_back(a->form);
    // A refused append is not tried again: its events go out unnumbered and stay unlogged.
    auto seqs = event::append_events(store(), project(), batch_forms);
    held.lock();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (seqs)
        batch[i]->seq = (*seqs)[i];
      else
        batch[i]->error = seqs.error().message();
      batch[i]->done = true;
    }
    appending_ = false;  // the next waiter with an event left takes the queue
    appends_done_.notify_all();
  }
  held.unlock();
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (!mine[i].seq)
      vok_os::log::warn(kCoreTarget, "could not store an orchestration event: " + mine[i].error);
    out[at[i]] = mine[i].seq;
  }
  return out;
}

void Events::emit(event::EventKind kind) {
  std::vector<event::EventKind> one;
  one.push_back(std::move(kind));
  emit_all(std::move(one));
}

void Events::emit_all(std::vector<event::EventKind> kinds) {
  std::vector<event::OrchEvent> events;
  events.reserve(kinds.size());
  const std::uint64_t now = record::now_ms();
  for (event::EventKind& kind : kinds)
    events.push_back(event::OrchEvent{
        .seq = 0, .at_ms = now, .project = core_.project(), .kind = std::move(kind)});
  std::vector<event::OrchEvent> stored;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].is_stored()) {
      stored.push_back(events[i]);
      at.push_back(i);
    }
  std::optional<std::uint64_t> turn;
  const auto seqs = core_.log_events(stored, turn);
  std::size_t logged = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (!seqs[i]) continue;  // refused: it goes out unnumbered
    events[at[i]].seq = *seqs[i];
    ++logged;
  }
  send_in_turn(turn, std::move(events));
  core_.count_logged(logged);
}

void Events::send_in_turn(std::optional<std::uint64_t> turn, std::vector<event::OrchEvent> events) {
  // In the log's order: wait for the emitters whose events were queued before these.
  if (turn) {
    std::unique_lock held(core_.appends_mutex_);
    core_.turn_done_.wait(held, [&] { return core_.sending_ == *turn; });
  }
  for (event::OrchEvent& e : events) core_.events_.send(Published(std::move(e)));
  if (turn) {
    {
      std::lock_guard held(core_.appends_mutex_);
      ++core_.sending_;
    }
    core_.turn_done_.notify_all();
  }
}

// ---- events logged in a caller's transaction ----

struct TransactionEvents::Pending {
  std::vector<event::OrchEvent> events;
  std::vector<event::EventKind> kinds;  // when not logged here: what `send` emits
  std::vector<event::LoggedForm> forms;
  std::vector<std::size_t> at;           // the event of each form
  std::vector<Inner::Appending*> taken;  // the queue this transaction logged
  std::vector<std::uint64_t> seqs;       // of `taken`, then of `forms`
  std::optional<std::uint64_t> turn;
  bool logged = false;  // in the transaction; else `send` logs them as `emit_all`
};

TransactionEvents::TransactionEvents(Inner& core) : core_(core) {}

TransactionEvents::~TransactionEvents() {
  release(false);
}

Status TransactionEvents::log(vok_store::records::RecordTransaction& tx,
                              std::vector<event::EventKind> kinds) {
  if (pending_) return std::unexpected(OrchError::not_allowed("events logged twice"));
  pending_ = std::make_unique<Pending>();
  Pending& p = *pending_;
  const std::uint64_t now = record::now_ms();
  for (event::EventKind& kind : kinds)
    p.events.push_back(event::OrchEvent{
        .seq = 0, .at_ms = now, .project = core_.project(), .kind = std::move(kind)});
  for (std::size_t i = 0; i < p.events.size(); ++i) {
    if (!p.events[i].is_stored()) continue;
    auto form = event::logged_form(p.events[i]);
    if (!form) {
      // The event goes out unlogged after a resync, as `emit_all` sends one it could not log.
      vok_os::log::warn(kCoreTarget,
                        "could not encode an orchestration event: " + form.error().message());
      continue;
    }
    p.forms.push_back(std::move(*form));
    p.at.push_back(i);
  }
  {
    std::lock_guard held(core_.appends_mutex_);
    // With an emitter logging a batch queued before these (it waits for the store this
    // transaction holds), these go after the commit, behind it; so do events none of which
    // is logged.
    if (!p.forms.empty() && !core_.appending_) {
      core_.appending_ = true;
      p.taken = std::exchange(core_.appends_, {});
      p.turn = core_.next_turn_++;
      p.logged = true;
    }
  }
  if (!p.logged) {
    for (event::OrchEvent& e : p.events) p.kinds.push_back(std::move(e.kind));
    p.events.clear();
    p.forms.clear();
    p.at.clear();
    return {};
  }
  std::vector<const event::LoggedForm*> batch;
  batch.reserve(p.taken.size() + p.forms.size());
  for (const Inner::Appending* a : p.taken) batch.push_back(a->form);
  for (const event::LoggedForm& form : p.forms) batch.push_back(&form);
  p.seqs = VOK_TRY(event::append_events_in(tx, core_.project(), batch));
  return {};
}

void TransactionEvents::release(bool committed) {
  if (!pending_) return;
  const std::unique_ptr<Pending> p = std::move(pending_);
  if (!p->logged) {
    if (committed && !p->kinds.empty()) core_.events().emit_all(std::move(p->kinds));
    return;
  }
  {
    std::lock_guard held(core_.appends_mutex_);
    if (committed) {
      for (std::size_t i = 0; i < p->taken.size(); ++i) {
        p->taken[i]->seq = p->seqs[i];
        p->taken[i]->done = true;
      }
    } else {
      // Not logged after all: queued again ahead of what came since, in their turns' order.
      core_.appends_.insert(core_.appends_.begin(), p->taken.begin(), p->taken.end());
    }
    core_.appending_ = false;  // the next waiter with an event left takes the queue
  }
  core_.appends_done_.notify_all();
  // In the log's order: the emitters whose events were queued before these send first; a
  // transaction that did not commit sends nothing but still passes its turn on.
  if (!committed) {
    core_.events().send_in_turn(p->turn, {});
    return;
  }
  for (std::size_t k = 0; k < p->at.size(); ++k)
    p->events[p->at[k]].seq = p->seqs[p->taken.size() + k];
  core_.events().send_in_turn(p->turn, std::move(p->events));
  core_.count_logged(p->at.size());  // the taken batch's emitters count their own
}

void TransactionEvents::send() {
  release(true);
}

void Inner::count_logged(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (logged_.fetch_add(1, std::memory_order_relaxed) % kPruneEveryEvents ==
        kPruneEveryEvents - 1) {
      auto trimmed = store().records().trim_events(event::stream_of(project()), retention_.events,
                                                   oldest_kept());
      if (!trimmed)
        vok_os::log::warn(kCoreTarget, fmt::format("could not trim the event log: {}",
                                                   trimmed.error().message()));
    }
}

Result<std::vector<event::OrchEvent>> Events::events_after(std::uint64_t after,
                                                           std::uint64_t limit) const {
  return event::events_after(core_.store(), core_.project(), after, limit);
}

Result<std::vector<event::OrchEvent>> Events::task_trace(std::string_view task) const {
  return event::task_trace(core_.store(), core_.project(), task);
}

Result<std::vector<event::LoggedEvent>> Events::logged_trace(std::string_view task) const {
  return event::logged_trace(core_.store(), core_.project(), task);
}

Feed::Receiver Events::subscribe() const {
  return core_.events_.subscribe();
}

vok_core::time::DateTime Inner::oldest_kept() const {
  const std::uint64_t now = record::now_ms();
  const std::uint64_t cutoff = now - std::min(now, retention_.age_ms);
  return vok_core::time::DateTime::from_unix_nanos(static_cast<std::int64_t>(cutoff) * 1'000'000);
}

Status Events::prune_events() {
  const std::uint64_t now = record::now_ms();
  const std::uint64_t cutoff = now - std::min(now, core_.retention_.age_ms);
  VOK_TRY(core_.store().records().trim_events(event::stream_of(core_.project()),
                                              core_.retention_.events, core_.oldest_kept()));
  // Finished tasks, newest first; those past the count or the age lose their traces.
  std::vector<std::pair<std::uint64_t, std::string>> finished;
  {
    auto state = core_.live_.lock();
    for (const auto& [id, rt] : state->tasks)
      if (record::is_finished(rt.record.state))
        finished.emplace_back(rt.record.finished_ms.value_or(0), id);
  }
  std::ranges::sort(finished, std::greater<>());
  std::vector<std::string> drop;
  for (std::size_t i = 0; i < finished.size(); ++i)
    if (i >= core_.retention_.finished_tasks || finished[i].first < cutoff)
      drop.push_back(std::move(finished[i].second));
  core_.prune_traces_of(drop);
  return {};
}

void Inner::prune_traces_of(const std::vector<std::string>& tasks) {
  for (const std::string& id : tasks) {
    {
      std::lock_guard held(pruned_mutex_);
      if (pruned_traces_.contains(id)) continue;
    }
    auto trimmed =
        store().records().trim_events(event::trace_stream_of(project(), id), 0, std::nullopt);
    if (!trimmed) {
      vok_os::log::warn(kCoreTarget,
                        fmt::format("could not trim the event log: {}", trimmed.error().message()),
                        {{"task", id}});
      continue;
    }
    std::lock_guard held(pruned_mutex_);
    pruned_traces_.insert(id);
  }
}

// ---- execution ownership ----

Result<Reservation> Owners::reserve_execution(std::string_view task) {
  return core::reserve_execution(core_.claimant_, task);
}

Result<std::shared_ptr<AgentLock>> Owners::agent_execution_lock(std::string_view agent,
                                                                std::string_view lane) {
  return core::agent_execution_lock(core_.store(), core_.project(), agent, lane);
}

Status Owners::require_agent_control(std::string_view agent) {
  return core::require_agent_control(core_.claimant_, agent);
}

Status Owners::require_execution_control(std::string_view task) {
  return core::require_execution_control(core_.claimant_, task);
}

void Owners::give_back(std::optional<ExecutionLease> lease) {
  if (!lease) return;
  std::optional<std::pair<record::TaskRecord, std::uint64_t>> copy;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(lease->task());
    if (it != state->tasks.end() && it->second.record.execution_owner == lease->owner()) {
      record::TaskRecord& r = it->second.record;
      r.execution_owner.reset();
      r.pid.reset();
      r.pid_start.reset();
      copy.emplace(r, ++it->second.version);
    }
  }
  // In the save order: the release and then the newest copy, so that no copy saved before
  // this point writes the claim again after it was given back.
  std::lock_guard held(core_.saves_mutex_);
  lease.reset();
  if (copy) (void)core_.write_task(copy->first, copy->second);  // a failure is logged there
}

// ---- drivers ----

void Waits::wait_drivers() const {
  std::vector<std::jthread> ended;  // joined after the lock is let go
  std::unique_lock held(core_.drivers_->mutex);
  core_.drivers_->done.wait(held, [&] { return core_.drivers_->count == 0; });
  ended = core_.drivers_->take_ended();
  held.unlock();
}

std::size_t Waits::driver_threads() const {
  std::lock_guard held(core_.drivers_->mutex);
  return core_.drivers_->threads.size();
}

std::vector<std::jthread> Inner::Drivers::take_ended() {
  // A thread is listed before its driver can say it ended, so every ended one is here.
  std::vector<std::jthread> out;
  out.reserve(ended.size());
  for (const std::thread::id id : ended)
    if (auto node = threads.extract(id)) out.push_back(std::move(node.mapped()));
  ended.clear();
  return out;
}

Inner::Drivers::~Drivers() {
  // Every other driver has let go of this list, so its thread is done; the one that let go
  // last is this very thread, which ends right after and cannot join itself.
  if (auto self = threads.find(std::this_thread::get_id()); self != threads.end())
    self->second.detach();
}

// ---- waiting text ----

std::string waiting_text(const std::vector<std::string>& entries) {
  const bool answer = std::ranges::find(entries, std::string("@answer")) != entries.end();
  std::vector<std::string> tasks;
  for (const std::string& e : entries)
    if (e != "@answer") tasks.push_back(e);
  std::string out = answer ? "your answer" : "";
  if (!tasks.empty()) {
    if (!out.empty()) out += "; ";
    out += fmt::format("tasks {}", fmt::join(tasks, ", "));
  }
  return out;
}

}  // namespace vok_orchestrate::core
