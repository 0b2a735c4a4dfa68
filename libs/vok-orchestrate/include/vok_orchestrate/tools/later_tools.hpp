// The tool "work" with its one action `work.later`: an agent answering the person in a chat
// turn hands its own work to the background. A new task of the same agent runs the brief in a
// fresh conversation of the agent's project (in the chat's execution mode) and its answer
// arrives in the chat by itself, as the agent's next message; the call returns at once.
//
// `work_later` (the orchestrator's side) holds the core's creation lock for the whole step:
// the check of the turn's hand-off key, the turn's checks and the count of answers on their
// way happen under the state lock, which is let go before the conversation and the task are
// made and taken again to look at the turn once more before the task starts. Two calls of one
// turn therefore start one task: the second finds the first's hand-off key and answers
// "already". At most 3 answers of an agent are on their way at once.
//
// The tool holds a weak handle on the core ("the orchestrator is gone" after it ends) and
// keeps nothing between calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_orchestrate::tools {

inline constexpr std::size_t kMaxBriefChars = 8000;
// The most answers of one agent on their way at once.
inline constexpr std::size_t kMaxLaterAnswers = 3;

// The hand-off key of the later answer of `task`: the BLAKE3 hex of [task, "work.later"].
std::string later_key(std::string_view task);

// `agent`, in its chat turn `task`, hands `brief` to the background; answers whether this turn
// had handed its work off already (nothing new is made then).
Result<bool> work_later(core::Inner& core, std::string_view agent, std::string_view task,
                        std::string brief);

class LaterTools final : public vok_tools::Adapter {
 public:
  LaterTools(std::weak_ptr<core::Inner> core, std::string agent, std::string task);

  std::string name() override;
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

 private:
  std::weak_ptr<core::Inner> core_;
  std::string agent_;
  std::string task_;
};

}  // namespace vok_orchestrate::tools
