// Answering an action call from a stored evidence card instead of running it again.
// A card is looked up only for actions that change nothing and whose results do not go
// stale on their own (risk not "mutate", reuse not "volatile"): the project's newest card
// with the call's digest. It answers when it records a success and
//   - the action's reuse is "stable"; or
//   - the card was made in this turn, not before the turn last handled the outcome of a
//     mutating call; or
//   - the card is older than the turn and the call reads a stored artifact of the project.
// The turn's step owns the rest: counting the reuse, the `duplicate` event, citing the
// card's invocation and sending `reused_result` to the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_core/action.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_core/research.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_runtime/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::evidence {

// Whether the call reads an artifact the store holds for the project: the action's risk is
// "read" and the input's "artifact" member is a text that `Store::resolve_artifact` finds.
// A store error counts as not found.
bool reads_stored_artifact(const vok_store::Store& store, std::string_view project,
                           const vok_core::ActionDescriptor& descriptor,
                           const vok_core::json::Value& input);

// The moments of the turn that decide whether a card made during it still holds.
struct TurnMoments {
  vok_core::time::DateTime started;
  // When the turn last handled the outcome of a mutating call (any outcome but waiting for
  // approval); none: it has not.
  std::optional<vok_core::time::DateTime> last_mutation;
};

// The stored card that answers this call, if any. `digest` is the call's digest over its
// canonical input. Fails only when the card lookup fails.
Result<std::optional<vok_core::research::EvidenceCard>> reusable_card(
    const vok_store::Store& store, std::string_view project,
    const vok_core::ActionDescriptor& descriptor, const vok_core::json::Value& input,
    std::string_view digest, const TurnMoments& moments);

// The tool result that answers a call from a reused card.
std::string reused_result(const vok_core::research::EvidenceCard& card);

}  // namespace vok_runtime::evidence
