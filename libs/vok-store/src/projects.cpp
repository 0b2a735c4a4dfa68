// Projects, artifacts, notes and checkpoints.
//
// put keeps two rules in one conditional statement: a top-level project's name is
// unique among top-level projects (a child's name is free, a project may keep its own
// name), and a project's location (workspace or parent) changes only under the workspace
// fence, so a move made by another handle between this call's read and its write is
// detected (no row changed) instead of overwritten.
#include "vok_store/projects.hpp"

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection.hpp"
#include "row.hpp"
#include "row_time.hpp"
#include "rows.hpp"
#include "store_access.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_store/project_listing.hpp"
#include "vok_store/scrub.hpp"

namespace vok_store {

using vok_core::Artifact;
using vok_core::Project;

namespace {

std::optional<std::string> parent_of(const Project& p) {
  if (!p.parent) return std::nullopt;
  return p.parent->str();
}

bool same_location(const Project& a, const Project& b) {
  return a.workspace == b.workspace && parent_of(a) == parent_of(b);
}

constexpr std::string_view kConditionalPut =
    "INSERT OR REPLACE INTO projects(id, created_at, json) SELECT ?1, ?2, ?3 "
    "WHERE (?4 IS NOT NULL "
    "OR EXISTS(SELECT 1 FROM projects WHERE id=?1 AND json_extract(json,'$.name')=?5 "
    "AND json_extract(json,'$.parent') IS ?4) "
    "OR NOT EXISTS(SELECT 1 FROM projects WHERE id<>?1 AND json_extract(json,'$.parent') IS NULL "
    "AND json_extract(json,'$.name')=?5)) "
    "AND (?6 OR NOT EXISTS(SELECT 1 FROM projects WHERE id=?1 AND "
    "(json_extract(json,'$.workspace') IS NOT ?7 OR json_extract(json,'$.parent') IS NOT ?4)))";

StoreResult<std::optional<Project>> read_project(sqlite::Database& db, std::string_view id) {
  auto st = VOK_TRY(prepare(db, "SELECT json FROM projects WHERE id=?1"));
  st.bind(1, id);
  return one<Project>(st);
}

}  // namespace

StoreResult<std::optional<Project>> ProjectRecords::get(std::string_view id) const {
  auto held = StoreAccess::connection(*store_).lock();
  return read_project(held.db(), id);
}

StoreResult<void> ProjectRecords::put(const Project& project) const {
  const auto stored = VOK_TRY(get(project.id.str()));
  std::optional<vok_os::fs::File> fence;
  if (stored && !same_location(*stored, project))
    fence = VOK_TRY(StoreAccess::try_workspace_fence(*store_));

  const rows::ProjectRow row = VOK_TRY(rows::project_row(project));
  const auto parent = parent_of(project);
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(), kConditionalPut));
  st.bind(1, row.id)
      .bind(2, row.created_at)
      .bind(3, row.json)
      .bind(4, parent)
      .bind(5, project.name)
      .bind(6, fence.has_value())
      .bind(7, project.workspace);
  VOK_TRY(run(st));
  if (held.db().changes() == 1) return {};

  const auto now = VOK_TRY(read_project(held.db(), project.id.str()));
  if (fence || !now) return std::unexpected(StoreError(StoreError::ProjectNameConflict{}));
  if (!same_location(*now, project))
    return std::unexpected(StoreError(StoreError::ProjectLocationChanged{}));
  return std::unexpected(StoreError(StoreError::ProjectNameConflict{}));
}

StoreResult<std::vector<Project>> ProjectRecords::list() const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(), "SELECT json, id FROM projects ORDER BY created_at DESC"));
  return readable<Project>(st,
                           [](std::string_view id) { return "the project " + std::string(id); });
}

StoreResult<std::vector<Project>> projects_among(const Store& store,
                                                 std::span<const std::string> ids) {
  if (ids.empty()) return std::vector<Project>();
  // list()'s sort keeps the rows of one creation time in the table's order (SQLite's sorter
  // is stable over the scan), which the row number spells out here, where the ids' index may
  // give them in another order.
  // An id that is not UTF-8 (never one the store made) matches nothing, rather than throwing.
  const std::string wanted = nlohmann::json(std::vector<std::string>(ids.begin(), ids.end()))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto held = StoreAccess::connection(store).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT json, id FROM projects WHERE id IN (SELECT value FROM "
                            "json_each(?1)) ORDER BY created_at DESC, rowid ASC"));
  st.bind(1, wanted);
  return readable<Project>(st,
                           [](std::string_view id) { return "the project " + std::string(id); });
}

StoreResult<std::optional<Project>> ProjectRecords::resolve(std::string_view text) const {
  if (text.empty()) return std::optional<Project>();  // a prefix of every id names nothing
  // Only the rows that may match are read, in `list`'s order (newest first, one creation time
  // in the table's order, as its sort keeps them): a start resolves its project among however
  // many the runs and teams made without decoding them all. A row that is not JSON is no
  // candidate (its name cannot be read) and one that does not read as a project is left out as
  // `list` leaves it out; the match is checked again on what was read.
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT json, id FROM projects WHERE substr(id, 1, length(?1)) = ?1 "
                            "OR (CASE WHEN json_valid(json) THEN json_extract(json, '$.name') "
                            "END) = ?1 ORDER BY created_at DESC, rowid ASC"));
  st.bind(1, text);
  auto candidates = VOK_TRY(
      readable<Project>(st, [](std::string_view id) { return "the project " + std::string(id); }));
  for (auto& p : candidates) {
    if (p.name == text || std::string_view(p.id.str()).starts_with(text))
      return std::optional<Project>(std::move(p));
  }
  return std::optional<Project>();
}

StoreResult<ProjectStats> ProjectRecords::stats(std::string_view project_id) const {
  auto held = StoreAccess::connection(*store_).lock();
  ProjectStats stats;
  {
    auto st = VOK_TRY(prepare(held.db(),
                              "SELECT COUNT(*), COALESCE(SUM(output_len), 0) FROM "
                              "invocations WHERE project_id=?1"));
    st.bind(1, project_id);
    if (VOK_TRY(step(st))) {
      stats.invocations = st.int64(0);
      stats.invocation_output = st.int64(1);
    }
  }
  {
    auto st = VOK_TRY(prepare(held.db(),
                              "SELECT COUNT(*), COALESCE(SUM(text_len), 0) FROM "
                              "evidence_cards WHERE project_id=?1"));
    st.bind(1, project_id);
    if (VOK_TRY(step(st))) {
      stats.evidence_cards = st.int64(0);
      stats.evidence_text = st.int64(1);
    }
  }
  {
    auto st = VOK_TRY(prepare(held.db(), "SELECT COUNT(*) FROM artifacts WHERE project_id=?1"));
    st.bind(1, project_id);
    if (VOK_TRY(step(st))) stats.artifacts = st.int64(0);
  }
  return stats;
}

StoreResult<std::optional<Artifact>> ProjectRecords::get_artifact(std::string_view project_id,
                                                                  std::string_view id) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(), "SELECT json FROM artifacts WHERE project_id=?1 AND id=?2"));
  st.bind(1, project_id).bind(2, id);
  return one<Artifact>(st);
}

StoreResult<void> ProjectRecords::put_artifact(std::string_view project_id,
                                               const Artifact& artifact) const {
  const rows::ArtifactRow row = VOK_TRY(rows::artifact_row(project_id, artifact));
  auto held = StoreAccess::connection(*store_).lock();
  return rows::write_artifact(held.db(), row, rows::ArtifactWrite::replace);
}

StoreResult<std::vector<Artifact>> ProjectRecords::list_artifacts(
    std::string_view project_id) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(
      held.db(), "SELECT json, id FROM artifacts WHERE project_id=?1 ORDER BY created_at DESC"));
  st.bind(1, project_id);
  return readable<Artifact>(st,
                            [](std::string_view id) { return "the artifact " + std::string(id); });
}

StoreResult<std::optional<Artifact>> ProjectRecords::resolve_artifact(std::string_view project_id,
                                                                      std::string_view text) const {
  if (text.empty()) return std::optional<Artifact>();  // a prefix of every id names nothing
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(
      held.db(),
      "SELECT json FROM artifacts WHERE project_id=?1 AND (id=?2 OR substr(id,1,length(?2))=?2 "
      "OR json_extract(json,'$.name')=?2) ORDER BY created_at DESC LIMIT 1"));
  st.bind(1, project_id).bind(2, text);
  return one<Artifact>(st);
}

StoreResult<void> ProjectRecords::put_note(std::string_view project_id,
                                           const vok_core::Note& note) const {
  auto value = VOK_TRY(vok_core::json::to_value(note));
  scrub::scrub_all(value);
  const std::string json = VOK_TRY(encode(value));
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "INSERT OR REPLACE INTO notes(project_id, id, kind, created_at, json) "
                            "VALUES(?1, ?2, ?3, ?4, ?5)"));
  const std::string created_at = VOK_TRY(row_time(note.created_at));
  st.bind(1, project_id)
      .bind(2, note.id.str())
      .bind(3, vok_core::project::text(note.kind))
      .bind(4, created_at)
      .bind(5, json);
  return run(st);
}

StoreResult<void> ProjectRecords::put_checkpoint(std::string_view project_id,
                                                 const Value& value) const {
  const std::string now = VOK_TRY(StoreAccess::now_text(*store_));
  const std::string json = VOK_TRY(encode(rows::scrubbed(value)));
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "INSERT OR REPLACE INTO checkpoints(project_id, updated_at, "
                            "json) VALUES(?1, ?2, ?3)"));
  st.bind(1, project_id).bind(2, now).bind(3, json);
  return run(st);
}

}  // namespace vok_store
