// The applications on the accessibility bus: the registry's children, each an application
// root object served by one bus connection, with the process behind it (the bus daemon
// knows the pid of every connection) and its name. A process may serve more than one root
// (several toolkits in one program); its frames are those of all its roots.
//
//   accessible_apps   every application whose pid could be read (an application whose
//                     connection went away meanwhile is left out); the registry's own
//                     failure is the error: PERM_DENIED "Accessibility API is disabled
//                     while listing applications" when the bus refuses, APP_UNRESPONSIVE
//                     "The accessibility registry did not answer" (retryable) otherwise
//   roots_of_pid      the roots of one process
//   frames_of         the window-like children of the process's roots (frames, dialogs,
//                     windows, alerts), with their name, states and extents
//   window_of         the window an object lies in: the object or its nearest ancestor of a
//                     window role that is a child of its application (or has no parent), as
//                     the window manager shows it. An object of a window role inside a window
//                     (a web page's own dialog or alert, which web content gives those roles)
//                     is part of that window, not a window of its own
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/atspi/bus.hpp"

namespace drovik_macos::atspi {

struct AccessibleApp {
  ObjectRef root;
  pid_t pid = 0;
  std::string name;
};

struct Frame {
  ObjectRef ref;
  std::uint32_t role = 0;
  std::string name;
  StateSet states;
  std::optional<drovik_core::Rect> extents;
};

drovik_core::Result<std::vector<AccessibleApp>> accessible_apps(
    Bus& bus, const drovik_core::Deadline& deadline);
drovik_core::Result<std::vector<ObjectRef>> roots_of_pid(Bus& bus, pid_t pid,
                                                         const drovik_core::Deadline& deadline);
// APP_UNRESPONSIVE "Accessible windows of pid {pid} could not be read completely"
// (retryable) when a frame or the list could not be read; ACTION_FAILED "Accessible window
// name of pid {pid} is over its bound" (kind kFrameNameOverBound, "attribute" "name",
// "status" "over_bound") for a frame whose name is longer than kSingleTextBytes.
inline constexpr const char* kFrameNameOverBound = "accessible_window_name_over_bound";
drovik_core::Result<std::vector<Frame>> frames_of(Bus& bus, pid_t pid,
                                                  const drovik_core::Deadline& deadline);

// The walk of window_of: at most `levels` objects below the application are examined (the
// object first); no window when the walk meets the application without one below it, an
// object that is not a window and has no parent, or the limit. A read that fails ends it with
// its outcome, and which read it was.
struct WindowWalk {
  CallStatus status = CallStatus::ok;
  bool deadline_exhausted = false;
  bool parent_read = false;  // the read that failed was a parent's, else a role's
  std::optional<ObjectRef> window;
  bool ok() const { return status == CallStatus::ok; }
};
WindowWalk window_of(Bus& bus, const ObjectRef& object, int levels,
                     const drovik_core::Deadline& deadline);

}  // namespace drovik_macos::atspi
