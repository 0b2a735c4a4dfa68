// The project lock and the project folder's files: identities and lock files refused, a lock
// held elsewhere reported busy, a replaced lock file noticed; candidates staged at the size
// limit, adopted after an interrupted attempt, swapped atomically and observed; bounded reads
// of project files and assets; every crash point of a publication through the fault hook;
// and a publishing process killed (SIGKILL and SIGTERM) at random moments, which never leaves
// a published file that is not one whole version.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atomic/file_calls.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_atomic_test {

namespace atomic = vok_design::atomic;
namespace calls = vok_design::atomic::calls;
using vok_os::fs::File;

// Throws rather than using a gtest assertion, because fatal assertions need a function that
// returns void and this one returns the open folder. O_DIRECTORY makes the open fail when the path
// names something other than a folder.
File open_folder(const std::filesystem::path& path) {
  auto dir = File::open(path, O_RDONLY | O_DIRECTORY);
  if (!dir) throw std::runtime_error(dir.error().message());
  return std::move(*dir);
}

// Success gives the empty string, so one EXPECT_EQ covers both outcomes: comparing with a text
// fails if the call succeeded, and comparing with "" prints the error if it failed. It needs an
// error whose message is a function; lock and exchange errors carry it as a field, so the tests
// read those directly.
std::string message(const auto& r) {
  return r ? std::string() : r.error().message();
}

// Expected texts are built with the library's own errno conversion, so the comparisons don't
// depend on how the platform words an error.
std::string os_text(int e) {
  return vok_os::IoError::from_errno(e).message();
}

// Removes the fault hook when a test ends, however it ends.
struct HookGuard {
  // The hook is asked at each hooked call: returning 0 lets the call go on, returning an errno
  // value makes it fail with that error. A hook may also change files before it returns 0, which
  // is how the tests squeeze another program's action between two steps. Whatever the lambda
  // captures by reference must outlive the guard.
  explicit HookGuard(calls::FaultHook hook) { calls::set_fault_hook(std::move(hook)); }
  ~HookGuard() { calls::set_fault_hook({}); }
};

// ---- the lock ----

TEST(DesignProjectLock, Identities) {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  // Both sides of the length limit are here, 128 characters accepted and 129 refused, next to the
  // empty identity and the two separators that would matter in a file name.
  const std::pair<std::string, bool> cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a.b", false},
      {"a/b", false},
      {"Proj_1-x", true},
  };
  for (const auto& [identity, locked] : cases) {
    auto lock = atomic::try_project_lock(dir, identity);
    EXPECT_EQ(lock.has_value(), locked) << identity;
    if (!lock) {
      // A malformed identity must not look busy: a caller may wait for a busy lock, but no waiting
      // makes this identity valid.
      EXPECT_FALSE(lock.error().is_busy());
      EXPECT_EQ(lock.error().message, "Invalid project identity");
    } else {
      // The lock file's name is the digest of the identity plus ".lock". Later tests rely on this
      // to prepare or replace the file before any lock is taken.
      EXPECT_EQ(lock->file_name(), atomic::hash(identity) + ".lock");
      EXPECT_EQ(vok_test::mode_of(tmp / lock->file_name()), 0600u);
    }
  }
}

TEST(DesignProjectLock, SecondHolderIsBusyUntilRelease) {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  {
    auto first = atomic::try_project_lock(dir, "p1");
    ASSERT_TRUE(first) << first.error().message;
    // An flock lock belongs to the open file and not to the process, so a second attempt from this
    // same process conflicts just as one from another process would.
    auto second = atomic::try_project_lock(dir, "p1");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_busy());
    EXPECT_EQ(second.error(), atomic::LockError::busy());
    EXPECT_TRUE(atomic::try_project_lock(dir, "p2"));  // another identity, another file
    // A moved lock keeps holding; the moved-from one releases nothing.
    atomic::ProjectLock moved = std::move(*first);
    EXPECT_TRUE(atomic::try_project_lock(dir, "p1").error().is_busy());
    EXPECT_TRUE(moved.verify()) << moved.verify().error().message();
  }
  // The block above ended the life of the moved-to lock, the last holder, so the same identity can
  // be locked again at once.
  EXPECT_TRUE(atomic::try_project_lock(dir, "p1"));
}

// Each case starts from an empty lock file with mode 0600 and spoils a single property, so a
// refusal can only come from that property. The owner case gives the file to another user and
// therefore needs the right to do so, as root has.
TEST(DesignProjectLock, LockFilesRefused) {
  struct Case {
    const char* what;
    void (*prepare)(const std::filesystem::path& file);
  };
  const Case cases[] = {
      {"group readable", [](const auto& f) { ::chmod(f.c_str(), 0640); }},
      {"two links",
       [](const auto& f) { std::filesystem::create_hard_link(f, f.string() + ".other"); }},
      {"another owner", [](const auto& f) { ASSERT_EQ(::chown(f.c_str(), 4321, 4321), 0); }},
  };
  for (const auto& c : cases) {
    vok_test::TempDir tmp;
    File dir = open_folder(tmp.path());
    const auto file = tmp / (atomic::hash("p1") + ".lock");
    vok_test::write_file(file, "");
    ::chmod(file.c_str(), 0600);
    c.prepare(file);
    auto lock = atomic::try_project_lock(dir, "p1");
    ASSERT_FALSE(lock) << c.what;
    EXPECT_EQ(lock.error().message, "Invalid project lock") << c.what;
  }
  // A link in the lock file's place is never followed.
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  vok_test::write_file(tmp / "target", "");
  // The target exists and is an ordinary file, so following the link would open it without
  // trouble. ELOOP is the error an open gives when it is told not to follow a final link.
  std::filesystem::create_symlink(tmp / "target", tmp / (atomic::hash("p1") + ".lock"));
  auto lock = atomic::try_project_lock(dir, "p1");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "Cannot open project file: " + os_text(ELOOP));
}

TEST(DesignProjectLock, ReplacedLockFileIsNoticed) {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  auto lock = atomic::try_project_lock(dir, "p1");
  ASSERT_TRUE(lock);
  // The identity is the device and inode pair of the lock file. It is compared below with a
  // separate stat by name, which shows that the held file and the named file are the same one
  // while nothing has been replaced.
  auto before = lock->identity();
  ASSERT_TRUE(before) << before.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / lock->file_name()).c_str(), &st), 0);
  EXPECT_EQ(before->inode, st.st_ino);
  EXPECT_EQ(before->device, static_cast<std::int64_t>(st.st_dev));

  // Made private again after each change, so only the identity differs.
  vok_test::write_file(tmp / "other", "");
  ::chmod((tmp / "other").c_str(), 0600);
  // Renaming over the lock file leaves the held lock on an inode that no longer has this name. The
  // lock itself is still held, but it no longer keeps others out, which is why verify and identity
  // must both fail from here on.
  std::filesystem::rename(tmp / "other", tmp / lock->file_name());
  EXPECT_EQ(message(lock->verify()), "Project lock changed");
  EXPECT_EQ(message(lock->identity()), "Project lock changed");
  // The name now holds a file nobody locked: a new holder gets it.
  EXPECT_TRUE(atomic::try_project_lock(dir, "p1"));

  // With the name gone there is nothing to compare the held file with, so verify reports the
  // failed open instead of a change.
  std::filesystem::remove(tmp / lock->file_name());
  EXPECT_EQ(message(lock->verify()), "Cannot open project file: " + os_text(ENOENT));
}

// A lock held by another program (flock(1), an open file of its own) is busy here, until it
// lets go.
TEST(DesignProjectLock, OutsideHolderIsBusy) {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  const auto file = tmp / (atomic::hash("p1") + ".lock");
  tmp.write(file.filename(), "", 0600);
  // The shell command starts only once flock has the lock, so reading "held" proves the lock is
  // taken before the attempt below; no sleep is needed. The cat then keeps the holder alive until
  // its input ends.
  vok_test::ChildProcess holder(
      "/usr/bin/env", {"flock", "--exclusive", file.string(), "-c", "echo held; exec cat"});
  ASSERT_EQ(holder.line(), "held");
  auto busy = atomic::try_project_lock(dir, "p1");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is_busy());
  EXPECT_EQ(holder.finish(), 0);
  EXPECT_TRUE(atomic::try_project_lock(dir, "p1"));
}

TEST(DesignProjectLock, ChangedPermissionsAndLinksFailVerify) {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  auto lock = atomic::try_project_lock(dir, "p1");
  ASSERT_TRUE(lock);
  const auto file = tmp / lock->file_name();
  ::chmod(file.c_str(), 0604);
  // The inode is unchanged here, so this failure comes from the mode alone: 0604 lets others read.
  // Setting 0600 again makes verify succeed, which shows that the lock looks at the file anew each
  // time and does not remember an earlier failure.
  EXPECT_EQ(message(lock->verify()), "Project lock changed");
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(lock->verify());
  std::filesystem::create_hard_link(file, tmp / "second");
  // A second hard link raises the link count to two while name, inode and mode stay as they were.
  EXPECT_EQ(message(lock->verify()), "Project lock changed");
}

// A fence is a second locked file handed over to the project lock, which then owns it: its lock
// has to last as long as the project lock and end with it.
TEST(DesignProjectLock, ReleaseUnlocksTheFence) {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  vok_test::write_file(tmp / "fence", "");
  {
    auto lock = atomic::try_project_lock(dir, "p1");
    ASSERT_TRUE(lock);
    auto fence = File::open(tmp / "fence", O_RDWR);
    ASSERT_TRUE(fence);
    ASSERT_TRUE(*fence->try_lock_exclusive());
    lock->attach_fence(std::move(*fence));
    // The fence is opened afresh for this attempt, because a lock taken through the same open file
    // would not conflict with itself.
    auto other = File::open(tmp / "fence", O_RDWR);
    EXPECT_FALSE(*other->try_lock_exclusive());
  }
  auto other = File::open(tmp / "fence", O_RDWR);
  EXPECT_TRUE(*other->try_lock_exclusive());
}

// ---- names and reads ----

TEST(DesignProjectFiles, NamesRefusedEverywhere) {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  // The explicit length of 3 keeps the zero byte inside the name; built from the literal alone,
  // the string would end at "a". The name of 241 characters is one over the limit, and "\xff"
  // can't occur in valid UTF-8, while the accented name accepted below is valid UTF-8.
  const std::string names[] = {
      ".", "..", "a/b", "/a", "a\\b", std::string("a\0b", 3), "", std::string(241, 'n'), "\xff",
  };
  for (const auto& name : names) {
    EXPECT_EQ(message(atomic::component(name)), "Invalid project file name") << name;
    EXPECT_EQ(message(atomic::read_at(dir, name)), "Invalid project file name") << name;
    EXPECT_EQ(message(atomic::open_at(dir, name, O_RDONLY)), "Invalid project file name");
    EXPECT_EQ(message(atomic::stage_candidate(dir, name, "x")), "Invalid project file name");
    EXPECT_EQ(message(atomic::sync_existing_candidate(dir, name, atomic::hash("x"))),
              "Invalid project file name");
  }
  EXPECT_TRUE(atomic::component(std::string(240, 'n')));
  EXPECT_TRUE(atomic::component("\xc3\xa9t\xc3\xa9"));
  // A directory iterator equal to the end iterator means the folder is empty, so none of the
  // refused staging calls left a file behind.
  EXPECT_EQ(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator());
}

TEST(DesignProjectFiles, ReadAtRefusals) {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  tmp.write("plain", "abc");
  tmp.write("linked", "abc");
  std::filesystem::create_hard_link(tmp / "linked", tmp / "linked2");
  std::filesystem::create_symlink(tmp / "plain", tmp / "link");
  std::filesystem::create_directory(tmp / "folder");
  // An ordinary blocking open of a fifo for reading waits until a writer appears. Nobody writes
  // here, so this case would hang, not merely fail, if read_at opened files that way.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  const std::pair<const char*, std::string> cases[] = {
      {"plain", ""},
      {"linked", "Invalid project file"},
      {"link", "Cannot open project file: " + os_text(ELOOP)},
      {"folder", "Invalid project file"},
      {"fifo", "Invalid project file"},
      {"missing", "Cannot open project file: " + os_text(ENOENT)},
  };
  for (const auto& [name, expected] : cases) {
    auto read = atomic::read_at(dir, name);
    EXPECT_EQ(message(read), expected) << name;
  }
  EXPECT_EQ(*atomic::read_at(dir, "plain"), "abc");
  // Only the read is failed, so opening and checking the file still succeed and the message must
  // name the read, not the open.
  HookGuard hook([](calls::Call c) { return c == calls::Call::read ? EIO : 0; });
  EXPECT_EQ(message(atomic::read_at(dir, "plain")), "Cannot read project file: " + os_text(EIO));
}

TEST(DesignProjectFiles, SizeLimitAndGrowth) {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  // The content is exactly at the limit, which must pass in staging, reading and adopting alike.
  // One byte more is refused before a file is created, as the check for "bigger" shows.
  const std::string limit(atomic::kFileLimit, 'x');
  auto staged = atomic::stage_candidate(dir, "big", limit);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(*staged, atomic::hash(limit));
  EXPECT_EQ(message(atomic::stage_candidate(dir, "bigger", limit + "x")), "Candidate is too large");
  EXPECT_FALSE(std::filesystem::exists(tmp / "bigger"));
  auto read = atomic::read_at(dir, "big");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), atomic::kFileLimit);
  EXPECT_TRUE(atomic::sync_existing_candidate(dir, "big", atomic::hash(limit)));

  // One byte arrives after the size was checked: the read notices.
  {
    // The hook runs when the size has been accepted but the bytes are not yet read. The file is
    // already exactly at the limit, so one appended byte is enough to exceed it, and only a read
    // that looks past the limit can tell.
    HookGuard hook([&](calls::Call c) {
      if (c == calls::Call::read) {
        auto f = File::open(tmp / "big", O_WRONLY | O_APPEND);
        EXPECT_TRUE(f && f->write_all("y"));
      }
      return 0;
    });
    EXPECT_EQ(message(atomic::read_at(dir, "big")), "Project file is too large");
  }
  // Now it is too large before the read.
  EXPECT_EQ(message(atomic::read_at(dir, "big")), "Invalid project file");
  // The expected digest is that of the original content, yet the message is about an invalid
  // candidate and not a changed one: the size is judged before the digest.
  EXPECT_EQ(message(atomic::sync_existing_candidate(dir, "big", atomic::hash(limit))),
            "Invalid candidate");
}

TEST(DesignProjectFiles, Assets) {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  const std::string content = "<svg/>";
  const std::string digest = atomic::hash(content);
  const std::string name = ".vokdesign-asset-" + digest;
  tmp.write(name, content);
  // The content is 6 bytes long, so a limit of 6 is the smallest that passes; the limit of 5
  // further down is refused. The largest 64-bit limit is tried as well, to show that it acts as a
  // very generous bound.
  EXPECT_EQ(*atomic::read_project_asset(dir, name, 6, digest), content);
  EXPECT_EQ(*atomic::read_project_asset(dir, name, UINT64_MAX, digest), content);

  std::string upper = digest;
  // Overwriting the first character guarantees a capital letter whatever the digest begins with.
  // Name and digest argument then agree with each other, so the refusal is due to the capital
  // alone.
  upper[0] = 'A';
  const std::string not_addressed = "Asset is not in the project-owned content-addressed store";
  const std::tuple<std::string, std::string, std::string> refused[] = {
      // Refused before anything is opened: none of these names exists.
      {".vokdesign-asset-" + upper, upper, not_addressed},
      {".vokdesign-asset-" + digest, atomic::hash("other"), not_addressed},
      {"vokdesign-asset-" + digest, digest, not_addressed},
      {".vokdesign-asset-" + digest.substr(1), digest.substr(1), not_addressed},
  };
  for (const auto& [n, d, expected] : refused)
    EXPECT_EQ(message(atomic::read_project_asset(dir, n, 100, d)), expected) << n;
  EXPECT_EQ(message(atomic::read_project_asset(dir, name, 5, digest)),
            "Invalid or oversized asset");

  // The name matches the digest argument and 6 bytes fit into 100, so this asset passes the checks
  // of name and size. Only hashing the content reveals that it is not what the name promises.
  const std::string wrong = ".vokdesign-asset-" + atomic::hash("wrong");
  tmp.write(wrong, "not it");
  EXPECT_EQ(message(atomic::read_project_asset(dir, wrong, 100, atomic::hash("wrong"))),
            "Asset content changed or exceeds limits");

  // Replaced by an equal file while it was read: another inode.
  {
    // The replacement has the same bytes and so the same digest. Comparing content can't reveal
    // the swap; only the identity of the file under the name can.
    HookGuard hook([&](calls::Call c) {
      if (c == calls::Call::read) {
        tmp.write("swap", content);
        std::filesystem::rename(tmp / "swap", tmp / name);
      }
      return 0;
    });
    EXPECT_EQ(message(atomic::read_project_asset(dir, name, 100, digest)),
              "Asset changed during read");
  }
  // The file that was renamed into place is itself a valid asset, so an undisturbed read of it
  // succeeds. The refusal above was about the change during the read, not about the new file.
  EXPECT_TRUE(atomic::read_project_asset(dir, name, 100, digest));
  std::filesystem::create_hard_link(tmp / name, tmp / "again");
  EXPECT_EQ(message(atomic::read_project_asset(dir, name, 100, digest)),
            "Invalid or oversized asset");
}

// ---- staging and the swap ----

TEST(DesignProjectFiles, StagingIsExclusiveAndAdoptable) {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  auto first = atomic::stage_candidate(dir, "c.pending", "new");
  ASSERT_TRUE(first);
  EXPECT_EQ(vok_test::mode_of(tmp / "c.pending"), 0600u);
  // The name is created exclusively: a second staging fails with EEXIST and leaves the first
  // candidate's bytes alone, so a leftover from an interrupted attempt is never overwritten by
  // accident.
  EXPECT_EQ(message(atomic::stage_candidate(dir, "c.pending", "newer")),
            "Cannot open project file: " + os_text(EEXIST));
  EXPECT_EQ(vok_test::read_file(tmp / "c.pending"), "new");
  // Staged by a writer holding its digest: the same file, refused over an existing one alike.
  ASSERT_TRUE(atomic::stage_held_candidate(dir, "d.pending", "new"));
  EXPECT_EQ(vok_test::mode_of(tmp / "d.pending"), 0600u);
  EXPECT_EQ(vok_test::read_file(tmp / "d.pending"), "new");
  // The digest comes from the other staging function for the same content, so adopting the file
  // with it shows that both ways of staging leave an equivalent candidate.
  EXPECT_TRUE(atomic::sync_existing_candidate(dir, "d.pending", *first));
  EXPECT_EQ(message(atomic::stage_held_candidate(dir, "d.pending", "newer")),
            "Cannot open project file: " + os_text(EEXIST));
  EXPECT_EQ(vok_test::read_file(tmp / "d.pending"), "new");
  EXPECT_TRUE(atomic::sync_existing_candidate(dir, "c.pending", *first));
  EXPECT_EQ(message(atomic::sync_existing_candidate(dir, "c.pending", atomic::hash("newer"))),
            "Staged candidate changed");
  EXPECT_EQ(message(atomic::sync_existing_candidate(dir, "missing", *first)),
            "Cannot open project file: " + os_text(ENOENT));
  // The content and digest still fit, but a file with a second name could be changed through that
  // name after it was checked, so the link count alone is enough to refuse it.
  std::filesystem::create_hard_link(tmp / "c.pending", tmp / "c2");
  EXPECT_EQ(message(atomic::sync_existing_candidate(dir, "c.pending", *first)),
            "Invalid candidate");
  std::filesystem::remove(tmp / "c2");

  // Replaced while being adopted (after its first look): the name's inode differs.
  HookGuard hook([&](calls::Call c) {
    // The flush of the folder comes after the candidate's first check. The file renamed in here
    // has the same content, so the digest would still match and only comparing the inode again can
    // notice it.
    if (c == calls::Call::flush_folder) {
      tmp.write("swap", "new");
      std::filesystem::rename(tmp / "swap", tmp / "c.pending");
    }
    return 0;
  });
  EXPECT_EQ(message(atomic::sync_existing_candidate(dir, "c.pending", *first)),
            "Staged candidate changed during sync");
}

// The folder most publication tests start from: "old" is published as "pub", and "stg" is left for
// the test to create. The member order matters, because dir opens the path of tmp and so must be
// declared after it; on destruction dir is closed before the temporary folder goes.
struct Folder {
  vok_test::TempDir tmp;
  File dir = open_folder(tmp.path());
  std::string old_digest = atomic::hash("old");
  std::string new_digest = atomic::hash("new");

  Folder() { tmp.write("pub", "old", 0600); }
  std::string at(const char* name) const { return vok_test::read_file(tmp / name); }
};

TEST(DesignProjectFiles, ExchangeRefusalsTouchNothing) {
  Folder f;
  f.tmp.write("stg", "new", 0600);
  std::string upper = f.new_digest;
  upper[3] = 'F';
  upper[2] = 'E';
  struct Case {
    std::string published, staged, old_digest, new_digest, expected;
  };
  const Case cases[] = {
      {"pub", "pub", f.old_digest, f.new_digest, "Invalid file transaction"},
      {"pub", "stg", f.old_digest, f.old_digest, "Invalid file transaction"},
      {"pub", "stg", f.old_digest, upper, "Invalid file transaction"},
      {"pub", "stg", f.old_digest.substr(1), f.new_digest, "Invalid file transaction"},
      {"pub", "stg", "", f.new_digest, "Invalid file transaction"},
      {"..", "stg", f.old_digest, f.new_digest, "Invalid project file name"},
      {"pub", "a/stg", f.old_digest, f.new_digest, "Invalid project file name"},
      {"pub", "stg", f.old_digest, atomic::hash("newer"),
       "Staged candidate changed before publication"},
      {"pub", "nothing", f.old_digest, f.new_digest,
       "Cannot open project file: " + os_text(ENOENT)},
  };
  // This hook fails nothing. It only asserts that the exchange call is never reached, including in
  // the cases that pass the argument checks and are refused on the state of the staged file.
  HookGuard hook([](calls::Call c) {
    EXPECT_NE(c, calls::Call::exchange);
    return 0;
  });
  for (const auto& c : cases) {
    auto swapped =
        atomic::exchange_staged(f.dir, c.published, c.staged, c.old_digest, c.new_digest);
    ASSERT_FALSE(swapped) << c.expected;
    // This kind tells the caller that nothing was swapped, so no recovery is needed. Errors from
    // the exchange call onward are of the indeterminate kind instead.
    EXPECT_EQ(swapped.error().kind, atomic::ExchangeError::Kind::before_exchange);
    EXPECT_EQ(swapped.error().message, c.expected);
    // Two cases have valid arguments and fail on what is in the folder. For observe_pending that
    // is a state to report, not an error, so only the refusals of arguments are expected to be the
    // same in both functions.
    if (c.expected != "Staged candidate changed before publication" &&
        c.expected != "Cannot open project file: " + os_text(ENOENT)) {
      EXPECT_EQ(message(atomic::observe_pending(f.dir, c.published, c.staged, c.old_digest,
                                                c.new_digest)),
                c.expected);
    }
  }
  EXPECT_EQ(f.at("pub"), "old");
  EXPECT_EQ(f.at("stg"), "new");
}

TEST(DesignProjectFiles, SwapIsObservedBeforeAndAfter) {
  Folder f;
  auto observe = [&] {
    return atomic::observe_pending(f.dir, "pub", "stg", f.old_digest, f.new_digest);
  };
  ASSERT_TRUE(atomic::stage_candidate(f.dir, "stg", "new"));
  // Ready means that the published name still holds the old digest and the staged name the new
  // one. After the swap the digests have changed places, and the same call with the same arguments
  // answers Exchanged.
  EXPECT_TRUE(std::holds_alternative<atomic::Ready>(*observe()));

  auto swapped = atomic::exchange_staged(f.dir, "pub", "stg", f.old_digest, f.new_digest);
  ASSERT_TRUE(swapped) << swapped.error().message;
  const auto* done = std::get_if<atomic::Completed>(&*swapped);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->staged_name, "stg");
  EXPECT_EQ(done->previous_digest, f.old_digest);
  EXPECT_EQ(f.at("pub"), "new");
  // The swap deletes nothing: the previous version is now under the staged name. That is what lets
  // a later look tell a finished swap from one that has not begun.
  EXPECT_EQ(f.at("stg"), "old");
  EXPECT_TRUE(std::holds_alternative<atomic::Exchanged>(*observe()));

  // Swapping again with the same arguments: the staged name no longer holds the new digest.
  auto again = atomic::exchange_staged(f.dir, "pub", "stg", f.old_digest, f.new_digest);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Staged candidate changed before publication");

  std::filesystem::remove(f.tmp / "stg");
  auto gone = observe();
  ASSERT_TRUE(gone);
  const auto* unknown = std::get_if<atomic::Unknown>(&*gone);
  ASSERT_NE(unknown, nullptr);
  // Unknown keeps what was found under each name separately, so the digest of the published file
  // is still available although the staged one could not be read.
  EXPECT_EQ(unknown->published, f.new_digest);
  EXPECT_EQ(message(unknown->staged), "Cannot open project file: " + os_text(ENOENT));
}

TEST(DesignProjectFiles, SwapThatDoesNotReadBackIsUnconfirmed) {
  Folder f;
  ASSERT_TRUE(atomic::stage_candidate(f.dir, "stg", "new"));
  // Another program writes into the published name right after the swap was flushed.
  HookGuard hook([&](calls::Call c) {
    // The hook is installed after staging, so the only folder flush it can meet is the one after
    // the swap. The write changes the published content before it is read back, and the result is
    // then Unconfirmed with both digests as found: a value, not an error, since the swap itself
    // went through.
    if (c == calls::Call::flush_folder) vok_test::write_file(f.tmp / "pub", "someone else");
    return 0;
  });
  auto swapped = atomic::exchange_staged(f.dir, "pub", "stg", f.old_digest, f.new_digest);
  ASSERT_TRUE(swapped);
  const auto* unsure = std::get_if<atomic::Unconfirmed>(&*swapped);
  ASSERT_NE(unsure, nullptr);
  EXPECT_EQ(unsure->staged, f.old_digest);
  EXPECT_EQ(unsure->published, atomic::hash("someone else"));
  EXPECT_EQ(unsure->staged_name, "stg");
}

// Each call of a publication (stage, then swap) failed once, and the message it gives.
TEST(DesignProjectFiles, EachFailedCallIsReported) {
  struct Case {
    calls::Call call;
    const char* expected;
  };
  const Case cases[] = {
      {calls::Call::write, "Cannot write candidate: "},
      {calls::Call::flush_file, "Cannot sync candidate: "},
      {calls::Call::flush_folder, "Cannot sync directory: "},
      {calls::Call::exchange, "Cannot exchange project files: "},
  };
  for (const auto& c : cases) {
    Folder f;
    HookGuard hook([&](calls::Call call) { return call == c.call ? EIO : 0; });
    auto staged = atomic::stage_candidate(f.dir, "stg", "new");
    // A failed write, file flush or first folder flush already ends the staging, so those three
    // cases stop here. Only the exchange case goes on to the swap below.
    if (!staged) {
      EXPECT_EQ(staged.error().message(), c.expected + os_text(EIO));
      continue;
    }
    auto swapped = atomic::exchange_staged(f.dir, "pub", "stg", f.old_digest, f.new_digest);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message, c.expected + os_text(EIO));
    // A failed exchange call is reported as indeterminate although nothing has moved. The caller
    // has to look at the folder to find out, which observe_pending does here, answering Ready.
    EXPECT_EQ(swapped.error().kind, atomic::ExchangeError::Kind::indeterminate);
    calls::set_fault_hook({});
    auto seen = atomic::observe_pending(f.dir, "pub", "stg", f.old_digest, f.new_digest);
    EXPECT_TRUE(std::holds_alternative<atomic::Ready>(*seen));
  }
  // The flush after the swap: the swap happened, and observing says so.
  Folder f;
  ASSERT_TRUE(atomic::stage_candidate(f.dir, "stg", "new"));
  // Installed only after staging has done its own folder flush, so the error strikes the flush
  // that follows the swap.
  HookGuard hook([](calls::Call call) { return call == calls::Call::flush_folder ? EIO : 0; });
  auto swapped = atomic::exchange_staged(f.dir, "pub", "stg", f.old_digest, f.new_digest);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind, atomic::ExchangeError::Kind::indeterminate);
  EXPECT_EQ(swapped.error().message, "Exchange outcome needs recovery: " + os_text(EIO));
  calls::set_fault_hook({});
  auto seen = atomic::observe_pending(f.dir, "pub", "stg", f.old_digest, f.new_digest);
  EXPECT_TRUE(std::holds_alternative<atomic::Exchanged>(*seen));
}

// A crash at every call of a publication: the calls from the N-th on all fail, as if the
// process had ended there. Afterwards the published file is one whole version, and the
// publication either resumes (the candidate adopted, then swapped) or is seen as not begun.
TEST(DesignProjectFiles, CrashAtEveryCall) {
  const std::string big(3 * (1 << 20) + 17, 'n');  // three and a bit pieces of writing
  const std::string old_digest = atomic::hash("old");
  const std::string new_digest = atomic::hash(big);
  auto publish = [&](const File& dir) {
    auto staged = atomic::stage_candidate(dir, "stg", big);
    if (!staged) return;
    (void)atomic::exchange_staged(dir, "pub", "stg", old_digest, new_digest);
  };
  int total = 0;
  {
    Folder f;
    // Reads are neither counted nor failed: they change nothing on disk, so a crash at a read
    // leaves the same files as a crash at the next changing call.
    HookGuard count([&](calls::Call c) {
      if (c != calls::Call::read) ++total;
      return 0;
    });
    publish(f.dir);
    ASSERT_EQ(f.at("pub"), big);
  }
  EXPECT_EQ(total, 4 + 2 + 1 + 1);  // four writes, two flushes, the swap, its flush
  std::set<std::string> outcomes;
  // The last round, total + 1, fails nothing and checks the complete publication by the same
  // rules. With 8 calls, crash = 7 fails the swap and leaves the candidate ready, while crash = 8
  // fails only the flush after it and leaves the files exchanged.
  for (int crash = 1; crash <= total + 1; ++crash) {
    Folder f;
    {
      int seen = 0;
      HookGuard hook([&](calls::Call c) {
        if (c == calls::Call::read) return 0;
        // Using >= and not == matters: a process that has ended does no later step either, so
        // every changing call after the crash point has to fail too.
        return ++seen >= crash ? EIO : 0;
      });
      publish(f.dir);
    }
    const std::string published = f.at("pub");
    ASSERT_TRUE(published == "old" || published == big) << crash;
    auto seen = atomic::observe_pending(f.dir, "pub", "stg", old_digest, new_digest);
    ASSERT_TRUE(seen);
    if (std::holds_alternative<atomic::Exchanged>(*seen)) {
      outcomes.insert("exchanged");
      EXPECT_EQ(published, big);
      continue;
    }
    EXPECT_EQ(published, "old") << crash;
    if (std::holds_alternative<atomic::Unknown>(*seen)) {
      // The candidate is missing or partial: it cannot be adopted.
      outcomes.insert("unknown");
      EXPECT_FALSE(atomic::sync_existing_candidate(f.dir, "stg", new_digest));
      continue;
    }
    outcomes.insert("ready");
    ASSERT_TRUE(atomic::sync_existing_candidate(f.dir, "stg", new_digest)) << crash;
    auto resumed = atomic::exchange_staged(f.dir, "pub", "stg", old_digest, new_digest);
    ASSERT_TRUE(resumed) << crash;
    EXPECT_TRUE(std::holds_alternative<atomic::Completed>(*resumed));
    EXPECT_EQ(f.at("pub"), big);
  }
  // All three outcomes must have occurred, otherwise one of the branches above would have passed
  // without ever running.
  EXPECT_EQ(outcomes, (std::set<std::string>{"exchanged", "ready", "unknown"}));
}

// A reader reading the published name while versions are swapped in, one after another,
// always reads one whole version.
TEST(DesignProjectFiles, ReaderNeverSeesATornFile) {
  // Every version must be distinguishable from every other. The letters repeat after 26, but the
  // lengths do not: versions 0 and 26 are both made of 'a', with 131072 and 131254 bytes.
  std::vector<std::string> versions;
  for (int i = 0; i < 40; ++i)
    versions.push_back(std::string(128 * 1024 + i * 7, static_cast<char>('a' + i % 26)));
  vok_test::TempDir tmp;
  tmp.write("pub", versions[0], 0600);
  File dir = open_folder(tmp.path());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    File own = open_folder(tmp.path());
    while (!done.load()) {
      auto seen = atomic::read_at(own, "pub");
      // A refused read counts as torn as well, because the published name has to hold a readable
      // file at every moment, also during a swap.
      if (!seen) {
        ++torn;
        continue;
      }
      bool whole = false;
      for (const auto& v : versions) whole = whole || v == *seen;
      if (!whole) ++torn;
      ++reads;
    }
  });
  for (std::size_t i = 1; i < versions.size(); ++i) {
    // Each round needs a new staged name: after a swap the old name holds the previous version,
    // and staging refuses a name that exists.
    const std::string staged = "stg" + std::to_string(i);
    auto digest = atomic::stage_candidate(dir, staged, versions[i]);
    ASSERT_TRUE(digest);
    auto swapped =
        atomic::exchange_staged(dir, "pub", staged, atomic::hash(versions[i - 1]), *digest);
    ASSERT_TRUE(swapped && std::holds_alternative<atomic::Completed>(*swapped));
  }
  // Let the reader see the last version at least once before it stops.
  const int before = reads.load();
  while (reads.load() < before + 2) std::this_thread::yield();
  // Two more reads have finished by now. The first may have been under way before the last swap,
  // but the second began after it.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// Run only under strace, by the test below: one publication of a candidate.
TEST(DesignProjectFiles, DISABLED_PublishOnceUnderTrace) {
  const char* folder = std::getenv("VOK_DESIGN_TRACE_FOLDER");
  ASSERT_NE(folder, nullptr);
  File dir = open_folder(folder);
  auto digest = atomic::stage_candidate(dir, "stg", "new");
  ASSERT_TRUE(digest);
  auto swapped = atomic::exchange_staged(dir, "pub", "stg", atomic::hash("old"), *digest);
  ASSERT_TRUE(swapped && std::holds_alternative<atomic::Completed>(*swapped));
}

// The flushes a publication makes, as the system sees them: the candidate, then its folder,
// then the swap, then the folder again.
TEST(DesignProjectFiles, SyncsSeenByStrace) {
  vok_test::TempDir tmp;
  std::filesystem::create_directory(tmp / "project");
  tmp.write("project/pub", "old", 0600);
  vok_test::EnvGuard env{"ASAN_OPTIONS"};
  env.set("VOK_DESIGN_TRACE_FOLDER", (tmp / "project").string());
  // The leak check of a sanitized build cannot run under ptrace; the traced helper skips it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.set("ASAN_OPTIONS",
          std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0");
  // The trace goes to a file to keep it apart from the test output. The path of the running test
  // program is resolved here, in this process, because /proc/self means whichever process reads
  // it, which inside the traced command would be another program.
  const auto trace = tmp / "trace.txt";
  vok_test::ChildProcess traced(
      "/usr/bin/env",
      {"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=fsync,fdatasync,renameat2",
       std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=DesignProjectFiles.DISABLED_PublishOnceUnderTrace"});
  ASSERT_EQ(traced.finish(), 0);
  EXPECT_EQ(vok_test::read_file(tmp / "project" / "pub"), "new");
  // Each line: "<pid> <call>(<arguments>) = <result>".
  std::vector<std::string> calls;
  std::istringstream lines(vok_test::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    // Skips the process number in front of the call. In "123 fsync(5) = 0" the name starts at
    // index 4 and the bracket is at 9, so the 5 characters "fsync" are kept.
    const auto name = line.find_first_not_of("0123456789 ");
    if (name == std::string::npos) continue;
    calls.push_back(line.substr(name, line.find('(', name) - name));
    if (calls.back() == "renameat2") {
      EXPECT_NE(line.find("\"pub\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"stg\""), std::string::npos) << line;
      EXPECT_NE(line.find("RENAME_EXCHANGE"), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with("= 0")) << line;
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync", "fsync", "renameat2", "fsync"}));
}

// A process publishing one version after another is killed at random moments, by SIGKILL
// and by SIGTERM (which is no cancel: it ends the process as a crash would). The published
// file is always exactly one of the versions, and the last publication is either not begun,
// ready to swap, or swapped.
TEST(DesignProjectFiles, KilledPublisherLeavesOneWholeVersion) {
  // The number at the end tells apart versions that share a letter, such as 0 and 26, so the
  // search below can match only one of them.
  std::vector<std::string> versions;
  for (int i = 0; i < 64; ++i)
    versions.push_back(std::string(256 * 1024 + i, static_cast<char>('a' + i % 26)) +
                       std::to_string(i));
  // The fixed seed repeats the same choice of how many publications to wait for. The exact moment
  // of the kill still depends on scheduling, so each run hits different points.
  std::mt19937 random(20261229);
  for (int round = 0; round < 80; ++round) {
    const int signal = round % 4 == 3 ? SIGTERM : SIGKILL;  // 60 rounds of kill -9, 20 of TERM
    vok_test::TempDir tmp;
    tmp.write("pub", versions[0], 0600);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave only through _exit or a signal. Returning from the test would run the
    // destructor of tmp and remove the folder the parent is about to examine. The different exit
    // codes show in the failure message which step went wrong.
    if (child == 0) {
      ::close(pipe_fds[0]);
      File dir = open_folder(tmp.path());
      for (std::size_t i = 1; i < versions.size(); ++i) {
        const std::string staged = "stg" + std::to_string(i);
        auto digest = atomic::stage_candidate(dir, staged, versions[i]);
        if (!digest) ::_exit(2);
        auto swapped =
            atomic::exchange_staged(dir, "pub", staged, atomic::hash(versions[i - 1]), *digest);
        if (!swapped || !std::holds_alternative<atomic::Completed>(*swapped)) ::_exit(3);
        // One byte is sent only after a swap is confirmed, so the number of bytes read by the
        // parent is a lower bound for the versions published.
        if (::write(pipe_fds[1], "+", 1) != 1) ::_exit(4);
      }
      for (;;) ::pause();  // every version published: wait for the signal
    }
    ::close(pipe_fds[1]);
    const int wait_for = std::uniform_int_distribution<int>(0, 12)(random);
    char byte = 0;
    // The parent has closed its own writing end, so if the child dies early this read returns 0
    // and fails the test instead of waiting for ever.
    for (int i = 0; i < wait_for; ++i) ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
    ::kill(child, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the publisher ended by itself: " << status;

    File dir = open_folder(tmp.path());
    auto published = atomic::read_at(dir, "pub");
    ASSERT_TRUE(published) << published.error().message();
    std::size_t at = 0;
    while (at < versions.size() && versions[at] != *published) ++at;
    ASSERT_LT(at, versions.size()) << "the published file is no whole version";
    // After waiting for 5 bytes, for example, version 5 or a later one must be published. It may
    // be later because the child goes on until the signal arrives.
    ASSERT_GE(static_cast<int>(at), wait_for);
    // The next publication, if its candidate was staged whole, resumes to its end.
    if (at + 1 < versions.size()) {
      const std::string staged = "stg" + std::to_string(at + 1);
      const std::string old_digest = atomic::hash(versions[at]);
      const std::string new_digest = atomic::hash(versions[at + 1]);
      auto seen = atomic::observe_pending(dir, "pub", staged, old_digest, new_digest);
      ASSERT_TRUE(seen);
      // Exchanged would need version at + 1 under the published name, and that name was just read
      // as holding version at.
      EXPECT_FALSE(std::holds_alternative<atomic::Exchanged>(*seen));
      if (std::holds_alternative<atomic::Ready>(*seen)) {
        // The candidate may be whole without having been flushed when its writer was killed, so it
        // is checked and synced again before the swap makes it the published file.
        ASSERT_TRUE(atomic::sync_existing_candidate(dir, staged, new_digest));
        auto resumed = atomic::exchange_staged(dir, "pub", staged, old_digest, new_digest);
        ASSERT_TRUE(resumed && std::holds_alternative<atomic::Completed>(*resumed));
        EXPECT_EQ(*atomic::read_at(dir, "pub"), versions[at + 1]);
      }
    }
  }
}

}  // namespace design_atomic_test
