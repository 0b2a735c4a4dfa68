// Turning a finished call into the evidence card the model reads, and the call digest that
// recognises a repeated call.
//
// `distill` asks, in order: the set's distillers; the built-in results known by their exact
// action name ("rules.get", "rules.lookup", "diagram.create", "diagram.read"); the common
// result shapes (summaries.hpp) when the set has them on; the whole output as compact JSON
// when its token estimate is at most the set's `whole_below`; and last the generic summary.
// A call that did not end ok gets "failed: <error>" with confidence 0.3. Nothing here fails
// or keeps state.
#pragma once

#include <string>
#include <string_view>

#include "vok_core/invocation.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_core/research.hpp"
#include "vok_runtime/distill/distiller.hpp"

namespace vok_runtime::distill {

// The evidence card of a finished call: summary and identifiers as above, the invocation's
// produced artifacts, confidence 1.0 when ok (else 0.3), the call digest of its action and
// input, created now.
vok_core::research::EvidenceCard distill(const vok_core::Invocation& invocation,
                                         const DistillerSet& set);

// "<action>|<canonical input>": plain text, not a hash, equal for calls whose inputs are
// equal whatever the order of their object members.
std::string call_digest(std::string_view action, const vok_core::json::Value& input);

// A text equal for equal values: objects as "{key:value,...}" with the keys unquoted and
// sorted bytewise, arrays as "[a,b]", every other value as its compact JSON.
std::string canonical(const vok_core::json::Value& value);

}  // namespace vok_runtime::distill
