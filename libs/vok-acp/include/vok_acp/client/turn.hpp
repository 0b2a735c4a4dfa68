// The turn record of one worker run: what the agent streamed while it worked on the prompt
// (its message text, its tool calls and their ends, its running cost), folded from its
// "session/update" notifications, and the decisions of its permission requests.
//
// Updates: "agent_message_chunk" text is gathered (all of it, and the part since the last
// tool call began); "tool_call" and "tool_call_update" with status "completed" or "failed"
// go to the job's event sink as `tool_call` and `tool_result` events with the action
// "program.<kind>"; "usage_update" keeps the last cost, in millionths. Anything else, or of
// the wrong type, is ignored: nothing here fails.
//
// Permissions: the agent's tool call becomes an approval request of this program
// ("program.change", "program.run" or "program.other"); its file paths are placed inside or
// outside the task's folder by `relative` (a link, a ".." or anything that does not resolve
// below the folder counts as outside, and such a request is asked each time); the job's
// approval gate decides, and the agent gets one of its own options ("allow_once" when
// allowed, a reject option otherwise, never "allow_always"), or "cancelled".
//
// Thread safety: a Turn is used by the run's thread alone; events are handed to the job's
// sink on that thread, in the order of the notifications.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_acp/error.hpp"
#include "vok_core/json/value_fwd.hpp"

namespace vok_orchestrate::core::worker {
struct WorkerJob;
}  // namespace vok_orchestrate::core::worker
namespace vok_runtime::approval {
struct ApprovalRequest;
}  // namespace vok_runtime::approval

namespace vok_acp::client {

class Turn {
 public:
  // An empty record for the task's folder, the program's label and whether its permission
  // requests are held to changes and commands (strict).
  Turn(std::filesystem::path folder, std::string label, bool strict);

  // Applies one notification's `params.update`.
  void update(const vok_core::json::Value& update,
              const vok_orchestrate::core::worker::WorkerJob& job);
  // Decides one "session/request_permission" (its params): the outcome object, or
  // UnrecognizedPermission (a strict turn's other request), or Cancelled when the job's
  // cancel token fired while the gate waited.
  std::expected<vok_core::json::Value, AcpError> permission(
      const vok_core::json::Value& params, const vok_orchestrate::core::worker::WorkerJob& job);
  // The answer: the text since the last tool call, trimmed, or all the text when that is
  // empty.
  std::string answer() const;

  const std::optional<std::uint64_t>& cost() const { return cost_; }
  const std::string& session() const { return session_; }
  void set_session(std::string id) { session_ = std::move(id); }
  const std::filesystem::path& folder() const { return folder_; }
  const std::string& label() const { return label_; }

 private:
  std::optional<std::uint64_t> cost_;
  std::filesystem::path folder_;
  std::string session_;
  std::string all_text_;
  std::string last_text_;
  std::string label_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> calls_;  // kind, title
  bool strict_ = false;
};

// The approval request of an agent's tool call in `folder`, worded for `label`.
vok_runtime::approval::ApprovalRequest request(const vok_core::json::Value& tool_call,
                                               const std::filesystem::path& folder,
                                               std::string_view label);

// The place of `path` inside `folder` as "/"-joined components; none for the folder itself,
// anything outside it, a link, or a path that does not resolve.
std::optional<std::string> relative(const std::filesystem::path& path,
                                    const std::filesystem::path& folder);

// A text quoted for a POSIX shell, left as it is when it needs no quotes.
std::string shell_quote(std::string_view word);

}  // namespace vok_acp::client
