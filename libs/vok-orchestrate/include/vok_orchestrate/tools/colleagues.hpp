// What a task turn's model may start through the agents tool: a persistent colleague modelled
// on the calling agent (`create_colleague`), an independent conversation with a colleague
// (`start_conversation`), and the lasting bound on everything models start under one
// conversation.
//
// Both creations are idempotent: a call is keyed by a digest of what it asks for, stored in
// the record it makes (the agent's `creation_request`, the task's `handoff_key`), so the same
// call repeated answers with the earlier record. Both hold the core's creation lock from
// their checks to their last write, so two equal calls in flight give one agent or task.
//
// The lasting bound: every task a model starts (a delegated child or an independent turn) is
// counted against its conversation root, from the task records the core holds (they are
// stored, so a restart does not renew the count); past `kMaxModelStarts` nothing more starts.
// Without it a model that keeps delegating (and children that delegate again) would start
// tasks, their model calls and their cost without end.
// A delegated child's token budget is what its parent has left of its own `max_tokens`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/selection.hpp"
#include "vok_orchestrate/core/tool_input.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate::tools {

// The input bounds of a colleague (its role as a group member's, `group::kMaxRoleChars`; the
// independent turn started with one by `kMaxObjectiveChars` and `kMaxContextChars`,
// tool_input.hpp).
inline constexpr std::size_t kMaxNewNameBytes = 64;
inline constexpr std::size_t kMaxInstructionChars = 16000;
// The most independent turns started under one conversation root (its tasks' delegation
// limits may lower it), as many as the agents created under one.
inline constexpr std::uint32_t kMaxIndependentTurns = 8;
// The most tasks models may start, delegated or independent, under one conversation root.
inline constexpr std::size_t kMaxModelStarts = 64;

// "colleague:" and the BLAKE3 hex of [caller, task, name, role, instructions, selection].
std::string colleague_key(std::string_view caller, std::string_view task, std::string_view name,
                          std::string_view role, std::string_view instructions,
                          const core::ExecutionSelection& selection);
// The BLAKE3 hex of [task, recipient, objective, context].
std::string handoff_key(std::string_view task, std::string_view to, std::string_view objective,
                        std::string_view context);

// A new agent name as a model writes it: Unicode lower case, each blank a "-".
std::string normalized_name(std::string_view name);

// The colleague `name` that `caller`, in its live task `task`, makes with `role`, its
// `instructions` and a model chosen by `selection` (else the turn's); the caller's tools,
// budget and profile, its folder shared, never its `allow_mutate`. The same call again
// answers with the agent it made.
Result<record::AgentRecord> create_colleague(
    core::Inner& core, std::string_view caller, std::string_view task, std::string_view name,
    std::string_view role, std::string_view instructions, const core::ExecutionSelection& selection,
    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());

// A new task of `to` without a parent, sent by `caller` from its live task `task`, started at
// once; answers its id. The same call again answers with the same task and starts nothing.
Result<std::string> start_conversation(
    core::Inner& core, std::string_view caller, std::string_view task, std::string_view to,
    spec::TaskSpec spec,
    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());

// How many tasks models started under the conversation root of `task`. Refused (NotAllowed) when
// the count reached `kMaxModelStarts`. A root that is a chat's hand-off counts with every hand-off
// of the same chat turn (`started_for_chat`).
Status check_model_starts(const core::LiveTable& live, std::string_view task);

// The chat turn a root task was handed off from: the chat it reports to, from outside, as
// no reply and no admitted work, and the work item it serves.
struct ChatHandoff {
  std::string chat;
  std::optional<std::string> work;
  friend bool operator==(const ChatHandoff&, const ChatHandoff&) = default;
};
std::optional<ChatHandoff> chat_handoff(const record::TaskRecord& root);
// The tasks whose conversation root is a hand-off of `chat`: the hand-offs and everything
// models started under them.
std::size_t started_for_chat(const core::LiveTable& live, const ChatHandoff& chat);
// Refused (NotAllowed) when `started` reached `kMaxModelStarts`.
Status model_starts_left(std::size_t started);

// `caller`, in its live task `task`, delegates `spec` to `to` within the lasting bound, with
// the child's token budget cut to what the task has left ("this task has spent its token
// budget" when nothing is left). Answers the child's id.
Result<std::string> delegate_within(core::Inner& core, std::string_view caller,
                                    std::string_view task, std::string_view to,
                                    spec::TaskSpec spec);

}  // namespace vok_orchestrate::tools
