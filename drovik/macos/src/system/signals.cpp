#include "drovik_macos/system/signals.hpp"

#include "drovik_macos/atspi/ipc.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/apps.hpp"
#include "drovik_macos/system/surfaces.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::signals {

using drovik_core::AdapterError;
using drovik_core::AppInfo;
using drovik_core::ErrorCode;
using drovik_core::Result;
using drovik_core::SnapshotSurface;

std::optional<SnapshotSurface> surface_kind(std::string_view type) {
  if (type == "menu" || type == "context_menu") return SnapshotSurface::menu;
  if (type == "sheet") return SnapshotSurface::sheet;
  if (type == "popover") return SnapshotSurface::popover;
  if (type == "alert") return SnapshotSurface::alert;
  return std::nullopt;
}

Result<void> check_deadline(const drovik_core::Deadline& deadline) {
  if (!deadline.is_expired()) return {};
  return std::unexpected(drovik_core::errors::timeout("Signal baseline capture timed out")
                             .with_suggestion("The target application may be busy or unresponsive")
                             .with_retry(drovik_core::RetryDisposition::unsafe));
}

namespace {

// The applications of one exact instance: its pid with its token, byte for byte.
Result<std::vector<AppInfo>> matching_apps(Desktop& d, const drovik_core::ProcessIdentity& target,
                                           const drovik_core::Deadline& deadline) {
  return apps::stabilize(d, deadline, [&](const AppInfo& a) {
    return a.pid == target.pid && a.process_instance == target.instance;
  });
}

}  // namespace

Result<drovik_core::SignalBaseline> capture_signal_baseline(Desktop& d,
                                                            const drovik_core::SignalTarget& target,
                                                            const drovik_core::Deadline& deadline) {
  VOK_TRY(check_deadline(deadline));
  drovik_core::SignalBaseline baseline;
  if (target.app) {
    baseline.apps = VOK_TRY(apps::list_apps_scoped(d, {*target.app}, {}, deadline));
  } else if (target.instance) {
    baseline.apps = VOK_TRY(matching_apps(d, *target.instance, deadline));
  } else {
    baseline.apps = VOK_TRY(apps::list_apps(d, deadline));
    VOK_TRY(check_deadline(deadline));
  }
  // Each application is one the accessibility reads can still address in time.
  for (const auto& a : baseline.apps) {
    VOK_TRY(check_deadline(deadline));
    VOK_TRY(process::to_pid_t(a.pid));
    VOK_TRY(atspi::read_timeout_ms(deadline));
  }
  VOK_TRY(check_deadline(deadline));
  if (!target.app || (target.app->empty() && !baseline.apps.empty())) {
    baseline.windows = VOK_TRY(windows::list_windows(d, {}, deadline));
  } else if (!baseline.apps.empty()) {
    drovik_core::WindowQuery query;
    query.app = *target.app;
    query.stabilised = true;
    baseline.windows = VOK_TRY(windows::list_windows(d, query, deadline));
  }
  VOK_TRY(check_deadline(deadline));
  if (target.app || target.instance) {
    for (const auto& a : baseline.apps) {
      VOK_TRY(check_deadline(deadline));
      VOK_TRY(process::to_pid_t(a.pid));
      const auto listed =
          VOK_TRY(surfaces::list_surfaces(d, {a.pid, a.process_instance.value_or("")}, deadline));
      for (const auto& surface : listed) {
        const auto kind = surface_kind(surface.type);
        if (!kind) continue;
        if (!a.process_instance || a.process_instance->empty())
          return std::unexpected(
              AdapterError(ErrorCode::app_unresponsive,
                           "Surface owner lacks a verified process instance")
                  .with_details(vok_core::json::Value{{"pid", a.pid}, {"complete", false}}));
        baseline.surfaces.push_back(drovik_core::SurfaceSignal{
            a.name, *a.process_instance, surface.id, surface.title, a.pid, *kind});
      }
    }
  }
  VOK_TRY(check_deadline(deadline));
  baseline.windows_captured = baseline.apps_captured = baseline.surfaces_captured = true;
  return baseline;
}

}  // namespace drovik_macos::signals
