// The right-click chain's menu steps: open an element's context menu through accessibility
// alone (its "show menu" action, after selecting its row, through the window's button for
// the selected items, on its children or its ancestors), confirmed by an open menu of its
// process that was not open before.
#include <utility>

#include "act.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/system/surfaces.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"

namespace drovik_macos::actions::detail {

namespace json = vok_core::json;
using drovik_core::ErrorCode;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kSelectedItemsNodeLimit = 2048;

// Performs the action (or, when `or_press`, AXPress where the element has no show-menu
// action) and waits for a menu; a menu open before is never taken as the effect.
Result<Outcome> show_menu_on_element(ActContext& ctx, const ObjectRef& o, bool or_press,
                                     const Deadline& d) {
  const auto pid = owner_pid(ctx, o, d);
  if (!pid) return Outcome::not_applicable;
  if (menu_open_now(ctx, *pid, d)) return Outcome::not_applicable;
  bool performed = VOK_TRY(try_action(ctx, o, "AXShowMenu", d));
  if (!performed && or_press) performed = VOK_TRY(try_action(ctx, o, "AXPress", d));
  if (!performed) return Outcome::not_applicable;
  return VOK_TRY(wait_for_new_menu(ctx, *pid, d)) ? Outcome::verified : Outcome::performed;
}

// Selects the element or its nearest selectable ancestor (4 elements at most); the selection
// as read back.
Result<bool> select_containing_item(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  ObjectRef current = o;
  for (int examined = 1;; ++examined) {
    if (VOK_TRY(is_attr_settable(ctx, current, Attribute::selected, d))) {
      if (VOK_TRY(set_bool(ctx, current, Attribute::selected, true, d))) {
        const auto selected = VOK_TRY(read_selected(ctx, current, d));
        return selected.value_or(false);
      }
    }
    auto parent = VOK_TRY(parent_of(ctx, current, d));
    if (!parent || examined == 4) return false;
    current = std::move(*parent);
  }
}

bool names_selected_items(const std::string& text) {
  return vok_core::text::ascii_lower(text).find("selected item") != std::string::npos;
}

// The window's menu button for the selected items: a pre-order walk of at most 2048 nodes,
// children read down to depth 7.
Result<std::optional<ObjectRef>> selected_items_menu_button(ActContext& ctx,
                                                            const ObjectRef& window,
                                                            const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  std::vector<std::pair<ObjectRef, int>> stack{{window, 0}};
  std::size_t examined = 0;
  while (!stack.empty()) {
    auto [node, depth] = std::move(stack.back());
    stack.pop_back();
    if (examined >= kSelectedItemsNodeLimit) return std::unexpected(selected_items_node_limit());
    const auto role = VOK_TRY(element_role(ctx, node, d));
    if (role == std::optional<std::string>("menubutton")) {
      auto props = bus.properties(node, d);
      if (!props.ok()) return std::unexpected(read_failure("AXDescription", props.status));
      if (names_selected_items(props.value.description) || names_selected_items(props.value.name))
        return std::optional<ObjectRef>(std::move(node));
    }
    if (depth <= 7) {
      auto children = VOK_TRY(children_of(ctx, node, d));
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.emplace_back(std::move(*it), depth + 1);
    }
    ++examined;
  }
  return std::optional<ObjectRef>();
}

}  // namespace

AdapterError selected_items_node_limit() {
  return AdapterError(ErrorCode::app_unresponsive,
                      "Selected-items menu search exceeded its accessibility-node budget")
      .with_details(json::Value{{"kind", "selected_items_menu_node_limit"},
                                {"limit", kSelectedItemsNodeLimit},
                                {"complete", false}});
}

bool menu_open_now(ActContext& ctx, pid_t pid, const Deadline& d) {
  auto open = surfaces::menu_for_pid(ctx.desktop, pid, d);
  return open && open->has_value();
}

Result<bool> wait_for_new_menu(ActContext& ctx, pid_t pid, const Deadline& d) {
  const auto limit = drovik_core::clock::now() + 600ms;
  for (;;) {
    if (menu_open_now(ctx, pid, d)) return true;
    if (d.is_expired() || drovik_core::clock::now() >= limit) return false;
    const auto slice = VOK_TRY(d.remaining_slice(25ms));
    drovik_core::clock::sleep_for(std::min<drovik_core::clock::Duration>(25ms, slice));
  }
}

Result<Outcome> show_menu(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  return show_menu_on_element(ctx, o, false, d);
}

Result<Outcome> select_then_show_menu(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  if (!VOK_TRY(select_containing_item(ctx, o, d))) return Outcome::not_applicable;
  return show_menu_on_element(ctx, o, false, d);
}

Result<Outcome> show_menu_on_children(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  const auto children = VOK_TRY(children_of(ctx, o, d));
  for (std::size_t i = 0; i < children.size() && i < 5; ++i) {
    const Outcome out = VOK_TRY(show_menu_on_element(ctx, children[i], false, d));
    if (out != Outcome::not_applicable && out != Outcome::no_effect) return out;
  }
  return Outcome::not_applicable;
}

Result<Outcome> show_menu_on_ancestors(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  auto current = VOK_TRY(parent_of(ctx, o, d));
  for (int tried = 0; current && tried < 3; ++tried) {
    const Outcome out = VOK_TRY(show_menu_on_element(ctx, *current, false, d));
    if (out != Outcome::not_applicable && out != Outcome::no_effect) return out;
    if (tried == 2) break;
    current = VOK_TRY(parent_of(ctx, *current, d));
  }
  return Outcome::not_applicable;
}

Result<Outcome> select_then_selected_items_menu(ActContext& ctx, const ObjectRef& o,
                                                const Deadline& d) {
  if (!VOK_TRY(select_containing_item(ctx, o, d))) return Outcome::not_applicable;
  // The window from the parent up, 20 ancestors at most: an in-page dialog's is the page's.
  const auto parent = VOK_TRY(parent_of(ctx, o, d));
  if (!parent) return Outcome::not_applicable;
  auto walk = atspi::window_of(*ctx.desktop.bus, *parent, 20, d);
  if (walk.deadline_exhausted) return std::unexpected(d.timeout_error());
  // An ancestor without a role ends the walk with no window.
  if (!walk.ok() && !walk.parent_read && walk.status == CallStatus::no_value)
    return Outcome::not_applicable;
  if (!walk.ok())
    return std::unexpected(read_failure(walk.parent_read ? "AXParent" : "AXRole", walk.status));
  const auto& window = walk.window;
  if (!window) return Outcome::not_applicable;
  const auto button = VOK_TRY(selected_items_menu_button(ctx, *window, d));
  if (!button) return Outcome::not_applicable;
  return show_menu_on_element(ctx, *button, true, d);
}

}  // namespace drovik_macos::actions::detail
