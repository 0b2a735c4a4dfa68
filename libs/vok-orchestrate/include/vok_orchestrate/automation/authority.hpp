// What an automation's runs may do with tools (`Authority`): the actions they may call
// (`AllowedAction`, each with the bounds of its arguments, whether its changing calls may go
// ahead unattended, a per-run limit and a rate limit `Quota`), and how many calls and changes
// one whole run may make. It is the draft's "authority", saved and digested with it and frozen
// into every run.
//
// `Bound` fixes ahead of any run what one argument may be: a literal JSON value ("literal",
// `value`), the run's value of a declared input ("input", `name`), a folder inside the
// workspace ("workspace_path", `prefix`; no call of such an action is ever admitted), or
// anything ("free"). An action's bounds are a map by argument name, written in ascending byte
// order of the names.
//
// JSON: every key of all these records is always written, in declared order (`unattended`
// false, empty maps and lists included); a literal's value keeps its numbers' kinds and its
// members' order. Reading refuses keys a record does not know ("free" ignores them), requires
// `action`, `inputs`, `per_run`, `quota`, `count`, `window_ms` and a literal's `value`, and
// defaults `unattended` (false), `actions` (none), `max_calls` (256) and `max_mutations` (32);
// the array forms hold the values by position. Limits beyond the field widths are the draft
// validation's (draft.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::automation {

namespace bound {

struct Literal {
  vok_core::json::BoxedValue value;  // no "{}": it would need the whole JSON value here
  friend bool operator==(const Literal&, const Literal&) = default;
};
struct Input {
  std::string name{};
  friend bool operator==(const Input&, const Input&) = default;
};
struct WorkspacePath {
  std::string prefix{};
  friend bool operator==(const WorkspacePath&, const WorkspacePath&) = default;
};
struct Free {
  friend bool operator==(const Free&, const Free&) = default;
};

}  // namespace bound

struct Bound : std::variant<bound::Literal, bound::Input, bound::WorkspacePath, bound::Free> {
  using variant::variant;
};
VOK_JSON_CODEC(Bound);

// Argument name → bound, in ascending byte order of the names.
using Bounds = std::map<std::string, Bound>;

struct Quota {
  std::uint32_t count = 0;
  std::uint64_t window_ms = 0;
  friend bool operator==(const Quota&, const Quota&) = default;
};
VOK_JSON_CODEC(Quota);

struct AllowedAction {
  std::string action{};  // the exact action name, never a pattern
  Bounds inputs{};
  bool unattended = false;
  std::uint32_t per_run = 0;
  Quota quota{};
  friend bool operator==(const AllowedAction&, const AllowedAction&) = default;
};
VOK_JSON_CODEC(AllowedAction);

inline constexpr std::uint32_t kDefaultMaxCalls = 256;
inline constexpr std::uint32_t kDefaultMaxMutations = 32;

struct Authority {
  std::vector<AllowedAction> actions{};
  std::uint32_t max_calls = kDefaultMaxCalls;
  std::uint32_t max_mutations = kDefaultMaxMutations;
  friend bool operator==(const Authority&, const Authority&) = default;
};
VOK_JSON_CODEC(Authority);

// Sorts allowed actions by name in ascending byte order (stable), as validation leaves them.
void sort_actions(std::vector<AllowedAction>& actions);

}  // namespace vok_orchestrate::automation
