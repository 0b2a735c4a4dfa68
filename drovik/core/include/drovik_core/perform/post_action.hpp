// The last stage of an element action: a blocked key combination is refused before anything
// is posted, the platform performs the rest, and for the eight kinds whose effect can be read
// back (set-value, expand, collapse, toggle, check, uncheck, type, clear) the element is read
// again. A confirmed effect is delivered_verified; one that cannot be judged is
// delivered_unverified with the reason in its details; a contradicted one (still contradicted
// after a 400 ms settle window, polled every 50 ms) becomes an error that carries the action
// result and the observed state. A failure the platform reports as not delivered
// passes through untouched; one that may have been delivered gets the observed state and is
// never turned into a success.
//
// Runs on the caller's thread and blocks it during the 50 ms pauses; holds no lock (the caller
// holds the interaction lease).
#pragma once

#include <optional>
#include <string>

#include "drovik_core/adapter/ops.hpp"

namespace drovik_core::post_action {

Result<ActionResult> execute_verified_action(const Platform& platform, const NativeElement& element,
                                             ActionRequest request, const Deadline& deadline);
std::optional<bool> matches_postcondition(ActionKind executed, const LiveElement* before,
                                          const std::optional<std::string>& expected,
                                          const std::string& requested_value,
                                          const LiveElement& after);
AdapterError verification_error(const ActionResult& result, const LiveElement* after,
                                AdapterError base);

}  // namespace drovik_core::post_action
