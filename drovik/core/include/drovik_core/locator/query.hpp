// A live locator query: a small tree of clauses that finds elements by what they are (role,
// texts, identifier, states) and by what lies below them (`has`, `has_not`). Before anything
// is read from the platform a query is checked against fixed limits and vocabularies,
// flattened into compiled clauses (post-order: every nested clause before its parent, the
// root last) and reduced to the evidence the observation must read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drovik_core/response/adapter_error.hpp"

namespace drovik_core {

// The 17 state tokens a query accepts, exact and case-sensitive, in the order of the hint.
inline constexpr std::string_view kStateTokens[] = {
    "focused",  "disabled",  "secure",  "expanded",        "checked",       "selected",
    "hidden",   "busy",      "modal",   "required",        "indeterminate", "pressed",
    "readonly", "offscreen", "invalid", "multiselectable", "haspopup"};

inline constexpr std::uint64_t kMaxClauses = 64;
inline constexpr std::uint64_t kMaxQueryFieldBytes = 4096;
inline constexpr std::uint64_t kMaxQueryBytes = 65536;

struct StatePredicate {
  std::string state;
  bool present = true;
};

struct LocatorQuery {
  std::vector<StatePredicate> states;
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> identifier;
  std::optional<std::string> description;
  std::optional<std::string> text;
  std::unique_ptr<LocatorQuery> has;
  std::unique_ptr<LocatorQuery> has_not;
  bool exact = false;

  LocatorQuery() = default;
  LocatorQuery(const LocatorQuery& other);
  LocatorQuery& operator=(const LocatorQuery& other);
  LocatorQuery(LocatorQuery&&) noexcept = default;
  LocatorQuery& operator=(LocatorQuery&&) noexcept = default;

  // Every state token of the tree, depth first; the first unknown one fails.
  Result<void> validate_states() const;
};

// The limits of one clause and its nested clauses, depth first, with counters owned by the
// caller (both start at 0).
Result<void> validate_clause(const LocatorQuery& clause, std::uint64_t& clauses,
                             std::uint64_t& bytes);

struct CompiledClause {
  std::optional<std::uint32_t> has_index;
  std::optional<std::uint32_t> has_not_index;
  const LocatorQuery* query;
};

// Appends the clause's nested clauses, then its own entry; returns its own index.
std::uint32_t compile_clauses(const LocatorQuery& clause, std::vector<CompiledClause>& out);

// The evidence an observation reads, in the plan's order of eight flags.
struct EvidenceRequirements {
  bool roles = true;
  bool names = false;
  bool descriptions = false;
  bool values = false;
  bool identifiers = false;
  bool states = false;
  bool bounds = false;
  bool actions = false;

  // The first six for a query tree (bounds and actions stay off).
  static EvidenceRequirements query(const LocatorQuery& clause);
  static EvidenceRequirements all();
  friend bool operator==(const EvidenceRequirements&, const EvidenceRequirements&) = default;
};

// Whether a query has any text, `has` or `has_not` clause (reads below the anchor).
bool reads_subtree(const LocatorQuery& query);

}  // namespace drovik_core
