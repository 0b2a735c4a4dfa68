// The JSON of attention items (item.hpp).
#include "vok_interact/attention/item.hpp"

#include "vok_core/json/record.hpp"

namespace vok_interact::attention {

namespace {

namespace json = vok_core::json;

// These words are the JSON spelling of each Kind; changing one changes what is written and what
// can be read back.
constexpr auto kKind = json::vocabulary<Kind>({
    {"question", Kind::Question},
    {"failed", Kind::Failed},
    {"finished", Kind::Finished},
});

// A repeated key is refused. The optional keys match how list.cpp fills an item: one made from an
// automation run has no task or agent, and one for a failure or finish has no choices.
constexpr auto kItem = json::record<Item>(
    "struct Item", json::Policy{.refuse_repeated_keys = true},
    json::field("runtime", &Item::runtime).optional(), json::field("id", &Item::id),
    json::field("kind", &Item::kind), json::field("project", &Item::project),
    json::field("chat", &Item::chat).optional(), json::field("task", &Item::task).optional(),
    json::field("agent", &Item::agent).optional(), json::field("title", &Item::title),
    json::field("place", &Item::place), json::field("line", &Item::line),
    json::field("at_ms", &Item::at_ms), json::field("choices", &Item::choices).optional());

}  // namespace

VOK_JSON_CODEC_FROM(Kind, kKind)
VOK_JSON_CODEC_FROM(Item, kItem)

}  // namespace vok_interact::attention
