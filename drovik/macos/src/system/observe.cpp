#include "drovik_macos/system/observe.hpp"

#include <string>

#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/atspi/traversal.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/key_dispatch.hpp"
#include "drovik_macos/system/resolve.hpp"
#include "drovik_macos/system/surfaces.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"

namespace drovik_macos::observe {
namespace {

namespace json = vok_core::json;
using drovik_core::AdapterError;
using drovik_core::ErrorCode;
using drovik_core::Rect;
using drovik_core::Result;
using drovik_core::SnapshotSurface;

constexpr const char* kRefreshHint = "Run 'snapshot' to refresh, then retry with the updated ref.";

AdapterError stale(std::string message) {
  return AdapterError(ErrorCode::stale_ref, std::move(message)).with_suggestion(kRefreshHint);
}

AdapterError not_found(std::string message) {
  return AdapterError(ErrorCode::element_not_found, std::move(message))
      .with_suggestion("Re-run a snapshot to obtain fresh refs, then retry with the new ref");
}

AdapterError depth_exceeded() {
  return AdapterError(ErrorCode::app_unresponsive, "Clipping ancestry exceeded its bounded depth");
}

std::optional<Rect> intersect(const Rect& a, const Rect& b) {
  const double left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.width, b.x + b.width);
  const double bottom = std::min(a.y + a.height, b.y + b.height);
  if (right - left > 0 && bottom - top > 0) return Rect{left, top, right - left, bottom - top};
  return Rect{0, 0, 0, 0};
}

Result<atspi::ObjectRef> window_start(Desktop& d, const drovik_core::WindowInfo& window,
                                      SnapshotSurface surface,
                                      const drovik_core::Deadline& deadline) {
  auto pid = process::to_pid_t(window.pid);
  if (!pid) return std::unexpected(pid.error());
  if (deadline.is_expired()) return std::unexpected(deadline.timeout_error());
  switch (surface) {
    case SnapshotSurface::window:
      return windows::window_element_for_info(d, window, deadline);
    case SnapshotSurface::focused: {
      auto f = surfaces::focused_frame(d, *pid, deadline);
      if (!f) return std::unexpected(f.error());
      if (!*f) return std::unexpected(not_found("No focused surface found"));
      return **f;
    }
    case SnapshotSurface::menu: {
      auto m = surfaces::menu_for_pid(d, *pid, deadline);
      if (!m) return std::unexpected(m.error());
      if (!*m) return std::unexpected(not_found("No open context menu"));
      return **m;
    }
    case SnapshotSurface::menubar: {
      auto frame = windows::window_element_for_info(d, window, deadline);
      if (!frame) return std::unexpected(frame.error());
      auto bars = key_dispatch::menu_bars(*d.bus, {*frame}, deadline);
      if (!bars) return std::unexpected(bars.error());
      if (bars->empty()) return std::unexpected(not_found("No menu bar found"));
      return bars->front();
    }
    case SnapshotSurface::sheet:
    case SnapshotSurface::alert: {
      auto s = surfaces::owned_surface(d, window, surface, deadline);
      if (!s) return std::unexpected(s.error());
      if (!*s) {
        return std::unexpected(AdapterError(
            ErrorCode::element_not_found,
            "No open " + std::string(surface_as_str(surface)) + " in window " + window.id));
      }
      return **s;
    }
    default:
      return std::unexpected(drovik_core::errors::not_supported("snapshot surface"));
  }
}

}  // namespace

AdapterError live_read_error(std::string_view attribute, atspi::CallStatus status) {
  // The failure names what it calls for: a refused bus the permission, a gone object a stale
  // ref, an application that did not answer a timeout.
  const ErrorCode code = status == atspi::CallStatus::disabled          ? ErrorCode::perm_denied
                         : status == atspi::CallStatus::invalid_element ? ErrorCode::stale_ref
                         : status == atspi::CallStatus::cannot_complete ? ErrorCode::timeout
                                                                        : ErrorCode::action_failed;
  return AdapterError(code, "Could not read " + std::string(attribute) + " for live state")
      .with_details(json::Value{{"attribute", attribute},
                                {"status", std::string(atspi::call_status_name(status))}});
}

AdapterError parent_read_error(atspi::CallStatus status) {
  return live_read_error("Parent", status);
}

Result<std::optional<Rect>> ancestor_viewport(Desktop& d, const atspi::ObjectRef& object,
                                              const drovik_core::Deadline& deadline) {
  auto clip = ancestor_clip(d, object, deadline);
  if (!clip) return std::unexpected(std::move(clip.error().error));
  return clip->viewport;
}

std::expected<AncestorClip, ClipFailure> ancestor_clip(Desktop& d, const atspi::ObjectRef& object,
                                                       const drovik_core::Deadline& deadline) {
  atspi::Bus& bus = *d.bus;
  const auto failed = [](AdapterError e) { return std::unexpected(ClipFailure{std::move(e)}); };
  AncestorClip clip;
  std::optional<Rect>& viewport = clip.viewport;
  bool started = false;
  // One clipping ancestor's frame taken into the viewport: read as any element's bounds are,
  // so a frame that cannot be read fails as a resolution read does (an answer after the
  // deadline counts for nothing), and one the object does not have (no Component, not laid
  // out) leaves the viewport unknown.
  const auto clip_by = [&](const atspi::ObjectRef& ancestor) -> std::expected<void, ClipFailure> {
    auto frame = resolve::read_frame(d, ancestor, deadline);
    if (!frame) return std::unexpected(ClipFailure{std::move(frame.error()), true});
    if (!*frame) {
      viewport.reset();
      clip.known = false;
      started = true;
    } else if (!started) {
      viewport = **frame;
      started = true;
    } else if (viewport) {
      viewport = intersect(*viewport, **frame);
    }
    return {};
  };
  // The ancestor examined last when it has a window role. It is the window (it clips, and the
  // walk ends there) when its parent is the application or it has none; below another
  // ancestor it is a page's own dialog or alert, which clips nothing.
  std::optional<atspi::ObjectRef> window;
  bool window_clips = false;
  const auto at_window = [&]() -> std::expected<AncestorClip, ClipFailure> {
    if (window && window_clips)
      if (auto framed = clip_by(*window); !framed) return std::unexpected(framed.error());
    return clip;
  };
  auto parent = bus.tree().parent(object, deadline);
  for (int examined = 0;; ++examined) {
    if (parent.deadline_exhausted || deadline.is_expired()) return failed(deadline.timeout_error());
    // Fifty ancestors without a window or the application: a runaway or looping ancestry,
    // whether or not the last of them has a parent.
    if (examined == 50 && !window) return failed(depth_exceeded());
    if (parent.status == atspi::CallStatus::no_value) return at_window();
    if (!parent.ok()) return failed(parent_read_error(parent.status));
    const atspi::ObjectRef current = parent.value;
    auto role = bus.role(current, deadline);
    if (role.deadline_exhausted || deadline.is_expired()) return failed(deadline.timeout_error());
    // An ancestor without a role ends the walk with nothing known; one that cannot be read
    // is an error, as every failed read here is.
    if (role.status == atspi::CallStatus::no_value ||
        (role.ok() && static_cast<atspi::Role>(role.value) == atspi::Role::invalid))
      return AncestorClip{std::nullopt, false};
    if (!role.ok()) return failed(live_read_error("Role", role.status));
    if (static_cast<atspi::Role>(role.value) == atspi::Role::application) return at_window();
    if (examined == 50) return failed(depth_exceeded());
    window.reset();
    if (atspi::is_window_role(role.value)) {
      window = current;
      window_clips = atspi::clips_descendants(role.value);
    } else if (atspi::clips_descendants(role.value)) {
      if (auto framed = clip_by(current); !framed) return std::unexpected(framed.error());
    }
    parent = bus.tree().parent(current, deadline);
  }
}

Result<drovik_core::ObservedTree> observe_tree(Desktop& d, const drovik_core::ObservationRoot& root,
                                               const drovik_core::ObservationRequest& request) {
  if (auto valid = request.validate(); !valid) return std::unexpected(valid.error());
  if (auto left = request.deadline.ensure_remaining(); !left) return std::unexpected(left.error());
  drovik_core::ObservationSource source =
      drovik_core::ObservationSource::from_root(root, request.surface);
  atspi::ObjectRef start;
  std::optional<Rect> viewport;
  if (const auto* element = root.as_element()) {
    const auto& entry = element->entry;
    if (!entry.process_instance)
      return std::unexpected(stale("Live locator root has no process instance identity"));
    auto pid = process::to_pid_t(entry.pid);
    if (!pid) return std::unexpected(pid.error());
    auto parsed = process::parse_token(*pid, *entry.process_instance);
    if (!parsed) {
      if (parsed.error().code() == ErrorCode::invalid_args)
        return std::unexpected(
            stale("Live locator root has a malformed process instance identity"));
      return std::unexpected(parsed.error());
    }
    auto live = process::capture(*pid);
    if (!live) {
      if (live.error().code() == ErrorCode::invalid_args)
        return std::unexpected(
            stale("Live locator root has a malformed process instance identity"));
      return std::unexpected(live.error());
    }
    if (!*live || **live != *parsed)
      return std::unexpected(stale("Live locator root process instance is no longer running"));
    const atspi::ObjectRef* object = element->handle ? atspi::object_of(*element->handle) : nullptr;
    if (!object || object->is_null()) {
      return std::unexpected(
          AdapterError(ErrorCode::stale_ref, "Live locator root handle is null or no longer valid")
              .with_suggestion("Refresh the source snapshot and retry the locator")
              .with_details(json::Value{{"kind", "locator_root_invalid"},
                                        {"root_ref", element->label ? json::Value(*element->label)
                                                                    : json::Value(nullptr)}}));
    }
    start = *object;
    auto vp = ancestor_viewport(d, start, request.deadline);
    if (!vp) return std::unexpected(vp.error());
    viewport = *vp;
  } else {
    const drovik_core::WindowInfo& window = *root.as_window();
    auto found = window_start(d, window, request.surface, request.deadline);
    if (!found) return std::unexpected(found.error());
    start = std::move(*found);
    viewport = window.bounds;
  }
  auto result = atspi::traverse(*d.bus, start, request, std::move(source), viewport);
  if (!result) return std::unexpected(result.error());
  if (vok_os::log::enabled("drovik_macos::tree::query", vok_os::log::Level::debug))
    vok_os::log::debug("drovik_macos::tree::query", "tree: native observation completed",
                       {{"stats", drovik_core::to_json(result->tree.stats()).dump()}});
  return std::move(result->tree);
}

}  // namespace drovik_macos::observe
