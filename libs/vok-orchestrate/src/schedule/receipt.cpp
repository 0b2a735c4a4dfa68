// The manual run receipts of schedules (see receipt.hpp).
#include "vok_orchestrate/schedule/receipt.hpp"

#include <string>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/schedule/receipt_records.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::schedule {

namespace json = vok_core::json;

namespace {

// Stores and finds the receipts of manually requested runs under an id derived from the project,
// the schedule and the request, so that the same request leads to the same record. Both the read
// and the insert go through manual_receipt_id, whose derivation has to stay as it is: receipts
// already stored would no longer be found under a changed one. The caller supplies the
// transaction.
constexpr auto kExecutionKinds = json::vocabulary<ScheduleExecutionKind>(
    {{"task", ScheduleExecutionKind::task}, {"automation", ScheduleExecutionKind::automation}});

}  // namespace

VOK_JSON_CODEC_FROM(ScheduleExecutionKind, kExecutionKinds)
VOK_JSON_CODEC_FROM(ScheduleRunReceipt, records::kRunReceipt)

Result<std::string> manual_receipt_id(std::string_view project, std::string_view schedule,
                                      std::string_view request) {
  if (!bounded(schedule, kMaxTriggerText) || !bounded(request, kMaxTriggerText))
    return std::unexpected(OrchError::not_allowed(std::string(kUnboundedTrigger)));
  // Encoding the parts as a JSON list keeps their borders. Joined plainly, "ab" and "c" would give
  // the same text as "a" and "bc"; as lists they differ, and so do the hashed texts.
  const std::vector<std::string> parts = {std::string(project), std::string(schedule),
                                          std::string(request)};
  auto text = json::to_text(parts);
  if (!text) return std::unexpected(OrchError(std::move(text).error()));
  return "sr-" + vok_core::hash::blake3_hex(*text);
}

Result<std::optional<ScheduleRunReceipt>> read_receipt(vok_store::records::RecordTransaction& tx,
                                                       std::string_view schedule,
                                                       std::string_view request) {
  // The transaction's scope stands for the project here, so insert_receipt must be given that same
  // project for its receipt to be found.
  const std::string id = VOK_TRY(manual_receipt_id(tx.scope(), schedule, request));
  auto stored = tx.get_record(kReceiptKind, id);
  if (!stored) return std::unexpected(OrchError(std::move(stored).error()));
  if (!*stored) return std::optional<ScheduleRunReceipt>();
  auto read = json::from_value<ScheduleRunReceipt>(**stored);
  if (!read) return std::unexpected(OrchError(std::move(read).error()));
  // The receipt carries its own schedule and request, so one that was stored for another trigger
  // is refused even if it sits under this id.
  if (read->schedule != schedule || read->request != request)
    return std::unexpected(
        OrchError::not_allowed("the manual trigger key names another execution"));
  return std::optional<ScheduleRunReceipt>(std::move(*read));
}

Status insert_receipt(vok_store::records::RecordTransaction& tx, std::string_view project,
                      const ScheduleRunReceipt& receipt) {
  const std::string id = VOK_TRY(manual_receipt_id(project, receipt.schedule, receipt.request));
  auto value = json::to_value(receipt);
  if (!value) return std::unexpected(OrchError(std::move(value).error()));
  if (auto put = tx.insert_record(kReceiptKind, id, *value); !put)
    return std::unexpected(OrchError(std::move(put).error()));
  return {};
}

}  // namespace vok_orchestrate::schedule
