// The records that close a point transaction identity for good: read, checked and refused.
#include <nlohmann/json.hpp>

#include "vok_design/auth_map/auth_map.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/guarded_project.hpp"

namespace vok_design::project {

namespace {

std::unexpected<core_source::RecordWriteError> closing_refusal(std::string message) {
  return std::unexpected(core_source::RecordWriteError::rejected(std::move(message)));
}

}  // namespace

// Looks the record up under project, design and transaction, and returns its raw bytes only after
// its own ids and digests pass the checks. An absent record is a success with an empty optional,
// so a caller has to tell "no record" apart from an error.
GuardedProject::Outcome<std::optional<std::string>> read_v2_recovery_identity(
    const core_source::CoreSource& source, std::string_view project, std::string_view document,
    std::string_view transaction) {
  auto bytes = source.records().read_optional(
      project, core_source::kRecoveryKind,
      {std::string(project), std::string(document), std::string(transaction)});
  if (!bytes) return closing_refusal(bytes.error().message());
  if (!*bytes) return std::optional<std::string>();
  auto doc = model::unique_json(**bytes);
  if (!doc) return closing_refusal(doc.error().message());
  // The second parse only serves to pick the record's shape: a top-level "kind" key means a
  // ManualAbandonRecord, anything else is read as a RecoveryRecord. With exceptions turned off, a
  // failed parse gives a discarded value, which is not an object.
  const auto value = nlohmann::ordered_json::parse(**bytes, nullptr, false);
  constexpr std::string_view kChanged = "Recovery identity changed";
  if (value.is_object() && value.contains("kind")) {
    auto r = model::read_parsed<ManualAbandonRecord>(*doc);
    if (!r) return closing_refusal("Invalid recovery record: " + r.error().message());
    if (r->document_id != document || r->transaction_id != transaction ||
        !auth_map::valid_address(r->command_digest))
      return closing_refusal(std::string(kChanged));
  } else {
    auto r = model::read_parsed<RecoveryRecord>(*doc);
    if (!r) return closing_refusal("Invalid recovery record: " + r.error().message());
    // The manual command digest is optional, so it is checked only when present; the other two
    // digests must be valid addresses.
    if (r->document_id != document || r->transaction_id != transaction ||
        !auth_map::valid_address(r->candidate_digest) || !auth_map::valid_address(r->old_digest) ||
        (r->manual_command_digest && !auth_map::valid_address(*r->manual_command_digest)))
      return closing_refusal(std::string(kChanged));
  }
  return std::move(*bytes);
}

// Succeeds only when no record exists. A record that cannot be read or does not match also stops
// the command, since VOK_TRY passes that refusal on.
vok_core::Expected<void, core_source::RecordWriteError> reject_v2_recovery(
    const core_source::CoreSource& source, std::string_view project, std::string_view document,
    std::string_view transaction) {
  auto found = VOK_TRY(read_v2_recovery_identity(source, project, document, transaction));
  if (found) return closing_refusal("This command was revoked");
  return {};
}

}  // namespace vok_design::project
