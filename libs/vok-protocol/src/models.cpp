// Field tables of the model records (models.hpp).
#include "vok_protocol/models.hpp"

#include "vok_core/json/record.hpp"

namespace vok_protocol {

namespace json = vok_core::json;

namespace {

// A repeated key or an array of the wrong length fails the read. refuse_unknown_keys is not set,
// so extra keys are no reason for refusal.
constexpr json::Policy kModelsPolicy{.refuse_repeated_keys = true, .exact_array_length = true};

// The order of the fields is the order of the written keys, and also the order of the elements
// when a record is read from an array.
constexpr auto kEffort = json::record<ModelEffort>("struct ModelEffort", kModelsPolicy,
                                                   json::field("id", &ModelEffort::id),
                                                   json::field("title", &ModelEffort::title));

// Only defaultEffortId may be missing; when empty it is left out of the written object instead of
// appearing as null.
constexpr auto kSummary = json::record<ModelSummary>(
    "struct ModelSummary", kModelsPolicy, json::field("spec", &ModelSummary::spec),
    json::field("title", &ModelSummary::title), json::field("efforts", &ModelSummary::efforts),
    json::field("defaultEffortId", &ModelSummary::default_effort_id).optional());

constexpr auto kProvider = json::record<ModelProvider>(
    "struct ModelProvider", kModelsPolicy, json::field("id", &ModelProvider::id),
    json::field("title", &ModelProvider::title),
    json::field("connectionId", &ModelProvider::connection_id).optional(),
    json::field("models", &ModelProvider::models));

constexpr auto kSelection = json::record<ModelSelection>(
    "struct ModelSelection", kModelsPolicy, json::field("spec", &ModelSelection::spec),
    json::field("effortId", &ModelSelection::effort_id).optional());

}  // namespace

// The tables are local to this file, so these lines are what lets other code read and write the
// records.
VOK_JSON_CODEC_FROM(ModelEffort, kEffort)
VOK_JSON_CODEC_FROM(ModelSummary, kSummary)
VOK_JSON_CODEC_FROM(ModelProvider, kProvider)
VOK_JSON_CODEC_FROM(ModelSelection, kSelection)

}  // namespace vok_protocol
