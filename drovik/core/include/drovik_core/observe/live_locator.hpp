// Live locator queries: finding elements of one application's live accessibility tree by
// what they are (role, name, description, value, identifier, text, states) and by what lies
// below them, in a budgeted live read, instead of by a ref saved earlier.
//
//   resolve_query          validates, observes below a root (through the renderer-activation
//                          loop), evaluates, selects, optionally hydrates the selected matches
//                          into fresh verified refs, and decides whether the result is
//                          authoritative; transient incompleteness is observed again until the
//                          deadline, deterministic budget limits fail at once
//   evaluate_locator_tree  three-valued verdicts (match, no match, unknown) for every node and
//                          compiled clause, bottom-up over the arena in linear time
//   selected_matches       re-reads each selected match live, proves it is the same element
//                          and still matches, and allocates its ref
//
// Everything runs on the caller's thread; pauses between attempts are at most 10 ms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drovik_core/adapter/ops.hpp"
#include "drovik_core/locator/observed_tree.hpp"
#include "drovik_core/locator/query.hpp"
#include "drovik_core/refs/ref_map.hpp"

namespace drovik_core {

enum class MatchVerdict : std::uint8_t { match = 0, no_match = 1, unknown = 2 };

struct LocatorSelection {
  struct Candidates {};
  struct All {
    std::uint32_t limit = 0;  // 0: no limit
  };
  struct CountOnly {};
  struct First {};
  struct Last {};
  struct Nth {
    std::uint32_t index = 0;
  };
  std::variant<Candidates, All, CountOnly, First, Last, Nth> choice = All{};
};

enum class RefMode : std::uint8_t { none = 0, selected = 1, all = 2 };

struct LocatorQueryOptions {
  LocatorSelection selection;
  Deadline deadline;
  RefMode ref_mode = RefMode::selected;
  std::optional<SnapshotSurface> surface;
  std::uint8_t max_raw_depth = 50;
};

struct LocatorMatchData {
  std::string role;
  std::string name;
  std::vector<std::string> states;
  std::vector<std::string> path;  // labels of the ancestors, root first
  std::optional<std::string> ref;
  std::optional<std::string> value;
  bool ref_able = false;
};

struct LocatorMatch {
  RefEntry entry;
  std::optional<Rect> bounds;
  LocatorMatchData data;
  std::uint32_t node_index = 0;
  bool fully_observed = false;

  RefEntry into_entry() && { return std::move(entry); }
};

struct LocatorResolution {
  std::vector<LocatorMatch> matches;
  std::vector<std::string> observed_roles;
  std::uint32_t match_count = 0;
  bool authoritative = false;
  bool selection_complete = false;
  bool truncated = false;
  LocatorStats stats;
  RefMap refmap;
  std::optional<ObservationSource> source;
};

// The query's states, then its clauses (both counters from zero), then a raw depth of 1 to
// 50: INVALID_ARGS "max_raw_depth must be between 1 and 50, got {depth}".
Result<void> validate_locator(const LocatorQuery& query, std::uint8_t max_raw_depth);

namespace predicate {
// No query text: match. Absent: no match; not read: unknown. Exact: equality of the
// normalised node text; else containment (an empty query text matches any present text).
MatchVerdict text_verdict(const std::optional<std::string>& query_text,
                          const LocatorField<std::string>& field, bool exact);
LocatorQuery normalize_query(const LocatorQuery& query);
}  // namespace predicate

namespace select {
struct Selected {
  std::vector<std::uint32_t> indices;
  bool truncated = false;
};
Selected selected_indices(const std::vector<std::uint32_t>& matches,
                          const LocatorSelection& selection);
std::string node_label(const ObservedNode& node);
std::optional<LocatorMatchData> match_data(
    const ObservedTree& tree, std::uint32_t index,
    const std::vector<std::optional<std::uint32_t>>& parents);
}  // namespace select

namespace selection_completeness {
bool subtree_is_authoritative(const ObservedTree& tree, const std::vector<MatchVerdict>& verdicts,
                              std::uint32_t index);
bool first_is_authoritative(const ObservedTree& tree, std::uint32_t first,
                            const std::vector<std::optional<std::uint32_t>>& parents,
                            const std::vector<MatchVerdict>& verdicts);
}  // namespace selection_completeness

namespace evaluate {
struct EvaluationOptions {
  LocatorSelection selection;
  RefMode ref_mode = RefMode::none;
  std::optional<SnapshotSurface> surface;
  std::uint8_t max_raw_depth = 50;
};
Result<LocatorResolution> evaluate_locator_tree(ObservedTree& tree, const LocatorQuery& query,
                                                const EvaluationOptions& options);
}  // namespace evaluate

namespace hydrate {
Result<void> selected_matches(const Platform& platform, const LocatorQuery& query,
                              const LocatorQueryOptions& options, LocatorResolution& resolution);
AdapterError anchor_missing(const RefEntry& entry);
}  // namespace hydrate

namespace resolve {
Result<LocatorResolution> resolve_query(const Platform& platform, const LocatorQuery& query,
                                        const ObservationRoot& root,
                                        const LocatorQueryOptions& options);
AdapterError unknown_incomplete_error(const LocatorResolution& resolution);
AdapterError transient_incomplete_timeout(std::uint64_t timeout_ms, const LocatorStats& stats,
                                          const std::optional<json::BoxedValue>& last_incomplete);
}  // namespace resolve

}  // namespace drovik_core
