#include "drovik_macos/system/windows.hpp"

#include <cmath>
#include <map>
#include <thread>

#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/apps.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::windows {
namespace {

namespace json = vok_core::json;
using drovik_core::ErrorCode;
using drovik_core::Rect;
using drovik_core::WindowInfo;

bool same_rect(const Rect& a, const Rect& b) {
  return std::lround(a.x) == std::lround(b.x) && std::lround(a.y) == std::lround(b.y) &&
         std::lround(a.width) == std::lround(b.width) &&
         std::lround(a.height) == std::lround(b.height);
}

Result<std::vector<x11::WindowRecord>> records_of(Desktop& d, pid_t pid,
                                                  const drovik_core::Deadline& deadline) {
  return x11::window_records_until(*d.x, deadline, x11::WindowFilter::of_pid(pid));
}

}  // namespace

AdapterError bridge_unavailable_error() {
  return AdapterError(ErrorCode::action_not_supported,
                      "The accessible window could not be matched to one X11 window")
      .with_suggestion(
          "Target the uniquely titled verified window, or refresh the window "
          "inventory")
      .with_details(json::Value{{"kind", "resolution_window_bridge_unavailable"},
                                {"bridge", "title_and_geometry"},
                                {"complete", false},
                                {"retryable", false}});
}

bool is_bridge_unavailable(const AdapterError& error) {
  const json::Value* d = error.details();
  if (!d || !d->is_object()) return false;
  const auto it = d->find("kind");
  return it != d->end() && it->is_string() &&
         it->get<std::string>() == "resolution_window_bridge_unavailable";
}

Result<std::optional<std::int64_t>> frame_window_number(
    const atspi::Frame& frame, const std::vector<x11::WindowRecord>& records) {
  // By geometry first (a frame's extents are its window's frame or client area, to the
  // pixel), the title telling apart windows of the same geometry; without extents by the
  // title alone.
  std::vector<const x11::WindowRecord*> candidates;
  for (const auto& r : records) {
    if (frame.extents ? (same_rect(*frame.extents, r.bounds) || same_rect(*frame.extents, r.client))
                      : r.title.value_or("") == frame.name)
      candidates.push_back(&r);
  }
  if (candidates.size() > 1 && frame.extents) {
    std::vector<const x11::WindowRecord*> titled;
    for (const auto* r : candidates)
      if (r->title.value_or("") == frame.name) titled.push_back(r);
    candidates = std::move(titled);
    if (candidates.empty()) return std::unexpected(bridge_unavailable_error());
  }
  if (candidates.size() > 1) return std::unexpected(bridge_unavailable_error());
  if (candidates.empty()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(candidates.front()->number);
}

Result<std::set<std::int64_t>> accessible_numbers(Desktop& d, pid_t pid,
                                                  const std::vector<x11::WindowRecord>& records,
                                                  const drovik_core::Deadline& deadline) {
  std::vector<x11::WindowRecord> own;
  for (const auto& r : records)
    if (r.pid == pid) own.push_back(r);
  auto frames = atspi::frames_of(*d.bus, pid, deadline);
  if (!frames) return std::unexpected(frames.error());
  std::set<std::int64_t> numbers;
  for (const auto& f : *frames) {
    auto n = frame_window_number(f, own);
    if (!n) {
      if (is_bridge_unavailable(n.error())) continue;
      return std::unexpected(n.error());
    }
    if (*n) numbers.insert(**n);
  }
  return numbers;
}

AdapterError owner_churn_error(std::optional<pid_t> pid, std::string phase) {
  return AdapterError(ErrorCode::app_unresponsive,
                      "Window owner identity changed during global inventory")
      .with_details(json::Value{{"kind", "global_window_owner_churn"},
                                {"pid", pid ? json::Value(*pid) : json::Value(nullptr)},
                                {"phase", std::move(phase)},
                                {"complete", false},
                                {"retryable", true}});
}

AdapterError identity_race_error(pid_t pid, std::string phase) {
  return AdapterError(ErrorCode::app_unresponsive,
                      "Window owner changed while exact window identity was being assembled")
      .with_details(json::Value{{"kind", "window_identity_race"},
                                {"pid", pid},
                                {"phase", std::move(phase)},
                                {"complete", false},
                                {"retryable", true}});
}

AdapterError global_timeout(std::uint64_t attempts, const std::optional<AdapterError>& last) {
  const json::Value* d = last ? last->details() : nullptr;
  const auto copy = [&](const char* key) -> json::Value {
    if (!d || !d->is_object()) return nullptr;
    const auto it = d->find(key);
    return it == d->end() ? json::Value(nullptr) : *it;
  };
  return AdapterError(ErrorCode::timeout,
                      "Global application window inventory did not stabilize before deadline")
      .with_suggestion("The target application may be busy or unresponsive")
      .with_details(json::Value{
          {"kind", "global_window_inventory_unstable"},
          {"attempts", attempts},
          {"last_code", last ? json::Value(std::string(drovik_core::code_name(last->code())))
                             : json::Value(nullptr)},
          {"last_kind", copy("kind")},
          {"skipped", copy("skipped")},
          {"last_operation", copy("operation")},
          {"last_status", copy("status")},
          {"last_failure_field", copy("failure_field")},
          {"last_failure_index", copy("failure_index")},
          {"last_failure_pid", copy("failure_pid")},
          {"complete", false},
          {"retryable", true}});
}

Result<void> validate_record_generations(const std::vector<x11::WindowRecord>& records,
                                         const std::vector<drovik_core::AppInfo>& owners) {
  std::map<pid_t, std::string> tokens;  // one per pid, in ascending pid order
  for (const auto& r : records) {
    if (!r.instance || r.instance->empty())
      return std::unexpected(owner_churn_error(r.pid, "process_instance_missing"));
    const auto [it, inserted] = tokens.emplace(r.pid, *r.instance);
    if (!inserted && it->second != *r.instance)
      return std::unexpected(owner_churn_error(r.pid, "process_instance_conflict"));
  }
  for (const auto& [pid, token] : tokens) {
    const auto owner = std::find_if(owners.begin(), owners.end(), [&](const auto& a) {
      return a.pid == static_cast<drovik_core::ProcessId>(pid);
    });
    if (owner == owners.end()) return std::unexpected(owner_churn_error(pid, "owner_not_eligible"));
    VOK_TRY(process::parse_token(pid, token));
    // The owner's own token pins its start exactly: the record must name that very run.
    if (owner->process_instance != token)
      return std::unexpected(owner_churn_error(pid, "process_generation_changed"));
  }
  return {};
}

namespace {

std::set<pid_t> owner_pids(const std::vector<drovik_core::AppInfo>& owners,
                           const std::optional<std::string>& query) {
  std::set<pid_t> pids;
  for (const auto& a : owners)
    if (!query || drovik_core::app_name_matches(a.name, *query))
      pids.insert(static_cast<pid_t>(a.pid));
  return pids;
}

// Two owner snapshots of one generation: the same applications, the same instances.
bool same_generation(const std::vector<drovik_core::AppInfo>& a,
                     const std::vector<drovik_core::AppInfo>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].pid != b[i].pid || a[i].name != b[i].name ||
        a[i].process_instance != b[i].process_instance)
      return false;
  return true;
}

}  // namespace

bool same_selection(const std::vector<drovik_core::AppInfo>& first,
                    const std::vector<drovik_core::AppInfo>& second, std::string_view query) {
  const auto selected = [&](const std::vector<drovik_core::AppInfo>& owners) {
    std::map<drovik_core::ProcessId, std::optional<std::string>> out;
    for (const auto& a : owners)
      if (drovik_core::app_name_matches(a.name, query)) out.emplace(a.pid, a.process_instance);
    return out;
  };
  return selected(first) == selected(second);
}

namespace {

// The owner's instance is checked against the live process before and after its accessible
// windows are read: a process that ended (and a pid taken over) meanwhile is never labelled
// with another run's windows.
Result<void> owner_still_live(const x11::WindowRecord& r, std::string phase) {
  if (!r.instance)
    return std::unexpected(
        identity_race_error(r.pid, "CoreGraphics record omitted its process instance"));
  const process::LiveIdentity parsed = VOK_TRY(process::parse_token(r.pid, *r.instance));
  const auto live = VOK_TRY(process::capture(r.pid));
  if (!live || *live != parsed)
    return std::unexpected(identity_race_error(r.pid, std::move(phase)));
  return {};
}

// The listing of every application's windows reads each process's accessible frames within
// this much of its deadline, one process after another, so that an application that does not
// answer costs the listing no more than that.
constexpr std::chrono::milliseconds kListingProcessRead{50};

// The records as the engine's windows: the active window marked focused, each process's
// accessible frames read once (within the deadline, or within `per_process` of it), its
// instance checked around that read.
Result<std::vector<WindowInfo>> windows_from_records(
    Desktop& d, const std::vector<x11::WindowRecord>& records, bool focused_only,
    const drovik_core::Deadline& deadline,
    std::optional<std::chrono::milliseconds> per_process = std::nullopt) {
  const auto active = d.x->active_window();
  std::map<pid_t, std::set<std::int64_t>> accessible;
  std::vector<WindowInfo> out;
  bool focus_given = false;
  for (const auto& r : records) {
    if (r.number <= 0) continue;
    VOK_TRY(owner_still_live(r, "window owner changed before accessibility focus read"));
    if (!accessible.count(r.pid)) {
      const drovik_core::Deadline budget = per_process ? deadline.capped(*per_process) : deadline;
      auto numbers = accessible_numbers(d, r.pid, records, budget);
      accessible[r.pid] = numbers ? std::move(*numbers) : std::set<std::int64_t>{};
    }
    VOK_TRY(owner_still_live(r, "window owner changed after accessibility focus read"));
    const bool focused = !focus_given && active && static_cast<std::int64_t>(*active) == r.number;
    if (focused_only && !focused) continue;
    auto info = x11::into_window_info(r, focused, accessible[r.pid].count(r.number) != 0);
    if (!info) return std::unexpected(info.error());
    focus_given = focus_given || focused;
    out.push_back(std::move(*info));
  }
  return out;
}

// One attempt over every owner's windows, or (`query`) over those of the applications that
// match it: the owners read before and after the windows, which must all belong to them.
Result<std::vector<WindowInfo>> inventory_attempt(Desktop& d, const drovik_core::WindowQuery& query,
                                                  const drovik_core::Deadline& deadline) {
  const auto first = VOK_TRY(apps::capture(d, deadline));
  const std::set<pid_t> pids = owner_pids(first, query.app);
  if (query.app && pids.empty())
    return std::unexpected(
        AdapterError(ErrorCode::app_not_found,
                     "No running application matches '" + *query.app + "'")
            .with_suggestion(
                "Run 'list-apps' to see running applications, or launch the app first.")
            .with_delivery(drovik_core::DeliveryDisposition::not_delivered));
  auto records =
      VOK_TRY(x11::window_records_until(*d.x, deadline, x11::WindowFilter::of_pids(pids)));
  if (!query.app) VOK_TRY(validate_record_generations(records, first));
  auto windows =
      windows_from_records(d, records, query.focused_only, deadline,
                           query.app ? std::nullopt : std::optional(kListingProcessRead));
  const auto second = VOK_TRY(apps::capture(d, deadline));
  if (!query.app) {
    if (!same_generation(first, second))
      return std::unexpected(owner_churn_error(std::nullopt, "appkit_snapshot_changed"));
  } else {
    if (!same_selection(first, second, *query.app))
      return std::unexpected(owner_churn_error(std::nullopt, "selected_appkit_snapshot_changed"));
  }
  VOK_TRY(validate_record_generations(records, second));
  return windows;
}

}  // namespace

Result<std::vector<WindowInfo>> list_windows(Desktop& d, const drovik_core::WindowQuery& query,
                                             const drovik_core::Deadline& deadline) {
  std::uint64_t attempts = 0;
  std::optional<AdapterError> last;
  for (;;) {
    if (deadline.is_expired()) return std::unexpected(global_timeout(attempts, last));
    auto windows = inventory_attempt(d, query, deadline);
    if (windows) return windows;
    ++attempts;
    const AdapterError& e = windows.error();
    if (e.code() == ErrorCode::app_unresponsive &&
        e.retry() == drovik_core::RetryDisposition::safe) {
      last = e;
      const auto left = deadline.remaining();
      if (left > std::chrono::nanoseconds::zero())
        std::this_thread::sleep_for(
            std::min<drovik_core::Deadline::Duration>(left, std::chrono::milliseconds(5)));
      continue;
    }
    if (e.code() == ErrorCode::timeout && last)
      return std::unexpected(global_timeout(attempts, last));
    return std::unexpected(e);
  }
}

namespace {

AdapterError foreground_changed() {
  return AdapterError(ErrorCode::app_unresponsive,
                      "Foreground application changed during focus verification")
      .with_suggestion("Wait for the app to recover or force-quit it before retrying automation")
      .with_delivery(drovik_core::DeliveryDisposition::not_delivered);
}

// The application with the keyboard focus: the owner of the active window, none when no kept
// window is active.
Result<std::optional<pid_t>> focused_application_pid(Desktop& d,
                                                     const drovik_core::Deadline& deadline) {
  const auto active = d.x->active_window();
  if (!active) return std::optional<pid_t>();
  auto record = x11::exact_window_record_until(*d.x, static_cast<std::int64_t>(*active), deadline);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<pid_t>();
  return std::optional<pid_t>((*record)->pid);
}

}  // namespace

// The focused application's stabilised records joined (focused only, its instance checked
// around the accessibility read), then the focused application asked again: the answer
// stands only when the focus stayed with that application all along.
Result<std::optional<WindowInfo>> focused_window(Desktop& d,
                                                 const drovik_core::Deadline& deadline) {
  const auto pid = VOK_TRY(focused_application_pid(d, deadline));
  if (!pid) return std::optional<WindowInfo>();
  const auto records = VOK_TRY(records_of(d, *pid, deadline));
  auto joined = VOK_TRY(windows_from_records(d, records, true, deadline));
  const auto again = VOK_TRY(focused_application_pid(d, deadline));
  if (again != pid) return std::unexpected(foreground_changed());
  if (joined.empty()) return std::optional<WindowInfo>();
  return std::optional<WindowInfo>(std::move(joined.front()));
}

// The process's stabilised records joined with its accessible windows (its instance checked
// around that read). Every window's minimised state is read from X, so each joined window is
// a real one: none is narrowed away.
Result<WindowInfo> exact_window_for_pid(Desktop& d, pid_t pid,
                                        const drovik_core::Deadline& deadline) {
  const auto records = VOK_TRY(records_of(d, pid, deadline));
  const auto real = VOK_TRY(windows_from_records(d, records, false, deadline));
  if (real.size() == 1) return real.front();
  std::vector<WindowInfo> focused;
  for (const auto& w : real)
    if (w.is_focused) focused.push_back(w);
  if (focused.size() == 1) return focused.front();
  if (real.empty()) {
    return std::unexpected(AdapterError(
        ErrorCode::window_not_found, "Process " + std::to_string(pid) + " has no visible window"));
  }
  json::Value ids = json::Value::array();
  for (const auto& w : real) ids.push_back(w.id);
  return std::unexpected(drovik_core::errors::ambiguous_target(
                             "Process " + std::to_string(pid) +
                             " has multiple visible windows and no exact focused window")
                             .with_details(json::Value{{"candidate_count", real.size()},
                                                       {"candidate_window_ids", std::move(ids)}}));
}

AdapterError invalid_window_id(const std::string& id) {
  return AdapterError(ErrorCode::invalid_args, "Invalid window id: '" + id + "'")
      .with_suggestion("Window ids come from 'list-windows' (format w-<number>).");
}

AdapterError window_not_found(const std::string& id) {
  return AdapterError(ErrorCode::window_not_found, "Window '" + id + "' not found")
      .with_suggestion("Run 'list-windows' to see available windows and their IDs.");
}

AdapterError window_identity_mismatch(const std::string& id) {
  return AdapterError(ErrorCode::window_not_found, "Window '" + id + "' identity mismatch")
      .with_suggestion("Run 'list-windows' to refresh window IDs, then retry.");
}

AdapterError not_exposed(const std::string& id) {
  return AdapterError(ErrorCode::action_not_supported,
                      "Window '" + id + "' exists but is not exposed through accessibility")
      .with_suggestion(
          "This window supports screenshots and coordinate input only. Bring it on "
          "screen, or target another window from 'list-windows'.")
      .with_details(
          json::Value{{"kind", "window_without_accessibility_element"}, {"window_id", id}});
}

Result<void> verify_window_record(const WindowInfo& claim, const x11::WindowRecord& record) {
  auto pid = process::to_pid_t(claim.pid);
  if (!pid) return std::unexpected(pid.error());
  const auto mismatch = [&] { return std::unexpected(window_identity_mismatch(claim.id)); };
  if (record.pid != *pid || !claim.process_instance || !record.instance ||
      *claim.process_instance != *record.instance)
    return mismatch();
  auto matches = process::matches_instance(*pid, *record.instance);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) return mismatch();
  if (!claim.app_name.empty() && claim.app_name != record.owner_name) return mismatch();
  if (!claim.title.empty() && claim.title != record.display_title()) return mismatch();
  return {};
}

Result<x11::WindowRecord> locate_verified_record(Desktop& d, const WindowInfo& claim,
                                                 const drovik_core::Deadline& deadline) {
  const auto number = x11::parse_window_number(claim.id);
  if (!number) return std::unexpected(invalid_window_id(claim.id));
  auto record = x11::exact_window_record_until(*d.x, *number, deadline);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(window_not_found(claim.id));
  if (auto ok = verify_window_record(claim, **record); !ok) return std::unexpected(ok.error());
  return std::move(**record);
}

Result<WindowInfo> resolve_window_strict(Desktop& d, const WindowInfo& claim,
                                         const drovik_core::Deadline& deadline) {
  auto record = locate_verified_record(d, claim, deadline);
  if (!record) return std::unexpected(record.error());
  // The owner's accessible windows: a read that fails (an application too busy to answer, a
  // refused bus) fails the resolution rather than answering a guess of the flags.
  auto numbers = accessible_numbers(d, record->pid, {*record}, deadline);
  if (!numbers) return std::unexpected(numbers.error());
  if (auto ok = verify_window_record(claim, *record); !ok) return std::unexpected(ok.error());
  const auto active = d.x->active_window();
  WindowInfo w = claim;
  w.title = record->display_title();
  w.app_name = record->owner_name;
  auto pid = process::from_pid_t(record->pid);
  if (!pid) return std::unexpected(pid.error());
  w.pid = *pid;
  w.process_instance = record->instance;
  w.bounds = record->bounds;
  w.visible = record->on_screen;
  w.platform_flag = record->minimized;
  // Focused when the desktop names an active window and it is this one; without an active
  // window the claim's flag stands, as does the claim's accessible flag.
  if (active) w.is_focused = static_cast<std::int64_t>(*active) == record->number;
  return w;
}

Result<std::optional<atspi::ObjectRef>> frame_for_number(Desktop& d, pid_t pid, std::int64_t number,
                                                         const std::optional<std::string>& title,
                                                         const drovik_core::Deadline& deadline) {
  auto records = records_of(d, pid, deadline);
  if (!records) return std::unexpected(records.error());
  auto frames = atspi::frames_of(*d.bus, pid, deadline);
  if (!frames) return std::unexpected(frames.error());
  std::optional<AdapterError> bridge_error;
  for (const auto& f : *frames) {
    auto n = frame_window_number(f, *records);
    if (!n) {
      if (!is_bridge_unavailable(n.error())) return std::unexpected(n.error());
      bridge_error = n.error();
      continue;
    }
    if (*n && **n == number) return std::optional<atspi::ObjectRef>(f.ref);
  }
  if (title) {
    std::optional<atspi::ObjectRef> match;
    for (const auto& f : *frames) {
      if (f.name != *title) continue;
      if (match) {
        return std::unexpected(
            drovik_core::errors::ambiguous_target(
                "Multiple AX windows matched the verified CoreGraphics title '" + *title + "'")
                .with_suggestion("Re-run a snapshot to refresh refs, then retry with a more "
                                 "specific ref")
                .with_details(
                    json::Value{{"kind", "verified_window_title_ambiguous"}, {"title", *title}}));
      }
      match = f.ref;
    }
    if (match) return match;
  }
  if (bridge_error) return std::unexpected(*bridge_error);
  return std::optional<atspi::ObjectRef>();
}

namespace {

// Retries a read that failed transiently (APP_UNRESPONSIVE, safe to retry: an application
// still busy answering) every 25 ms at most until the deadline; the last failure stands.
template <class Read>
auto retry_transient(const drovik_core::Deadline& deadline, Read read) -> decltype(read()) {
  for (;;) {
    auto r = read();
    if (r || r.error().code() != ErrorCode::app_unresponsive ||
        r.error().retry() != drovik_core::RetryDisposition::safe)
      return r;
    const auto left = deadline.remaining();
    if (left <= std::chrono::milliseconds(25)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

Result<atspi::ObjectRef> window_element_once(Desktop& d, const WindowInfo& claim,
                                             const drovik_core::Deadline& deadline);

}  // namespace

Result<atspi::ObjectRef> window_element_for_info(Desktop& d, const WindowInfo& claim,
                                                 const drovik_core::Deadline& deadline) {
  // A number no X window can have is no busy application: answered at once, not retried.
  if (const auto n = x11::parse_window_number(claim.id); n && *n > 0xffffffffLL)
    return std::unexpected(
        x11::exact_window_source_error("Window ID is outside the CoreGraphics range", *n));
  return retry_transient(deadline, [&] { return window_element_once(d, claim, deadline); });
}

namespace {

Result<atspi::ObjectRef> window_element_once(Desktop& d, const WindowInfo& claim,
                                             const drovik_core::Deadline& deadline) {
  auto pid = process::to_pid_t(claim.pid);
  if (!pid) return std::unexpected(pid.error());
  if (!claim.id.empty()) {
    if (deadline.is_expired()) return std::unexpected(deadline.timeout_error());
    auto record = locate_verified_record(d, claim, deadline);
    if (!record) return std::unexpected(record.error());
    auto frame = frame_for_number(d, *pid, record->number, record->title, deadline);
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return std::unexpected(not_exposed(claim.id));
    return **frame;
  }
  auto frames = atspi::frames_of(*d.bus, *pid, deadline);
  if (!frames) return std::unexpected(frames.error());
  std::vector<atspi::ObjectRef> matches;
  for (const auto& f : *frames)
    if (!claim.title.empty() && f.name == claim.title) matches.push_back(f.ref);
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    return std::unexpected(
        drovik_core::errors::ambiguous_target("Multiple windows have the exact title '" +
                                              claim.title + "'")
            .with_suggestion("Re-run a snapshot to refresh refs, then retry with a more specific "
                             "ref")
            .with_details(json::Value{{"kind", "window_title_ambiguous"},
                                      {"title", claim.title},
                                      {"candidate_count", matches.size()}}));
  }
  if (claim.title.empty() && frames->size() == 1) return frames->front().ref;
  return std::unexpected(
      AdapterError(ErrorCode::window_not_found, "Window '" + claim.title + "' not found")
          .with_suggestion("Run 'list-windows' to see available windows and their IDs."));
}

}  // namespace

}  // namespace drovik_macos::windows
