// Scrolling an element (or the scroll area that holds it) by steps, and bringing an element
// into view. With physical input a scroll is wheel lines at the centre of the area's visible
// part, behind the physical target proof; otherwise the area's scroll bar is stepped through
// its actions, or its value shifted by a tenth of its range a step. Into view: the
// application's own scroll-to, then the nearest scrollable ancestor one step at a time toward
// the element, checking after each.
#include <cmath>

#include "act.hpp"
#include "drovik_core/adapter/checks.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/states.hpp"
#include "drovik_macos/input/synthesis.hpp"
#include "drovik_macos/system/live.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::actions::detail {

namespace json = vok_core::json;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using drovik_core::Rect;
using drovik_core::ScrollDirection;
using drovik_core::StepMechanism;
using namespace std::chrono_literals;

namespace {

// Compared with fractions of the bar's range, not with raw values, so one threshold serves a bar
// of 0 to 1 and a bar of 0 to 5000 alike. It is the gap between 1.0 and the next double, small
// enough that only rounding noise passes for no movement.
constexpr double kNoChange = 2.220446049250313e-16;  // 2^-52

bool vertical(ScrollDirection d) {
  return d == ScrollDirection::up || d == ScrollDirection::down;
}
// Up and left lower the bar's value. The same test picks AXDecrement, the sign of the value shift
// and the positive wheel count, so the three mechanisms agree on what a direction means.
bool backward(ScrollDirection d) {
  return d == ScrollDirection::up || d == ScrollDirection::left;
}

Result<std::optional<Rect>> bounds_of(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  return element_bounds(ctx, o, d);
}

// The element's frame clipped by its clipping ancestors, as a hit test clips it: none when
// nothing of it shows or the clip cannot be told.
Result<std::optional<Rect>> clipped_bounds(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  return live::clipped_bounds(ctx.desktop, o, d);
}

// The nearest scroll pane among the element and its 5 nearest ancestors.
Result<std::optional<ObjectRef>> find_scroll_area(ActContext& ctx, const ObjectRef& o,
                                                  const Deadline& d) {
  // The search begins at the element itself, so a scroll pane finds itself; viewport_of has to
  // step to the parent first for that reason.
  std::optional<ObjectRef> current = o;
  for (int examined = 0; current && examined < 6; ++examined) {
    const auto role = role_of(*ctx.desktop.bus, *current, d);
    // An unread role is asked for again through element_role only for the sake of its error, which
    // ends the search. If that call succeeds its answer is dropped and the walk goes on.
    if (!role) VOK_TRY(element_role(ctx, *current, d));
    if (role_is(role, {atspi::Role::scroll_pane})) return current;
    // No parent empties current and ends the loop, so a short ancestry gives none rather than an
    // error.
    current = VOK_TRY(parent_of(ctx, *current, d));
  }
  return std::optional<ObjectRef>();
}

// The area's scroll bar of the direction's axis.
Result<std::optional<ObjectRef>> scroll_bar(ActContext& ctx, const ObjectRef& area,
                                            ScrollDirection direction, const Deadline& d) {
  const auto children = VOK_TRY(children_of(ctx, area, d));
  // Only direct children count, and only the first 128 of them; a bar nested deeper counts as no
  // bar.
  for (std::size_t i = 0; i < children.size() && i < 128; ++i) {
    if (!role_is(role_of(*ctx.desktop.bus, children[i], d), {atspi::Role::scroll_bar})) continue;
    const auto s = states_of(*ctx.desktop.bus, children[i], d);
    // The role does not tell the axis, the state does: up and down need a bar with the vertical
    // state, left and right a horizontal one. A child whose states cannot be read is passed over
    // without an error.
    if (s && s->has(vertical(direction) ? atspi::State::vertical : atspi::State::horizontal))
      return std::optional<ObjectRef>(children[i]);
  }
  return std::optional<ObjectRef>();
}

// False means the first attempt was not taken and nothing moved, so ax_scroll may still shift the
// value by the whole amount. Once one step has been applied, a stop is an error instead, because a
// fallback would add the full amount on top of the steps made. With count 5 and the third attempt
// refused, i is 2 and the error tells 2 of 5.
Result<bool> perform_repeated_action(ActContext& ctx, const ObjectRef& o, std::string_view action,
                                     std::uint32_t count, const Deadline& d) {
  for (std::uint32_t i = 0; i < count; ++i) {
    auto done = try_action(ctx, o, action, d);
    // Past the deadline the attempt's answer, whatever it was, gives way to the deadline's
    // error; a delivery the failed attempt already told stays.
    if (d.is_expired()) {
      AdapterError late = d.timeout_error();
      if (!done) late = std::move(late).with_delivery(done.error().delivery());
      // The right side is evaluated before done is replaced, so the rule still gets this attempt's
      // own result: 1 when the action was applied, 0 when it was refused or failed.
      done = std::unexpected(with_delivery_rule(std::move(late), done && *done ? 1 : 0));
    }
    // The first attempt's error goes out as it came, since no earlier step has to be told with it.
    if (i == 0) {
      if (!done) return std::unexpected(done.error());
      if (!*done) return false;
      continue;
    }
    if (!done)
      return std::unexpected(
          drovik_core::checks::partial_scroll_error(action, i, count, &done.error()));
    if (!*done)
      return std::unexpected(drovik_core::checks::partial_scroll_error(action, i, count, nullptr));
  }
  return true;
}

// Serves the read before the write and the one after it. It sets no delivery itself; the caller
// after the write adds it.
AdapterError scroll_read_failure(std::string_view attribute, CallStatus status) {
  return AdapterError(read_error_code(status),
                      "Accessibility read failed for " + std::string(attribute) + " during scroll")
      .with_details(json::Value{{"attribute", attribute},
                                {"atspi_status", std::string(atspi::call_status_name(status))}});
}

// As read_range hands it out, high is above low and value is finite, so the span used as a divisor
// is positive. The value is not checked to lie between the two limits.
struct Range {
  double value = 0;
  double low = 0;
  double high = 0;
};

// None means the bar has no usable range, which lets try_value_shift answer false. An error is
// kept for a current value that should have been readable and for a deadline that has passed.
Result<std::optional<Range>> read_range(ActContext& ctx, const ObjectRef& bar, const Deadline& d) {
  atspi::ValueCalls value = ctx.desktop.bus->value();
  auto now = value.current_value(bar, d);
  if (now.status == CallStatus::unsupported || now.status == CallStatus::no_value)
    return std::optional<Range>();
  if (!now.ok()) return std::unexpected(scroll_read_failure("AXValue", now.status));
  auto low = value.minimum_value(bar, d);
  auto high = value.maximum_value(bar, d);
  // Checked before the limits are judged, so a limit that failed for want of time gives the
  // deadline's error and not a bar without a range.
  VOK_TRY(d.ensure_remaining());
  // Written as a negated comparison so that a limit that is not a number is refused along with an
  // empty or reversed range.
  if (!low.ok() || !high.ok() || !(high.value > low.value) || !std::isfinite(now.value))
    return std::optional<Range>();
  return std::optional<Range>(Range{now.value, low.value, high.value});
}

// The bar's value moved by a tenth of its range a step (to its end at most), read back.
Result<bool> try_value_shift(ActContext& ctx, const ObjectRef& bar, ScrollDirection direction,
                             std::uint32_t amount, const Deadline& d) {
  const auto range = VOK_TRY(read_range(ctx, bar, d));
  if (!range) return false;
  const double span = range->high - range->low;
  // The shift is worked out on a 0 to 1 scale and turned back for the write. A bar from 100 to 300
  // at 150 stands at 0.25; three steps down want 0.55, so 100 + 0.55 * 200 = 210 is written. Nine
  // steps would want 1.15, are held at 1.0 and write 300.
  const double fraction = (range->value - range->low) / span;
  const double shift = static_cast<double>(amount) * 0.1;
  const double wanted =
      backward(direction) ? std::max(fraction - shift, 0.0) : std::min(fraction + shift, 1.0);
  // A bar already at the end it is asked to move toward is not written to at all.
  if (std::abs(wanted - fraction) <= kNoChange) return false;
  auto answer = ctx.desktop.bus->value().set_current_value(bar, range->low + wanted * span, d);
  auto signal = signal_or_error("AXValue", "SetCurrentValue", answer, d);
  // The deadline is looked at before the signal's own error, so a late write gives the timeout,
  // with a count of 1 only if the write had been applied.
  if (d.is_expired())
    return std::unexpected(
        with_delivery_rule(d.timeout_error(), signal && *signal == Signal::applied ? 1 : 0));
  if (!signal) return std::unexpected(signal.error());
  if (*signal != Signal::applied) return false;
  const std::string hint = "Inspect the current scroll position before deciding whether to retry.";
  // The write has been accepted by now, so each failure from here on carries delivered_unverified:
  // a caller that repeated the scroll blindly could move the content twice.
  auto after = ctx.desktop.bus->value().current_value(bar, d);
  if (after.status == CallStatus::no_value || after.status == CallStatus::unsupported)
    return std::unexpected(AdapterError(ErrorCode::action_failed,
                                        "Scrollbar AXValue disappeared after a successful write")
                               .with_suggestion(hint)
                               .with_delivery(DeliveryDisposition::delivered_unverified));
  if (!after.ok())
    return std::unexpected(scroll_read_failure("AXValue", after.status)
                               .with_suggestion(hint)
                               .with_delivery(DeliveryDisposition::delivered_unverified));
  const double moved = (after.value - range->value) / span;
  // Movement the right way is enough, whatever its size, so a bar that snaps to its own positions
  // passes. One that stayed put or went the other way does not.
  if (backward(direction) ? moved < -kNoChange : moved > kNoChange) return true;
  return std::unexpected(
      AdapterError(ErrorCode::action_failed,
                   "Scrollbar AXValue write completed without the requested movement")
          .with_suggestion(hint)
          .with_delivery(DeliveryDisposition::delivered_unverified));
}

// Wheel lines at the centre of the target's visible part, behind the target proof.
Result<Scrolled> wheel_scroll(ActContext& ctx, const ObjectRef& target, ScrollDirection direction,
                              std::uint32_t amount, const Deadline& d) {
  input::XInput* in = VOK_TRY(require_input(ctx));
  // The prepared target is handed on to verify_pointer, so this must come before it, and both must
  // come before the first wheel line is sent.
  const PhysicalTarget prepared = VOK_TRY(prepare_physical(ctx, target, d));
  const auto area = VOK_TRY(clipped_bounds(ctx, target, d));
  // The negated comparisons refuse a size that is not a number as well as zero, either of which
  // would give no usable point.
  if (!area || !(area->width > 0) || !(area->height > 0))
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "Scroll target has no visible delivery area"));
  // Taken from the clipped frame, because the centre of the full frame may lie in a part that is
  // hidden.
  const drovik_core::Point p{area->x + area->width * 0.5, area->y + area->height * 0.5};
  VOK_TRY(verify_pointer(ctx, prepared, target, p, d));
  // The wheel's lines: a positive vertical count scrolls up, a positive horizontal one left.
  const auto lines = static_cast<std::int32_t>(amount) * (backward(direction) ? 1 : -1);
  // Filled in by scroll_at, so that a failure can be told by how far it got. Of 5 lines, 0 sent
  // returns the error as it is, 3 sent gives a partial scroll of 3 of 5, and 5 sent means all went
  // out but the call still failed, which is delivered but unverified.
  std::uint32_t sent = 0;
  auto wheeled = input::scroll_at(*in, vertical(direction) ? lines : 0,
                                  vertical(direction) ? 0 : lines, p, d, &sent);
  if (!wheeled) {
    if (sent == 0) return std::unexpected(wheeled.error());
    if (sent < amount)
      return std::unexpected(
          drovik_core::checks::partial_scroll_error("XTestWheel", sent, amount, &wheeled.error()));
    return std::unexpected(delivered_unverified(wheeled.error()));
  }
  // The second field is true only on the path through try_value_shift, which reads the movement
  // back. The wheel's effect is not read here, so it is false.
  return Scrolled{StepMechanism::physical_synthetic, false};
}

// Two missing frames count as equal and one missing frame as a change. This is how
// scroll_to_visible decides whether the content moved at all.
bool same_bounds(const std::optional<Rect>& a, const std::optional<Rect>& b) {
  if (!a || !b) return !a && !b;
  return a->bounds_hash() == b->bounds_hash();
}

// The element has a window, and its clipped frame has an area.
Result<bool> visible_through_ancestors(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  // The window is asked for first, so an element without one is simply not visible and no clip is
  // computed for it.
  if (!VOK_TRY(window_of(ctx, o, d))) return false;
  const auto clipped = VOK_TRY(clipped_bounds(ctx, o, d));
  return clipped && std::isfinite(clipped->x) && std::isfinite(clipped->y) &&
         std::isfinite(clipped->width) && std::isfinite(clipped->height) && clipped->width > 0 &&
         clipped->height > 0;
}

// Tells scroll_into_view_outcome what to do next: scrolled ends the work, unchanged sends it on to
// the ancestor loop.
enum class Shown : std::uint8_t { already, scrolled, unchanged };

// Component.ScrollTo: false when the application does not do it; once it did, up to 800 ms
// for the element to show.
Result<Shown> scroll_to_visible(ActContext& ctx, const ObjectRef& o,
                                const std::optional<Rect>& before, const Deadline& d) {
  auto answer = ctx.desktop.bus->component().scroll_to(o, 4, d);
  const Signal signal = VOK_TRY(signal_or_error("AXScrollToVisible", "ScrollTo", answer, d));
  // Nothing was applied, so the ancestor loop can start from an untouched position.
  if (signal != Signal::applied) return Shown::unchanged;
  const auto settle_end = drovik_core::clock::now() + 800ms;
  for (;;) {
    auto visible = visible_through_ancestors(ctx, o, d);
    // The request has been carried out by this point, so even a failed look at the element is
    // reported as delivered.
    if (!visible) return std::unexpected(delivered_unverified(visible.error()));
    if (*visible) return Shown::scrolled;
    // Tested ahead of the 800 ms limit, so when both have passed the caller gets the timeout.
    if (d.is_expired())
      return std::unexpected(delivered_unverified(d.timeout_error().with_details(
          json::Value{{"verification", "scroll_visibility_not_observed"}})));
    // The settling time is over and the element still does not show. If its frame changed,
    // something scrolled and the result is an error; if the frame is the same, the call had no
    // visible effect and the ancestor loop may try.
    if (drovik_core::clock::now() >= settle_end) {
      auto after = bounds_of(ctx, o, d);
      if (!after) return std::unexpected(delivered_unverified(after.error()));
      if (!same_bounds(before, *after))
        return std::unexpected(
            AdapterError(ErrorCode::action_failed,
                         "AXScrollToVisible completed but target visibility was not verified")
                .with_suggestion("Inspect target visibility before deciding whether to scroll "
                                 "again.")
                .with_delivery(DeliveryDisposition::delivered_unverified));
      return Shown::unchanged;
    }
    // The pause is the shorter of 20 ms and the time left, so the sleep does not outlast the
    // deadline.
    auto slice = d.remaining_slice(20ms);
    if (!slice) return std::unexpected(delivered_unverified(slice.error()));
    drovik_core::clock::sleep_for(std::min<drovik_core::clock::Duration>(20ms, *slice));
  }
}

// The rectangle the element's visibility is judged against: the nearest scroll area (from
// the parent up when the element is one), else its window.
Result<Rect> viewport_of(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  auto area = VOK_TRY(find_scroll_area(ctx, o, d));
  // A pane measured against its own frame would fit wherever it is, so it has to be judged against
  // an area further out.
  if (area && *area == o) {
    area.reset();
    if (const auto parent = VOK_TRY(parent_of(ctx, o, d)))
      area = VOK_TRY(find_scroll_area(ctx, *parent, d));
  }
  if (!area) {
    area = VOK_TRY(window_of(ctx, o, d));
    if (!area)
      return std::unexpected(AdapterError(
          ErrorCode::action_failed, "Target window is unavailable; visibility cannot be verified"));
  }
  const auto bounds = VOK_TRY(bounds_of(ctx, *area, d));
  if (!bounds)
    return std::unexpected(AdapterError(ErrorCode::action_failed, "Target viewport has no bounds"));
  return *bounds;
}

// The ancestor loop: 10 steps of one toward the element at most.
Result<Outcome> scroll_ancestors(ActContext& ctx, const ObjectRef& o, const Deadline& d,
                                 std::uint64_t& steps) {
  // Both frames are read again on each pass, since a step moves the element and may bring another
  // area into play.
  for (;;) {
    const auto bounds = VOK_TRY(bounds_of(ctx, o, d));
    if (!bounds)
      return std::unexpected(AdapterError(ErrorCode::action_failed, "Target has no bounds"));
    const Rect v = VOK_TRY(viewport_of(ctx, o, d));
    const Rect& e = *bounds;
    std::optional<ScrollDirection> direction;
    // The vertical axis is settled before the horizontal one, one direction a pass. With a
    // viewport from y 100 to 500, an element at y 520 and 30 high ends at 550, so the step goes
    // down; left and right are looked at only once neither vertical test holds.
    if (e.y < v.y)
      direction = ScrollDirection::up;
    else if (e.y + e.height > v.y + v.height)
      direction = ScrollDirection::down;
    else if (v.x > e.x)
      direction = ScrollDirection::left;
    else if (e.x + e.width > v.x + v.width)
      direction = ScrollDirection::right;
    // Lying inside the nearest viewport is not enough: an ancestor further out may still clip the
    // element, so the clipped frame has the last word.
    if (!direction) {
      if (!VOK_TRY(visible_through_ancestors(ctx, o, d)))
        return std::unexpected(AdapterError(
            ErrorCode::action_failed, "Target remains clipped or its visible bounds are unknown"));
      return steps == 0 ? Outcome::already_satisfied : Outcome::verified;
    }
    const auto parent = VOK_TRY(parent_of(ctx, o, d));
    if (!parent)
      return std::unexpected(
          AdapterError(ErrorCode::action_not_supported, "Target has no ancestor to scroll"));
    // Starting at the parent keeps an element that is itself a scroll pane from scrolling its own
    // content. The two false flags keep this off the physical wheel.
    VOK_TRY(ax_scroll(ctx, *parent, {*direction, 1}, false, false, d));
    // Counted only after the step succeeded. The counter belongs to the caller, which still needs
    // it when a later step fails.
    ++steps;
    if (steps == 10)
      return std::unexpected(
          AdapterError(ErrorCode::action_failed,
                       "Semantic ancestor scrolling did not bring the target into view")
              .with_delivery(DeliveryDisposition::delivered_unverified));
  }
}

}  // namespace

// The wheel needs both focus_ok and cursor_ok; with either one missing, only the bar's actions and
// then its value are tried. The scroll goes to the nearest scroll pane, or to the element itself
// when none is found.
Result<Scrolled> ax_scroll(ActContext& ctx, const ObjectRef& o,
                           const drovik_core::ScrollAmount& request, bool focus_ok, bool cursor_ok,
                           const Deadline& d) {
  // The amount is checked before the element is read or touched, so a refused request has no
  // effect.
  const std::uint32_t amount = VOK_TRY(drovik_core::checks::scroll_amount(request.amount));
  const ScrollDirection direction = request.direction;
  const auto area = VOK_TRY(find_scroll_area(ctx, o, d));
  const ObjectRef target = area.value_or(o);
  if (focus_ok && cursor_ok) return wheel_scroll(ctx, target, direction, amount, d);
  if (const auto bar = VOK_TRY(scroll_bar(ctx, target, direction, d))) {
    const std::string_view action = backward(direction) ? "AXDecrement" : "AXIncrement";
    // False promises that not one step was applied, which is why the next call may use the full
    // amount.
    if (VOK_TRY(perform_repeated_action(ctx, *bar, action, amount, d)))
      return Scrolled{StepMechanism::semantic_api, false};
    if (VOK_TRY(try_value_shift(ctx, *bar, direction, amount, d)))
      return Scrolled{StepMechanism::semantic_api, true};
  }
  // Reached when the axis has no bar or neither way applied anything, so no half-done scroll is
  // hidden behind this error.
  return std::unexpected(
      AdapterError(ErrorCode::action_not_supported,
                   "Element advertises Scroll but no scroll mechanism moved its content")
          .with_suggestion("The application publishes the scroll actions without implementing "
                           "them. Try the parent container, or use '--headed' for a physical "
                           "wheel scroll.")
          .with_details(json::Value{{"kind", "scroll_advertised_but_inert"}}));
}

Result<Outcome> scroll_into_view_outcome(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  // Has to be read before the scroll request, as it is the frame that tells later whether the
  // request moved anything.
  const auto before = VOK_TRY(bounds_of(ctx, o, d));
  const Shown shown = VOK_TRY(scroll_to_visible(ctx, o, before, d));
  if (shown == Shown::scrolled) return Outcome::verified;
  std::uint64_t steps = 0;
  auto out = scroll_ancestors(ctx, o, d, steps);
  // The steps already made go into the delivery rule, so a failure on the fourth step, with 3
  // made, is told apart from one on the first.
  if (!out) return std::unexpected(with_delivery_rule(out.error(), steps));
  return out;
}

Result<Outcome> scroll_to_visible_verified(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  return scroll_into_view_outcome(ctx, o, d);
}

}  // namespace drovik_macos::actions::detail
