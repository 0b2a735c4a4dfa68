/*
 * Finds applications and their windows through the accessibility registry, and finds the window
 * that an object belongs to. Downward, registry_apps pairs each application root with its pid,
 * roots_of_pid keeps those of one process, and frames_of reads their window-like children. Upward,
 * window_of climbs parents until it meets the application or the top of the tree. An object that
 * vanishes during a downward listing is skipped, while other failed reads mostly end the listing
 * with an error, so that a partial list is not taken for a full one.
 */
#include "drovik_macos/atspi/applications.hpp"

#include "drovik_macos/atspi/roles.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::atspi {
namespace {

namespace json = vok_core::json;
using drovik_core::AdapterError;
using drovik_core::ErrorCode;

// Only the disabled status is reported as a missing permission. Other failures are marked
// retryable and carry the status name, so the cause stays visible to the caller.
AdapterError registry_error(CallStatus status) {
  if (status == CallStatus::disabled) {
    return AdapterError(ErrorCode::perm_denied,
                        "Accessibility API is disabled while listing applications")
        .with_suggestion("Grant Accessibility permission, then retry");
  }
  return AdapterError(ErrorCode::app_unresponsive, "The accessibility registry did not answer")
      .with_suggestion("Retry after the accessibility bus finishes starting")
      .with_details(json::Value{{"kind", "accessibility_registry"},
                                {"status", std::string(call_status_name(status))},
                                {"complete", false},
                                {"retryable", true}});
}

AdapterError frames_error(pid_t pid) {
  return AdapterError(
             ErrorCode::app_unresponsive,
             "Accessible windows of pid " + std::to_string(pid) + " could not be read completely")
      .with_suggestion("Retry after the application finishes updating its accessibility tree")
      .with_details(json::Value{{"kind", "accessible_windows_incomplete"},
                                {"pid", pid},
                                {"complete", false},
                                {"retryable", true}});
}

// Unlike frames_error, this carries no retryable mark and uses another error code; the kind and
// attribute fields tell a caller which bound was met.
AdapterError frame_name_over_bound(pid_t pid) {
  return AdapterError(ErrorCode::action_failed,
                      "Accessible window name of pid " + std::to_string(pid) + " is over its bound")
      .with_details(json::Value{{"kind", kFrameNameOverBound},
                                {"pid", pid},
                                {"attribute", "name"},
                                {"status", std::string(call_status_name(CallStatus::over_bound))}});
}

// The registry's applications with their pids (an application whose connection went away
// meanwhile is left out), named when `named`.
drovik_core::Result<std::vector<AccessibleApp>> registry_apps(
    Bus& bus, bool named, const drovik_core::Deadline& deadline) {
  auto roots = bus.applications(deadline);
  if (roots.deadline_exhausted) return std::unexpected(deadline.timeout_error());
  if (!roots.ok()) return std::unexpected(registry_error(roots.status));
  std::vector<AccessibleApp> apps;
  for (const auto& root : roots.value) {
    if (root.is_null()) continue;
    auto pid = bus.pid_of(root.bus, deadline);
    if (pid.deadline_exhausted) return std::unexpected(deadline.timeout_error());
    // A pid that cannot be read drops the application instead of failing the list. The test for
    // values below 1 also catches an unsigned pid that turned negative in the cast inside pid_of.
    if (!pid.ok() || pid.value < 1) continue;
    AccessibleApp app{root, pid.value, {}};
    if (named) {
      auto name = bus.name(root, deadline);
      if (name.deadline_exhausted) return std::unexpected(deadline.timeout_error());
      // A failed name read keeps the application in the list with an empty name; only an exhausted
      // deadline ends the listing here.
      if (name.ok()) app.name = name.value;
    }
    apps.push_back(std::move(app));
  }
  return apps;
}

}  // namespace

drovik_core::Result<std::vector<AccessibleApp>> accessible_apps(
    Bus& bus, const drovik_core::Deadline& deadline) {
  return registry_apps(bus, true, deadline);
}

// One process can own several roots, so the answer is a list. An empty list means that no
// registered application has this pid, and it is not an error. Names are not requested, which
// saves one call for each application.
drovik_core::Result<std::vector<ObjectRef>> roots_of_pid(Bus& bus, pid_t pid,
                                                         const drovik_core::Deadline& deadline) {
  auto apps = registry_apps(bus, false, deadline);
  if (!apps) return std::unexpected(apps.error());
  std::vector<ObjectRef> out;
  for (auto& a : *apps)
    if (a.pid == pid) out.push_back(std::move(a.root));
  return out;
}

drovik_core::Result<std::vector<Frame>> frames_of(Bus& bus, pid_t pid,
                                                  const drovik_core::Deadline& deadline) {
  auto roots = roots_of_pid(bus, pid, deadline);
  if (!roots) return std::unexpected(roots.error());
  std::vector<Frame> frames;
  for (const auto& root : *roots) {
    auto kids = bus.tree().children(root, deadline);
    if (kids.deadline_exhausted) return std::unexpected(deadline.timeout_error());
    // An exhausted deadline has to be tested first, as it would otherwise pass for an ordinary
    // failed read and be reported as frames_error.
    if (kids.status == CallStatus::invalid_element) continue;  // the application went away
    if (!kids.ok()) return std::unexpected(frames_error(pid));
    for (const auto& child : kids.value) {
      auto role = bus.role(child, deadline);
      if (role.deadline_exhausted) return std::unexpected(deadline.timeout_error());
      if (role.status == CallStatus::invalid_element) continue;
      if (!role.ok()) return std::unexpected(frames_error(pid));
      if (!is_window_role(role.value)) continue;
      Frame f;
      f.ref = child;
      f.role = role.value;
      auto name = bus.name(child, deadline);
      auto states = bus.states(child, deadline);
      auto extents = bus.component().extents(child, deadline);
      // The three reads share one deadline, so a timeout in any of them ends the listing before
      // the single statuses are judged.
      if (name.deadline_exhausted || states.deadline_exhausted || extents.deadline_exhausted)
        return std::unexpected(deadline.timeout_error());
      if (name.status == CallStatus::invalid_element) continue;
      if (name.status == CallStatus::over_bound) return std::unexpected(frame_name_over_bound(pid));
      if (!name.ok() || !states.ok()) return std::unexpected(frames_error(pid));
      f.name = name.value;
      f.states = states.value;
      // Extents are optional: a window whose position cannot be read is still listed, with the
      // extents a new Frame starts with.
      if (extents.ok()) f.extents = extents.value;
      frames.push_back(std::move(f));
    }
  }
  return frames;
}

// Reads at most `levels` parents. For a button in a panel in a frame under the application, levels
// = 3 examines all four objects and returns the frame; levels = 2 stops at the frame and returns
// no window.
WindowWalk window_of(Bus& bus, const ObjectRef& object, int levels,
                     const drovik_core::Deadline& deadline) {
  WindowWalk walk;
  const auto failed = [&](const auto& read, bool parent) {
    walk.status = read.status;
    walk.deadline_exhausted = read.deadline_exhausted;
    walk.parent_read = parent;
    return walk;
  };
  // The object examined last when it is of a window role: the window when its parent turns
  // out to be the application.
  std::optional<ObjectRef> below;
  ObjectRef current = object;
  for (int examined = 0;; ++examined) {
    auto role = bus.known_role(current, deadline);
    if (!role.ok()) return failed(role, false);
    if (static_cast<Role>(role.value) == Role::application) {
      walk.window = std::move(below);
      return walk;
    }
    // Tested after the application check, so an application reached on the last allowed level
    // still settles the window. Running out of levels leaves the window empty and sets no failure
    // status.
    if (examined == levels) return walk;
    const bool window_like = is_window_role(role.value);
    auto parent = bus.tree().parent(current, deadline);
    // The top of the tree was reached without meeting an application, so the current object is
    // itself the window if its role fits.
    if (parent.status == CallStatus::no_value || (parent.ok() && parent.value.is_null())) {
      if (window_like) walk.window = std::move(current);
      return walk;
    }
    if (!parent.ok()) return failed(parent, true);
    // Replaced on every step, so only the direct child of the application can become the window; a
    // dialog nested deeper is forgotten once its parent is examined. `current` is moved from here
    // and must be refilled by the next line before it is read again.
    below = window_like ? std::optional<ObjectRef>(std::move(current)) : std::nullopt;
    current = std::move(parent.value);
  }
}

}  // namespace drovik_macos::atspi
