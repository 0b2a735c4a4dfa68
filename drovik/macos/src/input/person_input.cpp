// The person's own input over XInput2 raw events (person_input.hpp).
#include "drovik_macos/input/person_input.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// Xlib last: its macros (Status, Bool, None) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>

namespace drovik_macos::input {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// The ids of the XTEST devices, through which synthesized input arrives.
std::set<int> xtest_devices(Display* d) {
  std::set<int> ids;
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  if (info == nullptr) return ids;  // the connection broke
  for (int i = 0; i < n; ++i)
    if (info[i].name && std::string(info[i].name).find("XTEST") != std::string::npos)
      ids.insert(info[i].deviceid);
  XIFreeDeviceInfo(info);
  return ids;
}

}  // namespace

struct PersonInput::State {
  Display* display = nullptr;
  int opcode = 0;
  std::atomic<std::int64_t> last_ms{0};
  std::atomic<bool> lost{false};  // the display went away: nothing is known any more
};

namespace {

// The display's connection broke (the X server ended): the listener stops instead of the
// process exiting, which is what Xlib does by default.
void display_lost(Display*, void* data) {
  static_cast<PersonInput::State*>(data)->lost.store(true);
}

// Xlib's default handler of a broken connection ends the process before the exit handler
// above is asked: for the listener's own display this handler returns instead; every other
// display keeps the handler it had.
Display* g_listener_display = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

int on_io_error(Display* d) {
  if (d == g_listener_display) return 0;
  return g_previous_io_handler ? g_previous_io_handler(d) : 0;
}

}  // namespace

PersonInput* PersonInput::shared() {
  static PersonInput* listener = []() -> PersonInput* {
    XInitThreads();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success) {
      XCloseDisplay(d);
      return nullptr;
    }
    auto state = std::make_unique<State>();
    state->display = d;
    state->opcode = opcode;
    XSetIOErrorExitHandler(d, &display_lost, state.get());
    g_listener_display = d;
    g_previous_io_handler = XSetIOErrorHandler(&on_io_error);
    std::int64_t idle = 0;
    int ss_event = 0, ss_error = 0;
    if (XScreenSaverQueryExtension(d, &ss_event, &ss_error)) {
      if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
        if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info))
          idle = static_cast<std::int64_t>(info->idle);
        XFree(info);
      }
    }
    state->last_ms.store(now_ms() - idle);
    unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(raw, XI_RawKeyPress);
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    XISetMask(raw, XI_RawButtonPress);
    XISetMask(raw, XI_RawMotion);
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof raw, raw},
                            {XIAllDevices, sizeof hierarchy, hierarchy}};
    XISelectEvents(d, DefaultRootWindow(d), masks, 2);
    XFlush(d);
    State* s = state.get();
    std::thread([s] {
      // A write to a server that has gone fails with EPIPE (the broken connection handled
      // above) instead of ending the process with SIGPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      std::set<int> xtest = xtest_devices(s->display);
      // The connection is watched before Xlib reads it: a server that hung up ends the loop
      // without another Xlib call on the broken connection.
      const int fd = ConnectionNumber(s->display);
      while (!s->lost.load()) {
        while (!s->lost.load() && XEventsQueued(s->display, QueuedAlready) > 0) {
          XEvent e;
          XNextEvent(s->display, &e);
          XGenericEventCookie* cookie = &e.xcookie;
          if (cookie->type != GenericEvent || cookie->extension != s->opcode) continue;
          if (!XGetEventData(s->display, cookie)) continue;
          if (cookie->evtype == XI_HierarchyChanged) {
            xtest = xtest_devices(s->display);
          } else {
            const auto* r = static_cast<const XIRawEvent*>(cookie->data);
            if (!xtest.contains(r->sourceid)) s->last_ms.store(now_ms());
          }
          XFreeEventData(s->display, cookie);
        }
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, -1) < 0) continue;
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          s->lost.store(true);
          break;
        }
        (void)XEventsQueued(s->display, QueuedAfterReading);
      }
    }).detach();
    return new PersonInput(std::move(state));
  }();
  return listener;
}

PersonInput::PersonInput(std::unique_ptr<State> state) : state_(std::move(state)) {}

PersonInput::~PersonInput() = default;

std::optional<std::chrono::milliseconds> PersonInput::since() const {
  if (state_->lost.load()) return std::nullopt;
  return std::chrono::milliseconds(std::max<std::int64_t>(0, now_ms() - state_->last_ms.load()));
}

}  // namespace drovik_macos::input
