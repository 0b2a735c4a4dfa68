// Interaction links and detachment records: their codecs.
#include "vok_design/model/link.hpp"

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// Maps interaction links and detachment records to and from JSON through two constant field
// tables, which the macros at the end bind to their types. Both are closed objects, so a key
// outside the listed fields is refused.
constexpr auto kLinkTable = json::record<InteractionLink>(
    "struct InteractionLink", detail::kClosedObject,
    json::field("source_id", &InteractionLink::source_id),
    json::field("destination_screen_id", &InteractionLink::destination_screen_id));

// The keys owner_instance_id, instance_chain and definition_node_id appear again in the
// recover_detachment operation, so renaming one here leaves the two forms out of step.
constexpr auto kDetachmentTable =
    json::record<Detachment>("struct Detachment", detail::kClosedObject,
                             json::field("owner_instance_id", &Detachment::owner_instance_id),
                             json::field("instance_chain", &Detachment::instance_chain),
                             json::field("definition_node_id", &Detachment::definition_node_id),
                             json::field("root_id", &Detachment::root_id));

}  // namespace

VOK_JSON_CODEC_FROM(InteractionLink, kLinkTable)
VOK_JSON_CODEC_FROM(Detachment, kDetachmentTable)

}  // namespace vok_design::model
