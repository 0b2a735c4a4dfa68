// Reading and writing schedule records (see stored.hpp).
#include "vok_orchestrate/schedule/stored.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::schedule {

namespace json = vok_core::json;

namespace {

// Reads and writes schedule records in the store. The list reads set a record that does not decode
// aside, log it and go on, whereas read_schedule fails on such a record. Writes run in the
// caller's transaction and guard against lost updates: overwriting or removing a record succeeds
// only while the stored version and target still match the caller's copy, and each overwrite
// raises the version by one.
constexpr std::string_view kStoredTarget = "vok_orchestrate::record";

record::Loaded<ScheduleRecord> read_schedule_values(const std::vector<json::Value>& values) {
  record::Loaded<ScheduleRecord> out;
  out.records.reserve(values.size());
  for (const json::Value& value : values) {
    auto read = json::from_value<ScheduleRecord>(value);
    if (read) {
      out.records.push_back(std::move(*read));
      continue;
    }
    // The id for the report is dug out of the raw value and stays empty if the value is no object
    // or has no text under "id".
    std::string id;
    if (value.is_object())
      if (auto it = value.find("id"); it != value.end() && it->is_string())
        id = it->get<std::string>();
    vok_os::log::error(kStoredTarget, "a stored schedule does not read",
                       {{"schedule", id}, {"error", read.error().message()}});
    out.unreadable.push_back(
        record::Unreadable{std::string(kScheduleKind), std::move(id), read.error().message()});
  }
  return out;
}

Result<json::Value> schedule_value(const ScheduleRecord& schedule) {
  auto value = json::to_value(schedule);
  if (!value) return std::unexpected(OrchError(std::move(value).error()));
  return std::move(*value);
}

}  // namespace

Result<record::Loaded<ScheduleRecord>> load_schedules(const vok_store::Store& store,
                                                      std::string_view project) {
  // Read from their stored texts straight into the records: no JSON tree is built on the way
  // (every tick reads them all).
  auto texts = store.record_texts().list(kScheduleKind, project);
  if (!texts) return std::unexpected(OrchError(std::move(texts).error()));
  record::Loaded<ScheduleRecord> out;
  out.records.reserve(texts->size());
  for (const auto& [id, text] : *texts) {
    // The store hands over the id beside the text, so even a text that is not JSON at all can be
    // reported by its id.
    if (auto read = read_schedule_text(id, text))
      out.records.push_back(std::move(*read));
    else
      out.unreadable.push_back(std::move(read).error());
  }
  return out;
}

std::expected<ScheduleRecord, record::Unreadable> read_schedule_text(std::string_view id,
                                                                     std::string_view text) {
  auto read = json::from_text<ScheduleRecord>(text);
  if (read) return std::move(*read);
  vok_os::log::error(kStoredTarget, "a stored schedule does not read",
                     {{"schedule", std::string(id)}, {"error", read.error().message()}});
  return std::unexpected(
      record::Unreadable{std::string(kScheduleKind), std::string(id), read.error().message()});
}

Result<record::Loaded<ScheduleRecord>> load_schedules(vok_store::records::RecordTransaction& tx) {
  auto values = tx.list_records(kScheduleKind);
  if (!values) return std::unexpected(OrchError(std::move(values).error()));
  return read_schedule_values(*values);
}

Result<std::vector<std::string>> scheduled_projects(const vok_store::Store& store) {
  auto values = store.records().list(kScheduleKind, std::nullopt);
  if (!values) return std::unexpected(OrchError(std::move(values).error()));
  std::vector<std::string> out;
  // Schedules without a next run are passed over, and so are records that do not read. A project
  // with nothing but paused schedules is therefore not in the answer.
  for (ScheduleRecord& r : read_schedule_values(*values).records)
    if (r.next_ms) out.push_back(std::move(r.project));
  // unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a, b, b
  // and then a, b.
  std::ranges::sort(out);
  const auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

Result<std::optional<ScheduleRecord>> read_schedule(vok_store::records::RecordTransaction& tx,
                                                    std::string_view id) {
  auto stored = tx.get_record(kScheduleKind, id);
  if (!stored) return std::unexpected(OrchError(std::move(stored).error()));
  // A missing record is an empty optional and not an error, which leaves its meaning to the
  // caller: save_schedule inserts it, remove_unchanged refuses.
  if (!*stored) return std::optional<ScheduleRecord>();
  auto read = json::from_value<ScheduleRecord>(**stored);
  if (!read) return std::unexpected(OrchError(std::move(read).error()));
  return std::optional<ScheduleRecord>(std::move(*read));
}

Result<ScheduleRecord> insert_schedule(vok_store::records::RecordTransaction& tx,
                                       ScheduleRecord schedule) {
  // The first call offers the id the record already carries and later calls draw new ones. The
  // stored id may thus differ from the one passed in, and callers must go on with the returned
  // record.
  bool first = true;
  const std::string id = VOK_TRY(record::insert_with_fresh_id(
      tx, kScheduleKind,
      [&] {
        if (first) {
          first = false;
          return schedule.id;
        }
        return ScheduleRecord::fresh_id();
      },
      [&](const std::string& drawn) -> Result<json::Value> {
        // The id is part of the stored value as well as its key, so the value is built anew for
        // each drawn id to keep the two equal.
        ScheduleRecord copy = schedule;
        copy.id = drawn;
        return schedule_value(copy);
      }));
  schedule.id = id;
  return schedule;
}

Result<ScheduleRecord> raised(ScheduleRecord schedule) {
  // At the largest value the increment would wrap to 0, and versions could then repeat, which
  // would let an outdated copy pass the check in save_schedule.
  if (schedule.version == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(OrchError::not_allowed("the schedule version limit was reached"));
  ++schedule.version;
  return schedule;
}

Result<ScheduleRecord> save_schedule(vok_store::records::RecordTransaction& tx,
                                     const ScheduleRecord& schedule) {
  const auto stored = VOK_TRY(read_schedule(tx, schedule.id));
  // A record that is not in the store is inserted with the version it came with; only overwriting
  // raises it.
  if (!stored) {
    const json::Value value = VOK_TRY(schedule_value(schedule));
    if (auto put = tx.insert_record(kScheduleKind, schedule.id, value); !put)
      return std::unexpected(OrchError(std::move(put).error()));
    return schedule;
  }
  // The caller's copy must be the latest. If two callers both read version 4 and the first saves,
  // version 5 is stored, and the second is refused because 5 is not 4.
  if (stored->version != schedule.version || stored->target != schedule.target)
    return std::unexpected(OrchError::not_allowed("the schedule changed; reload before saving"));
  ScheduleRecord written = VOK_TRY(raised(schedule));
  const json::Value value = VOK_TRY(schedule_value(written));
  if (auto put = tx.put_record(kScheduleKind, written.id, value); !put)
    return std::unexpected(OrchError(std::move(put).error()));
  // The result carries the raised version and has to replace the caller's copy, or that caller's
  // next save is refused.
  return written;
}

Status remove_unchanged(vok_store::records::RecordTransaction& tx, const ScheduleRecord& schedule) {
  const auto stored = VOK_TRY(read_schedule(tx, schedule.id));
  // Unlike in save_schedule, a missing record is an error here, so success means that this call
  // deleted the very version the caller had seen.
  if (!stored) return std::unexpected(OrchError::not_allowed("the schedule is unavailable"));
  if (stored->version != schedule.version || stored->target != schedule.target)
    return std::unexpected(OrchError::not_allowed("the schedule changed before cleanup"));
  if (auto gone = tx.delete_record(kScheduleKind, schedule.id); !gone)
    return std::unexpected(OrchError(std::move(gone).error()));
  return {};
}

}  // namespace vok_orchestrate::schedule
