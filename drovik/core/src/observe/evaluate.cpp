// The locator evaluator: text predicates, the query normaliser, the three verdict matrices,
// selection and the proof that a first match is certain.
#include <algorithm>
#include <set>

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
  std::vector<V> verdict(n * c, V::no_match), subtree(n * c, V::no_match), text(n * c, V::no_match);
  LocatorStats stats = tree.stats();
  tree.stats() = LocatorStats{};
  std::uint32_t text_clauses = 0;
  for (const auto& cc : compiled) text_clauses += cc.query->text ? 1 : 0;
  std::uint64_t memo = 0, candidates = 0, preferred = 0, fallback = 0;

  for (std::size_t i = n; i-- > 0;) {
    const ObservedNode& node = tree.nodes()[i];
    const LocatorEvidence& e = node.evidence;
    for (std::size_t k = 0; k < c; ++k) {
      const LocatorQuery& q = *compiled[k].query;
      V self = V::match;
      enum { none, pref, fall } kind = none;
      if (q.identifier) {
        V idv;
        const ElementIdentifier* p = e.identifiers.preferred_identifier();
        if (p && p->text == *q.identifier) {
          idv = V::match;
          kind = pref;
        } else {
          bool found = false;
          for (const auto& id : e.identifiers.values) found = found || id.text == *q.identifier;
          if (found) {
            idv = V::match;
            kind = fall;
          } else {
            idv = e.identifiers.exhaustive ? V::no_match : V::unknown;
          }
        }
        self = conj(self, idv);
      }
      if (q.role) {
        V rv = e.role.is_absent()     ? V::no_match
               : e.role.is_not_read() ? V::unknown
                                      : (e.role.value() == *q.role ? V::match : V::no_match);
        self = conj(self, rv);
      }
      if (!q.states.empty()) {
        V sv;
        if (e.states.is_not_read()) {
          sv = V::unknown;
        } else if (e.states.is_absent()) {
          bool wants_present = false;
          for (const auto& p : q.states) wants_present = wants_present || p.present;
          sv = wants_present ? V::no_match : V::match;
        } else {
          sv = V::match;
          for (const auto& p : q.states)
            if (has_state(e.states.value(), p.state) != p.present) sv = V::no_match;
        }
        self = conj(self, sv);
      }
      self = conj(self, predicate::text_verdict(q.name, e.name, q.exact));
      self = conj(self, predicate::text_verdict(q.description, e.description, q.exact));
      self = conj(self, predicate::text_verdict(q.value, e.value, q.exact));
      if (self != V::no_match) ++candidates;
      if (self == V::match && kind == pref) ++preferred;
      if (self == V::match && kind == fall) ++fallback;

      V tv = V::match;
      if (q.text) {
        V own = disj(disj(predicate::text_verdict(q.text, e.name, q.exact),
                          predicate::text_verdict(q.text, e.description, q.exact)),
                     predicate::text_verdict(q.text, e.value, q.exact));
        for (const auto child : node.children) own = disj(own, text[child * c + k]);
        if (own == V::no_match && !node.children_complete) own = V::unknown;
        text[i * c + k] = own;
        tv = own;
        ++memo;
      }
      const auto below = [&](std::uint32_t sub) {
        V v = V::no_match;
        for (const auto child : node.children) v = disj(v, subtree[child * c + sub]);
        if (v == V::no_match && !node.children_complete) v = V::unknown;
        return v;
      };
      V hv = compiled[k].has_index ? below(*compiled[k].has_index) : V::match;
      V hnv = compiled[k].has_not_index ? negate(below(*compiled[k].has_not_index)) : V::match;
      const V nv = conj(conj(conj(self, tv), hv), hnv);
      verdict[i * c + k] = nv;
      V sv = nv;
      for (const auto child : node.children) sv = disj(sv, subtree[child * c + k]);
      if (sv == V::no_match && !node.children_complete) sv = V::unknown;
      subtree[i * c + k] = sv;
      memo += 2;
    }
  }

  std::vector<std::uint32_t> matched;
  std::vector<V> root_verdicts(n);
  bool certain = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    root_verdicts[i] = verdict[i * c + root_clause];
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
  for (const std::uint32_t i : selected.indices) {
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
  if (matched.empty()) {
    std::set<std::string> seen;
    for (const auto& node : tree.nodes())
      if (node.evidence.role.has_value()) seen.insert(node.evidence.role.value());
    res.observed_roles.assign(seen.begin(), seen.end());
  }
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
  stats.evaluation.memo_cells_evaluated = memo;
  stats.evaluation.self_filter_candidates = candidates;
  stats.evaluation.matched_nodes = matched.size();
  stats.identifiers.preferred_matches = preferred;
  stats.identifiers.fallback_matches = fallback;
  res.stats = stats;
  res.source = std::move(tree.mutable_source());
  return res;
}

}  // namespace evaluate

}  // namespace drovik_core
