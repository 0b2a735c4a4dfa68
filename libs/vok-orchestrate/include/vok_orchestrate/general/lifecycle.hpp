// The life of one General turn: a chat turn of the default agent in a conversation bound to a
// work item. A chat message's run (`run_chat_turn`, chat.hpp) takes, for one message:
// `prepare_general_turn` (the item, the message already admitted for the next turn, the
// latest target), `validate_general_input`, admission (when nothing waits),
// `begin_general_work` (claims the turn for this program), runs the turn, then
// `end_general_work` (gives the claim up) and `settle_general_work` (settle.hpp).
//
// Each operation is one immediate store transaction on the orchestrator's project and takes
// no lock of the core's state. A claim names this orchestrator's instance token, pid and
// process start: two callers cannot both begin one turn, and a claim lasts only while its
// process lives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_model/message.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/general/chat_turn.hpp"
#include "vok_orchestrate/record/general_work.hpp"

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::general {

// What a conversation's next message finds.
struct GeneralTurn {
  std::string work;                             // the conversation's work item
  std::optional<std::string> waiting;           // the receipt admitted for the next turn index
  std::optional<admission::WorkTarget> latest;  // the target of the item's latest own work

  friend bool operator==(const GeneralTurn&, const GeneralTurn&) = default;
};

Result<GeneralTurn> prepare_general_turn(core::Inner& core, std::string_view conversation);

// Nothing when the message may be taken now (no binding, nothing waiting, or exactly the
// waiting message unclaimed), else the reason.
Status validate_general_input(core::Inner& core, std::string_view conversation,
                              std::string_view text);

// Claims a pending turn (`Begun` with the input text); any other state changes nothing
// (`NotPending`).
Result<GeneralWorkStart> begin_general_work(core::Inner& core, std::string_view receipt);

// Gives the claim up (the slot names no owner), or removes the slot of a message cancelled
// before its turn was written. Refused for a claim of another orchestrator instance.
Status end_general_work(core::Inner& core, std::string_view receipt);

Result<GeneralWorkState> general_work_state(core::Inner& core, std::string_view receipt);
Result<std::string> general_work_input(core::Inner& core, std::string_view receipt);

// The pictures of an admitted message, read again from the project folder (each must still be
// there, unchanged), and their paths, in the order they were attached. Reads files after its
// transaction has ended; a message without pictures touches no folder.
struct GeneralPictures {
  std::vector<vok_model::Picture> pictures;
  std::vector<std::string> paths;
};
Result<GeneralPictures> general_work_pictures(core::Inner& core, std::string_view receipt);

}  // namespace vok_orchestrate::general
