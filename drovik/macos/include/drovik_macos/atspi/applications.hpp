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

}  // namespace drovik_macos::atspi
