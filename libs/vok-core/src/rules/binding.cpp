// JSON forms of rule bindings and their scopes (see binding.hpp).
#include "vok_core/rules/binding.hpp"

#include "vok_core/json/record.hpp"

namespace vok_core::rules {

namespace {

constexpr auto kKind = json::vocabulary<RuleScope::Kind>({
    {"project", RuleScope::Kind::Project},
    {"agent", RuleScope::Kind::Agent},
    {"task", RuleScope::Kind::Task},
});

constexpr auto kScope = json::adjacent<RuleScope>("adjacently tagged enum RuleScope", "scope",
                                                  &RuleScope::scope, kKind, "id", &RuleScope::id);

// A missing version means "follow the newest", in the array form too, so [name] and
// [name, null] both fail on the missing scope.
constexpr auto kBinding =
    json::record<RuleBinding>("struct RuleBinding", json::field("ruleset", &RuleBinding::ruleset),
                              json::field("version", &RuleBinding::version).or_default(),
                              json::field("scope", &RuleBinding::scope));

}  // namespace

VOK_JSON_CODEC_FROM(RuleScope, kScope)
VOK_JSON_CODEC_FROM(RuleBinding, kBinding)

}  // namespace vok_core::rules
