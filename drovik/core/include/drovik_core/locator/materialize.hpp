// Turning observed elements into ref entries: one entry from one observed node, a fresh
// RefMap for the selected nodes (each assigned ref is also recorded in its node), and whether
// a node was observed completely enough to be trusted as a match without a live read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "drovik_core/locator/observed_tree.hpp"
#include "drovik_core/refs/ref_map.hpp"

namespace drovik_core::materialize {

bool fully_observed(const ObservedNode& node, bool refined_bounds_required);
RefEntry ref_entry(const ObservedNode& node, const ObservedTree& tree, const LocatorQuery& query);

struct Materialized {
  RefMap map;
  bool complete = true;
};
// Over the selected arena indexes, or every node. An entry that fails validation or
// allocation ends the materialisation with INVALID_ARGS (the failure's display text); the
// nodes materialised before it keep their ref_id.
Result<Materialized> materialize_refmap(ObservedTree& tree, const LocatorQuery& query,
                                        const std::optional<std::vector<std::uint32_t>>& selected);

}  // namespace drovik_core::materialize
