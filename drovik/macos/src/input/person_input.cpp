// The person's own input over XInput2 raw events (person_input.hpp).
#include "drovik_macos/input/person_input.hpp"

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
  for (int i = 0; i < n; ++i)
    if (info[i].name && std::string(info[i].name).find("XTEST") != std::string::npos)
      ids.insert(info[i].deviceid);
  if (info) XIFreeDeviceInfo(info);
  return ids;
}

}  // namespace

struct PersonInput::State {
  Display* display = nullptr;
  int opcode = 0;
  std::atomic<std::int64_t> last_ms{0};
};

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
      std::set<int> xtest = xtest_devices(s->display);
      while (true) {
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
    }).detach();
    return new PersonInput(std::move(state));
  }();
  return listener;
}

PersonInput::PersonInput(std::unique_ptr<State> state) : state_(std::move(state)) {}

PersonInput::~PersonInput() = default;

std::chrono::milliseconds PersonInput::since() const {
  return std::chrono::milliseconds(std::max<std::int64_t>(0, now_ms() - state_->last_ms.load()));
}

}  // namespace drovik_macos::input
