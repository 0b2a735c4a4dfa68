// Invocation records: one row per tool call, moved through its statuses by guarded writes.
//
// Every write derives the key columns from the record (status word, RFC 3339 creation time,
// the byte length of the compact output) so the columns always agree with the JSON. The
// two guards: transition is a compare-and-set inside an immediate transaction
// (the stored record must equal the expected one, member by member); the interrupts are a
// single UPDATE conditioned on the row still running with byte-identical JSON text, so a
// process that finished the call meanwhile wins.
#include "vok_store/invocations.hpp"

#include <nlohmann/json.hpp>

#include "connection.hpp"
#include "row.hpp"
#include "row_time.hpp"
#include "rows.hpp"
#include "store_access.hpp"
#include "vok_core/json/to_value.hpp"

namespace vok_store {

using vok_core::Invocation;
using vok_core::InvocationStatus;

namespace {

StoreResult<std::optional<Invocation>> read_invocation(sqlite::Database& db,
                                                       std::string_view project_id,
                                                       std::string_view id) {
  auto st = VOK_TRY(prepare(db, "SELECT json FROM invocations WHERE project_id=?1 AND id=?2"));
  st.bind(1, project_id).bind(2, id);
  return one<Invocation>(st);
}

// Names an invocation row by its id, for the log line of a row left out.
std::string invocation_name(std::string_view id) {
  return "the invocation " + std::string(id);
}

}  // namespace

StoreResult<void> InvocationRecords::create(std::string_view project_id,
                                            const Invocation& invocation) const {
  const auto row = VOK_TRY(rows::invocation_row(project_id, invocation));
  auto held = StoreAccess::connection(*store_).lock();
  return rows::write_invocation(held.db(), row, rows::InvocationWrite::insert);
}

StoreResult<void> InvocationRecords::put(std::string_view project_id,
                                         const Invocation& invocation) const {
  const auto row = VOK_TRY(rows::invocation_row(project_id, invocation));
  auto held = StoreAccess::connection(*store_).lock();
  return rows::write_invocation(held.db(), row, rows::InvocationWrite::replace);
}

StoreResult<std::optional<Invocation>> InvocationRecords::get(std::string_view project_id,
                                                              std::string_view id) const {
  auto held = StoreAccess::connection(*store_).lock();
  return read_invocation(held.db(), project_id, id);
}

StoreResult<std::optional<Invocation>> InvocationRecords::resolve(
    std::string_view project_id, std::string_view reference) const {
  std::string_view key = reference;
  while (key.starts_with("inv:")) key.remove_prefix(4);
  if (key.empty()) return std::optional<Invocation>();  // a prefix of every id names nothing
  if (auto hit = VOK_TRY(get(project_id, key))) return hit;
  auto all_invocations = VOK_TRY(list(project_id));
  for (auto& inv : all_invocations)
    if (std::string_view(inv.id.str()).starts_with(key))
      return std::optional<Invocation>(std::move(inv));
  return std::optional<Invocation>();
}

StoreResult<std::vector<Invocation>> InvocationRecords::list(std::string_view project_id) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(
      held.db(), "SELECT json, id FROM invocations WHERE project_id=?1 ORDER BY created_at ASC"));
  st.bind(1, project_id);
  return readable<Invocation>(st, invocation_name);
}

StoreResult<std::vector<Invocation>> InvocationRecords::list_of_work(std::string_view project_id,
                                                                     std::string_view work) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT json, id FROM invocations WHERE project_id=?1 AND "
                            "json_extract(json, '$.work')=?2 ORDER BY created_at ASC"));
  st.bind(1, project_id).bind(2, work);
  return readable<Invocation>(st, invocation_name);
}

StoreResult<std::vector<vok_core::ExternalEffect>> InvocationRecords::effects(
    std::string_view project_id, std::span<const std::string> ids) const {
  auto held = StoreAccess::connection(*store_).lock();
  // One read transaction for every lookup, not one each.
  auto snapshot = VOK_TRY(sqlite::Transaction::deferred(held.db()));
  std::vector<vok_core::ExternalEffect> out;
  for (const auto& id : ids) {
    // Each id costs one lookup in the index of records with an effect: a call without one is
    // answered there, and its record (its output can be large) is never read.
    auto st = VOK_TRY(prepare(held.db(),
                              "SELECT json_extract(json, '$.effect') FROM invocations "
                              "INDEXED BY invocations_with_effect WHERE project_id=?1 AND "
                              "id=?2 AND has_effect=1 AND json_extract(json, '$.effect') IS "
                              "NOT NULL"));
    st.bind(1, project_id).bind(2, id);
    if (auto effect = VOK_TRY(one<vok_core::ExternalEffect>(st))) out.push_back(std::move(*effect));
  }
  VOK_TRY(snapshot.commit());
  return out;
}

StoreResult<std::vector<vok_core::ExternalEffect>> InvocationRecords::effects_of_work(
    std::string_view project_id, std::string_view work) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT json_extract(json, '$.effect') FROM invocations "
                            "INDEXED BY invocations_with_effect WHERE project_id=?1 AND "
                            "has_effect=1 AND json_extract(json, '$.work')=?2 AND "
                            "json_extract(json, '$.effect') IS NOT NULL ORDER BY created_at ASC"));
  st.bind(1, project_id).bind(2, work);
  return all<vok_core::ExternalEffect>(st);
}

StoreResult<std::vector<Invocation>> InvocationRecords::list_with_work_prefix(
    std::string_view project_id, std::string_view prefix, std::uint64_t limit) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(
      held.db(),
      "SELECT json, id FROM invocations WHERE project_id=?1 AND "
      "substr(json_extract(json, '$.work'), 1, length(?2))=?2 AND "
      "json_array_length(json_extract(json, '$.produced')) > 0 ORDER BY created_at DESC LIMIT ?3"));
  st.bind(1, project_id)
      .bind(2, prefix)
      .bind(3, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  return readable<Invocation>(st, invocation_name);
}

StoreResult<bool> InvocationRecords::transition(std::string_view project_id,
                                                const Invocation& expected,
                                                const Invocation& next) const {
  if (expected.id != next.id)
    return std::unexpected(StoreError::io(vok_os::IoErrorKind::invalid_input,
                                          "an invocation transition cannot change identity"));
  auto held = StoreAccess::connection(*store_).lock();
  sqlite::Database& db = held.db();
  return immediate_if(db, [&]() -> StoreResult<bool> {
    const auto stored = VOK_TRY(read_invocation(db, project_id, expected.id.str()));
    if (!stored) return false;
    const auto stored_value = VOK_TRY(vok_core::json::to_value(*stored));
    // The row holds the record scrubbed; the caller may hold it as it was before.
    const auto expected_value = VOK_TRY(vok_core::json::to_value(rows::scrubbed(expected)));
    if (!vok_core::json::equal(stored_value, expected_value)) return false;
    const auto row = VOK_TRY(rows::invocation_row(project_id, next));
    VOK_TRY(rows::write_invocation(db, row, rows::InvocationWrite::update));
    return true;
  });
}

StoreResult<bool> InvocationRecords::interrupt_if_unchanged(const ObservedInvocation& observed,
                                                            std::string_view reason) const {
  const InvocationStatus was = observed.invocation.status;
  if (was != InvocationStatus::Running && was != InvocationStatus::PendingApproval) return false;
  Invocation failed = observed.invocation;
  failed.mark_failed(std::string(reason));
  const auto row = VOK_TRY(rows::invocation_row(observed.project_id, failed));
  auto held = StoreAccess::connection(*store_).lock();
  return rows::settle_running_invocation(held.db(), row, observed.json,
                                         vok_core::invocation::text(was));
}

StoreResult<bool> InvocationRecords::fail_running_if_unchanged(std::string_view project_id,
                                                               const Invocation& invocation,
                                                               std::string_view reason) const {
  // The row's text is that of the scrubbed record.
  const Invocation stored = rows::scrubbed(invocation);
  std::string json = VOK_TRY(encode(stored));
  ObservedInvocation observed{std::string(project_id), stored, std::move(json)};
  return interrupt_if_unchanged(observed, reason);
}

// One damaged row must not keep every other unsettled row from being settled: each row is
// read on its own, and the rows that do not read are reported, not skipped in silence.
StoreResult<RunningInvocations> InvocationRecords::list_running_for_recovery() const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT project_id, id, json FROM invocations WHERE status IN "
                            "('running', 'pending_approval')"));
  RunningInvocations out;
  while (VOK_TRY(step(st))) {
    std::string project_id(st.text(0));
    std::string id(st.text(1));
    auto inv = decode<Invocation>(st.text(2));
    if (!inv) {
      out.unreadable.push_back({std::move(project_id), std::move(id), std::move(inv).error()});
    } else if (inv->id.str() != id) {
      out.unreadable.push_back(
          {std::move(project_id), std::move(id),
           StoreError::io(vok_os::IoErrorKind::invalid_data, "invocation identity mismatch")});
    } else {
      out.readable.push_back({std::move(project_id), std::move(*inv), std::string(st.text(2))});
    }
  }
  return out;
}

}  // namespace vok_store
