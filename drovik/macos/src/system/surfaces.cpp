#include "drovik_macos/system/surfaces.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <thread>

#include "atspi/child_read.hpp"
#include "drovik_core/locator/stats.hpp"
#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "menu_search.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/result.hpp"

namespace drovik_macos::surfaces {
namespace {

namespace json = vok_core::json;
using atspi::CallStatus;
using atspi::ObjectRef;
using atspi::Role;
using atspi::State;
using drovik_core::AdapterError;
using drovik_core::ErrorCode;
using drovik_core::SnapshotSurface;

AdapterError deadline_error() {
  return AdapterError(ErrorCode::timeout,
                      "Accessibility surface resolution exceeded its absolute deadline")
      .with_suggestion("The target application may be busy or unresponsive");
}

// Whether a read ran out of time: refused for want of time, or answered after the deadline
// passed. A value read late is not used, however the read went.
template <class R>
bool late(const R& read, const drovik_core::Deadline& deadline) {
  return read.deadline_exhausted || deadline.is_expired();
}

AdapterError search_limit() {
  return AdapterError(ErrorCode::app_unresponsive,
                      "Accessibility surface search exceeded its node budget")
      .with_suggestion("Retry with the target application in a more stable UI state")
      .with_details(json::Value{
          {"kind", "surface_search_limit"}, {"limit", kMenuSearchLimit}, {"complete", false}});
}

// Counts one failed read as a child list's read health does: one that could not complete, or
// failed otherwise (an attribute that is not there, an object gone or a refusal is neither).
void count_failure(drovik_core::LocatorReadHealth& health, CallStatus status) {
  switch (status) {
    case CallStatus::ok:
    case CallStatus::no_value:
    case CallStatus::unsupported:
    case CallStatus::invalid_element:
    case CallStatus::disabled:
      return;
    case CallStatus::cannot_complete:
      health.cannot_complete += 1;
      return;
    default:
      health.native_read_failures += 1;
  }
}

// What a child list read saw of the list: the length the bus answered (0 when no read
// answered one) and how many of them a read keeps. A list comes whole from one call, so no
// count changes under a read.
struct ListCounts {
  std::uint64_t total = 0;
  std::uint64_t loaded = 0;
};

// A read that did not come back whole: what it saw of the list, what its reads met, and
// "cannot_complete" as its outcome when one of them could not complete.
AdapterError incomplete_read(const char* what, const ListCounts& counts,
                             const drovik_core::LocatorReadHealth& health) {
  const json::Value status =
      health.cannot_complete > 0
          ? json::Value(std::string(atspi::call_status_name(CallStatus::cannot_complete)))
          : json::Value();
  return AdapterError(ErrorCode::app_unresponsive,
                      std::string("Accessibility surface read was incomplete for ") + what)
      .with_details(json::Value{{"kind", "surface_array_incomplete"},
                                {"attribute", what},
                                {"complete", false},
                                {"total_count", counts.total},
                                {"loaded_count", counts.loaded},
                                {"count_changed", false},
                                {"status", status},
                                {"read_health", drovik_core::to_json(health)}});
}

// One read that failed: nothing of the list was seen.
AdapterError incomplete_read(const char* what, CallStatus status) {
  drovik_core::LocatorReadHealth health;
  count_failure(health, status);
  return incomplete_read(what, ListCounts{}, health);
}

AdapterError read_failed(const char* what, CallStatus status) {
  const ErrorCode code = status == CallStatus::invalid_element   ? ErrorCode::element_not_found
                         : status == CallStatus::cannot_complete ? ErrorCode::timeout
                         : status == CallStatus::disabled        ? ErrorCode::perm_denied
                                                                 : ErrorCode::action_failed;
  return AdapterError(code, std::string("Accessibility surface read failed for ") + what)
      .with_suggestion("Retry after the application finishes updating its accessibility surfaces")
      .with_details(json::Value{{"attribute", what},
                                {"status", std::string(atspi::call_status_name(status))},
                                {"kind", "surface_read"}});
}

// The surface code's own reads of the process's roots and windows are under the surface
// deadline: one that ran out there is the surface deadline's error, and a frame whose name is
// over the single-text bound the surface read's failure for the name.
AdapterError surface_error(const AdapterError& e, const drovik_core::Deadline& deadline) {
  const json::Value* details = e.details();
  const std::string kind =
      details && details->is_object() ? details->value("kind", std::string()) : std::string();
  if (deadline.is_expired() || kind == "deadline") return deadline_error();
  if (kind == atspi::kFrameNameOverBound) return read_failed("name", CallStatus::over_bound);
  return e;
}

Result<std::vector<atspi::Frame>> surface_frames(Desktop& d, pid_t pid,
                                                 const drovik_core::Deadline& deadline) {
  auto frames = atspi::frames_of(*d.bus, pid, deadline);
  if (!frames) return std::unexpected(surface_error(frames.error(), deadline));
  return frames;
}

// The most children a surface's child list may have to be read whole.
constexpr std::size_t kSurfaceChildrenLimit = 4096;

// A surface's child list, read whole or not at all: a list the bus refuses or of an object
// gone is the read's failure; none (the object has no child list) an empty list; one that
// could not be read, asked again up to three passes 1 ms apart, or longer than the limit, is
// incomplete.
Result<std::vector<ObjectRef>> surface_children(atspi::Bus& bus, const ObjectRef& object,
                                                const drovik_core::Deadline& deadline) {
  drovik_core::LocatorReadHealth health;
  ListCounts counts;
  for (int pass = 0; pass < atspi::kChildReadPasses; ++pass) {
    if (pass > 0) {
      const auto left = deadline.remaining();
      if (left <= drovik_core::Deadline::Duration::zero()) break;
      std::this_thread::sleep_for(
          std::min<drovik_core::Deadline::Duration>(left, atspi::kChildReadPause));
    }
    auto kids = bus.tree().children(object, deadline);
    if (late(kids, deadline)) return std::unexpected(deadline_error());
    if (kids.status == CallStatus::disabled || kids.status == CallStatus::invalid_element)
      return std::unexpected(read_failed("children", kids.status));
    if (kids.status == CallStatus::no_value || kids.status == CallStatus::unsupported)
      return std::vector<ObjectRef>();
    if (kids.ok()) {
      if (kids.value.size() <= kSurfaceChildrenLimit) return std::move(kids.value);
      // Longer than a surface may be: as many as the limit would be kept of it, and a list
      // answered whole is not asked again.
      counts.total = kids.value.size();
      counts.loaded = kSurfaceChildrenLimit;
      break;
    }
    count_failure(health, kids.status);
  }
  if (deadline.is_expired()) return std::unexpected(deadline_error());
  return std::unexpected(incomplete_read("children", counts, health));
}

// A surface's title: its name, else its description; a name over the single-text bound fails
// the read, as does any read that could not be made.
Result<std::optional<std::string>> surface_title(atspi::Bus& bus, const ObjectRef& object,
                                                 const drovik_core::Deadline& deadline) {
  const std::pair<const char*, atspi::Read<std::string> (atspi::Bus::*)(
                                   const ObjectRef&, const drovik_core::Deadline&)>
      reads[] = {{"name", &atspi::Bus::name}, {"description", &atspi::Bus::description}};
  for (const auto& [attribute, method] : reads) {
    auto text = (bus.*method)(object, deadline);
    if (late(text, deadline)) return std::unexpected(deadline_error());
    if (text.status == CallStatus::no_value || text.status == CallStatus::unsupported) continue;
    if (!text.ok()) return std::unexpected(read_failed(attribute, text.status));
    if (!text.value.empty()) return std::optional<std::string>(std::move(text.value));
  }
  return std::optional<std::string>();
}

// How many of a menu's items are looked at to tell whether it shows them.
constexpr std::size_t kMenuItemsLooked = 64;

// A menu button lists its menu's items as its own children (GTK 3's does): it is the open
// menu while they show.
bool is_menu(std::uint32_t role) {
  const auto r = static_cast<Role>(role);
  return r == Role::menu || r == Role::popup_menu || r == Role::push_button_menu;
}

// Collections and text hold no open menu of the toolkit's: the search does not read their
// (possibly thousands of) children.
bool holds_no_menu(std::uint32_t role) {
  switch (static_cast<Role>(role)) {
    case Role::list:
    case Role::list_box:
    case Role::table:
    case Role::tree:
    case Role::tree_table:
    case Role::text:
    case Role::entry:
    case Role::terminal:
    case Role::password_text:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace detail {

Result<std::optional<ObjectRef>> find_menu(atspi::Bus& bus, std::vector<ObjectRef> roots,
                                           const drovik_core::Deadline& deadline) {
  // Breadth first, one level at a time: the child lists of a level are asked together.
  std::vector<ObjectRef> level = std::move(roots);
  std::size_t examined = 0;
  std::optional<AdapterError> retained;
  while (!level.empty()) {
    std::vector<ObjectRef> expand;
    for (const ObjectRef& object : level) {
      if (deadline.is_expired()) return std::unexpected(deadline_error());
      if (examined == kMenuSearchLimit) return std::unexpected(search_limit());
      ++examined;
      auto role = bus.known_role(object, deadline);
      if (late(role, deadline)) return std::unexpected(deadline_error());
      if (role.status == CallStatus::disabled)
        return std::unexpected(read_failed("role", role.status));
      if (!role.ok()) {
        if (!retained) retained = incomplete_read("role", role.status);
        continue;
      }
      if (is_menu(role.value)) {
        auto states = bus.states(object, deadline);
        if (late(states, deadline)) return std::unexpected(deadline_error());
        if (states.ok() && states.value.has(State::showing) && states.value.has(State::visible)) {
          // A menu bar's menu shows as its title while closed (GTK gives the title the
          // menu's role): the menu is open only when one of its items shows too.
          auto items = bus.tree().children(object, deadline);
          if (late(items, deadline)) return std::unexpected(deadline_error());
          if (items.ok()) {
            for (std::size_t i = 0; i < items.value.size() && i < kMenuItemsLooked; ++i) {
              auto item = bus.states(items.value[i], deadline);
              if (late(item, deadline)) return std::unexpected(deadline_error());
              if (item.ok() && item.value.has(State::showing))
                return std::optional<ObjectRef>(object);
            }
          } else if (!retained) {
            retained = incomplete_read("children", items.status);
          }
        }
        if (!states.ok()) {
          if (!retained) retained = incomplete_read("states", states.status);
        } else {
          // A submenu opens only from an item of its open parent, so below a menu that is
          // not open no menu is open either: its items (a menu bar's whole tree of
          // commands) are not walked.
          continue;
        }
      }
      if (holds_no_menu(role.value)) continue;
      expand.push_back(object);
    }
    const auto lists = bus.tree().children_each(expand, deadline);
    std::vector<ObjectRef> next;
    for (const auto& kids : lists) {
      if (late(kids, deadline)) return std::unexpected(deadline_error());
      if (kids.status == CallStatus::disabled)
        return std::unexpected(read_failed("children", kids.status));
      if (!kids.ok()) {
        if (!retained) retained = incomplete_read("children", kids.status);
        continue;
      }
      for (const auto& k : kids.value) next.push_back(k);
    }
    level = std::move(next);
  }
  if (retained) return std::unexpected(*retained);
  return std::optional<ObjectRef>();
}

}  // namespace detail

namespace {

using detail::find_menu;

// The frame of one X window of the process.
Result<std::optional<ObjectRef>> frame_of_record(Desktop& d, const x11::WindowRecord& r,
                                                 const drovik_core::Deadline& deadline) {
  return windows::frame_for_number(d, r.pid, r.number, r.title, deadline);
}

}  // namespace

std::vector<SnapshotSurface> supported() {
  return {SnapshotSurface::window,  SnapshotSurface::focused, SnapshotSurface::menu,
          SnapshotSurface::menubar, SnapshotSurface::sheet,   SnapshotSurface::alert};
}

namespace {

Result<std::optional<ObjectRef>> menu_in_frames(Desktop& d, const std::vector<atspi::Frame>& frames,
                                                const drovik_core::Deadline& deadline) {
  std::vector<ObjectRef> roots;
  // Menu windows first (a menu drawn in a window of its own), then the other windows.
  for (const auto& f : frames)
    if (static_cast<Role>(f.role) == Role::window) roots.push_back(f.ref);
  for (const auto& f : frames)
    if (static_cast<Role>(f.role) != Role::window) roots.push_back(f.ref);
  return find_menu(*d.bus, std::move(roots), deadline);
}

}  // namespace

Result<std::optional<ObjectRef>> menu_for_pid(Desktop& d, pid_t pid,
                                              const drovik_core::Deadline& deadline) {
  if (deadline.is_expired()) return std::unexpected(deadline_error());
  auto frames = surface_frames(d, pid, deadline);
  if (!frames) return std::unexpected(frames.error());
  return menu_in_frames(d, *frames, deadline);
}

Result<std::optional<ObjectRef>> focused_frame(Desktop& d, pid_t pid,
                                               const drovik_core::Deadline& deadline) {
  if (deadline.is_expired()) return std::unexpected(deadline_error());
  if (const auto active = d.x->active_window()) {
    auto record =
        x11::exact_window_record_until(*d.x, static_cast<std::int64_t>(*active), deadline);
    if (!record) return std::unexpected(record.error());
    if (*record && (*record)->pid == pid) {
      auto frame = frame_of_record(d, **record, deadline);
      if (frame && *frame) return frame;
      if (!frame && !windows::is_bridge_unavailable(frame.error()))
        return std::unexpected(frame.error());
    }
  }
  auto frames = surface_frames(d, pid, deadline);
  if (!frames) return std::unexpected(frames.error());
  for (const auto& f : *frames)
    if (f.states.has(State::active)) return std::optional<ObjectRef>(f.ref);
  return std::optional<ObjectRef>();
}

namespace {

// The surface a window is of its own: an alert is one; a dialog attached to its window and
// modal is a sheet, any other dialog an alert.
std::optional<SnapshotSurface> owned_kind(std::uint32_t role_value, const atspi::StateSet& states,
                                          const x11::WindowRecord* record) {
  const auto role = static_cast<Role>(role_value);
  if (role == Role::alert) return SnapshotSurface::alert;
  if (record && record->transient_for && (record->modal || states.has(State::modal)))
    return SnapshotSurface::sheet;
  if (role == Role::dialog) return SnapshotSurface::alert;
  return std::nullopt;
}

const x11::WindowRecord* record_numbered(const std::vector<x11::WindowRecord>& records,
                                         std::int64_t number) {
  const auto r = std::ranges::find(records, number, &x11::WindowRecord::number);
  return r == records.end() ? nullptr : &*r;
}

// A sheet or an alert of a window, and where it was found: the window itself, its child at
// `child`, or the window numbered `attached` that is attached to it.
struct OwnedSurface {
  ObjectRef ref;
  SnapshotSurface kind;
  std::optional<std::size_t> child;
  std::optional<std::int64_t> attached;
};

// The sheets and alerts of one window, the surface list's and a snapshot's alike, in this
// order: the window itself when it is one (owned_kind), the alerts and dialogs among its own
// children (alerts), then the process's windows attached to it (WM_TRANSIENT_FOR) that are
// one, in the order of `frames`. `window` is the window's frame (none when no frame draws it:
// the windows attached to it are still its own), `number` its X window (none when unknown:
// nothing is attached to it then). `take` is handed each in turn and ends the walk by
// answering true; any read that fails ends it with that failure.
Result<void> each_owned_surface(Desktop& d, const atspi::Frame* window,
                                std::optional<std::int64_t> number,
                                const std::vector<atspi::Frame>& frames,
                                const std::vector<x11::WindowRecord>& records,
                                const drovik_core::Deadline& deadline,
                                const std::function<Result<bool>(OwnedSurface)>& take) {
  const auto record_of = [&](const atspi::Frame& f) -> const x11::WindowRecord* {
    auto n = windows::frame_window_number(f, records);
    if (!n || !*n) return nullptr;
    return record_numbered(records, **n);
  };
  if (window) {
    const x11::WindowRecord* record = number ? record_numbered(records, *number) : nullptr;
    if (auto kind = owned_kind(window->role, window->states, record)) {
      if (VOK_TRY(take(OwnedSurface{window->ref, *kind, std::nullopt, std::nullopt}))) return {};
    }
    auto kids = VOK_TRY(surface_children(*d.bus, window->ref, deadline));
    for (std::size_t n = 0; n < kids.size(); ++n) {
      auto role = d.bus->role(kids[n], deadline);
      if (late(role, deadline)) return std::unexpected(deadline_error());
      if (!role.ok()) return std::unexpected(read_failed("role", role.status));
      const auto child = static_cast<Role>(role.value);
      if (child != Role::alert && child != Role::dialog) continue;
      if (VOK_TRY(take(OwnedSurface{kids[n], SnapshotSurface::alert, n, std::nullopt}))) return {};
    }
  }
  if (!number) return {};
  for (const auto& f : frames) {
    if (&f == window) continue;
    const x11::WindowRecord* attached = record_of(f);
    if (!attached || !attached->transient_for ||
        static_cast<std::int64_t>(*attached->transient_for) != *number)
      continue;
    if (auto kind = owned_kind(f.role, f.states, attached)) {
      if (VOK_TRY(take(OwnedSurface{f.ref, *kind, std::nullopt, attached->number}))) return {};
    }
  }
  return {};
}

// The frame that draws window `number` among the process's frames; none when none does. A
// frame that could be either of two windows is passed over, and its failure is the answer
// only when no frame draws the window.
Result<const atspi::Frame*> frame_numbered(const std::vector<atspi::Frame>& frames,
                                           const std::vector<x11::WindowRecord>& records,
                                           std::int64_t number) {
  std::optional<AdapterError> unknown;
  for (const auto& f : frames) {
    auto n = windows::frame_window_number(f, records);
    if (!n) {
      if (!windows::is_bridge_unavailable(n.error())) return std::unexpected(n.error());
      if (!unknown) unknown = n.error();
      continue;
    }
    if (*n && **n == number) return &f;
  }
  if (unknown) return std::unexpected(*unknown);
  return nullptr;
}

}  // namespace

Result<std::optional<ObjectRef>> owned_surface(Desktop& d, const drovik_core::WindowInfo& window,
                                               SnapshotSurface kind,
                                               const drovik_core::Deadline& deadline) {
  if (kind != SnapshotSurface::sheet && kind != SnapshotSurface::alert)
    return std::unexpected(drovik_core::errors::not_supported("window-owned surface"));
  if (deadline.is_expired()) return std::unexpected(deadline_error());
  const auto number = x11::parse_window_number(window.id);
  auto pid = process::to_pid_t(window.pid);
  if (!pid) return std::unexpected(pid.error());
  if (!number) return std::optional<ObjectRef>();
  auto records = x11::window_records_until(*d.x, deadline, x11::WindowFilter::of_pid(*pid));
  if (!records) return std::unexpected(records.error());
  auto frames = surface_frames(d, *pid, deadline);
  if (!frames) return std::unexpected(frames.error());
  // The first of the kind the surface list would list for this window.
  const atspi::Frame* own = VOK_TRY(frame_numbered(*frames, *records, *number));
  std::optional<ObjectRef> found;
  VOK_TRY(each_owned_surface(d, own, *number, *frames, *records, deadline,
                             [&](OwnedSurface s) -> Result<bool> {
                               if (s.kind != kind) return false;
                               found = std::move(s.ref);
                               return true;
                             }));
  return found;
}

Result<std::vector<drovik_core::SurfaceInfo>> list_surfaces(
    Desktop& d, const drovik_core::ProcessIdentity& process,
    const drovik_core::Deadline& deadline) {
  if (deadline.is_expired()) return std::unexpected(deadline_error());
  auto live = process::require_core(process);
  if (!live) return std::unexpected(live.error());
  const pid_t pid = live->pid;
  std::vector<drovik_core::SurfaceInfo> out;
  auto roots = atspi::roots_of_pid(*d.bus, pid, deadline);
  if (!roots) return std::unexpected(surface_error(roots.error(), deadline));
  auto push_menu = [&](const ObjectRef& menu, std::string id) -> Result<void> {
    drovik_core::SurfaceInfo s;
    s.id = std::move(id);
    // A menu bar's menu is a menu; any other open menu a context menu.
    auto parent = d.bus->tree().parent(menu, deadline);
    if (late(parent, deadline)) return std::unexpected(deadline_error());
    if (!parent.ok() && parent.status != CallStatus::no_value)
      return std::unexpected(read_failed("parent", parent.status));
    bool of_bar = false;
    if (parent.ok()) {
      auto role = d.bus->known_role(parent.value, deadline);
      if (late(role, deadline)) return std::unexpected(deadline_error());
      if (!role.ok()) return std::unexpected(read_failed("role", role.status));
      of_bar = static_cast<Role>(role.value) == Role::menu_bar;
    }
    s.type = of_bar ? "menu" : "context_menu";
    s.title = VOK_TRY(surface_title(*d.bus, menu, deadline));
    s.item_count = VOK_TRY(surface_children(*d.bus, menu, deadline)).size();
    out.push_back(std::move(s));
    return {};
  };
  // Menu windows among the roots' children.
  std::size_t position = 0;
  for (const auto& root : *roots) {
    auto kids = surface_children(*d.bus, root, deadline);
    if (!kids) return std::unexpected(kids.error());
    for (const auto& k : *kids) {
      const std::size_t i = position++;
      auto role = d.bus->role(k, deadline);
      if (late(role, deadline)) return std::unexpected(deadline_error());
      if (!role.ok()) return std::unexpected(read_failed("role", role.status));
      if (static_cast<Role>(role.value) != Role::window) continue;
      auto menu = find_menu(*d.bus, {k}, deadline);
      if (!menu) return std::unexpected(menu.error());
      if (*menu) {
        if (auto pushed = push_menu(**menu, "app/children/" + std::to_string(i)); !pushed)
          return std::unexpected(pushed.error());
      }
    }
  }
  // The process's windows, read once for the menus inside them and the attached dialogs.
  auto frames = surface_frames(d, pid, deadline);
  if (!frames) return std::unexpected(frames.error());
  // The focused window's surfaces: the window itself when it is an attached dialog or an
  // alert ("focused-window"), the alerts and dialogs among its own children
  // ("focused-window/children/{n}"), then the dialogs attached to it, which are windows of
  // their own here ("w-{XID}"). Other windows' dialogs are not the focused window's.
  auto records = x11::window_records_until(*d.x, deadline, x11::WindowFilter::of_pid(pid));
  if (!records) return std::unexpected(records.error());
  const auto record_of = [&](const atspi::Frame& f) -> const x11::WindowRecord* {
    auto n = windows::frame_window_number(f, *records);
    if (!n || !*n) return nullptr;
    for (const auto& r : *records)
      if (r.number == **n) return &r;
    return nullptr;
  };
  const auto push_owned = [&](const ObjectRef& surface, std::string id,
                              std::string type) -> Result<void> {
    drovik_core::SurfaceInfo s;
    s.id = std::move(id);
    s.type = std::move(type);
    s.title = VOK_TRY(surface_title(*d.bus, surface, deadline));
    out.push_back(std::move(s));
    return {};
  };
  // The focused window, as focused_frame finds it, among the windows already read: the one
  // of the X server's active window, else the first that says it is active.
  const atspi::Frame* focused_window = nullptr;
  if (const auto active = d.x->active_window()) {
    for (const auto& f : *frames) {
      const x11::WindowRecord* r = record_of(f);
      if (r && r->number == static_cast<std::int64_t>(*active)) focused_window = &f;
    }
  }
  for (const auto& f : *frames)
    if (!focused_window && f.states.has(State::active)) focused_window = &f;
  if (focused_window) {
    const x11::WindowRecord* record = record_of(*focused_window);
    VOK_TRY(each_owned_surface(
        d, focused_window, record ? std::optional(record->number) : std::nullopt, *frames, *records,
        deadline, [&](OwnedSurface s) -> Result<bool> {
          std::string id = s.child      ? "focused-window/children/" + std::to_string(*s.child)
                           : s.attached ? x11::window_id(*s.attached)
                                        : "focused-window";
          VOK_TRY(
              push_owned(s.ref, std::move(id), std::string(drovik_core::surface_as_str(s.kind))));
          return false;
        }));
  }
  // Only when no menu was found above: an open menu anywhere in the windows' trees.
  if (std::none_of(out.begin(), out.end(), [](const drovik_core::SurfaceInfo& s) {
        return s.type == "menu" || s.type == "context_menu";
      })) {
    auto menu = menu_in_frames(d, *frames, deadline);
    if (!menu) return std::unexpected(menu.error());
    if (*menu) {
      if (auto pushed = push_menu(**menu, "resolved/menu"); !pushed)
        return std::unexpected(pushed.error());
    }
  }
  if (deadline.is_expired()) return std::unexpected(deadline_error());
  return out;
}

}  // namespace drovik_macos::surfaces
