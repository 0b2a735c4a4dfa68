// The project copy's manifest and path rules: every path another computer could send that
// leaves the folder is refused, entries of files and links, the listing through git and by
// walking, and the stored manifest.
#include "vok_host/copy/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <unordered_map>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::copy {
namespace {

namespace fs = std::filesystem;

TEST(CopyPaths, PlainRefusesEveryOddOrLeavingPath) {
  struct Case {
    std::string path;
    std::optional<std::string> refusal;
  };
  // A refusal is the reason as text, and nullopt means the path is accepted. Whole parts are
  // judged, not prefixes, so `..a` and `.b` are plain names while `..` and `.` are not. Spaces are
  // refused only at the ends of the path. The bytes c2 85 are a control character in UTF-8; their
  // literal is split so that the `b` after them is not read as part of the hex escape.
  const std::vector<Case> cases = {
      {"", "an empty path"},
      {"/etc/x", "an absolute path"},
      {"c:x", "an absolute path"},
      {"a\\b", "an odd path"},
      {" a", "an odd path"},
      {"a ", "an odd path"},
      {"a//b", "an odd path"},
      {"a/", "an odd path"},
      {"./a", "an odd path"},
      {"a/./b", "an odd path"},
      {"a\tb", "an odd path"},
      {"a\xc2\x85"
       "b",
       "an odd path"},
      {"../a", "the path leads out of the folder (`..`)"},
      {"a/../b", "the path leads out of the folder (`..`)"},
      {"a b/c", std::nullopt},
      {"..a", std::nullopt},
      {"a/.b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.path), c.refusal) << c.path;
}

TEST(CopyPaths, CheckedKeepsGitToTheFirstCopyAndNothingGoesThroughALink) {
  vok_test::TempDir dir;
  // Resolving the root first leaves only the links made below to be judged, not one on the way to
  // the temporary folder.
  const auto root = fs::canonical(dir.path());
  // The last argument says whether this is the first copy.
  EXPECT_TRUE(checked(root, ".git/config", true));
  EXPECT_EQ(checked(root, ".git/config", false).error(),
            "`.git` is taken only with the first copy");
  // A `.git` below the top is refused with the same words even when this is the first copy.
  EXPECT_EQ(checked(root, "sub/.git/config", true).error(),
            "`.git` is taken only with the first copy");
  // Starting in the top `.git` is not enough: a second `.git` further down is refused too.
  EXPECT_EQ(checked(root, ".git/x/.git/y", true).error(),
            "a `.git` folder inside the project is not taken");
  dir.write("file", "x");
  EXPECT_EQ(checked(root, "file/b", false).error(), "`file` is a file here, not a folder");
  fs::create_directory_symlink("/tmp", root / "out");
  EXPECT_EQ(checked(root, "out/b", false).error(),
            "`out` is a link here; nothing is written through a link");
  // Here the link is the last part of the path, not a folder on the way, and it is refused as
  // well.
  fs::create_symlink("/etc/passwd", root / "leak");
  EXPECT_FALSE(checked(root, "leak", false));
  // Folders that do not exist yet are no reason to refuse.
  EXPECT_TRUE(checked(root, "new/deep/file.txt", false));
  EXPECT_FALSE(parents(root, "missing/a"));

  // The target is read from the link's own folder: from `x`, `../y` is `y` in the root, while
  // `../../y` climbs above it. As with `plain`, what comes back is the refusal, so false means
  // accepted.
  EXPECT_FALSE(link_inside(root, "x/l", "../y"));
  for (const std::string& target : std::vector<std::string>{"../../y", "/etc", "", "a\\b"})
    EXPECT_EQ(link_inside(root, "x/l", target), "the link points outside the project") << target;
}

TEST(CopyEntries, FilesAndLinks) {
  vok_test::TempDir dir;
  const auto root = dir.path();
  // The set-user-ID bit is set so that the entry can be seen to drop it: 04755 on disk is recorded
  // as 0755.
  dir.write("a.txt", "hello", 04755);
  ::chmod((root / "a.txt").c_str(), 04755);
  auto e = entry(root, "a.txt");
  // Two layers: the outer one fails on an error, the inner one is empty when there is nothing at
  // the path.
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->size, 5u);
  EXPECT_EQ((*e)->mode, 0755u);
  EXPECT_EQ((*e)->sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_FALSE((*e)->link);
  fs::create_symlink("a.txt", root / "l");
  // The link itself is described, not the file it names, so the size is 0 although `a.txt` holds 5
  // bytes.
  auto l = entry(root, "l");
  ASSERT_TRUE(l && *l);
  EXPECT_EQ((*l)->link, "a.txt");
  EXPECT_EQ((*l)->size, 0u);
  EXPECT_EQ((*l)->mode, 0u);
  EXPECT_FALSE(entry(root, "a.txt/under").value());  // under a file: no entry
  // A missing file is an empty answer, not an error; a path that leaves the folder, below, is an
  // error.
  EXPECT_FALSE(entry(root, "gone").value());
  EXPECT_EQ(entry(root, "../x").error().message(),
            "`../x`: the path leads out of the folder (`..`)");
  // The JSON form: "link" always written; every field may be missing.
  EXPECT_EQ(vok_core::json::dump(*vok_core::json::to_value(**l)).find("\"size\":0,\"mode\":0"), 1u);
  EXPECT_EQ(*vok_core::json::from_value<Entry>(vok_core::json::Value::object()), Entry{});
  // A key the manifest does not know is skipped.
  EXPECT_EQ(*vok_core::json::from_value<Manifest>(vok_core::json::Value{{"other", 1}}), Manifest{});
}

TEST(CopySelection, WalkSkipsBuildFoldersAndGitListsWhatItKeeps) {
  vok_test::TempDir dir;
  const auto root = dir.path();
  dir.write("src/main.c", "int main;");
  dir.write("dist/out.js", "x");
  dir.write("deep/node_modules/m.js", "x");
  // Only folders are skipped by name, so this plain file called `dist` is still listed.
  dir.write("deep/dist", "a file named dist");
  dir.write(".git", "gitdir: nowhere");  // a .git file: git gives nothing, so it is walked
  // What a stopped transfer left behind is never copied; names merely like it are.
  dir.write("src/.vok-copy-812-3.tmp", "half");
  // The leftover above has two numbers, 812 and 3. This name has a letter in place of the first
  // and the next lacks the second, so both are ordinary files.
  dir.write("src/.vok-copy-x-3.tmp", "");
  dir.write("src/.vok-copy-812.tmp", "");
  // Links are listed as links, never followed (a link to a folder is not walked into, a link's
  // size is not counted); a pipe is left out.
  fs::create_directory_symlink(root / "src", root / "to-src");
  fs::create_symlink("main.c", root / "src/again.c");
  ASSERT_EQ(::mkfifo((root / "src/pipe").c_str(), 0600), 0);
  std::unordered_map<std::string, struct stat> stats;
  auto walked = select(root, stats);
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_FALSE(walked->from_git);
  EXPECT_EQ(walked->paths,
            (std::vector<std::string>{"deep/dist", "src/.vok-copy-812.tmp", "src/.vok-copy-x-3.tmp",
                                      "src/again.c", "src/main.c", "to-src"}));
  // 9 bytes of `src/main.c` and 17 of `deep/dist`; the two lookalike files are empty and the links
  // add nothing.
  EXPECT_EQ(walked->bytes, 26u);
  // The status kept for each path is the path's own, as lstat reads it.
  ASSERT_EQ(stats.size(), walked->paths.size());
  for (const auto& path : walked->paths) {
    struct stat st {};
    ASSERT_EQ(::lstat((root / path).c_str(), &st), 0) << path;
    // `src/again.c` is what tells here: a status read through the link would carry the inode of
    // `main.c`.
    EXPECT_EQ(stats.at(path).st_ino, st.st_ino) << path;
    EXPECT_EQ(stats.at(path).st_mode, st.st_mode) << path;
    EXPECT_EQ(stats.at(path).st_size, st.st_size) << path;
  }

  vok_test::TempDir repo;
  const auto r = repo.path();
  const std::string git = "git -C '" + r.string() + "' ";
  // The identity is set in the repository itself, so the commit below works on a computer with no
  // git settings.
  ASSERT_EQ(std::system((git + "init -q && " + git + "config user.email t@t && " + git +
                         "config user.name t")
                            .c_str()),
            0);
  repo.write(".gitignore", "ignored.txt\n");
  repo.write("tracked.txt", "t");
  repo.write("gone.txt", "g");
  // The skipping of build folders belongs to the walk: git tracks this file, so it is listed.
  repo.write("node_modules/kept.js", "k");
  ASSERT_EQ(std::system((git + "add -A && " + git + "commit -qm c").c_str()), 0);
  // Still in git's index but no longer on disk, so the listing has to leave it out.
  fs::remove(r / "gone.txt");
  repo.write("ignored.txt", "i");
  repo.write("untracked.txt", "u");
  auto listed = select(r);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->from_git);
  EXPECT_EQ(listed->paths, (std::vector<std::string>{".gitignore", "node_modules/kept.js",
                                                     "tracked.txt", "untracked.txt"}));
}

TEST(CopyManifest, UpdateRecordsAndForgetsPaths) {
  vok_test::TempDir dir;
  dir.write("a", "1");
  dir.write("b", "2");
  // `.git/x` is not on disk; it adds no entry and does not make the scan fail.
  auto m = scan(dir.path(), {"a", "b", ".git/x"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entries.size(), 2u);
  fs::remove(dir / "b");
  // Updating a path that has gone from disk removes its entry.
  ASSERT_TRUE(m->update(dir.path(), {"b"}));
  EXPECT_EQ(m->entries.size(), 1u);
  // The entry is stored as given, without looking at the disk, where there is no `c`. In the same
  // way nullopt forgets `a` although its file is still there, which leaves `c` alone.
  m->record_choice("c", Entry{.size = 1, .mode = 0644, .sha256 = "x", .link = std::nullopt});
  m->record_choice("a", std::nullopt);
  EXPECT_EQ(m->entries.begin()->first, "c");
}

}  // namespace
}  // namespace vok_host::copy
