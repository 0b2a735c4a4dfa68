// What the inventories make of X windows they cannot read, on an X server of the test's own
// whose client list the test writes itself: an id that names no window, a window whose owner
// (its _NET_WM_PID) has ended, a window name written with another type than UTF-8 text, and
// window names whose bytes are not UTF-8; a scoped inventory beside a window whose owner
// keeps changing, or exits while each capture is verified; a capture verified past its
// deadline; and the exact and focused windows of a process joined with what an accessible
// application of the test's own (fake_peer.hpp) says of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/system/apps.hpp"
#include "drovik_macos/system/windows.hpp"
#include "drovik_macos/x11/window_records.hpp"
#include "drovik_macos/x11/x_connection.hpp"
#include "fake_peer.hpp"
#include "own_x_server.hpp"
#include "support.hpp"

extern "C" char** environ;

// Xlib last: its macros (Status, Bool, None) break the headers after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace desktop_x_sources_test {

using namespace drovik_test;
using drovik_core::ErrorCode;

// A pid that named a process a moment ago: a child that ended and was reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The test's X server, a window of its own owned (by _NET_WM_PID) by an ended process, and
// the root's client list naming that window and `extra`.
class XSources : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OwnXServer::start();
    ASSERT_FALSE(server_.display.empty()) << "Xvfb did not start";
    display_ = XOpenDisplay(server_.display.c_str());
    ASSERT_NE(display_, nullptr);
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 10, 10, 120, 80, 0, 0, 0);
    const long owner = ended_pid();
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&owner), 1);
    XMapWindow(display_, window_);
    XSync(display_, False);
    const std::string session = std::getenv("DISPLAY");
    ::setenv("DISPLAY", server_.display.c_str(), 1);
    auto x = drovik_macos::x11::XConnection::open();
    ::setenv("DISPLAY", session.c_str(), 1);
    ASSERT_TRUE(x) << x.error().message();
    x_ = std::move(*x);
  }

  void TearDown() override {
    x_.reset();
    if (display_) XCloseDisplay(display_);
    server_.end(SIGTERM);
  }

  void list_clients(const std::vector<unsigned long>& extra) {
    std::vector<unsigned long> ids{window_};
    ids.insert(ids.end(), extra.begin(), extra.end());
    XChangeProperty(display_, DefaultRootWindow(display_),
                    XInternAtom(display_, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(ids.data()),
                    static_cast<int>(ids.size()));
    XSync(display_, False);
  }

  OwnXServer server_;
  Display* display_ = nullptr;
  Window window_ = 0;
  std::unique_ptr<drovik_macos::x11::XConnection> x_;
};

// A listed window that cannot be read is a source that failed, retried by the inventory's
// loop, not a window left out of the applications' owners.
TEST_F(XSources, AListedWindowThatCannotBeReadFailsTheApplicationInventory) {
  list_clients({window_ + 4096});
  drovik_macos::Desktop d{Desktop::get().connections().bus, x_.get()};
  auto once = drovik_macos::apps::capture(d, deadline_ms(3000));
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(once.error().message(), "A required macOS app inventory source failed");
  EXPECT_EQ(once.error().retry(), drovik_core::RetryDisposition::safe);
  const auto& failures = (*once.error().details())["failures"];
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["source"], "x11_clients");
  EXPECT_EQ(failures[0]["code"], "APP_UNRESPONSIVE");
  EXPECT_EQ(failures[0]["message"], "X11 window vanished during inventory");
}

// One exact window whose owner has ended is the inventory's error, not a window that is gone;
// a window that is gone is nothing.
TEST_F(XSources, AnExactWindowWhoseOwnerEndedIsTheInventorysError) {
  list_clients({});
  auto exact = drovik_macos::x11::exact_window_record_until(*x_, static_cast<std::int64_t>(window_),
                                                            deadline_ms(3000));
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(exact.error().message(), "Window owner exited during inventory");
  EXPECT_EQ(exact.error().retry(), drovik_core::RetryDisposition::safe);
  XDestroyWindow(display_, window_);
  XSync(display_, False);
  auto gone = drovik_macos::x11::exact_window_record_until(*x_, static_cast<std::int64_t>(window_),
                                                           deadline_ms(3000));
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(*gone);
}

// A window's name is read from the property as its owner wrote it: an _NET_WM_NAME of another
// type than UTF-8 text (as xdotool writes it) gives way to WM_NAME, and is no empty title.
TEST_F(XSources, AWindowNameOfAnotherTypeGivesWayToItsLegacyName) {
  const auto name = [&](Atom property, Atom type, const std::string& text) {
    XChangeProperty(display_, window_, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XSync(display_, False);
  };
  const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  name(XA_WM_NAME, XA_STRING, "Legacy name");
  name(net_name, XA_STRING, "Typed as Latin-1");
  auto facts = x_->window(window_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->title, "Legacy name");
  name(net_name, utf8, "Na\u00efve name");
  facts = x_->window(window_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->title, "Na\u00efve name");
}

// A window's name is text of its owner's: a legacy WM_NAME is Latin-1 and reads as the same
// characters, and an _NET_WM_NAME that is not UTF-8 keeps its valid parts, the rest replaced.
TEST_F(XSources, WindowNamesAreReadAsTextWhateverTheirOwnerWrote) {
  const auto name = [&](Atom property, Atom type, const std::string& text) {
    XChangeProperty(display_, window_, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XSync(display_, False);
  };
  name(XA_WM_NAME, XA_STRING, "Caf\xe9 \xabmenu\xbb");
  auto facts = x_->window(window_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->title, "Caf\u00e9 \u00abmenu\u00bb");
  name(XInternAtom(display_, "_NET_WM_NAME", False), XInternAtom(display_, "UTF8_STRING", False),
       "Bad \xff name \xc3");
  facts = x_->window(window_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->title, "Bad \ufffd name \ufffd");
}

// An inventory asked for one application answers once that application's entries agree,
// however fast other applications come and go: here a window whose owner is a new process
// every two milliseconds (a different application at every capture).
TEST_F(XSources, AScopedInventoryIsNotDelayedByOtherApplications) {
  auto app = TestApp::launch();
  const Window churning =
      XCreateSimpleWindow(display_, DefaultRootWindow(display_), 200, 10, 120, 80, 0, 0, 0);
  XMapWindow(display_, churning);
  list_clients({churning});
  std::atomic<bool> stop{false};
  std::vector<pid_t> owners;
  std::thread churn([&] {
    Display* own = XOpenDisplay(server_.display.c_str());
    if (own == nullptr) return;
    const Atom pid_atom = XInternAtom(own, "_NET_WM_PID", False);
    while (!stop && owners.size() < 1000) {
      char program[] = "sleep";
      char seconds[] = "60";
      char* argv[] = {program, seconds, nullptr};
      pid_t child = 0;
      if (::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) != 0) break;
      owners.push_back(child);
      const long owner = child;
      XChangeProperty(own, churning, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&owner), 1);
      XSync(own, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XCloseDisplay(own);
  });
  drovik_macos::Desktop d{Desktop::get().connections().bus, x_.get()};
  auto scoped = drovik_macos::apps::list_apps_scoped(d, {"drovik_test_app"}, {}, deadline_ms(1000));
  stop = true;
  churn.join();
  for (const pid_t owner : owners) {
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
  }
  ASSERT_TRUE(scoped) << scoped.error().message();
  ASSERT_EQ(scoped->size(), 1u);
  EXPECT_EQ(scoped->front().pid, static_cast<drovik_core::ProcessId>(app->pid()));
  EXPECT_EQ(scoped->front().name, "drovik_test_app");
}

// An inventory asked for one application reads the identities of that application only:
// here another application exits between every capture's sources and its verification
// (a window whose owner ends then, and is followed by a new one), which would make every
// capture a race if its identity were verified too.
TEST_F(XSources, AScopedInventoryVerifiesOnlyTheApplicationsAskedFor) {
  auto app = TestApp::launch();
  const auto spawn_sleep = [] {
    char program[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    pid_t child = 0;
    return ::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) == 0 ? child : -1;
  };
  const Window other =
      XCreateSimpleWindow(display_, DefaultRootWindow(display_), 200, 10, 120, 80, 0, 0, 0);
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  pid_t owner = spawn_sleep();
  ASSERT_GT(owner, 0);
  const auto own = [&](pid_t pid) {
    const long value = pid;
    XChangeProperty(display_, other, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(display_, False);
  };
  own(owner);
  XMapWindow(display_, other);
  list_clients({other});
  std::vector<pid_t> verified;
  drovik_macos::apps::set_before_verify_for_testing([&](pid_t pid) {
    verified.push_back(pid);
    if (pid != owner) return;
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    owner = spawn_sleep();
    own(owner);
  });
  drovik_macos::Desktop d{Desktop::get().connections().bus, x_.get()};
  auto scoped = drovik_macos::apps::list_apps_scoped(d, {"drovik_test_app"}, {}, deadline_ms(1000));
  drovik_macos::apps::set_before_verify_for_testing(nullptr);
  if (owner > 0) {
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
  }
  ASSERT_TRUE(scoped) << scoped.error().message();
  ASSERT_EQ(scoped->size(), 1u);
  EXPECT_EQ(scoped->front().pid, static_cast<drovik_core::ProcessId>(app->pid()));
  EXPECT_FALSE(verified.empty());
  for (const pid_t pid : verified) EXPECT_EQ(pid, app->pid());
}

// The deadline is tested before a capture's identities are verified, not after: a capture
// whose verification ends after the deadline is still the capture's answer.
TEST_F(XSources, ACaptureVerifiedPastItsDeadlineIsItsAnswer) {
  auto app = TestApp::launch();
  list_clients({});
  const auto deadline = deadline_ms(1500);
  drovik_macos::apps::set_before_verify_for_testing([&](pid_t) {
    while (!deadline.is_expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  drovik_macos::Desktop d{Desktop::get().connections().bus, x_.get()};
  auto once = drovik_macos::apps::capture(d, deadline);
  drovik_macos::apps::set_before_verify_for_testing(nullptr);
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_TRUE(std::any_of(once->begin(), once->end(), [&](const drovik_core::AppInfo& a) {
    return a.pid == static_cast<drovik_core::ProcessId>(app->pid());
  }));
}

// A mapped window at (x, 10), 120 by 80, owned (by _NET_WM_PID) by `owner`.
Window owned_window(Display* display, pid_t owner, int x) {
  const Window w =
      XCreateSimpleWindow(display, DefaultRootWindow(display), x, 10, 120, 80, 0, 0, 0);
  const long pid = owner;
  XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, w);
  XSync(display, False);
  return w;
}

// Writes a window list property of the root (the client list, the active window) through a
// connection of its own, so that any thread may.
void set_root_windows(const std::string& server, const char* property,
                      const std::vector<unsigned long>& ids) {
  Display* own = XOpenDisplay(server.c_str());
  if (own == nullptr) return;
  XChangeProperty(own, DefaultRootWindow(own), XInternAtom(own, property, False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(ids.data()),
                  static_cast<int>(ids.size()));
  XSync(own, False);
  XCloseDisplay(own);
}

// This process as an accessible application whose one frame lies at (x, 10), 120 by 80.
std::unique_ptr<FakePeer> peer_with_frame_at(int x) {
  using drovik_macos::atspi::Role;
  FakePeer::Object app;
  app.role = static_cast<std::uint32_t>(Role::application);
  app.children = {"/f"};
  FakePeer::Object frame;
  frame.role = static_cast<std::uint32_t>(Role::frame);
  frame.states = {drovik_macos::atspi::State::visible, drovik_macos::atspi::State::showing};
  frame.parent = FakePeer::kRoot;
  frame.x = x;
  frame.width = 120;
  frame.height = 80;
  auto peer = FakePeer::start({{FakePeer::kRoot, app}, {"/f", frame}});
  if (!peer || !peer->embed()) return nullptr;
  return peer;
}

// The exact window of a process is joined with its accessible windows: the window whose
// frame the application shows is accessible, the one it shows no frame for is not.
TEST_F(XSources, TheExactWindowOfAProcessSaysWhetherItIsAccessible) {
  const Window mine = owned_window(display_, ::getpid(), 300);
  set_root_windows(server_.display, "_NET_CLIENT_LIST", {mine});
  drovik_macos::Desktop d{Desktop::get().connections().bus, x_.get()};
  for (const int frame_x : {300, 700}) {
    auto peer = peer_with_frame_at(frame_x);
    ASSERT_TRUE(peer);
    auto w = drovik_macos::windows::exact_window_for_pid(d, ::getpid(), deadline_ms(5000));
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->id, "w-" + std::to_string(mine));
    EXPECT_EQ(w->accessible, frame_x == 300) << "frame at " << frame_x;
    EXPECT_EQ(peer->asked(FakePeer::kRoot, "GetChildren"), 1);
  }
}

// The focused window stands only when the focus is still with its application once its
// accessible windows are read: the focus moving to another window of the application
// meanwhile keeps the answer, its moving to another application fails it.
TEST_F(XSources, TheFocusedWindowStandsOnlyWhileItsApplicationKeepsTheFocus) {
  char program[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {program, seconds, nullptr};
  pid_t other_owner = 0;
  ASSERT_EQ(::posix_spawnp(&other_owner, "sleep", nullptr, nullptr, argv, environ), 0);
  const Window mine = owned_window(display_, ::getpid(), 300);
  const Window second = owned_window(display_, ::getpid(), 450);
  const Window others = owned_window(display_, other_owner, 600);
  set_root_windows(server_.display, "_NET_CLIENT_LIST", {mine, second, others});
  auto peer = peer_with_frame_at(300);
  ASSERT_TRUE(peer);
  drovik_macos::Desktop d{Desktop::get().connections().bus, x_.get()};
  struct Case {
    const char* what;
    Window moved_to;
    bool fails;
  };
  for (const Case& c : {Case{"to another window of the application", second, false},
                        Case{"to another application", others, true}}) {
    set_root_windows(server_.display, "_NET_ACTIVE_WINDOW", {mine});
    const std::string server = server_.display;
    const Window to = c.moved_to;
    peer->change(FakePeer::kRoot, [&](FakePeer::Object& o) {
      o.while_asked["GetChildren"] = [server, to] {
        set_root_windows(server, "_NET_ACTIVE_WINDOW", {to});
      };
    });
    auto f = drovik_macos::windows::focused_window(d, deadline_ms(5000));
    if (c.fails) {
      ASSERT_FALSE(f) << c.what;
      EXPECT_EQ(f.error().code(), ErrorCode::app_unresponsive) << c.what;
      EXPECT_EQ(f.error().message(), "Foreground application changed during focus verification")
          << c.what;
      EXPECT_EQ(f.error().delivery(), drovik_core::DeliveryDisposition::not_delivered) << c.what;
    } else {
      ASSERT_TRUE(f) << c.what << ": " << f.error().message();
      ASSERT_TRUE(*f) << c.what;
      EXPECT_EQ((*f)->id, "w-" + std::to_string(mine)) << c.what;
      EXPECT_TRUE((*f)->is_focused) << c.what;
      EXPECT_TRUE((*f)->accessible) << c.what;
    }
  }
  ::kill(other_owner, SIGKILL);
  ::waitpid(other_owner, nullptr, 0);
}

}  // namespace desktop_x_sources_test
