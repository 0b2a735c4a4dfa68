// The JSON of attention items (item.hpp).
#include "vok_interact/attention_item/item.hpp"

#include "vok_core/json/record.hpp"
#include "vok_interact/attention_item/item_records.hpp"

namespace vok_interact::attention {

namespace {

namespace json = vok_core::json;

constexpr auto kKind = json::vocabulary<Kind>({
    {"question", Kind::Question},
    {"failed", Kind::Failed},
    {"finished", Kind::Finished},
});

}  // namespace

// The Item table comes from item_records.hpp, while the Kind table is private to this file; both
// codecs are tied to their types here.
VOK_JSON_CODEC_FROM(Kind, kKind)
VOK_JSON_CODEC_FROM(Item, records::kItem)

}  // namespace vok_interact::attention
