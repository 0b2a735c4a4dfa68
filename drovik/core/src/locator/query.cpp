// Query validation, flattening and the evidence it needs.
#include "drovik_core/locator/query.hpp"

#include <fmt/format.h>

#include "drovik_core/tree/roles.hpp"

namespace drovik_core {

LocatorQuery::LocatorQuery(const LocatorQuery& o)
    : states(o.states),
      role(o.role),
      name(o.name),
      value(o.value),
      identifier(o.identifier),
      description(o.description),
      text(o.text),
      has(o.has ? std::make_unique<LocatorQuery>(*o.has) : nullptr),
      has_not(o.has_not ? std::make_unique<LocatorQuery>(*o.has_not) : nullptr),
      exact(o.exact) {}

LocatorQuery& LocatorQuery::operator=(const LocatorQuery& o) {
  if (this != &o) *this = LocatorQuery(o);
  return *this;
}

Result<void> LocatorQuery::validate_states() const {
  for (const StatePredicate& p : states) {
    bool known = false;
    for (const std::string_view token : kStateTokens) known = known || token == p.state;
    if (!known) {
      std::string tokens;
      for (const std::string_view token : kStateTokens) {
        if (!tokens.empty()) tokens += ", ";
        tokens += token;
      }
      return std::unexpected(
          AdapterError(ErrorCode::invalid_args, fmt::format("Unknown state token '{}'", p.state))
              .with_suggestion("Use one of: " + tokens));
    }
  }
  if (has) VOK_TRY(has->validate_states());
  if (has_not) VOK_TRY(has_not->validate_states());
  return {};
}

Result<void> validate_clause(const LocatorQuery& clause, std::uint64_t& clauses,
                             std::uint64_t& bytes) {
  ++clauses;
  if (clauses > kMaxClauses)
    return std::unexpected(AdapterError(
        ErrorCode::invalid_args,
        fmt::format("LocatorQuery may contain at most {} recursive clauses", kMaxClauses)));
  if (clause.role && !roles::is_valid_role_query(*clause.role))
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, fmt::format("Unknown role query '{}'", *clause.role))
            .with_suggestion("Use a role name as a snapshot prints it in a node's 'role' field, "
                             "not the platform's native role name")
            .with_delivery(DeliveryDisposition::not_delivered));
  for (const auto* field : {&clause.role, &clause.name, &clause.value, &clause.identifier,
                            &clause.description, &clause.text}) {
    if (!*field) continue;
    const std::uint64_t n = (*field)->size();
    if (n > kMaxQueryFieldBytes)
      return std::unexpected(
          AdapterError(ErrorCode::invalid_args,
                       fmt::format("Locator query field exceeds {} bytes", kMaxQueryFieldBytes)));
    bytes = bytes > UINT64_MAX - n ? UINT64_MAX : bytes + n;
    if (bytes > kMaxQueryBytes)
      return std::unexpected(
          AdapterError(ErrorCode::invalid_args,
                       fmt::format("Locator query exceeds {} aggregate bytes", kMaxQueryBytes)));
  }
  if (clause.has) VOK_TRY(validate_clause(*clause.has, clauses, bytes));
  if (clause.has_not) VOK_TRY(validate_clause(*clause.has_not, clauses, bytes));
  return {};
}

std::uint32_t compile_clauses(const LocatorQuery& clause, std::vector<CompiledClause>& out) {
  CompiledClause c{std::nullopt, std::nullopt, &clause};
  if (clause.has) c.has_index = compile_clauses(*clause.has, out);
  if (clause.has_not) c.has_not_index = compile_clauses(*clause.has_not, out);
  out.push_back(c);
  return static_cast<std::uint32_t>(out.size() - 1);
}

EvidenceRequirements EvidenceRequirements::query(const LocatorQuery& q) {
  EvidenceRequirements r;
  r.names = q.name || q.text;
  r.values = q.value || q.text;
  r.descriptions = q.description || q.text;
  r.identifiers = q.identifier.has_value();
  r.states = !q.states.empty();
  for (const auto* nested : {q.has.get(), q.has_not.get()}) {
    if (!nested) continue;
    const EvidenceRequirements n = query(*nested);
    r.names = r.names || n.names;
    r.values = r.values || n.values;
    r.descriptions = r.descriptions || n.descriptions;
    r.identifiers = r.identifiers || n.identifiers;
    r.states = r.states || n.states;
  }
  return r;
}

EvidenceRequirements EvidenceRequirements::all() {
  return {true, true, true, true, true, true, true, true};
}

bool reads_subtree(const LocatorQuery& q) {
  return q.text || q.has || q.has_not;
}

}  // namespace drovik_core
