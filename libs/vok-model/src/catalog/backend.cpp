// The catalog records' JSON forms.
#include "vok_model/catalog/backend.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"

namespace vok_model::catalog {

namespace json = vok_core::json;

namespace {

constexpr auto kKind = json::vocabulary<BackendKind>({
    {"subscription", BackendKind::Subscription},
    {"local", BackendKind::Local},
    {"api", BackendKind::Api},
    {"endpoint", BackendKind::Endpoint},
});

constexpr auto kOption = json::record<ModelOption>(
    "struct ModelOption", json::field("id", &ModelOption::id),
    json::field("label", &ModelOption::label), json::field("efforts", &ModelOption::efforts),
    json::field("default_effort", &ModelOption::default_effort).optional());

constexpr auto kFailure =
    json::record<LastFailure>("struct LastFailure", json::field("detail", &LastFailure::detail),
                              json::field("at_ms", &LastFailure::at_ms));

constexpr auto kBackend = json::record<Backend>(
    "struct Backend", json::field("provider", &Backend::provider),
    json::field("label", &Backend::label), json::field("identity", &Backend::identity).optional(),
    json::field("kind", &Backend::kind), json::field("ready", &Backend::ready),
    json::field("detail", &Backend::detail), json::field("fix", &Backend::fix),
    json::field("models", &Backend::models),
    json::field("model_options", &Backend::model_options).optional(),
    json::field("step", &Backend::step).optional(),
    json::field("last_failure", &Backend::last_failure).optional());

}  // namespace

VOK_JSON_CODEC_FROM(BackendKind, kKind)
VOK_JSON_CODEC_FROM(ModelOption, kOption)
VOK_JSON_CODEC_FROM(LastFailure, kFailure)
VOK_JSON_CODEC_FROM(Backend, kBackend)

}  // namespace vok_model::catalog
