// Workspace folders, the containment rule of project paths, artifacts from bytes, the
// pictures of calls and the store's blobs as a BlobResolver, on real stores and folders.
#include "vok_runtime/workspace/workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_runtime/workspace/artifacts.hpp"
#include "vok_runtime/workspace/pictures.hpp"
#include "vok_runtime/workspace/store_blobs.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_core::ArtifactKind;
using vok_core::Project;
using vok_runtime::AgentError;
using namespace vok_runtime::workspace;

// The store opens inside dir, so dir must be declared first: members are built in this order and
// destroyed in reverse, which ends the store while dir still exists.
struct WorkspaceTest : ::testing::Test {
  vok_test::TempDir dir;
  vok_store::Store store = vok_test::open_store(dir / "store");

  Project stored(Project p) {
    EXPECT_TRUE(store.projects().put(p).has_value());
    return p;
  }
  fs::path default_folder(const std::string& id) { return dir / "store" / "workspaces" / id; }
};

TEST_F(WorkspaceTest, AnUnknownIdGetsItsDefaultFolderCreated) {
  // This id is never stored, which shows that a well-formed id is enough to get a folder.
  const std::string id = vok_core::ProjectId::create().str();
  auto folder = workspace_dir(store, id);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, default_folder(id));
  EXPECT_TRUE(fs::is_directory(*folder));
}

TEST_F(WorkspaceTest, AnIdThatIsNotOnePlainComponentNamesNoFolder) {
  // A given id, and a stored parent id, that would lead out of the workspaces folder.
  Project child = Project::create("child", "t");
  // The child's own id is plain; it's the walk to the parent that meets the bad one. So the check
  // has to cover ids found on the way, not just the one passed in.
  child.parent = vok_core::ProjectId("../../escaped");
  stored(child);
  for (const std::string& id : {std::string("../outside"), std::string(".."), std::string("a/b"),
                                std::string(""), child.id.str()}) {
    auto folder = workspace_dir(store, id);
    ASSERT_FALSE(folder.has_value()) << id;
    EXPECT_TRUE(folder.error().is<AgentError::ProjectNotFound>()) << folder.error();
  }
  EXPECT_FALSE(fs::exists(dir / "outside"));
  // From store/workspaces, the stored parent id would resolve to this place.
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  EXPECT_FALSE(fs::exists(dir / "store" / "escaped"));
}

TEST_F(WorkspaceTest, AProjectSharesTheFolderOfItsNearestAncestorWithOne) {
  vok_test::TempDir own;
  Project top = Project::create("top", "t");
  top.workspace = own.path().string();
  stored(top);
  Project middle = stored(Project::create("middle", "t").with_parent(top.id));
  Project child = stored(Project::create("child", "t").with_parent(middle.id));
  // The walk passes middle, which has no folder either, and takes the one set on top.
  EXPECT_EQ(workspace_dir(store, child.id.str()).value(), own.path());

  // Without any folder of its own up the chain: the topmost project's default folder.
  Project root = stored(Project::create("root", "t"));
  Project leaf = stored(Project::create("leaf", "t").with_parent(root.id));
  EXPECT_EQ(workspace_dir(store, leaf.id.str()).value(), default_folder(root.id.str()));
}

TEST_F(WorkspaceTest, TheParentWalkStopsAfterEightLinks) {
  // p0 -> p1 -> ... -> p9, none with a folder: the walk ends at p8.
  std::vector<Project> chain(10);
  // Built from the far end, because a project needs its parent's id before it is stored.
  for (int i = 9; i >= 0; --i) {
    chain[i] = Project::create("p", "t");
    if (i < 9) chain[i].parent = chain[i + 1].id;
    stored(chain[i]);
  }
  // Eight links from p0 end at p8, and its default folder is used although p8 has a parent too.
  // The cap also ends the walk if parents form a ring.
  EXPECT_EQ(workspace_dir(store, chain[0].id.str()).value(), default_folder(chain[8].id.str()));
}

TEST_F(WorkspaceTest, AChildWhoseFolderIsGoneFailsATopLevelOneIsMadeAgain) {
  Project top = Project::create("top", "t");
  top.workspace = (dir / "gone-top").string();
  stored(top);
  Project child = Project::create("child", "t").with_parent(top.id);
  child.workspace = (dir / "gone-child").string();
  stored(child);

  // A child's missing folder is an error, not a reason to create it or to fall back to the
  // parent's. The same gap in a project without a parent is filled by creating the folder.
  auto failed = workspace_dir(store, child.id.str());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "io: " + (dir / "gone-child").string() + " is not there");
  EXPECT_EQ(workspace_dir(store, top.id.str()).value(), dir / "gone-top");
  EXPECT_TRUE(fs::is_directory(dir / "gone-top"));
}

TEST_F(WorkspaceTest, SetWorkspaceStoresTheCanonicalFolder) {
  Project p = stored(Project::create("p", "t"));
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  auto updated = set_workspace(store, p.id.str(), dir / "link");
  ASSERT_TRUE(updated.has_value()) << updated.error();
  // The expected path is resolved too, since the temp folder may itself lie behind a link.
  const std::string canonical = fs::canonical(dir / "real").string();
  EXPECT_EQ(updated->workspace, canonical);
  // Read back from the store, so the change is known to be saved and not just returned.
  EXPECT_EQ(store.projects().get(p.id.str()).value()->workspace, canonical);

  auto not_folder = set_workspace(store, p.id.str(), dir / "missing");
  EXPECT_EQ(not_folder.error().message(), "io: " + (dir / "missing").string() + " is not a folder");
  auto unknown = set_workspace(store, "no-such-project", dir / "real");
  EXPECT_EQ(unknown.error().message(), "project not found: no-such-project");

  auto made = create_project(store, "new", "target");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(store.projects().get(made->id.str()).value(), *made);
}

TEST_F(WorkspaceTest, ProjectFileContainsPaths) {
  vok_test::TempDir ws;
  ws.write("src/main.c", "int main;");
  ws.write(".hidden/x", "x");
  vok_test::TempDir elsewhere;
  // Both links sit inside the project, and what counts is where they lead: a path through out
  // leaves the folder and is refused, one through in stays and is accepted.
  fs::create_symlink(elsewhere.path(), ws / "out");
  fs::create_symlink(ws / "src", ws / "in");
  const fs::path root = fs::canonical(ws.path());

  struct Case {
    std::string path;
    bool accepted;
  };
  // A path needn't exist, and a dot further inside it is fine, but a leading dot is refused, and
  // so is a path that climbs out. The last case gives its length so that the string keeps its zero
  // byte and doesn't end at the first letter.
  const std::vector<Case> cases = {
      {"src/main.c", true},
      {"src/./main.c", true},
      {".hidden/x", true},
      {"new/dir/file", true},
      {"in/main.c", true},
      {"/etc/hosts", false},
      {"./x", false},
      {"../x", false},
      {"src/../../x", false},
      {"", false},
      {"out/x", false},
      {"out", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto file = project_file(ws.path(), c.path);
    EXPECT_EQ(file.has_value(), c.accepted) << c.path;
    if (c.accepted && file) {
      // The folder is canonical but the rest stays as written: in/main.c is not turned into
      // src/main.c.
      EXPECT_EQ(*file, root / c.path);
    }
    if (!c.accepted && !file) {
      EXPECT_EQ(file.error().message(), "io: `" + c.path + "` is outside the project folder");
    }
  }
}

TEST_F(WorkspaceTest, SameBytesKeepOneIdAndTheLaterRowWins) {
  const std::string project = vok_core::ProjectId::create().str();
  auto first = ingest_bytes(store, project, "a.txt", ArtifactKind::Fixed::Text, "hello words",
                            vok_core::artifact::Ingested{"a.txt"});
  auto second = keep_bytes(store, project, "b.md", ArtifactKind::other("markdown"), "hello words",
                           vok_core::artifact::Ingested{"b.md"});
  ASSERT_TRUE(first && second);
  // The id is the hash of the bytes alone, so the new name and kind don't change it.
  EXPECT_EQ(first->id.str(), vok_core::hash::blake3_hex("hello words"));
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(first->meta, nullptr);
  // The project has one row for this id, and the second call has replaced its name and kind.
  auto row = store.projects().get_artifact(project, first->id.str()).value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->name, "b.md");
  EXPECT_EQ(row->kind, ArtifactKind::other("markdown"));
  EXPECT_EQ(row->size, 11u);
}

TEST_F(WorkspaceTest, OnlyTextLikeKindsAreIndexed) {
  const std::string project = vok_core::ProjectId::create().str();
  ASSERT_TRUE(ingest_bytes(store, project, "n.txt", ArtifactKind::Fixed::Text, "zebra notes",
                           vok_core::artifact::Ingested{"n.txt"}));
  ASSERT_TRUE(ingest_bytes(store, project, "i.png", ArtifactKind::Fixed::Image, "zebra pixels",
                           vok_core::artifact::Ingested{"i.png"}));
  // keep_bytes stores without indexing, even for the text kind that ingest_bytes indexes above.
  ASSERT_TRUE(keep_bytes(store, project, "k.txt", ArtifactKind::Fixed::Text, "zebra kept",
                         vok_core::artifact::Ingested{"k.txt"}));
  // Checked first, so that an index that can't be used isn't mistaken for a document that wasn't
  // indexed.
  ASSERT_TRUE(store.text_index().available());
  auto hits = store.text_index().search(project, "zebra", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].name, "n.txt");
}

vok_tools::Picture png(std::string bytes) {
  return {"image/png", std::make_shared<const std::string>(std::move(bytes))};
}

TEST(Pictures, TakeMovesTheFirstPictureAmongTheTwelveRecent) {
  Pictures pictures;
  EXPECT_TRUE(pictures.take("none").empty());
  EXPECT_FALSE(pictures.picture("none").has_value());

  pictures.file("call-0", {png("zero"), png("zero-b")});
  // Taking hands over both pictures and empties the call's entry, yet the first of them can still
  // be looked up through picture afterwards.
  auto taken = pictures.take("call-0");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_TRUE(pictures.take("call-0").empty());
  // The inv: prefix is stripped even when it is there twice.
  auto found = pictures.picture("inv:inv:call-0");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->data, taken[0].data);  // shared, not copied

  // Twelve more calls make thirteen, one over the limit, so call-0 falls out and call-1 is now the
  // oldest one kept.
  for (int i = 1; i <= 12; ++i) {
    pictures.file("call-" + std::to_string(i), {png(std::to_string(i))});
    (void)pictures.take("call-" + std::to_string(i));  // only its effect on `picture` matters
  }
  EXPECT_FALSE(pictures.picture("call-0").has_value());
  EXPECT_EQ(*pictures.picture("call-1")->data, "1");
  EXPECT_EQ(*pictures.picture("inv:call-12")->data, "12");
}

TEST_F(WorkspaceTest, StoreBlobsLooksUpOnlyContentAddresses) {
  auto shared = std::make_shared<vok_store::Store>(vok_test::open_store(dir / "blobs"));
  StoreBlobs blobs(shared);
  auto id = shared->blobs().put("blob bytes").value();
  EXPECT_EQ(blobs.path(id.str()), dir / "blobs" / "objects" / id.str());
  EXPECT_EQ(blobs.read(id.str()).value(), "blob bytes");

  // This has the form of a content address, 64 hex digits, but no blob was stored under it. It
  // tells a missing blob apart from names that aren't addresses at all, such as the two with a
  // slash below.
  const std::string absent(64, 'a');
  EXPECT_FALSE(blobs.path(absent).has_value());
  EXPECT_FALSE(blobs.path("../meta.db").has_value());
  EXPECT_FALSE(blobs.path("objects/" + id.str()).has_value());
  auto missing = blobs.read(absent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<vok_tools::AdapterError::ArtifactNotFound>());
  EXPECT_EQ(missing.error().message(),
            "artifact not found: " + absent + ": io: No such file or directory (os error 2)");
}

}  // namespace
