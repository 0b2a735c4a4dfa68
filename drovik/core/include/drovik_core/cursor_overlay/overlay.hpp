// The agent cursor overlay as the engine core knows it: its settings (whether the cursor is
// shown, its label, look and motion), the instruction the ref-action road submits before and
// after an element action, and the control a platform's overlay process receives.
//
// Every record reads from a JSON object (or the array of its values in declaration order)
// and refuses keys it does not declare. Validation reports the first fault as an
// INVALID_ARGS error and changes nothing but a config's label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/tree/geometry.hpp"
#include "vok_core/json/declare.hpp"

namespace drovik_core {

// A colour as three fractions from 0 to 1.
struct Rgb {
  double r = 0;
  double g = 0;
  double b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A picture in place of the drawn cursor: an absolute PNG path and the picture's point that
// sits on the cursor position. {"path", "hotspot"}; the hotspot is left out at (0, 0).
struct CursorImage {
  std::string path;
  Point hotspot;

  // The file is not opened here.
  Result<CursorImage> validated() &&;
  friend bool operator==(const CursorImage&, const CursorImage&) = default;
};
VOK_JSON_CODEC(CursorImage);

// {"arrow", "pointer"}: the normal arrow and the pointing hand for pointer-kind targets.
struct CursorImages {
  std::optional<CursorImage> arrow;
  std::optional<CursorImage> pointer;

  Result<CursorImages> validated() &&;
  // Neither picture is set (the style then writes no "images").
  bool empty() const { return !arrow && !pointer; }
  friend bool operator==(const CursorImages&, const CursorImages&) = default;
};
VOK_JSON_CODEC(CursorImages);

namespace cursor_overlay::style {
std::string_view default_fill();    // "#FFFFFF"
std::string_view default_rim();     // "#111318"
std::string_view default_accent();  // "#4299FF"
// "#RRGGBB", "RRGGBB", "#RGB" or "RGB" in either letter case.
std::optional<Rgb> rgb(std::string_view text);
}  // namespace cursor_overlay::style

// {"fill", "rim", "accent", "size", "ripple", "highlight", "images"}.
struct CursorOverlayStyle {
  std::string fill{cursor_overlay::style::default_fill()};
  std::string rim{cursor_overlay::style::default_rim()};
  std::string accent{cursor_overlay::style::default_accent()};
  double size = 1.0;
  bool ripple = true;
  bool highlight = true;
  CursorImages images;

  Result<CursorOverlayStyle> validated() &&;
  // The stored colours, or the fallbacks when a text does not parse.
  Rgb fill_rgb() const;
  Rgb rim_rgb() const;
  Rgb accent_rgb() const;
  friend bool operator==(const CursorOverlayStyle&, const CursorOverlayStyle&) = default;
};
VOK_JSON_CODEC(CursorOverlayStyle);

// {"travel_min_ms", "travel_max_ms", "bow", "overshoot", "tremor", "dwell_ms", "seed"}; the
// writer leaves out every value equal to its default.
struct CursorMotionProfile {
  std::uint64_t travel_min_ms = 90;
  std::uint64_t travel_max_ms = 320;
  double bow = 1.0;
  double overshoot = 0.035;
  double tremor = 1.1;
  std::uint64_t dwell_ms = 0;
  std::optional<std::uint64_t> seed;

  Result<void> validate() const;
  bool is_default() const { return *this == CursorMotionProfile{}; }
  // The same as is_default: a control leaves a default profile out.
  bool empty() const { return is_default(); }
  friend bool operator==(const CursorMotionProfile&, const CursorMotionProfile&) = default;
};
VOK_JSON_CODEC(CursorMotionProfile);

inline constexpr std::uint64_t kCursorLabelMaxWords = 12;
inline constexpr std::size_t kCursorLabelMaxBytes = 512;

// {"enabled", "label", "max_words", "style", "multi_agent", "motion"}; read only.
struct CursorOverlayConfig {
  bool enabled = false;
  std::optional<std::string> label;
  std::uint64_t max_words = 6;
  CursorOverlayStyle style;
  bool multi_agent = false;
  CursorMotionProfile motion;

  // {enabled, label, max_words, default style and motion}, validated.
  static Result<CursorOverlayConfig> enabled_with(std::optional<std::string> label,
                                                  std::uint64_t max_words);
  // Trims the label and cuts it to `max_words` words (then "…"); a blank label is absent.
  Result<CursorOverlayConfig> validated() &&;
  friend bool operator==(const CursorOverlayConfig&, const CursorOverlayConfig&) = default;
};
VOK_JSON_CODEC(CursorOverlayConfig);

// The step of an action an instruction belongs to: "travel" (before it), "drag" (a drag
// begins at `drag_from`), "effect" (after it: the ripple, the end of a drag).
enum class CursorPhase : std::uint8_t { travel, drag, effect };
VOK_JSON_CODEC(CursorPhase);

// One cursor presentation. {"destination", "drag_from", "label", "click", "target", "phase",
// "pointer"}; the optional ones are written only when set, `pointer` only when true.
struct CursorOverlayInstruction {
  Point destination;
  std::optional<Point> drag_from;
  std::optional<std::string> label;
  bool click = false;
  std::optional<Rect> target;
  CursorPhase phase = CursorPhase::travel;
  bool pointer = false;

  // A travel to (x, y) with the config's label; the point is checked before the config.
  static Result<CursorOverlayInstruction> make(const CursorOverlayConfig& config, bool click,
                                               double x, double y);
  // The target, only when it is given, in bounds and of positive area; never fails.
  CursorOverlayInstruction with_target(const std::optional<Rect>& target) &&;
  Result<void> validate() const;
  friend bool operator==(const CursorOverlayInstruction&,
                         const CursorOverlayInstruction&) = default;
};
VOK_JSON_CODEC(CursorOverlayInstruction);

// One message to an overlay process: {"action": kind, ...the kind's keys}.
struct CursorOverlayControl {
  struct Enable {
    std::string session_id;
    std::string label;
    std::optional<std::string> agent_id;
    CursorOverlayStyle style;
    CursorMotionProfile motion;
    friend bool operator==(const Enable&, const Enable&) = default;
  };
  struct Present {
    std::string session_id;
    CursorOverlayInstruction instruction;
    std::optional<std::string> agent_id;
    CursorOverlayStyle style;
    CursorMotionProfile motion;
    friend bool operator==(const Present&, const Present&) = default;
  };
  struct Hide {
    std::string session_id;
    std::optional<std::string> agent_id;
    friend bool operator==(const Hide&, const Hide&) = default;
  };
  struct Show {
    std::string session_id;
    std::optional<std::string> agent_id;
    friend bool operator==(const Show&, const Show&) = default;
  };
  struct Disable {
    std::string session_id;
    friend bool operator==(const Disable&, const Disable&) = default;
  };
  using Kind = std::variant<Enable, Present, Hide, Show, Disable>;

  Kind kind;

  const std::string& session_id() const;
  // Absent on disable.
  const std::optional<std::string>& agent_id() const;
  // "enable", "present", "hide", "show", "disable".
  std::string_view action() const;
  Result<void> validate() const;
  friend bool operator==(const CursorOverlayControl&, const CursorOverlayControl&) = default;
};
VOK_JSON_CODEC(CursorOverlayControl);

namespace cursor_overlay {

// The encoded control is at most this many bytes, on both sides of the socket.
inline constexpr std::size_t kTransportLimit = 4096;

// Compact JSON; INVALID_ARGS "Cursor overlay instruction exceeds the transport limit" past
// the limit; INTERNAL with the JSON writer's text when the control cannot be written (a text
// that is not UTF-8).
Result<std::string> encode(const CursorOverlayControl& control);
// Exactly one JSON object (white space around it allowed); the JSON reader's text on
// failure, INVALID_ARGS.
Result<CursorOverlayControl> decode(std::string_view bytes);

// The length of a text in its JSON-escaped form without the quotes.
std::size_t escaped_length(std::string_view text);

}  // namespace cursor_overlay

}  // namespace drovik_core
