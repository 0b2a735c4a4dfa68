// The state of a General turn, worked out afresh on every read, and what a finished turn
// leaves: its retained result and the input text its admitted message gives the agent.
//
// `state` reads at most four records inside the caller's transaction (the retained result,
// the conversation, the slot and the turn at the slot's index) and writes nothing:
//   - a retained cancelled result: cancelled, for good;
//   - no conversation: deleted;
//   - no turn at the index: pending or starting (a live owner) while the conversation's turn
//     count still equals the index, else interrupted;
//   - a recorded turn (the turn count has passed the index): interrupted for the recovery
//     error, else cancelled, failed (incomplete, or any error) or completed;
//   - an open turn: running while both the slot's owner and the turn's writer live, else
//     interrupted.
// Conversation data is read as plain JSON: a turn count or pid that is not an unsigned
// integer counts as none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/general_work.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::general {

using admission::Submission;
using admission::WorkReceipt;

// The note of a result one of whose produced files is gone.
inline constexpr std::string_view kFileGone =
    "A file produced by this turn is no longer available. The answer is retained.";

Result<GeneralWorkState> state(vok_store::records::RecordTransaction& tx,
                               const WorkReceipt& receipt);

// The retained result as stored, or the result of a finished turn built now (not stored);
// none while the turn is not finished or its conversation turn cannot be read.
Result<std::optional<GeneralWorkResult>> result(vok_store::records::RecordTransaction& tx,
                                                const WorkReceipt& receipt);

// The objective, then the context when it is not blank, then the inputs block
// ("== INPUTS ==" and one "- art:{id} {name} ({kind})" line per artifact).
std::string submission_input(const Submission& submission);

// The stored submission of `receipt` (kind "orch_work_submission"), or none.
Result<std::optional<Submission>> read_submission(vok_store::records::RecordTransaction& tx,
                                                  std::string_view receipt);
// The stored slot, or none.
Result<std::optional<GeneralSlot>> read_slot(vok_store::records::RecordTransaction& tx,
                                             std::string_view conversation, std::uint64_t turn);

}  // namespace vok_orchestrate::general
