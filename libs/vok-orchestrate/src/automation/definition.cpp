// The definition's codec and its store reads and writes (see definition.hpp, records.hpp).
#include "vok_orchestrate/automation/definition.hpp"

#include "stored.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/records.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

// Gives definitions their JSON form from the table in records.hpp and reads and writes them by id
// within a transaction the caller supplies.
VOK_JSON_CODEC_FROM(Definition, records::kDefinition)

Result<std::optional<Definition>> read_definition(vok_store::records::RecordTransaction& tx,
                                                  std::string_view id) {
  return detail::get<Definition>(tx, kDefinitionKind, id);
}

Status put_definition(vok_store::records::RecordTransaction& tx, const Definition& definition) {
  // The key is the definition's own id, so changing that id before a put addresses a different
  // record.
  return detail::put(tx, kDefinitionKind, definition.id, definition);
}

}  // namespace vok_orchestrate::automation
