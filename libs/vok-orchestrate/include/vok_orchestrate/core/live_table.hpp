// LiveTable: the live entries of the project's agents and tasks (their records as this process
// keeps them, with what a running task needs beside its record), the edges of the messages
// between the agents, the project's schedules, boards and work items, behind the one state
// mutex.
//
// Its operations take the state mutex inside and answer copies; none waits for anything while
// it holds it. `commit` is the one operation that runs a caller's store transaction under it,
// so that no holder of the state sees the store and the entries apart; the core's own sources
// also take the whole state for their sections (`lock`), and no source outside src/core/ does
// (layers/check fails on one).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vok_orchestrate/core/ownership.hpp"
#include "vok_orchestrate/core/schedule_entries.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_orchestrate/core/work_entries.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/graph/nodes.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/step.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/usage.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/watch.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/steer/steering.hpp"

namespace vok_orchestrate::core {

namespace worker {
class Worker;
}  // namespace worker

// The runtime state of one agent.
struct AgentRt {
  record::AgentRecord record;
  vok_os::sync::Watch<record::AgentState>::Sender state_tx;
  std::optional<SharedModels> models;
  std::set<std::string> open_threads;  // the model lanes of its threads open now
  std::optional<record::Step> step;
  std::uint64_t model_version = 0;
  // The external program that runs the agent's turns, when its model names one.
  std::shared_ptr<worker::Worker> worker;

  explicit AgentRt(record::AgentRecord agent);
};

// The runtime state of one task.
struct TaskRt {
  std::optional<ExecutionLease> lease;  // reserved ahead, until the driver takes it
  record::TaskRecord record;
  std::optional<std::string> selection;
  // The task's token: each attempt's turn runs under a child of it, so a stop of the task
  // reaches the turn, and a drain of the cancelled task drains its turns.
  vok_runtime::cancel::CancelToken cancel;
  std::optional<Stop> stop;
  vok_os::sync::Watch<bool>::Sender final_tx;  // true once the record's state is final
  std::shared_ptr<vok_os::sync::Mutex<Slots>> slots;
  std::vector<std::string> waiting_for;  // child task ids, or markers beginning with '@'
  // The children the running attempt delegated or took up from an earlier attempt; emptied
  // when an attempt starts. A child of an earlier attempt outside it is taken up by the same
  // delegation again.
  std::set<std::string, std::less<>> taken;
  // The delegations counted against the budget's `max_delegations` that are not among the
  // record's `children`: one being made, or one its creation refused. With `children` (stored,
  // so a restart does not hand the budget out again) they are the delegations made so far.
  std::uint32_t delegations = 0;
  // The steering queue of the turn running now; none between turns.
  std::optional<vok_runtime::steer::Steering> steering;
  bool interrupted = false;
  // The waiting turn's end of the answer to the task's open question; none while no turn
  // waits.
  std::optional<vok_os::sync::OneShot<vok_runtime::approval::ApprovalDecision>::Sender> answer_tx;
  // Counts the answers given while no turn waited: the driver waits for it to change.
  vok_os::sync::Watch<std::uint64_t>::Sender wake;
  std::uint64_t version = 1;  // counts the changes of `record` (the save order)

  // What the table of tasks last counted of this entry (`TaskEntries`). It belongs to the
  // entry's place in the table: copying or assigning an entry leaves it as it was.
  class Counted {
   public:
    Counted() = default;
    Counted(const Counted&) noexcept {}
    Counted& operator=(const Counted&) noexcept { return *this; }

   private:
    friend class TaskEntries;
    static constexpr std::size_t kClean = static_cast<std::size_t>(-1);
    bool counted = false;  // in the table's sets and total
    bool finished = false;
    std::uint64_t finished_ms = 0;
    std::uint64_t created_ms = 0;
    record::Usage usage;
    std::size_t touched_at = kClean;  // its place in the table's list of touched entries
    // Where it is among the person's requests (`first_request`), while it is one.
    bool requested = false;
    std::string request_owner;
    std::optional<std::string> request_thread;
    std::uint64_t request_created_ms = 0;
  };
  Counted counted;

  explicit TaskRt(record::TaskRecord task);
};

// The tasks' entries by id, with what the graph and the agents' listing read of all of them
// kept as they change: the open tasks, the finished ones from the newest, the usage summed over
// every task, and the person's requests by agent and thread. So a picture of the project costs
// what it shows, not what the project holds.
//
// Every entry reached for a change (through `find`, `at`, `try_emplace` or `emplace` on a
// table that is not const) is noted as touched, and counted again at the next reading: a
// change made anywhere under the state mutex is counted, whichever field it writes, without
// its writer telling the table. Reading through a const table, or iterating (which gives
// const entries only), touches nothing. Counting an untouched field again changes nothing, so
// a reach that only reads costs a comparison at the next reading.
//
// Not thread safe: it is a part of `State`, behind the state mutex.
class TaskEntries {
  using Map = std::unordered_map<std::string, TaskRt>;

 public:
  using value_type = Map::value_type;
  using const_iterator = Map::const_iterator;

  // An iterator that notes the entry it reaches as touched.
  class iterator {
   public:
    iterator() = default;
    value_type& operator*() const {
      owner_->touch(*it_);
      return *it_;
    }
    value_type* operator->() const { return &**this; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    operator const_iterator() const { return it_; }  // NOLINT: as the map's own iterators
    friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }
    friend bool operator==(const iterator& a, const const_iterator& b) { return a.it_ == b; }

   private:
    friend class TaskEntries;
    iterator(TaskEntries* owner, Map::iterator it) : owner_(owner), it_(it) {}
    TaskEntries* owner_ = nullptr;
    Map::iterator it_;
  };

  TaskEntries() = default;
  TaskEntries(const TaskEntries&) = delete;
  TaskEntries& operator=(const TaskEntries&) = delete;

  // The map's own operations; those on a table that is not const touch what they reach.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(const std::string& id) const { return entries_.contains(id); }
  const_iterator find(const std::string& id) const { return entries_.find(id); }
  iterator find(const std::string& id) { return {this, entries_.find(id)}; }
  const TaskRt& at(const std::string& id) const { return entries_.at(id); }
  TaskRt& at(const std::string& id);
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const std::string& id, Args&&... args) {
    auto [it, made] = entries_.try_emplace(id, std::forward<Args>(args)...);
    if (made) touch(*it);  // a new entry is counted at the next reading
    return {iterator(this, it), made};
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    auto [it, made] = entries_.emplace(std::forward<Args>(args)...);
    if (made) touch(*it);  // a new entry is counted at the next reading
    return {iterator(this, it), made};
  }
  // Takes the entry out of the table and out of what is counted.
  iterator erase(const_iterator at);
  std::size_t erase(const std::string& id);

  // ---- what is counted, with every touched entry counted again first ----
  // Calls `visit` with every open task, in no order.
  void each_open(const std::function<void(const TaskRt&)>& visit);
  // Calls `visit` with up to `count` finished tasks, the newest first: later finish, then
  // later creation, then the greater id.
  void each_newest_finished(std::size_t count, const std::function<void(const TaskRt&)>& visit);
  // The usage of every task, summed (`measured` as the sum of none has it).
  record::Usage usage();
  // The person's first request to `owner` in `thread` (none: the owner's own conversation)
  // whose objective is not blank: the earliest by creation, then id; null when there is none.
  const TaskRt* first_request(const std::string& owner, const std::optional<std::string>& thread);

 private:
  // A finished task's place in the newest-first order.
  struct FinishKey {
    std::uint64_t finished_ms = 0;
    std::uint64_t created_ms = 0;
    std::string_view id;  // the entry's key, which lives as long as the entry
    auto operator<=>(const FinishKey&) const = default;
  };
  // A person's request's place: its agent, its thread, then its creation and id.
  struct RequestKey {
    std::string owner;
    std::optional<std::string> thread;
    std::uint64_t created_ms = 0;
    std::string_view id;  // the entry's key, which lives as long as the entry
    auto operator<=>(const RequestKey&) const = default;
  };
  void touch(value_type& entry);
  void count_touched();
  void count(value_type& entry);
  void uncount(value_type& entry);
  void uncount_state(value_type& entry);
  void count_request(value_type& entry);
  void uncount_request(value_type& entry);

  Map entries_;
  std::vector<value_type*> touched_;  // a place emptied by an erase holds null
  std::unordered_map<std::string_view, const TaskRt*> open_;
  std::map<FinishKey, const TaskRt*> finished_;
  std::map<RequestKey, const TaskRt*> requests_;
  record::Usage usage_;
};

// All runtime maps, behind the one state mutex.
struct State {
  std::unordered_map<std::string, AgentRt> agents;
  TaskEntries tasks;
  // The messages the agents sent each other, in the order they were sent (as loaded, then as
  // each is sent).
  std::vector<graph::MessageEdge> messages;
  // The schedules as last read from or written to the store (`ScheduleTable` reads and writes
  // them).
  ScheduleEntries schedules;
  // The boards and work items as last committed (`WorkTable` reads and writes them), by id.
  std::map<std::string, board::Board> boards;
  WorkEntries items;
};

// How many agents a creating turn may still make under its conversation.
struct CreationRoom {
  std::string root;   // the root task of the creating turn's conversation
  std::string model;  // the model selection the creating turn runs with
  std::uint32_t limit = 0;
  std::size_t count = 0;  // agents already created under `root`
};

// ---- readings of the whole state, for a section that holds it ----
// How many agents `creator`, in its live task `task`, may still make.
Result<CreationRoom> creation_room(const State& state, const ModelResolver* models,
                                   std::string_view creator, std::string_view task);
// Whether `from`, in task `task`, may contact `to`.
bool reach_allowed_in(const State& state, std::string_view from, std::string_view task,
                      std::string_view to);
// The task that started the conversation chain `task` belongs to.
Result<std::string> conversation_root(const State& state, std::string_view task);
// Whether `from` reaches `to` only because they share a group.
bool group_only_in(const State& state, std::string_view from, std::string_view to);

class LiveTable {
 public:
  // ---- the core's own sections ----
  // The whole state, locked for as long as the guard lives; the longest hold is measured.
  class Locked {
   public:
    State& operator*() const { return table_->state_; }
    State* operator->() const { return &table_->state_; }
    Locked(Locked&&) = delete;
    ~Locked();

   private:
    friend class LiveTable;
    explicit Locked(const LiveTable& table);
    const LiveTable* table_;
    std::unique_lock<std::mutex> lock_;
    std::chrono::steady_clock::time_point since_;
  };
  Locked lock() const { return Locked(*this); }
  // The longest time any caller held the state mutex so far.
  std::chrono::nanoseconds longest_hold() const;
  // Whether some section holds the state mutex now, asked by a caller that holds none.
  bool held() const;

  // ---- agents ----
  bool has_agent(std::string_view name) const;
  // Installs the stored agent: a new entry, or, while the live one runs nothing, its state,
  // running list and current task (its state watch is told).
  void adopt_agent(const record::AgentRecord& agent);
  // How many agents `creator`, in its live task `task`, may still make (`core::creation_room`).
  Result<CreationRoom> creation_room(const ModelResolver* models, std::string_view creator,
                                     std::string_view task) const;
  // Whether `from` reaches `to` only because they share a group.
  bool group_only(std::string_view from, std::string_view to) const;

  // ---- messages ----
  // Keeps the edge of a message after every one kept.
  void add_message(graph::MessageEdge edge);
  // The newest `most` edges, oldest first.
  std::vector<graph::MessageEdge> messages(std::size_t most) const;

  // ---- tasks ----
  // Whether the task is gone, cancelled or asked to stop.
  bool stopped(std::string_view task) const;
  // Calls `visit` with every task, in no order, under the state mutex (see `each_rooted`).
  void each_task(const std::function<void(const record::TaskRecord&)>& visit) const;
  // Calls `visit` with every task and the first task of its conversation chain (none when the
  // chain is broken or cyclic), in no order. `visit` runs under the state mutex: it reads, and
  // calls nothing of the core.
  using RootedVisit =
      std::function<void(const record::TaskRecord& task, const record::TaskRecord* root)>;
  void each_rooted(const RootedVisit& visit) const;
  // The first task of the conversation chain `task` belongs to.
  Result<record::TaskRecord> conversation_root(std::string_view task) const;

  // ---- a task taken up for a work item ----
  struct Handed {
    record::TaskRecord copy;  // with its new `work`
    std::uint64_t version = 0;
    std::optional<std::string> previous;  // the `work` it had
  };
  // Names `work` on the live task when it is there and `fits` still holds for it; the copy is
  // for saving at its version.
  std::optional<Handed> hand_work(std::string_view task,
                                  const std::function<bool(const record::TaskRecord&)>& fits,
                                  std::string_view work);
  // Gives the task its previous `work` back after its save failed, unless it changed since.
  void undo_hand(std::string_view task, const Handed& handed);

  // ---- a task forgotten ----
  // Takes the task's entry out of the table when it is there and `fits` still holds for it,
  // and answers its record; none otherwise. The graph's window and totals are read from the
  // entries, so they leave it out from then on.
  std::optional<record::TaskRecord> remove_task(
      std::string_view task, const std::function<bool(const record::TaskRecord&)>& fits);

  // ---- the graph ----
  struct Picture {
    std::vector<graph::AgentNode> agents;
    std::vector<graph::TaskNode> tasks;
    record::Usage usage;  // summed over every task
    std::uint64_t tasks_left_out = 0;
    std::vector<graph::MessageEdge> messages;         // the newest, oldest first
    std::vector<schedule::ScheduleRecord> schedules;  // every one, in the table's order
  };
  // Every agent, every open task, the newest `finished` finished ones and the ancestors of
  // those kept, in no order, the newest `messages` message edges and every schedule, all read
  // in one section; the agents' sessions from `lanes` only.
  Picture picture(std::string_view project,
                  const std::vector<vok_model::session::SessionSnapshot>& lanes,
                  std::uint64_t now_ms, std::size_t finished, std::size_t messages = 0) const;
  std::optional<graph::TaskNode> task_node(std::string_view task, std::uint64_t now_ms) const;

  // ---- store transactions mirrored into the entries ----
  // What a committed transaction changes in the entries.
  class Mirror {
   public:
    // A fresh entry for the task, replacing one of its id; with the lease of a task claimed
    // in the transaction that made it, which its start takes.
    void replace_task(record::TaskRecord task, std::optional<ExecutionLease> lease = std::nullopt);
    // The live task's outputs; answers the task's copy to save, at its next version (none for
    // a missing task, which is left alone).
    std::optional<std::pair<record::TaskRecord, std::uint64_t>> set_outputs(
        std::string_view task, std::vector<record::ArtifactRef> outputs);
    // The live task's children as a committed transaction wrote them (a missing task is left
    // alone).
    void set_children(std::string_view task, std::vector<std::string> children);
    // The live open task as a committed transaction closed it: its record is the stored one
    // and whoever waits for its end is told (a missing or finished task is left alone).
    void close_task(record::TaskRecord task);
    // The schedule as the committed transaction wrote it; `unless_changed`: only while the
    // state holds it at that version or an older one (false: nothing put).
    bool put_schedule(schedule::ScheduleRecord schedule, bool unless_changed = false);
    // Whether the state holds the schedule; its removal once the transaction deleted it.
    bool holds_schedule(std::string_view id) const;
    bool erase_schedule(std::string_view id);
    // The state of a task the state holds, for a transaction that decides on it.
    std::optional<record::TaskState> task_state(std::string_view task) const;
    // A board or an item as the committed transaction wrote it (the transaction ran in the
    // work table's commit order), and the boards' latest changes (`WorkTable::activity`).
    void put_board(board::Board board);
    void put_item(board::WorkItem item);
    std::map<std::string, std::uint64_t> activity() const;

   private:
    friend class LiveTable;
    explicit Mirror(State& state) : state_(state) {}
    State& state_;
  };
  // Runs `body` (a store transaction and its mirror) under the state mutex.
  Status commit(const std::function<Status(Mirror&)>& body);

 private:
  mutable std::mutex mutex_;
  mutable State state_;
  mutable std::atomic<std::int64_t> longest_hold_ns_{0};
};

}  // namespace vok_orchestrate::core
