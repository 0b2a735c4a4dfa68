// The stored forms the conversation handle and turn recording share: scrubbed JSON of
// records and turns, mode normalisation, pending-result keys and the checked execution
// project.
#include "session_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::session::detail {

namespace json = vok_core::json;

// Prepares session records and turns for storage and settles which project a conversation's work
// runs in. The scrub overloads change their argument in place, while record_value scrubs a copy,
// so the caller's record keeps its own texts. execution_project reads the store in a transaction
// and returns an error, not the record's own project, when a scope fails its checks.
std::string pending_key(std::string_view session_id, std::uint32_t index) {
  return fmt::format("{}/{}", session_id, index);
}

void normalise_mode(SessionRecord& record) {
  if (record.execution_mode_revision == 0) record.execution_mode = vok_core::ExecutionMode::Manual;
}

void scrub(SessionRecord& record) {
  record.title = vok_store::scrub::scrub(record.title);
  for (auto& gist : record.gists) gist = vok_store::scrub::scrub(gist);
}

void scrub(Turn& turn) {
  turn.input = vok_store::scrub::scrub(turn.input);
  turn.answer = vok_store::scrub::scrub(turn.answer);
  for (auto& message : turn.steered) message = vok_store::scrub::scrub(message);
  if (turn.error) turn.error = vok_store::scrub::scrub(*turn.error);
  if (turn.goal) {
    turn.goal->request = vok_store::scrub::scrub(turn.goal->request);
    for (auto& message : turn.goal->follow_ups) message = vok_store::scrub::scrub(message);
  }
}

Result<json::Value> record_value(const SessionRecord& record) {
  SessionRecord copy = record;
  scrub(copy);
  return VOK_TRY(json::to_value(copy));
}

Result<vok_core::ProjectId> execution_project(const vok_store::Store& store,
                                              const SessionRecord& record) {
  // Without a scope the store is not touched at all.
  if (!record.execution_scope) return record.project;
  const vok_core::ProjectId& scope = *record.execution_scope;
  // The transaction is opened on the conversation's own project, not on the scope, because the tie
  // is looked up among that project's records.
  return store.records().transact(
      record.project.str(),
      [&](vok_store::records::RecordTransaction& tx) -> Result<vok_core::ProjectId> {
        // This check comes first: if it fails, its error is returned and the tie is never read.
        VOK_TRY(tx.executions().check_project(scope.str()));
        const auto tie = VOK_TRY(tx.get_record(kScopeKind, scope.str()));
        if (!tie)
          return std::unexpected(
              AgentError::not_allowed("the conversation's work context is unavailable"));
        // The pointer returned points into tie, so it must not outlive this lambda's call. A
        // missing member and one that is not a string both give null.
        const auto text_of = [&](const char* key) -> const json::Value* {
          const auto it = tie->find(key);  // end() for a value that is not an object
          return it != tie->end() && it->is_string() ? &*it : nullptr;
        };
        const json::Value* session = text_of("session");
        const json::Value* work = text_of("work");
        // Both halves must match, and an absent value on either side counts as a mismatch. A
        // record with a scope but no work item is therefore refused, even when the session
        // matches.
        const bool ours = session && *session == record.id.str() && work && record.work_item &&
                          *work == *record.work_item;
        if (!ours)
          return std::unexpected(AgentError::not_allowed(
              "the conversation's work context belongs to another work item"));
        return scope;
      });
}

}  // namespace vok_runtime::session::detail
