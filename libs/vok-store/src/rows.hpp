// The one writer of each table whose rows more than one operation writes: projects,
// artifacts, invocations, sessions, session turns, typed records and events. The handle's own
// operations, record transactions, guarded writes and output publication all make their
// rows here, so the columns a row takes from its record (key columns, time texts, stored
// lengths, the JSON text) are derived in one place and every row of a table agrees with
// every other.
//
// A row is made first (encoding, scrubbing, measuring: no database access), so callers can
// make it before they take the connection lock, and written afterwards on the locked
// connection. How a write meets an existing row with the same key is the caller's choice
// among the forms its table offers; each form is one fixed statement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sqlite/database.hpp"
#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/project.hpp"
#include "vok_store/error.hpp"
#include "vok_store/session_mark.hpp"

namespace vok_store::rows {

using vok_core::json::Value;

// ---- credentials ----
//
// Every free text a row keeps passes the scrubber here, once, as its row is made: whatever a
// caller hands in, no credential reaches the database in the clear. Keys the store looks rows
// up by (ids, kinds, scopes, an invocation's action, work and fingerprint) are kept as given.
// Scrubbing is idempotent, so a guard that compares a stored row with what a caller holds
// compares the scrubbed forms of both.

// Every string inside the value scrubbed, at any depth.
Value scrubbed(Value value);
// The invocation with its free texts scrubbed: input, output, command, error, narration and
// the effect's message.
vok_core::Invocation scrubbed(vok_core::Invocation invocation);

// ---- projects(id, created_at, json) ----

struct ProjectRow {
  std::string id;
  std::string created_at;
  std::string json;
};
StoreResult<ProjectRow> project_row(const vok_core::Project& project);
// A new project; an existing id fails with the database's constraint error.
StoreResult<void> insert_project(sqlite::Database& db, const ProjectRow& row);

// ---- artifacts(project_id, id, kind, name, created_at, json) ----

struct ArtifactRow {
  std::string project_id;
  std::string id;
  std::string kind;
  std::string name;
  std::string created_at;
  std::string json;
};
StoreResult<ArtifactRow> artifact_row(std::string_view project_id,
                                      const vok_core::Artifact& artifact);
// The same row with the artifact's JSON text already made (a publication embeds the text
// it writes, so the row must hold exactly those bytes).
StoreResult<ArtifactRow> artifact_row(std::string_view project_id,
                                      const vok_core::Artifact& artifact, std::string json);
enum class ArtifactWrite : std::uint8_t {
  replace,  // INSERT OR REPLACE: the artifact as given
  keep,     // INSERT OR IGNORE: an artifact already entered stays as it is
};
StoreResult<void> write_artifact(sqlite::Database& db, const ArtifactRow& row, ArtifactWrite how);

// ---- invocations(project_id, id, action, status, created_at, json, output_len, has_effect) ----

struct InvocationRow {
  std::string project_id;
  std::string id;
  std::string action;
  std::string status;
  std::string created_at;
  std::string json;
  // The byte length of the compact output: counted, not written out a second time.
  std::int64_t output_len = 0;
  // Whether the record holds an effect: indexed, so the answer check finds the few calls
  // with one without reading every cited record's (possibly large) text.
  std::int64_t has_effect = 0;
};
StoreResult<InvocationRow> invocation_row(std::string_view project_id,
                                          const vok_core::Invocation& invocation);
// The same row with the record's JSON text and output length already made (a publication
// embeds the text it writes, so the row must hold exactly those bytes).
StoreResult<InvocationRow> invocation_row(std::string_view project_id,
                                          const vok_core::Invocation& invocation, std::string json,
                                          std::int64_t output_len);
enum class InvocationWrite : std::uint8_t {
  insert,   // a new call; an existing key fails with the constraint error
  replace,  // INSERT OR REPLACE: the whole row anew
  update,   // status, JSON, output length and effect of the row with this key; no row, no change
};
StoreResult<void> write_invocation(sqlite::Database& db, const InvocationRow& row,
                                   InvocationWrite how);
// Status, JSON, output length and effect of the row with this key, only while it still has
// the status `observed_status` ("running", or "pending_approval" for a change whose asking
// process died) and exactly the text `observed_json`: true when it changed.
StoreResult<bool> settle_running_invocation(sqlite::Database& db, const InvocationRow& row,
                                            std::string_view observed_json,
                                            std::string_view observed_status = "running");

// ---- sessions(id, project_id, updated_at, json, turn_count, run_item) ----

struct SessionRow {
  std::string id;
  std::string project_id;
  std::string updated_at;
  std::string json;
  std::optional<std::int64_t> turn_count;  // the record's `turn_count` when it is an integer
  std::optional<std::string> work_item;    // the record's `work_item` when it is a string
  SessionMark mark = SessionMark::none;    // what a new row is made for (insert only)
};
StoreResult<SessionRow> session_row(std::string_view id, std::string_view project_id,
                                    std::string updated_at, const Value& session,
                                    SessionMark mark = SessionMark::none);
enum class SessionWrite : std::uint8_t {
  insert,   // a new conversation; an existing id fails with the constraint error
  replace,  // INSERT OR REPLACE: the whole row anew (a new rowid)
  update,   // the time and JSON of the row with this id and project; no row, no change
};
// `run_item` (the mark of an automation run's conversation: the work item it is bound to) is
// set by an insert marked `automation_run` whose record is bound to an item; a replace or an
// update keeps the row's mark only while the record stays bound to that same item.
// Writes the row in one transaction, or in a savepoint of the one open.
StoreResult<void> write_session(sqlite::Database& db, const SessionRow& row, SessionWrite how);

// ---- session_turns(session_id, idx, json, text_len) ----

struct TurnRow {
  std::string session_id;
  std::uint32_t index = 0;
  std::string json;
  std::int64_t text_len = 0;
};
// The turn with every text scrubbed of credentials, its text and its stored length: the
// bytes of the scrubbed `input` and `answer` when they are strings.
StoreResult<TurnRow> turn_row(std::string_view session_id, std::uint32_t index, const Value& turn);
enum class TurnWrite : std::uint8_t {
  replace,  // INSERT OR REPLACE
  update,   // insert, or replace the existing row's text and length in place
};
// Writes the row as write_session does.
StoreResult<void> write_turn(sqlite::Database& db, const TurnRow& row, TurnWrite how);

// ---- records(kind, id, scope, updated_at, json) ----

struct RecordRow {
  std::string kind;
  std::string id;
  std::string scope;
  std::string updated_at;
  std::string json;
};
// A record with its JSON text already made (guarded writes scrub and encode within their
// limits).
RecordRow encoded_record_row(std::string_view kind, std::string_view id, std::string_view scope,
                             std::string updated_at, std::string json);
StoreResult<RecordRow> record_row(std::string_view kind, std::string_view id,
                                  std::string_view scope, std::string updated_at,
                                  const Value& value);
enum class RecordWrite : std::uint8_t {
  insert,      // a new record; an existing kind and id fails with the constraint error
  replace,     // INSERT OR REPLACE: the record, in its scope, whatever was stored
  keep_scope,  // insert, or give the existing record new time and JSON in its own scope
  same_scope,  // insert, or replace time and JSON only of a record of the same scope
};
StoreResult<void> write_record(sqlite::Database& db, const RecordRow& row, RecordWrite how);

// ---- events(seq, stream, at, json) ----

struct EventRow {
  std::string stream;
  std::string at;
  std::string json;
};
StoreResult<EventRow> event_row(std::string_view stream, std::string at, const Value& value);
// Appends the event and gives its sequence number, read on the same locked connection.
StoreResult<std::int64_t> append_event(sqlite::Database& db, const EventRow& row);

}  // namespace vok_store::rows
