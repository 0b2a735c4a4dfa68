// The one mutable record of an automation (`Definition`, store kind "automation_definition",
// record id = `id`, scope = `project`): its identity and project, the number of its latest
// saved revision, whether it is switched on, the revision its current activation froze, and
// the ids of its schedule, webhook endpoint and activation. What the automation does lives in
// its revisions (revision.hpp), named here only by number. Every change reads the record,
// changes fields and puts it back whole inside one store transaction.
//
// JSON: all ten keys always, in declared order, absent options as null; read with `id`,
// `project`, `revision`, `enabled`, `created_ms` and `updated_ms` required, the four options
// null or missing, unknown keys skipped; the array form holds exactly the ten values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::automation {

inline constexpr std::string_view kDefinitionKind = "automation_definition";

struct Definition {
  std::string id{};  // "a-" and 64 hex digits for an automation a save created
  std::string project{};
  std::uint64_t revision = 0;  // revisions 1 to this exist
  bool enabled = false;
  std::optional<std::uint64_t> active_revision{};
  std::optional<std::string> schedule{};    // "orch_schedule"
  std::optional<std::string> webhook{};     // "automation_webhook"
  std::optional<std::string> activation{};  // "automation_activation"
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;

  friend bool operator==(const Definition&, const Definition&) = default;
};
VOK_JSON_CODEC(Definition);

// The stored definition of `id` in the transaction's project; none when there is none.
Result<std::optional<Definition>> read_definition(vok_store::records::RecordTransaction& tx,
                                                  std::string_view id);
// Puts the definition whole (insert or replace).
Status put_definition(vok_store::records::RecordTransaction& tx, const Definition& definition);

}  // namespace vok_orchestrate::automation
