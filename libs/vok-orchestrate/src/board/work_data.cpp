// The work data of one transaction and the board rules (see work_data.hpp), and the work
// transaction of the core.
#include "vok_orchestrate/board/work_data.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::board {

namespace json = vok_core::json;
using record::TaskRecord;

namespace {

// Loads a transaction's boards, items, tasks and agents into maps and applies the board rules to
// them. Lookups hand out pointers into these maps. Writes go to the transaction first and then to
// the map, so later reads in the same transaction see them; item writes are also noted as changed
// or removed. The ranking, editing and claiming rules build on those lookups, and editing an item
// doesn't store it: the caller does that with put_item.
constexpr auto kWorkChange = json::record<WorkChange>(
    "struct WorkChange", json::field("title", &WorkChange::title).or_default(),
    json::field("note", &WorkChange::note).or_default(),
    json::field("state", &WorkChange::state).or_default(),
    json::field("owner", &WorkChange::owner).or_default(),
    json::field("blocked", &WorkChange::blocked).or_default(),
    json::field("before", &WorkChange::before).or_default(),
    json::field("board", &WorkChange::board).or_default());

constexpr std::size_t kNoteChars = 4000;

}  // namespace

VOK_JSON_CODEC_FROM(WorkChange, kWorkChange)

Result<WorkData> WorkData::load(vok_store::records::RecordTransaction& tx) {
  // One record that can't be read fails the whole load, so the rules never run on partial data.
  WorkData data(tx);
  for (const auto& value : VOK_TRY(tx.list_records(kBoardKind))) {
    Board b = VOK_TRY(json::from_value<Board>(value));
    // The id is copied first because the board is moved in the same call that needs the key.
    std::string id = b.id;
    data.boards.insert_or_assign(std::move(id), std::move(b));
  }
  for (const auto& value : VOK_TRY(tx.list_records(kWorkKind))) {
    WorkItem w = VOK_TRY(json::from_value<WorkItem>(value));
    std::string id = w.id;
    data.items.insert_or_assign(std::move(id), std::move(w));
  }
  for (const auto& value : VOK_TRY(tx.list_records(record::kTaskKind))) {
    TaskRecord t = VOK_TRY(json::from_value<TaskRecord>(value));
    std::string id = t.id;
    data.tasks.insert_or_assign(std::move(id), std::move(t));
  }
  for (const auto& value : VOK_TRY(tx.list_records(record::kAgentKind))) {
    record::AgentRecord a = VOK_TRY(json::from_value<record::AgentRecord>(value));
    // Agents are keyed by name, unlike the other maps, since owners are given by name.
    std::string name = a.name;
    data.agents.insert_or_assign(std::move(name), std::move(a));
  }
  return data;
}

// An unknown id is not an error: the result holds a null pointer, which callers must check. A
// pointer stays valid until its item is erased, as map entries don't move.
Result<WorkItem*> WorkData::item(std::string_view id) {
  const auto it = items.find(std::string(id));
  return it == items.end() ? nullptr : &it->second;
}

Result<std::vector<WorkItem*>> WorkData::items_on(std::string_view board) {
  std::vector<WorkItem*> out;
  for (auto& [id, w] : items)
    if (w.board == board) out.push_back(&w);
  return out;
}

Result<const TaskRecord*> WorkData::task(std::string_view id) {
  const auto it = tasks.find(std::string(id));
  return it == tasks.end() ? nullptr : &it->second;
}

Result<const record::AgentRecord*> WorkData::agent(std::string_view name) {
  const auto it = agents.find(std::string(name));
  return it == agents.end() ? nullptr : &it->second;
}

// Starts from the creation time, so an empty board still has an activity. This is the rule
// latest_by_activity follows too.
Result<std::uint64_t> WorkData::latest_activity(const Board& board) {
  std::uint64_t latest = board.created_ms;
  for (const WorkItem* w : VOK_TRY(items_on(board.id))) latest = std::max(latest, w->updated_ms);
  return latest;
}

Result<const Board*> WorkData::latest_board() {
  const Board* best = nullptr;
  std::uint64_t best_at = 0;
  for (const auto& [id, b] : boards) {
    const std::uint64_t at = VOK_TRY(latest_activity(b));
    // A tie goes to the larger id, so this picks the board that latest_first puts at the front.
    // With no boards the result is null.
    if (!best || at > best_at || (at == best_at && b.id > best->id)) {
      best = &b;
      best_at = at;
    }
  }
  return best;
}

Status WorkData::put_item(const WorkItem& w) {
  // The store is written first; if that fails, the maps and the change notes stay as they were.
  VOK_TRY(tx_->put_record(kWorkKind, w.id, VOK_TRY(json::to_value(w))));
  items.insert_or_assign(w.id, w);
  changed_.insert_or_assign(w.id, w);
  // Storing an item again after its removal in this transaction cancels the note of the removal.
  removed_.erase(w.id);
  return {};
}

// The maps use the id from the stored item because the insert may have replaced the one passed in.
Result<WorkItem> WorkData::insert_item(WorkItem w) {
  WorkItem stored = VOK_TRY(board::insert_item(*tx_, std::move(w)));
  items.insert_or_assign(stored.id, stored);
  changed_.insert_or_assign(stored.id, stored);
  return stored;
}

// The item leaves the changed notes as well, so an item edited and then removed is reported only
// as removed.
Status WorkData::remove_item(std::string_view id) {
  VOK_TRY(tx_->delete_record(kWorkKind, id));
  items.erase(std::string(id));
  changed_.erase(std::string(id));
  removed_.emplace(id);
  return {};
}

Status WorkData::put_board(const Board& b) {
  VOK_TRY(tx_->put_record(kBoardKind, b.id, VOK_TRY(json::to_value(b))));
  boards.insert_or_assign(b.id, b);
  return {};
}

// Items on the board are left in place. repair_boards is what later finds them and moves them to
// another board.
Status WorkData::remove_board(std::string_view id) {
  VOK_TRY(tx_->delete_record(kBoardKind, id));
  boards.erase(std::string(id));
  return {};
}

// Reuses the first board whose goal matches apart from case and spacing, and then by and chat have
// no effect. Otherwise it stores a new board in the transaction's scope.
Result<Board> WorkData::ensure_board(std::string_view by, std::string_view goal,
                                     std::optional<std::string> chat) {
  for (const auto& [id, b] : boards)
    if (b.is_goal(goal)) return b;
  Board made = VOK_TRY(
      insert_board(*tx_, Board::make(std::string(tx_->scope()), std::string(by),
                                     vok_core::text::trim_white_space(goal), std::move(chat))));
  boards.insert_or_assign(made.id, made);
  return made;
}

Status WorkData::repair_boards(std::string_view project) {
  // The lost items are copied out first, so that put_item doesn't write to the map while it is
  // being walked.
  std::vector<WorkItem> lost;
  for (const auto& [id, w] : items)
    if (!boards.contains(w.board)) lost.push_back(w);
  // Returning here avoids creating the fallback board when no item needs it.
  if (lost.empty()) return {};
  (void)project;  // boards are made in the transaction's own project
  const Board repair = VOK_TRY(ensure_board("user", "Board", std::nullopt));
  for (WorkItem& w : lost) {
    // The move adds no log step and leaves updated_ms alone, so it doesn't look like activity on
    // the item.
    w.board = repair.id;
    VOK_TRY(put_item(w));
  }
  return {};
}

// Works out a position among items of the same board and state, leaving out the item itself. With
// peers ranked 0, 1 and 2, placing before the first gives -1, before the second 0.5, and at the
// end 3. The result is returned, not set on the item.
Result<double> WorkData::rank(const WorkItem& w, const std::optional<std::string>& before) {
  std::vector<const WorkItem*> peers;
  for (const WorkItem* other : VOK_TRY(items_on(w.board)))
    if (other->id != w.id && other->state == w.state) peers.push_back(other);
  if (peers.empty()) return 0.0;
  std::ranges::stable_sort(peers, rank_order);
  if (before) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (peers[i]->id != *before) continue;
      if (i == 0) return peers[0]->rank - 1;
      return (peers[i - 1]->rank + peers[i]->rank) / 2;
    }
  }
  // Also reached when before names an item that isn't a peer, which places the item last.
  return peers.back()->rank + 1;
}

// Handles title, note, owner and blocker; the state, board and position in the change aren't
// applied here. A refused owner can come after title and note were already set on w, so w must not
// be stored after an error.
Status WorkData::apply(WorkItem& w, std::string_view by, const WorkChange& change) {
  if (change.title) {
    if (vok_core::text::trim_white_space(*change.title).empty())
      return std::unexpected(OrchError::not_allowed("an item needs a title"));
    w.title = record::clip(*change.title, kTitleChars);
  }
  if (change.note) w.note = record::clip(*change.note, kNoteChars);
  if (change.owner) {
    const std::string_view text = vok_core::text::trim_white_space(*change.owner);
    std::optional<std::string> next;
    // These words stand for the person and are stored as "user", so they are taken before agent
    // names are looked up. Empty text leaves next unset and so unassigns the item.
    if (text == "you" || text == "user" || text == "person") {
      next = "user";
    } else if (!text.empty()) {
      const record::AgentRecord* a = VOK_TRY(agent(text));
      if (!a || a->state == record::AgentState::Terminated)
        return std::unexpected(OrchError::not_allowed(fmt::format("no agent named `{}`", text)));
      next = std::string(text);
    }
    // Naming the current owner again skips the task check, so it succeeds even while a task is
    // running.
    if (next != w.owner) {
      // An unfinished task, whoever owns it, stops a change of owner. Task ids without a loaded
      // record are passed over.
      for (auto id = w.tasks.rbegin(); id != w.tasks.rend(); ++id) {
        const TaskRecord* t = VOK_TRY(task(*id));
        if (t && record::is_unfinished(t->state))
          return std::unexpected(OrchError::not_allowed(
              fmt::format("{} is working on it ({}); cancel that task first", t->owner, t->id)));
      }
      w.set_owner(by, std::move(next));
    }
  }
  if (change.blocked) w.set_blocked(by, *change.blocked);
  return {};
}

// Searches from the last task back for an unfinished one owned by someone else. The agent's own
// unfinished tasks don't count, so it can return to an item it already works on. The task is
// returned as a copy.
Result<std::optional<TaskRecord>> WorkData::blocking_task(const WorkItem& w,
                                                          std::string_view agent_name) {
  for (auto id = w.tasks.rbegin(); id != w.tasks.rend(); ++id) {
    const TaskRecord* t = VOK_TRY(task(*id));
    if (t && record::is_unfinished(t->state) && t->owner != agent_name) return *t;
  }
  return std::nullopt;
}

// Looks only at tasks: an item assigned to another agent can still be claimed if no unfinished
// task of another owner is attached.
Status WorkData::claimable(const WorkItem& w, std::string_view agent_name) {
  if (const auto t = VOK_TRY(blocking_task(w, agent_name)))
    return std::unexpected(OrchError::not_allowed(
        fmt::format("{} is being worked on by {} ({}); wait for it or pick another item", w.id,
                    t->owner, t->id)));
  return {};
}

}  // namespace vok_orchestrate::board
