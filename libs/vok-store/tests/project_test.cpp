// Projects, artifacts, notes and checkpoints: names, locations and resolution.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "store_access.hpp"
#include "vok_store/project_listing.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;
using vok_core::Project;
using vok_core::time::DateTime;

Project project(std::string name, std::int64_t at) {
  Project p = Project::create(name, "t");
  p.created_at = DateTime{1700000000 + at, 0, 0};
  return p;
}

TEST(Projects, TopLevelNamesAreUniqueButChildNamesAreFree) {
  TempDir dir;
  Store s = open_store(dir.path());
  Project a = project("Research", 1);
  ASSERT_TRUE(s.projects().put(a));
  auto clash = s.projects().put(project("Research", 2));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "a project with that name already exists");
  Project child = project("Research", 3);
  child.parent = a.id;
  EXPECT_TRUE(s.projects().put(child));
  Project renamed = a;
  renamed.name = "Other";
  EXPECT_TRUE(s.projects().put(renamed));
  EXPECT_TRUE(s.projects().put(renamed));  // keeps its own name
}

TEST(Projects, ResavingUnderAnUnchangedNameIgnoresAnExistingDuplicate) {
  TempDir dir;
  Store s = open_store(dir.path());
  Project a = project("Research", 1);
  Project b = project("Other", 2);
  ASSERT_TRUE(s.projects().put(a));
  ASSERT_TRUE(s.projects().put(b));
  // A second top-level "Research", as data from before the name rule may hold.
  ASSERT_EQ(run_sql(dir.path() / "meta.db",
                    "UPDATE projects SET json=json_set(json,'$.name','Research') "
                    "WHERE id='" +
                        b.id.str() + "'"),
            "");
  auto same = s.projects().put(a);
  EXPECT_TRUE(same) << same.error().message();
  Project retargeted = a;
  retargeted.target = "elsewhere";
  auto changed = s.projects().put(retargeted);
  EXPECT_TRUE(changed) << changed.error().message();
  EXPECT_EQ((*s.projects().get(a.id.str()))->target, "elsewhere");
  auto duplicate = **s.projects().get(b.id.str());
  EXPECT_TRUE(s.projects().put(duplicate));
  // A project taking the name anew still conflicts.
  Project c = project("Third", 3);
  ASSERT_TRUE(s.projects().put(c));
  c.name = "Research";
  auto clash = s.projects().put(c);
  EXPECT_TRUE(!clash && clash.error().is<StoreError::ProjectNameConflict>());
  EXPECT_EQ((*s.projects().get(c.id.str()))->name, "Third");
}

TEST(Projects, MovingAProjectNeedsTheFence) {
  TempDir dir;
  Store s = open_store(dir.path());
  Project p = project("P", 1);
  ASSERT_TRUE(s.projects().put(p));
  auto fence = s.try_workspace_fence();
  ASSERT_TRUE(fence);
  Project moved = p;
  moved.workspace = "/work/p";
  auto busy = s.projects().put(moved);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "project storage is busy; try again");
  EXPECT_FALSE((*s.projects().get(p.id.str()))->workspace);
  fence = StoreResult<vok_os::fs::File>(vok_os::fs::File());  // release
  EXPECT_TRUE(s.projects().put(moved));
  EXPECT_EQ((*s.projects().get(p.id.str()))->workspace, "/work/p");
}

// Another writer moves the project in the gap between put_project's own read of the stored
// project and its conditional write. The seam: a profile trace on the store's connection,
// which SQLite calls as that read's statement ends, moves the row through a second
// connection (the store's own is busy inside the call).
struct MoveAfterRead {
  fs::path db;
  std::string id;
  bool done = false;
};

int move_after_read(unsigned, void* ctx, void* stmt, void*) {
  auto* m = static_cast<MoveAfterRead*>(ctx);
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (m->done || std::string_view(sql) != "SELECT json FROM projects WHERE id=?1") return 0;
  m->done = true;
  EXPECT_EQ(
      run_sql(m->db,
              "UPDATE projects SET json=json_set(json,'$.workspace','/elsewhere') WHERE id='" +
                  m->id + "'"),
      "");
  return 0;
}

TEST(Projects, AMoveByAnotherWriterAfterTheReadIsReportedNotOverwritten) {
  TempDir dir;
  Store s = open_store(dir.path());
  Project p = project("P", 1);
  p.workspace = "/work/p";
  ASSERT_TRUE(s.projects().put(p));
  MoveAfterRead move{dir.path() / "meta.db", p.id.str()};
  sqlite3* handle = StoreAccess::connection(s).lock().db().handle();
  auto put_while_moved = [&](const Project& saved) {
    move.done = false;
    sqlite3_trace_v2(handle, SQLITE_TRACE_PROFILE, move_after_read, &move);
    auto result = s.projects().put(saved);
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    return result;
  };

  Project renamed = p;  // same location as read: no fence, so the write is conditional
  renamed.name = "Renamed";
  auto r = put_while_moved(renamed);
  ASSERT_TRUE(move.done);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StoreError::ProjectLocationChanged>());
  EXPECT_EQ(r.error().message(), "project location changed; reload and try again");
  auto stored = **s.projects().get(p.id.str());
  EXPECT_EQ(stored.name, "P");
  EXPECT_EQ(stored.workspace, "/elsewhere");

  // A save that itself changes the location takes the fence and is written, whatever
  // location was stored in between.
  Project moved = p;
  moved.workspace = "/work/q";
  auto w = put_while_moved(moved);
  ASSERT_TRUE(move.done);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ((**s.projects().get(p.id.str())).workspace, "/work/q");
}

TEST(Projects, ResolveByPrefixOrNameNewestFirst) {
  TempDir dir;
  Store s = open_store(dir.path());
  Project old = project("alpha", 1);
  Project young = project("beta", 2);
  ASSERT_TRUE(s.projects().put(old));
  ASSERT_TRUE(s.projects().put(young));
  EXPECT_EQ((*s.projects().resolve(old.id.str().substr(0, 8)))->id, old.id);
  EXPECT_EQ((*s.projects().resolve("beta"))->id, young.id);
  EXPECT_FALSE(*s.projects().resolve("nothing-like-this"));
  auto list = *s.projects().list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, young.id);
}

// A listing of some projects is the whole listing with the others taken out: newest first,
// projects of one creation time in the order they were written (also one written again, which
// keeps its row), whatever order the ids are asked in; an id not stored and a row that does
// not read are left out.
TEST(Projects, AListingOfSomeIsTheWholeListingWithTheOthersTakenOut) {
  TempDir dir;
  Store s = open_store(dir.path());
  std::vector<Project> made;
  for (std::int64_t at : {3, 1, 2, 2, 5, 2, 1, 4, 2}) {
    made.push_back(project("p" + std::to_string(made.size()), at));
    ASSERT_TRUE(s.projects().put(made.back()));
  }
  ASSERT_TRUE(s.projects().put(made[2]));  // the same row, written again
  ASSERT_EQ(run_sql(dir.path() / "meta.db",
                    "INSERT INTO projects(id, created_at, json) VALUES('bad', "
                    "'2023-11-14T22:13:22Z', '{not json')"),
            "");
  auto ids_of = [](const std::vector<Project>& projects) {
    std::vector<std::string> out;
    for (const auto& p : projects) out.push_back(p.id.str());
    return out;
  };
  const std::vector<std::string> whole = ids_of(*s.projects().list());
  ASSERT_EQ(whole.size(), made.size());
  const std::vector<std::vector<std::size_t>> asked = {
      {}, {0}, {8, 5, 3, 2}, {6, 1, 4, 7, 0, 2, 3, 5, 8}, {2, 2, 5}, {1, 6}};
  for (const auto& picks : asked) {
    std::vector<std::string> ids{"missing", "bad"};
    for (std::size_t i : picks) ids.push_back(made[i].id.str());
    std::vector<std::string> expected;
    for (const auto& id : whole)
      if (std::ranges::find(ids, id) != ids.end()) expected.push_back(id);
    const auto some = projects_among(s, ids);
    ASSERT_TRUE(some) << some.error().message();
    EXPECT_EQ(ids_of(*some), expected) << picks.size() << " asked";
  }
  EXPECT_TRUE(projects_among(s, {})->empty());
}

TEST(Projects, ResolvingTakesTheNewestMatchOfNameOrIdPrefix) {
  TempDir dir;
  Store s = open_store(dir.path());
  Project root = project("root", 0);
  ASSERT_TRUE(s.projects().put(root));
  // Child names are free, so two projects may share one.
  Project older = project("dup", 1);
  Project newer = project("dup", 2);
  older.parent = newer.parent = root.id;
  ASSERT_TRUE(s.projects().put(newer));
  ASSERT_TRUE(s.projects().put(older));
  EXPECT_EQ((*s.projects().resolve("dup"))->id, newer.id);

  // Names and id prefixes are tried together: the newer project wins either way.
  Project named = project("abc", 3);
  Project prefixed = project("x", 4);
  prefixed.id = vok_core::ProjectId(std::string("abc-1234"));
  Project prefixed_old = project("y", 5);
  prefixed_old.id = vok_core::ProjectId(std::string("def-1234"));
  Project named_new = project("def", 6);
  for (const auto& p : {named, prefixed, prefixed_old, named_new}) ASSERT_TRUE(s.projects().put(p));
  EXPECT_EQ((*s.projects().resolve("abc"))->id, prefixed.id);
  EXPECT_EQ((*s.projects().resolve("def"))->id, named_new.id);
}

// Resolving finds what the first match in the whole listing is: newest first, one creation
// time in the order written, a row that is not JSON or does not read as a project passed over.
TEST(Projects, ResolvingTakesWhatTheListingShowsFirst) {
  TempDir dir;
  Store s = open_store(dir.path());
  Project root = project("root", 0);
  ASSERT_TRUE(s.projects().put(root));
  std::vector<Project> made;
  for (const auto& [name, at] : std::vector<std::pair<std::string, std::int64_t>>{
           {"same", 2}, {"same", 2}, {"other", 2}, {"same", 1}, {"late", 9}, {"ab", 3}}) {
    Project p = project(name, at);
    p.parent = root.id;
    made.push_back(p);
    ASSERT_TRUE(s.projects().put(p));
  }
  ASSERT_TRUE(s.projects().put(made[1]));  // written again: it keeps its row
  // The newest rows of all: one not JSON, one JSON that is no project; both named as matches.
  ASSERT_EQ(run_sql(dir.path() / "meta.db",
                    "INSERT INTO projects(id, created_at, json) VALUES"
                    "('same-bad', '2030-01-01T00:00:00Z', '{not json'),"
                    "('late-odd', '2030-01-01T00:00:00Z', '{\"name\":\"late\"}')"),
            "");
  const auto whole = *s.projects().list();
  const auto first_match = [&](std::string_view text) -> std::optional<std::string> {
    for (const Project& p : whole)
      if (p.name == text || std::string_view(p.id.str()).starts_with(text)) return p.id.str();
    return std::nullopt;
  };
  const std::vector<std::string> asked = {
      "same",           "other",   "late", "ab", "root", "nothing", made[3].id.str().substr(0, 6),
      made[1].id.str(), "same-bad"};
  for (const std::string& text : asked) {
    const auto found = s.projects().resolve(text);
    ASSERT_TRUE(found) << text << ": " << found.error().message();
    const std::optional<std::string> id = *found ? std::optional((*found)->id.str()) : std::nullopt;
    EXPECT_EQ(id, first_match(text)) << text;
  }
  EXPECT_EQ((*s.projects().resolve("same"))->id, made[0].id);
}

TEST(Projects, ArtifactsAreReadByProjectAndId) {
  TempDir dir;
  Store s = open_store(dir.path());
  auto a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes("a"),
                                      vok_core::ArtifactKind::Fixed::Text, "notes.md", 1,
                                      vok_core::Provenance{});
  a.created_at = DateTime{1700000000, 0, 0};
  ASSERT_TRUE(s.projects().put_artifact("p", a));
  EXPECT_EQ(*s.projects().get_artifact("p", a.id.str()), a);
  EXPECT_FALSE(*s.projects().get_artifact("q", a.id.str()));
  EXPECT_FALSE(
      *s.projects().get_artifact("p", a.id.str().substr(0, 12)));  // no prefix matching here
  auto renamed = a;
  renamed.name = "renamed.md";
  ASSERT_TRUE(s.projects().put_artifact("p", renamed));
  EXPECT_EQ(*s.projects().get_artifact("p", a.id.str()), renamed);
  EXPECT_EQ(s.projects().list_artifacts("p")->size(), 1u);
}

TEST(Projects, ArtifactsResolveAndStatsSum) {
  TempDir dir;
  Store s = open_store(dir.path());
  EXPECT_EQ(*s.projects().stats("p"), ProjectStats{});
  auto a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes("a"),
                                      vok_core::ArtifactKind::Fixed::Text, "notes.md", 1,
                                      vok_core::Provenance{});
  a.created_at = DateTime{1700000000, 0, 0};
  auto b = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes("b"),
                                      vok_core::ArtifactKind::Fixed::Json, "data.json", 1,
                                      vok_core::Provenance{});
  b.created_at = DateTime{1700000001, 0, 0};
  ASSERT_TRUE(s.projects().put_artifact("p", a));
  ASSERT_TRUE(s.projects().put_artifact("p", b));
  EXPECT_EQ((*s.projects().resolve_artifact("p", a.id.str().substr(0, 12)))->id, a.id);
  EXPECT_EQ((*s.projects().resolve_artifact("p", "data.json"))->id, b.id);
  EXPECT_FALSE(*s.projects().resolve_artifact("q", "data.json"));
  EXPECT_EQ(s.projects().list_artifacts("p")->front().id, b.id);
  EXPECT_EQ(s.projects().stats("p")->artifacts, 2);
}

// The figures are read from indexes alone (their rows hold the calls' and cards' texts): the
// planner's plan for each of their queries.
TEST(Projects, StatsAreCountedFromIndexesWithoutReadingTheRows) {
  TempDir dir;
  Store s = open_store(dir.path());
  for (const std::string sql :
       {"SELECT COUNT(*), COALESCE(SUM(output_len), 0) FROM invocations WHERE project_id='p'",
        "SELECT COUNT(*), COALESCE(SUM(text_len), 0) FROM evidence_cards WHERE project_id='p'",
        "SELECT COUNT(*) FROM artifacts WHERE project_id='p'"}) {
    std::string plan;
    for (const auto& row : query(dir.path() / "meta.db", "EXPLAIN QUERY PLAN " + sql))
      plan += row + "\n";
    EXPECT_NE(plan.find("USING COVERING INDEX"), std::string::npos) << sql << "\n" << plan;
  }
}

TEST(Projects, NotesAreScrubbedAndCheckpointsReplaced) {
  TempDir dir;
  Store s = open_store(dir.path());
  auto note = vok_core::Note::create(vok_core::project::NoteKind::Finding,
                                     "key is sk-abcdefghijklmnopqrstuvwxyz012345",
                                     vok_core::project::Author::Agent);
  ASSERT_TRUE(s.projects().put_note("p", note));
  EXPECT_EQ(note.body, "key is sk-abcdefghijklmnopqrstuvwxyz012345");  // caller's copy unchanged
  ASSERT_TRUE(s.projects().put_checkpoint("p", Value{{"step", 1}}));
  ASSERT_TRUE(s.projects().put_checkpoint("p", Value{{"step", 2}}));
  auto notes = query(dir.path() / "meta.db", "SELECT kind, json FROM notes");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "finding");
  EXPECT_NE(notes[1].find("key is [redacted]"), std::string::npos) << notes[1];
  auto checkpoints = query(dir.path() / "meta.db", "SELECT json FROM checkpoints");
  EXPECT_EQ(checkpoints, std::vector<std::string>{"{\"step\":2}"});
}

}  // namespace
