// The agent cursor overlay as the engine core knows it: its settings, the instructions the
// ref-action road submits before and after an element action, and the control a platform's
// overlay receives. Submissions never fail the action: a platform without an overlay answers
// not_supported, which is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drovik_core/tree/geometry.hpp"
#include "vok_core/json/declare.hpp"

namespace drovik_core {

struct CursorOverlayConfig {
  bool enabled = false;
  std::optional<std::string> label;
  std::uint32_t max_words = 6;
  std::string style = "default";
  bool multi_agent = false;
  std::string motion = "default";
  friend bool operator==(const CursorOverlayConfig&, const CursorOverlayConfig&) = default;
};
// {"enabled", "label", "max_words", "style", "multi_agent", "motion"}; every key optional,
// unknown keys skipped.
VOK_JSON_CODEC(CursorOverlayConfig);

enum class CursorPhase : std::uint8_t { travel, drag, effect };

struct CursorOverlayInstruction {
  std::optional<Point> destination;
  std::optional<Point> drag_from;
  std::optional<std::string> label;
  bool click = false;
  std::optional<Rect> target;
  CursorPhase phase = CursorPhase::travel;
  bool pointer = false;
};
// {"destination", "drag_from", "label", "click", "target", "phase", "pointer"}.
VOK_JSON_CODEC(CursorOverlayInstruction);

struct CursorOverlayControl {
  CursorOverlayInstruction instruction;
  CursorOverlayConfig config;
  std::optional<std::string> session_id;
};

}  // namespace drovik_core
