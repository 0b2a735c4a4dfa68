// The live entries of the agents and tasks; see live_table.hpp.
#include "vok_orchestrate/core/live_table.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {

namespace {

// Steady clock, so a change of the wall clock cannot make a hold look longer or negative.
std::int64_t live_nanos_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              since)
      .count();
}

}  // namespace

// The channel starts from the member record, not from the parameter, which has already been moved
// from. This relies on record being initialised before state_tx.
AgentRt::AgentRt(record::AgentRecord agent)
    : record(std::move(agent)),
      state_tx(vok_os::sync::Watch<record::AgentState>::channel(record.state).first) {}

// final_tx starts out true when the record handed in is already finished, so a waiter on a task
// loaded in that state need not wait for a send.
TaskRt::TaskRt(record::TaskRecord task)
    : record(std::move(task)),
      final_tx(vok_os::sync::Watch<bool>::channel(record::is_finished(record.state)).first),
      slots(std::make_shared<vok_os::sync::Mutex<Slots>>()),
      wake(vok_os::sync::Watch<std::uint64_t>::channel(0).first) {}

// ---- the core's own sections ----

LiveTable::Locked::Locked(const LiveTable& table)
    : table_(&table), lock_(table.mutex_), since_(std::chrono::steady_clock::now()) {}

// Runs while lock_ is still held, since members are destroyed after this body, so the time
// measured covers the hold itself and not the wait for it.
LiveTable::Locked::~Locked() {
  const std::int64_t held = live_nanos_since(since_);
  std::int64_t longest = table_->longest_hold_ns_.load(std::memory_order_relaxed);
  // A failed exchange reloads longest, so the loop ends once this hold is stored or a longer one
  // is found. With 500 stored and 800 held, 800 goes in; with 900 stored, nothing is written.
  while (held > longest && !table_->longest_hold_ns_.compare_exchange_weak(
                               longest, held, std::memory_order_relaxed)) {
  }
}

// Tries the mutex and gives it back at once. The answer is a snapshot and may be out of date by
// the time the caller reads it.
bool LiveTable::held() const {
  if (!mutex_.try_lock()) return true;
  mutex_.unlock();
  return false;
}

std::chrono::nanoseconds LiveTable::longest_hold() const {
  return std::chrono::nanoseconds(longest_hold_ns_.load(std::memory_order_relaxed));
}

// ---- agents ----

bool LiveTable::has_agent(std::string_view name) const {
  auto state = lock();
  return state->agents.contains(std::string(name));
}

// Takes over a stored agent. An unknown name gets a new entry; a known one is refreshed only while
// it runs nothing here, because the live entry is ahead of the stored one during a turn. Even then
// just the state and the task fields are taken, so the live inbox and the rest of the record stay
// as they are.
void LiveTable::adopt_agent(const record::AgentRecord& agent) {
  auto state = lock();
  auto it = state->agents.find(agent.name);
  if (it == state->agents.end()) {
    state->agents.try_emplace(agent.name, agent);
  } else if (it->second.record.running.empty()) {
    it->second.record.state = agent.state;
    it->second.record.running = agent.running;
    it->second.record.current_task = agent.current_task;
    // Sent after the record is updated, and still under the lock, so watchers of the state follow
    // what the entry holds.
    it->second.state_tx.send(agent.state);
  }
}

Result<CreationRoom> LiveTable::creation_room(const ModelResolver* models, std::string_view creator,
                                              std::string_view task) const {
  auto state = lock();
  return core::creation_room(*state, models, creator, task);
}

bool LiveTable::group_only(std::string_view from, std::string_view to) const {
  auto state = lock();
  return core::group_only_in(*state, from, to);
}

// ---- tasks ----

bool LiveTable::stopped(std::string_view task) const {
  auto state = lock();
  const auto it = state->tasks.find(std::string(task));
  // A task no longer in the table counts as stopped, so work that outlives its entry ends as if it
  // had been cancelled.
  return it == state->tasks.end() || it->second.cancel.is_cancelled() || it->second.stop;
}

// The lock is held for the whole walk: visit sees one consistent state, but a slow visitor holds
// up everyone else who needs the table.
void LiveTable::each_task(const std::function<void(const record::TaskRecord&)>& visit) const {
  auto state = lock();
  for (const auto& [id, rt] : state->tasks) visit(rt.record);
}

// Gives each task together with the record its conversation began with. The root is null when it
// cannot be worked out or has no entry. Both point into the table and are good only during the
// call.
void LiveTable::each_rooted(const RootedVisit& visit) const {
  auto state = lock();
  for (const auto& [id, rt] : state->tasks) {
    const record::TaskRecord* root = nullptr;
    if (auto r = core::conversation_root(*state, id))
      if (const auto at = state->tasks.find(*r); at != state->tasks.end())
        root = &at->second.record;
    visit(rt.record, root);
  }
}

Result<record::TaskRecord> LiveTable::conversation_root(std::string_view task) const {
  auto state = lock();
  const std::string root = VOK_TRY(core::conversation_root(*state, task));
  return state->tasks.at(root).record;
}

// ---- a task taken up for a work item ----

std::optional<LiveTable::Handed> LiveTable::hand_work(
    std::string_view task, const std::function<bool(const record::TaskRecord&)>& fits,
    std::string_view work) {
  auto state = lock();
  const auto it = state->tasks.find(std::string(task));
  // The check and the write below share one hold of the lock, so no other change can slip in
  // between fits saying yes and the work being set.
  if (it == state->tasks.end() || !fits(it->second.record)) return std::nullopt;
  Handed handed;
  handed.previous = it->second.record.work;
  it->second.record.work = std::string(work);
  // The new version marks this hand-over. If the task stood at 7, it is now 8, and undo_hand acts
  // only while it still reads 8.
  handed.version = ++it->second.version;
  handed.copy = it->second.record;
  return handed;
}

// Puts the previous work back, for a caller whose hand-over did not go through. Any later change
// that raised the version wins, and the undo then does nothing.
void LiveTable::undo_hand(std::string_view task, const Handed& handed) {
  auto state = lock();
  const auto it = state->tasks.find(std::string(task));
  if (it == state->tasks.end() || it->second.version != handed.version) return;
  it->second.record.work = handed.previous;
  // Raised again rather than set back, so a copy taken at the hand-over can still be told from the
  // restored record.
  ++it->second.version;
}

// ---- a task forgotten ----

std::optional<record::TaskRecord> LiveTable::remove_task(
    std::string_view task, const std::function<bool(const record::TaskRecord&)>& fits) {
  auto state = lock();
  const auto it = state->tasks.find(std::string(task));
  if (it == state->tasks.end() || !fits(it->second.record)) return std::nullopt;
  // Moved out before the erase, which destroys the entry; the caller gets the last record.
  record::TaskRecord gone = std::move(it->second.record);
  state->tasks.erase(it);
  return gone;
}

// ---- the graph ----

LiveTable::Picture LiveTable::picture(std::string_view project,
                                      const std::vector<vok_model::session::SessionSnapshot>& lanes,
                                      std::uint64_t now_ms, std::size_t finished_kept,
                                      std::size_t messages) const {
  Picture out;
  out.usage.measured = false;
  auto state = lock();
  out.agents.reserve(state->agents.size());
  // No model resolver is passed, so a session comes only from the lanes given and no stored one is
  // looked up while the lock is held.
  for (const auto& [name, rt] : state->agents)
    out.agents.push_back(agent_node(rt, project, lanes, nullptr));

  // The open tasks, the newest finished and the usage, as the table of tasks keeps them.
  std::vector<const TaskRt*> kept;
  state->tasks.each_open([&](const TaskRt& rt) { kept.push_back(&rt); });
  state->tasks.each_newest_finished(finished_kept, [&](const TaskRt& rt) { kept.push_back(&rt); });
  out.usage = state->tasks.usage();
  // Set again because the assignment above replaced the whole usage, the flag included.
  out.usage.measured = false;
  // The ancestors of every task kept, so that no tree is cut above a task shown.
  std::unordered_set<std::string_view> in;
  // The views point at ids inside the table's entries and stay valid because the lock is held
  // until the return.
  for (const TaskRt* t : kept) in.insert(t->record.id);
  // Walks by index since kept grows inside the loop, and an added parent is visited in its turn.
  // If open task C has finished parent B, and B has parent A, C brings in B and B then brings in
  // A. The set keeps a shared parent from being added twice.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& parent = kept[i]->record.parent;
    if (!parent || in.contains(*parent)) continue;
    const TaskEntries& tasks = state->tasks;  // read only: nothing is touched
    if (auto it = tasks.find(*parent); it != tasks.end()) {
      kept.push_back(&it->second);
      in.insert(it->second.record.id);
    }
  }
  out.tasks.reserve(kept.size());
  for (const TaskRt* t : kept) out.tasks.push_back(core::task_node(*t, now_ms));
  out.tasks_left_out = state->tasks.size() - kept.size();
  const std::vector<graph::MessageEdge>& edges = state->messages;
  // The newest edges are at the end: with 120 edges and 50 wanted, the copy starts at 70. With
  // fewer than wanted it starts at 0.
  const std::size_t from = edges.size() > messages ? edges.size() - messages : 0;
  out.messages.assign(edges.begin() + static_cast<std::ptrdiff_t>(from), edges.end());
  out.schedules = state->schedules.records;
  return out;
}

void LiveTable::add_message(graph::MessageEdge edge) {
  lock()->messages.push_back(std::move(edge));
}

std::vector<graph::MessageEdge> LiveTable::messages(std::size_t most) const {
  auto state = lock();
  const std::vector<graph::MessageEdge>& edges = state->messages;
  const std::size_t from = edges.size() > most ? edges.size() - most : 0;
  return {edges.begin() + static_cast<std::ptrdiff_t>(from), edges.end()};
}

std::optional<graph::TaskNode> LiveTable::task_node(std::string_view task,
                                                    std::uint64_t now_ms) const {
  auto state = lock();
  const auto it = state->tasks.find(std::string(task));
  if (it == state->tasks.end()) return std::nullopt;
  return core::task_node(it->second, now_ms);
}

// ---- store transactions mirrored into the entries ----

void LiveTable::Mirror::replace_task(record::TaskRecord task, std::optional<ExecutionLease> lease) {
  // Erased first because try_emplace leaves an existing entry alone. The task thus gets a fresh
  // entry, with none of the old one's runtime state.
  state_.tasks.erase(task.id);
  // Copied before the record is moved into the new entry.
  const std::string id = task.id;
  state_.tasks.try_emplace(id, std::move(task)).first->second.lease = std::move(lease);
}

void LiveTable::Mirror::set_children(std::string_view task, std::vector<std::string> children) {
  const auto it = state_.tasks.find(std::string(task));
  if (it == state_.tasks.end()) return;
  it->second.record.children = std::move(children);
  ++it->second.version;
}

void LiveTable::Mirror::close_task(record::TaskRecord task) {
  const auto it = state_.tasks.find(task.id);
  // The first finish stands: a task already finished is not overwritten and its watchers hear
  // nothing more.
  if (it == state_.tasks.end() || record::is_finished(it->second.record.state)) return;
  it->second.record = std::move(task);
  ++it->second.version;
  it->second.final_tx.send(record::is_finished(it->second.record.state));
}

std::optional<std::pair<record::TaskRecord, std::uint64_t>> LiveTable::Mirror::set_outputs(
    std::string_view task, std::vector<record::ArtifactRef> outputs) {
  const auto it = state_.tasks.find(std::string(task));
  if (it == state_.tasks.end()) return std::nullopt;
  it->second.record.outputs = std::move(outputs);
  // The copy and its version are taken together, so the caller can save exactly this state of the
  // record.
  return std::pair{it->second.record, ++it->second.version};
}

bool LiveTable::Mirror::put_schedule(schedule::ScheduleRecord schedule, bool unless_changed) {
  if (unless_changed) return state_.schedules.put_unless_changed(std::move(schedule));
  state_.schedules.put(std::move(schedule));
  return true;
}

bool LiveTable::Mirror::holds_schedule(std::string_view id) const {
  return state_.schedules.find(id) != nullptr;
}

bool LiveTable::Mirror::erase_schedule(std::string_view id) {
  return state_.schedules.erase(id);
}

std::optional<record::TaskState> LiveTable::Mirror::task_state(std::string_view task) const {
  const auto it = state_.tasks.find(std::string(task));
  if (it == state_.tasks.end()) return std::nullopt;
  return it->second.record.state;
}

void LiveTable::Mirror::put_board(board::Board board) {
  // Needs its own copy, as the board that holds the id is moved in the same call.
  std::string id = board.id;
  state_.boards.insert_or_assign(std::move(id), std::move(board));
}

void LiveTable::Mirror::put_item(board::WorkItem item) {
  state_.items.keep(std::move(item));
}

std::map<std::string, std::uint64_t> LiveTable::Mirror::activity() const {
  return state_.items.activity();
}

// One hold of the lock covers all of body, so others who take the lock never see half of its
// changes. Each mirror call takes effect at once and an error is only passed on, so steps that can
// fail belong before the first mirror call. The mirror must not be kept after body returns.
Status LiveTable::commit(const std::function<Status(Mirror&)>& body) {
  auto state = lock();
  Mirror mirror(*state);
  return body(mirror);
}

}  // namespace vok_orchestrate::core
