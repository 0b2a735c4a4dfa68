// The authority records' field tables and the order of allowed actions (see authority.hpp).
#include "vok_orchestrate/automation/authority.hpp"

#include <algorithm>

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/closed.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

constexpr auto kAutoBound =
    json::tagged<std::variant<bound::Literal, bound::Input, bound::WorkspacePath, bound::Free>>(
        "internally tagged enum Bound", "kind",
        json::variant<bound::Literal>(
            "literal",
            json::record<bound::Literal>("struct variant Bound::Literal", detail::kClosed,
                                         json::field("value", &bound::Literal::value))),
        json::variant<bound::Input>(
            "input", json::record<bound::Input>("struct variant Bound::Input", detail::kClosed,
                                                json::field("name", &bound::Input::name))),
        json::variant<bound::WorkspacePath>(
            "workspace_path", json::record<bound::WorkspacePath>(
                                  "struct variant Bound::WorkspacePath", detail::kClosed,
                                  json::field("prefix", &bound::WorkspacePath::prefix))),
        json::variant<bound::Free>("free",
                                   json::record<bound::Free>("struct variant Bound::Free")));

constexpr auto kAutoQuota =
    json::record<Quota>("struct Quota", detail::kClosed, json::field("count", &Quota::count),
                        json::field("window_ms", &Quota::window_ms));

constexpr auto kAutoAllowedAction = json::record<AllowedAction>(
    "struct AllowedAction", detail::kClosed, json::field("action", &AllowedAction::action),
    json::field("inputs", &AllowedAction::inputs),
    json::field("unattended", &AllowedAction::unattended).or_default(),
    json::field("per_run", &AllowedAction::per_run), json::field("quota", &AllowedAction::quota));

constexpr auto kAutoAuthority = json::record<Authority>(
    "struct Authority", detail::kClosed, json::field("actions", &Authority::actions).or_default(),
    json::field("max_calls", &Authority::max_calls).or_default(),
    json::field("max_mutations", &Authority::max_mutations).or_default());

}  // namespace

VOK_JSON_CODEC_FROM(Bound, kAutoBound)
VOK_JSON_CODEC_FROM(Quota, kAutoQuota)
VOK_JSON_CODEC_FROM(AllowedAction, kAutoAllowedAction)
VOK_JSON_CODEC_FROM(Authority, kAutoAuthority)

void sort_actions(std::vector<AllowedAction>& actions) {
  std::stable_sort(actions.begin(), actions.end(),
                   [](const AllowedAction& a, const AllowedAction& b) {
                     return a.action < b.action;  // std::string compares bytes as unsigned char
                   });
}

}  // namespace vok_orchestrate::automation
