// The accessible name of one element read outside a tree observation (the description of an
// element over a hit test's target): the element read as one node of a walk, its nameless
// control's child labels included, under the caller's meter and deadline.
//
// The name is a text, or none for an element that has no name. A name the reads cannot settle
// is never guessed:
// - a meter whose nodes are all spent fails at once, before any read and with the meter left
//   as it was: APP_UNRESPONSIVE "Element name resolution exhausted its node budget" (details
//   kind "element_name_node_budget", complete false);
// - a name left unknown by its reads (a name source or a child label that could not be read,
//   an element gone while it was read) fails with APP_UNRESPONSIVE "Element name evidence was
//   incomplete" (details kind "element_name_incomplete", complete false, and the call's own
//   "query_stats").
// Neither sets a retry or delivery disposition. A read the bus refuses (accessibility switched
// off) is that read's own error, and a deadline already passed the deadline's.
//
// Runs on the observing thread; the meter is the caller's and is updated without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drovik_core/locator/observation.hpp"
#include "drovik_core/locator/query.hpp"
#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/tree/evidence.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/atspi/object_ref.hpp"
#include "drovik_macos/system/windows.hpp"

namespace drovik_macos::element_name {

using drovik_core::Result;

// The limits of one observation and what its reads have spent of them so far. A caller makes
// one per description and shares it among that description's reads.
struct ObservationMeter {
  drovik_core::ObservationBudget limits;
  std::uint64_t nodes_used = 0;
  std::uint64_t edges_used = 0;
  std::uint64_t text_used = 0;
};

// The element's evidence from its one read (its role, and the fields asked beside the name)
// with its name as resolve_element_name gives it.
struct NamedElement {
  drovik_core::LocatorEvidence evidence;
  std::optional<std::string> name;
};

Result<std::optional<std::string>> resolve_element_name(Desktop& desktop,
                                                        const atspi::ObjectRef& element,
                                                        const drovik_core::Deadline& deadline,
                                                        ObservationMeter& meter);

// resolve_element_name, with the evidence of the same read: `also` adds fields (bounds, for
// one) to the role and the name, which are always read.
Result<NamedElement> read_named_element(Desktop& desktop, const atspi::ObjectRef& element,
                                        const drovik_core::EvidenceRequirements& also,
                                        const drovik_core::Deadline& deadline,
                                        ObservationMeter& meter);

}  // namespace drovik_macos::element_name
