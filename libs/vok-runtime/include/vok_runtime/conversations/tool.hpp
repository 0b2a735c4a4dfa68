// The conversations tool: lets an agent recall the other chats of its project.
// `conversations.search` finds up to five excerpts of other chats that share words with a
// query; `conversations.read` opens one of them, one turn or a short overview. Both are
// read-only (risk "observe") and write nothing.
//
// The tool is bound to one conversation, which it never searches and refuses to read: its
// recent turns already reach the model through the conversation digest. "Other
// conversations" are the stored conversations of the tool's project that read as records,
// are not this one, and have no work item, no background flag and no execution scope.
//
// Bounds: a search looks at the newest 200 other conversations and the newest 40 turns of
// each, and its output stays within 2000 characters; a read answers at most 4000 characters
// (characters are Unicode scalar values of the compact JSON text).
//
// Thread safety: the tool keeps only its three fields; runs may proceed at the same time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_runtime/distill/distiller.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::conversations {

class ConversationsTool final : public vok_tools::Adapter {
 public:
  ConversationsTool(vok_core::ProjectId project, vok_core::SessionId conversation,
                    std::shared_ptr<const vok_store::Store> store);

  // "conversations".
  std::string name() override;
  // conversations.search, then conversations.read.
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The same list, made once and shared.
  vok_tools::ActionList action_list() override;
  // The run context and the cancel token are not used: every run is a few bounded reads.
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

  const vok_core::ProjectId& project() const { return project_; }
  const vok_core::SessionId& conversation() const { return conversation_; }

 private:
  vok_core::ProjectId project_;
  vok_core::SessionId conversation_;
  std::shared_ptr<const vok_store::Store> store_;
};

// The other conversations of `project` for the conversation `current`, newest first (the
// store's order). A record that does not read is skipped with a warning.
Result<std::vector<session::SessionRecord>> others(const vok_store::Store& store,
                                                   const vok_core::ProjectId& project,
                                                   const vok_core::SessionId& current);

// Whether some other conversation has a recorded turn: the tool is worth adding.
Result<bool> has_other_conversations(const vok_store::Store& store,
                                     const vok_core::ProjectId& project,
                                     const session::SessionRecord& current);

// Turns the tool's results into the summary and identifiers the model reads for them.
distill::Distiller distiller();

// `width` characters of `text` around `start`: the text itself when it is not longer; else
// the slice from min(start, n - width), whose first character becomes "…" when the slice
// does not start the text and whose last becomes "…" when it does not end it.
std::string window(std::string_view text, std::size_t start, std::size_t width);

}  // namespace vok_runtime::conversations
