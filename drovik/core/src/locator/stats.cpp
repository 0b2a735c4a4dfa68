// LocatorStats: field tables and merging.
#include "drovik_core/locator/stats.hpp"

#include <algorithm>

#include "util/json_value.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/saturating.hpp"

namespace drovik_core {

namespace json = vok_core::json;

namespace {

using U8 = detail::U8Codec;

constexpr auto kActivation = json::record<LocatorActivationStats>(
    "struct LocatorActivationStats", json::field("attempted", &LocatorActivationStats::attempted),
    json::field("succeeded", &LocatorActivationStats::succeeded),
    json::field("ready", &LocatorActivationStats::ready));

constexpr auto kLimits = json::record<LocatorLimitStats>(
    "struct LocatorLimitStats", json::field("node_hits", &LocatorLimitStats::node_hits),
    json::field("edge_hits", &LocatorLimitStats::edge_hits),
    json::field("child_hits", &LocatorLimitStats::child_hits),
    json::field("child_label_hits", &LocatorLimitStats::child_label_hits),
    json::field("text_hits", &LocatorLimitStats::text_hits),
    json::field("depth_hits", &LocatorLimitStats::depth_hits),
    json::field("child_count_changes", &LocatorLimitStats::child_count_changes));

constexpr auto kTraversal = json::record<LocatorTraversalStats>(
    "struct LocatorTraversalStats",
    json::field("nodes_visited", &LocatorTraversalStats::nodes_visited),
    json::field("peak_handles_owned", &LocatorTraversalStats::peak_handles_owned),
    json::field("max_raw_depth", &LocatorTraversalStats::max_raw_depth).with_codec<U8>(),
    json::field("max_logical_depth", &LocatorTraversalStats::max_logical_depth).with_codec<U8>(),
    json::field("web_wrapper_nodes", &LocatorTraversalStats::web_wrapper_nodes),
    json::field("cycles_skipped", &LocatorTraversalStats::cycles_skipped),
    json::field("limits", &LocatorTraversalStats::limits));

constexpr auto kHealth = json::record<LocatorReadHealth>(
    "struct LocatorReadHealth", json::field("cannot_complete", &LocatorReadHealth::cannot_complete),
    json::field("native_read_failures", &LocatorReadHealth::native_read_failures),
    json::field("deadline_exhausted", &LocatorReadHealth::deadline_exhausted));

constexpr auto kIdentifiers = json::record<LocatorIdentifierStats>(
    "struct LocatorIdentifierStats",
    json::field("values_observed", &LocatorIdentifierStats::values_observed),
    json::field("nodes_with_identifiers", &LocatorIdentifierStats::nodes_with_identifiers),
    json::field("nodes_with_multiple_identifiers",
                &LocatorIdentifierStats::nodes_with_multiple_identifiers),
    json::field("preferred_matches", &LocatorIdentifierStats::preferred_matches),
    json::field("fallback_matches", &LocatorIdentifierStats::fallback_matches));

constexpr auto kSemantic = json::record<LocatorSemanticReadStats>(
    "struct LocatorSemanticReadStats",
    json::field("child_label_reads", &LocatorSemanticReadStats::child_label_reads),
    json::field("promotion_reads", &LocatorSemanticReadStats::promotion_reads),
    json::field("settable_reads", &LocatorSemanticReadStats::settable_reads));

constexpr auto kEvaluation = json::record<LocatorEvaluationStats>(
    "struct LocatorEvaluationStats",
    json::field("query_clause_count", &LocatorEvaluationStats::query_clause_count),
    json::field("text_clause_count", &LocatorEvaluationStats::text_clause_count),
    json::field("memo_cells_evaluated", &LocatorEvaluationStats::memo_cells_evaluated),
    json::field("self_filter_candidates", &LocatorEvaluationStats::self_filter_candidates),
    json::field("matched_nodes", &LocatorEvaluationStats::matched_nodes));

// The read counters: one flat object, the counts first.
struct FlatReads {
  static json::Status write(json::Writer& w, const LocatorReadStats& r) {
    VOK_TRY(w.begin_object());
    const std::pair<const char*, std::uint64_t> members[] = {
        {"observation_attempts", r.counts.observation_attempts},
        {"attribute_batches", r.counts.attribute_batches},
        {"attributes_requested", r.counts.attributes_requested},
        {"child_reads", r.counts.child_reads},
        {"action_reads", r.counts.action_reads},
        {"fallback_reads", r.counts.fallback_reads},
        {"cannot_complete", r.health.cannot_complete},
        {"native_read_failures", r.health.native_read_failures},
        {"deadline_exhausted", r.health.deadline_exhausted}};
    for (const auto& [key, n] : members) {
      VOK_TRY(w.key(key));
      VOK_TRY(w.u64(n));
    }
    return w.end_object();
  }
  static json::Status read(const json::In& in, LocatorReadStats& out) {
    if (in.kind() != json::Kind::object)
      return std::unexpected(json::invalid_type(in, "struct LocatorReadStats"));
    return in.each([&](const json::In& m) -> json::Status {
      std::uint64_t* slot = nullptr;
      const std::string_view k = m.key();
      if (k == "observation_attempts")
        slot = &out.counts.observation_attempts;
      else if (k == "attribute_batches")
        slot = &out.counts.attribute_batches;
      else if (k == "attributes_requested")
        slot = &out.counts.attributes_requested;
      else if (k == "child_reads")
        slot = &out.counts.child_reads;
      else if (k == "action_reads")
        slot = &out.counts.action_reads;
      else if (k == "fallback_reads")
        slot = &out.counts.fallback_reads;
      else if (k == "cannot_complete")
        slot = &out.health.cannot_complete;
      else if (k == "native_read_failures")
        slot = &out.health.native_read_failures;
      else if (k == "deadline_exhausted")
        slot = &out.health.deadline_exhausted;
      if (!slot) return {};
      return json::read(m, *slot);
    });
  }
};

}  // namespace

json::Status json_write(json::Writer& w, const LocatorActivationStats& v) {
  return kActivation.write(w, v);
}
json::Status json_read(const json::In& in, LocatorActivationStats& v) {
  return kActivation.read(in, v);
}
json::Status json_write(json::Writer& w, const LocatorIdentifierStats& v) {
  return kIdentifiers.write(w, v);
}
json::Status json_read(const json::In& in, LocatorIdentifierStats& v) {
  return kIdentifiers.read(in, v);
}
json::Status json_write(json::Writer& w, const LocatorEvaluationStats& v) {
  return kEvaluation.write(w, v);
}
json::Status json_read(const json::In& in, LocatorEvaluationStats& v) {
  return kEvaluation.read(in, v);
}

VOK_JSON_CODEC_FROM(LocatorLimitStats, kLimits)
VOK_JSON_CODEC_FROM(LocatorTraversalStats, kTraversal)
VOK_JSON_CODEC_FROM(LocatorReadHealth, kHealth)
VOK_JSON_CODEC_FROM(LocatorSemanticReadStats, kSemantic)

namespace {

constexpr auto kStats = json::record<LocatorStats>(
    "struct LocatorStats", json::field("activation", &LocatorStats::activation),
    json::field("traversal", &LocatorStats::traversal),
    json::field("reads", &LocatorStats::reads).with_codec<FlatReads>(),
    json::field("identifiers", &LocatorStats::identifiers),
    json::field("semantic_reads", &LocatorStats::semantic_reads),
    json::field("evaluation", &LocatorStats::evaluation),
    json::field("elapsed_us", &LocatorStats::elapsed_us));

}  // namespace

VOK_JSON_CODEC_FROM(LocatorStats, kStats)

json::Value to_json(const LocatorStats& stats) {
  return detail::to_json_value(stats);
}
json::Value to_json(const LocatorLimitStats& limits) {
  return detail::to_json_value(limits);
}
json::Value to_json(const LocatorReadHealth& health) {
  return detail::to_json_value(health);
}

void LocatorStats::merge_observation(const LocatorStats& o) {
  using vok_core::saturating_add;
  auto& t = traversal;
  t.nodes_visited = saturating_add(t.nodes_visited, o.traversal.nodes_visited);
  t.web_wrapper_nodes = saturating_add(t.web_wrapper_nodes, o.traversal.web_wrapper_nodes);
  t.cycles_skipped = saturating_add(t.cycles_skipped, o.traversal.cycles_skipped);
  t.peak_handles_owned = std::max(t.peak_handles_owned, o.traversal.peak_handles_owned);
  t.max_raw_depth = std::max(t.max_raw_depth, o.traversal.max_raw_depth);
  t.max_logical_depth = std::max(t.max_logical_depth, o.traversal.max_logical_depth);
  auto& l = t.limits;
  const auto& ol = o.traversal.limits;
  l.node_hits = saturating_add(l.node_hits, ol.node_hits);
  l.edge_hits = saturating_add(l.edge_hits, ol.edge_hits);
  l.child_hits = saturating_add(l.child_hits, ol.child_hits);
  l.child_label_hits = saturating_add(l.child_label_hits, ol.child_label_hits);
  l.text_hits = saturating_add(l.text_hits, ol.text_hits);
  l.depth_hits = saturating_add(l.depth_hits, ol.depth_hits);
  l.child_count_changes = saturating_add(l.child_count_changes, ol.child_count_changes);
  auto& c = reads.counts;
  const auto& oc = o.reads.counts;
  c.observation_attempts = saturating_add(c.observation_attempts, oc.observation_attempts);
  c.attribute_batches = saturating_add(c.attribute_batches, oc.attribute_batches);
  c.attributes_requested = saturating_add(c.attributes_requested, oc.attributes_requested);
  c.child_reads = saturating_add(c.child_reads, oc.child_reads);
  c.action_reads = saturating_add(c.action_reads, oc.action_reads);
  c.fallback_reads = saturating_add(c.fallback_reads, oc.fallback_reads);
  auto& h = reads.health;
  const auto& oh = o.reads.health;
  h.cannot_complete = saturating_add(h.cannot_complete, oh.cannot_complete);
  h.native_read_failures = saturating_add(h.native_read_failures, oh.native_read_failures);
  h.deadline_exhausted = saturating_add(h.deadline_exhausted, oh.deadline_exhausted);
  auto& i = identifiers;
  i.values_observed = saturating_add(i.values_observed, o.identifiers.values_observed);
  i.nodes_with_identifiers =
      saturating_add(i.nodes_with_identifiers, o.identifiers.nodes_with_identifiers);
  i.nodes_with_multiple_identifiers = saturating_add(i.nodes_with_multiple_identifiers,
                                                     o.identifiers.nodes_with_multiple_identifiers);
  auto& s = semantic_reads;
  s.child_label_reads = saturating_add(s.child_label_reads, o.semantic_reads.child_label_reads);
  s.promotion_reads = saturating_add(s.promotion_reads, o.semantic_reads.promotion_reads);
  s.settable_reads = saturating_add(s.settable_reads, o.semantic_reads.settable_reads);
  activation.attempted = activation.attempted || o.activation.attempted;
  activation.succeeded = activation.succeeded || o.activation.succeeded;
  activation.ready = activation.ready || o.activation.ready;
}

void LocatorStats::merge_evaluation(const LocatorStats& a) {
  using vok_core::saturating_add;
  identifiers.preferred_matches =
      saturating_add(identifiers.preferred_matches, a.identifiers.preferred_matches);
  identifiers.fallback_matches =
      saturating_add(identifiers.fallback_matches, a.identifiers.fallback_matches);
  auto& e = evaluation;
  e.memo_cells_evaluated =
      saturating_add(e.memo_cells_evaluated, a.evaluation.memo_cells_evaluated);
  e.self_filter_candidates =
      saturating_add(e.self_filter_candidates, a.evaluation.self_filter_candidates);
  e.matched_nodes = saturating_add(e.matched_nodes, a.evaluation.matched_nodes);
  e.query_clause_count = std::max(e.query_clause_count, a.evaluation.query_clause_count);
  e.text_clause_count = std::max(e.text_clause_count, a.evaluation.text_clause_count);
}

}  // namespace drovik_core
