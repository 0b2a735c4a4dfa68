// The row writers of the tables that several operations write (see rows.hpp): how each
// record becomes its row, and the one statement of each way of writing it.
#include "rows.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>

#include "connection.hpp"
#include "row.hpp"
#include "row_time.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_store/scrub.hpp"

namespace vok_store::rows {

namespace {

// The byte length of member `key` of `value` when it is a string, else 0.
std::int64_t string_member_len(const Value& value, const char* key) {
  // Absent, non-object and non-string cases all give 0, so turn_row can add two lengths without
  // testing what the turn holds.
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return 0;
  // This counts bytes, not characters: a UTF-8 "é" adds 2. The string is read in place, without a
  // copy.
  return static_cast<std::int64_t>(it->get_ref<const std::string&>().size());
}

// A session's free texts: its title and the gists of turns folded out of its window.
Value scrubbed_session(const Value& session) {
  // The caller's session stays untouched; session_row takes the JSON text and both derived columns
  // from this copy.
  Value copy = session;
  if (!copy.is_object()) return copy;
  // Only these two members are scrubbed. The others, `work_item` and `turn_count` among them,
  // reach the row as the caller gave them.
  for (const char* member : {"title", "gists"}) {
    auto it = copy.find(member);
    if (it != copy.end()) scrub::scrub_all(*it);
  }
  return copy;
}

}  // namespace

// The value is scrubbed in the function's own copy, so the const turns, records and events that
// the row makers pass in stay as their callers hold them.
Value scrubbed(Value value) {
  scrub::scrub_all(value);
  return value;
}

vok_core::Invocation scrubbed(vok_core::Invocation invocation) {
  scrub::scrub_all(*invocation.input);
  scrub::scrub_all(*invocation.output);
  if (invocation.command)
    for (auto& word : *invocation.command) word = scrub::scrub(word);
  if (invocation.error) invocation.error = scrub::scrub(*invocation.error);
  if (invocation.narration) invocation.narration = scrub::scrub(*invocation.narration);
  // The effect is tested before its message because the message lives inside it; an effect without
  // a message passes through unchanged.
  if (invocation.effect && invocation.effect->user_message)
    invocation.effect->user_message = scrub::scrub(*invocation.effect->user_message);
  return invocation;
}

StoreResult<ProjectRow> project_row(const vok_core::Project& project) {
  // A time that has no text ends the call here, before the record is encoded, and no row is made.
  std::string created_at = VOK_TRY(row_time(project.created_at));
  std::string json = VOK_TRY(encode(project));
  return ProjectRow{project.id.str(), std::move(created_at), std::move(json)};
}

StoreResult<void> insert_project(sqlite::Database& db, const ProjectRow& row) {
  auto st = VOK_TRY(prepare(db, "INSERT INTO projects(id,created_at,json) VALUES(?1,?2,?3)"));
  st.bind(1, row.id).bind(2, row.created_at).bind(3, row.json);
  return run(st);
}

StoreResult<ArtifactRow> artifact_row(std::string_view project_id,
                                      const vok_core::Artifact& artifact) {
  std::string json = VOK_TRY(encode(artifact));
  return artifact_row(project_id, artifact, std::move(json));
}

StoreResult<ArtifactRow> artifact_row(std::string_view project_id,
                                      const vok_core::Artifact& artifact, std::string json) {
  // Every column but the JSON comes from `artifact`, while `json` is stored without being compared
  // with it, so the caller must pass the text of this same artifact.
  std::string created_at = VOK_TRY(row_time(artifact.created_at));
  return ArtifactRow{
      std::string(project_id), artifact.id.str(),     std::string(artifact.kind.as_tag()),
      artifact.name,           std::move(created_at), std::move(json)};
}

StoreResult<void> write_artifact(sqlite::Database& db, const ArtifactRow& row, ArtifactWrite how) {
  // Both forms number their parameters alike, so one chain of binds serves them. With `keep`,
  // meeting an existing key is a success that changes nothing, and the result does not tell the
  // caller which of the two happened.
  auto st = VOK_TRY(prepare(db, how == ArtifactWrite::replace
                                    ? "INSERT OR REPLACE INTO artifacts(project_id,id,kind,name,"
                                      "created_at,json) VALUES(?1,?2,?3,?4,?5,?6)"
                                    : "INSERT OR IGNORE INTO artifacts(project_id,id,kind,name,"
                                      "created_at,json) VALUES(?1,?2,?3,?4,?5,?6)"));
  st.bind(1, row.project_id)
      .bind(2, row.id)
      .bind(3, row.kind)
      .bind(4, row.name)
      .bind(5, row.created_at)
      .bind(6, row.json);
  return run(st);
}

StoreResult<InvocationRow> invocation_row(std::string_view project_id,
                                          const vok_core::Invocation& given) {
  // The row holds the record with its free texts scrubbed, and the length of the scrubbed
  // output.
  const vok_core::Invocation invocation = scrubbed(given);
  // Text and length are both taken from the scrubbed copy; measuring `given` instead could store a
  // length that disagrees with the text beside it.
  std::string json = VOK_TRY(encode(invocation));
  vok_core::json::CountingSink output;
  VOK_TRY(vok_core::json::write_to(output, invocation.output));
  return invocation_row(project_id, invocation, std::move(json),
                        static_cast<std::int64_t>(output.count()));
}

// Nothing is scrubbed or measured here: `invocation`, `json` and `output_len` must already
// describe the same scrubbed record, as they do when the overload above calls this one. Action,
// status, time and the effect flag are read from `invocation`, the other two are stored as given.
StoreResult<InvocationRow> invocation_row(std::string_view project_id,
                                          const vok_core::Invocation& invocation, std::string json,
                                          std::int64_t output_len) {
  std::string created_at = VOK_TRY(row_time(invocation.created_at));
  return InvocationRow{std::string(project_id),
                       invocation.id.str(),
                       invocation.action,
                       std::string(vok_core::invocation::text(invocation.status)),
                       std::move(created_at),
                       std::move(json),
                       output_len,
                       invocation.effect ? 1 : 0};
}

StoreResult<void> write_invocation(sqlite::Database& db, const InvocationRow& row,
                                   InvocationWrite how) {
  // The update numbers its parameters in its own order (?1 is the status, not the project), so it
  // needs its own binds. It leaves `action` and `created_at` as first stored, and a key that
  // matches no row still returns success.
  if (how == InvocationWrite::update) {
    auto st =
        VOK_TRY(prepare(db,
                        "UPDATE invocations SET status=?1,json=?2,output_len=?3,has_effect=?4 "
                        "WHERE project_id=?5 AND id=?6"));
    st.bind(1, row.status)
        .bind(2, row.json)
        .bind(3, row.output_len)
        .bind(4, row.has_effect)
        .bind(5, row.project_id)
        .bind(6, row.id);
    return run(st);
  }
  // Insert and replace differ only in how they meet an existing key; their parameters have the
  // same numbers, so the binds below fit both.
  auto st = VOK_TRY(prepare(db, how == InvocationWrite::insert
                                    ? "INSERT INTO invocations(project_id,id,action,status,"
                                      "created_at,json,output_len,has_effect) "
                                      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"
                                    : "INSERT OR REPLACE INTO invocations(project_id,id,action,"
                                      "status,created_at,json,output_len,has_effect) "
                                      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"));
  st.bind(1, row.project_id)
      .bind(2, row.id)
      .bind(3, row.action)
      .bind(4, row.status)
      .bind(5, row.created_at)
      .bind(6, row.json)
      .bind(7, row.output_len)
      .bind(8, row.has_effect);
  return run(st);
}

StoreResult<bool> settle_running_invocation(sqlite::Database& db, const InvocationRow& row,
                                            std::string_view observed_json,
                                            std::string_view observed_status) {
  // The check and the change are one statement, so no other write can come between them. If the
  // stored text is no longer `observed_json`, the WHERE matches nothing and the newer record
  // survives. Note that ?8 is the status and ?7 the text.
  auto st = VOK_TRY(prepare(db,
                            "UPDATE invocations SET status=?1,json=?2,output_len=?3,has_effect=?4 "
                            "WHERE project_id=?5 AND id=?6 AND status=?8 AND json=?7"));
  st.bind(1, row.status)
      .bind(2, row.json)
      .bind(3, row.output_len)
      .bind(4, row.has_effect)
      .bind(5, row.project_id)
      .bind(6, row.id)
      .bind(7, observed_json)
      .bind(8, observed_status);
  VOK_TRY(run(st));
  // The key is unique, so the count is 0 or 1. A false result covers a missing row, another status
  // and another text alike. The count belongs to the latest write on this connection, so it must
  // be read before any other statement writes.
  return db.changes() == 1;
}

StoreResult<SessionRow> session_row(std::string_view id, std::string_view project_id,
                                    std::string updated_at, const Value& session,
                                    SessionMark mark) {
  const Value clean = scrubbed_session(session);
  std::string json = VOK_TRY(encode(clean));
  // Stays empty when the record has no integer there, and write_session then leaves the column
  // NULL rather than 0.
  std::optional<std::int64_t> turns;
  if (clean.is_object())
    if (auto it = clean.find("turn_count"); it != clean.end() && it->is_number_integer())
      turns = it->is_number_unsigned()
                  ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                        it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                  : it->get<std::int64_t>();
  std::optional<std::string> work_item;
  if (clean.is_object())
    if (auto it = clean.find("work_item"); it != clean.end() && it->is_string())
      work_item = it->get<std::string>();
  return SessionRow{std::string(id),
                    std::string(project_id),
                    std::move(updated_at),
                    std::move(json),
                    turns,
                    std::move(work_item),
                    mark};
}

StoreResult<void> write_session(sqlite::Database& db, const SessionRow& row, SessionWrite how) {
  return immediate(db, [&]() -> StoreResult<void> {
    // ?6 is the record's work item: a mark stays only while it is the marked one (a NULL
    // item compares as NULL, which drops it).
    if (how == SessionWrite::update) {
      // The CASE has no ELSE, so a mismatch yields NULL: a row marked 'w1' keeps its mark when ?6
      // is 'w1' and loses it when ?6 is 'w2' or NULL. Here the id is ?3 and the time ?1, unlike in
      // the inserts below.
      auto st = VOK_TRY(prepare(db,
                                "UPDATE sessions SET updated_at=?1,json=?2,turn_count=?5,"
                                "run_item=CASE WHEN run_item=?6 THEN run_item END WHERE "
                                "id=?3 AND project_id=?4"));
      st.bind(1, row.updated_at).bind(2, row.json).bind(3, row.id).bind(4, row.project_id);
      // SQLite treats a parameter that was never bound as NULL, so a record without a count clears
      // the column, and one without a work item drops the mark.
      if (row.turn_count) st.bind(5, *row.turn_count);
      if (row.work_item) st.bind(6, *row.work_item);
      VOK_TRY(run(st));
      if (db.changes() == 0) return {};
    } else {
      // A replace reads the mark of the row it replaces before that row goes.
      auto st = VOK_TRY(prepare(
          db, how == SessionWrite::insert
                  ? "INSERT INTO sessions(id,project_id,updated_at,json,turn_count,run_item) "
                    "VALUES(?1,?2,?3,?4,?5,?6)"
                  : "INSERT OR REPLACE INTO sessions(id,project_id,updated_at,json,turn_count,"
                    "run_item) VALUES(?1,?2,?3,?4,?5,"
                    "(SELECT run_item FROM sessions WHERE id=?1 AND run_item=?6))"));
      st.bind(1, row.id).bind(2, row.project_id).bind(3, row.updated_at).bind(4, row.json);
      if (row.turn_count) st.bind(5, *row.turn_count);
      // In an insert ?6 is itself the new mark, so it is bound only for an automation run; a plain
      // conversation tied to an item gets NULL. In a replace ?6 is only compared with the old
      // mark, so it is bound whatever `row.mark` says, and a replace can keep a mark but never
      // create one.
      if (row.work_item &&
          (how == SessionWrite::replace || row.mark == SessionMark::automation_run))
        st.bind(6, *row.work_item);
      VOK_TRY(run(st));
    }
    return {};
  });
}

StoreResult<TurnRow> turn_row(std::string_view session_id, std::uint32_t index, const Value& turn) {
  const Value clean = scrubbed(turn);
  std::string json = VOK_TRY(encode(clean));
  // The lengths are measured after scrubbing, so they match the stored text: input "hi" and answer
  // "there" give 2 + 5 = 7, and a turn whose answer is null counts its input alone.
  return TurnRow{std::string(session_id), index, std::move(json),
                 string_member_len(clean, "input") + string_member_len(clean, "answer")};
}

StoreResult<void> write_turn(sqlite::Database& db, const TurnRow& row, TurnWrite how) {
  return immediate(db, [&]() -> StoreResult<void> {
    // A replace deletes the old row and inserts another, which gets a new rowid; the upsert
    // changes text and length inside the existing row and keeps its rowid.
    auto st = VOK_TRY(prepare(db, how == TurnWrite::replace
                                      ? "INSERT OR REPLACE INTO session_turns(session_id,idx,json,"
                                        "text_len) VALUES(?1,?2,?3,?4)"
                                      : "INSERT INTO session_turns(session_id,idx,json,text_len) "
                                        "VALUES(?1,?2,?3,?4) ON CONFLICT(session_id,idx) DO UPDATE "
                                        "SET json=excluded.json,text_len=excluded.text_len"));
    st.bind(1, row.session_id).bind(2, row.index).bind(3, row.json).bind(4, row.text_len);
    return run(st);
  });
}

// Neither scrubs nor encodes, so it cannot fail and returns a plain row. The caller must hand in
// text that is already scrubbed; record_row does so before it calls this.
RecordRow encoded_record_row(std::string_view kind, std::string_view id, std::string_view scope,
                             std::string updated_at, std::string json) {
  return RecordRow{std::string(kind), std::string(id), std::string(scope), std::move(updated_at),
                   std::move(json)};
}

StoreResult<RecordRow> record_row(std::string_view kind, std::string_view id,
                                  std::string_view scope, std::string updated_at,
                                  const Value& value) {
  std::string json = VOK_TRY(encode(scrubbed(value)));
  return encoded_record_row(kind, id, scope, std::move(updated_at), std::move(json));
}

namespace {

// All four statements give ?1 to ?5 the same meaning, which lets write_record bind once for any of
// them. A new form must keep that numbering.
std::string_view record_statement(RecordWrite how) {
  switch (how) {
    case RecordWrite::insert:
      return "INSERT INTO records(kind,id,scope,updated_at,json) VALUES(?1,?2,?3,?4,?5)";
    case RecordWrite::replace:
      return "INSERT OR REPLACE INTO records(kind,id,scope,updated_at,json) "
             "VALUES(?1,?2,?3,?4,?5)";
    // The conflict branch leaves out `scope`: a record stored in scope "a" and written again with
    // scope "b" takes the new time and JSON but stays in "a".
    case RecordWrite::keep_scope:
      return "INSERT INTO records(kind,id,scope,updated_at,json) VALUES(?1,?2,?3,?4,?5) "
             "ON CONFLICT(kind,id) DO UPDATE SET updated_at=excluded.updated_at,"
             "json=excluded.json";
    // When the stored scope differs, the WHERE turns the conflict into no change at all, and the
    // write still succeeds. A caller that must know whether the record was written has to look at
    // the connection's change count.
    case RecordWrite::same_scope:
      return "INSERT INTO records(kind,id,scope,updated_at,json) VALUES(?1,?2,?3,?4,?5) "
             "ON CONFLICT(kind,id) DO UPDATE SET updated_at=excluded.updated_at,"
             "json=excluded.json WHERE records.scope=excluded.scope";
  }
  return {};
}

}  // namespace

StoreResult<void> write_record(sqlite::Database& db, const RecordRow& row, RecordWrite how) {
  auto st = VOK_TRY(prepare(db, record_statement(how)));
  st.bind(1, row.kind).bind(2, row.id).bind(3, row.scope).bind(4, row.updated_at);
  // `row` belongs to the caller and outlives the local statement, so the text stays in place until
  // the run below has finished.
  st.bind_held(5, row.json);
  return run(st);
}

// `at` is stored as it comes, so the caller passes a text already made by row_time; only the value
// is scrubbed and encoded here.
StoreResult<EventRow> event_row(std::string_view stream, std::string at, const Value& value) {
  std::string json = VOK_TRY(encode(scrubbed(value)));
  return EventRow{std::string(stream), std::move(at), std::move(json)};
}

StoreResult<std::int64_t> append_event(sqlite::Database& db, const EventRow& row) {
  auto st = VOK_TRY(prepare(db, "INSERT INTO events(stream,at,json) VALUES(?1,?2,?3)"));
  st.bind(1, row.stream).bind(2, row.at).bind(3, row.json);
  VOK_TRY(run(st));
  // `seq` is the table's INTEGER PRIMARY KEY, hence the rowid itself. It is read straight after
  // the insert, since a later insert on this connection would replace it; a failed insert has
  // already returned above.
  return db.last_insert_rowid();
}

}  // namespace vok_store::rows
