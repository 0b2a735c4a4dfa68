// The agent cursor overlay on a real X server: a program named `drovik` starts it for a
// session whose manifest turns it on, controls reach it through its socket and are
// acknowledged, and the cursor is an override-redirect 32-bit window above every other
// window that takes no input and covers only what it draws.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop.hpp"
#include "drovik_macos/system/cursor_overlay.hpp"
#include "vok_os/process/command.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace desktop_overlay_test {

using namespace drovik_core;
namespace overlay = drovik_macos::system::cursor_overlay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSession = "overlay-session";

// A state folder of its own with one session whose overlay is on.
class OverlaySession {
 public:
  OverlaySession() {
    ::chmod(dir_.path().c_str(), 0700);
    const fs::path folder = dir_.path() / "sessions" / kSession;
    fs::create_directories(folder);
    ::chmod((dir_.path() / "sessions").c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    manifest_ = folder / "session.json";
    write_manifest(R"({"id":"overlay-session","created_at":1,"cursor_overlay":{"enabled":true}})");
    previous_ = std::getenv("DROVIK_HOME") ? std::optional<std::string>(std::getenv("DROVIK_HOME"))
                                           : std::nullopt;
    ::setenv("DROVIK_HOME", dir_.path().c_str(), 1);
  }
  ~OverlaySession() {
    (void)overlay::spawn::update(CursorOverlayControl{CursorOverlayControl::Disable{kSession}});
    if (previous_)
      ::setenv("DROVIK_HOME", previous_->c_str(), 1);
    else
      ::unsetenv("DROVIK_HOME");
  }
  void write_manifest(const std::string& text) {
    std::ofstream(manifest_, std::ios::trunc) << text;
    ::chmod(manifest_.c_str(), 0600);
  }
  const fs::path& manifest() const { return manifest_; }

 private:
  vok_test::TempDir dir_;
  fs::path manifest_;
  std::optional<std::string> previous_;
};

// Runs the `drovik` program as the sender of one control; its printed answer.
std::string drovik_update(const std::string& control) {
  const auto program = vok_test::find_upwards("drovik/macos/overlay/drovik");
  EXPECT_TRUE(program);
  if (!program) return "no program";
  vok_os::process::Command command(*program);
  command.args({"update", control}).streams({.output = vok_os::process::Stdio::piped});
  auto child = command.spawn();
  EXPECT_TRUE(child);
  if (!child) return "no start";
  auto out = child->take_stdout();
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(out->fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  (void)child->wait(vok_os::sync::CancelToken::never());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Waits until `done` holds, at most `wait`; whether it did.
template <class F>
bool eventually(std::chrono::milliseconds wait, F done) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The session's overlay started by the `drovik` program with an enable.
std::string enable_overlay() {
  return drovik_update(R"({"action":"enable","session_id":"overlay-session","label":"Agent"})");
}

struct Found {
  Window window = 0;
  int index = -1;  // in the root's stacking order, bottom to top
};

// The top-level window of that name.
Found find_window(Display* d, const std::string& name) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Found found;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    char* title = nullptr;
    if (XFetchName(d, children[i], &title) && title) {
      if (name == title) found = {children[i], static_cast<int>(i)};
      XFree(title);
    }
  }
  if (children) XFree(children);
  return found;
}

// The highest stacking index of a viewable top-level window that is not the overlay's.
int top_other_window(Display* d) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int top = -1;
  XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    char* title = nullptr;
    bool ours = false;
    if (XFetchName(d, children[i], &title) && title) {
      ours = std::string(title).starts_with("Vok Reduzuv agent cursor");
      XFree(title);
    }
    if (!ours) top = static_cast<int>(i);
  }
  if (children) XFree(children);
  return top;
}

CursorOverlayControl present_at(double x, double y) {
  CursorOverlayControl::Present p;
  p.session_id = kSession;
  p.instruction.destination = {x, y};
  p.instruction.label = "Saving the file";
  p.motion.travel_min_ms = 30;
  p.motion.travel_max_ms = 30;
  return CursorOverlayControl{p};
}

TEST(CursorOverlay, DrawsAnInputlessWindowAboveEveryOtherAndStopsOnDisable) {
  drovik_test::Desktop::get();
  auto app = drovik_test::TestApp::launch({"--rows", "20"}, 3);
  OverlaySession session;
  // The sender starts the overlay (it is a program named `drovik`) and gets no answer to
  // the enable beyond the overlay's readiness.
  EXPECT_EQ(enable_overlay(), "ok");
  const auto socket = overlay::endpoint::path(kSession, std::nullopt);
  ASSERT_TRUE(socket) << socket.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(socket->c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto presented = overlay::spawn::update(present_at(400, 300));
  ASSERT_TRUE(presented) << presented.error().message();

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Found cursor = find_window(d, "Vok Reduzuv agent cursor");
  ASSERT_NE(cursor.window, 0u);
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(d, cursor.window, &a));
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(a.depth, 32);
  EXPECT_EQ(a.map_state, IsViewable);
  // The pointer's tip sits on the destination.
  EXPECT_EQ(a.x, 400 - 88);
  EXPECT_EQ(a.y, 300 - 68);
  EXPECT_GT(cursor.index, top_other_window(d));
  // No input region at all; a bounding region of what is drawn, not the whole square.
  int count = -1, ordering = 0;
  XRectangle* input = XShapeGetRectangles(d, cursor.window, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0);
  if (input) XFree(input);
  XRectangle* bounding = XShapeGetRectangles(d, cursor.window, ShapeBounding, &count, &ordering);
  EXPECT_GT(count, 1);
  if (bounding) XFree(bounding);
  // The pointer over the cursor finds the window below it, never the cursor.
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 404, 310);
  XSync(d, False);
  Window root_return = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_NE(child, cursor.window);
  // The screen shows the dart's white fill inside the tip, and the label beside it.
  XImage* shot = XGetImage(d, DefaultRootWindow(d), 408, 312, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(shot, nullptr);
  const unsigned long pixel = XGetPixel(shot, 0, 0);
  XDestroyImage(shot);
  EXPECT_EQ(pixel & 0xffffff, 0xffffffu) << std::hex << pixel;
  const Found bubble = find_window(d, "Vok Reduzuv agent cursor label");
  ASSERT_NE(bubble.window, 0u);
  ASSERT_TRUE(XGetWindowAttributes(d, bubble.window, &a));
  EXPECT_EQ(a.map_state, IsViewable);
  EXPECT_EQ(a.x, 418);
  EXPECT_EQ(a.y, 318);
  // The label's text is drawn inside its box: dark pixels on white.
  XImage* label =
      XGetImage(d, DefaultRootWindow(d), 418 + 13, 318 + 7, 206, 23, AllPlanes, ZPixmap);
  ASSERT_NE(label, nullptr);
  int dark = 0;
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 206; ++x)
      if (((XGetPixel(label, x, y) >> 8) & 0xff) < 0x80) ++dark;
  XDestroyImage(label);
  EXPECT_GT(dark, 20);

  // Hide takes the cursor off the screen and is acknowledged; a control for another session
  // is not.
  ASSERT_TRUE(overlay::spawn::update(
      CursorOverlayControl{CursorOverlayControl::Hide{kSession, std::nullopt}}));
  ASSERT_TRUE(XGetWindowAttributes(d, cursor.window, &a));
  EXPECT_EQ(a.map_state, IsUnmapped);
  const auto foreign = overlay::spawn::send_until(
      *socket, CursorOverlayControl{CursorOverlayControl::Show{"another-session", std::nullopt}},
      std::chrono::steady_clock::now() + 2s);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "macOS cursor overlay did not acknowledge the control");

  // Disable stops the overlay: its windows go and its socket is removed.
  ASSERT_TRUE(
      overlay::spawn::update(CursorOverlayControl{CursorOverlayControl::Disable{kSession}}));
  EXPECT_FALSE(fs::exists(*socket));
  (void)eventually(10s, [&] { return find_window(d, "Vok Reduzuv agent cursor").window == 0; });
  EXPECT_EQ(find_window(d, "Vok Reduzuv agent cursor").window, 0u);
  XCloseDisplay(d);
}

TEST(CursorOverlay, AnEndedSessionStartsNothingAndStopsARunningOverlay) {
  drovik_test::Desktop::get();
  OverlaySession session;
  session.write_manifest(
      R"({"id":"overlay-session","created_at":1,"ended_at":2,"cursor_overlay":{"enabled":true}})");
  EXPECT_EQ(enable_overlay(), "ok");
  const auto socket = overlay::endpoint::path(kSession, std::nullopt);
  ASSERT_TRUE(socket);
  EXPECT_FALSE(fs::exists(*socket));

  // A running overlay whose session ends stops by itself and removes its socket.
  session.write_manifest(
      R"({"id":"overlay-session","created_at":1,"cursor_overlay":{"enabled":true}})");
  EXPECT_EQ(enable_overlay(), "ok");
  EXPECT_TRUE(fs::exists(*socket));
  fs::remove(session.manifest());
  (void)eventually(20s, [&] { return !fs::exists(*socket); });
  EXPECT_FALSE(fs::exists(*socket));
}

TEST(CursorOverlay, EachAgentHasItsOwnOverlayAndSessionWideControlsReachThemAll) {
  drovik_test::Desktop::get();
  OverlaySession session;
  session.write_manifest(
      R"({"id":"overlay-session","created_at":1,"cursor_overlay":{"enabled":true,"multi_agent":true}})");
  // Without an agent nothing starts; with one, that agent's overlay does.
  EXPECT_EQ(drovik_update(R"({"action":"enable","session_id":"overlay-session","label":"A"})"),
            "ok");
  const auto session_socket = overlay::endpoint::path(kSession, std::nullopt);
  ASSERT_TRUE(session_socket);
  EXPECT_FALSE(fs::exists(*session_socket));
  EXPECT_EQ(
      drovik_update(
          R"({"action":"enable","session_id":"overlay-session","label":"A","agent_id":"agent-a"})"),
      "ok");
  const auto agent_socket = overlay::endpoint::path(kSession, "agent-a");
  ASSERT_TRUE(agent_socket);
  ASSERT_TRUE(fs::exists(*agent_socket));
  EXPECT_NE(*agent_socket, *session_socket);

  // Another agent's control is not that overlay's business: no answer.
  auto other = present_at(300, 300);
  std::get<CursorOverlayControl::Present>(other.kind).agent_id = "agent-b";
  const auto refused =
      overlay::spawn::send_until(*agent_socket, other, std::chrono::steady_clock::now() + 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "macOS cursor overlay did not confirm cursor arrival");
  auto own = present_at(300, 300);
  std::get<CursorOverlayControl::Present>(own.kind).agent_id = "agent-a";
  ASSERT_TRUE(overlay::spawn::update(own));

  // A hide and a disable without agent reach every overlay of the session.
  ASSERT_TRUE(overlay::spawn::update(
      CursorOverlayControl{CursorOverlayControl::Hide{kSession, std::nullopt}}));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Found cursor = find_window(d, "Vok Reduzuv agent cursor");
  ASSERT_NE(cursor.window, 0u);
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(d, cursor.window, &a));
  EXPECT_EQ(a.map_state, IsUnmapped);
  XCloseDisplay(d);
  ASSERT_TRUE(
      overlay::spawn::update(CursorOverlayControl{CursorOverlayControl::Disable{kSession}}));
  EXPECT_FALSE(fs::exists(*agent_socket));
}

TEST(CursorOverlay, AnIdleCursorRestsAndTheNextControlWakesIt) {
  drovik_test::Desktop::get();
  OverlaySession session;
  EXPECT_EQ(enable_overlay(), "ok");
  ASSERT_TRUE(overlay::spawn::update(present_at(600, 500)));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Found cursor = find_window(d, "Vok Reduzuv agent cursor");
  ASSERT_NE(cursor.window, 0u);
  const auto map_state = [&] {
    XWindowAttributes a;
    return XGetWindowAttributes(d, cursor.window, &a) ? a.map_state : -1;
  };
  EXPECT_EQ(map_state(), IsViewable);
  // Six seconds without a control: the cursor fades out but the overlay keeps serving.
  (void)eventually(30s, [&] { return map_state() != IsViewable; });
  EXPECT_EQ(map_state(), IsUnmapped);
  ASSERT_TRUE(overlay::spawn::update(present_at(610, 510)));
  EXPECT_EQ(map_state(), IsViewable);
  XCloseDisplay(d);
}

// An overlay stopped after binding its socket and before protecting it leaves the socket
// file behind; the next start replaces it, since the socket is private from the moment it is
// bound.
TEST(CursorOverlay, ASocketLeftBeforeItsModeWasSetIsReplacedByTheNextStart) {
  drovik_test::Desktop::get();
  OverlaySession session;
  const auto socket = overlay::endpoint::path(kSession, std::nullopt);
  ASSERT_TRUE(socket) << socket.error().message();
  const auto program = vok_test::find_upwards("drovik/macos/overlay/drovik");
  const auto refuse = vok_test::find_upwards("drovik/macos/overlay/librefuse_chmod.so");
  ASSERT_TRUE(program && refuse);
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  vok_os::process::Command command(*program);
  command.env("DROVIK_CURSOR_OVERLAY_CHILD", "v2")
      .env("DROVIK_CURSOR_OVERLAY_SOCKET", socket->native())
      .env("LD_PRELOAD", refuse->native())
      .env("ASAN_OPTIONS", asan)
      .streams({.input = vok_os::process::Stdio::piped,
                .output = vok_os::process::Stdio::null,
                .error = vok_os::process::Stdio::piped});
  auto child = command.spawn();
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  auto err = child->take_stderr();
  (void)in->write_all(R"({"action":"enable","session_id":"overlay-session","label":"Agent"})");
  in.reset();
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(err->fd(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  const auto status = child->wait(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(status && status->code());
  EXPECT_EQ(*status->code(), 2);
  EXPECT_EQ(text, "Could not protect the cursor overlay session socket\n");
  struct stat st {};
  ASSERT_EQ(::lstat(socket->c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  EXPECT_EQ(enable_overlay(), "ok");
  const auto presented = overlay::spawn::update(present_at(400, 300));
  EXPECT_TRUE(presented) << presented.error().message();
}

TEST(CursorOverlay, ADragFollowsTheLivePointerAndEndsAtTheEffect) {
  drovik_test::Desktop::get();
  OverlaySession session;
  EXPECT_EQ(enable_overlay(), "ok");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const auto tip = [&] {
    const Found cursor = find_window(d, "Vok Reduzuv agent cursor");
    XWindowAttributes a;
    if (!cursor.window || !XGetWindowAttributes(d, cursor.window, &a)) return std::pair{-1, -1};
    return std::pair{a.x + 88, a.y + 68};
  };
  const auto settles_at = [&](std::pair<int, int> want) {
    (void)eventually(10s, [&] { return tip() == want; });
    return tip();
  };
  // The button is already down where the drag starts (a drag the engine synthesises).
  XTestFakeMotionEvent(d, -1, 200, 200, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  auto drag = present_at(400, 300);
  auto& p = std::get<CursorOverlayControl::Present>(drag.kind);
  p.instruction.phase = CursorPhase::drag;
  p.instruction.drag_from = Point{200, 200};
  ASSERT_TRUE(overlay::spawn::update(drag));
  EXPECT_EQ(tip(), (std::pair{200, 200}));
  XTestFakeMotionEvent(d, -1, 260, 240, CurrentTime);
  XSync(d, False);
  EXPECT_EQ(settles_at({260, 240}), (std::pair{260, 240}));
  // A trail follows the drag, under the cursor.
  const Found trail = find_window(d, "Vok Reduzuv agent cursor trail");
  ASSERT_NE(trail.window, 0u);
  XWindowAttributes ta;
  ASSERT_TRUE(XGetWindowAttributes(d, trail.window, &ta));
  EXPECT_EQ(ta.map_state, IsViewable);
  EXPECT_LE(ta.x, 200 - 10);
  EXPECT_GE(ta.x + ta.width, 260 + 10);
  EXPECT_LT(trail.index, find_window(d, "Vok Reduzuv agent cursor").index);
  // The effect ends the drag at its destination.
  auto effect = present_at(400, 300);
  auto& e = std::get<CursorOverlayControl::Present>(effect.kind);
  e.instruction.phase = CursorPhase::effect;
  e.instruction.drag_from = Point{200, 200};
  ASSERT_TRUE(overlay::spawn::update(effect));
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  EXPECT_EQ(tip(), (std::pair{400, 300}));
  // The trail goes a moment after the drag.
  (void)eventually(10s,
                   [&] { return find_window(d, "Vok Reduzuv agent cursor trail").window == 0; });
  EXPECT_EQ(find_window(d, "Vok Reduzuv agent cursor trail").window, 0u);
  XCloseDisplay(d);
}

// What the server reported of the top-level windows made while `body` ran: each window's size
// at creation, override-redirect flag, last position, whether it was mapped and destroyed.
// The server queues the events for this connection, so nothing depends on when it looks.
struct Made {
  int width = 0, height = 0, x = 0, y = 0;
  bool override_redirect = false, mapped = false, destroyed = false;
};
template <class F>
std::map<Window, Made> windows_made(Display* d, F body) {
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, True);
  body();
  XSync(d, False);
  std::map<Window, Made> made;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == CreateNotify) {
      Made& m = made[e.xcreatewindow.window];
      m.width = e.xcreatewindow.width;
      m.height = e.xcreatewindow.height;
      m.override_redirect = e.xcreatewindow.override_redirect;
    } else if (e.type == ConfigureNotify && made.contains(e.xconfigure.window)) {
      made[e.xconfigure.window].x = e.xconfigure.x;
      made[e.xconfigure.window].y = e.xconfigure.y;
    } else if (e.type == MapNotify && made.contains(e.xmap.window)) {
      made[e.xmap.window].mapped = true;
    } else if (e.type == DestroyNotify && made.contains(e.xdestroywindow.window)) {
      made[e.xdestroywindow.window].destroyed = true;
    }
  }
  XSelectInput(d, DefaultRootWindow(d), NoEventMask);
  return made;
}

TEST(CursorOverlay, AClickRipplesAndHighlightsItsTargetOnlyWhenTheStyleSaysSo) {
  drovik_test::Desktop::get();
  OverlaySession session;
  EXPECT_EQ(enable_overlay(), "ok");
  auto click = present_at(125, 110);
  auto& p = std::get<CursorOverlayControl::Present>(click.kind);
  p.instruction.phase = CursorPhase::effect;
  p.instruction.click = true;
  p.instruction.target = Rect{100, 100, 50, 20};
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const auto highlighted = [](const std::map<Window, Made>& made) {
    int frames = 0;
    for (const auto& [w, m] : made)
      if (m.width == 60 && m.height == 30 && m.x == 95 && m.y == 95 && m.override_redirect &&
          m.mapped)
        ++frames;
    return frames;
  };
  // The target grown by five points on every side is framed above the desktop.
  const auto made = windows_made(d, [&] { ASSERT_TRUE(overlay::spawn::update(click)); });
  EXPECT_EQ(highlighted(made), 1);
  // The ripple has played and left the screen.
  const Found ripple = find_window(d, "Vok Reduzuv agent cursor ripple");
  ASSERT_NE(ripple.window, 0u);
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(d, ripple.window, &a));
  EXPECT_EQ(a.map_state, IsUnmapped);
  // The highlight goes after a moment; with the style's highlight off there is none.
  (void)eventually(
      10s, [&] { return find_window(d, "Vok Reduzuv agent cursor highlight").window == 0; });
  EXPECT_EQ(find_window(d, "Vok Reduzuv agent cursor highlight").window, 0u);
  p.style.highlight = false;
  EXPECT_EQ(highlighted(windows_made(d, [&] { ASSERT_TRUE(overlay::spawn::update(click)); })), 0);
  XCloseDisplay(d);
}

// A 16 x 16 PNG of one opaque colour.
void write_png(const fs::path& path, unsigned char r, unsigned char g, unsigned char b) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 16;
  image.height = 16;
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels;
  for (int i = 0; i < 16 * 16; ++i) pixels.insert(pixels.end(), {r, g, b, 255});
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

unsigned long screen_pixel(Display* d, int x, int y) {
  XImage* shot = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!shot) return 0;
  const unsigned long pixel = XGetPixel(shot, 0, 0) & 0xffffff;
  XDestroyImage(shot);
  return pixel;
}

TEST(CursorOverlay, APictureReplacesTheDartAndAReplacedFileIsReadAgain) {
  drovik_test::Desktop::get();
  OverlaySession session;
  vok_test::TempDir pictures;
  const fs::path arrow = pictures.path() / "arrow.png";
  write_png(arrow, 255, 0, 0);
  EXPECT_EQ(enable_overlay(), "ok");
  auto control = present_at(500, 400);
  auto& p = std::get<CursorOverlayControl::Present>(control.kind);
  p.style.images.arrow = CursorImage{arrow.string(), {0, 0}};
  ASSERT_TRUE(overlay::spawn::update(control));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // The picture's top-left corner (its hotspot) sits on the destination.
  EXPECT_EQ(screen_pixel(d, 504, 404), 0xff0000u);
  // A new file at the same path (a new inode) is picked up at the next presentation.
  fs::remove(arrow);
  write_png(arrow, 0, 0, 255);
  p.instruction.destination = {520, 420};
  ASSERT_TRUE(overlay::spawn::update(control));
  EXPECT_EQ(screen_pixel(d, 524, 424), 0x0000ffu);
  // A picture that is no PNG shows the dart again.
  std::ofstream(arrow, std::ios::trunc) << "not a picture";
  p.instruction.destination = {540, 440};
  p.style.images.arrow = CursorImage{arrow.string(), {1, 1}};
  ASSERT_TRUE(overlay::spawn::update(control));
  EXPECT_EQ(screen_pixel(d, 548, 452), 0xffffffu);
  XCloseDisplay(d);
}

}  // namespace desktop_overlay_test
