// Execution records: a transaction scoped to a project may also reach that project's direct
// children (the execution projects of tracked work), to create them and their conversations
// and to read their conversations, turns, invocations and artifacts. Exactly one level: a
// grandchild counts as another project. Permission failures come before anything is read
// or written.
#include <nlohmann/json.hpp>

#include "connection.hpp"
#include "row.hpp"
#include "rows.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_store::records {

namespace {

using vok_os::IoErrorKind;

// The same error answers for a project that does not exist and for one outside the scope, so the
// caller cannot tell which it was.
StoreError not_this_execution() {
  return StoreError::io(IoErrorKind::permission_denied, "execution belongs to another project");
}

}  // namespace

// The scope's own id passes without a query; any other id needs a stored row whose parent is the
// scope. With scope A, B under A and C under B, B passes, but C is refused because its parent is
// B.
StoreResult<void> RecordTransaction::Executions::check_project(std::string_view project_id) {
  if (project_id == tx_.scope_) return {};
  auto st =
      VOK_TRY(prepare(tx_.db_, "SELECT json_extract(json,'$.parent') FROM projects WHERE id=?1"));
  st.bind(1, project_id);
  // The order matters: columns can be read only after a step that found a row, and a top-level
  // project has a null parent, which must be refused before its text is compared.
  if (!VOK_TRY(step(st)) || st.is_null(0) || st.text(0) != tx_.scope_)
    return std::unexpected(not_this_execution());
  return {};
}

// The new project has no row yet for check_project to look up, so the parent is taken from the
// value itself. The scope must be named as parent directly.
StoreResult<void> RecordTransaction::Executions::create_project(const vok_core::Project& project) {
  if (!project.parent || project.parent->str() != tx_.scope_)
    return std::unexpected(
        StoreError::io(IoErrorKind::permission_denied, "an execution project needs this parent"));
  return rows::insert_project(tx_.db_, VOK_TRY(rows::project_row(project)));
}

StoreResult<void> RecordTransaction::Executions::create_session(std::string_view id,
                                                                const Value& value,
                                                                SessionMark mark) {
  // A value that is not an object gets end() here and fails the first test below, so the iterator
  // is dereferenced only when the field exists.
  const auto project = value.is_object() ? value.find("project") : value.end();
  if (!value.is_object() || project == value.end() || !project->is_string())
    return std::unexpected(
        StoreError::io(IoErrorKind::invalid_input, "an execution conversation needs a project"));
  const std::string project_id = project->get<std::string>();
  VOK_TRY(check_project(project_id));
  // The row's project_id comes from the value's own "project" field, so the column and the JSON
  // name the same project, the one just checked.
  const auto row = VOK_TRY(rows::session_row(id, project_id, VOK_TRY(tx_.now_text()), value, mark));
  return rows::write_session(tx_.db_, row, rows::SessionWrite::insert);
}

// The owner is known only from the row, so the row is fetched first, but its JSON is decoded only
// once the owner has passed. An unknown id gives an empty optional, not a permission error.
StoreResult<std::optional<Value>> RecordTransaction::Executions::session(std::string_view id) {
  auto st = VOK_TRY(prepare(tx_.db_, "SELECT project_id,json FROM sessions WHERE id=?1"));
  st.bind(1, id);
  if (!VOK_TRY(step(st))) return std::optional<Value>();
  VOK_TRY(check_project(std::string(st.text(0))));
  return std::optional<Value>(VOK_TRY(decode<Value>(st.text(1))));
}

// Turns are looked up by conversation alone, so reading the session first is what applies the
// project check. A missing conversation is a not_found error, while a missing turn in an existing
// one is an empty optional.
StoreResult<std::optional<Value>> RecordTransaction::Executions::turn(std::string_view id,
                                                                      std::uint32_t index) {
  if (!VOK_TRY(session(id)))
    return std::unexpected(
        StoreError::io(IoErrorKind::not_found, "the execution conversation was deleted"));
  auto st =
      VOK_TRY(prepare(tx_.db_, "SELECT json FROM session_turns WHERE session_id=?1 AND idx=?2"));
  st.bind(1, id).bind(2, index);
  return one<Value>(st);
}

StoreResult<std::optional<vok_core::Artifact>> RecordTransaction::Executions::artifact(
    std::string_view project_id, std::string_view artifact_id) {
  VOK_TRY(check_project(project_id));
  // The id is matched within the checked project, so an artifact held by another project comes
  // back as absent.
  auto st = VOK_TRY(prepare(tx_.db_, "SELECT json FROM artifacts WHERE project_id=?1 AND id=?2"));
  st.bind(1, project_id).bind(2, artifact_id);
  return one<vok_core::Artifact>(st);
}

StoreResult<std::optional<vok_core::Invocation>> RecordTransaction::Executions::invocation(
    std::string_view project_id, std::string_view invocation_id) {
  VOK_TRY(check_project(project_id));
  auto st = VOK_TRY(prepare(tx_.db_, "SELECT json FROM invocations WHERE project_id=?1 AND id=?2"));
  st.bind(1, project_id).bind(2, invocation_id);
  return one<vok_core::Invocation>(st);
}

// Oldest first, with id settling equal creation times. An invocation with no "work" field extracts
// as NULL, which equals no text, so it is left out.
StoreResult<std::vector<vok_core::Invocation>> RecordTransaction::Executions::invocations(
    std::string_view project_id, std::string_view work) {
  VOK_TRY(check_project(project_id));
  auto st = VOK_TRY(prepare(tx_.db_,
                            "SELECT json FROM invocations WHERE project_id=?1 AND "
                            "json_extract(json,'$.work')=?2 ORDER BY created_at,id"));
  st.bind(1, project_id).bind(2, work);
  return all<vok_core::Invocation>(st);
}

}  // namespace vok_store::records
