// The work board's records: states, steps, boards and work items, with their field tables
// and the operations that write an item's log.
#include <algorithm>

#include "vok_core/ids.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/board_records.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/board/work_state.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/tool_call.hpp"

namespace vok_orchestrate::board {

namespace json = vok_core::json;
using record::clip;
using record::now_ms;

namespace {

// Creates boards and work items, changes an item's state, owner and blocker, and inserts new
// records under unused ids. The item setters return early when nothing would change; otherwise
// they update the field and finish in step, which logs the change and moves updated_ms. New
// records exist only in memory until they are inserted, and the insert may give them another id.
constexpr auto kWorkState = json::vocabulary<WorkState>({
    {"todo", WorkState::Todo},
    {"doing", WorkState::Doing},
    {"done", WorkState::Done},
});

// Joins the words with single spaces and lowers the case, so "  Ship  IT " becomes "ship it".
// is_goal compares goals in this form.
std::string normal_goal(std::string_view goal) {
  std::string joined;
  for (const std::string_view word : vok_core::text::split_white_space(goal)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return vok_core::text::to_lower(joined);
}

}  // namespace

VOK_JSON_CODEC_FROM(WorkState, kWorkState)
VOK_JSON_CODEC_FROM(WorkStep, records::kWorkStep)
VOK_JSON_CODEC_FROM(Board, records::kBoard)
VOK_JSON_CODEC_FROM(WorkItem, records::kWorkItem)

std::string_view as_str(WorkState state) {
  return kWorkState.text(state);
}

// Wording for people, which set_state writes into the log; as_str gives the stored word instead.
std::string_view label(WorkState state) {
  switch (state) {
    case WorkState::Todo:
      return "To do";
    case WorkState::Doing:
      return "In progress";
    case WorkState::Done:
      break;
  }
  return "Done";
}

// Accepts looser spellings than the JSON codec does: "In-Progress" is lowered, its dash becomes a
// space, and it matches Doing. Unknown words give an empty result.
std::optional<WorkState> parse_work_state(std::string_view text) {
  std::string word = vok_core::text::to_lower(vok_core::text::trim_white_space(text));
  std::ranges::replace(word, '-', ' ');
  std::ranges::replace(word, '_', ' ');
  if (word == "todo" || word == "to do") return WorkState::Todo;
  if (word == "doing" || word == "progress" || word == "in progress") return WorkState::Doing;
  if (word == "done") return WorkState::Done;
  return std::nullopt;
}

// Keeps only the first eight hexadecimal digits of the UUID, as in "b-1b9d6bcd". Ids this short
// can collide, which is why insert_fresh can draw another.
std::string draw_board_id(std::string_view prefix) {
  std::string uuid = vok_core::ids::random_uuid();
  std::erase(uuid, '-');
  return std::string(prefix) + uuid.substr(0, 8);
}

Board Board::make(std::string project, std::string by, std::string_view goal,
                  std::optional<std::string> chat) {
  // The values are given by position, so they must follow the order in which Board declares its
  // fields.
  return Board{draw_board_id("b-"), std::move(project), clip(goal, kGoalChars),
               std::move(by),       std::move(chat),    now_ms()};
}

bool Board::is_goal(std::string_view other) const {
  return normal_goal(goal) == normal_goal(other);
}

WorkItem WorkItem::make(std::string project, std::string board, std::string by,
                        std::string_view title) {
  WorkItem item;
  item.created_ms = now_ms();
  item.updated_ms = item.created_ms;
  item.id = draw_board_id("w-");
  item.project = std::move(project);
  item.board = std::move(board);
  item.by = std::move(by);
  item.title = clip(title, kTitleChars);
  // Uses item.by because the parameter has already been moved from.
  item.step(item.by, "added it");
  return item;
}

// The log holds at most kLogSteps entries. Once it is longer, the oldest are dropped from the
// front.
void WorkItem::step(std::string_view actor, std::string_view text) {
  log.push_back(WorkStep{now_ms(), std::string(actor), clip(text, kStepChars)});
  if (log.size() > kLogSteps)
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - kLogSteps));
  updated_ms = now_ms();
}

void WorkItem::set_state(std::string_view actor, WorkState next) {
  if (next == state) return;
  state = next;
  // Finishing an item stamps done_ms and clears its blocker without a separate log step. Leaving
  // Done clears done_ms again, so a reopened item carries no finish time.
  if (next == WorkState::Done) {
    done_ms = now_ms();
    blocked.reset();
  } else {
    done_ms.reset();
  }
  step(actor, std::string("moved it to ") + std::string(label(next)));
}

void WorkItem::set_owner(std::string_view actor, std::optional<std::string> next) {
  if (!owner && !next) return;
  if (!next) {
    owner.reset();
    step(actor, "left it unassigned");
    return;
  }
  if (owner && *owner == *next) return;
  // The text is built before next is moved into owner below. Comparing with the actor first means
  // that a user who assigns the item to themselves "took it".
  std::string text = *next == actor    ? std::string("took it")
                     : *next == "user" ? std::string("gave it to the person")
                                       : "gave it to " + *next;
  owner = std::move(next);
  step(actor, text);
}

void WorkItem::set_blocked(std::string_view actor, std::optional<std::string> next) {
  std::optional<std::string> clipped;
  // A reason that is empty after clipping counts as no reason, so it unblocks the item.
  if (next) {
    std::string c = clip(*next, kBlockerChars);
    if (!c.empty()) clipped = std::move(c);
  }
  if (clipped) {
    // Compares clipped with clipped: repeating an overlong reason matches the stored text and adds
    // no second step.
    if (blocked && *blocked == *clipped) return;
    blocked = std::move(clipped);
    step(actor, "blocked: " + *blocked);
    return;
  }
  if (!blocked) return;
  blocked.reset();
  step(actor, "unblocked");
}

namespace {

// The record's own id first, then fresh ones.
template <class T>
Result<T> insert_fresh(vok_store::records::RecordTransaction& tx, std::string_view kind,
                       std::string_view prefix, T record) {
  bool first = true;
  const std::string id = VOK_TRY(record::insert_with_fresh_id(
      tx, kind,
      [&] {
        // The first call offers the id the record already has, and later calls draw new ones.
        if (first) {
          first = false;
          return record.id;
        }
        return draw_board_id(prefix);
      },
      [&](const std::string& fresh) -> Result<json::Value> {
        // The record takes the candidate id before it is converted, so the id inside the stored
        // JSON equals its key.
        record.id = fresh;
        return VOK_TRY(json::to_value(record));
      }));
  record.id = id;
  return record;
}

}  // namespace

// Callers should go on with the returned board, since its id may differ from the one passed in.
Result<Board> insert_board(vok_store::records::RecordTransaction& tx, Board board) {
  return insert_fresh(tx, kBoardKind, "b-", std::move(board));
}

Result<WorkItem> insert_item(vok_store::records::RecordTransaction& tx, WorkItem item) {
  return insert_fresh(tx, kWorkKind, "w-", std::move(item));
}

}  // namespace vok_orchestrate::board
