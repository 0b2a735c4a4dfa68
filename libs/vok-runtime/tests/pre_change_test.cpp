// Pre-change copies, produced artifacts and restores on a real store and workspace folder.
#include "vok_runtime/workspace/pre_change.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_core::ArtifactKind;
using vok_runtime::AgentError;
using vok_tools::ProducedArtifact;
using namespace vok_runtime::workspace;

// Names every ".rs" file source code.
class RustSniffer final : public vok_core::artifact::Sniffer {
 public:
  // Only the name is looked at; the content argument is ignored. Returning nullopt leaves the kind
  // to be settled without this sniffer, which is how data.json can still come out as Json below.
  std::optional<ArtifactKind> sniff(std::string_view name, std::string_view) const override {
    if (name.ends_with(".rs")) return ArtifactKind(ArtifactKind::Fixed::Source);
    return std::nullopt;
  }
};

// Store and workspace sit in separate temporary folders, so store files never show up when a test
// lists the workspace. Member order matters: `store` opens a folder inside `dir`, so `dir` has to
// be declared first, and it is then destroyed after the store.
struct PreChangeTest : ::testing::Test {
  vok_test::TempDir dir;
  vok_store::Store store = vok_test::open_store(dir / "store");
  vok_test::TempDir ws;
  std::string project;
  std::vector<std::shared_ptr<const vok_core::artifact::Sniffer>> sniffers = {
      std::make_shared<RustSniffer>()};

  // Runs before each test. Later calls pass only the project id, and paths such as "src/lib.rs"
  // resolve against the workspace set here. If setting it fails, GoogleTest skips the test body.
  void SetUp() override {
    auto p = create_project(store, "p", "t").value();
    project = p.id.str();
    ASSERT_TRUE(set_workspace(store, project, ws.path()).has_value());
  }
  // Counts the artifacts listed for this project, not the blobs in the store.
  std::size_t artifact_count() { return store.projects().list_artifacts(project).value().size(); }
  // An artifact without meta gives the text "null", which the produced-artifact test relies on.
  std::string meta_text(const vok_core::Artifact& a) { return vok_core::json::dump(a.meta); }
};

TEST_F(PreChangeTest, KeepBeforeCopiesAFileAsItIsNow) {
  ws.write("src/lib.rs", "fn main() {}");
  // The result has two layers: the outer one tells success from failure, the inner one whether
  // there was a file to copy. Both are checked before `**kept` takes the artifact out.
  auto kept = keep_before(store, sniffers, project, "src/lib.rs");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  ASSERT_TRUE(kept->has_value());
  const auto& a = **kept;
  // The id is the BLAKE3 hash of the content, so equal content gets an equal id whatever its path.
  // The undo and duplicate checks further down build on this.
  EXPECT_EQ(a.id.str(), vok_core::hash::blake3_hex("fn main() {}"));
  // The name is just the last path component; the full path lives in the provenance and in the
  // meta.
  EXPECT_EQ(a.name, "lib.rs");
  EXPECT_EQ(a.kind, ArtifactKind(ArtifactKind::Fixed::Source));
  EXPECT_EQ(a.size, 12u);
  EXPECT_EQ(a.provenance, vok_core::Provenance(vok_core::artifact::Ingested{"src/lib.rs"}));
  EXPECT_EQ(meta_text(a), R"({"path":"src/lib.rs","before":true})");
  EXPECT_EQ(store.projects().get_artifact(project, a.id.str()).value(), a);
  EXPECT_EQ(store.blobs().read(a.id.str()).value(), "fn main() {}");

  // RustSniffer passes on this name, and the leading space does not keep the file from being
  // recognised as Json.
  ws.write("data.json", " [1, 2]");
  EXPECT_EQ((*keep_before(store, sniffers, project, "data.json").value()).kind,
            ArtifactKind(ArtifactKind::Fixed::Json));
}

TEST_F(PreChangeTest, KeepBeforeOfNoFileStoresNothing) {
  // Neither the folder nor the file exists. That counts as success with an empty inner value, so a
  // caller about to create a file can tell "nothing to keep" from an error.
  auto none = keep_before(store, sniffers, project, "missing/file.txt");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(artifact_count(), 0u);
}

TEST_F(PreChangeTest, PathsOutsideTheWorkspaceAreRefused) {
  vok_test::TempDir elsewhere;
  elsewhere.write("secret", "s");
  // A link inside the workspace that leads out of it, so "out/secret" looks harmless as text and
  // is refused only if links are taken into account.
  fs::create_symlink(elsewhere.path(), ws / "out");
  // The empty path and "./x" are refused too, although neither climbs out. "a/../../x" goes down
  // one folder and up two, ending beside the workspace.
  for (const std::string path : {"../x", "/etc/hosts", "./x", "", "out/secret", "a/../../x"}) {
    auto kept = keep_before(store, sniffers, project, path);
    ASSERT_FALSE(kept.has_value()) << path;
    EXPECT_EQ(kept.error().message(), "io: `" + path + "` is outside the project folder");
  }
  EXPECT_EQ(artifact_count(), 0u);
}

TEST_F(PreChangeTest, LinksInsideTheWorkspaceAreNotFollowedEither) {
  // A link that stays inside passes the path check, and a dangling one leads nowhere yet;
  // neither is followed by the reads and writes, so neither can be swapped to lead out.
  ws.write("real/file.txt", "inside");
  // Link and target are both inside the workspace, so only the refusal to follow links can stop
  // the read below.
  fs::create_symlink(ws / "real", ws / "alias");
  vok_test::TempDir elsewhere;
  // The target does not exist yet. A write that followed this link would create "planted" in the
  // other folder.
  fs::create_symlink(elsewhere / "planted", ws / "dangling");

  auto through_folder = keep_before(store, sniffers, project, "alias/file.txt");
  ASSERT_FALSE(through_folder.has_value());
  EXPECT_TRUE(through_folder.error().is<AgentError::Io>()) << through_folder.error();

  // Blob and artifact are put together by hand to get a stored artifact whose path names the link.
  // The size 11 is the byte length of "new content".
  auto blob = store.blobs().put("new content").value();
  auto a = vok_core::Artifact::create(blob, ArtifactKind::Fixed::Text, "dangling", 11,
                                      vok_core::artifact::Ingested{"dangling"});
  // The "path" entry of the meta is where the restore writes to, so it has to be set before the
  // artifact is stored.
  a.meta = vok_core::json::Value::object();
  (*a.meta)["path"] = "dangling";
  ASSERT_TRUE(store.projects().put_artifact(project, a).has_value());
  auto restored = restore_file(store, sniffers, project, blob.str());
  ASSERT_FALSE(restored.has_value());
  EXPECT_TRUE(restored.error().is<AgentError::Io>()) << restored.error();
  EXPECT_FALSE(fs::exists(elsewhere / "planted"));
  // The link itself must survive as well: renaming a finished file over it would leave "planted"
  // absent yet still replace the link.
  EXPECT_TRUE(fs::is_symlink(ws / "dangling"));
}

TEST_F(PreChangeTest, RestoreWritesBackAndCanBeUndone) {
  ws.write("notes/a.txt", "version 1");
  auto v1 = keep_before(store, sniffers, project, "notes/a.txt").value().value();
  // Removes the folder too, so the restore has to create "notes" again before it can write the
  // file.
  fs::remove_all(ws / "notes");

  // A deleted file comes back, folders included, with nothing to undo.
  auto first = restore_file(store, sniffers, project, v1.id.str());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(vok_test::read_file(ws / "notes/a.txt"), "version 1");
  EXPECT_EQ(*vok_core::json::to_text(*first), R"({"path":"notes/a.txt","undo":null})");

  ws.write("notes/a.txt", "version 2");
  auto second = restore_file(store, sniffers, project, v1.id.str());
  ASSERT_TRUE(second.has_value()) << second.error();
  // Version 2 was on disk when the restore ran, so it was copied into the store first, and `undo`
  // is the id of that copy.
  ASSERT_TRUE(second->undo.has_value());
  EXPECT_EQ(store.blobs().read(second->undo->str()).value(), "version 2");
  EXPECT_EQ(vok_test::read_file(ws / "notes/a.txt"), "version 1");

  // Undoing the restore brings version 2 back, and keeps version 1 for undo in turn.
  auto undone = restore_file(store, sniffers, project, second->undo->str());
  ASSERT_TRUE(undone.has_value()) << undone.error();
  EXPECT_EQ(vok_test::read_file(ws / "notes/a.txt"), "version 2");
  // The undo replaced "version 1" on disk. Its copy has the same content as the first one, hence
  // the same id.
  EXPECT_EQ(undone->undo, v1.id);
  // The copy a restore makes carries the same meta as one from keep_before. Its path is what
  // allows an undo id to be passed straight back to restore_file.
  EXPECT_EQ(meta_text(store.projects().get_artifact(project, second->undo->str()).value().value()),
            R"({"path":"notes/a.txt","before":true})");

  // No temporary file stays behind.
  for (const auto& entry : fs::directory_iterator(ws / "notes"))
    EXPECT_EQ(entry.path().filename(), "a.txt");
}

TEST_F(PreChangeTest, RestoreRefusals) {
  // 64 hex digits, the length of a BLAKE3 id, so the lookup fails because nothing has this id and
  // not because of its form.
  const std::string unknown(64, 'e');
  auto missing = restore_file(store, sniffers, project, unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "artifact not found: " + unknown);

  vok_core::Invocation call =
      vok_core::Invocation::create("image.make", vok_core::RiskTier::Read, nullptr);
  // This artifact is given no path with `at`, so it is stored but there is no place in the
  // workspace to restore it to.
  ASSERT_TRUE(keep_produced(store, sniffers, project, call,
                            {ProducedArtifact::bytes(ArtifactKind::Fixed::Image, "cat.png", "png")})
                  .has_value());
  auto no_path = restore_file(store, sniffers, project, call.produced.at(0).str());
  ASSERT_FALSE(no_path.has_value());
  EXPECT_EQ(no_path.error().message(), "io: cat.png is not a file of the project");

  // An artifact whose blob is gone fails with the store's error and writes nothing.
  ws.write("b.txt", "bee");
  auto kept = keep_before(store, sniffers, project, "b.txt").value().value();
  // Deletes the content but leaves the artifact row, so the restore finds the artifact and fails
  // only when it reads the blob.
  fs::remove(dir / "store" / "objects" / kept.id.str());
  // With the file gone from the workspace, anything found there afterwards must have been written
  // by the failed restore.
  fs::remove(ws / "b.txt");
  auto gone = restore_file(store, sniffers, project, kept.id.str());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is<AgentError::Store>()) << gone.error();
  EXPECT_FALSE(fs::exists(ws / "b.txt"));
  // An empty folder also rules out a leftover temporary file under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws.path()), fs::directory_iterator()), 0);
}

TEST_F(PreChangeTest, ProducedArtifactsAreStoredAndListed) {
  vok_core::Invocation call =
      vok_core::Invocation::create("code.run", vok_core::RiskTier::Read, nullptr);
  // Covers how the kind is settled. Blob is open to refinement: main.rs becomes Source through the
  // sniffer, "out" becomes Json and old.txt becomes Text. A definite kind stays, so "bundle"
  // remains an Archive although its content is JSON. The contents all differ, which gives five
  // distinct ids.
  std::vector<ProducedArtifact> produced = {
      ProducedArtifact::bytes(ArtifactKind::Fixed::Blob, "main.rs", "fn f() {}").at("src/main.rs"),
      ProducedArtifact::bytes(ArtifactKind::Fixed::Blob, "out", "{\"a\": 1}"),
      ProducedArtifact::bytes(ArtifactKind::Fixed::Archive, "bundle", "{\"a\": 2}"),
      ProducedArtifact::before(ArtifactKind::Fixed::Blob, "src/old.txt", "quokka before"),
      ProducedArtifact::bytes(ArtifactKind::Fixed::Text, "log.txt", "quokka result"),
  };
  ASSERT_TRUE(keep_produced(store, sniffers, project, call, produced).has_value());
  ASSERT_EQ(call.produced.size(), 5u);

  struct Expect {
    ArtifactKind kind;
    std::string meta;
  };
  const std::vector<Expect> expected = {
      {ArtifactKind::Fixed::Source, R"({"path":"src/main.rs"})"},
      {ArtifactKind::Fixed::Json, "null"},
      {ArtifactKind::Fixed::Archive, "null"},
      {ArtifactKind::Fixed::Text, R"({"path":"src/old.txt","before":true})"},
      {ArtifactKind::Fixed::Text, "null"},
  };
  // `call.produced` keeps the order of the list passed in, so one index serves both.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto a = store.projects().get_artifact(project, call.produced[i].str()).value().value();
    EXPECT_EQ(a.kind, expected[i].kind) << i;
    EXPECT_EQ(meta_text(a), expected[i].meta) << i;
    // Even the pre-change copy names the call as its origin here, whereas keep_before records the
    // path it was read from.
    EXPECT_EQ(a.provenance, vok_core::Provenance(vok_core::artifact::Produced{call.id})) << i;
  }
  // The pre-change copy is not searchable; the produced text is.
  auto hits = store.text_index().search(project, "quokka", 10);
  // Both stored texts contain "quokka" and the limit of 10 leaves room for both, so a single hit
  // means the copy was left out of the index.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].name, "log.txt");
}

TEST_F(PreChangeTest, AFailedStoreEndsTheListKeepingWhatCameBefore) {
  vok_core::Invocation call =
      vok_core::Invocation::create("code.run", vok_core::RiskTier::Read, nullptr);
  // A name that is not UTF-8 cannot be written into the artifact row.
  std::vector<ProducedArtifact> produced = {
      ProducedArtifact::bytes(ArtifactKind::Fixed::Text, "one", "1"),
      ProducedArtifact::bytes(ArtifactKind::Fixed::Text, "t\xffwo", "2"),
      ProducedArtifact::bytes(ArtifactKind::Fixed::Text, "three", "3"),
  };
  auto status = keep_produced(store, sniffers, project, call, produced);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().is<AgentError::Store>()) << status.error();
  // Artifacts are stored one at a time and each id is added to the call on success. The second
  // fails, so the third is never tried, and "one" stays both stored and listed.
  ASSERT_EQ(call.produced.size(), 1u);
  EXPECT_EQ(call.produced[0].str(), vok_core::hash::blake3_hex("1"));
  EXPECT_EQ(artifact_count(), 1u);
}

TEST_F(PreChangeTest, LargeFilesPassInPieces) {
  // Just over 8 MiB of two-byte characters, placed so that characters straddle the pieces.
  std::string text = "x";
  while (text.size() < (8u << 20) + 100000) text += "\xc3\xa9";
  // The text has 8488609 bytes: one "x", then two-byte characters that each start at an odd
  // offset. A cut at any even offset therefore splits a character.
  ws.write("big.txt", text);
  auto kept = keep_before(store, sniffers, project, "big.txt").value().value();
  // Text is the result only if a character split between two pieces is joined again before it is
  // judged.
  EXPECT_EQ(kept.kind, ArtifactKind(ArtifactKind::Fixed::Text));
  EXPECT_EQ(kept.size, text.size());
  EXPECT_EQ(kept.id.str(), vok_core::hash::blake3_hex(text));

  std::string binary = text;
  // Overwrites the second byte of a character with 0xFF, which never occurs in UTF-8. Being five
  // bytes from the end, it is missed by a check that stops early.
  binary[binary.size() - 5] = '\xff';
  ws.write("big.txt", binary);
  auto restored = restore_file(store, sniffers, project, kept.id.str());
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(vok_test::read_file(ws / "big.txt"), text);
  auto undo = store.projects().get_artifact(project, restored->undo->str()).value().value();
  EXPECT_EQ(undo.kind, ArtifactKind(ArtifactKind::Fixed::Binary));
  EXPECT_EQ(store.blobs().read(undo.id.str()).value(), binary);

  // Storing the same large content again keeps the blob file already there.
  const auto blob = dir / "store" / "objects" / kept.id.str();
  struct stat before {};
  ASSERT_EQ(::stat(blob.c_str(), &before), 0);
  ws.write("copy.txt", text);
  EXPECT_EQ(keep_before(store, sniffers, project, "copy.txt").value().value().id, kept.id);
  struct stat after {};
  ASSERT_EQ(::stat(blob.c_str(), &after), 0);
  // The same inode means the blob file was not replaced; writing a new file and renaming it into
  // place would have changed the number.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
