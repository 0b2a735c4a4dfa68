// A chat's message as General work, the way the orchestrator interface offers it to the
// window's turn (orchestrator.hpp): an orchestrator over a core answers each of these
// operations by calling the function of the same purpose here.
//
// `admit_general_message` checks the conversation and the message (lifecycle.hpp), takes up
// the message already waiting for the conversation's next turn or admits the text as new
// General work (origin "conversation", a fresh request key: a line a person types is one
// message, never a repeat of an earlier one), and claims the turn. `general_work_models`
// resolves the model selection frozen at admission under a lane of the message's own, which
// `close_general_work_models` releases. `run_chat_turn` takes these steps for one message in
// the order the window's turn needs them, around the turn itself.
//
// Every operation blocks on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/general/chat_turn.hpp"
#include "vok_runtime/router/router.hpp"

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::general {

// The claimed turn of the conversation's message `text`; `model` is the conversation's stored
// model text (none: the project's current one).
Result<GeneralWorkStart> admit_general_message(core::Inner& core, std::string_view conversation,
                                               std::string_view text,
                                               std::optional<std::string> model);

// The lane the models of an admitted message are resolved under: "{project}/general/{id}".
std::string general_lane(std::string_view project, std::string_view receipt);

Result<vok_runtime::router::ModelRouter> general_work_models(core::Inner& core,
                                                             const GeneralWorkStart& start);
void close_general_work_models(core::Inner& core, const GeneralWorkStart& start);

// The chat message's turn as General work (GeneralWorkRole::run_chat_turn): a conversation
// bound to no work item runs `turn` as plain chat; else the message is admitted, its models
// resolved and its state read, `turn` runs with the models or the refusal, and the admitted
// work is then released and settled (a failure of either is logged).
void run_chat_turn(core::Inner& core, const ChatMessage& message, const ChatTurnBody& turn);

}  // namespace vok_orchestrate::general
