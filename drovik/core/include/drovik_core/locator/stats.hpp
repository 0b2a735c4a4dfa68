// The counters every observation and locator query keeps: what the walk visited, which
// native reads it made and which went wrong, which budget limits stopped it, how the query
// was evaluated and whether renderer accessibility was switched on first. Written under
// "query_stats" in the details of incomplete or over-budget observations; the layout is an
// external format (the post-action check reads "/query_stats/reads/cannot_complete", so the
// read counters are written flat). Every key is always written, in the declared order.
#pragma once

#include <cstdint>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"

namespace drovik_core {

struct LocatorActivationStats {
  bool attempted = false;
  bool succeeded = false;
  bool ready = false;
};

struct LocatorLimitStats {
  std::uint64_t node_hits = 0;
  std::uint64_t edge_hits = 0;
  std::uint64_t child_hits = 0;
  std::uint64_t child_label_hits = 0;
  std::uint64_t text_hits = 0;
  std::uint64_t depth_hits = 0;
  std::uint64_t child_count_changes = 0;

  // Any of the deterministic limits (nodes, edges, children, text, depth) was hit.
  bool deterministic_hit() const {
    return node_hits || edge_hits || child_hits || text_hits || depth_hits;
  }
};

struct LocatorTraversalStats {
  std::uint64_t nodes_visited = 0;
  std::uint64_t peak_handles_owned = 0;
  std::uint8_t max_raw_depth = 0;
  std::uint8_t max_logical_depth = 0;
  std::uint64_t web_wrapper_nodes = 0;
  std::uint64_t cycles_skipped = 0;
  LocatorLimitStats limits;
};

struct LocatorReadCounts {
  std::uint64_t observation_attempts = 0;
  std::uint64_t attribute_batches = 0;
  std::uint64_t attributes_requested = 0;
  std::uint64_t child_reads = 0;
  std::uint64_t action_reads = 0;
  std::uint64_t fallback_reads = 0;
};

struct LocatorReadHealth {
  std::uint64_t cannot_complete = 0;
  std::uint64_t native_read_failures = 0;
  std::uint64_t deadline_exhausted = 0;
};

struct LocatorReadStats {
  LocatorReadCounts counts;
  LocatorReadHealth health;
};

struct LocatorIdentifierStats {
  std::uint64_t values_observed = 0;
  std::uint64_t nodes_with_identifiers = 0;
  std::uint64_t nodes_with_multiple_identifiers = 0;
  std::uint64_t preferred_matches = 0;
  std::uint64_t fallback_matches = 0;
};

struct LocatorSemanticReadStats {
  std::uint64_t child_label_reads = 0;
  std::uint64_t promotion_reads = 0;
  std::uint64_t settable_reads = 0;
};

struct LocatorEvaluationStats {
  std::uint32_t query_clause_count = 0;
  std::uint32_t text_clause_count = 0;
  std::uint64_t memo_cells_evaluated = 0;
  std::uint64_t self_filter_candidates = 0;
  std::uint64_t matched_nodes = 0;
};

struct LocatorStats {
  LocatorActivationStats activation;
  LocatorTraversalStats traversal;
  LocatorReadStats reads;
  LocatorIdentifierStats identifiers;
  LocatorSemanticReadStats semantic_reads;
  LocatorEvaluationStats evaluation;
  std::uint64_t elapsed_us = 0;

  // Adds an observation's counters (sums, larger depths and peaks, or-ed activation flags);
  // the evaluation record, the identifier match counts and elapsed_us stay.
  void merge_observation(const LocatorStats& observation);
  // The evaluation-side counters of one attempt: identifier matches and evaluation work
  // added, clause counts by the larger value.
  void merge_evaluation(const LocatorStats& attempt);
};

VOK_JSON_CODEC(LocatorStats);
VOK_JSON_CODEC(LocatorLimitStats);
VOK_JSON_CODEC(LocatorReadHealth);
VOK_JSON_CODEC(LocatorTraversalStats);
VOK_JSON_CODEC(LocatorSemanticReadStats);

vok_core::json::Value to_json(const LocatorStats& stats);
vok_core::json::Value to_json(const LocatorLimitStats& limits);
vok_core::json::Value to_json(const LocatorReadHealth& health);

}  // namespace drovik_core
