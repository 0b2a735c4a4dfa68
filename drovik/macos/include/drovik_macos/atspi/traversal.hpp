// The tree reader: walks the accessible objects below one start object depth first and
// hands the engine an ObservedTree, reading of each object only the evidence the request
// asks for, under the request's deadline and its node, edge, children-per-node, text, raw
// depth and logical depth budgets.
//
// About five calls to the application per object (role, the properties Name, Description,
// ChildCount, AccessibleId and Attributes in one GetAll, states, extents, children; then
// actions and value where asked), so the reader pipelines them: while one object's subtree is
// walked, the objects that follow it among its siblings are already being read, each call
// with its own read slice. The walk's order and its budget accounting stay those of a plain
// depth-first walk: a node counts when the walk reaches it, and reads made ahead for nodes
// the walk never reaches are dropped.
//
// Incomplete is never reported as complete: a budget limit, a lost child, a changed child
// count, a failed read or the deadline clears the subtree's completeness (and the tree's),
// and each is counted in the observation's LocatorStats.
//
// Errors: PERM_DENIED "Accessibility API is disabled while reading live locator evidence"
// (details kind "locator_api_disabled", phase "attributes", "actions" or "children") when the
// bus refuses a node's own read, "Accessibility API was disabled during observation" (phase
// "child_label.text" or "child_label.children") when it refuses a read of its child labels;
// STALE_REF "Live locator root is no longer a valid accessibility element" when the start object is
// gone; TIMEOUT (deadline) or APP_UNRESPONSIVE "Accessibility observation ended before reading its
// root" (kind "observation_root_incomplete") when the start object could not be read; a
// retained-store error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "drovik_core/locator/observation.hpp"
#include "drovik_core/locator/observed_tree.hpp"
#include "drovik_macos/atspi/bus.hpp"

namespace drovik_macos::atspi {

struct TraversalResult {
  drovik_core::ObservedTree tree;
  bool web_area_seen = false;
  // The object of every node, in the order of the tree's nodes.
  std::vector<ObjectRef> refs;
  // Per node, in the same order: its own child list was read whole and walked (a list cut by
  // a budget or left unwalked at the raw depth limit is not), whatever became of the children.
  std::vector<bool> lists_whole;
  // The objects the walk found gone below the start object, in walk order: the index of the
  // tree's node the walk reached next (the node count when none followed) and the object's
  // depth below the start object.
  struct Gone {
    std::size_t before = 0;
    std::uint32_t depth = 0;
  };
  std::vector<Gone> gone;
  // The text bytes the walk's nodes kept (within the request's text budget).
  std::uint64_t text_used = 0;
};

drovik_core::Result<TraversalResult> traverse(Bus& bus, const ObjectRef& start,
                                              const drovik_core::ObservationRequest& request,
                                              drovik_core::ObservationSource source,
                                              std::optional<drovik_core::Rect> viewport);

// A child list longer than this is asked whole with the mutation slice (the toolkit's work
// grows with the list); one that does not come back within two such calls is read by index,
// one page at a time.
inline constexpr std::size_t kChildPage = 128;

// Nodes read ahead of the walk at most (each up to about eight calls in flight). Every call
// must be answered within its read slice from when it is sent, queue included: with more ahead,
// a busy application's answers to a long list come after their slices and the walk is cut.
inline constexpr std::size_t kReadAhead = 32;

// The roles whose nameless elements take the texts of their first children as their name.
bool should_read_child_label(std::string_view token);

// PERM_DENIED "Accessibility API is disabled while reading live locator evidence".
drovik_core::AdapterError permission_error(std::string_view phase);

// The error of a read made for evidence beside a node's own (its child labels, a hit test's
// texts, a disclosure's state), by the read's outcome: a refused bus is PERM_DENIED
// "Accessibility API was disabled during observation" (hint "Grant Accessibility permission,
// then retry"; details status, kind "observation_semantic_read", phase); any other failure
// APP_UNRESPONSIVE "Accessibility evidence read did not complete" (hint "Retry within the
// existing operation deadline"; details status, complete false, kind, phase, retryable true).
drovik_core::AdapterError semantic_read_error(CallStatus status, std::string_view phase);

}  // namespace drovik_macos::atspi
