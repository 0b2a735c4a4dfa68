// The private directory handle against real folders: names, the store's opening, bounded
// reads, replacement, removal that never follows a link, the usage walk and the identity
// check.
#include "vok_cad/storage/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_cad::storage::Directory;

std::string error_of(const auto& result) {
  return result ? "" : result.error().message();
}

// An open file is read into a buffer of its size, whatever the limit; a file that grew or
// shrank after its status is still read as it is, never more than one byte past the limit.
TEST(CadDirectory, AnOpenFileIsReadAtItsSizeNotAtItsLimit) {
  vok_test::TempDir dir;
  struct Case {
    std::string bytes;
    std::uint64_t size;  // the size its status gave
    std::uint64_t limit;
    std::string read;
  };
  const Case cases[] = {
      {"hello", 5, 1ull << 30, "hello"},              // a large limit
      {"hello", 5, 5, "hello"},                       // exactly the limit
      {"hello world", 5, 1ull << 30, "hello world"},  // grew after its status
      {"hello world", 5, 8, "hello wor"},             // grew past the limit: one byte more tells
      {"hi", 5, 1ull << 30, "hi"},                    // shrank after its status
      {"", 0, 16, ""},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "f";
    {
      const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
      ::close(fd);
    }
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto read = vok_cad::storage::read_open_file(fd, c.size, c.limit);
    ::close(fd);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.read) << c.bytes;
    // The buffer followed the file, not the limit.
    EXPECT_LT(read->capacity(), 1u << 20) << c.bytes;
  }
}

TEST(CadDirectory, NameTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {{"a.b", true}, {".hidden", true}, {"...", true},  {"", false},
                        {".", false},  {"..", false},     {"a/b", false}, {"/", false}};
  for (const auto& c : cases) {
    auto checked = vok_cad::storage::name(c.text);
    EXPECT_EQ(checked.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(error_of(checked), "Invalid CAD storage name") << c.text;
    }
  }
  EXPECT_EQ(error_of(vok_cad::storage::name(std::string("a\0b", 3))),
            "file name contained an unexpected NUL byte");
}

TEST(CadDirectory, RootOpensCreatesAndRefuses) {
  vok_test::TempDir tmp;
  EXPECT_EQ(error_of(Directory::root("/", false)), "Missing CAD store");
  fs::create_directory(tmp / "x");
  EXPECT_EQ(error_of(Directory::root(tmp / "x" / "..", false)), "Invalid CAD store");

  auto made = Directory::root(tmp / "store", true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(vok_test::mode_of(tmp / "store"), 0700);
  EXPECT_EQ(made->path(), fs::canonical(tmp.path()) / "store");
  EXPECT_TRUE(Directory::root(tmp / "store", true));  // present: reused

  fs::create_directory_symlink(tmp / "store", tmp / "link");
  EXPECT_FALSE(Directory::root(tmp / "link", false));  // the target exists, the link fails
  tmp.write("file", "x");
  auto on_file = made->child("..", true);
  EXPECT_EQ(error_of(on_file), "Invalid CAD storage name");
  auto parent = Directory::root(tmp.path(), false);
  ASSERT_TRUE(parent);
  EXPECT_FALSE(parent->child("file", true));  // not a folder, left alone
  EXPECT_EQ(vok_test::read_file(tmp / "file"), "x");
}

TEST(CadDirectory, ChildOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  vok_test::TempDir tmp;
  fs::create_directory(tmp / "other");
  ASSERT_EQ(::chown((tmp / "other").c_str(), 65534, 65534), 0);
  auto dir = Directory::root(tmp.path(), false);
  ASSERT_TRUE(dir);
  EXPECT_EQ(error_of(dir->child("other", false)), "CAD storage has another owner");
}

TEST(CadDirectory, ReadIsBoundedAndRegularOnly) {
  vok_test::TempDir tmp;
  tmp.write("store/exact", std::string(4096, 'a'));
  tmp.write("store/over", std::string(4097, 'a'));
  fs::create_directory(tmp / "store" / "sub");
  fs::create_symlink(tmp / "store" / "exact", tmp / "store" / "link");
  auto dir = Directory::root(tmp / "store", false);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->read("exact", 4096).value_or(""), std::string(4096, 'a'));
  EXPECT_EQ(error_of(dir->read("over", 4096)), "Invalid CAD storage file");
  EXPECT_EQ(error_of(dir->read("sub", 4096)), "Invalid CAD storage file");
  EXPECT_FALSE(dir->read("link", 4096));  // ELOOP: never followed
  EXPECT_TRUE(dir->read("missing", 10).error().not_found());
}

TEST(CadDirectory, WriteReplacesWithOwnerOnlyMode) {
  vok_test::TempDir tmp;
  tmp.write("store/f", "old", 0644);
  auto dir = Directory::root(tmp / "store", false);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->write("f", "new"));
  EXPECT_EQ(vok_test::read_file(tmp / "store" / "f"), "new");
  EXPECT_EQ(vok_test::mode_of(tmp / "store" / "f"), 0600);
  EXPECT_TRUE(dir->unlink("f"));
  EXPECT_TRUE(dir->unlink("f"));  // missing: success
  EXPECT_TRUE(dir->remove_child("nothing"));
}

// `keep` leaves a file that already holds the bytes as it is (the same file, not a new one),
// and replaces one that differs in its bytes, its length or its mode, or is missing.
TEST(CadDirectory, KeepLeavesOnlyAFileThatHoldsTheBytes) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    mode_t mode;
    bool kept;
  };
  const Case cases[] = {
      {"same", "skill", 0600, true},        {"other bytes", "skilL", 0600, false},
      {"longer", "skills", 0600, false},    {"shorter", "skil", 0600, false},
      {"other mode", "skill", 0644, false}, {"missing", std::nullopt, 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vok_test::TempDir tmp;
    fs::create_directory(tmp / "store");
    // A second name of the file before: it still names the file after only when the file
    // was left as it was (a number of a freed inode may come back for the new file).
    if (c.before) {
      tmp.write("store/f", *c.before, c.mode);
      fs::create_hard_link(tmp / "store" / "f", tmp / "store" / "g");
    }
    auto dir = Directory::root(tmp / "store", false);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(dir->keep("f", "skill"));
    EXPECT_EQ(vok_test::read_file(tmp / "store" / "f"), "skill");
    EXPECT_EQ(vok_test::mode_of(tmp / "store" / "f"), 0600);
    EXPECT_EQ(fs::hard_link_count(tmp / "store" / "f"), c.kept ? 2u : 1u);
  }
}

TEST(CadDirectory, RemovalUnlinksLinksAndKeepsTheirTargets) {
  vok_test::TempDir tmp;
  tmp.write("outside/keep", "k");
  tmp.write("store/tree/a/b", "x");
  fs::create_directory_symlink(tmp / "outside", tmp / "store" / "tree" / "a" / "to-outside");
  auto dir = Directory::root(tmp / "store", false);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->remove_child("tree")) << error_of(dir->remove_child("tree"));
  EXPECT_FALSE(fs::exists(tmp / "store" / "tree"));
  EXPECT_EQ(vok_test::read_file(tmp / "outside" / "keep"), "k");
}

TEST(CadDirectory, UsageCountsEntriesAndBytes) {
  vok_test::TempDir tmp;
  tmp.write("store/a", "");
  tmp.write("store/b", "");
  tmp.write("store/c", "");
  auto dir = Directory::root(tmp / "store", false);
  ASSERT_TRUE(dir);
  EXPECT_EQ(error_of(dir->usage(2, 100)), "CAD build exceeded its file limit");
  tmp.write("store/d/e", "12345");
  fs::create_symlink(tmp / "store" / "d" / "e", tmp / "store" / "link");
  const auto counted = dir->usage(10, 100);
  ASSERT_TRUE(counted);
  // a, b, c, d, d/e and the link; the link adds no bytes.
  EXPECT_EQ(counted->first, 6u);
  EXPECT_EQ(counted->second, 5u);
  EXPECT_EQ(error_of(dir->usage(10, 4)), "CAD build exceeded its storage limit");
}

TEST(CadDirectory, CurrentNoticesAReplacedFolder) {
  vok_test::TempDir tmp;
  auto dir = Directory::root(tmp / "store", true);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->current());
  fs::rename(tmp / "store", tmp / "moved");
  fs::create_directory(tmp / "store");
  EXPECT_EQ(error_of(dir->current()), "CAD storage changed. Retry setup");
}

}  // namespace
