// The schedule records in the store (kind "orch_schedule", scoped to their project): the
// project's records as read at load and at each tick, and the writes that keep a newer change
// from being overwritten by an older copy:
//
//   - `insert_schedule` never replaces a stored record: a drawn id that names one is drawn
//     again (ids carry only 32 random bits);
//   - `save_schedule` writes a record whose `version` and `target` equal the stored one's,
//     raising `version` by one; a record not stored yet is inserted as it is;
//   - `remove_unchanged` deletes a record only when its `version` and `target` are the ones
//     the caller holds.
//
// The transaction forms run inside the caller's `store.records().transact` closure; failures
// are the `Store` error, a record that does not read the `Json` error, refusals `NotAllowed`.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/schedule/record.hpp"

namespace vok_store {
class Store;
namespace records {
class RecordTransaction;
}  // namespace records
}  // namespace vok_store

namespace vok_orchestrate::schedule {

// The schedules of `project`, in the store's listing order, beside those that do not read
// (each logged once here with its id and the reader's message).
Result<record::Loaded<ScheduleRecord>> load_schedules(const vok_store::Store& store,
                                                      std::string_view project);
Result<record::Loaded<ScheduleRecord>> load_schedules(vok_store::records::RecordTransaction& tx);
// One stored schedule's text (of the record `id`) read as a record; one that does not read is
// logged with its id and the reader's message, and answered as such.
std::expected<ScheduleRecord, record::Unreadable> read_schedule_text(std::string_view id,
                                                                     std::string_view text);

// The projects that have an active schedule (one with a next run), each once, in ascending
// order. A stored schedule that does not read is logged and passed over.
Result<std::vector<std::string>> scheduled_projects(const vok_store::Store& store);

Result<std::optional<ScheduleRecord>> read_schedule(vok_store::records::RecordTransaction& tx,
                                                    std::string_view id);

// Inserts `schedule`, drawing a fresh id while the one it holds names a stored schedule;
// answers the record as stored.
Result<ScheduleRecord> insert_schedule(vok_store::records::RecordTransaction& tx,
                                       ScheduleRecord schedule);

// Writes `schedule` over the stored one (or inserts it when none is stored); answers the copy
// written. Refused with "the schedule changed; reload before saving" when the stored
// `version` or `target` differ, "the schedule version limit was reached" at the largest
// version.
Result<ScheduleRecord> save_schedule(vok_store::records::RecordTransaction& tx,
                                     const ScheduleRecord& schedule);

// `schedule` with `version` raised by one, or "the schedule version limit was reached".
Result<ScheduleRecord> raised(ScheduleRecord schedule);

// Deletes the stored schedule when its `version` and `target` equal `schedule`'s: "the
// schedule is unavailable" when none is stored, "the schedule changed before cleanup" when
// they differ.
Status remove_unchanged(vok_store::records::RecordTransaction& tx, const ScheduleRecord& schedule);

}  // namespace vok_orchestrate::schedule
