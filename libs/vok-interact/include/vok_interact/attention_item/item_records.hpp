// The field table of the "Waiting for you" item (item.hpp), for whoever declares its JSON shape
// (the host's page records) beside the codec that writes it. Include it from sources: it brings
// in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_interact/attention_item/item.hpp"

namespace vok_interact::attention::records {

inline constexpr auto kItem = vok_core::json::record<Item>(
    "struct Item", vok_core::json::Policy{.refuse_repeated_keys = true},
    vok_core::json::field("runtime", &Item::runtime).optional(),
    vok_core::json::field("id", &Item::id), vok_core::json::field("kind", &Item::kind),
    vok_core::json::field("project", &Item::project),
    vok_core::json::field("chat", &Item::chat).optional(),
    vok_core::json::field("task", &Item::task).optional(),
    vok_core::json::field("agent", &Item::agent).optional(),
    vok_core::json::field("title", &Item::title), vok_core::json::field("place", &Item::place),
    vok_core::json::field("line", &Item::line), vok_core::json::field("at_ms", &Item::at_ms),
    vok_core::json::field("choices", &Item::choices).optional());

}  // namespace vok_interact::attention::records
