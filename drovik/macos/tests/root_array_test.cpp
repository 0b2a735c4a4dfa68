// A root array of strict resolution within the attempt's budget: charged to the attempt, and
// refused whole when it is longer than what is left to load.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "system/root_array.hpp"

namespace root_array_test {

using drovik_macos::system::root_array::within_budget;

// Runs within_budget on arrays that fit or that break one limit each: children per node, edges or
// nodes. An array that does not fit is refused whole with an error, while the edge counter passed
// in by reference and the statistics are still charged.
TEST(RootArray, AnArrayLongerThanTheBudgetLeftIsRefusedAndCharged) {
  struct Case {
    const char* what;
    std::size_t length;
    std::uint64_t nodes_used, edges_used;
    bool refused;
    std::uint64_t child_hits, edge_hits, node_hits, edges_after;
  };
  drovik_core::ObservationBudget budget;
  budget.max_nodes = 100;
  budget.max_edges = 50;
  budget.max_children_per_node = 8;
  // The charge is the part that would have fitted: 8 of 9 children, 3 of 5 edges when 47 of 50 are
  // used, 2 of 4 nodes when 98 of 100 are used.
  const std::vector<Case> cases = {
      {"within every limit", 3, 0, 0, false, 0, 0, 0, 3},
      {"past the children a node may have", 9, 0, 0, true, 1, 0, 0, 8},
      {"past the edges left", 5, 0, 47, true, 0, 1, 0, 50},
      {"past the nodes left", 4, 98, 0, true, 0, 0, 1, 2},
  };
  for (const auto& c : cases) {
    drovik_core::LocatorStats stats;
    std::uint64_t edges = c.edges_used;
    auto read =
        within_budget("windows", std::vector<int>(c.length, 7), budget, stats, c.nodes_used, edges);
    // The read is counted once whether or not the array is accepted.
    EXPECT_EQ(stats.reads.counts.child_reads, 1u) << c.what;
    EXPECT_EQ(stats.traversal.limits.child_hits, c.child_hits) << c.what;
    EXPECT_EQ(stats.traversal.limits.edge_hits, c.edge_hits) << c.what;
    EXPECT_EQ(stats.traversal.limits.node_hits, c.node_hits) << c.what;
    EXPECT_EQ(edges, c.edges_after) << c.what;
    if (!c.refused) {
      ASSERT_TRUE(read) << c.what;
      EXPECT_EQ(read->size(), c.length) << c.what;
      continue;
    }
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().code(), drovik_core::ErrorCode::app_unresponsive);
    EXPECT_EQ(read.error().message(), "Strict resolution could not read windows completely");
    const auto& details = *read.error().details();
    EXPECT_EQ(details["kind"], "resolution_root_array_incomplete");
    EXPECT_EQ(details["total_count"], c.length) << c.what;
    // The loaded count equals the edges charged, 50 - 47 = 3 in the edge row.
    EXPECT_EQ(details["loaded_count"], c.edges_after - c.edges_used) << c.what;
  }
}

}  // namespace root_array_test
