// The authority records' codecs (their tables: records.hpp) and the order of allowed actions
// (see authority.hpp).
#include "vok_orchestrate/automation/authority.hpp"

#include <algorithm>

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/closed.hpp"
#include "vok_orchestrate/automation/records.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

// Maps authority records to and from JSON and puts allowed actions in one canonical order. A bound
// is a variant whose "kind" member picks the alternative, with that alternative's own field beside
// it, as in {"kind":"input","name":"x"}; a free bound has no field of its own. The draft check
// calls the sort last, once action names are known to be unique.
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

}  // namespace

VOK_JSON_CODEC_FROM(Bound, kAutoBound)
VOK_JSON_CODEC_FROM(Quota, records::kQuota)
VOK_JSON_CODEC_FROM(AllowedAction, records::kAllowedAction)
VOK_JSON_CODEC_FROM(Authority, records::kAuthority)

void sort_actions(std::vector<AllowedAction>& actions) {
  // Sorting in place makes validated drafts that differ only in the order of their actions
  // serialize alike, and so share a digest. Equal names would keep their given order.
  std::stable_sort(actions.begin(), actions.end(),
                   [](const AllowedAction& a, const AllowedAction& b) {
                     // The order ignores locale and is case-sensitive: "Z" (0x5A) comes before "a"
                     // (0x61), and a prefix comes before the longer name.
                     return a.action < b.action;  // std::string compares bytes as unsigned char
                   });
}

}  // namespace vok_orchestrate::automation
