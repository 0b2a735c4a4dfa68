// One turn of a conversation window. The turn itself is the recorded turn of vok_turn
// (`vok_turn::run_turn`, vok_turn/turn.hpp); what the host hands a turn and shares with it
// while it runs (`TurnControl`), what the turn hands back (`TurnEnd`) and the journal of a
// running turn's trace are that service's, named here as the window's code names them.
//
// `Interaction::run_turn` admits the message as General work when the conversation is bound
// to a work item, runs the recorded turn with the window's tools, focus, gate, cancel token
// and steering, applies the mode the agent asked for, settles the work and keeps the turn's
// record among the window's newest.
#pragma once

#include "vok_turn/turn.hpp"

namespace vok_interact::interaction {

using vok_turn::Attachments;
using vok_turn::Finishing;
using vok_turn::Journal;
using vok_turn::OnEvent;
using vok_turn::OutOfCredit;
using vok_turn::TurnControl;
using vok_turn::TurnEnd;

}  // namespace vok_interact::interaction
