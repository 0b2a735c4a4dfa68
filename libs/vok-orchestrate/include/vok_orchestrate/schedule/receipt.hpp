// `ScheduleRunReceipt`: what a keyed manual run of a schedule started, stored under the kind
// "orch_schedule_manual_receipt" with the id `manual_receipt_id` of (project, schedule,
// request) in the transaction that admitted the execution, and never changed. A repeated
// request finds it and answers the same execution.
//
// JSON: schedule, request, execution, kind ("task" or "automation"), created_ms, all
// required; also an array of exactly those five values.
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

namespace vok_orchestrate::schedule {

inline constexpr std::string_view kReceiptKind = "orch_schedule_manual_receipt";

enum class ScheduleExecutionKind : std::uint8_t { task, automation };
VOK_JSON_CODEC(ScheduleExecutionKind);

struct ScheduleRunReceipt {
  std::string schedule;
  std::string request;
  std::string execution;  // a task id, or an automation run id
  ScheduleExecutionKind kind = ScheduleExecutionKind::task;
  std::uint64_t created_ms = 0;

  friend bool operator==(const ScheduleRunReceipt&, const ScheduleRunReceipt&) = default;
};
VOK_JSON_CODEC(ScheduleRunReceipt);

// "sr-" and the BLAKE3 hex of the compact JSON array [project, schedule, request]; refused
// with "an execution needs a bounded trigger identity" unless the schedule id and the request
// are each 1 to 256 bytes, not blank and free of control characters.
Result<std::string> manual_receipt_id(std::string_view project, std::string_view schedule,
                                      std::string_view request);

// The stored receipt of (schedule, request) in the transaction's project; none when that
// request never ran; "the manual trigger key names another execution" when the record names
// another pair.
Result<std::optional<ScheduleRunReceipt>> read_receipt(vok_store::records::RecordTransaction& tx,
                                                       std::string_view schedule,
                                                       std::string_view request);

// Inserts the receipt (never over a stored one).
Status insert_receipt(vok_store::records::RecordTransaction& tx, std::string_view project,
                      const ScheduleRunReceipt& receipt);

}  // namespace vok_orchestrate::schedule
