// Folders through descriptors: opens below an open folder that follow no link, listings
// with entry types, interrupted calls made again, descriptors closed on exec.
#include "vok_os/fs/dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "descriptor_count.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_os::fs {
namespace {

namespace stdfs = std::filesystem;

bool closes_on_exec(const File& file) {
  const int flags = ::fcntl(file.fd(), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("root/file.txt", "text");
    dir.write("root/.hidden", "h");
    dir.write("root/sub/inner/deep.txt", "deep");
    stdfs::create_symlink(dir / "root/file.txt", dir / "root/file-link");
    stdfs::create_directory_symlink(dir / "root/sub", dir / "root/sub-link");
    ASSERT_EQ(::mkfifo((dir / "root/fifo").c_str(), 0600), 0);
    root = File::open(dir / "root", O_RDONLY | O_DIRECTORY).value();
  }

  static std::vector<OwnedEntry> sorted(std::vector<OwnedEntry> list) {
    std::ranges::sort(list, {}, &OwnedEntry::name);
    return list;
  }

  vok_test::TempDir dir;
  File root;
};

TEST_F(DirTest, ListsEveryEntryWithItsTypeAndNoDots) {
  const std::vector<OwnedEntry> expected = {
      {".hidden", EntryType::file},  {"fifo", EntryType::other}, {"file-link", EntryType::link},
      {"file.txt", EntryType::file}, {"sub", EntryType::folder}, {"sub-link", EntryType::link},
  };
  EXPECT_EQ(sorted(entries(root).value()), expected);
  // A listing starts at the start, also on a descriptor listed before or a duplicate of it.
  EXPECT_EQ(sorted(entries(root).value()), expected);
  const File again = root.duplicate().value();
  EXPECT_EQ(sorted(entries(again).value()), expected);
  EXPECT_EQ(entries(root, 2).value().size(), 2u);
  EXPECT_TRUE(entries(root, 0).value().empty());
}

TEST_F(DirTest, ListsFoldersLargerThanOneRead) {
  // Long names fill the listing's buffer many times over.
  const std::string stem(200, 'n');
  std::set<std::string> made;
  stdfs::create_directories(dir / "big");
  for (int i = 0; i < 1500; ++i) {
    const std::string name = stem + std::to_string(i);
    std::ofstream(dir / "big" / name).flush();
    made.insert(name);
  }
  const File big = File::open(dir / "big", O_RDONLY | O_DIRECTORY).value();
  std::set<std::string> seen;
  Listing listing(big);
  while (auto entry = listing.next().value()) {
    EXPECT_EQ(entry->name.data()[entry->name.size()], '\0');
    EXPECT_TRUE(seen.insert(std::string(entry->name)).second) << entry->name;
  }
  EXPECT_EQ(seen, made);
  EXPECT_FALSE(listing.next().value().has_value());  // stays at its end
}

TEST_F(DirTest, ListingSomethingNotAFolderFailsOnce) {
  const File file = File::open(dir / "root/file.txt", O_RDONLY).value();
  Listing listing(file);
  const auto first = listing.next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().os_error(), ENOTDIR);
  EXPECT_FALSE(listing.next().value().has_value());
}

TEST_F(DirTest, FollowsNoLinkUnlessAsked) {
  struct Case {
    const char* what;
    IoResult<File> opened;
    std::optional<int> os_error;  // none: opens
  } cases[] = {
      {"folder", open_folder_at(root, "sub"), std::nullopt},
      {"link to a folder", open_folder_at(root, "sub-link"), ENOTDIR},
      {"file as a folder", open_folder_at(root, "file.txt"), ENOTDIR},
      {"file", open_at(root, "file.txt", O_RDONLY), std::nullopt},
      {"link to a file", open_at(root, "file-link", O_RDONLY), ELOOP},
      {"link followed", open_at(root, "file-link", O_RDONLY, 0, Links::followed), std::nullopt},
      {"missing", open_at(root, "nothing", O_RDONLY), ENOENT},
      {"path", open_folder_below(root, "sub/inner"), std::nullopt},
      {"path with empty and dot names", open_folder_below(root, "./sub//inner/"), std::nullopt},
      {"path through a link", open_folder_below(root, "sub-link/inner"), ENOTDIR},
      {"path ending in a link", open_folder_below(root, "sub-link"), ENOTDIR},
      {"path to a file", open_folder_below(root, "sub/inner/deep.txt"), ENOTDIR},
  };
  for (auto& c : cases) {
    if (!c.os_error) {
      ASSERT_TRUE(c.opened.has_value()) << c.what << ": " << c.opened.error();
      EXPECT_TRUE(closes_on_exec(*c.opened)) << c.what;
    } else {
      ASSERT_FALSE(c.opened.has_value()) << c.what;
      EXPECT_EQ(c.opened.error().os_error(), c.os_error) << c.what << ": " << c.opened.error();
    }
  }

  EXPECT_TRUE(S_ISLNK(status_at(root, "sub-link").value().st_mode));
  EXPECT_TRUE(S_ISDIR(status_at(root, "sub-link", Links::followed).value().st_mode));
  EXPECT_EQ(entry_type_at(root, "file-link").value(), EntryType::link);
  EXPECT_EQ(entry_type_at(root, "file-link", Links::followed).value(), EntryType::file);
  EXPECT_EQ(entry_type_at(root, "fifo").value(), EntryType::other);
  EXPECT_EQ(entry_type_at(root, "nothing").error().os_error(), ENOENT);
}

TEST_F(DirTest, TheEmptyPathIsASecondDescriptorOfTheFolder) {
  const File same = open_folder_below(root, "").value();
  EXPECT_NE(same.fd(), root.fd());
  EXPECT_TRUE(closes_on_exec(same));
  EXPECT_EQ(same.status().value().st_ino, root.status().value().st_ino);
  EXPECT_TRUE(closes_on_exec(root.duplicate().value()));
}

TEST_F(DirTest, RefusesANameWithANulByteAndLeavesNothingOpen) {
  const int before = testing::open_descriptor_count();
  const auto nul = open_folder_below(root, std::string_view("sub\0x", 5));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), IoErrorKind::other);
  EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");
  EXPECT_FALSE(open_folder_below(root, "sub/inner/missing/more").has_value());
  EXPECT_EQ(testing::open_descriptor_count(), before);
}

TEST_F(DirTest, OpensNoFolderAboveOrOutsideTheOneItStartsFrom) {
  const int before = testing::open_descriptor_count();
  // "sub/inner/.." would lead back to an existing folder: refused all the same, unopened.
  for (const char* path : {"..", "../", "sub/..", "sub/inner/..", "sub/../sub", "/sub", "/"}) {
    const auto opened = open_folder_below(root, path);
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_EQ(opened.error().kind(), IoErrorKind::permission_denied) << path;
    EXPECT_EQ(opened.error().message(), "invalid file path") << path;
  }
  EXPECT_EQ(testing::open_descriptor_count(), before);
}

TEST_F(DirTest, MakesAFolderOnceOnly) {
  ASSERT_TRUE(make_folder_at(root, "made", 0700).has_value());
  EXPECT_EQ(entry_type_at(root, "made").value(), EntryType::folder);
  EXPECT_EQ(make_folder_at(root, "made", 0700).error().os_error(), EEXIST);
  EXPECT_EQ(make_folder_at(root, "sub-link", 0700).error().os_error(), EEXIST);
}

TEST_F(DirTest, OpensOrMakesAFolderButNeverThroughALink) {
  auto made = open_or_make_folder_at(root, "new");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(closes_on_exec(*made));
  EXPECT_EQ(entry_type_at(root, "new").value(), EntryType::folder);
  EXPECT_TRUE(open_or_make_folder_at(root, "new").has_value());  // there already
  EXPECT_TRUE(open_or_make_folder_at(root, "sub").has_value());
  EXPECT_EQ(open_or_make_folder_at(root, "sub-link").error().os_error(), ENOTDIR);
  EXPECT_EQ(open_or_make_folder_at(root, "file.txt").error().os_error(), ENOTDIR);
  EXPECT_EQ(entry_type_at(root, "sub-link").value(), EntryType::link);
}

TEST_F(DirTest, ReadsAndMakesLinksAndRemovesTreesWithoutFollowingThem) {
  EXPECT_EQ(read_link_at(root, "file-link").value(), (dir / "root/file.txt").string());
  EXPECT_EQ(read_link_at(root, "file.txt").error().os_error(), EINVAL);
  const std::string long_text(1000, 'x');  // longer than the first read
  ASSERT_TRUE(make_link_at(long_text, root, "long-link").has_value());
  EXPECT_EQ(read_link_at(root, "long-link").value(), long_text);
  EXPECT_EQ(make_link_at("elsewhere", root, "long-link").error().os_error(), EEXIST);

  // A tree holding links to what lies outside it: the links go, what they name stays.
  dir.write("outside/kept.txt", "kept");
  dir.write("root/tree/a/b.txt", "b");
  stdfs::create_directory_symlink(dir / "outside", dir / "root/tree/a/out-link");
  stdfs::create_symlink(dir / "outside/kept.txt", dir / "root/tree/file-link");
  ASSERT_EQ(::chmod((dir / "root/tree/a").c_str(), 0), 0);  // locked: given back first
  ASSERT_TRUE(remove_tree_at(root, "tree").has_value());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "root/tree")));
  EXPECT_EQ(vok_test::read_file(dir / "outside/kept.txt"), "kept");
  // A link as the name itself is removed, never what it names; a missing name is fine.
  ASSERT_TRUE(remove_tree_at(root, "sub-link").has_value());
  EXPECT_TRUE(stdfs::exists(dir / "root/sub/inner/deep.txt"));
  EXPECT_TRUE(remove_tree_at(root, "never-there").has_value());
  ASSERT_TRUE(remove_at(root, "file-link").has_value());
  EXPECT_EQ(remove_at(root, "sub").error().os_error(), EISDIR);
  EXPECT_TRUE(stdfs::exists(dir / "root/file.txt"));
}

// A FIFO's open waits for a writer in an interruptible sleep: a signal whose handler does
// not ask for restarts makes the system call fail with EINTR, which open_at must not pass
// on. (A listing's read of a local folder cannot be interrupted this way.)
std::atomic<int> g_signals{0};
extern "C" void count_signal(int) {
  g_signals.fetch_add(1);
}

// The system call a thread of this process is blocked in, or -1 while it runs.
long blocked_in(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;  // "running"
  return number;
}

TEST_F(DirTest, AnOpenInterruptedByASignalIsMadeAgain) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the interrupted openat fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  g_signals = 0;

  std::atomic<pid_t> thread_id{0};
  std::atomic<bool> done{false};
  std::optional<IoResult<File>> opened;
  std::thread reader([&] {
    thread_id = ::gettid();
    opened.emplace(open_at(root, "fifo", O_RDONLY));
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto wait_for = [&](auto condition) {
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  // Waits until the reader sleeps in the open, interrupts it, and waits until it sleeps in
  // the open again (or, were it not made again, has returned).
  ASSERT_TRUE(wait_for([&] { return thread_id != 0 && blocked_in(thread_id) == SYS_openat; }));
  ASSERT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
  ASSERT_TRUE(wait_for([&] { return g_signals > 0; }));
  ASSERT_TRUE(wait_for([&] { return done || blocked_in(thread_id) == SYS_openat; }));
  if (!done) {
    const int writer = ::open((dir / "root/fifo").c_str(), O_WRONLY | O_CLOEXEC);
    reader.join();
    if (writer >= 0) ::close(writer);
  } else {
    reader.join();
  }
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(g_signals, 1);
  ASSERT_TRUE(opened->has_value()) << opened->error();
  EXPECT_TRUE(closes_on_exec(**opened));
}

}  // namespace
}  // namespace vok_os::fs
