// One root array of a strict resolution attempt (a process's windows, its roots' children),
// read within what is left of the attempt's budget: at most the nodes and edges left and the
// children one node may have. The read is charged to the attempt: a child read, a hit of each
// limit the array's length passed, and the edges loaded. An array longer than what could be
// loaded is refused as incomplete ("resolution_root_array_incomplete"), never searched in
// part, so a ref is not resolved among the first windows of many.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovik_core/locator/observation.hpp"
#include "drovik_core/locator/stats.hpp"
#include "drovik_core/response/adapter_error.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::system::root_array {

template <class T>
drovik_core::Result<std::vector<T>> within_budget(std::string_view attribute, std::vector<T> all,
                                                  const drovik_core::ObservationBudget& budget,
                                                  drovik_core::LocatorStats& stats,
                                                  std::uint64_t nodes_used,
                                                  std::uint64_t& edges_used) {
  const auto left = [](std::uint64_t max, std::uint64_t used) {
    return max > used ? max - used : 0;
  };
  const std::uint64_t nodes_left = left(budget.max_nodes, nodes_used);
  const std::uint64_t edges_left = left(budget.max_edges, edges_used);
  const std::uint64_t limit = std::min({nodes_left, edges_left, budget.max_children_per_node});
  const std::uint64_t total = all.size();
  auto& limits = stats.traversal.limits;
  stats.reads.counts.child_reads += 1;
  if (total > budget.max_children_per_node) limits.child_hits += 1;
  if (total > edges_left) limits.edge_hits += 1;
  if (total > nodes_left) limits.node_hits += 1;
  if (all.size() > limit) all.resize(static_cast<std::size_t>(limit));
  edges_used = std::min<std::uint64_t>(budget.max_edges, edges_used + all.size());
  if (all.size() < total) {
    return std::unexpected(
        drovik_core::AdapterError(
            drovik_core::ErrorCode::app_unresponsive,
            "Strict resolution could not read " + std::string(attribute) + " completely")
            .with_details(vok_core::json::Value{{"kind", "resolution_root_array_incomplete"},
                                                {"attribute", std::string(attribute)},
                                                {"complete", false},
                                                {"total_count", total},
                                                {"loaded_count", all.size()},
                                                {"count_changed", false},
                                                {"retryable", true}}));
  }
  return all;
}

}  // namespace drovik_macos::system::root_array
