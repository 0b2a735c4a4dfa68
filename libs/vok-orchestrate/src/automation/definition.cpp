// The definition's field table and its store reads and writes (see definition.hpp).
#include "vok_orchestrate/automation/definition.hpp"

#include "stored.hpp"
#include "vok_core/json/record.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

constexpr auto kAutoDefinition = json::record<Definition>(
    "struct Definition", json::field("id", &Definition::id),
    json::field("project", &Definition::project), json::field("revision", &Definition::revision),
    json::field("enabled", &Definition::enabled),
    json::field("active_revision", &Definition::active_revision),
    json::field("schedule", &Definition::schedule), json::field("webhook", &Definition::webhook),
    json::field("activation", &Definition::activation),
    json::field("created_ms", &Definition::created_ms),
    json::field("updated_ms", &Definition::updated_ms));

}  // namespace

VOK_JSON_CODEC_FROM(Definition, kAutoDefinition)

Result<std::optional<Definition>> read_definition(vok_store::records::RecordTransaction& tx,
                                                  std::string_view id) {
  return detail::get<Definition>(tx, kDefinitionKind, id);
}

Status put_definition(vok_store::records::RecordTransaction& tx, const Definition& definition) {
  return detail::put(tx, kDefinitionKind, definition.id, definition);
}

}  // namespace vok_orchestrate::automation
