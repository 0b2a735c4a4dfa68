// The record transaction frame and its basic operations: records, conversations, turns and
// artifacts of the transaction's scope, events and quota reservations; the stored texts of the
// scope's records (TransactionTexts).
//
// Scope checks read the row's owner before anything is decided: a row of another project
// is refused before its JSON is parsed, and writes go through the same check first, so a
// record or conversation of another project can never be overwritten.
#include "vok_store/records/transaction.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/frame_state.hpp"
#include "row.hpp"
#include "row_time.hpp"
#include "rows.hpp"

namespace vok_store {

namespace records {

using vok_os::IoErrorKind;

namespace {

// The connection's level again after an unsynced transaction (a pragma that only sets the
// connection's flags: it fails only on a connection that cannot run any statement, whose
// next commit then fails too).
void restore_level(TransactionFrame::State& state) {
  (void)state.held.db().exec(fmt::format("PRAGMA synchronous={}", state.connection->synchronous()));
}

}  // namespace

TransactionFrame::TransactionFrame(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from frame is left with a null state_, the case the destructor returns early on. db()
// and commit() dereference state_ without a check, so they need a frame that still owns its state.
TransactionFrame::TransactionFrame(TransactionFrame&&) noexcept = default;
TransactionFrame::~TransactionFrame() {
  if (!state_) return;
  state_->tx.reset();  // rolls back before the lock is released
  // Comes after the reset because SQLite does not change the synchronous level inside an open
  // transaction. The flag is still set here when an unsynced transaction was dropped without a
  // commit or its commit failed.
  if (state_->unsynced) restore_level(*state_);
}

sqlite::Database& TransactionFrame::db() {
  return state_->held.db();
}

// A failed commit returns at once with unsynced still set, which leaves restoring the level to the
// destructor. On success the flag is cleared first, so the level is restored once. A transaction
// that was not unsynced yields an empty ticket; otherwise the ticket carries what the connection's
// log sync returns for this commit.
StoreResult<CommitTicket> TransactionFrame::commit() {
  VOK_TRY(state_->tx->commit());
  if (!state_->unsynced) return CommitTicket{};
  state_->unsynced = false;
  restore_level(*state_);
  return CommitTicket{.commit = state_->connection->log_sync().committed()};
}

// The clock is read anew on each call, so rows written in one transaction can carry different
// times.
StoreResult<std::string> RecordTransaction::now_text() const {
  return row_time(clock_());
}

StoreResult<void> RecordTransaction::begin_part() {
  return Savepoint::open(db_);
}

// Keeping closes the savepoint and leaves its writes to the enclosing transaction. If undoing
// fails, the part's writes may still be in place, so the error is both returned and kept in
// broken_; the first such error stays when later ones follow.
StoreResult<void> RecordTransaction::end_part(bool keep) {
  if (keep) return Savepoint::close(db_);
  auto undone = Savepoint::undo(db_);
  if (!undone && !broken_) broken_ = undone.error();
  return undone;
}

namespace {

StoreError other_project_record() {
  return StoreError::io(IoErrorKind::permission_denied, "record belongs to another project");
}
StoreError other_project_session() {
  return StoreError::io(IoErrorKind::permission_denied, "conversation belongs to another project");
}
StoreError session_deleted() {
  return StoreError::io(IoErrorKind::not_found, "conversation was deleted");
}

}  // namespace

// The query looks up kind and id without the scope on purpose: a row of another project then gives
// permission_denied, while none means that no such row exists.
StoreResult<std::optional<Value>> RecordTransaction::get_record(std::string_view kind,
                                                                std::string_view id) {
  auto st = VOK_TRY(prepare(db_, "SELECT scope,json FROM records WHERE kind=?1 AND id=?2"));
  st.bind(1, kind).bind(2, id);
  if (!VOK_TRY(step(st))) return std::optional<Value>();
  if (st.text(0) != scope_) return std::unexpected(other_project_record());
  return std::optional<Value>(VOK_TRY(decode<Value>(st.text(1))));
}

// Same owner check as RecordTransaction::get_record, but the JSON is not parsed, so text that
// would not decode is still returned. It is copied into a string because the column text does not
// outlive the statement.
StoreResult<std::optional<std::string>> TransactionTexts::get_record(std::string_view kind,
                                                                     std::string_view id) {
  auto st = VOK_TRY(prepare(tx_.db_, "SELECT scope,json FROM records WHERE kind=?1 AND id=?2"));
  st.bind(1, kind).bind(2, id);
  if (!VOK_TRY(step(st))) return std::optional<std::string>();
  if (st.text(0) != tx_.scope_) return std::unexpected(other_project_record());
  return std::optional<std::string>(std::string(st.text(1)));
}

StoreResult<void> RecordTransaction::put_record(std::string_view kind, std::string_view id,
                                                const Value& value) {
  // Called for its owner check; the value is dropped. As it also decodes the stored JSON, an
  // existing row that does not decode fails the write.
  VOK_TRY(get_record(kind, id));
  const auto row = VOK_TRY(rows::record_row(kind, id, scope_, VOK_TRY(now_text()), value));
  return rows::write_record(db_, row, rows::RecordWrite::keep_scope);
}

StoreResult<void> RecordTransaction::insert_record(std::string_view kind, std::string_view id,
                                                   const Value& value) {
  const auto row = VOK_TRY(rows::record_row(kind, id, scope_, VOK_TRY(now_text()), value));
  return rows::write_record(db_, row, rows::RecordWrite::insert);
}

// False means there was no such record. A row of another project is an error rather than false,
// because get_record refuses it before the DELETE runs.
StoreResult<bool> RecordTransaction::delete_record(std::string_view kind, std::string_view id) {
  VOK_TRY(get_record(kind, id));
  auto st = VOK_TRY(prepare(db_, "DELETE FROM records WHERE kind=?1 AND id=?2 AND scope=?3"));
  st.bind(1, kind).bind(2, id).bind(3, scope_);
  VOK_TRY(run(st));
  return db_.changes() > 0;
}

// Rows of other projects are filtered out here instead of refused. The id settles the order of
// rows with equal updated_at, and one row that does not decode fails the whole list.
StoreResult<std::vector<Value>> RecordTransaction::list_records(std::string_view kind) {
  auto st = VOK_TRY(prepare(db_,
                            "SELECT json FROM records WHERE kind=?1 AND scope=?2 "
                            "ORDER BY updated_at,id"));
  st.bind(1, kind).bind(2, scope_);
  return all<Value>(st);
}

StoreResult<std::optional<Value>> RecordTransaction::get_session(std::string_view id) {
  auto st = VOK_TRY(prepare(db_, "SELECT project_id,json FROM sessions WHERE id=?1"));
  st.bind(1, id);
  if (!VOK_TRY(step(st))) return std::optional<Value>();
  if (st.text(0) != scope_) return std::unexpected(other_project_session());
  return std::optional<Value>(VOK_TRY(decode<Value>(st.text(1))));
}

StoreResult<void> RecordTransaction::put_session(std::string_view id, const Value& value) {
  // A missing row ends the write here, so saving a conversation that was deleted meanwhile reports
  // not_found and does not bring it back.
  if (!VOK_TRY(get_session(id))) return std::unexpected(session_deleted());
  const auto row = VOK_TRY(rows::session_row(id, scope_, VOK_TRY(now_text()), value));
  return rows::write_session(db_, row, rows::SessionWrite::update);
}

StoreResult<void> RecordTransaction::create_session(std::string_view id, const Value& value,
                                                    SessionMark mark) {
  const auto row = VOK_TRY(rows::session_row(id, scope_, VOK_TRY(now_text()), value, mark));
  return rows::write_session(db_, row, rows::SessionWrite::insert);
}

StoreResult<std::optional<Value>> RecordTransaction::get_session_turn(std::string_view id,
                                                                      std::uint32_t index) {
  // The turn query has no project column to test, so ownership is settled through the
  // conversation's row first. A missing conversation is an error, a missing turn is none.
  if (!VOK_TRY(get_session(id))) return std::unexpected(session_deleted());
  auto st = VOK_TRY(prepare(db_, "SELECT json FROM session_turns WHERE session_id=?1 AND idx=?2"));
  st.bind(1, id).bind(2, index);
  return one<Value>(st);
}

StoreResult<void> RecordTransaction::put_session_turn(std::string_view id, std::uint32_t index,
                                                      const Value& turn) {
  if (!VOK_TRY(get_session(id))) return std::unexpected(session_deleted());
  const auto row = VOK_TRY(rows::turn_row(id, index, turn));
  return rows::write_turn(db_, row, rows::TurnWrite::update);
}

StoreResult<std::optional<vok_core::Artifact>> RecordTransaction::get_artifact(
    std::string_view id) {
  // The project is part of the lookup, so an artifact of another project reads as none, unlike
  // records and conversations, which give permission_denied.
  auto st = VOK_TRY(prepare(db_, "SELECT json FROM artifacts WHERE project_id=?1 AND id=?2"));
  st.bind(1, scope_).bind(2, id);
  return one<vok_core::Artifact>(st);
}

StoreResult<void> RecordTransaction::put_artifact(const vok_core::Artifact& artifact) {
  const auto row = VOK_TRY(rows::artifact_row(scope_, artifact));
  return rows::write_artifact(db_, row, rows::ArtifactWrite::replace);
}

StoreResult<std::int64_t> RecordTransaction::append_event(std::string_view stream,
                                                          const Value& value) {
  return rows::append_event(db_, VOK_TRY(rows::event_row(stream, VOK_TRY(now_text()), value)));
}

namespace {

// Binds an unsigned 64-bit window start as a signed 64-bit integer. A value above the
// largest signed one cannot be bound and fails as the database's conversion error would.
StoreResult<std::int64_t> window_of(std::uint64_t window_start) {
  // 9223372036854775807 still passes; 9223372036854775808 is refused, where a plain cast would
  // turn it negative.
  if (window_start > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(StoreError(SqliteError{
        25 /* SQLITE_RANGE */, "Integer value " + std::to_string(window_start) + " is too large"}));
  return static_cast<std::int64_t>(window_start);
}

}  // namespace

// None means nothing was reserved in this window yet. The cast fits the counts reserve writes,
// since they stop at a 32-bit limit. Rows are found by key and window alone, so projects using the
// same key share one count.
StoreResult<std::optional<std::uint32_t>> RecordTransaction::Quotas::used(
    std::string_view key, std::uint64_t window_start) {
  const std::int64_t window = VOK_TRY(window_of(window_start));
  auto st = VOK_TRY(prepare(tx_.db_,
                            "SELECT used FROM quota_windows WHERE quota_key=?1 AND "
                            "window_start=?2"));
  st.bind(1, key).bind(2, window);
  if (!VOK_TRY(step(st))) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(st.int64(0)));
}

StoreResult<bool> RecordTransaction::Quotas::reserve(std::string_view key,
                                                     std::uint64_t window_start,
                                                     std::uint32_t limit) {
  // A zero limit must be refused here: the first reservation of a window inserts used=1 without
  // comparing it to the limit. The key length is counted in bytes, so 256 passes and 257 does not.
  if (key.empty() || key.size() > 256 || limit == 0)
    return std::unexpected(StoreError::io(IoErrorKind::invalid_input,
                                          "a quota needs a bounded key and a positive limit"));
  const std::int64_t window = VOK_TRY(window_of(window_start));
  // Test and increment are one statement. With a limit of 2, the first call inserts 1, the second
  // updates to 2, and the third finds 2<2 false and changes no row, so it returns false and the
  // count stays at 2.
  auto st =
      VOK_TRY(prepare(tx_.db_,
                      "INSERT INTO quota_windows(quota_key,window_start,used) VALUES(?1,?2,1) "
                      "ON CONFLICT(quota_key,window_start) DO UPDATE SET used=used+1 "
                      "WHERE used<?3"));
  st.bind(1, key).bind(2, window).bind(3, limit);
  VOK_TRY(run(st));
  // Must directly follow the run, as changes() reports the latest write on the connection.
  return tx_.db_.changes() == 1;
}

}  // namespace records

}  // namespace vok_store
