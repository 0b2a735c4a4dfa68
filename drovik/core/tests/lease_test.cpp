// The interaction lease and file locks: the process guard, the lease folder's rules, a
// second process holding the lease, and adoption by a child through an inherited descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drovik_core/session/interaction_lease.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace lease_test {

using namespace drovik_core;
namespace json = vok_core::json;

// Each case works in its own temporary folder, so lock files of different cases never meet, but
// the guard that process_lease_held reports is shared by the whole test process. A case therefore
// has to let its lease go before the next acquisition can succeed, which happens when the object
// holding it is destroyed. Where a real second holder is needed, the helper program is started and
// its printed lines are the synchronisation points: the parent reads a line before it relies on
// what the child has done.
Deadline ms(std::uint64_t n) {
  return *Deadline::detached_after(n);
}

// The arguments become the helper's command line: its mode, then the runtime base, which has to be
// the folder of the parent's LeaseLocation for both to use the same lock file.
vok_test::ChildProcess child(std::vector<std::string> args) {
  return vok_test::ChildProcess(vok_test::beside_test("drovik_core_test_child"), args);
}

TEST(Lease, AcquiredReleasedAndAcquiredAgainAtOnce) {
  vok_test::TempDir dir;
  const LeaseLocation where{dir.path()};
  {
    // The block bounds the lease's life: leaving it destroys the lease, and that alone frees the
    // guard checked below.
    auto lease = acquire_unix_interaction_lease(ms(1000), where);
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_TRUE(process_lease_held());
    EXPECT_EQ(vok_test::mode_of(where.folder()), 0700u);
    EXPECT_EQ(vok_test::mode_of(where.folder() / "interaction.lock"), 0600u);
  }
  EXPECT_FALSE(process_lease_held());
  auto again = acquire_unix_interaction_lease(ms(1000), where);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->contention_count(), 0u);
}

TEST(Lease, ExpiredDeadlineGivesTheGuardTimeout) {
  vok_test::TempDir dir;
  // With a budget of 0 ms the deadline has passed on entry. The kind names the process guard, not
  // the lock file, so the guard is the first thing an acquisition meets.
  auto lease = acquire_unix_interaction_lease(ms(0), LeaseLocation{dir.path()});
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().code(), ErrorCode::timeout);
  EXPECT_EQ((*lease.error().details())["kind"], "interaction_process_lock_timeout");
  EXPECT_EQ((*lease.error().details())["contention_count"], 0);
  EXPECT_FALSE(process_lease_held());
}

TEST(Lease, SecondThreadWaitsOnTheGuard) {
  vok_test::TempDir dir;
  const LeaseLocation where{dir.path()};
  auto held = acquire_unix_interaction_lease(ms(1000), where);
  ASSERT_TRUE(held);
  std::optional<AdapterError> error;
  // The thread is joined at once, while held is still alive, so the second attempt has to use up
  // its 30 ms, and error is read only after its writer has ended.
  std::thread([&] {
    auto second = acquire_unix_interaction_lease(ms(30), where);
    if (!second) error = second.error();
  }).join();
  ASSERT_TRUE(error);
  EXPECT_EQ((*error->details())["kind"], "interaction_process_lock_timeout");
  // The number of tries within 30 ms depends on timing, so only a lower bound holds.
  EXPECT_GE((*error->details())["contention_count"].get<std::uint64_t>(), 1u);
}

TEST(Lease, AnotherProcessHoldingItGivesTheLockTimeout) {
  vok_test::TempDir dir;
  auto holder = child({"hold", dir.path().string()});
  // Reading this line first matters: without it the parent could take the lock before the helper
  // does.
  ASSERT_EQ(holder.line(), "held");
  // The guard of this process is free here, so the wait happens on the lock file, and the kind is
  // "lock_timeout" instead of the guard's own.
  auto lease = acquire_unix_interaction_lease(ms(60), LeaseLocation{dir.path()});
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().code(), ErrorCode::timeout);
  EXPECT_EQ(lease.error().message(), "Operation exceeded its deadline");
  const json::Value& d = *lease.error().details();
  EXPECT_EQ(d["kind"], "lock_timeout");
  EXPECT_EQ(d["purpose"], "reduzuv interaction lease");
  EXPECT_EQ(d["path"], "interaction.lock");
  EXPECT_GE(d["contention_count"].get<std::uint64_t>(), 1u);
  // The guard must be given back when the file lock times out; otherwise the last acquisition of
  // this test would fail too.
  EXPECT_FALSE(process_lease_held());
  EXPECT_EQ(holder.finish(), 0);
  EXPECT_TRUE(acquire_unix_interaction_lease(ms(1000), LeaseLocation{dir.path()}));
}

TEST(Lease, RuntimeFolderMustBePrivateAndOwned) {
  vok_test::TempDir dir;
  const LeaseLocation where{dir.path()};
  std::filesystem::create_directories(where.folder());
  ::chmod(where.folder().c_str(), 0755);
  ASSERT_TRUE(acquire_unix_interaction_lease(ms(1000), where));
  EXPECT_EQ(vok_test::mode_of(where.folder()), 0700u);  // repaired

  vok_test::TempDir other;
  const LeaseLocation linked{other.path()};
  std::filesystem::create_directories(other / "real");
  // The link's target belongs to the same user, so the refusal comes from the folder being a link,
  // not from its owner.
  std::filesystem::create_symlink(other / "real", linked.folder());
  const auto refused = acquire_unix_interaction_lease(ms(1000), linked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::internal);
  EXPECT_EQ(refused.error().message(),
            "Interaction runtime directory is not a private user-owned directory");
}

// Another user who makes `<shared folder>/drovik-<euid>` first (here a link, which the lease
// refuses as another user's folder would be) blocks a lease placed in a folder every user may
// write to, as /tmp was. The location is the user's own runtime folder instead, else a
// private folder of the program's store; a runtime folder that is not private is passed over.
TEST(Lease, ASquattedSharedFolderDoesNotBlockTheUsersLease) {
  vok_test::TempDir shared, runtime, store, loose, elsewhere;
  ::chmod(shared.path().c_str(), 01777);
  ::chmod(runtime.path().c_str(), 0700);
  ::chmod(loose.path().c_str(), 0755);
  // The link sits at exactly the name the lease would use for its folder under the shared base.
  std::filesystem::create_symlink(elsewhere.path(), LeaseLocation{shared.path()}.folder());
  ASSERT_FALSE(acquire_unix_interaction_lease(ms(200), LeaseLocation{shared.path()}));

  const std::filesystem::path link = elsewhere / "runtime-link";
  std::filesystem::create_symlink(runtime.path(), link);
  struct Case {
    std::optional<std::string> runtime_dir;
    std::filesystem::path base;
  };
  // Only the last case keeps its runtime folder: it is absolute, a real folder and has mode 0700.
  // A missing or relative path, modes 01777 and 0755, and a link to a private folder all fall back
  // to the store.
  const Case cases[] = {
      {std::nullopt, store.path()},
      {"", store.path()},
      {"relative/run", store.path()},
      {shared.path().string(), store.path()},
      {loose.path().string(), store.path()},
      {link.string(), store.path()},
      {runtime.path().string(), runtime.path()},
  };
  for (const Case& c : cases) {
    const LeaseLocation where = LeaseLocation::for_user(c.runtime_dir, store.path());
    EXPECT_EQ(where.runtime_base, c.base) << c.runtime_dir.value_or("(unset)");
    // The lease ends with each turn of the loop, so the next case doesn't wait on the guard.
    auto lease = acquire_unix_interaction_lease(ms(1000), where);
    EXPECT_TRUE(lease) << lease.error().message();
  }
  // Giving a folder to another user needs root, so this part is skipped for ordinary users.
  if (::geteuid() == 0) {
    vok_test::TempDir foreign;
    ::chmod(foreign.path().c_str(), 0700);
    ASSERT_EQ(::chown(foreign.path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(LeaseLocation::for_user(foreign.path().string(), store.path()).runtime_base,
              store.path());
  }
}

TEST(Lease, InheritedVariableIsParsedStrictly) {
  vok_test::TempDir dir;
  const LeaseLocation where{dir.path()};
  // Parsing takes the whole text or nothing: "1 " fails for its trailing space, and 99999999999 is
  // too large for a 32-bit int.
  for (const char* bad : {"-1", "abc", "", "1 ", "99999999999"}) {
    const auto r = acquire_or_adopt_interaction_lease(bad, ms(100), where);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Inherited interaction lease FD must be a nonnegative integer");
  }
  EXPECT_EQ(acquire_or_adopt_interaction_lease("\xff", ms(100), where).error().message(),
            "Inherited interaction lease FD must be valid UTF-8");
}

TEST(Lease, AdoptionRefusesAnotherFile) {
  vok_test::TempDir dir;
  const LeaseLocation where{dir.path()};
  ASSERT_TRUE(acquire_unix_interaction_lease(ms(1000), where));  // makes the folder and file
  const auto other = where.folder() / "other.lock";
  const int fd = ::open(other.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The descriptor is open and its file lies in the right folder with mode 0600, so only the
  // file's identity can cause the refusal.
  const auto r = acquire_or_adopt_interaction_lease(std::to_string(fd), ms(100), where);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::policy_denied);
  EXPECT_EQ(r.error().message(),
            "Inherited interaction lease does not identify the canonical lock file");
  ::close(fd);
}

// A child adopts its parent's lease, lets it go and stays alive: the parent's next lease is
// granted, because the adoption closed the inherited descriptor when it was released.
TEST(Lease, ChildThatReleasedAnAdoptedLeaseNoLongerHoldsTheLock) {
  vok_test::TempDir dir;
  const LeaseLocation where{dir.path()};
  // Declared outside the block so that the child outlives the parent's lease.
  std::optional<vok_test::ChildProcess> adopter;
  {
    auto lease = acquire_unix_interaction_lease(ms(1000), where);
    ASSERT_TRUE(lease);
    // The duplicate refers to the same open file as the lease. The 3 is the lowest number it may
    // get, which keeps it clear of the standard streams the helper talks over.
    const int inheritable = ::fcntl(lease->descriptor(), F_DUPFD, 3);  // no close-on-exec
    ASSERT_GE(inheritable, 0);
    vok_test::EnvGuard env{kLeaseFdVariable};
    // Set before the child starts, because the child takes its environment at that moment.
    env.set(kLeaseFdVariable, std::to_string(inheritable));
    adopter.emplace(child({"adopt", dir.path().string()}));
    ::close(inheritable);
    ASSERT_EQ(adopter->line(), "adopted");
    // Waiting for this line makes sure the child has let go before the parent's own lease ends.
    ASSERT_EQ(adopter->line(), "released");
  }
  // The parent's lease is gone and the child lives on without the lease.
  auto next = acquire_unix_interaction_lease(ms(200), where);
  EXPECT_TRUE(next) << next.error().message();
  // Ended only after the next lease was tried, since the child's exit would free the lock anyway
  // and prove nothing.
  adopter->finish();
}

TEST(FileLock, ExpiredDeadlineOnEntryMakesNoAttempt) {
  vok_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  // The lock reports the expired deadline under the caller's purpose text, and a count of 0 shows
  // that no contention was met.
  const auto r = storage::FileLock::acquire(dir / "x.lock", ms(0), "ref store lock");
  ASSERT_FALSE(r);
  EXPECT_EQ((*r.error().details())["kind"], "lock_timeout");
  EXPECT_EQ((*r.error().details())["purpose"], "ref store lock");
  EXPECT_EQ((*r.error().details())["contention_count"], 0);
}

}  // namespace lease_test
