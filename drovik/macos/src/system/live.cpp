#include "drovik_macos/system/live.hpp"

#include "atspi/node_evidence.hpp"
#include "drovik_core/locator/stats.hpp"
#include "drovik_core/refs/identity.hpp"
#include "drovik_core/tree/roles.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/atspi/retained.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/atspi/traversal.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/element_name.hpp"
#include "drovik_macos/system/observe.hpp"
#include "drovik_macos/system/resolve.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::live {
namespace {

namespace json = vok_core::json;
using atspi::CallStatus;
using atspi::ObjectRef;
using drovik_core::AdapterError;
using drovik_core::ErrorCode;
using drovik_core::EvidenceRequirements;
using drovik_core::HitTestResult;
using drovik_core::Rect;

AdapterError gone() {
  return AdapterError(ErrorCode::stale_ref, "Element is no longer a valid accessibility element")
      .with_suggestion("Run 'snapshot' to refresh, then retry with the updated ref.");
}

AdapterError invalid_while_reading() {
  return AdapterError(ErrorCode::stale_ref, "Element became invalid while reading live state")
      .with_suggestion("Run 'snapshot' to refresh, then retry with the updated ref.")
      .with_delivery(drovik_core::DeliveryDisposition::not_delivered);
}

// Whether the element answers that it is gone (a failed read that says so, or DEFUNCT).
bool element_gone(atspi::Bus& bus, const ObjectRef& object, const drovik_core::Deadline& deadline) {
  auto states = bus.states(object, deadline);
  return states.status == CallStatus::invalid_element ||
         (states.ok() && states.value.has(atspi::State::defunct));
}

struct LiveRead {
  atspi::RawNode raw;
  atspi::NodeEvidence evidence;
  drovik_core::LocatorStats stats;
  std::optional<Rect> viewport;  // what the element's clipping ancestors leave visible
};

// The reads that must have come back for the evidence to be whole: the role and the states,
// and the actions where they were asked (an element without actions answers that it has
// none).
bool complete(const atspi::RawNode& raw, const EvidenceRequirements& fields) {
  if (raw.role_s != CallStatus::ok) return false;
  if ((fields.states || fields.actions || fields.values) && raw.state_s != CallStatus::ok)
    return false;
  if (fields.actions && raw.actions_s && raw.actions_s != CallStatus::ok &&
      raw.actions_s != CallStatus::unsupported && raw.actions_s != CallStatus::no_value)
    return false;
  return true;
}

drovik_core::LocatorStats read_stats(const atspi::RawNode& raw) {
  drovik_core::LocatorStats stats;
  for (const auto& s : {raw.role_s, raw.props_s, raw.state_s, raw.extents_s, raw.ifaces_s,
                        raw.actions_s, raw.value_s, raw.children_s}) {
    if (s == CallStatus::cannot_complete) stats.reads.health.cannot_complete += 1;
    if (s == CallStatus::failure) stats.reads.health.native_read_failures += 1;
  }
  if (raw.deadline_hit) stats.reads.health.deadline_exhausted += 1;
  return stats;
}

// One read of the element, the evidence it gives: invalid when the element went away during
// it, incomplete when a required part did not come back.
Result<LiveRead> read_attempt(Desktop& d, const ObjectRef& object,
                              const EvidenceRequirements& fields,
                              const drovik_core::Deadline& deadline) {
  VOK_TRY(deadline.ensure_remaining());
  LiveRead out;
  out.raw = atspi::read_one(*d.bus, object, fields, deadline);
  if (auto refused = atspi::read_refusal(out.raw)) return std::unexpected(std::move(*refused));
  if (out.raw.gone()) return std::unexpected(invalid_while_reading());
  VOK_TRY(deadline.ensure_remaining());
  out.stats = read_stats(out.raw);
  if (!complete(out.raw, fields)) {
    AdapterError e = drovik_core::incomplete_live_evidence();
    e.set_details_keeping_retry(json::Value{{"kind", "live_element_evidence"},
                                            {"complete", false},
                                            {"query_stats", drovik_core::to_json(out.stats)}});
    return std::unexpected(std::move(e));
  }
  std::optional<Rect> viewport;
  if (fields.states) {
    auto vp = observe::ancestor_viewport(d, object, deadline);
    if (!vp) {
      // A parent that is gone may be the element itself gone since its read: its parent is
      // part of its own evidence here (the Accessible properties), so that is the answer.
      if (vp.error().code() == ErrorCode::stale_ref && element_gone(*d.bus, object, deadline))
        return std::unexpected(invalid_while_reading());
      return std::unexpected(vp.error());
    }
    viewport = *vp;
  }
  atspi::NodeContext ctx{viewport, drovik_core::ObservationBudget{}, nullptr};
  out.evidence = atspi::build_evidence(out.raw, fields, ctx, out.stats);
  out.viewport = viewport;
  return out;
}

// Incompleteness that came from reads that could not complete is asked again, twice at most,
// 1 ms apart; anything else is the answer.
bool retried(const AdapterError& e) {
  if (e.code() != ErrorCode::app_unresponsive || e.retry() == drovik_core::RetryDisposition::unsafe)
    return false;
  const json::Value* details = e.details();
  if (!details || !details->is_object() ||
      details->value("kind", std::string()) != "live_element_evidence")
    return false;
  const json::Value::json_pointer at("/query_stats/reads/cannot_complete");
  return details->contains(at) && (*details)[at].is_number_unsigned() &&
         (*details)[at].get<std::uint64_t>() > 0;
}

Result<LiveRead> read_live(Desktop& d, const ObjectRef& object, const EvidenceRequirements& fields,
                           const drovik_core::Deadline& deadline) {
  for (int retries = 0;; ++retries) {
    VOK_TRY(deadline.ensure_remaining());
    auto attempt = read_attempt(d, object, fields, deadline);
    if (attempt || retries == 2 || !retried(attempt.error())) return attempt;
    if (deadline.is_expired()) return attempt;
    drovik_core::clock::sleep_for(
        std::min<drovik_core::clock::Duration>(std::chrono::milliseconds(1), deadline.remaining()));
  }
}

// Offscreen is known only where both the element's frame and its viewport are: the state
// word says then whether they overlap.
drovik_core::ElementState state_of(const LiveRead& read) {
  const atspi::RawNode& raw = read.raw;
  const drovik_core::LocatorEvidence& e = read.evidence.evidence;
  drovik_core::ElementState s;
  s.role = e.role.has_value() ? e.role.value() : "unknown";
  if (e.states.has_value()) s.states = e.states.value();
  if (e.value.has_value()) s.value = e.value.value();
  if (raw.state_s == CallStatus::ok) {
    s.enabled = raw.states.has(atspi::State::enabled);
    s.hidden = !raw.states.has(atspi::State::visible);
  }
  if (e.states.has_value() && e.bounds.has_value() && read.viewport)
    s.offscreen = drovik_core::has_state(s.states, "offscreen");
  return s;
}

bool contains(const Rect& r, drovik_core::Point p) {
  return p.x >= r.x && p.x <= r.x + r.width && p.y >= r.y && p.y <= r.y + r.height;
}

// Walks parents from `from` looking for `wanted`, at most 50 steps: found, top reached, or
// undetermined (a read failed or a cycle).
Ancestry ancestry(atspi::Bus& bus, const ObjectRef& from, const ObjectRef& wanted,
                  const drovik_core::Deadline& deadline) {
  std::vector<ObjectRef> seen;
  ObjectRef current = from;
  for (int i = 0; i < 50; ++i) {
    if (std::find(seen.begin(), seen.end(), current) != seen.end()) return Ancestry::undetermined;
    seen.push_back(current);
    auto parent = bus.tree().parent(current, deadline);
    if (parent.status == CallStatus::no_value) return Ancestry::top;
    if (!parent.ok()) return Ancestry::undetermined;
    if (parent.value == wanted) return Ancestry::found;
    current = parent.value;
  }
  return Ancestry::undetermined;
}

// The element a point reaches below `from`, asked level by level (GetAccessibleAtPoint, 64
// levels at most): the deepest one answered, `from` itself when it names no other there; none
// when a level cannot be asked.
std::optional<ObjectRef> element_at(Desktop& d, const ObjectRef& from, drovik_core::Point point,
                                    const drovik_core::Deadline& deadline) {
  ObjectRef current = from;
  for (int depth = 0; depth < 64; ++depth) {
    auto next = d.bus->component().accessible_at_point(
        current, static_cast<std::int32_t>(point.x), static_cast<std::int32_t>(point.y), deadline);
    if (next.status == CallStatus::no_value || (next.ok() && next.value == current)) break;
    if (!next.ok()) return std::nullopt;
    current = next.value;
  }
  return current;
}

// The frame (the window) an object lies in; none when a read on the way fails.
std::optional<ObjectRef> frame_of(atspi::Bus& bus, const ObjectRef& object,
                                  const drovik_core::Deadline& deadline) {
  auto walk = atspi::window_of(bus, object, 60, deadline);
  if (!walk.ok()) return std::nullopt;
  return std::move(walk.window);
}

}  // namespace

Result<drovik_core::LiveElement> live_element(Desktop& d, const ObjectRef& object,
                                              const drovik_core::Deadline& deadline) {
  auto fields = EvidenceRequirements::all();
  auto r = read_live(d, object, fields, deadline);
  if (!r) return std::unexpected(r.error());
  auto& e = r->evidence.evidence;
  drovik_core::LiveElement out;
  // The retained token of the object, as a snapshot gave it: the identity check of a ref that
  // carries one decides by the token.
  out.identity.identifiers = atspi::retained::evidence(e.identifiers, object);
  out.identity.name = e.name;
  out.identity.value = e.value;
  out.identity.description = e.description;
  if (e.bounds.has_value()) out.bounds = e.bounds.value();
  out.state = state_of(*r);
  out.actions = e.actions;
  // Complete for its kind: a toggle's value reads as checked or not, an expandable element's
  // expanded state is known.
  out.state_complete = e.states.has_value() && r->raw.state_s == CallStatus::ok;
  if (drovik_core::roles::is_toggleable_role(out.state.role))
    out.state_complete =
        out.state_complete && (out.state.value == std::optional<std::string>("1") ||
                               out.state.value == std::optional<std::string>("0"));
  if (drovik_core::roles::is_expandable_role(out.state.role))
    out.state_complete = out.state_complete && r->raw.states.has(atspi::State::expandable);
  return out;
}

Result<drovik_core::ElementState> live_state(Desktop& d, const ObjectRef& object,
                                             const drovik_core::Deadline& deadline) {
  EvidenceRequirements fields;
  fields.roles = fields.states = fields.values = fields.bounds = true;
  auto r = read_live(d, object, fields, deadline);
  if (!r) return std::unexpected(r.error());
  if (!r->evidence.evidence.states.has_value())
    return std::unexpected(drovik_core::incomplete_live_evidence());
  return state_of(*r);
}

Result<std::optional<std::string>> live_value(Desktop& d, const ObjectRef& object,
                                              const drovik_core::Deadline& deadline) {
  EvidenceRequirements fields;
  fields.roles = fields.values = true;
  fields.states = false;
  auto r = read_live(d, object, fields, deadline);
  if (!r) return std::unexpected(r.error());
  const auto& v = r->evidence.evidence.value;
  if (v.is_not_read()) return std::unexpected(drovik_core::incomplete_live_evidence());
  if (v.is_absent()) return std::optional<std::string>();
  return std::optional<std::string>(v.value());
}

Result<std::vector<std::string>> live_actions(Desktop& d, const ObjectRef& object,
                                              const drovik_core::Deadline& deadline) {
  EvidenceRequirements fields;
  fields.roles = fields.actions = true;
  auto r = read_live(d, object, fields, deadline);
  if (!r) return std::unexpected(r.error());
  return drovik_core::known_actions(r->evidence.evidence.actions);
}

Result<std::optional<Rect>> bounds(Desktop& d, const ObjectRef& object,
                                   const drovik_core::Deadline& deadline) {
  return resolve::read_frame(d, object, deadline);
}

Result<std::optional<drovik_core::TextSelection>> text_selection(
    Desktop& d, const ObjectRef& object, const drovik_core::Deadline& deadline) {
  auto count = d.bus->text().selection_count(object, deadline);
  if (count.deadline_exhausted) return std::unexpected(deadline.timeout_error());
  if (count.status == CallStatus::unsupported) return std::optional<drovik_core::TextSelection>();
  if (count.status == CallStatus::invalid_element) return std::unexpected(gone());
  if (!count.ok()) return std::unexpected(drovik_core::incomplete_live_evidence());
  std::int32_t start = 0, end = 0;
  if (count.value > 0) {
    auto sel = d.bus->text().selection(object, 0, deadline);
    if (!sel.ok()) return std::unexpected(drovik_core::incomplete_live_evidence());
    // An offset before the text's start places no range: no selection, and the text is not
    // read (GetText takes a negative end for the text's end).
    if (sel.value.first < 0 || sel.value.second < 0)
      return std::optional<drovik_core::TextSelection>();
    // A selection made backwards answers its anchor after its cursor.
    start = std::min(sel.value.first, sel.value.second);
    end = std::max(sel.value.first, sel.value.second);
  } else {
    auto caret = d.bus->text().caret_offset(object, deadline);
    if (!caret.ok()) return std::unexpected(drovik_core::incomplete_live_evidence());
    // No caret (toolkits answer -1): no range either.
    if (caret.value < 0) return std::optional<drovik_core::TextSelection>();
    start = end = caret.value;
  }
  // AT-SPI counts characters; the engine counts UTF-16 code units.
  auto text = d.bus->text().text(object, end, deadline);
  if (!text.ok()) return std::unexpected(drovik_core::incomplete_live_evidence());
  std::uint64_t units = 0, chars = 0, start_units = 0;
  for (std::size_t i = 0; i < text.value.size();) {
    const auto b = static_cast<unsigned char>(text.value[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (chars == static_cast<std::uint64_t>(start)) start_units = units;
    units += len == 4 ? 2 : 1;
    ++chars;
    i += len;
  }
  if (chars <= static_cast<std::uint64_t>(start)) start_units = units;
  return std::optional<drovik_core::TextSelection>(drovik_core::TextSelection{start_units, units});
}

namespace {

// `own` (the element's frame) clipped by the element's clipping ancestors; see clipped_bounds.
Result<std::optional<Rect>> clipped(Desktop& d, const ObjectRef& object, const Rect& own,
                                    const drovik_core::Deadline& deadline) {
  auto clip = observe::ancestor_clip(d, object, deadline);
  if (!clip) {
    // Only a clipping ancestor's frame that cannot be read (the deadline running out during
    // its read included) is an error; a parent or a role that cannot be read leaves the
    // clipped frame unknown.
    if (clip.error().frame_read) return std::unexpected(std::move(clip.error().error));
    return std::optional<Rect>();
  }
  if (!clip->known) return std::optional<Rect>();
  if (!clip->viewport) return std::optional<Rect>(own);
  auto in = atspi::intersect(own, *clip->viewport);
  if (!in || !(in->width > 0) || !(in->height > 0)) return std::optional<Rect>();
  return in;
}

}  // namespace

Result<std::optional<Rect>> clipped_bounds(Desktop& d, const ObjectRef& object,
                                           const drovik_core::Deadline& deadline) {
  auto own = bounds(d, object, deadline);
  if (!own) return std::unexpected(own.error());
  if (!*own) return std::optional<Rect>();
  return clipped(d, object, **own, deadline);
}

Result<HitTestResult> hit_test(Desktop& d, const ObjectRef& target, drovik_core::Point point,
                               const drovik_core::Deadline& deadline) {
  auto own = bounds(d, target, deadline);
  if (!own) return std::unexpected(own.error());
  if (!*own || !((*own)->width > 0) || !((*own)->height > 0)) return HitTestResult::unknown();
  // Only positive evidence answers: a clipped frame that cannot be told is unknown.
  auto visible = clipped(d, target, **own, deadline);
  if (!visible) return std::unexpected(visible.error());
  if (!*visible || !contains(**visible, point)) return HitTestResult::unknown();

  // Another application's window above the target's window.
  const auto frame = frame_of(*d.bus, target, deadline);
  if (!frame) return HitTestResult::unknown();
  auto pid = d.bus->pid_of(frame->bus, deadline);
  if (!pid.ok()) return HitTestResult::unknown();
  auto records = x11::window_records_until(*d.x, deadline, x11::WindowFilter::everything());
  if (!records) return HitTestResult::unknown();
  std::vector<x11::WindowRecord> own_windows;
  for (const auto& r : *records)
    if (r.pid == pid.value) own_windows.push_back(r);
  auto frames = atspi::frames_of(*d.bus, pid.value, deadline);
  if (!frames) return HitTestResult::unknown();
  std::optional<std::int64_t> number;
  for (const auto& f : *frames) {
    if (f.ref != *frame) continue;
    auto n = windows::frame_window_number(f, own_windows);
    if (n && *n) number = **n;
  }
  if (!number) return HitTestResult::unknown();
  bool above = false;
  std::optional<x11::WindowRecord> over;
  for (const auto& r : *records) {  // bottom to top
    if (r.number == *number) {
      above = true;
      continue;
    }
    if (above && r.pid != pid.value && r.on_screen && contains(r.bounds, point)) over = r;
  }
  if (over) return HitTestResult::occluded("window", over->display_title(), over->bounds);

  // Within the application, level by level from the window.
  const auto at = element_at(d, *frame, point, deadline);
  if (!at) return HitTestResult::unknown();
  const ObjectRef& current = *at;
  if (current == target) return HitTestResult::target();
  const Ancestry down = ancestry(*d.bus, current, target, deadline);
  // The target's own walk is read only when the element's ended at the top.
  const Ancestry up =
      down == Ancestry::top ? ancestry(*d.bus, target, current, deadline) : Ancestry::undetermined;
  switch (hit_relation(down, up)) {
    case HitRelation::inside:
      return HitTestResult::target();
    case HitRelation::unrelated:
      return occluder(d, current, deadline);
    case HitRelation::container:  // the point followed down stopped above the target
      return hit_test_in_application(d, target, point, deadline);
    case HitRelation::undetermined:
      break;
  }
  return HitTestResult::unknown();
}

HitTestResult hit_test_in_application(Desktop& d, const ObjectRef& target, drovik_core::Point point,
                                      const drovik_core::Deadline& deadline) {
  // AT-SPI names an application by its connection: the target's application element is the
  // root object its own connection serves.
  const ObjectRef application{target.bus, atspi::kRootPath};
  auto first =
      d.bus->component().accessible_at_point(application, static_cast<std::int32_t>(point.x),
                                             static_cast<std::int32_t>(point.y), deadline);
  if (!first.ok() || first.value == application) return HitTestResult::unknown();
  const auto at = element_at(d, first.value, point, deadline);
  if (!at) return HitTestResult::unknown();
  if (*at == target || ancestry(*d.bus, *at, target, deadline) == Ancestry::found)
    return HitTestResult::target();
  // Above the target again, beside it or not known: this retest never tells occlusion.
  return HitTestResult::unknown();
}

HitRelation hit_relation(Ancestry from_element, Ancestry from_target) {
  if (from_element == Ancestry::found) return HitRelation::inside;
  if (from_element == Ancestry::undetermined) return HitRelation::undetermined;
  switch (from_target) {
    case Ancestry::found:
      return HitRelation::container;
    case Ancestry::top:
      return HitRelation::unrelated;
    case Ancestry::undetermined:
      break;
  }
  return HitRelation::undetermined;
}

HitTestResult occluder(Desktop& d, const ObjectRef& element,
                       const drovik_core::Deadline& deadline) {
  // Each description has a meter of its own, shared by its reads.
  element_name::ObservationMeter meter;
  EvidenceRequirements also;
  also.bounds = true;
  auto named = element_name::read_named_element(d, element, also, deadline, meter);
  // A description that cannot be had (its name unsettled, its element gone, a read refused)
  // leaves the point unknown: the hit test has no other use for the error.
  if (!named) return HitTestResult::unknown();
  const auto& ev = named->evidence;
  if (!ev.role.has_value() || ev.bounds.is_not_read()) return HitTestResult::unknown();
  std::optional<Rect> b;
  if (ev.bounds.has_value()) b = ev.bounds.value();
  return HitTestResult::occluded(ev.role.value(), std::move(named->name), b);
}

Result<drovik_core::ProcessState> process_state(Desktop* d,
                                                const drovik_core::ProcessIdentity& process,
                                                const drovik_core::Deadline& deadline) {
  using Kind = drovik_core::ProcessState::Kind;
  auto pid = process::to_pid_t(process.pid);
  if (!pid) return std::unexpected(pid.error());
  auto parsed = process::parse_token(*pid, process.instance);
  if (!parsed) return std::unexpected(parsed.error());
  auto handle = process::ProcessHandle::open(*parsed);
  if (!handle) return std::unexpected(handle.error());
  if (!*handle || (*handle)->exited()) return drovik_core::ProcessState{Kind::exited, std::nullopt};
  Kind state = Kind::running;
  if (d && d->bus) {
    auto roots = atspi::roots_of_pid(*d->bus, *pid, deadline);
    if (roots && !roots->empty()) {
      const auto probe = [&] {
        auto role = d->bus->role(roots->front(), deadline);
        return role.status != CallStatus::cannot_complete || role.deadline_exhausted;
      };
      if (!probe() && !probe()) state = Kind::unresponsive;
    }
  }
  if ((*handle)->exited()) return drovik_core::ProcessState{Kind::exited, std::nullopt};
  return drovik_core::ProcessState{state, std::nullopt};
}

}  // namespace drovik_macos::live
