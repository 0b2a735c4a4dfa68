// The rule book over the store's generic records: versioned rule sets, bindings and the
// resolution of the sets that apply to a list of scopes.
#include "vok_runtime/rules/rule_book.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::rules {

namespace {

namespace json = vok_core::json;

std::string set_record_id(std::string_view name, std::uint32_t version) {
  return fmt::format("{}@{}", name, version);
}

// The newest version among stored bodies: the highest version, and of equal versions the
// one listed last. Bodies that are not rule sets are passed over.
std::optional<RuleSet> newest_of(const std::vector<json::Value>& bodies) {
  std::optional<RuleSet> best;
  for (const json::Value& body : bodies) {
    auto set = json::from_value<RuleSet>(body);
    if (!set) continue;
    if (!best || set->version >= best->version) best = std::move(*set);
  }
  return best;
}

}  // namespace

std::string scope_key(const RuleScope& scope) {
  std::string_view kind = "project";
  if (scope.scope == RuleScope::Kind::Agent) kind = "agent";
  if (scope.scope == RuleScope::Kind::Task) kind = "task";
  return fmt::format("{}:{}", kind, scope.id);
}

Result<std::optional<RuleSet>> RuleBook::latest(std::string_view name) const {
  return newest_of(VOK_TRY(store_->records().list(kRuleSetKind, name)));
}

Result<std::optional<RuleSet>> RuleBook::get(std::string_view name,
                                             std::optional<std::uint32_t> version) const {
  if (!version) return VOK_TRY(latest(name));
  auto body = VOK_TRY(store_->records().get(kRuleSetKind, set_record_id(name, *version)));
  if (!body) return std::optional<RuleSet>();
  return std::optional<RuleSet>(VOK_TRY(json::from_value<RuleSet>(*body)));
}

Result<RuleSet> RuleBook::put(RuleSet set) const {
  const std::string name = set.name;
  const std::string digest = set.digest();
  // Reading the newest version and writing the next in one transaction keeps two writers
  // of one name from both taking the same number.
  return store_->records().transact(
      name, [&](vok_store::records::RecordTransaction& tx) -> Result<RuleSet> {
        std::optional<RuleSet> newest = newest_of(VOK_TRY(tx.list_records(kRuleSetKind)));
        if (newest && newest->digest() == digest) return std::move(*newest);
        set.version = newest ? newest->version + 1 : 1;
        const json::Value body = VOK_TRY(json::to_value(set));
        VOK_TRY(tx.put_record(kRuleSetKind, set_record_id(name, set.version), body));
        return std::move(set);
      });
}

Status RuleBook::bind(const RuleBinding& binding) const {
  const std::string key = scope_key(binding.scope);
  const json::Value body = VOK_TRY(json::to_value(binding));
  VOK_TRY(store_->records().put(kRuleBindingKind, fmt::format("{}|{}", key, binding.ruleset), key,
                                body));
  return {};
}

Result<std::uint64_t> RuleBook::remove(std::string_view name) const {
  std::uint64_t deleted = 0;
  for (const json::Value& body : VOK_TRY(store_->records().list(kRuleSetKind, name))) {
    const RuleSet set = VOK_TRY(json::from_value<RuleSet>(body));
    if (VOK_TRY(store_->records().remove(kRuleSetKind, set_record_id(set.name, set.version))))
      ++deleted;
  }
  return deleted;
}

Result<std::vector<RuleBinding>> RuleBook::bindings(const RuleScope& scope) const {
  std::vector<RuleBinding> out;
  for (const json::Value& body :
       VOK_TRY(store_->records().list(kRuleBindingKind, scope_key(scope)))) {
    if (auto binding = json::from_value<RuleBinding>(body)) out.push_back(std::move(*binding));
  }
  return out;
}

Result<std::vector<RuleSet>> RuleBook::resolve(std::span<const RuleScope> scopes) const {
  std::unordered_set<std::string> seen;
  std::vector<RuleSet> out;
  for (const RuleScope& scope : scopes) {
    for (const RuleBinding& binding : VOK_TRY(bindings(scope))) {
      if (!seen.insert(binding.ruleset).second) continue;
      if (auto set = VOK_TRY(get(binding.ruleset, binding.version))) out.push_back(std::move(*set));
    }
  }
  return out;
}

}  // namespace vok_runtime::rules
