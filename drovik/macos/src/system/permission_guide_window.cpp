// What this session reaches, and the permission guide's window.
#include "drovik_macos/system/permissions.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "drovik_macos/atspi/bus.hpp"
#include "drovik_macos/x11/x_lost.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace drovik_macos::system::permissions {

drovik_core::PermissionReport reachable() {
  drovik_core::PermissionReport r;
  r.accessibility = "unavailable";
  r.screen_recording = "unavailable";
  r.automation = "unavailable";
  r.input_monitoring = "unavailable";
  if (Display* d = XOpenDisplay(nullptr)) {
    std::atomic<bool> lost{false};
    x11::watch_lost(d, &lost);
    r.screen_recording = r.automation = "granted";
    int event = 0, error = 0, major = 0, minor = 0;
    if (XTestQueryExtension(d, &event, &error, &major, &minor) && !lost)
      r.input_monitoring = "granted";
    XCloseDisplay(d);
    x11::forget_lost(d);
  }
  if (auto deadline = drovik_core::Deadline::after(2000))
    if (atspi::Bus::connect(*deadline)) r.accessibility = "granted";
  return r;
}

namespace permission_guide {

namespace {

constexpr int kWidth = 600;
constexpr int kLine = 18;
constexpr std::size_t kColumns = 84;

// The steps of `mask` still missing.
std::vector<Step> missing(std::uint8_t mask) {
  std::vector<Step> out;
  for (auto& s : steps(reachable(), wayland_only_session()))
    if (mask & s.bit) out.push_back(std::move(s));
  return out;
}

// Lines of at most kColumns characters, broken at spaces.
std::vector<std::string> wrap(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (!line.empty() && line.size() + 1 + word.size() > kColumns) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line.push_back(' ');
    line += word;
    start = end + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Where the "Not Now" button is drawn, for the hit test of a click.
struct Button {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const {
    return width > 0 && px >= x && px < x + width && py >= y && py < y + height;
  }
};

constexpr int kButtonHeight = 26;

int height_of(const std::vector<GuideLine>& lines) {
  int h = 24;
  for (const auto& l : lines) h += l.kind == GuideLine::Kind::button ? kButtonHeight + 12 : kLine;
  return h;
}

// The button sits at the window's bottom left, 12 points above its edge.
Button draw(Display* d, Window w, GC gc, const std::vector<GuideLine>& lines) {
  XClearWindow(d, w);
  XWindowAttributes shown{};
  const int height = XGetWindowAttributes(d, w, &shown) ? shown.height : height_of(lines);
  Button button;
  int y = 24;
  for (const auto& t : lines) {
    if (t.kind == GuideLine::Kind::button) {
      const int width = 16 + 8 * static_cast<int>(t.text.size());
      button = {16, height - 12 - kButtonHeight, width, kButtonHeight};
      XSetForeground(d, gc, 0x202020);
      XDrawRectangle(d, w, gc, button.x, button.y, static_cast<unsigned>(button.width),
                     static_cast<unsigned>(button.height));
      XDrawString(d, w, gc, button.x + 8, button.y + 17, t.text.data(),
                  static_cast<int>(t.text.size()));
      y += kButtonHeight + 12;
      continue;
    }
    XSetForeground(d, gc, t.kind == GuideLine::Kind::command ? 0x1f5fbf : 0x202020);
    XDrawString(d, w, gc, 16, y, t.text.data(), static_cast<int>(t.text.size()));
    y += kLine;
  }
  XFlush(d);
  return button;
}

}  // namespace

GuideProgress::GuideProgress(std::vector<Step> missing, Clock::time_point started)
    : missing_(std::move(missing)), give_up_(started + kGiveUp) {
  if (missing_.empty()) all_set_since_ = started;
}

bool GuideProgress::tick(std::vector<Step> missing, Clock::time_point now) {
  if (all_set_since_) return now - *all_set_since_ < kDoneShown;
  if (now >= give_up_) return false;
  missing_ = std::move(missing);
  if (missing_.empty()) all_set_since_ = now;
  return true;
}

bool GuideProgress::open_at(Clock::time_point now) const {
  if (all_set_since_) return now - *all_set_since_ < kDoneShown;
  return now < give_up_;
}

struct GrantCheck::State {
  std::mutex mutex;
  bool running = false;
  std::optional<std::vector<Step>> answer;
  std::function<void()> answered;
  std::thread worker;  // touched by the window's thread only
};

GrantCheck::GrantCheck(Check check, std::function<void()> answered)
    : state_(std::make_shared<State>()), check_(std::move(check)) {
  state_->answered = std::move(answered);
}

// The window has closed: a check still running is waited for (at most its 2 s), so no thread
// of the guide outlives it.
GrantCheck::~GrantCheck() {
  if (state_->worker.joinable()) state_->worker.join();
}

void GrantCheck::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) return;
    state_->running = true;
  }
  // The last check has finished: its thread ends at once.
  if (state_->worker.joinable()) state_->worker.join();
  try {
    state_->worker = std::thread([state = state_, check = check_] {
      std::vector<Step> missing = check();
      {
        std::lock_guard lock(state->mutex);
        state->running = false;
        state->answer = std::move(missing);
      }
      if (state->answered) state->answered();
    });
  } catch (const std::system_error&) {
    // No thread to check on: the next second tries again.
    std::lock_guard lock(state_->mutex);
    state_->running = false;
  }
}

std::optional<std::vector<Step>> GrantCheck::take() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->answer, std::nullopt);
}

std::vector<GuideLine> GuideProgress::page() const {
  using Kind = GuideLine::Kind;
  if (all_set_since_)
    return {{"You are all set", Kind::text}, {"drovik can now see and use your apps.", Kind::text}};
  std::vector<GuideLine> out{{"VOK needs these before it can use your apps:", Kind::text},
                             {"", Kind::text}};
  for (std::size_t i = 0; i < missing_.size(); ++i) {
    for (auto& l : wrap(std::to_string(i + 1) + ". " + missing_[i].text))
      out.push_back({std::move(l), Kind::text});
    if (missing_[i].command) out.push_back({"   $ " + *missing_[i].command, Kind::command});
    out.push_back({"", Kind::text});
  }
  out.push_back({"This window closes by itself once everything is in place (Esc closes it now).",
                 Kind::text});
  out.push_back({"", Kind::text});
  out.push_back({"Not Now", Kind::button});
  return out;
}

std::optional<int> guide_from_env() {
  const char* mask_text = std::getenv("DROVIK_PERMISSION_GUIDE");
  if (mask_text == nullptr) return std::nullopt;
  // The lock (DROVIK_PERMISSION_GUIDE_LOCK) stays open until the process ends.
  const int mask = std::atoi(mask_text);
  if (mask < 1 || mask > 7) {
    std::fprintf(stderr, "unsupported permission guide steps\n");
    return 2;
  }
  auto steps_left = missing(static_cast<std::uint8_t>(mask));
  if (steps_left.empty()) return 0;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    // Without an X display there is no window to show: the steps go to standard error.
    for (const auto& s : steps_left) std::fprintf(stderr, "%s\n", s.text.c_str());
    return 1;
  }
  std::atomic<bool> lost{false};
  x11::watch_lost(d, &lost);
  x11::block_broken_pipe_signal();
  GuideProgress progress(std::move(steps_left), std::chrono::steady_clock::now());
  auto lines = progress.page();
  int height = height_of(lines);
  const int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 40, 40, kWidth,
                                 static_cast<unsigned>(height), 0, 0, 0xffffff);
  XStoreName(d, w, "Drovik permission guide");
  XClassHint klass{const_cast<char*>("drovik-permission-guide"),
                   const_cast<char*>("Drovik-permission-guide")};
  XSetClassHint(d, w, &klass);
  Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&type), 1);
  Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&above), 1);
  const long pid = ::getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  Atom close = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &close, 1);
  XSelectInput(d, w, ExposureMask | KeyPressMask | ButtonPressMask);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XMapRaised(d, w);
  XFlush(d);
  Button button;
  GrantCheck checks([mask] { return missing(static_cast<std::uint8_t>(mask)); });
  auto next_check = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const int fd = ConnectionNumber(d);
  int status = 0;
  for (bool open = true; open && !lost;) {
    while (open && !lost && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == Expose && e.xexpose.count == 0) button = draw(d, w, gc, lines);
      if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == close) open = false;
      if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_Escape) open = false;
      if (e.type == ButtonPress && e.xbutton.button == Button1 &&
          button.contains(e.xbutton.x, e.xbutton.y))
        open = false;
    }
    if (!open || lost) break;
    // A check every second, on a thread of its own and one at a time: the window goes on
    // answering the person meanwhile and takes the answer once it is there.
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_check) {
      next_check = now + std::chrono::seconds(1);
      if (!progress.all_set()) checks.start();
    }
    if (auto answer = checks.take()) {
      if (!progress.tick(std::move(*answer), now)) break;
    } else if (!progress.open_at(now)) {
      break;
    }
    {
      auto now_lines = progress.page();
      if (now_lines != lines) {
        lines = std::move(now_lines);
        if (const int h = height_of(lines); h != height) {
          height = h;
          XResizeWindow(d, w, kWidth, static_cast<unsigned>(height));
        }
        button = draw(d, w, gc, lines);
      }
    }
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 100);
  }
  if (!lost) {
    XFreeGC(d, gc);
    XDestroyWindow(d, w);
  }
  XCloseDisplay(d);
  x11::forget_lost(d);
  return status;
}

}  // namespace permission_guide

}  // namespace drovik_macos::system::permissions
