// The vocabulary of element actions: the 21 action kinds a request can carry, the request a
// platform executes, the steps of an executed chain (semantic accessibility calls or
// synthesised physical input) and the delivery semantics that say whether an action reached
// its target and, implied by that, whether repeating it is safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/input/input.hpp"
#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/system/records.hpp"

namespace drovik_core {

enum class ActionKind : std::uint8_t {
  click,
  double_click,
  right_click,
  triple_click,
  set_value,
  focus,
  expand,
  collapse,
  select,
  toggle,
  check,
  uncheck,
  scroll,
  scroll_to,
  press,
  key_down,
  key_up,
  type,
  clear,
  hover,
  drag,
};

// "click", "double-click", ... "drag".
std::string_view action_kind_name(ActionKind kind);

struct Action {
  ActionKind kind = ActionKind::click;
  std::string text;  // set-value, select, type
  KeyCombo key;      // press, key-down, key-up
  ScrollAmount scroll;
  DragRequest drag;

  static Action of(ActionKind kind) { return {kind, {}, {}, {}, {}}; }
  static Action with_text(ActionKind kind, std::string text) {
    return {kind, std::move(text), {}, {}, {}};
  }
  std::string_view name() const { return action_kind_name(kind); }
};

// "press", "key-down", "key-up", "type": keyboard input that may need the window activated.
bool is_keyboard_action(ActionKind kind);
// The click family: drives the cursor overlay's click presentation.
bool is_click_like(ActionKind kind);
// A failed "visible" check may be cured by scrolling the element into view.
bool is_recoverable_action(ActionKind kind);
// set-value, expand, collapse, toggle, check, uncheck, type, clear: verified afterwards.
bool is_verified_kind(ActionKind kind);

struct ActionRequest {
  // Present and non-zero: wait for actionability up to this long.
  std::optional<std::uint64_t> timeout_ms;
  // Filled by the dispatch with the verified hit-test point.
  std::optional<Point> point;
  Action action;
  // Filled by the dispatch from the ref entry.
  std::optional<ProcessIdentity> target_process;
  // The interaction policy's two physical-input permissions.
  bool allow_focus_change = false;
  bool allow_cursor_move = false;

  bool headed() const { return allow_focus_change && allow_cursor_move; }
};

enum class ActionStepOutcome : std::uint8_t { attempted, skipped, succeeded };
enum class StepMechanism : std::uint8_t { semantic_api, physical_synthetic };

struct ActionStep {
  std::string label;
  ActionStepOutcome outcome = ActionStepOutcome::attempted;
  std::optional<StepMechanism> mechanism;
  std::optional<bool> verified;

  static ActionStep skipped(std::string label) {
    return {std::move(label), ActionStepOutcome::skipped, {}, {}};
  }
  static ActionStep attempted(std::string label) {
    return {std::move(label), ActionStepOutcome::attempted, {}, {}};
  }
  static ActionStep succeeded(std::string label) {
    return {std::move(label), ActionStepOutcome::succeeded, {}, {}};
  }
  ActionStep by(StepMechanism m) && {
    mechanism = m;
    return std::move(*this);
  }
  ActionStep verified_as(bool v) && {
    verified = v;
    return std::move(*this);
  }
  friend bool operator==(const ActionStep&, const ActionStep&) = default;
};
// {"label", "outcome", "mechanism" (left out when absent), "verified" (left out when absent)}.
VOK_JSON_CODEC(ActionStep);

// One-to-one with DeliveryDisposition; written {"delivery", "retry"} with the implied retry,
// read back only when the two agree.
enum class DeliverySemantics : std::uint8_t {
  unknown,
  not_delivered,
  delivery_uncertain,
  delivered_unverified,
  delivered_verified,
};
DeliveryDisposition delivery_of(DeliverySemantics s);
DeliverySemantics semantics_of(DeliveryDisposition d);
VOK_JSON_CODEC(DeliverySemantics);

// Some wanted name equal, byte for byte, to some available name; false when either is empty.
bool contains_any(const std::vector<std::string>& available,
                  std::initializer_list<std::string_view> wanted);
bool contains_any(const std::vector<std::string>& available,
                  const std::vector<std::string_view>& wanted);

}  // namespace drovik_core
