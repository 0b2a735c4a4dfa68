#include "drovik_macos/system/resolve.hpp"

#include <thread>

#include "atspi/child_read.hpp"
#include "atspi/node_evidence.hpp"
#include "drovik_core/refs/identity.hpp"
#include "drovik_core/tree/accname.hpp"
#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/atspi/retained.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/atspi/traversal.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/key_dispatch.hpp"
#include "drovik_macos/system/surfaces.hpp"
#include "drovik_macos/x11/window_records.hpp"
#include "system/root_array.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/log.hpp"

namespace drovik_macos::resolve {
namespace {

namespace json = vok_core::json;
using atspi::CallStatus;
using atspi::ObjectRef;
using drovik_core::AdapterError;
using drovik_core::ErrorCode;
using drovik_core::EvidenceRequirements;
using drovik_core::IdentityVerdict;
using drovik_core::LocatorStats;
using drovik_core::NativeHandle;
using drovik_core::RefEntry;
using drovik_core::SnapshotSurface;

constexpr const char* kRefreshHint = "Run 'snapshot' to refresh, then retry with the updated ref.";
constexpr const char* kFreshRefsHint =
    "Re-run a snapshot to obtain fresh refs, then retry with the new ref";
constexpr const char* kSpecificHint =
    "Re-run a snapshot to refresh refs, then retry with a more specific ref";
constexpr auto kRetryPause = std::chrono::milliseconds(25);
constexpr std::string_view kLogTarget = "drovik_macos::tree::resolve";
constexpr std::string_view kWindowLogTarget = "drovik_macos::system::window::window_resolve";

struct Context {
  explicit Context(const drovik_core::Deadline& d) : deadline(d) {}
  drovik_core::Deadline deadline;
  drovik_core::ObservationBudget budget;
  LocatorStats stats;
  std::uint64_t nodes_used = 0;
  std::uint64_t edges_used = 0;
  std::uint64_t text_used = 0;  // the text bytes every read of the attempt kept
};

struct Roots {
  std::vector<ObjectRef> roots;
  bool exact_scope = false;
};

AdapterError stale(std::string message) {
  return AdapterError(ErrorCode::stale_ref, std::move(message))
      .with_suggestion(kRefreshHint)
      .with_delivery(drovik_core::DeliveryDisposition::not_delivered);
}

AdapterError locator_deadline_error() {
  return AdapterError(ErrorCode::timeout, "Live locator deadline exhausted")
      .with_suggestion("The target application may be busy or unresponsive")
      .with_details(json::Value{{"kind", "locator_deadline_exhausted"}, {"retryable", true}});
}

Result<void> check_deadline(const Context& c) {
  if (c.deadline.is_expired()) return std::unexpected(locator_deadline_error());
  return {};
}

AdapterError incomplete_traversal(std::string_view phase, std::uint64_t depth) {
  return AdapterError(
             ErrorCode::app_unresponsive,
             "Strict element resolution observed an incomplete accessibility tree during " +
                 std::string(phase))
      .with_suggestion(
          "Retry after the target application finishes updating its accessibility "
          "tree")
      .with_details(json::Value{{"kind", "resolution_traversal_incomplete"},
                                {"phase", std::string(phase)},
                                {"depth", depth},
                                {"complete", false},
                                {"retryable", true}});
}

AdapterError role_reuse(const RefEntry& entry) {
  return AdapterError(ErrorCode::stale_ref,
                      "Saved native identifier was found only on a different accessibility role")
      .with_suggestion(kRefreshHint)
      .with_delivery(drovik_core::DeliveryDisposition::not_delivered)
      .with_details(json::Value{{"kind", "native_identifier_role_reuse"},
                                {"expected_role", entry.identity.role},
                                {"complete", true},
                                {"retryable", false}});
}

AdapterError surface_absent(SnapshotSurface surface) {
  return AdapterError(ErrorCode::element_not_found,
                      "Element saved source surface could not be resolved")
      .with_suggestion(kFreshRefsHint)
      .with_details(json::Value{{"kind", "source_surface_absent"},
                                {"surface", std::string(drovik_core::surface_as_str(surface))},
                                {"complete", true},
                                {"retryable", true}});
}

AdapterError bridge_miss(const RefEntry& entry) {
  return AdapterError(ErrorCode::app_unresponsive,
                      "The verified CoreGraphics window could not be matched to one live AXWindow")
      .with_suggestion("Retry after the application finishes updating its accessibility windows")
      .with_details(json::Value{
          {"kind", "resolution_window_bridge_miss"},
          {"source_window_id",
           entry.source.window_id ? json::Value(*entry.source.window_id) : json::Value(nullptr)},
          {"complete", false},
          {"retryable", true}});
}

json::Value opt(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// ---- single reads: a value, a definite absence, the refusal, or an incomplete read ----

AdapterError read_deadline_error() {
  return AdapterError(ErrorCode::timeout, "Strict element resolution deadline exhausted")
      .with_suggestion("The target application may be busy or unresponsive")
      .with_details(json::Value{{"kind", "resolution_deadline_exhausted"}, {"complete", false}});
}

AdapterError read_refused(std::string_view attribute) {
  return AdapterError(ErrorCode::perm_denied,
                      "Accessibility API is disabled during strict element resolution")
      .with_suggestion("Grant Accessibility permission, then retry")
      .with_details(json::Value{{"kind", "resolution_ax_read"},
                                {"attribute", std::string(attribute)},
                                {"complete", false},
                                {"retryable", false}});
}

AdapterError read_incomplete(std::string_view attribute, std::string_view reason) {
  return AdapterError(ErrorCode::app_unresponsive, "Strict element resolution could not read " +
                                                       std::string(attribute) + ": " +
                                                       std::string(reason))
      .with_suggestion(
          "Retry after the target application finishes updating its accessibility "
          "tree")
      .with_details(json::Value{{"kind", "resolution_ax_read"},
                                {"attribute", std::string(attribute)},
                                {"reason", std::string(reason)},
                                {"complete", false},
                                {"retryable", true}});
}

// An answer that came back after the deadline never counts; an attribute the object does not
// have, or has no value for, is a definite absence.
template <class T>
Result<std::optional<T>> single_read(const atspi::Read<T>& r, std::string_view attribute,
                                     const Context& c) {
  if (r.deadline_exhausted || c.deadline.is_expired())
    return std::unexpected(read_deadline_error());
  if (r.status == CallStatus::disabled) return std::unexpected(read_refused(attribute));
  if (r.status == CallStatus::unsupported || r.status == CallStatus::no_value)
    return std::optional<T>();
  if (!r.ok())
    return std::unexpected(read_incomplete(attribute, atspi::call_status_name(r.status)));
  return std::optional<T>(r.value);
}

// A text is kept within the field limit and the text bytes the attempt has left; one cut
// short is an incomplete read, never compared in part.
Result<std::optional<std::string>> text_read(const atspi::Read<std::string>& r,
                                             std::string_view attribute, Context& c) {
  const std::uint64_t left =
      c.budget.max_text_bytes > c.text_used ? c.budget.max_text_bytes - c.text_used : 0;
  const std::uint64_t room = std::min(c.budget.max_field_bytes, left);
  // A text over the bus's single-text bound is over any field limit too: what a field could
  // have kept of it is spent.
  if (r.status == CallStatus::over_bound && !r.deadline_exhausted && !c.deadline.is_expired()) {
    c.text_used += room;
    return std::unexpected(read_incomplete(attribute, "text budget exhausted"));
  }
  auto text = single_read(r, attribute, c);
  if (!text || !*text) return text;
  const std::uint64_t size = (*text)->size();
  c.text_used += std::min(size, room);
  if (size > room) return std::unexpected(read_incomplete(attribute, "text budget exhausted"));
  return text;
}

// Extents with a negative size are those of an object that is not laid out: no bounds.
Result<std::optional<drovik_core::Rect>> extents_read(Desktop& d, const ObjectRef& o,
                                                      const Context& c) {
  auto extents = single_read(d.bus->component().extents(o, c.deadline), "extents", c);
  if (!extents || !*extents) return extents;
  if ((*extents)->width < 0 || (*extents)->height < 0) return std::optional<drovik_core::Rect>();
  return extents;
}

// ---- source application (the process's executable name) ----

Result<void> verify_source_application(const RefEntry& entry, pid_t pid) {
  if (!entry.source.app || entry.source.app->empty()) return {};
  const auto name = process::executable_name(pid);
  if (name && drovik_core::app_name_matches(*name, *entry.source.app)) return {};
  return std::unexpected(
      AdapterError(ErrorCode::element_not_found, "Element source application could not be resolved")
          .with_suggestion(kFreshRefsHint)
          .with_details(json::Value{{"kind", "source_process_identity"},
                                    {"pid", entry.pid},
                                    {"expected_app", *entry.source.app},
                                    {"actual_app", opt(name)},
                                    {"complete", true},
                                    {"retryable", false}}));
}

// ---- candidate roots ----

// A window that kept its exact identity may still have moved or been renamed since the ref
// was made: told at debug level, the resolution goes on.
void trace_source_window_changes(const RefEntry& entry, const x11::WindowRecord& record) {
  if (!vok_os::log::enabled(kWindowLogTarget, vok_os::log::Level::debug)) return;
  if (entry.source.window_bounds_hash) {
    const auto actual = record.bounds.bounds_hash();
    if (!actual || *actual != *entry.source.window_bounds_hash)
      vok_os::log::debug(
          kWindowLogTarget,
          "window moved or resized while immutable source identity remained valid",
          {{"expected_bounds_hash", std::to_string(*entry.source.window_bounds_hash)},
           {"actual_bounds_hash", actual ? std::to_string(*actual) : "none"}});
  }
  if (entry.source.window_title && !entry.source.window_title->empty() &&
      *entry.source.window_title != record.display_title())
    vok_os::log::debug(kWindowLogTarget,
                       "window title changed while immutable source identity remained valid");
}

template <class T>
Result<std::vector<T>> read_root_array(std::string_view attribute, std::vector<T> all, Context& c) {
  return system::root_array::within_budget(attribute, std::move(all), c.budget, c.stats,
                                           c.nodes_used, c.edges_used);
}

AdapterError root_array_incomplete(std::string_view attribute) {
  return AdapterError(ErrorCode::app_unresponsive,
                      "Strict resolution could not read " + std::string(attribute) + " completely")
      .with_details(json::Value{{"kind", "resolution_root_array_incomplete"},
                                {"attribute", std::string(attribute)},
                                {"complete", false},
                                {"retryable", true}});
}

// A process's windows: the window-like children of its application roots, told apart from
// the other children by their roles (single reads). A child list is a root array: refused,
// the permission error; not answered whole, incomplete.
Result<std::vector<ObjectRef>> process_windows(Desktop& d, pid_t pid, Context& c) {
  auto apps = atspi::roots_of_pid(*d.bus, pid, c.deadline);
  if (!apps && c.deadline.is_expired()) return std::unexpected(locator_deadline_error());
  if (!apps) return std::unexpected(apps.error());
  std::vector<ObjectRef> windows;
  for (const auto& app : *apps) {
    auto kids = d.bus->tree().children(app, c.deadline);
    if (kids.deadline_exhausted || c.deadline.is_expired())
      return std::unexpected(locator_deadline_error());
    if (kids.status == CallStatus::disabled)
      return std::unexpected(drovik_core::errors::permission_denied());
    if (!kids.ok()) return std::unexpected(root_array_incomplete("windows"));
    for (const auto& child : kids.value) {
      auto role = single_read(d.bus->role(child, c.deadline), "role", c);
      if (!role) return std::unexpected(role.error());
      if (*role && atspi::is_window_role(**role)) windows.push_back(child);
    }
  }
  return read_root_array("windows", std::move(windows), c);
}

// The saved source window proven to be the same live window: its id a positive "w-" number,
// its exact X record there, owned by the saved process (pid, application name, instance),
// and that instance still running. Its number.
Result<std::int64_t> verified_source_window(Desktop& d, const RefEntry& entry, pid_t pid,
                                            Context& c) {
  const auto number = source_window_number(entry);
  if (!number) {
    return std::unexpected(
        AdapterError(ErrorCode::element_not_found,
                     "Element saved source window could not be resolved")
            .with_suggestion(kFreshRefsHint)
            .with_details(json::Value{{"kind", "source_window_identity_invalid"},
                                      {"source_window_id", *entry.source.window_id},
                                      {"complete", true},
                                      {"retryable", false}}));
  }
  const std::string& id = *entry.source.window_id;
  auto record = x11::exact_window_record_until(*d.x, *number, c.deadline);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(windows::window_not_found(id));
  const auto& r = **record;
  if (r.pid != pid ||
      (entry.source.app && !entry.source.app->empty() && *entry.source.app != r.owner_name) ||
      !entry.process_instance || !r.instance || *entry.process_instance != *r.instance)
    return std::unexpected(windows::window_identity_mismatch(id));
  trace_source_window_changes(entry, r);
  auto live = process::matches_instance(pid, *entry.process_instance);
  if (!live) return std::unexpected(live.error());
  if (!*live) return std::unexpected(windows::window_identity_mismatch(id));
  return *number;
}

Result<Roots> window_scoped_roots(Desktop& d, const RefEntry& entry, pid_t pid, Context& c) {
  const std::int64_t number = VOK_TRY(verified_source_window(d, entry, pid, c));
  auto records = x11::window_records_until(*d.x, c.deadline, x11::WindowFilter::of_pid(pid));
  if (!records) return std::unexpected(records.error());
  auto frames = process_windows(d, pid, c);
  if (!frames) return std::unexpected(frames.error());
  std::vector<ObjectRef> matches;
  for (const auto& w : *frames) {
    if (auto ok = check_deadline(c); !ok) return std::unexpected(ok.error());
    // The bridge's evidence: the frame's extents and, among windows of one geometry, its title.
    atspi::Frame f;
    f.ref = w;
    auto name = text_read(d.bus->name(w, c.deadline), "name", c);
    if (!name) return std::unexpected(name.error());
    f.name = name->value_or("");
    auto extents = single_read(d.bus->component().extents(w, c.deadline), "extents", c);
    if (!extents) return std::unexpected(extents.error());
    f.extents = *extents;
    auto n = windows::frame_window_number(f, *records);
    if (!n) return std::unexpected(n.error());
    if (*n && **n == number) matches.push_back(w);
  }
  if (matches.size() > 1) {
    return std::unexpected(
        drovik_core::errors::ambiguous_target(
            "Multiple AX windows matched verified CoreGraphics window w-" + std::to_string(number))
            .with_suggestion(kSpecificHint)
            .with_details(json::Value{{"kind", "source_window_number_ambiguous"},
                                      {"source_window_id", "w-" + std::to_string(number)},
                                      {"candidate_count", matches.size()}}));
  }
  if (matches.empty()) return std::unexpected(bridge_miss(entry));
  return Roots{{matches.front()}, true};
}

Result<Roots> title_roots(Desktop& d, const RefEntry& entry, pid_t pid, Context& c) {
  auto frames = process_windows(d, pid, c);
  if (!frames) return std::unexpected(frames.error());
  std::optional<ObjectRef> match;
  for (const auto& f : *frames) {
    if (auto ok = check_deadline(c); !ok) return std::unexpected(ok.error());
    auto title = text_read(d.bus->name(f, c.deadline), "name", c);
    if (!title) return std::unexpected(title.error());
    if (!*title || **title != *entry.source.window_title) continue;
    if (match) {
      return std::unexpected(
          drovik_core::errors::ambiguous_target("Multiple windows matched the saved title '" +
                                                *entry.source.window_title + "'")
              .with_suggestion(kSpecificHint)
              .with_details(json::Value{{"kind", "source_window_title_ambiguous"},
                                        {"title", *entry.source.window_title},
                                        {"candidate_count_at_least", 2}}));
    }
    match = f;
  }
  Roots roots;
  if (match) roots.roots.push_back(*match);
  return roots;
}

Result<Roots> broad_roots(Desktop& d, pid_t pid, Context& c) {
  auto frames = process_windows(d, pid, c);
  if (!frames) return std::unexpected(frames.error());
  Roots roots;
  roots.roots = std::move(*frames);
  auto apps = atspi::roots_of_pid(*d.bus, pid, c.deadline);
  if (!apps) return std::unexpected(apps.error());
  for (const auto& app : *apps) {
    auto kids = d.bus->tree().children(app, c.deadline);
    if (kids.deadline_exhausted) return std::unexpected(locator_deadline_error());
    if (kids.status == CallStatus::disabled)
      return std::unexpected(drovik_core::errors::permission_denied());
    if (!kids.ok()) return std::unexpected(root_array_incomplete("children"));
    auto children = read_root_array("children", std::move(kids.value), c);
    if (!children) return std::unexpected(children.error());
    for (const auto& k : *children)
      if (std::find(roots.roots.begin(), roots.roots.end(), k) == roots.roots.end())
        roots.roots.push_back(k);
  }
  if (auto ok = check_deadline(c); !ok) return std::unexpected(ok.error());
  return roots;
}

Result<Roots> surface_roots(Desktop& d, const RefEntry& entry, pid_t pid, Context& c) {
  std::optional<ObjectRef> found;
  switch (entry.source.surface) {
    case SnapshotSurface::focused: {
      auto f = surfaces::focused_frame(d, pid, c.deadline);
      if (!f) return std::unexpected(f.error());
      found = *f;
      break;
    }
    case SnapshotSurface::menu: {
      auto m = surfaces::menu_for_pid(d, pid, c.deadline);
      if (!m) return std::unexpected(m.error());
      found = *m;
      break;
    }
    case SnapshotSurface::menubar: {
      if (!entry.source.window_id) return std::unexpected(surface_absent(entry.source.surface));
      drovik_core::WindowInfo window;
      window.id = *entry.source.window_id;
      window.pid = entry.pid;
      window.process_instance = entry.process_instance;
      auto frame = windows::window_element_for_info(d, window, c.deadline);
      if (!frame) return std::unexpected(frame.error());
      auto bars = key_dispatch::menu_bars(*d.bus, {*frame}, c.deadline);
      if (!bars) return std::unexpected(bars.error());
      if (!bars->empty()) found = bars->front();
      break;
    }
    case SnapshotSurface::sheet:
    case SnapshotSurface::alert: {
      if (!entry.source.window_id) return std::unexpected(surface_absent(entry.source.surface));
      // The dialog is looked for only by a window proven to be the saved one.
      VOK_TRY(verified_source_window(d, entry, pid, c));
      drovik_core::WindowInfo window;
      window.id = *entry.source.window_id;
      window.pid = entry.pid;
      window.process_instance = entry.process_instance;
      auto s = surfaces::owned_surface(d, window, entry.source.surface, c.deadline);
      if (!s) return std::unexpected(s.error());
      found = *s;
      break;
    }
    default:
      break;
  }
  if (!found) return std::unexpected(surface_absent(entry.source.surface));
  return Roots{{*found}, true};
}

Result<Roots> candidate_roots(Desktop& d, const RefEntry& entry, Context& c) {
  if (auto ok = check_deadline(c); !ok) return std::unexpected(ok.error());
  auto pid = process::to_pid_t(entry.pid);
  if (!pid) return std::unexpected(pid.error());
  if (entry.source.surface != SnapshotSurface::window) {
    if (auto ok = verify_source_application(entry, *pid); !ok) return std::unexpected(ok.error());
    return surface_roots(d, entry, *pid, c);
  }
  if (entry.source.window_id) return window_scoped_roots(d, entry, *pid, c);
  if (auto ok = verify_source_application(entry, *pid); !ok) return std::unexpected(ok.error());
  if (entry.source.window_title && !entry.source.window_title->empty())
    return title_roots(d, entry, *pid, c);
  return broad_roots(d, *pid, c);
}

// ---- judging ----

EvidenceRequirements judge_fields(const RefEntry& entry) {
  EvidenceRequirements f;
  f.roles = true;
  if (drovik_core::has_stable_text_identity(entry) || entry.identity.role == "cell") {
    f.names = true;
    f.descriptions = true;
    f.values = true;
  }
  f.identifiers = entry.identity.identifier.has_value();
  return f;
}

drovik_core::LiveTexts texts_of(const drovik_core::LocatorEvidence& e) {
  return {e.name, e.value, e.description};
}

Result<bool> bounds_match(Desktop& d, const ObjectRef& o, const RefEntry& entry, Context& c) {
  if (!entry.bounds_hash) return true;
  auto b = extents_read(d, o, c);
  if (!b) return std::unexpected(b.error());
  if (!*b) return false;
  const auto hash = (*b)->bounds_hash();
  return hash && *hash == *entry.bounds_hash;
}

Result<NativeHandle> classify(Desktop& d, const std::vector<ObjectRef>& candidates,
                              const RefEntry& entry, bool exact_scope, Context& c) {
  if (candidates.empty()) return std::unexpected(drovik_core::errors::element_not_found("element"));
  if (candidates.size() == 1) {
    if (exact_scope && drovik_core::has_meaningful_identity(entry))
      return atspi::make_handle(candidates.front());
    if (entry.bounds_hash) {
      auto m = bounds_match(d, candidates.front(), entry, c);
      if (!m) return std::unexpected(m.error());
      if (*m) return atspi::make_handle(candidates.front());
    }
    return std::unexpected(drovik_core::errors::element_not_found("element"));
  }
  if (entry.bounds_hash) {
    std::vector<ObjectRef> matching;
    for (const auto& cand : candidates) {
      auto m = bounds_match(d, cand, entry, c);
      if (!m) return std::unexpected(m.error());
      if (*m) matching.push_back(cand);
    }
    if (matching.size() == 1) return atspi::make_handle(matching.front());
    if (matching.empty()) {
      return std::unexpected(AdapterError(ErrorCode::stale_ref,
                                          "No live candidate matched the saved element's bounds: " +
                                              std::to_string(candidates.size()) +
                                              " shared its identity, none its geometry")
                                 .with_suggestion(kRefreshHint)
                                 .with_delivery(drovik_core::DeliveryDisposition::not_delivered)
                                 .with_details(json::Value{{"kind", "bounds_mismatch"},
                                                           {"candidate_count", candidates.size()},
                                                           {"identity", identity_summary(entry)}}));
    }
  }
  json::Value summaries = json::Value::array();
  for (std::size_t i = 0; i < candidates.size() && i < 10; ++i)
    summaries.push_back(
        json::Value{{"index", i}, {"role", entry.identity.role}, {"identity", "matched"}});
  return std::unexpected(
      drovik_core::errors::ambiguous_target(
          "Ambiguous target: " + std::to_string(candidates.size()) + " candidates matched " +
          identity_summary(entry))
          .with_suggestion(kSpecificHint)
          .with_details(json::Value{{"candidate_count", candidates.size()},
                                    {"candidate_summaries_truncated", candidates.size() > 10},
                                    {"role", entry.identity.role},
                                    {"name", opt(entry.identity.name)},
                                    {"description", opt(entry.identity.description)},
                                    {"source_app", opt(entry.source.app)},
                                    {"source_window_id", opt(entry.source.window_id)},
                                    {"source_window_title", opt(entry.source.window_title)},
                                    {"candidates", std::move(summaries)}}));
}

void push_unique(std::vector<ObjectRef>& list, const ObjectRef& o) {
  if (std::find(list.begin(), list.end(), o) == list.end()) list.push_back(o);
}

bool ambiguous_already(const std::vector<ObjectRef>& candidates, const RefEntry& entry) {
  return candidates.size() >= 2 && !entry.bounds_hash;
}

// ---- the path walk ----

Result<NativeHandle> find_by_path(Desktop& d, const Roots& roots, const RefEntry& entry,
                                  Context& c) {
  if (auto ok = check_deadline(c); !ok) return std::unexpected(ok.error());
  std::vector<ObjectRef> candidates;
  std::optional<AdapterError> first_error;
  const auto fields = judge_fields(entry);
  for (const auto& root : roots.roots) {
    if (auto ok = check_deadline(c); !ok) return std::unexpected(ok.error());
    ObjectRef current = root;
    bool reached = true;
    for (const std::uint32_t index : entry.scope.path.span()) {
      if (auto ok = check_deadline(c); !ok) return std::unexpected(ok.error());
      if (c.nodes_used >= c.budget.max_nodes) {
        c.stats.traversal.limits.node_hits += 1;
        return std::unexpected(incomplete_traversal("path_node_budget", 0));
      }
      c.nodes_used += 1;
      c.stats.reads.counts.attribute_batches += 1;
      c.stats.reads.counts.attributes_requested += 1;
      auto tree = d.bus->tree();
      const auto read = atspi::read_resilient(c.deadline, [&] {
        return atspi::read_child_at_once(
            static_cast<std::int32_t>(std::min<std::uint32_t>(index, 0x7fffffffu)), c.deadline,
            [&](const drovik_core::Deadline& dl) { return tree.child_count(current, dl); },
            [&](std::int32_t i, const drovik_core::Deadline& dl) {
              return tree.child_at(current, i, dl);
            });
      });
      const auto& t = read.telemetry;
      c.stats.reads.counts.child_reads += t.attempts;
      c.stats.reads.health.cannot_complete += t.cannot_complete;
      c.stats.reads.health.native_read_failures += t.native_failures;
      if (t.deadline) c.stats.reads.health.deadline_exhausted += 1;
      if (t.count_changed) c.stats.traversal.limits.child_count_changes += 1;
      if (t.short_read) c.stats.traversal.limits.child_hits += 1;
      if (auto ok = check_deadline(c); !ok) return std::unexpected(ok.error());
      if (t.api_disabled) return std::unexpected(drovik_core::errors::permission_denied());
      if (!read.complete) return std::unexpected(incomplete_traversal("path_children", 0));
      if (!read.child) {
        reached = false;
        break;
      }
      c.edges_used = std::min(c.budget.max_edges, c.edges_used + 1);
      current = *read.child;
    }
    if (!reached) continue;
    if (c.nodes_used >= c.budget.max_nodes) {
      c.stats.traversal.limits.node_hits += 1;
      return std::unexpected(incomplete_traversal("node_budget", 0));
    }
    c.nodes_used += 1;
    atspi::RawNode raw = atspi::read_one(*d.bus, current, fields, c.deadline);
    if (auto refused = atspi::read_refusal(raw)) return std::unexpected(std::move(*refused));
    IdentityVerdict verdict = IdentityVerdict::undecided;
    if (!raw.gone() && raw.role_s == CallStatus::ok) {
      atspi::NodeContext ctx{std::nullopt, c.budget, &c.text_used};
      auto ev = atspi::build_evidence(raw, fields, ctx, c.stats);
      if (raw.token() != entry.identity.role) {
        verdict = IdentityVerdict::mismatch;
      } else {
        auto v = atspi::retained::candidate_match(current, entry, texts_of(ev.evidence),
                                                  ev.evidence.identifiers);
        if (!v) return std::unexpected(v.error());
        verdict = *v;
        if (verdict == IdentityVerdict::undecided && entry.bounds_hash &&
            !drovik_core::has_meaningful_identity(entry))
          verdict = IdentityVerdict::match;
      }
    }
    if (verdict == IdentityVerdict::match) push_unique(candidates, current);
    if (verdict == IdentityVerdict::undecided && !first_error)
      first_error = drovik_core::identity_unknown_error(entry);
    if (ambiguous_already(candidates, entry)) break;
  }
  if (ambiguous_already(candidates, entry))
    return classify(d, candidates, entry, roots.exact_scope, c);
  if (first_error) return std::unexpected(*first_error);
  return classify(d, candidates, entry, roots.exact_scope, c);
}

// ---- the broad search: each root's subtree read by the pipelined tree reader ----

Result<NativeHandle> find_in_roots(Desktop& d, const Roots& roots, const RefEntry& entry,
                                   Context& c) {
  std::vector<ObjectRef> candidates;
  std::optional<AdapterError> first_error;
  bool role_reuse_seen = false;
  const auto fields = judge_fields(entry);
  const auto record = [&](AdapterError e) {
    if (!first_error) first_error = std::move(e);
  };
  for (const auto& root : roots.roots) {
    if (ambiguous_already(candidates, entry)) break;
    if (auto ok = check_deadline(c); !ok) return std::unexpected(ok.error());
    if (c.nodes_used >= c.budget.max_nodes) {
      c.stats.traversal.limits.node_hits += 1;
      return std::unexpected(incomplete_traversal("node_budget", 0));
    }
    drovik_core::ObservationRequest request(c.deadline);
    request.evidence = drovik_core::EvidencePlan::uniform(fields);
    request.budget = c.budget;
    request.budget.max_nodes = c.budget.max_nodes - c.nodes_used;
    request.budget.max_edges = std::max<std::uint64_t>(1, c.budget.max_edges - c.edges_used);
    // The text bytes are the attempt's, shared by every root and the reads before them.
    request.budget.max_text_bytes =
        c.budget.max_text_bytes - std::min(c.budget.max_text_bytes, c.text_used);
    request.max_raw_depth = 50;
    request.max_depth = 50;
    drovik_core::WindowInfo none;
    auto walked =
        atspi::traverse(*d.bus, root, request,
                        drovik_core::ObservationSource{
                            drovik_core::ObservationSource::Window{none, SnapshotSurface::window}},
                        std::nullopt);
    if (!walked) {
      // The root gone is an element read as invalid; any other failure of its read ends the
      // search.
      const AdapterError& e = walked.error();
      if (e.code() == ErrorCode::stale_ref && e.details() &&
          (*e.details()).value("kind", "") == "locator_root_invalid") {
        record(incomplete_traversal("invalid_element", 0));
        continue;
      }
      if (c.deadline.is_expired()) return std::unexpected(locator_deadline_error());
      return std::unexpected(e);
    }
    const auto& tree = walked->tree;
    const auto& stats = tree.stats();
    c.stats.merge_observation(stats);
    c.nodes_used += stats.traversal.nodes_visited;
    c.text_used += walked->text_used;
    const auto& nodes = tree.nodes();
    // An element found gone is recorded where the walk reached it: after the nodes before it.
    std::size_t gone = 0;
    const auto record_gone_before = [&](std::size_t index) {
      for (; gone < walked->gone.size() && walked->gone[gone].before <= index; ++gone)
        record(incomplete_traversal("invalid_element", walked->gone[gone].depth));
    };
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto& n = nodes[i];
      record_gone_before(i);
      c.edges_used = std::min(c.budget.max_edges, c.edges_used + n.children.size());
      const auto& role = n.evidence.role;
      if (!role.was_read()) {
        record(incomplete_traversal("role", n.path.size()));
        continue;
      }
      const std::string& token = role.has_value() ? role.value() : std::string();
      if (entry.identity.identifier && token != entry.identity.role) {
        for (const auto& id : n.evidence.identifiers.values)
          if (id == *entry.identity.identifier) role_reuse_seen = true;
      }
      if (token == entry.identity.role) {
        auto v = atspi::retained::candidate_match(walked->refs[i], entry, texts_of(n.evidence),
                                                  n.evidence.identifiers);
        if (!v) return std::unexpected(v.error());
        if (*v == IdentityVerdict::match) {
          push_unique(candidates, walked->refs[i]);
        } else if (*v == IdentityVerdict::undecided) {
          if (!entry.bounds_hash || drovik_core::has_meaningful_identity(entry))
            record(drovik_core::identity_unknown_error(entry));
          else
            push_unique(candidates, walked->refs[i]);
        }
      }
      // The node's own child list: one that was not read whole, or children left below the
      // depth limit.
      const bool whole = walked->lists_whole[i];
      if (n.path.size() >= 50) {
        if (!whole || !n.children.empty() || n.omitted_children)
          record(incomplete_traversal("depth_limit", n.path.size()));
      } else if (!whole) {
        record(incomplete_traversal("children", n.path.size()));
      }
      if (ambiguous_already(candidates, entry)) break;
    }
    if (ambiguous_already(candidates, entry)) break;
    record_gone_before(nodes.size());
    // A walk cut short by the deadline or by the attempt's node budget ends the search, as the
    // node read it could not make would. An element met again below itself (a cycle) is no
    // gap: it was read on its first visit.
    if (!tree.complete() && c.deadline.is_expired())
      return std::unexpected(locator_deadline_error());
    if (stats.traversal.limits.node_hits > 0)
      return std::unexpected(incomplete_traversal("node_budget", 0));
    if (!tree.complete() && stats.traversal.cycles_skipped == 0)
      record(incomplete_traversal("children", 0));
  }
  if (ambiguous_already(candidates, entry))
    return classify(d, candidates, entry, roots.exact_scope, c);
  if (first_error) return std::unexpected(*first_error);
  if (!candidates.empty() || !role_reuse_seen)
    return classify(d, candidates, entry, roots.exact_scope, c);
  return std::unexpected(role_reuse(entry));
}

// ---- attempts and the loop ----

bool path_usable(const RefEntry& entry, bool anchor) {
  if (!anchor && entry.scope.path.empty()) return false;
  const bool scoped = entry.source.surface != SnapshotSurface::window || entry.source.window_id ||
                      (entry.source.window_title && !entry.source.window_title->empty());
  if (!scoped) return false;
  return !entry.scope.label || entry.labelled;
}

bool identity_sufficient(const RefEntry& entry) {
  return entry.bounds_hash.has_value() || drovik_core::has_meaningful_identity(entry);
}

Result<NativeHandle> finish(Result<NativeHandle> outcome, Context& c,
                            drovik_core::clock::Instant started, std::string_view phase,
                            bool path_fast) {
  c.stats.elapsed_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(drovik_core::clock::now() - started)
          .count());
  const bool logged = vok_os::log::enabled(kLogTarget, vok_os::log::Level::debug);
  if (outcome) {
    if (logged)
      vok_os::log::debug(kLogTarget, "strict resolution completed",
                         {{"phase", std::string(phase)},
                          {"path_fast", path_fast ? "true" : "false"},
                          {"stats", drovik_core::to_json(c.stats).dump()}});
    return outcome;
  }
  AdapterError e = std::move(outcome.error());
  json::Value details = e.details() ? *e.details() : json::Value::object();
  if (details.is_object()) {
    details["resolution_phase"] = std::string(phase);
    details["path_fast"] = path_fast;
    details["query_stats"] = drovik_core::to_json(c.stats);
    e = std::move(e).with_details(std::move(details));
  }
  if (logged)
    vok_os::log::debug(kLogTarget, "strict resolution failed",
                       {{"phase", std::string(phase)},
                        {"path_fast", path_fast ? "true" : "false"},
                        {"code", std::string(drovik_core::code_name(e.code()))},
                        {"stats", drovik_core::to_json(c.stats).dump()}});
  return std::unexpected(std::move(e));
}

Result<NativeHandle> element_attempt(Desktop& d, const RefEntry& entry, Context& c) {
  if (auto ok = check_deadline(c); !ok) return std::unexpected(ok.error());
  const auto started = drovik_core::clock::now();
  if (!identity_sufficient(entry))
    return finish(std::unexpected(drovik_core::errors::element_not_found("element")), c, started,
                  "identity_insufficient", false);
  if (path_usable(entry, false)) {
    auto roots = candidate_roots(d, entry, c);
    if (!roots) return finish(std::unexpected(roots.error()), c, started, "path_roots", true);
    auto found = find_by_path(d, *roots, entry, c);
    if (found) return finish(std::move(found), c, started, "path_success", true);
    if (found.error().code() != ErrorCode::element_not_found)
      return finish(std::move(found), c, started, "path_error", true);
    if (vok_os::log::enabled(kLogTarget, vok_os::log::Level::debug))
      vok_os::log::debug(kLogTarget, "strict resolution path fast-path fell back to broad search",
                         {{"stats", drovik_core::to_json(c.stats).dump()}});
  }
  auto roots = candidate_roots(d, entry, c);
  if (!roots) return finish(std::unexpected(roots.error()), c, started, "broad_roots", false);
  return finish(find_in_roots(d, *roots, entry, c), c, started, "broad_search", false);
}

Result<NativeHandle> anchor_attempt(Desktop& d, const RefEntry& entry, Context& c) {
  if (auto ok = check_deadline(c); !ok) return std::unexpected(ok.error());
  const auto started = drovik_core::clock::now();
  if (!path_usable(entry, true) || !identity_sufficient(entry))
    return finish(std::unexpected(drovik_core::errors::element_not_found("locator anchor")), c,
                  started, "locator_anchor_insufficient", true);
  auto roots = candidate_roots(d, entry, c);
  if (!roots)
    return finish(std::unexpected(roots.error()), c, started, "locator_anchor_roots", true);
  return finish(find_by_path(d, *roots, entry, c), c, started, "locator_anchor_path", true);
}

AdapterError stale_ref_error(const RefEntry& entry, const AdapterError& not_found) {
  const bool retryable = not_found.retry() != drovik_core::RetryDisposition::unsafe;
  return AdapterError(ErrorCode::stale_ref, "Element not found: " + identity_summary(entry))
      .with_suggestion(kRefreshHint)
      .with_details(json::Value{
          {"kind", "resolution_complete_absence"},
          {"complete", true},
          {"retryable", retryable},
          {"pid", entry.pid},
          {"source_window_id", opt(entry.source.window_id)},
          {"cause", not_found.details() ? *not_found.details() : json::Value(nullptr)}});
}

using Attempt = Result<NativeHandle> (*)(Desktop&, const RefEntry&, Context&);

Result<NativeHandle> run_loop(Desktop& d, const RefEntry& entry,
                              const drovik_core::Deadline& deadline, Attempt attempt) {
  if (auto ok = verify_process_instance(entry); !ok) return std::unexpected(ok.error());
  if (auto left = deadline.ensure_remaining(); !left) return std::unexpected(left.error());
  std::optional<AdapterError> last_error;
  Result<NativeHandle> result = std::unexpected(locator_deadline_error());
  for (;;) {
    if (deadline.is_expired()) {
      result = std::unexpected(last_error ? drovik_core::mark_deadline_elapsed(*last_error)
                                          : locator_deadline_error());
      break;
    }
    Context c(deadline);
    auto outcome = attempt(d, entry, c);
    if (outcome) {
      result = std::move(outcome);
      break;
    }
    const AdapterError& e = outcome.error();
    const bool safe = e.retry() == drovik_core::RetryDisposition::safe;
    if ((e.code() == ErrorCode::timeout || e.code() == ErrorCode::app_unresponsive) && safe) {
      last_error = e;
      const auto left = deadline.remaining();
      if (left > std::chrono::nanoseconds::zero())
        std::this_thread::sleep_for(std::min<drovik_core::Deadline::Duration>(left, kRetryPause));
      continue;
    }
    if (e.code() == ErrorCode::timeout && last_error) {
      result = std::unexpected(drovik_core::mark_deadline_elapsed(*last_error));
      break;
    }
    result = std::move(outcome);
    break;
  }
  if (!result && result.error().code() == ErrorCode::element_not_found)
    return std::unexpected(stale_ref_error(entry, result.error()));
  return result;
}

}  // namespace

Result<std::optional<drovik_core::Rect>> read_frame(Desktop& desktop, const ObjectRef& object,
                                                    const drovik_core::Deadline& deadline) {
  return extents_read(desktop, object, Context(deadline));
}

std::string identity_summary(const RefEntry& entry) {
  const auto chars = [](const std::optional<std::string>& t) -> std::size_t {
    return t ? vok_core::text::scalar_count(*t) : 0;
  };
  return "role=" + entry.identity.role +
         ", name_chars=" + std::to_string(chars(entry.identity.name)) +
         ", description_chars=" + std::to_string(chars(entry.identity.description));
}

std::optional<std::int64_t> source_window_number(const RefEntry& entry) {
  if (!entry.source.window_id) return std::nullopt;
  return x11::parse_window_number(*entry.source.window_id);
}

Result<void> verify_process_instance(const RefEntry& entry) {
  // Nothing is sent to an element whose owner is gone: the refusal says so, as the process
  // checks below do.
  if (auto owner = atspi::retained::validate(entry.identity.retained_object); !owner)
    return std::unexpected(
        std::move(owner.error()).with_delivery(drovik_core::DeliveryDisposition::not_delivered));
  if (!entry.process_instance)
    return std::unexpected(stale("Saved target has no process instance identity"));
  auto pid = process::to_pid_t(entry.pid);
  if (!pid) return std::unexpected(pid.error());
  auto parsed = process::parse_token(*pid, *entry.process_instance);
  if (!parsed) {
    if (parsed.error().code() == ErrorCode::invalid_args)
      return std::unexpected(stale("Saved target carries a malformed process instance identity"));
    return std::unexpected(parsed.error());
  }
  auto live = process::capture(*pid);
  if (!live) {
    if (live.error().code() == ErrorCode::invalid_args)
      return std::unexpected(stale("Saved target carries a malformed process instance identity"));
    return std::unexpected(live.error());
  }
  if (!*live || **live != *parsed)
    return std::unexpected(
        stale("Saved target belongs to a process instance that is no longer running"));
  return {};
}

Result<NativeHandle> resolve_element(Desktop& d, const RefEntry& entry,
                                     const drovik_core::Deadline& deadline) {
  return run_loop(d, entry, deadline, &element_attempt);
}

Result<NativeHandle> resolve_locator_anchor(Desktop& d, const RefEntry& entry,
                                            const drovik_core::Deadline& deadline) {
  return run_loop(d, entry, deadline, &anchor_attempt);
}

}  // namespace drovik_macos::resolve
