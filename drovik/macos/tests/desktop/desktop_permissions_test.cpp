// The permission helper and the permission guide on a real session: a program named
// `drovik` answers the helper's request with what the session reaches, and its guide window
// lists what is missing (here an X server started without XTEST), runs once at a time and
// ends when the person closes it or chooses "Not Now".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop.hpp"
#include "drovik_core/session/interaction_lease.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/bus.hpp"
#include "drovik_macos/platform.hpp"
#include "drovik_macos/system/permissions.hpp"
#include "own_x_server.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "guide_window.hpp"

namespace desktop_permissions_test {

namespace permissions = drovik_macos::system::permissions;
using namespace std::chrono_literals;

std::filesystem::path drovik_program() {
  const auto program = vok_test::find_upwards("drovik/macos/overlay/drovik");
  EXPECT_TRUE(program);
  return program.value_or("drovik");
}

TEST(PermissionHelper, TheHelperAnswersWhatTheSessionReaches) {
  drovik_test::Desktop::get();
  for (const auto op : {permissions::permission_helper::Operation::accessibility,
                        permissions::permission_helper::Operation::screen_recording,
                        permissions::permission_helper::Operation::automation}) {
    const auto granted = permissions::permission_helper::request_from(
        drovik_program(), op, drovik_test::deadline_ms(10'000));
    ASSERT_TRUE(granted) << granted.error().message() << ": "
                         << granted.error().platform_detail().value_or("");
    EXPECT_TRUE(*granted);
  }
  // A program that is no helper is refused with what it wrote.
  const auto refused = permissions::permission_helper::request_from(
      "/bin/false", permissions::permission_helper::Operation::accessibility,
      drovik_test::deadline_ms(10'000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), drovik_core::ErrorCode::app_unresponsive);
  EXPECT_EQ(refused.error().message(), "macOS permission prompt helper rejected its invocation");
}

// Whether another process holds the guide's lock.
bool locked(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

TEST(PermissionGuide, OneGuideListsWhatIsMissingUntilThePersonClosesIt) {
  drovik_test::Desktop::get();
  auto server = drovik_test::OwnXServer::start({"-extension", "XTEST"});
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
  const std::string previous = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", server.display.c_str(), 1);
  const auto report = permissions::reachable();
  EXPECT_EQ(report.screen_recording, "granted");
  EXPECT_EQ(report.input_monitoring, "unavailable");
  const auto steps = permissions::steps(report, false);
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(steps.back().text.starts_with("The X server offers no XTEST extension"));

  // Another user's file in the shared temporary folder, held, keeps no guide of ours out: the
  // guide's lock is in this user's own folder.
  const auto shared = std::filesystem::temp_directory_path() / "drovik-permission-guide.lock";
  const int foreign = ::open(shared.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(::flock(foreign, LOCK_EX | LOCK_NB), 0);
  const vok_test::TempDir home;
  const auto where = drovik_core::LeaseLocation{home.path()};
  const auto lock = permissions::permission_guide::guide_lock_path(where);
  EXPECT_EQ(lock,
            home / ("drovik-" + std::to_string(::geteuid())) / "drovik-permission-guide.lock");
  EXPECT_EQ(permissions::permission_guide::start_program(drovik_program(), report, false, where),
            "started");
  ::close(foreign);
  struct stat made {};
  ASSERT_EQ(::stat(lock.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  EXPECT_EQ(permissions::permission_guide::start_program(drovik_program(), report, false, where),
            "already_running");
  const auto guide_locked = [&] { return locked(lock); };
  Display* d = XOpenDisplay(server.display.c_str());
  ASSERT_NE(d, nullptr);
  // The guide's window is made before it is shown: wait until it is mapped, not only named.
  const auto shown = [&] {
    const Window found = drovik_test::guide_window(d);
    XWindowAttributes seen;
    return found != 0 && XGetWindowAttributes(d, found, &seen) && seen.map_state == IsViewable;
  };
  ASSERT_TRUE(drovik_test::holds_within(10s, shown));
  const Window w = drovik_test::guide_window(d);
  char* title = nullptr;
  ASSERT_TRUE(XFetchName(d, w, &title));
  EXPECT_STREQ(title, "Drovik permission guide");
  XFree(title);
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(d, w, &a));
  EXPECT_EQ(a.map_state, IsViewable);

  // The person closes it: the guide ends and lets the next one start.
  drovik_test::close_as_the_person(d, w);
  EXPECT_TRUE(drovik_test::holds_within(10s, [&] { return !guide_locked(); }));
  EXPECT_TRUE(drovik_test::holds_within(10s, [&] { return drovik_test::guide_window(d) == 0; }));
  // Or with "Not Now", the button at the window's bottom left.
  ASSERT_EQ(permissions::permission_guide::start_program(drovik_program(), report, false, where),
            "started");
  ASSERT_TRUE(drovik_test::holds_within(10s, shown));
  const Window again = drovik_test::guide_window(d);
  XWindowAttributes size;
  ASSERT_TRUE(XGetWindowAttributes(d, again, &size));
  drovik_test::click_as_the_person(d, again, 30, size.height - 24);
  EXPECT_TRUE(drovik_test::holds_within(10s, [&] { return !guide_locked(); }));
  EXPECT_TRUE(drovik_test::holds_within(10s, [&] { return drovik_test::guide_window(d) == 0; }));
  // Nothing missing: no guide.
  drovik_core::PermissionReport all;
  all.accessibility = all.screen_recording = all.automation = all.input_monitoring = "granted";
  EXPECT_EQ(permissions::permission_guide::start_program(drovik_program(), all, false, where),
            "not_needed");
  XCloseDisplay(d);
  ::setenv("DISPLAY", previous.c_str(), 1);
  server.end(SIGTERM);
}

// A clock that moves on by one second each time it is read: time passes between any two
// checks of a deadline: one of 2.5 s from the first look has passed by the fourth.
class SteppingClock : public drovik_core::clock::Source {
 public:
  SteppingClock() { drovik_core::clock::set_source_for_testing(this); }
  ~SteppingClock() override { drovik_core::clock::set_source_for_testing(nullptr); }
  drovik_core::clock::Instant now() override {
    return start_ + std::chrono::seconds(looks_.fetch_add(1));
  }
  void sleep_for(drovik_core::clock::Duration d) override { std::this_thread::sleep_for(d); }

 private:
  const drovik_core::clock::Instant start_ = std::chrono::steady_clock::now();
  std::atomic<int> looks_{0};
};

// The report asked for after the prompts is made under the caller's deadline: one spent
// while the report is made is TIMEOUT, not a report made on a deadline of its own; one spent
// before is TIMEOUT at once.
TEST(PermissionReport, TheRequestsReportKeepsTheCallersDeadline) {
  auto& platform = drovik_test::Desktop::get().platform();
  ASSERT_TRUE(platform.permission_report());
  {
    SteppingClock clock;
    const auto start = clock.now();
    const auto deadline =
        drovik_core::Deadline::from_instants(start, start + std::chrono::milliseconds(2500), 2500);
    auto report = platform.request_permissions(deadline);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code(), drovik_core::ErrorCode::timeout);
    EXPECT_EQ(report.error().message(), "Operation exceeded its deadline");
  }
  auto spent = platform.request_permissions(drovik_test::deadline_ms(0));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().code(), drovik_core::ErrorCode::timeout);
  auto report = platform.request_permissions(drovik_test::deadline_ms(3000));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->accessibility, "granted");
}

// Run by the test below in a desktop session of its own (DROVIK_TEST_BUS_GOES set): the
// session's accessibility bus ends under a platform that reported it, and the next report
// connects to the bus that the session starts again, which answers.
TEST(PermissionReport, BusEndsInASessionOfItsOwn) {
  if (!std::getenv("DROVIK_TEST_BUS_GOES"))
    GTEST_SKIP() << "run by PermissionReport.TheAccessibilityEntryIsTheBusAsItIsNow";
  vok_test::TempDir folder;
  drovik_macos::LinuxPlatform platform(drovik_core::LeaseLocation{folder.path()});
  drovik_core::PlatformObject& engine = platform;  // the report as the engine asks for it
  auto before = engine.permission_report();
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(before->accessibility, "granted");
  auto desktop = platform.desktop(drovik_test::deadline_ms(5000));
  ASSERT_TRUE(desktop) << desktop.error().message();
  drovik_macos::atspi::Bus* held = desktop->bus;
  // The bus's launcher, by its name on the session bus; its bus ends with it.
  FILE* owner = ::popen(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.a11y.Bus",
      "r");
  ASSERT_NE(owner, nullptr);
  std::string reply;
  for (char buffer[256]; std::fgets(buffer, sizeof buffer, owner);) reply += buffer;
  ::pclose(owner);
  const auto at = reply.find("uint32 ");
  ASSERT_NE(at, std::string::npos) << reply;
  const pid_t launcher = static_cast<pid_t>(std::stol(reply.substr(at + 7)));
  ASSERT_GT(launcher, 1);
  ASSERT_EQ(::kill(launcher, SIGTERM), 0);
  // The platform's own connection sees the bus gone.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (held->applications(drovik_test::deadline_ms(500)).status !=
         drovik_macos::atspi::CallStatus::disabled)
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the accessibility bus did not end";
  auto after = engine.permission_report();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->accessibility, "granted");
  auto again = platform.desktop(drovik_test::deadline_ms(5000));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->bus->applications(drovik_test::deadline_ms(2000)).ok())
      << "the report kept the bus that ended";
}

// The accessibility entry is what the bus answers at each report, not what a connection made
// once answered: a bus that ends is connected to again (in a session of the test's own, whose
// bus may end without ending this one's).
TEST(PermissionReport, TheAccessibilityEntryIsTheBusAsItIsNow) {
  if (std::getenv("DROVIK_TEST_BUS_GOES")) GTEST_SKIP() << "the session of its own";
  vok_test::ChildProcess child = drovik_test::start_in_session_of_its_own(
      "DROVIK_TEST_BUS_GOES", "PermissionReport.BusEndsInASessionOfItsOwn");
  // Its output up to the run's verdict (a child that ends early gives empty lines).
  std::string output;
  for (int i = 0; i < 5000; ++i) {
    const std::string line = child.line();
    output += line + "\n";
    if (line.starts_with("[  PASSED  ]") || line.starts_with("[  FAILED  ]")) break;
  }
  const int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[       OK ] PermissionReport.BusEndsInASessionOfItsOwn"),
            std::string::npos)
      << output;
}

}  // namespace desktop_permissions_test
