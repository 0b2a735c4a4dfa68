// The board tool and its distiller; see board_tools.hpp.
#include "vok_orchestrate/tools/board_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/board/work_state.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_orchestrate/work/board_control.hpp"
#include "vok_tools/action_cache.hpp"

namespace vok_orchestrate::tools {

namespace json = vok_core::json;
using json::Value;
using vok_tools::ActionDescriptor;
using vok_tools::AdapterError;

namespace {

// The actor named in each change this tool makes to a board.
constexpr std::string_view kBoardActor = "chat";

// An input text: a JSON string, trimmed; a missing key or another type is none.
std::optional<std::string> board_input(const Value& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  // A blank string comes back as empty text, not as none; board_update depends on that difference.
  // The trimmed view points into a temporary, so it is copied within the same statement.
  return std::string(vok_core::text::trim_white_space(it->get<std::string>()));
}

// A result text, leniently: anything but a string is empty.
std::string board_text(const Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A result list, leniently: one object is a list of one, anything else but a list is empty.
std::vector<Value> board_list(const Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  if (it == v.end()) return {};
  // board_distill relies on this for "updated", which holds one object and not a list.
  if (it->is_object()) return {*it};
  if (!it->is_array()) return {};
  return std::vector<Value>(it->begin(), it->end());
}

// "\"{goal}\" ({id})": the goal between double quotes, as the board summary writes it.
std::string board_label(std::string_view goal, std::string_view id) {
  return fmt::format("\"{}\" ({})", goal, id);
}

// "b-" and eight hex digits, such as "b-1a2b3c4d". board_add uses this to tell a mistyped id from
// a goal.
bool board_id_shaped(std::string_view text) {
  return text.size() == 10 && text.starts_with("b-") &&
         std::all_of(text.begin() + 2, text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Without a description the key is left out, not written as an empty string.
Value board_string(std::string description = {}) {
  Value v = Value::object();
  v["type"] = "string";
  if (!description.empty()) v["description"] = std::move(description);
  return v;
}

// Describes what board_add reads. The schema asks for "board", "items" and each item's "title";
// board_add still checks the first two itself, so a call that ignores the schema gets a clear
// message.
Value board_add_schema() {
  Value item_properties = Value::object();
  item_properties["title"] = board_string("short, what is done when it is done");
  item_properties["note"] = board_string();
  item_properties["owner"] = board_string("an agent, or user for the person");
  Value item = Value::object();
  item["type"] = "object";
  item["required"] = Value::array({"title"});
  item["properties"] = std::move(item_properties);
  Value items = Value::object();
  items["type"] = "array";
  items["items"] = std::move(item);
  Value properties = Value::object();
  properties["board"] = board_string(
      "the goal this work is for, in a few words: an existing board's goal or id (b-…), or a new "
      "goal");
  properties["items"] = std::move(items);
  Value schema = Value::object();
  schema["type"] = "object";
  schema["required"] = Value::array({"board", "items"});
  schema["properties"] = std::move(properties);
  return schema;
}

Value board_update_schema() {
  Value properties = Value::object();
  properties["item"] = board_string("w-…");
  Value state = board_string();
  // These words must stay in step with board::parse_work_state and with the error text in
  // board_update.
  state["enum"] = Value::array({"todo", "doing", "done"});
  properties["state"] = std::move(state);
  // No descriptions here; the action's own description explains how these fields work, including
  // that an empty "blocked" clears it.
  for (const char* key : {"blocked", "owner", "note", "title"}) properties[key] = board_string();
  Value schema = Value::object();
  schema["type"] = "object";
  schema["required"] = Value::array({"item"});
  schema["properties"] = std::move(properties);
  return schema;
}

// Lists the boards with their items, within limits. Items are loaded once and matched to each
// board by id, in the order they were loaded.
Value board_list_result(core::Inner& core) {
  const std::vector<board::WorkItem> items = board::board_items(core);
  const std::vector<board::Board> boards = board::boards(core);
  // Shared by the boards in turn. With a budget of 5, a first board with 7 open items shows 5 and
  // reports 2 more; a second with 3 then shows none and reports 3 more.
  std::size_t budget = kBoardListOpen;
  Value views = Value::array();
  for (std::size_t i = 0; i < boards.size() && i < kBoardListBoards; ++i) {
    Value open = Value::array();
    Value done = Value::array();
    std::size_t open_count = 0;
    std::size_t done_count = 0;
    for (const board::WorkItem& w : items) {
      if (w.board != boards[i].id) continue;
      if (w.state == board::WorkState::Done) {
        // The count goes on after the limit is reached, since more_done needs the full number.
        // This limit applies to each board separately, unlike the one for open items.
        if (done_count++ < kBoardListDone) done.push_back(item_json(w));
      } else if (open_count++ < budget) {
        open.push_back(item_json(w));
      }
    }
    const std::size_t shown = std::min(budget, open_count);
    // Lowered after the board's items are done, because the loop above compares against the budget
    // this board started with. `shown` is at most `budget`, so the subtraction cannot wrap.
    budget -= shown;
    Value view = Value::object();
    view["board"] = boards[i].id;
    view["goal"] = boards[i].goal;
    view["items"] = std::move(open);
    view["more_open"] = open_count - shown;
    view["done"] = std::move(done);
    // The counts are unsigned, so the subtraction is made just when there are more than the limit;
    // 2 minus 3 would wrap to a huge number.
    view["more_done"] = done_count > kBoardListDone ? done_count - kBoardListDone : 0;
    views.push_back(std::move(view));
  }
  Value out = Value::object();
  // The summary is given the full lists, so it can speak of boards that the limit kept out of
  // `views`.
  out["summary"] = board::summary(boards, items);
  out["boards"] = std::move(views);
  return out;
}

// Adds items to one board, making the board if needed. The item list and the board name are
// checked first, so a call without them does not leave a new empty board behind.
vok_tools::Result<Value> board_add(core::Inner& core, const Value& input,
                                   const vok_tools::RunCtx& ctx) {
  constexpr std::string_view action = "board.add";
  const auto items = input.is_object() ? input.find("items") : input.end();
  if (items == input.end() || !items->is_array() || items->empty())
    return std::unexpected(AdapterError::bad_input(action, "name at least one item"));
  // A missing, wrongly typed or blank "board" ends up as empty text and gets the same message.
  const std::string chosen = board_input(input, "board").value_or("");
  if (chosen.empty())
    return std::unexpected(AdapterError::bad_input(
        action,
        "name the goal this work is for in `board`: an existing board's goal or id, or a new "
        "goal"));
  const std::vector<board::Board> boards = board::boards(core);
  // Ids are the one thing compared here. Any other text, whether an existing goal or a new one,
  // goes to board::add_board below.
  const auto known = std::find_if(boards.begin(), boards.end(),
                                  [&](const board::Board& b) { return b.id == chosen; });
  // Without this check an unknown id would become the goal of a new board named "b-1a2b3c4d". The
  // summary in the message shows which boards there are.
  if (known == boards.end() && board_id_shaped(chosen))
    return std::unexpected(AdapterError::bad_input(
        action, fmt::format("no board `{}`; {}", chosen,
                            board::summary(boards, board::board_items(core)))));
  board::Board target;
  if (known != boards.end()) {
    target = *known;
  } else {
    // The chat the call came from is passed along; chat_of gives none when the work is not a
    // session's.
    auto made = board::add_board(core, kBoardActor, chosen, chat_of(ctx));
    if (!made) return std::unexpected(AdapterError::bad_input(action, made.error().message()));
    target = std::move(*made);
  }
  // Each item is its own change: a refused one ends the call, and the board and the items
  // added before it stay.
  Value views = Value::array();
  for (const Value& element : *items) {
    board::WorkChange change;
    // Pairs each input key with the field it fills through a pointer to member, so both go through
    // the same steps.
    for (auto [key, field] : {std::pair{"note", &board::WorkChange::note},
                              std::pair{"owner", &board::WorkChange::owner}}) {
      auto text = board_input(element, key);
      // A blank note or owner counts as not given, since a new item has nothing to clear.
      // board_update treats these two differently.
      if (text && !text->empty()) change.*field = std::move(text);
    }
    change.board = target.id;
    // A missing title is passed on as empty text and not refused here.
    auto added = board::add_work(core, kBoardActor, board_input(element, "title").value_or(""),
                                 std::move(change));
    if (!added) return std::unexpected(AdapterError::bad_input(action, added.error().message()));
    views.push_back(item_json(*added));
  }
  Value out = Value::object();
  out["board"] = target.id;
  out["goal"] = target.goal;
  out["added"] = std::move(views);
  return out;
}

// Changes one item. Fields left out of the input stay unset in `change`, and an unset field is
// different from an empty one.
vok_tools::Result<Value> board_update(core::Inner& core, const Value& input) {
  constexpr std::string_view action = "board.update";
  const std::string item = board_input(input, "item").value_or("");
  board::WorkChange change;
  // An empty state counts as not given; any other word must parse, so a misspelt state is refused
  // and not silently ignored.
  if (const auto state = board_input(input, "state"); state && !state->empty()) {
    change.state = board::parse_work_state(*state);
    if (!change.state)
      return std::unexpected(AdapterError::bad_input(action, "state is todo, doing or done"));
  }
  // An empty title is ignored, so it cannot wipe the title of an existing item.
  if (auto title = board_input(input, "title"); title && !title->empty())
    change.title = std::move(title);
  // Note, owner and blocked are passed on even when empty: {"blocked":""} hands over empty text,
  // which clears the block, while leaving the key out hands over none.
  change.note = board_input(input, "note");
  change.owner = board_input(input, "owner");
  change.blocked = board_input(input, "blocked");
  auto changed = board::change_work(core, kBoardActor, item, std::move(change));
  if (!changed) return std::unexpected(AdapterError::bad_input(action, changed.error().message()));
  Value out = Value::object();
  out["updated"] = item_json(*changed);
  return out;
}

// The tool's three descriptions, `board.list`'s carrying the boards' summary.
std::vector<ActionDescriptor> board_descriptions(const std::string& summary) {
  ActionDescriptor list = ActionDescriptor::create(
      "board.list",
      "read the project's boards, one per goal: the work planned, in progress and done, kept "
      "across chats and sessions. Read them before planning or continuing project work. " +
          summary,
      vok_core::RiskTier::Observe);
  // An object without properties: the action takes no input.
  list.input_schema = Value{{"type", "object"}, {"properties", Value::object()}};
  // Boards can change between two calls, so an earlier listing must not stand in for a new one.
  list.reuse = vok_core::Reuse::Volatile;
  ActionDescriptor add = ActionDescriptor::create(
      "board.add",
      "add items to the board of one goal: pieces of work worth tracking (a deliverable, a step "
      "that takes a task), not every small action. A new goal makes a new board, which the "
      "person sees beside the chat. Hand an item to an agent with agents.delegate and its item "
      "id",
      vok_core::RiskTier::Observe);
  add.input_schema = board_add_schema();
  ActionDescriptor update = ActionDescriptor::create(
      "board.update",
      "change a board item: its state, what blocks it (with owner user when only the person can "
      "unblock it; empty clears it), owner, note or title",
      vok_core::RiskTier::Observe);
  update.input_schema = board_update_schema();
  return {std::move(list), std::move(add), std::move(update)};
}

}  // namespace

std::vector<ActionDescriptor> BoardTools::actions() {
  return *action_list();
}

// The cache is a function-local static and so serves each BoardTools object in the process. The
// summary as key keeps them apart; two tools with equal summaries have equal descriptions.
vok_tools::ActionList BoardTools::action_list() {
  // The descriptions change with the summary alone.
  static vok_tools::ActionCache cache;
  const std::string summary = board::board_summary(*core_);
  return cache.get(summary, [&] { return board_descriptions(summary); });
}

// The cancel token goes unused, as none of the three actions waits for other work.
vok_tools::Result<vok_tools::ActionOutput> BoardTools::run(std::string_view action, Value input,
                                                           const vok_tools::RunCtx& ctx,
                                                           const vok_os::sync::CancelToken&) {
  // Starts as the unknown-action error and is replaced when a name matches. The names differ, so
  // at most one action runs.
  vok_tools::Result<Value> out = std::unexpected(
      AdapterError(vok_tools::error::AdapterError::UnknownAction{std::string(action)}));
  if (action == "board.list") out = board_list_result(*core_);
  if (action == "board.add") out = board_add(*core_, input, ctx);
  if (action == "board.update") out = board_update(*core_, input);
  if (!out) return std::unexpected(std::move(out).error());
  return vok_tools::ActionOutput(std::move(*out));
}

// Takes the session id out of the work label: "session:abc/turn-2" and "session:abc" both give
// "abc". A label with another prefix, or "session:/x" with nothing before the slash, gives none.
std::optional<std::string> chat_of(const vok_tools::RunCtx& ctx) {
  constexpr std::string_view prefix = "session:";
  if (!ctx.work || !ctx.work->starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(*ctx.work).substr(prefix.size());
  // Without a slash, find gives npos and substr keeps the whole rest.
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// The form in which items appear in the results of the three actions. item_line and board_distill
// read these same keys back, so a renamed key has to change there too.
Value item_json(const board::WorkItem& item) {
  Value v = Value::object();
  v["item"] = item.id;
  v["title"] = item.title;
  v["state"] = std::string(board::as_str(item.state));
  // Optional values are left out when unset; item_line reads a missing key as empty text and
  // prints nothing for it.
  if (item.owner) v["owner"] = *item.owner;
  if (item.blocked) v["blocked"] = *item.blocked;
  // The note is cut for the result alone; the stored item is untouched.
  if (!item.note.empty()) v["note"] = record::clip(item.note, kBoardNoteChars);
  return v;
}

// Writes one item as a line, for example "w-1 [doing, ann] Ship docs (blocked: review)". Owner and
// block are dropped with their punctuation when empty.
std::string item_line(const Value& view) {
  std::string line = fmt::format("{} [{}", board_text(view, "item"), board_text(view, "state"));
  if (const std::string owner = board_text(view, "owner"); !owner.empty()) line += ", " + owner;
  line += "] " + board_text(view, "title");
  if (const std::string blocked = board_text(view, "blocked"); !blocked.empty())
    line += " (blocked: " + blocked + ")";
  return line;
}

// Turns a result into short text plus the ids it mentions. It works from the JSON output alone and
// reads it leniently, so a missing key gives empty text and not an error.
std::optional<vok_runtime::distill::Distilled> board_distill(std::string_view action,
                                                             const Value& output) {
  std::vector<std::string> ids;
  if (action == "board.list") {
    std::string text = board_text(output, "summary");
    for (const Value& b : board_list(output, "boards")) {
      // The board's id goes in before its items' ids, in the same order as in the text.
      ids.push_back(board_text(b, "board"));
      text += "\n\nBoard " + board_label(board_text(b, "goal"), board_text(b, "board")) + ":";
      for (const Value& w : board_list(b, "items")) {
        text += "\n" + item_line(w);
        ids.push_back(board_text(w, "item"));
      }
      // The type is tested before get, and a count of zero adds no line. The number is the one
      // board_list_result left in "more_open".
      if (const auto more = b.is_object() ? b.find("more_open") : b.end();
          more != b.end() && more->is_number_integer() && more->get<std::int64_t>() > 0)
        text += fmt::format("\n({} more open)", more->get<std::int64_t>());
      // Done items follow the open ones and the count of hidden open items; item_line marks them
      // by their state.
      for (const Value& w : board_list(b, "done")) {
        text += "\n" + item_line(w);
        ids.push_back(board_text(w, "item"));
      }
    }
    return vok_runtime::distill::Distilled{std::move(text), std::move(ids)};
  }
  if (action == "board.add") {
    const std::vector<Value> added = board_list(output, "added");
    std::string lines;
    // Added when it is really a string, so a result without a board does not put an empty id in
    // the list.
    if (const auto b = output.is_object() ? output.find("board") : output.end();
        b != output.end() && b->is_string())
      ids.push_back(b->get<std::string>());
    for (const Value& w : added) {
      if (!lines.empty()) lines += "\n";
      lines += item_line(w);
      ids.push_back(board_text(w, "item"));
    }
    // One item reads "added 1 item to the board", two read "added 2 items".
    const std::string count =
        added.size() == 1 ? std::string("1 item") : fmt::format("{} items", added.size());
    return vok_runtime::distill::Distilled{
        fmt::format("added {} to the board {}:\n{}", count,
                    board_label(board_text(output, "goal"), board_text(output, "board")), lines),
        std::move(ids)};
  }
  if (action == "board.update") {
    // "updated" holds a single object, which board_list turns into a list of one.
    const std::vector<Value> updated = board_list(output, "updated");
    std::string line;
    if (!updated.empty()) {
      line = item_line(updated.front());
      ids.push_back(board_text(updated.front(), "item"));
    }
    return vok_runtime::distill::Distilled{"board item now: " + line, std::move(ids)};
  }
  // None for other actions, as there is no short form for them here.
  return std::nullopt;
}

// The function needs no core and keeps no state, so it can be used apart from the tool.
vok_runtime::distill::Distiller board_distiller() {
  return [](std::string_view action, const Value& output) { return board_distill(action, output); };
}

// Pairs the tool with its distiller so that both are registered together; the handle is moved into
// the tool, which is its one holder here.
BoardToolSet board_tools(core::Handle core) {
  return BoardToolSet{std::make_shared<BoardTools>(std::move(core)), board_distiller()};
}

}  // namespace vok_orchestrate::tools
