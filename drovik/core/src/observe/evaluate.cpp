// The locator evaluator: text predicates, the query normaliser, the three verdict matrices,
// selection and the proof that a first match is certain.
#include <algorithm>
#include <set>
#include <span>

#include "drovik_core/locator/materialize.hpp"
#include "drovik_core/observe/live_locator.hpp"
#include "drovik_core/refs/ref_alloc.hpp"
#include "drovik_core/tree/role.hpp"
#include "drovik_core/tree/roles.hpp"
#include "drovik_core/tree/search_text.hpp"
#include "vok_core/saturating.hpp"

namespace drovik_core {

namespace {

using V = MatchVerdict;

V conj(V a, V b) {
  if (a == V::no_match || b == V::no_match) return V::no_match;
  if (a == V::unknown || b == V::unknown) return V::unknown;
  return V::match;
}

V disj(V a, V b) {
  if (a == V::match || b == V::match) return V::match;
  if (a == V::unknown || b == V::unknown) return V::unknown;
  return V::no_match;
}

V negate(V v) {
  if (v == V::match) return V::no_match;
  if (v == V::no_match) return V::match;
  return V::unknown;
}

std::optional<std::string> normalized(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return search_text::normalize(*s);
}

}  // namespace

Result<void> validate_locator(const LocatorQuery& query, std::uint8_t max_raw_depth) {
  VOK_TRY(query.validate_states());
  std::uint64_t clauses = 0, bytes = 0;
  VOK_TRY(validate_clause(query, clauses, bytes));
  if (max_raw_depth < 1 || max_raw_depth > 50)
    return std::unexpected(AdapterError(
        ErrorCode::invalid_args,
        "max_raw_depth must be between 1 and 50, got " + std::to_string(max_raw_depth)));
  return {};
}

namespace predicate {

MatchVerdict text_verdict(const std::optional<std::string>& query_text,
                          const LocatorField<std::string>& field, bool exact) {
  if (!query_text) return V::match;
  if (field.is_absent()) return V::no_match;
  if (field.is_not_read()) return V::unknown;
  if (!exact && query_text->empty()) return V::match;
  const std::string node = search_text::normalize(field.value());
  if (exact) return node == *query_text ? V::match : V::no_match;
  return node.find(*query_text) != std::string::npos ? V::match : V::no_match;
}

LocatorQuery normalize_query(const LocatorQuery& q) {
  LocatorQuery out;
  out.states = q.states;
  if (q.role) out.role = roles::normalize_role_query(*q.role);
  out.name = normalized(q.name);
  out.description = normalized(q.description);
  out.value = normalized(q.value);
  out.text = normalized(q.text);
  out.identifier = q.identifier;
  if (q.has) out.has = std::make_unique<LocatorQuery>(normalize_query(*q.has));
  if (q.has_not) out.has_not = std::make_unique<LocatorQuery>(normalize_query(*q.has_not));
  out.exact = q.exact;
  return out;
}

}  // namespace predicate

namespace select {

Selected selected_indices(const std::vector<std::uint32_t>& m, const LocatorSelection& selection) {
  Selected s;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, LocatorSelection::Candidates>) {
          s.indices.assign(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min<std::size_t>(m.size(), 10)));
          s.truncated = m.size() > 10;
        } else if constexpr (std::is_same_v<C, LocatorSelection::All>) {
          const std::size_t n = c.limit == 0 ? m.size() : std::min<std::size_t>(m.size(), c.limit);
          s.indices.assign(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n));
          s.truncated = c.limit > 0 && m.size() > c.limit;
        } else if constexpr (std::is_same_v<C, LocatorSelection::CountOnly>) {
        } else if constexpr (std::is_same_v<C, LocatorSelection::First>) {
          if (!m.empty()) s.indices.push_back(m.front());
          s.truncated = m.size() > 1;
        } else if constexpr (std::is_same_v<C, LocatorSelection::Last>) {
          if (!m.empty()) s.indices.push_back(m.back());
          s.truncated = m.size() > 1;
        } else {
          if (c.index < m.size()) s.indices.push_back(m[c.index]);
          s.truncated = m.size() > 1;
        }
      },
      selection.choice);
  return s;
}

std::string node_label(const ObservedNode& n) {
  const LocatorEvidence& e = n.evidence;
  std::string label = e.role.has_value() ? e.role.value() : std::string("unknown");
  if (e.name.has_value() && !e.name.value().empty()) return label + ":" + e.name.value();
  if (e.value.has_value() && !e.value.value().empty()) return label + ":" + e.value.value();
  return label;
}

std::optional<LocatorMatchData> match_data(
    const ObservedTree& tree, std::uint32_t index,
    const std::vector<std::optional<std::uint32_t>>& parents) {
  if (index >= tree.nodes().size()) return std::nullopt;
  const ObservedNode& n = tree.nodes()[index];
  const LocatorEvidence& e = n.evidence;
  LocatorMatchData d;
  d.role = e.role.has_value() ? e.role.value() : std::string("unknown");
  if (e.name.has_value()) d.name = e.name.value();
  if (e.states.has_value()) d.states = e.states.value();
  if (e.value.has_value() && !e.value.value().empty()) d.value = e.value.value();
  d.ref = n.ref_id;
  d.ref_able =
      e.role.has_value() &&
      is_ref_able_role_actions(
          e.role.value(), e.actions.has_value() ? e.actions.value() : std::vector<std::string>{});
  std::vector<std::uint32_t> up;
  for (auto p = parents[index]; p; p = parents[*p]) up.push_back(*p);
  for (auto it = up.rbegin(); it != up.rend(); ++it)
    d.path.push_back(node_label(tree.nodes()[*it]));
  return d;
}

}  // namespace select

namespace selection_completeness {

bool subtree_is_authoritative(const ObservedTree& tree, const std::vector<MatchVerdict>& verdicts,
                              std::uint32_t index) {
  std::vector<std::uint32_t> stack{index};
  while (!stack.empty()) {
    const std::uint32_t i = stack.back();
    stack.pop_back();
    if (i >= tree.nodes().size()) return false;
    const ObservedNode& n = tree.nodes()[i];
    if (!n.children_complete || !n.evidence_complete || verdicts[i] == V::unknown) return false;
    for (const auto c : n.children) stack.push_back(c);
  }
  return true;
}

bool first_is_authoritative(const ObservedTree& tree, std::uint32_t first,
                            const std::vector<std::optional<std::uint32_t>>& parents,
                            const std::vector<MatchVerdict>& verdicts) {
  if (first >= tree.nodes().size()) return false;
  std::vector<std::uint32_t> path{first};
  for (auto p = parents[first]; p; p = parents[*p]) path.push_back(*p);
  std::reverse(path.begin(), path.end());
  const std::uint32_t root = path.front();
  if (!tree.nodes()[root].evidence_complete) return false;
  const auto& roots = tree.roots();
  const auto at = std::find(roots.begin(), roots.end(), root);
  if (at == roots.end()) return false;
  for (auto r = roots.begin(); r != at; ++r)
    if (!subtree_is_authoritative(tree, verdicts, *r)) return false;
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    const std::uint32_t parent = path[k];
    const std::uint32_t next = path[k + 1];
    if (verdicts[parent] == V::unknown) return false;
    if (!tree.nodes()[next].evidence_complete) return false;
    const auto& kids = tree.nodes()[parent].children;
    const auto pos = std::find(kids.begin(), kids.end(), next);
    if (pos == kids.end()) return false;
    for (auto s = kids.begin(); s != pos; ++s)
      if (!subtree_is_authoritative(tree, verdicts, *s)) return false;
  }
  return verdicts[first] == V::match;
}

}  // namespace selection_completeness

namespace {

// How a node's identifier matched a clause's: by the preferred identifier, by another one.
enum class IdMatch { none, preferred, fallback };

struct SelfVerdict {
  V verdict = V::match;
  IdMatch id = IdMatch::none;
};

V identifier_verdict(const std::string& wanted, const LocatorEvidence& e, IdMatch& how) {
  const ElementIdentifier* p = e.identifiers.preferred_identifier();
  if (p && p->text == wanted) {
    how = IdMatch::preferred;
    return V::match;
  }
  bool found = false;
  for (const auto& id : e.identifiers.values) found = found || id.text == wanted;
  if (found) {
    how = IdMatch::fallback;
    return V::match;
  }
  return e.identifiers.exhaustive ? V::no_match : V::unknown;
}

V states_verdict(const LocatorQuery& q, const LocatorEvidence& e) {
  if (e.states.is_not_read()) return V::unknown;
  if (e.states.is_absent()) {
    bool wants_present = false;
    for (const auto& p : q.states) wants_present = wants_present || p.present;
    return wants_present ? V::no_match : V::match;
  }
  V sv = V::match;
  for (const auto& p : q.states)
    if (has_state(e.states.value(), p.state) != p.present) sv = V::no_match;
  return sv;
}

// The clause's own predicates on the node's evidence (identifier, role, states, name,
// description, value), without its text and structure.
SelfVerdict self_verdict(const LocatorQuery& q, const LocatorEvidence& e) {
  SelfVerdict s;
  if (q.identifier) s.verdict = conj(s.verdict, identifier_verdict(*q.identifier, e, s.id));
  if (q.role) {
    V rv = e.role.is_absent()     ? V::no_match
           : e.role.is_not_read() ? V::unknown
                                  : (e.role.value() == *q.role ? V::match : V::no_match);
    s.verdict = conj(s.verdict, rv);
  }
  if (!q.states.empty()) s.verdict = conj(s.verdict, states_verdict(q, e));
  s.verdict = conj(s.verdict, predicate::text_verdict(q.name, e.name, q.exact));
  s.verdict = conj(s.verdict, predicate::text_verdict(q.description, e.description, q.exact));
  s.verdict = conj(s.verdict, predicate::text_verdict(q.value, e.value, q.exact));
  return s;
}

// The verdict of every (node, clause) cell, children before parents, with what the
// evaluation counted.
struct Matrices {
  std::vector<V> verdict;
  std::uint64_t memo = 0, candidates = 0, preferred = 0, fallback = 0;
};

Matrices fill_matrices(const ObservedTree& tree, const std::vector<CompiledClause>& compiled) {
  const std::size_t n = tree.nodes().size();
  const std::size_t c = compiled.size();
  Matrices m;
  m.verdict.assign(n * c, V::no_match);
  // One block for the two working matrices (subtree cells, then text cells).
  std::vector<V> work(2 * n * c, V::no_match);
  const std::span<V> subtree(work.data(), n * c);
  const std::span<V> text(work.data() + n * c, n * c);
  for (std::size_t i = n; i-- > 0;) {
    const ObservedNode& node = tree.nodes()[i];
    const LocatorEvidence& e = node.evidence;
    // Any of the children's cells in `cells` for clause `k`; unknown below an incomplete
    // child list that matched nothing.
    const auto any_child = [&](std::span<const V> cells, std::size_t k, V v) {
      for (const auto child : node.children) v = disj(v, cells[child * c + k]);
      if (v == V::no_match && !node.children_complete) v = V::unknown;
      return v;
    };
    for (std::size_t k = 0; k < c; ++k) {
      const LocatorQuery& q = *compiled[k].query;
      const SelfVerdict self = self_verdict(q, e);
      if (self.verdict != V::no_match) ++m.candidates;
      if (self.verdict == V::match && self.id == IdMatch::preferred) ++m.preferred;
      if (self.verdict == V::match && self.id == IdMatch::fallback) ++m.fallback;

      V tv = V::match;
      if (q.text) {
        const V own = disj(disj(predicate::text_verdict(q.text, e.name, q.exact),
                                predicate::text_verdict(q.text, e.description, q.exact)),
                           predicate::text_verdict(q.text, e.value, q.exact));
        tv = any_child(text, k, own);
        text[i * c + k] = tv;
        ++m.memo;
      }
      const V hv = compiled[k].has_index ? any_child(subtree, *compiled[k].has_index, V::no_match)
                                         : V::match;
      const V hnv = compiled[k].has_not_index
                        ? negate(any_child(subtree, *compiled[k].has_not_index, V::no_match))
                        : V::match;
      const V nv = conj(conj(conj(self.verdict, tv), hv), hnv);
      m.verdict[i * c + k] = nv;
      subtree[i * c + k] = any_child(subtree, k, nv);
      m.memo += 2;
    }
  }
  return m;
}

// The selected nodes as matches, each with its ref entry and match data.
Result<void> add_matches(LocatorResolution& res, const ObservedTree& tree,
                         const LocatorQuery& query, const std::vector<std::uint32_t>& selected,
                         const std::vector<std::optional<std::uint32_t>>& parents) {
  for (const std::uint32_t i : selected) {
    auto data = select::match_data(tree, i, parents);
    if (!data)
      return std::unexpected(AdapterError(ErrorCode::internal, "selected locator node is missing"));
    if (i >= tree.nodes().size())
      return std::unexpected(
          AdapterError(ErrorCode::internal, "selected locator node is out of bounds"));
    const ObservedNode& node = tree.nodes()[i];
    LocatorMatch m;
    m.entry = materialize::ref_entry(node, tree, query);
    if (node.evidence.bounds.has_value()) m.bounds = node.evidence.bounds.value();
    m.data = std::move(*data);
    m.node_index = i;
    m.fully_observed = materialize::fully_observed(node, false);
    res.matches.push_back(std::move(m));
  }
  return {};
}

std::vector<std::string> observed_roles_of(const ObservedTree& tree) {
  std::set<std::string> seen;
  for (const auto& node : tree.nodes())
    if (node.evidence.role.has_value()) seen.insert(node.evidence.role.value());
  return {seen.begin(), seen.end()};
}

}  // namespace

namespace evaluate {

Result<LocatorResolution> evaluate_locator_tree(ObservedTree& tree, const LocatorQuery& raw,
                                                const EvaluationOptions& options) {
  VOK_TRY(validate_locator(raw, options.max_raw_depth));
  const LocatorQuery query = predicate::normalize_query(raw);
  std::vector<CompiledClause> compiled;
  const std::uint32_t root_clause = compile_clauses(query, compiled);
  const std::size_t n = tree.nodes().size();
  const std::size_t c = compiled.size();
  if (c != 0 && n > UINT64_MAX / c)
    return std::unexpected(
        AdapterError(ErrorCode::internal, "locator evaluation matrix is too large"));
  std::vector<std::optional<std::uint32_t>> parents(n);
  for (std::uint32_t i = 0; i < n; ++i)
    for (const auto child : tree.nodes()[i].children) parents[child] = i;
  LocatorStats stats = tree.stats();
  tree.stats() = LocatorStats{};
  std::uint32_t text_clauses = 0;
  for (const auto& cc : compiled) text_clauses += cc.query->text ? 1 : 0;
  const Matrices cells = fill_matrices(tree, compiled);

  std::vector<std::uint32_t> matched;
  std::vector<V> root_verdicts(n);
  bool certain = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    root_verdicts[i] = cells.verdict[i * c + root_clause];
    if (root_verdicts[i] == V::match) matched.push_back(i);
    if (root_verdicts[i] == V::unknown) certain = false;
  }
  const auto selected = select::selected_indices(matched, options.selection);
  LocatorResolution res;
  res.authoritative = tree.structurally_complete() && certain;
  if (options.ref_mode != RefMode::none) {
    auto table = VOK_TRY(materialize::materialize_refmap(
        tree, query,
        options.ref_mode == RefMode::all
            ? std::nullopt
            : std::optional<std::vector<std::uint32_t>>(selected.indices)));
    res.authoritative = res.authoritative && table.complete;
    res.refmap = std::move(table.map);
  }
  VOK_TRY(add_matches(res, tree, query, selected.indices, parents));
  if (matched.empty()) res.observed_roles = observed_roles_of(tree);
  if (matched.size() > UINT32_MAX)
    return std::unexpected(AdapterError(ErrorCode::internal, "locator match count exceeds u32"));
  res.match_count = static_cast<std::uint32_t>(matched.size());
  res.truncated = selected.truncated;
  res.selection_complete = res.authoritative;
  if (!res.selection_complete &&
      std::holds_alternative<LocatorSelection::First>(options.selection.choice) &&
      !selected.indices.empty())
    res.selection_complete = selection_completeness::first_is_authoritative(
        tree, selected.indices.front(), parents, root_verdicts);
  stats.evaluation.query_clause_count = static_cast<std::uint32_t>(c);
  stats.evaluation.text_clause_count = text_clauses;
  stats.evaluation.memo_cells_evaluated = cells.memo;
  stats.evaluation.self_filter_candidates = cells.candidates;
  stats.evaluation.matched_nodes = matched.size();
  stats.identifiers.preferred_matches = cells.preferred;
  stats.identifiers.fallback_matches = cells.fallback;
  res.stats = stats;
  res.source = std::move(tree.mutable_source());
  return res;
}

}  // namespace evaluate

}  // namespace drovik_core
