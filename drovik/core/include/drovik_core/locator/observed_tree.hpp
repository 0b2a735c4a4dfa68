// What a platform tree reader hands the engine: nested ObservedSubtree records, flattened by
// ObservedTree into one arena of ObservedNode in document order (a parent before its
// children, children in native order) with 32-bit child indexes. The tree tracks whether
// every part was read completely; from it the engine either evaluates a locator query and
// materialises refs, or projects the snapshot tree of AccessibilityNode records.
//
// Shape failures are INTERNAL: they mean the reader broke its contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovik_core/locator/observation.hpp"
#include "drovik_core/locator/stats.hpp"
#include "drovik_core/tree/evidence.hpp"
#include "drovik_core/tree/node.hpp"
#include "drovik_core/tree/path.hpp"

namespace drovik_core {

struct ObservedSubtree {
  LocatorEvidence evidence;
  // The element's position among its native siblings; its list position when absent.
  std::optional<std::uint32_t> native_index;
  std::vector<ObservedSubtree> children;
  // Present when the depth limit stopped the walk here although the element has children.
  std::optional<std::uint32_t> omitted_children;
  // The reader read this element's children completely.
  bool children_complete = true;
  // The reader read every evidence kind it was asked for on this element completely.
  bool evidence_complete = true;
  // The reader's own flag (its native indexes are authoritative), carried unchanged.
  bool index_authoritative = false;
};

struct ObservedNode {
  LocatorEvidence evidence;
  std::vector<std::uint32_t> children;
  std::optional<std::string> ref_id;
  std::optional<std::uint32_t> omitted_children;
  ChildPath path;
  std::uint32_t index = 0;
  // This element's children and everything below them were read completely.
  bool complete = true;
  bool children_complete = true;
  bool evidence_complete = true;
  bool index_authoritative = false;
};

class ObservedTree {
 public:
  // INTERNAL "observation contains no roots" for an empty list; complete is the reader's
  // flag and-ed with every root's.
  static Result<ObservedTree> from_roots(std::vector<ObservedSubtree> roots,
                                         ObservationSource source, LocatorStats stats,
                                         bool reader_complete);

  Result<std::uint32_t> append(ObservedSubtree subtree, const ChildPath& parent_path);
  // Moves the evidence out of the nodes it visits: a node projects once.
  Result<AccessibilityNode> project(std::uint32_t index);
  // TIMEOUT "Accessibility observation was incomplete" unless complete; exactly one root.
  Result<AccessibilityNode> into_accessibility_tree() &&;
  struct Partial {
    AccessibilityNode root;
    bool complete;
    std::uint64_t nodes_observed;
  };
  Result<Partial> into_accessibility_tree_partial() &&;

  const ObservationSource& source() const { return source_; }
  ObservationSource& mutable_source() { return source_; }
  const std::vector<ObservedNode>& nodes() const { return nodes_; }
  std::vector<ObservedNode>& nodes() { return nodes_; }
  const std::vector<std::uint32_t>& roots() const { return roots_; }
  const LocatorStats& stats() const { return stats_; }
  LocatorStats& stats() { return stats_; }
  bool complete() const { return complete_; }
  // Structurally complete: what the evaluator calls the tree's completeness.
  bool structurally_complete() const { return complete_; }

 private:
  ObservedTree(ObservationSource source, LocatorStats stats)
      : source_(std::move(source)), stats_(stats) {}

  ObservationSource source_;
  std::vector<ObservedNode> nodes_;
  std::vector<std::uint32_t> roots_;
  LocatorStats stats_;
  bool complete_ = false;
};

}  // namespace drovik_core
