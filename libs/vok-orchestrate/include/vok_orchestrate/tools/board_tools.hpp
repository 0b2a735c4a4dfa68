// The model-facing tool "board": a chat's agent reads the project's work board
// (`board.list`) and adds (`board.add`) or changes (`board.update`) work items, with the
// actor "chat", so the board and the item logs name the chat as their author. The adapter
// holds only the core; every call reads the current boards and items.
//
// Results, keys in this order:
//   board.list   {"summary", "boards": [{"board", "goal", "items", "more_open", "done",
//                "more_done"}]}: the 6 latest boards, 40 open items over all of them, the first
//                5 done items of each
//   board.add    {"board", "goal", "added": [item view, ...]}
//   board.update {"updated": item view}
// Item view: {"item", "title", "state", then "owner" and "blocked" when set, "note" when not
// empty, clipped to 300 characters}.
//
// `board.add` adds each item as a change of its own, in the order given: a refused item ends
// the call with its refusal, and the board and the items added before it stay.
//
// `board_distiller` turns those results into the short text the model reads, with the
// identifiers they name; it answers none for every other action.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/distill/distiller.hpp"
#include "vok_tools/action_output.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/error.hpp"
#include "vok_tools/run_ctx.hpp"

namespace vok_orchestrate::tools {

inline constexpr std::size_t kBoardListBoards = 6;
inline constexpr std::size_t kBoardListOpen = 40;
inline constexpr std::size_t kBoardListDone = 5;
inline constexpr std::size_t kBoardNoteChars = 300;

class BoardTools final : public vok_tools::Adapter {
 public:
  explicit BoardTools(core::Handle core) : core_(std::move(core)) {}

  std::string name() override { return "board"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The descriptions, shared while the boards' summary stays the same.
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action,
                                                 vok_core::json::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  std::vector<std::string> continued(std::span<const std::string>) override { return {}; }
  std::optional<std::string> summary() override { return std::nullopt; }

 private:
  core::Handle core_;
};

// The chat a call belongs to: the run's work key "session:{chat}/…" gives {chat}; none for
// any other key, an empty chat or no key.
std::optional<std::string> chat_of(const vok_tools::RunCtx& ctx);

// The item view of `item`, and its one-line text.
vok_core::json::Value item_json(const board::WorkItem& item);
std::string item_line(const vok_core::json::Value& view);

std::optional<vok_runtime::distill::Distilled> board_distill(std::string_view action,
                                                             const vok_core::json::Value& output);
vok_runtime::distill::Distiller board_distiller();

struct BoardToolSet {
  std::shared_ptr<BoardTools> tool;
  vok_runtime::distill::Distiller distiller;
};
// The board tool over `core`, with its distiller.
BoardToolSet board_tools(core::Handle core);

}  // namespace vok_orchestrate::tools
