// Applications, windows, displays and process state of a real X11 session, checked against
// /proc and xdotool.
#include <signal.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>

#include "drovik_macos/atspi/bus.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/apps.hpp"
#include "drovik_macos/x11/window_records.hpp"
#include "own_x_server.hpp"
#include "support.hpp"

namespace desktop_inventory_test {

using namespace drovik_test;
using drovik_core::ErrorCode;

class Inventory : public WithTestApp {
 protected:
  drovik_core::PlatformObject& platform() { return Desktop::get().platform(); }
};

TEST_F(Inventory, TheApplicationIsListedWithItsProcessInstance) {
  auto apps = platform().list_apps(deadline_ms(5000));
  ASSERT_TRUE(apps) << apps.error().message();
  const drovik_core::AppInfo* found = nullptr;
  for (const auto& a : *apps)
    if (a.pid == static_cast<drovik_core::ProcessId>(app_->pid())) found = &a;
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "drovik_test_app");
  EXPECT_EQ(found->process_instance, *drovik_macos::process::token_for_pid(app_->pid()));
  auto scoped = platform().list_apps_scoped({"drovik_test_app"}, {}, deadline_ms(5000));
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->size(), 1u);
  EXPECT_EQ(scoped->front().pid, found->pid);
  auto state = platform().process_state({found->pid, *found->process_instance}, deadline_ms(3000));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, drovik_core::ProcessState::Kind::running);
}

// Ends the accessibility registry of this test's own session (the one on this test's own
// display, not another test's): how many were ended.
int end_own_registry() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return 0;
  const std::string mine = std::string("DISPLAY=") + display;
  int ended = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    if (!program.ends_with("at-spi2-registryd")) continue;
    std::ifstream environ(entry.path() / "environ");
    for (std::string variable; std::getline(environ, variable, '\0');)
      if (variable == mine) {
        if (::kill(std::stoi(name), SIGKILL) == 0) ++ended;
        break;
      }
  }
  return ended;
}

// The registry is started by the call that needs it: after it ended (as when a session's
// registry has not been started yet), the next listing starts it again and answers.
TEST_F(Inventory, ARegistryThatEndedIsStartedAgainByTheNextListing) {
  ASSERT_TRUE(platform().list_apps(deadline_ms(10000)));
  ASSERT_GT(end_own_registry(), 0);
  auto apps = platform().list_apps(deadline_ms(10000));
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_TRUE(std::ranges::any_of(*apps, [&](const auto& a) {
    return a.pid == static_cast<drovik_core::ProcessId>(app_->pid());
  }));
}

TEST_F(Inventory, WindowsCarryTheirXidTitleBoundsFocusAndAccessibility) {
  auto windows = platform().list_windows({}, deadline_ms(5000));
  ASSERT_TRUE(windows) << windows.error().message();
  std::map<std::string, drovik_core::WindowInfo> mine;
  for (const auto& w : *windows)
    if (w.pid == static_cast<drovik_core::ProcessId>(app_->pid())) mine[w.title] = w;
  ASSERT_EQ(mine.size(), 3u);
  for (const char* title : {"Drovik List", "Drovik Form", "Drovik Swap"}) {
    const auto& w = mine.at(title);
    // xdotool finds the same X window for the title.
    EXPECT_EQ(w.id, "w-" + run(std::string("xdotool search --pid ") + std::to_string(app_->pid()) +
                               " --all --name '^" + title + "$' | head -1"));
    EXPECT_EQ(w.app_name, "drovik_test_app");
    EXPECT_TRUE(w.accessible) << title;
    EXPECT_EQ(w.visible, true);
    ASSERT_TRUE(w.bounds);
    EXPECT_GT(w.bounds->width, 0);
  }
  // The window manager placed them where the application asked (frames include decorations).
  EXPECT_LE(mine.at("Drovik List").bounds->x, 0);
  EXPECT_GE(mine.at("Drovik Form").bounds->x, 600);
  const std::string active = run("xdotool getactivewindow");
  std::size_t focused = 0;
  for (const auto& w : *windows)
    if (w.is_focused) {
      ++focused;
      EXPECT_EQ(w.id, "w-" + active);
    }
  EXPECT_EQ(focused, active.empty() ? 0u : 1u);
  auto f = platform().focused_window(deadline_ms(3000));
  ASSERT_TRUE(f);
  if (!active.empty()) {
    ASSERT_TRUE(*f);
    EXPECT_EQ((*f)->id, "w-" + active);
  }
}

TEST_F(Inventory, FocusedOnlyAndOneApplication) {
  drovik_core::WindowQuery q;
  q.app = "drovik_test_app";
  auto windows = platform().list_windows(q, deadline_ms(5000));
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->size(), 3u);
  q.focused_only = true;
  q.app.reset();
  auto focused = platform().list_windows(q, deadline_ms(5000));
  ASSERT_TRUE(focused);
  EXPECT_LE(focused->size(), 1u);
}

// A query that names no running application says so at once, instead of an empty list.
TEST_F(Inventory, WindowsOfAnApplicationThatIsNotRunningAreNotFound) {
  drovik_core::WindowQuery q;
  q.app = "no-such-application";
  const auto started = std::chrono::steady_clock::now();
  auto windows = platform().list_windows(q, deadline_ms(5000));
  ASSERT_FALSE(windows);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(windows.error().code(), ErrorCode::app_not_found);
  EXPECT_EQ(windows.error().message(), "No running application matches 'no-such-application'");
  EXPECT_EQ(windows.error().suggestion(),
            "Run 'list-apps' to see running applications, or launch the app first.");
  EXPECT_EQ(windows.error().delivery(), drovik_core::DeliveryDisposition::not_delivered);
}

// A read or a write of no object is refused as no element before the deadline is consulted.
TEST(Bus, NoObjectIsAnInvalidElementWhateverTheDeadline) {
  auto d = Desktop::get().connections();
  const drovik_macos::atspi::ObjectRef none;
  for (const std::uint64_t ms : {0u, 1000u}) {
    const auto deadline = deadline_ms(ms);
    auto role = d.bus->role(none, deadline);
    EXPECT_EQ(role.status, drovik_macos::atspi::CallStatus::invalid_element) << ms;
    EXPECT_FALSE(role.deadline_exhausted) << ms;
    auto pressed = d.bus->action().do_action(none, 0, deadline);
    EXPECT_EQ(pressed.status, drovik_macos::atspi::CallStatus::invalid_element) << ms;
    EXPECT_FALSE(pressed.deadline_exhausted) << ms;
  }
}

TEST_F(Inventory, OneDisplayWithItsWorkArea) {
  auto displays = platform().list_displays(deadline_ms(3000));
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  const auto& d = displays->front();
  EXPECT_TRUE(d.is_main);
  EXPECT_EQ(d.bounds, (drovik_core::Rect{0, 0, 1280, 1024}));
  ASSERT_TRUE(d.visible_frame);
  EXPECT_LE(d.visible_frame->width, 1280);
}

TEST_F(Inventory, StrictWindowResolution) {
  const auto form = app_->window("Drovik Form");
  auto live = platform().resolve_window_strict(form, deadline_ms(3000));
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->id, form.id);
  EXPECT_EQ(live->title, "Drovik Form");
  // The accessible flag is the claim's, whatever the live read finds.
  auto unbridged = form;
  unbridged.accessible = false;
  auto kept = platform().resolve_window_strict(unbridged, deadline_ms(3000));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(kept->accessible);
  auto other = form;
  other.process_instance = "linux-proc-v1:" + *drovik_macos::process::boot_id() + ":1";
  auto mismatch = platform().resolve_window_strict(other, deadline_ms(3000));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "Window '" + form.id + "' identity mismatch");
  other = form;
  other.title = "Another title";
  EXPECT_FALSE(platform().resolve_window_strict(other, deadline_ms(3000)));
  other = form;
  other.id = "w-1";
  auto gone = platform().resolve_window_strict(other, deadline_ms(3000));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), ErrorCode::window_not_found);
  other.id = "window-1";
  auto invalid = platform().resolve_window_strict(other, deadline_ms(3000));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code(), ErrorCode::invalid_args);
  // A number no X window can have (ids are 32 bits) is not a window that went away.
  other.id = "w-4294967296";
  auto outside = platform().resolve_window_strict(other, deadline_ms(3000));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(outside.error().message(), "Window ID is outside the CoreGraphics range");
  EXPECT_EQ((*outside.error().details())["kind"], "exact_window_inventory_source");
  EXPECT_EQ((*outside.error().details())["window_id"], "w-4294967296");
}

// The owner's accessible windows are read between the two checks of the record: an owner
// that does not answer them (stopped here, its X window still listed) fails the resolution
// instead of answering the window with guessed flags.
TEST_F(Inventory, AStrictWindowWhoseOwnerDoesNotAnswerIsNotResolved) {
  const auto form = app_->window("Drovik Form");
  ASSERT_EQ(::kill(app_->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{app_->pid()};
  auto live = platform().resolve_window_strict(form, deadline_ms(1500));
  ASSERT_FALSE(live) << live->id;
  EXPECT_TRUE(live.error().code() == ErrorCode::app_unresponsive ||
              live.error().code() == ErrorCode::timeout)
      << live.error().message();
}

TEST_F(Inventory, SurfacesAndWhatLinuxDoesNotHave) {
  auto token = *drovik_macos::process::token_for_pid(app_->pid());
  auto surfaces = platform().list_surfaces(
      {static_cast<drovik_core::ProcessId>(app_->pid()), *token}, deadline_ms(5000));
  ASSERT_TRUE(surfaces) << surfaces.error().message();
  EXPECT_TRUE(surfaces->empty());
  for (const auto& x : *surfaces)
    ADD_FAILURE() << x.id << " " << x.type << " " << x.title.value_or("");
  const auto list = app_->window("Drovik List");
  drovik_core::SnapshotOptions options;
  auto request = drovik_core::ObservationRequest::snapshot(options, deadline_ms(3000));
  request.surface = drovik_core::SnapshotSurface::menu;
  auto menu = platform().observe_tree(drovik_core::ObservationRoot::window(list), request);
  ASSERT_FALSE(menu);
  EXPECT_EQ(menu.error().message(), "No open context menu");
  request.surface = drovik_core::SnapshotSurface::menubar;
  auto bar = platform().observe_tree(drovik_core::ObservationRoot::window(list), request);
  ASSERT_FALSE(bar);  // the list window has no menu bar
  EXPECT_EQ(bar.error().code(), ErrorCode::element_not_found);
  EXPECT_EQ(bar.error().message(), "No menu bar found");
  EXPECT_EQ(bar.error().suggestion(),
            "Re-run a snapshot to obtain fresh refs, then retry with the new ref");
  EXPECT_FALSE(platform().check_surface_support(drovik_core::SnapshotSurface::dock));
  EXPECT_TRUE(platform().check_surface_support(drovik_core::SnapshotSurface::alert));
  // No notification server runs in this session: nothing is shown.
  auto notes = platform().list_notifications({}, {}, nullptr, 10, deadline_ms(3000));
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_TRUE(notes->empty());
  auto perms = platform().permission_report();
  ASSERT_TRUE(perms);
  EXPECT_EQ(perms->accessibility, "granted");
  EXPECT_EQ(perms->screen_recording, "granted");
}

// Both sources of the application inventory are required: an X server whose window manager
// publishes no client list fails the capture with the source named, which is retried until
// the deadline instead of answering the registry's applications alone.
TEST(AppInventory, AFailedWindowSourceIsAnErrorNotSkipped) {
  auto server = OwnXServer::start();
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
  const std::string session = std::getenv("DISPLAY");
  ::setenv("DISPLAY", server.display.c_str(), 1);
  auto x = drovik_macos::x11::XConnection::open();
  ::setenv("DISPLAY", session.c_str(), 1);
  ASSERT_TRUE(x) << x.error().message();
  drovik_macos::Desktop d{Desktop::get().connections().bus, x->get()};
  auto once = drovik_macos::apps::capture(d, deadline_ms(3000));
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(once.error().message(), "A required macOS app inventory source failed");
  EXPECT_EQ(once.error().retry(), drovik_core::RetryDisposition::safe);
  const auto& details = *once.error().details();
  EXPECT_EQ(details["kind"], "inventory_sources");
  ASSERT_EQ(details["failures"].size(), 1u);
  EXPECT_EQ(details["failures"][0]["source"], "x11_clients");
  EXPECT_EQ(details["failures"][0]["code"], "APP_UNRESPONSIVE");
  EXPECT_EQ(details["failures"][0]["message"], "The window manager publishes no EWMH client list");
  auto stable = drovik_macos::apps::list_apps(d, deadline_ms(200));
  ASSERT_FALSE(stable);
  EXPECT_EQ(stable.error().message(),
            "macOS application inventory did not stabilize before the deadline");
  EXPECT_EQ((*stable.error().details())["last_failure"],
            "A required macOS app inventory source failed");
  x->reset();
  server.end(SIGTERM);
}

TEST(ProcessState, AnEndedApplicationHasExited) {
  auto app = TestApp::launch();
  const auto pid = static_cast<drovik_core::ProcessId>(app->pid());
  const auto token = **drovik_macos::process::token_for_pid(app->pid());
  app.reset();
  auto state = Desktop::get().platform().process_state({pid, token}, deadline_ms(3000));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, drovik_core::ProcessState::Kind::exited);
}

}  // namespace desktop_inventory_test
