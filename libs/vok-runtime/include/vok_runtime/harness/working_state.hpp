// The turn's working state as the model changes and reads it: one `record_state` update
// applied to the research state, the working-state message every step ends its request
// with, and the two name readers the meta-tools share (note kinds, action names).
//
// All of it is pure and cannot fail: any input shape is read leniently. Loading and saving
// the state stays with the turn loop and the meta-tool that calls `apply_state_update`.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "vok_core/json/value_decl.hpp"
#include "vok_core/project.hpp"
#include "vok_core/research.hpp"
#include "vok_model/message.hpp"

namespace vok_runtime::harness {

// The `kind` and `text` members of a `record_state` input: each the member's text, or the
// empty text when it is missing or not a text.
struct StateUpdate {
  std::string kind;
  std::string text;
};
StateUpdate read_state_update(const vok_core::json::Value& input);

// Applies one `record_state` update by `kind` (exact): "finding", "hypothesis", "reject",
// "question", "next_action", "interesting", "experiment", "link"; any other kind (the empty
// one too) files `text` as an open question. Also reads "claim_type", "cites", "tests",
// "from", "to" and "rel" from `input`. Touches the state whatever the kind.
void apply_state_update(vok_core::research::ResearchState& state, std::string_view kind,
                        std::string_view text, const vok_core::json::Value& input);

// The user message "== WORKING STATE ==\n" followed by the digest unchanged.
vok_model::Message state_message(std::string_view digest);
// The same, followed by the person's messages that reached the turn while it worked
// (oldest first): the last five, each on one line of at most 300 characters, after a count
// of the earlier ones.
vok_model::Message state_message_with(std::string_view digest,
                                      std::span<const std::string> late_inputs);

// "hypothesis", "assumption", "fact", "finding", "contradiction", "next_step" and
// "question" by exact comparison; anything else ("evidence" too) is a plain note.
vok_core::project::NoteKind note_kind_from_str(std::string_view text);

// An action or adapter name a model wrote: trimmed; without a "." every "__" becomes ".".
std::string normalize_action_name(std::string_view name);

}  // namespace vok_runtime::harness
