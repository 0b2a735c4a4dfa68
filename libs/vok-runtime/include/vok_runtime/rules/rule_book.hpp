// The rule book: versioned rule sets and their bindings to projects, agents and tasks, kept
// as records of the store, and the sets that apply to a list of scopes.
//
// Store records (the formats of these two kinds for the whole system):
//   "ruleset"       one per version of a set: id "{name}@{version}", scope the set's name,
//                   body the RuleSet JSON with its stored version;
//   "rule_binding"  one per scope and set name: id "{scope key}|{set name}", scope the scope
//                   key ("project:{id}", "agent:{id}" or "task:{id}"), body the RuleBinding.
//
// Versions of one name count 1, 2, 3, ... in the order they were written, and two
// consecutive versions never share a content digest: `put` of unchanged content answers the
// newest version and writes nothing. Old versions stay readable, so a binding may pin one.
// `put` reads the newest version and writes the next inside one store transaction, so two
// writers of the same name at once get two versions instead of one overwriting the other.
//
// The book holds only its store handle; every call goes straight to the store. Any number
// of threads may use one book.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/rules/binding.hpp"
#include "vok_core/rules/rule_set.hpp"
#include "vok_runtime/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::rules {

using vok_core::rules::Rule;
using vok_core::rules::RuleBinding;
using vok_core::rules::RuleRef;
using vok_core::rules::RuleScope;
using vok_core::rules::RuleSet;

// The store record kinds of rule sets and bindings.
inline constexpr std::string_view kRuleSetKind = "ruleset";
inline constexpr std::string_view kRuleBindingKind = "rule_binding";

// "project:{id}", "agent:{id}" or "task:{id}".
std::string scope_key(const RuleScope& scope);

class RuleBook {
 public:
  explicit RuleBook(std::shared_ptr<const vok_store::Store> store) : store_(std::move(store)) {}

  // The newest stored version of `name`; none when there is none. Bodies that do not read
  // as a RuleSet are passed over.
  Result<std::optional<RuleSet>> latest(std::string_view name) const;

  // Without a version, `latest`; with one, the record "{name}@{version}" (none when it is
  // missing; a body that is not a RuleSet is the Json error).
  Result<std::optional<RuleSet>> get(std::string_view name,
                                     std::optional<std::uint32_t> version) const;

  // Stores `set` as the next version of its name (its own `version` is ignored) and answers
  // the stored set; when its content digest equals the newest version's, nothing is written
  // and the newest version is answered.
  Result<RuleSet> put(RuleSet set) const;

  // Binds a set to a scope, replacing that scope's earlier binding of the same name.
  Status bind(const RuleBinding& binding) const;

  // Deletes every version of `name` and answers how many were deleted. A body that does not
  // read as a RuleSet stops the removal with the Json error (versions deleted before stay
  // deleted). Bindings naming the set stay; they resolve to nothing afterwards.
  Result<std::uint64_t> remove(std::string_view name) const;

  // The bindings of one scope, oldest update first; unreadable bodies are passed over.
  Result<std::vector<RuleBinding>> bindings(const RuleScope& scope) const;

  // The sets that apply to `scopes`, most specific scope first: the first scope that binds
  // a name decides its version (a binding to a missing version contributes nothing and still
  // hides the name from later scopes). Sets come in scope order, then binding order.
  Result<std::vector<RuleSet>> resolve(std::span<const RuleScope> scopes) const;

 private:
  std::shared_ptr<const vok_store::Store> store_;
};

}  // namespace vok_runtime::rules
