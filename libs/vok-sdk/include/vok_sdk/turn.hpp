// What an application passes for one turn of a conversation (`Vok::ask_session`) and for the
// context preview: the extra tools of the turn, with their result distillers, and the turn's
// options (pictures, focus, cancellation, approvals, steering, the mode).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/surface.hpp"
#include "vok_model/message.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/distill/distiller.hpp"
#include "vok_runtime/steer/steering.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_sdk {

// One tool offered for one turn, with the distiller of its results when it has one.
struct TurnTools {
  std::shared_ptr<vok_tools::Adapter> adapter;
  std::optional<vok_runtime::distill::Distiller> distiller{};
};

// What the caller passes for one turn of a conversation.
struct TurnOptions {
  std::vector<TurnTools> tools{};              // extra tools offered in this turn only
  std::vector<vok_model::Picture> pictures{};  // pictures attached to the input
  std::vector<std::string> images{};           // names of the attached images, stored
  std::optional<vok_core::Focus> focus{};      // what the person looks at
  std::optional<vok_runtime::cancel::CancelToken> cancel{};
  // Who answers approvals. A gate without a lasting store is given the facade's store and the
  // turn's project, so an "allow always" answer holds for later runs too.
  std::shared_ptr<vok_runtime::approval::ApprovalGate> approvals{};
  std::optional<vok_runtime::steer::Steering> steering{};  // messages sent while it runs
  bool present = false;          // the window can show things beside the conversation
  bool may_change_state = true;  // false: a plan-only turn
  // The conversation's execution mode for this turn; none keeps the harness's own (manual).
  // Plan, like `may_change_state` false, makes a plan-only turn.
  std::optional<vok_core::ExecutionMode> execution_mode{};
  // Called on the turn's thread once the start of the turn (the person's message) is stored,
  // before the model is asked.
  std::function<void()> begun{};
  // What a running tool call reports, with the call's id, for the person watching the turn
  // (TurnSettings::tool_output): from the tools' threads, whole UTF-8.
  std::function<void(std::string_view call, std::string_view text)> tool_output{};
};

}  // namespace vok_sdk
