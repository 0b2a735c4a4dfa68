// Field tables of the chat and mutation messages (mutations.hpp).
#include "vok_protocol/mutations.hpp"

#include "vok_core/json/record.hpp"

namespace vok_protocol {

namespace json = vok_core::json;

namespace {

// Shared by the four tables below, so a change here alters how strictly each of them reads.
constexpr json::Policy kMutationsPolicy{.refuse_repeated_keys = true, .exact_array_length = true};

// A body holding just project is complete, since the other two keys may be absent.
constexpr auto kNewChatRequest = json::record<NewChatRequest>(
    "struct NewChatRequest", kMutationsPolicy, json::field("project", &NewChatRequest::project),
    json::field("requestId", &NewChatRequest::request_id).optional(),
    json::field("model", &NewChatRequest::model).optional());

// None of the six keys is optional. Moving a line changes the written text and the meaning of the
// array form, which starts with epoch, then counter.
constexpr auto kMutationRequest = json::record<MutationRequest>(
    "struct MutationRequest", kMutationsPolicy, json::field("epoch", &MutationRequest::epoch),
    json::field("counter", &MutationRequest::counter),
    json::field("operation", &MutationRequest::operation),
    json::field("target", &MutationRequest::target),
    json::field("inputDigest", &MutationRequest::input_digest),
    json::field("input", &MutationRequest::input));

constexpr auto kChatModelInput = json::record<ChatModelInput>(
    "struct ChatModelInput", kMutationsPolicy, json::field("model", &ChatModelInput::model));

// resourceId is optional although it comes first, so a receipt without one is written starting
// with id.
constexpr auto kMutationReceipt = json::record<MutationReceipt>(
    "struct MutationReceipt", kMutationsPolicy,
    json::field("resourceId", &MutationReceipt::resource_id).optional(),
    json::field("id", &MutationReceipt::id), json::field("status", &MutationReceipt::status),
    json::field("acceptedAt", &MutationReceipt::accepted_at),
    json::field("display", &MutationReceipt::display));

}  // namespace

// A new message needs both a table above and a line here; the table alone gives its type no codec.
VOK_JSON_CODEC_FROM(NewChatRequest, kNewChatRequest)
VOK_JSON_CODEC_FROM(MutationRequest, kMutationRequest)
VOK_JSON_CODEC_FROM(ChatModelInput, kChatModelInput)
VOK_JSON_CODEC_FROM(MutationReceipt, kMutationReceipt)

}  // namespace vok_protocol
