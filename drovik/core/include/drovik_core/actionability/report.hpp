// Whether a resolved element can take an action now: the live evidence one evaluation reads,
// the seven checks it runs in a fixed order ("visible", "stable", "enabled", "editable",
// "supported_action", "policy", "receives_events") with a status and a reason each, and the
// report they make. A check blocks when it fails, or when its status is unknown, except a
// "receives_events" check without hit-test evidence of an occluded point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/tree/element_state.hpp"
#include "drovik_core/tree/geometry.hpp"

namespace drovik_core {

struct ActionabilityEvidence {
  std::optional<Rect> bounds;
  ElementState state;
  std::vector<std::string> actions;
  bool nonspatial = false;
  bool state_complete = false;
};

enum class ActionabilityStatus : std::uint8_t { pass, fail, unknown };

struct StabilityEvidence {
  std::uint32_t samples = 0;
  std::uint64_t span_ms = 0;
};

struct HitTestEvidence {
  std::uint8_t attempted = 0;
  std::uint8_t unknown = 0;
  std::uint8_t occluded = 0;
};

struct Occluder {
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<Rect> bounds;
};

struct ActionabilityCheck {
  std::string check;
  ActionabilityStatus status = ActionabilityStatus::pass;
  std::optional<std::string> reason;
  std::optional<Occluder> occluder;
  std::optional<HitTestEvidence> hit_test;
  std::optional<StabilityEvidence> stability;
  // Never written: the code of the not-actionable error when this is the first blocking check
  // that has one.
  std::optional<ErrorCode> error_code;

  bool blocks() const;
};

enum class PointerUse : std::uint8_t { none, semantic, physical };

struct ActionabilityReport {
  std::optional<Point> verified_point;
  std::optional<Point> target_point;
  std::optional<Rect> bounds;
  std::vector<ActionabilityCheck> checks;
  bool actionable = false;
  PointerUse pointer_use = PointerUse::none;

  // "visible (bounds are zero-sized), enabled (live enabled state is false)".
  std::string failure_reasons() const;
  bool only_blocking_check_is_stability() const;
};

// {"check", "status", "reason", "occluder", "hit_test", "stability"}, the last four only when
// present; a report {"actionable", "checks", "verified_point" (when present)}.
VOK_JSON_CODEC(ActionabilityCheck);
VOK_JSON_CODEC(ActionabilityReport);
json::Value to_json(const ActionabilityReport& report);
json::Value to_json(const ActionabilityCheck& check);

namespace check_result {
// A failed "receives_events" check for an element on top of the target.
ActionabilityCheck occluded(std::optional<std::string> role, std::optional<std::string> name,
                            std::optional<Rect> bounds);
}  // namespace check_result

}  // namespace drovik_core
