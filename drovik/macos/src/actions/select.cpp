// The select action: a collection's item selected in its container, a combo box's value
// written (its menu when the write does not show), or a menu button's menu opened and its
// item pressed, each confirmed where the control's value can be read.
#include "act.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/surfaces.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_macos::actions::detail {

namespace json = vok_core::json;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using namespace std::chrono_literals;

namespace {

// Counts the nodes of one whole search, not of a level. The 2049th node ends the search with an
// error instead of no match, since the rest was not looked at.
constexpr std::size_t kSelectNodeLimit = 2048;

// Counts Unicode scalars, not bytes, so an accented letter held in two bytes counts once. The
// errors tell this length in place of the requested text.
std::size_t chars(std::string_view text) {
  return vok_core::text::scalar_count(text);
}

// Used in select_combobox after its write was accepted. A menu failure that says not_delivered
// would then deny that write, so it and unknown are raised to delivered_unverified; other
// dispositions stay as they are.
AdapterError below_uncertain_unverified(AdapterError e) {
  const auto d = e.delivery();
  if (d == DeliveryDisposition::unknown || d == DeliveryDisposition::not_delivered)
    return std::move(e).with_delivery(DeliveryDisposition::delivered_unverified);
  return e;
}

// The pause is cut to the time left on the given deadline, so a caller that passes its short
// window wakes by the window's end.
Result<void> poll_pause(const Deadline& d) {
  const auto slice = VOK_TRY(d.remaining_slice(25ms));
  drovik_core::clock::sleep_for(std::min<drovik_core::clock::Duration>(25ms, slice));
  return {};
}

// Both users get here after AXPress answered false, so the item itself was not acted on. In the
// menu path, where a menu has been opened by then, select_from_menu passes the error through
// delivered_unverified.
AdapterError item_without_press() {
  return AdapterError(ErrorCode::action_not_supported,
                      "The matching selection item did not support AXSelected or AXPress")
      .with_delivery(DeliveryDisposition::not_delivered);
}

// A pre-order search of at most 2048 nodes, children read down to depth 7: in menu mode the
// first node named as the value; in collection mode the one item the matching nodes stand
// for (two different ones are ambiguous, and the whole collection is searched).
Result<std::optional<ObjectRef>> find_named_descendant(ActContext& ctx, const ObjectRef& root,
                                                       const std::string& value, bool collection,
                                                       const Deadline& d) {
  // Each entry carries its depth, with the root at 0, so the depth limit needs no recursion.
  std::vector<std::pair<ObjectRef, int>> stack{{root, 0}};
  std::size_t examined = 0;
  std::optional<ObjectRef> found;
  while (!stack.empty()) {
    auto [node, depth] = std::move(stack.back());
    stack.pop_back();
    if (examined >= kSelectNodeLimit)
      return std::unexpected(AdapterError(ErrorCode::app_unresponsive,
                                          "Select search exceeded its accessibility-node budget")
                                 .with_details(json::Value{{"kind", "select_node_limit"},
                                                           {"limit", kSelectNodeLimit},
                                                           {"complete", false}}));
    VOK_TRY(d.ensure_remaining());
    // Menu mode stops at the first match, so a later item of the same name is not noticed.
    // Collection mode keeps going, because only a complete search can show that the match is
    // unique.
    if (!collection) {
      if (VOK_TRY(menu_candidate_matches(ctx, node, value, d)))
        return std::optional<ObjectRef>(std::move(node));
    } else if (auto item = VOK_TRY(collection_target(ctx, node, root, value, d))) {
      // Several matching nodes, such as a row and the text inside it, can lead to the same item.
      // Only a different item makes the request ambiguous.
      if (found && *found != *item)
        return std::unexpected(
            AdapterError(ErrorCode::ambiguous_target,
                         "More than one collection item matched the requested value")
                .with_suggestion(
                    "Re-run a snapshot to refresh refs, then retry with a more specific ref")
                .with_delivery(DeliveryDisposition::not_delivered));
      found = std::move(item);
    }
    // Nodes at depths 0 to 7 are opened, so those at depth 8 are still compared but not opened. In
    // collection mode a depth 8 node with children is an error, since a second match could lie
    // below it; menu mode leaves such children out.
    if (depth <= 7) {
      auto children = VOK_TRY(children_of(ctx, node, d));
      // Pushed in reverse so that the first child is popped first. Without this the first match in
      // a menu would be the last one in its order.
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.emplace_back(std::move(*it), depth + 1);
    } else if (collection && !VOK_TRY(children_of(ctx, node, d)).empty()) {
      return std::unexpected(AdapterError(ErrorCode::app_unresponsive,
                                          "Collection selection search exceeded its depth budget")
                                 .with_delivery(DeliveryDisposition::not_delivered));
    }
    ++examined;
  }
  return found;
}

// True means the selection was confirmed, false that something was done without proof. No match,
// an ambiguous match and an item that takes neither way are errors.
Result<bool> select_collection_item(ActContext& ctx, const ObjectRef& container,
                                    const std::string& value, const Deadline& d) {
  const auto item = VOK_TRY(find_named_descendant(ctx, container, value, true, d));
  if (!item)
    return std::unexpected(
        AdapterError(ErrorCode::element_not_found,
                     "No collection item matched the requested value (" +
                         std::to_string(chars(value)) + " chars)")
            .with_suggestion("Use find to inspect the collection's available items.")
            .with_delivery(DeliveryDisposition::not_delivered));
  std::optional<AdapterError> set_aside;
  auto selected = select_within_container(ctx, *item, d);
  if (selected) {
    switch (*selected) {
      // Only not_applicable leaves the switch and goes on to AXPress; the other outcomes settle
      // the answer here.
      case Outcome::already_satisfied:
      case Outcome::verified:
        return true;
      case Outcome::performed:
      case Outcome::no_effect:
        return false;
      case Outcome::not_applicable:
        break;
    }
  } else if (selected.error().delivery() == DeliveryDisposition::not_delivered) {
    // Only an error that says nothing was delivered may be followed by a press. After another kind
    // the selection may already have changed, and a press could undo it or add to it.
    set_aside = selected.error();
  } else {
    return std::unexpected(selected.error());
  }
  // A press that was taken gives false, because nothing here reads the selection back.
  if (VOK_TRY(try_action(ctx, *item, "AXPress", d))) return false;
  // The container's own error says more than the general one, so it goes out first when there is
  // one.
  if (set_aside) return std::unexpected(*set_aside);
  return std::unexpected(item_without_press());
}

// A menu still open after 600 ms is answered with false and not with an error, since the item has
// been pressed by then.
Result<bool> wait_for_menu_to_close(ActContext& ctx, pid_t pid, const Deadline& d) {
  const Deadline window = d.capped(600ms);
  for (;;) {
    const auto menu = VOK_TRY(surfaces::menu_for_pid(ctx.desktop, pid, d));
    if (!menu) return true;
    if (window.is_expired()) return false;
    VOK_TRY(poll_pause(window));
  }
}

// The control's value equal to the value ignoring ASCII case within 600 ms.
Result<bool> verify_selected_value(ActContext& ctx, const ObjectRef& o, const std::string& value,
                                   const Deadline& d) {
  const Deadline window = d.capped(600ms);
  for (;;) {
    const auto text = VOK_TRY(value_text(ctx, o, d));
    // Only ASCII letters are folded: "blue" matches "Blue", while accented letters must match
    // exactly. An absent value is not a match.
    if (text && vok_core::text::equals_ignore_ascii_case(*text, value)) return true;
    // Looked at before the window, which may end at the same moment; a real timeout is then not
    // reported as a value that did not change.
    if (d.is_expired())
      return std::unexpected(d.timeout_error().with_details(
          json::Value{{"kind", "select_value_not_observed"}, {"complete", false}}));
    if (window.is_expired())
      return std::unexpected(
          AdapterError(ErrorCode::action_failed,
                       "The menu item was activated but the control value did not change"));
    VOK_TRY(poll_pause(window));
  }
}

Result<bool> select_open_menu_item(ActContext& ctx, const process::LiveIdentity& expected,
                                   const std::string& value, const Deadline& d) {
  for (;;) {
    // Captured anew on each pass and compared with the identity taken before the menu was opened,
    // because a pid can be reused: an item of another process must not be pressed.
    const auto now = VOK_TRY(process::capture(expected.pid));
    if (!now || *now != expected)
      return std::unexpected(AdapterError(
          ErrorCode::app_unresponsive, "The target process changed while selecting a menu item"));
    const auto menu = VOK_TRY(surfaces::menu_for_pid(ctx.desktop, expected.pid, d));
    std::optional<ObjectRef> item;
    // A menu that is not there yet, or does not hold the item yet, is no error. The loop looks
    // again after a pause until the deadline.
    if (menu) item = VOK_TRY(find_named_descendant(ctx, *menu, value, false, d));
    if (item) {
      if (!VOK_TRY(try_action(ctx, *item, "AXPress", d)))
        return std::unexpected(item_without_press());
      return wait_for_menu_to_close(ctx, expected.pid, d);
    }
    if (d.is_expired())
      return std::unexpected(
          d.timeout_error().with_details(json::Value{{"kind", "select_menu_item_not_found"},
                                                     {"requested_chars", chars(value)},
                                                     {"complete", false}}));
    VOK_TRY(poll_pause(d));
  }
}

// The order matters: identity and open menus are checked before the control is touched, and the
// old value is read before the menu opens. With a readable value true means the new value was
// seen; without one the answer only tells whether the menu closed.
Result<bool> select_from_menu(ActContext& ctx, const ObjectRef& o, const std::string& value,
                              const Deadline& d) {
  const auto pid = owner_pid(ctx, o, d);
  if (!pid)
    return std::unexpected(AdapterError(
        ErrorCode::app_unresponsive, "Could not determine the target process for menu selection"));
  const auto identity = VOK_TRY(process::capture(*pid));
  if (!identity)
    return std::unexpected(AdapterError(ErrorCode::app_unresponsive,
                                        "The target process exited before menu selection"));
  // The menu is later looked up by process and not by control, so one that was open beforehand
  // could not be told from this control's own.
  if (menu_open_now(ctx, *pid, d))
    return std::unexpected(AdapterError(ErrorCode::action_failed,
                                        "Select refused to reuse a menu that was already open")
                               .with_suggestion("Dismiss the open menu and retry select."));
  // A failed read is not fatal here. It only settles that the value cannot serve as proof
  // afterwards.
  const auto before = value_text(ctx, o, d);
  const bool value_readable = before && before->has_value();
  // AXPress is tried only when AXShowMenu answered false; an error from either one returns at
  // once, so the control is not opened twice.
  if (!VOK_TRY(try_action(ctx, o, "AXShowMenu", d)) && !VOK_TRY(try_action(ctx, o, "AXPress", d)))
    return std::unexpected(
        AdapterError(ErrorCode::action_not_supported,
                     "The target did not support AXShowMenu or AXPress")
            .with_suggestion("Use click to open the control, then snapshot the menu."));
  auto closed = select_open_menu_item(ctx, *identity, value, d);
  if (!closed) {
    (void)try_action(ctx, o, "AXCancel", d);  // closing the menu is best effort
    // The control was already opened, so the failure cannot be passed on as if nothing had
    // happened.
    return std::unexpected(delivered_unverified(closed.error()));
  }
  if (!value_readable) return *closed;
  auto verified = verify_selected_value(ctx, o, value, d);
  if (!verified) return std::unexpected(delivered_unverified(verified.error()));
  return true;
}

// The write comes first and the menu is the fallback, used when the value is not settable, when
// the write was not delivered, or when it was accepted but did not show.
Result<bool> select_combobox(ActContext& ctx, const ObjectRef& o, const std::string& value,
                             const Deadline& d) {
  if (!VOK_TRY(is_attr_settable(ctx, o, Attribute::value, d)))
    return select_from_menu(ctx, o, value, d);
  if (auto written = set_value_coerced(ctx, o, value, d); !written) {
    // Another disposition means the write may have landed, and opening the menu on top of it could
    // change the value twice.
    if (written.error().delivery() == DeliveryDisposition::not_delivered)
      return select_from_menu(ctx, o, value, d);
    return std::unexpected(written.error());
  }
  const Deadline window = d.capped(600ms);
  Result<bool> shown = [&]() -> Result<bool> {
    for (;;) {
      const auto text = VOK_TRY(value_text(ctx, o, d));
      // The comparison is exact, case included, unlike the one after a menu choice. A control that
      // turns "blue" into "Blue" does not pass here and goes on to the menu.
      if (text == value) return true;
      if (d.is_expired())
        return std::unexpected(d.timeout_error().with_details(
            json::Value{{"verification", "selected_value_not_observed"}}));
      if (window.is_expired())
        return std::unexpected(
            AdapterError(ErrorCode::action_failed,
                         "Selection write completed but the exact requested value was not "
                         "observed")
                .with_details(json::Value{{"kind", "selected_value_not_observed"}}));
      VOK_TRY(poll_pause(window));
    }
  }();
  if (shown) return true;
  // The details point into the error held by shown, which lives until the function returns.
  const json::Value* details = shown.error().details();
  // Code and kind must both fit, which singles out the window's own end. A timeout or a failed
  // read also lands in shown, but leaves open what the control holds, so it returns without trying
  // the menu.
  const bool not_shown = shown.error().code() == ErrorCode::action_failed && details &&
                         details->is_object() &&
                         details->value("kind", std::string()) == "selected_value_not_observed";
  if (!not_shown) return std::unexpected(below_uncertain_unverified(shown.error()));
  auto menu = select_from_menu(ctx, o, value, d);
  if (!menu) return std::unexpected(below_uncertain_unverified(menu.error()));
  return menu;
}

}  // namespace

// The role token alone picks the path, and an unknown role ends in the error below before anything
// is touched. False is not a failure: the choice was carried out but could not be confirmed.
Result<bool> select_value(ActContext& ctx, const ObjectRef& o, const std::string& value,
                          const Deadline& d) {
  const std::string token = VOK_TRY(role_token_or_unknown(ctx, o, d));
  if (token == "list" || token == "listbox" || token == "table" || token == "outline")
    return select_collection_item(ctx, o, value, d);
  if (token == "combobox") return select_combobox(ctx, o, value, d);
  if (token == "menubutton" || token == "popupbutton") return select_from_menu(ctx, o, value, d);
  return std::unexpected(
      AdapterError(ErrorCode::action_not_supported,
                   "Select is not supported on role '" + token + "'")
          .with_suggestion("Target a combobox, popup button, menu button, list, table, or "
                           "outline; otherwise use click."));
}

}  // namespace drovik_macos::actions::detail
