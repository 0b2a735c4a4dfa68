// The mode tool: lets the agent change the chat's execution mode (plan, manual, auto) when the
// person asks for it in a message. It is offered in every turn (`turn_tools`). A change never
// takes effect inside the turn that asks for it: the tool only records the wish in the turn's
// pending cell, and the turn run applies it to the conversation when the turn ends, so that it
// governs the person's next message.
//
// One action, "mode.set" (mutate, asked each time, the person's alone, kept in plan mode, the
// turn ends with a short reply), input {"mode": "plan" | "manual" | "auto"}.
//
// Thread safety: the pending cell is a mutex over the chosen mode, held only to store or take
// it; the tool runs on the turn's call threads, the turn run reads the cell after the turn.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_turn::mode {

using vok_core::ExecutionMode;

// The mode the agent asked for in one turn; empty at first.
class PendingMode {
 public:
  void set(ExecutionMode mode);
  // The chosen mode, leaving the cell empty.
  std::optional<ExecutionMode> take();
  std::optional<ExecutionMode> peek() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ExecutionMode> mode_;
};

class ModeTool final : public vok_tools::Adapter {
 public:
  ModeTool(ExecutionMode current, std::shared_ptr<PendingMode> pending)
      : current_(current), pending_(std::move(pending)) {}

  std::string name() override { return "mode"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The same list, made once and shared.
  vok_tools::ActionList action_list() override;
  vok_tools::AdapterHealth health(const vok_os::sync::CancelToken& cancel) override;
  // "mode.set" (the action name is not looked at): BadInput "mode is plan, manual or auto"
  // for a missing or unknown mode; the already-in sentence for the current mode, leaving the
  // cell as it is; otherwise the mode is stored in the cell and the reply says when it applies.
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

 private:
  ExecutionMode current_;
  std::shared_ptr<PendingMode> pending_;
};

// The descriptor of "mode.set".
vok_tools::ActionDescriptor mode_set_descriptor();

// For "mode.set": the output's string "result" (else the empty text) and no identifiers;
// nothing for any other action.
std::optional<vok_runtime::distill::Distilled> distill(std::string_view action,
                                                       const vok_core::json::Value& output);

// The entry a turn adds to its tools: a new mode tool over `current` and the cell, and its
// distiller.
vok_sdk::TurnTools turn_tools(ExecutionMode current, std::shared_ptr<PendingMode> pending);

}  // namespace vok_turn::mode
