// The catalog records' JSON forms.
#include "vok_model/catalog/backend.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_model/catalog/backend_records.hpp"

namespace vok_model::catalog {

namespace json = vok_core::json;

namespace {

// Ties the catalog's types to their JSON forms: the table pairs each listed kind with its word, so
// BackendKind::Api is written as "api", and the three record types take their forms from the
// records tables.
constexpr auto kKind = json::vocabulary<BackendKind>({
    {"subscription", BackendKind::Subscription},
    {"local", BackendKind::Local},
    {"api", BackendKind::Api},
    {"endpoint", BackendKind::Endpoint},
});

}  // namespace

VOK_JSON_CODEC_FROM(BackendKind, kKind)
VOK_JSON_CODEC_FROM(ModelOption, records::kOption)
VOK_JSON_CODEC_FROM(LastFailure, records::kFailure)
VOK_JSON_CODEC_FROM(Backend, records::kBackend)

}  // namespace vok_model::catalog
