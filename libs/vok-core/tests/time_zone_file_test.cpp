// A zone whose file cannot be read is no zone: the date library reads a zone's file on the
// zone's first use and throws when the file is missing or cut short, so such a file (one
// being replaced under a running program, say) must not turn into an exception, or a
// terminated schedule thread, at the first question about an instant. The test puts the
// first bytes of a zone file over that zone's file, in a mount namespace of a child process
// of its own, and asks there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "vok_core/schedule/when.hpp"
#include "vok_core/time/zone.hpp"

namespace vok_core::time {
namespace {

// A zone no other test of this program uses, so its file is first read in the child.
constexpr const char* kBrokenZone = "Antarctica/Troll";
constexpr const char* kBrokenZoneFile = "/usr/share/zoneinfo/Antarctica/Troll";

// The child's exit codes.
enum Outcome : int {
  kAllAnswered = 0,
  kLocated = 1,        // the unreadable zone was handed out
  kNormalised = 2,     // a rule in it was accepted
  kWrongFallback = 3,  // its next occurrence was not the computer zone's
  kOtherZoneLost = 4,  // a readable zone failed too
  kThrew = 9,          // an exception left the calendar
  kNoNamespace = 70,   // the test could not set itself up (it needs root, as in CI)
  kNoPrivateMounts = 71,
  kNoBrokenFile = 72,
};

[[noreturn]] void answer_in_child() {
  if (unshare(CLONE_NEWNS) != 0) _exit(kNoNamespace);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoPrivateMounts);
  // The zone file's head ("TZif", its version and the reserved bytes) and a few bytes more.
  char head[30] = {};
  const int original = open(kBrokenZoneFile, O_RDONLY | O_CLOEXEC);
  const bool read_head = original >= 0 && read(original, head, sizeof head) == ssize_t(sizeof head);
  if (original >= 0) close(original);
  char path[] = "/tmp/vok-zone-XXXXXX";
  const int fd = mkstemp(path);
  const bool written = read_head && fd >= 0 && write(fd, head, sizeof head) == ssize_t(sizeof head);
  if (fd >= 0) close(fd);
  const bool bound = written && mount(path, kBrokenZoneFile, nullptr, MS_BIND, nullptr) == 0;
  unlink(path);  // the mount keeps the file
  if (!bound) _exit(kNoBrokenFile);
  try {
    if (Zone::locate(kBrokenZone)) _exit(kLocated);
    namespace schedule = vok_core::schedule;
    const schedule::Calendar utc{.now_ms = 1'772'445'600'000, .local = Zone::locate("UTC")};
    const schedule::When rule{.at = "09:00", .tz = kBrokenZone};
    const auto normal = rule.normalized(utc);
    if (normal || normal.error() !=
                      "`Antarctica/Troll` is not a time zone; use an IANA name, e.g. Europe/Madrid")
      _exit(kNormalised);
    // A stored rule in that zone is read in the computer's: Tuesday 09:00 UTC.
    if (rule.next_after(utc.now_ms, utc) != 1'772'528'400'000) _exit(kWrongFallback);
    if (!Zone::locate("Europe/Madrid")) _exit(kOtherZoneLost);
  } catch (...) {
    _exit(kThrew);
  }
  _exit(kAllAnswered);
}

TEST(ZoneFile, AZoneWhoseFileCannotBeReadIsNoZone) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) answer_in_child();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kAllAnswered);
}

}  // namespace
}  // namespace vok_core::time
