// The confinement rule of paths below a folder, from tables of cases.
#include "vok_os/fs/contained_path.hpp"

#include <gtest/gtest.h>

#include "vok_test/temp_dir.hpp"

namespace vok_os::fs {
namespace {

using namespace std::string_view_literals;

// The two calls answer different questions about one text. Piece::name only means that the text is
// none of the special pieces, while plain_name also refuses a slash, so "a/b" is Piece::name and
// still not plain. Code that did not cut the text at slashes itself has to ask plain_name.
TEST(ContainedPath, PiecesAndPlainNames) {
  struct Case {
    // The rows with a NUL byte need the sv suffix, since a bare literal converts by its length up
    // to the first NUL: "a\0b" would arrive as "a" and count as a plain name.
    std::string_view text;
    Piece piece;
    bool plain;
  } cases[] = {
      {"a", Piece::name, true},
      {"a.txt", Piece::name, true},
      {".hidden", Piece::name, true},
      {"...", Piece::name, true},
      {"..a", Piece::name, true},
      {"a b", Piece::name, true},
      {"a\\..", Piece::name, true},  // a backslash is an ordinary byte here
      {"", Piece::here, false},
      {".", Piece::here, false},
      {"..", Piece::parent, false},
      {"a\0b"sv, Piece::nul, false},
      {"\0"sv, Piece::nul, false},
      {"a/b", Piece::name, false},  // a piece never holds "/"; a name does not either
      {"/", Piece::name, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(piece_of(c.text), c.piece) << c.text;
    EXPECT_EQ(plain_name(c.text), c.plain) << c.text;
  }
}

TEST(ContainedPath, RelativeTextIsReadAsPlainNames) {
  using Names = std::vector<std::string_view>;
  struct Case {
    std::string_view path;
    // The first ".." or NUL piece from the left decides the error: "a\0/../b" gives nul,
    // "a/../b\0" gives parent. A leading slash comes before both, otherwise "//a" would lose its
    // empty pieces and read as the relative name "a".
    std::expected<Names, Leaves> skipped;  // empty and "." pieces skipped
    // In this mode Leaves::here is the weakest reason. "a//../b" has its empty piece before the
    // "..", yet the answer is parent. The empty text counts as one empty piece, so it is refused
    // here but gives an empty list in the other mode.
    std::expected<Names, Leaves> refused;  // empty and "." pieces refused
  } cases[] = {
      {"a/b.txt", Names{"a", "b.txt"}, Names{"a", "b.txt"}},
      {"a", Names{"a"}, Names{"a"}},
      {"", Names{}, std::unexpected(Leaves::here)},
      {".", Names{}, std::unexpected(Leaves::here)},
      {"./a//b/", Names{"a", "b"}, std::unexpected(Leaves::here)},
      {"a/./b", Names{"a", "b"}, std::unexpected(Leaves::here)},
      {".a/..b/...", Names{".a", "..b", "..."}, Names{".a", "..b", "..."}},
      {"..", std::unexpected(Leaves::parent), std::unexpected(Leaves::parent)},
      {"../a", std::unexpected(Leaves::parent), std::unexpected(Leaves::parent)},
      {"a/..", std::unexpected(Leaves::parent), std::unexpected(Leaves::parent)},
      // A ".." that would come back inside is refused all the same.
      {"a/../a/b", std::unexpected(Leaves::parent), std::unexpected(Leaves::parent)},
      {"a//../b", std::unexpected(Leaves::parent), std::unexpected(Leaves::parent)},
      {"/a", std::unexpected(Leaves::absolute), std::unexpected(Leaves::absolute)},
      {"/", std::unexpected(Leaves::absolute), std::unexpected(Leaves::absolute)},
      {"//a", std::unexpected(Leaves::absolute), std::unexpected(Leaves::absolute)},
      {"a/b\0/c"sv, std::unexpected(Leaves::nul), std::unexpected(Leaves::nul)},
      {"a\0/../b"sv, std::unexpected(Leaves::nul), std::unexpected(Leaves::nul)},
      {"a/../b\0"sv, std::unexpected(Leaves::parent), std::unexpected(Leaves::parent)},
  };
  for (const auto& c : cases) {
    // Skipping is the default, so a caller who wants "a//b" refused has to pass
    // HerePieces::refused.
    EXPECT_EQ(contained_names(c.path), c.skipped) << c.path;
    EXPECT_EQ(contained_names(c.path, HerePieces::refused), c.refused) << c.path;
  }
}

// The comparison works on the text alone, as none of these paths has to exist. A ".." is not
// resolved: "/p/../q" counts as below "/p" and yields "..", "q", so is_below alone does not prove
// that a path stays inside.
TEST(ContainedPath, NamesBelowCompareWholeComponents) {
  using Names = std::vector<std::string>;
  struct Case {
    std::filesystem::path root, path;
    // An empty list means that the path is the root itself, while no list means that it is not
    // below the root. is_below is true for the first and false for the second.
    std::optional<Names> names;
  } cases[] = {
      {"/p", "/p", Names{}},
      {"/p", "/p/", Names{}},
      {"/p/", "/p/a/b", Names{"a", "b"}},
      {"/p", "//p///a/./b", Names{"a", "b"}},
      {"/p", "/p/a/../b", Names{"a", "..", "b"}},  // kept for the caller to refuse
      {"/p", "/p/../q", Names{"..", "q"}},
      {"/p", "/pq/a", std::nullopt},  // a prefix of the bytes is not a prefix of the path
      {"/p/a", "/p", std::nullopt},
      {"/p", "/q/p", std::nullopt},
      {"/p", "p/a", std::nullopt},  // a relative path is not below an absolute root
      {"p", "/p/a", std::nullopt},
      {"p", "p/a", Names{"a"}},
      {".", "./a", Names{"a"}},
      {".", "a", Names{"a"}},
      {"/", "/etc/hosts", Names{"etc", "hosts"}},
      {"/", "/", Names{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_below(c.root, c.path), c.names) << c.root << " " << c.path;
    EXPECT_EQ(is_below(c.root, c.path), c.names.has_value()) << c.root << " " << c.path;
  }
}

TEST(ContainedPath, ReachResolvesTheLongestExistingPartThroughLinks) {
  vok_test::TempDir dir;
  dir.write("p/a/file.txt", "x");
  dir.write("outside/o.txt", "x");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "p/out");
  std::filesystem::create_directory_symlink(dir / "p/a", dir / "p/in");
  // The link exists but its target does not, so reach treats the name as missing: it stays at the
  // root and returns "dangling" among the missing names.
  std::filesystem::create_symlink(dir / "nothing", dir / "p/dangling");
  // The expected paths are built from canonical ones because reach answers with links resolved,
  // and the temporary folder may itself lie behind a link.
  const auto root = std::filesystem::canonical(dir / "p");
  const auto outside = std::filesystem::canonical(dir / "outside");
  using Names = std::vector<std::string_view>;
  struct Case {
    Names names;
    std::filesystem::path resolved;
    // These are the names left once the longest existing part is resolved, in order. For "a",
    // "new", "deeper" the walk stops at root/a and leaves "new", "deeper". A name under a regular
    // file is left over in the same way.
    std::vector<std::string> missing;
  } cases[] = {
      {{}, root, {}},
      {{"a", "file.txt"}, root / "a/file.txt", {}},
      {{"a", "new", "deeper"}, root / "a", {"new", "deeper"}},
      {{"in", "file.txt"}, root / "a/file.txt", {}},
      {{"out", "o.txt"}, outside / "o.txt", {}},
      {{"out", "new.txt"}, outside, {"new.txt"}},
      {{"dangling"}, root, {"dangling"}},
      {{"a", "file.txt", "under-a-file"}, root / "a/file.txt", {"under-a-file"}},
  };
  for (const auto& c : cases) {
    const auto got = reach(root, c.names);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->resolved, c.resolved);
    EXPECT_EQ(got->missing, c.missing);
    // Leading outside is not an error for reach, so its caller has to test the resolved path with
    // is_below. Here "p" and "outside" are siblings, so a result is below the root exactly when it
    // does not start with the outside path.
    EXPECT_EQ(is_below(root, got->resolved), !got->resolved.native().starts_with(outside.native()));
  }
  // A root that does not exist is an error, unlike names missing below an existing root.
  EXPECT_FALSE(reach(dir / "missing", Names{"a"}).has_value());
}

TEST(ContainedPath, ReachedBelowNamesWhereLinksBelowTheFolderLead) {
  vok_test::TempDir dir;
  dir.write("p/.git/hooks/sample", "x");
  dir.write("p/.git/config", "x");
  dir.write("outside/o.txt", "x");
  std::filesystem::create_directory_symlink(dir / "p/.git", dir / "p/g");
  // A relative target is resolved from the folder that holds the link, so this one leads to
  // p/.git/hooks.
  std::filesystem::create_directory_symlink(".git/hooks", dir / "p/hooks_link");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "p/out");
  // This takes two links to resolve: cfg leads to g/config, and g leads to .git, which gives
  // ".git", "config".
  std::filesystem::create_symlink("g/config", dir / "p/cfg");
  using Names = std::vector<std::string>;
  struct Case {
    std::string_view text;
    // The names are those of the real location, so a check for ".git" also catches "g/config".
    // There are none when a link leads out, even to a file not there yet, or when the text itself
    // is refused, as "../p/g/config" is although it would come back inside.
    std::optional<Names> names;
  } cases[] = {
      {"plain/new.txt", Names{"plain", "new.txt"}},
      {"./g//config", Names{".git", "config"}},
      {"g/hooks/pre-commit", Names{".git", "hooks", "pre-commit"}},
      {"hooks_link/pre-commit", Names{".git", "hooks", "pre-commit"}},
      {"cfg", Names{".git", "config"}},
      {"", Names{}},
      {"out/o.txt", std::nullopt},
      {"out/new.txt", std::nullopt},
      {"../p/g/config", std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reached_below(dir / "p", c.text), c.names) << c.text;
  EXPECT_FALSE(reached_below(dir / "missing", "a").has_value());
}

}  // namespace
}  // namespace vok_os::fs
