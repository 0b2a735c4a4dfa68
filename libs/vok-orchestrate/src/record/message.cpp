// The message record's field table; see message.hpp.
#include "vok_orchestrate/record/message.hpp"

#include "vok_core/json/record.hpp"

namespace vok_orchestrate::record {

namespace {

namespace json = vok_core::json;

// Defines the JSON form of a MessageRecord: the table ties each key to its member, with text as
// the one optional field, and the codec macro below binds the table to the type.
constexpr auto kMessageRecord = json::record<MessageRecord>(
    "struct MessageRecord", json::field("from", &MessageRecord::from),
    json::field("to", &MessageRecord::to), json::field("task", &MessageRecord::task),
    json::field("at_ms", &MessageRecord::at_ms),
    json::field("text", &MessageRecord::text).optional());

}  // namespace

VOK_JSON_CODEC_FROM(MessageRecord, kMessageRecord)

}  // namespace vok_orchestrate::record
