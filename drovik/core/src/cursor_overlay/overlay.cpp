// The overlay records: their JSON forms, validation and the control's encoding.
#include "drovik_core/cursor_overlay/overlay.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "drovik_core/ids/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_core/text/unicode.hpp"

namespace drovik_core {

namespace json = vok_core::json;

namespace {

// Under this policy a misspelt key makes the read fail instead of quietly leaving a default in
// place.
constexpr json::Policy kClosed{.refuse_unknown_keys = true};

AdapterError invalid(std::string message) {
  return AdapterError(ErrorCode::invalid_args, std::move(message));
}

constexpr auto kPhases = json::vocabulary<CursorPhase>({
    {"travel", CursorPhase::travel},
    {"drag", CursorPhase::drag},
    {"effect", CursorPhase::effect},
});

// The path is the one required member. Reading does not check the path or the hotspot range; that
// is the work of CursorImage::validated.
constexpr auto kImage = json::record<CursorImage>(
    "struct CursorImage", kClosed, json::field("path", &CursorImage::path),
    json::field("hotspot", &CursorImage::hotspot).or_default());

constexpr auto kImages = json::record<CursorImages>(
    "struct CursorImages", kClosed, json::field("arrow", &CursorImages::arrow).optional(),
    json::field("pointer", &CursorImages::pointer).optional());

// No member is required, so an empty object reads as the default style. Colours arrive as plain
// text and are parsed only by validated and the rgb getters.
constexpr auto kStyle = json::record<CursorOverlayStyle>(
    "struct CursorOverlayStyle", kClosed,
    json::field("fill", &CursorOverlayStyle::fill).or_default(),
    json::field("rim", &CursorOverlayStyle::rim).or_default(),
    json::field("accent", &CursorOverlayStyle::accent).or_default(),
    json::field("size", &CursorOverlayStyle::size).or_default(),
    json::field("ripple", &CursorOverlayStyle::ripple).or_default(),
    json::field("highlight", &CursorOverlayStyle::highlight).or_default(),
    json::field("images", &CursorOverlayStyle::images).optional());

// These limits are not enforced on reading either: a profile with a minimum above its maximum is
// read without complaint and refused by CursorMotionProfile::validate.
constexpr auto kProfile = json::record<CursorMotionProfile>(
    "struct CursorMotionProfile", kClosed,
    json::field("travel_min_ms", &CursorMotionProfile::travel_min_ms).or_default(),
    json::field("travel_max_ms", &CursorMotionProfile::travel_max_ms).or_default(),
    json::field("bow", &CursorMotionProfile::bow).or_default(),
    json::field("overshoot", &CursorMotionProfile::overshoot).or_default(),
    json::field("tremor", &CursorMotionProfile::tremor).or_default(),
    json::field("dwell_ms", &CursorMotionProfile::dwell_ms).or_default(),
    json::field("seed", &CursorMotionProfile::seed).or_default());

// This table serves both reading and writing, whereas the image and the motion profile have
// hand-written writers that leave defaults out.
constexpr auto kConfig = json::record<CursorOverlayConfig>(
    "struct CursorOverlayConfig", kClosed,
    json::field("enabled", &CursorOverlayConfig::enabled).or_default(),
    json::field("label", &CursorOverlayConfig::label).or_default(),
    json::field("max_words", &CursorOverlayConfig::max_words).or_default(),
    json::field("style", &CursorOverlayConfig::style).or_default(),
    json::field("multi_agent", &CursorOverlayConfig::multi_agent).or_default(),
    json::field("motion", &CursorOverlayConfig::motion).or_default());

// Destination and click must be present. A missing phase falls back to its default, while the
// remaining members may be absent altogether.
constexpr auto kInstruction = json::record<CursorOverlayInstruction>(
    "struct CursorOverlayInstruction", kClosed,
    json::field("destination", &CursorOverlayInstruction::destination),
    json::field("drag_from", &CursorOverlayInstruction::drag_from).optional(),
    json::field("label", &CursorOverlayInstruction::label).optional(),
    json::field("click", &CursorOverlayInstruction::click),
    json::field("target", &CursorOverlayInstruction::target).optional(),
    json::field("phase", &CursorOverlayInstruction::phase).or_default(),
    json::field("pointer", &CursorOverlayInstruction::pointer).optional());

using C = CursorOverlayControl;
// A control is read from one JSON object, never from a record's positional form.
constexpr json::Policy kControlKind{.refuse_unknown_keys = true, .accept_array_form = false};

// The "action" member selects which record reads the rest of the object. Its names are also what
// CursorOverlayControl::action returns, so renaming one changes the wire form and that answer
// together. Every variant carries a session id; Disable alone has no agent id, so a disable
// control containing one is refused as having an unknown key.
constexpr auto kControl = json::tagged<C::Kind>(
    "internally tagged enum CursorOverlayControl", "action",
    json::variant<C::Enable>(
        "enable",
        json::record<C::Enable>("struct variant CursorOverlayControl::Enable", kControlKind,
                                json::field("session_id", &C::Enable::session_id),
                                json::field("label", &C::Enable::label),
                                json::field("agent_id", &C::Enable::agent_id).optional(),
                                json::field("style", &C::Enable::style).or_default(),
                                json::field("motion", &C::Enable::motion).optional())),
    json::variant<C::Present>(
        "present",
        json::record<C::Present>("struct variant CursorOverlayControl::Present", kControlKind,
                                 json::field("session_id", &C::Present::session_id),
                                 json::field("instruction", &C::Present::instruction),
                                 json::field("agent_id", &C::Present::agent_id).optional(),
                                 json::field("style", &C::Present::style).or_default(),
                                 json::field("motion", &C::Present::motion).optional())),
    json::variant<C::Hide>(
        "hide", json::record<C::Hide>("struct variant CursorOverlayControl::Hide", kControlKind,
                                      json::field("session_id", &C::Hide::session_id),
                                      json::field("agent_id", &C::Hide::agent_id).optional())),
    json::variant<C::Show>(
        "show", json::record<C::Show>("struct variant CursorOverlayControl::Show", kControlKind,
                                      json::field("session_id", &C::Show::session_id),
                                      json::field("agent_id", &C::Show::agent_id).optional())),
    json::variant<C::Disable>(
        "disable",
        json::record<C::Disable>("struct variant CursorOverlayControl::Disable", kControlKind,
                                 json::field("session_id", &C::Disable::session_id))));

// Returns 0 to 15, or -1 for anything else, which callers must test before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both ends are included. NaN and the infinities are refused whatever the range.
bool in_range(double v, double lo, double hi) {
  return std::isfinite(v) && v >= lo && v <= hi;
}

Result<void> point_in_bounds(const Point& p) {
  if (coordinate_in_bounds(p.x) && coordinate_in_bounds(p.y)) return {};
  return std::unexpected(
      invalid("Point coordinates must be finite and within platform geometry bounds"));
}

Result<void> style_and_motion(const CursorOverlayStyle& style, const CursorMotionProfile& motion) {
  // validated consumes its object, and the caller's style is const, so a copy is checked and then
  // dropped. Only the verdict is used.
  CursorOverlayStyle copy = style;
  if (auto checked = std::move(copy).validated(); !checked)
    return std::unexpected(std::move(checked.error()));
  return motion.validate();
}

}  // namespace

json::Status json_write(json::Writer& w, const CursorPhase& v) {
  return kPhases.write(w, v);
}
json::Status json_read(const json::In& in, CursorPhase& v) {
  return kPhases.read(in, v);
}

// The hotspot is left out at (0, 0).
json::Status json_write(json::Writer& w, const CursorImage& v) {
  VOK_TRY(w.begin_object());
  VOK_TRY(w.key("path"));
  VOK_TRY(w.string(v.path));
  // One nonzero coordinate is enough to write the whole point, so (0, 5) keeps its zero. The
  // reader fills in a missing hotspot with its default.
  if (v.hotspot.x != 0 || v.hotspot.y != 0) {
    VOK_TRY(w.key("hotspot"));
    VOK_TRY(json::write(w, v.hotspot));
  }
  return w.end_object();
}
json::Status json_read(const json::In& in, CursorImage& out) {
  return kImage.read(in, out);
}

// Every value equal to its default is left out.
json::Status json_write(json::Writer& w, const CursorMotionProfile& v) {
  // Defaults are taken from a fresh profile rather than repeated here, so a changed default
  // reaches this writer by itself. An omitted value means the reader's own default, so writer and
  // reader must agree on the defaults for a round trip to hold.
  const CursorMotionProfile d;
  VOK_TRY(w.begin_object());
  auto u64 = [&](std::string_view key, std::uint64_t value, std::uint64_t def) -> json::Status {
    if (value == def) return {};
    VOK_TRY(w.key(key));
    return w.u64(value);
  };
  auto f64 = [&](std::string_view key, double value, double def) -> json::Status {
    // Exact comparison is intended: even a tiny difference from the default is written.
    if (value == def) return {};
    VOK_TRY(w.key(key));
    return w.f64(value);
  };
  VOK_TRY(u64("travel_min_ms", v.travel_min_ms, d.travel_min_ms));
  VOK_TRY(u64("travel_max_ms", v.travel_max_ms, d.travel_max_ms));
  VOK_TRY(f64("bow", v.bow, d.bow));
  VOK_TRY(f64("overshoot", v.overshoot, d.overshoot));
  VOK_TRY(f64("tremor", v.tremor, d.tremor));
  VOK_TRY(u64("dwell_ms", v.dwell_ms, d.dwell_ms));
  // Presence decides, not the value, so a seed of 0 is written and stays distinct from no seed.
  if (v.seed) {
    VOK_TRY(w.key("seed"));
    VOK_TRY(w.u64(*v.seed));
  }
  return w.end_object();
}
json::Status json_read(const json::In& in, CursorMotionProfile& out) {
  return kProfile.read(in, out);
}

// The config is only read; its writer (for tests and traces) writes every member.
json::Status json_write(json::Writer& w, const CursorOverlayConfig& v) {
  return kConfig.write(w, v);
}
json::Status json_read(const json::In& in, CursorOverlayConfig& out) {
  return kConfig.read(in, out);
}

json::Status json_write(json::Writer& w, const CursorOverlayControl& v) {
  // Only the variant is written; the control adds no enclosing object of its own.
  return kControl.write(w, v.kind);
}
json::Status json_read(const json::In& in, CursorOverlayControl& out) {
  return kControl.read(in, out.kind);
}

VOK_JSON_CODEC_FROM(CursorImages, kImages)
VOK_JSON_CODEC_FROM(CursorOverlayStyle, kStyle)
VOK_JSON_CODEC_FROM(CursorOverlayInstruction, kInstruction)

namespace cursor_overlay {

std::size_t escaped_length(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) {
    // Where char is signed, bytes of UTF-8 sequences would be negative and pass for control
    // characters below 0x20. As unsigned values they count one byte each.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

// The control is not validated here, only written and measured. A failed write is reported as
// internal, while a text over the limit is an invalid argument, since its content came from the
// caller.
Result<std::string> encode(const CursorOverlayControl& control) {
  std::string out;
  out.reserve(128);
  if (auto written = json::append_text(out, control); !written)
    return std::unexpected(AdapterError(ErrorCode::internal, written.error().message()));
  // The size is known only once the text is written. A text of exactly the limit is accepted, as
  // in decode.
  if (out.size() > kTransportLimit)
    return std::unexpected(invalid("Cursor overlay instruction exceeds the transport limit"));
  return out;
}

// The length is checked before parsing, so oversized input costs no parse. Success means only that
// the JSON has the right shape; ranges and ids remain to be checked with
// CursorOverlayControl::validate.
Result<CursorOverlayControl> decode(std::string_view bytes) {
  if (bytes.size() > kTransportLimit)
    return std::unexpected(invalid("Cursor overlay instruction exceeds the transport limit"));
  auto read = json::from_text<CursorOverlayControl>(bytes);
  if (!read) return std::unexpected(invalid(read.error().message()));
  return std::move(*read);
}

}  // namespace cursor_overlay

namespace cursor_overlay::style {

std::string_view default_fill() {
  return "#FFFFFF";
}
std::string_view default_rim() {
  return "#111318";
}
std::string_view default_accent() {
  return "#4299FF";
}

// Accepts three or six hex digits in either case, with or without one leading '#', and gives each
// channel as 0 to 1. Other lengths yield nothing.
std::optional<Rgb> rgb(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  std::string six;
  if (text.size() == 3) {
    // Each short digit is doubled, so "1AF" becomes "11AAFF" and its first channel is 17 / 255,
    // about 0.067.
    for (const char c : text) six.append(2, c);
  } else if (text.size() == 6) {
    six = text;
  } else {
    return std::nullopt;
  }
  double channel[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(six[2 * i]);
    const int lo = hex_digit(six[2 * i + 1]);
    // Both digits are tested before they are combined, since a -1 would otherwise blend into a
    // plausible number.
    if (hi < 0 || lo < 0) return std::nullopt;
    channel[i] = (hi * 16 + lo) / 255.0;
  }
  return Rgb{channel[0], channel[1], channel[2]};
}

}  // namespace cursor_overlay::style

// Checks the text of the path and the hotspot; the file itself is not opened. On success the image
// is moved into the result, so the caller should use that and not the old object.
Result<CursorImage> CursorImage::validated() && {
  // An embedded NUL is refused because a C file interface would cut the path off there. The empty
  // case must go first, as front() is read further down.
  if (path.empty() || path.find('\0') != std::string::npos)
    return std::unexpected(invalid("Cursor image path must be a non-empty file path"));
  // The escaped length is what counts, because the path travels inside the JSON of a control,
  // which has a size limit of its own.
  if (cursor_overlay::escaped_length(path) > 1024)
    return std::unexpected(
        invalid(fmt::format("Cursor image path must be at most {} bytes once JSON-escaped", 1024)));
  if (path.front() != '/') return std::unexpected(invalid("Cursor image path must be absolute"));
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  std::string extension;
  // Only the part after the last dot of the file name counts, in lower case: "arrow.PNG" passes
  // and "arrow.png.txt" does not. A name that is just ".png" has no extension and is refused.
  if (dot != std::string_view::npos && dot != 0)
    for (const char c : name.substr(dot + 1))
      extension.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (extension != "png") return std::unexpected(invalid("cursor images must be PNG"));
  // The bounds are inclusive and do not depend on the real size of the image, which is not read
  // here.
  if (!in_range(hotspot.x, 0, 512) || !in_range(hotspot.y, 0, 512))
    return std::unexpected(
        invalid(fmt::format("Cursor image --hotspot must be between 0 and {} on both axes", 512)));
  return std::move(*this);
}

Result<CursorImages> CursorImages::validated() && {
  // An absent image is valid and stays absent. The first failing image ends the check, the arrow
  // before the pointer.
  if (arrow) arrow = VOK_TRY(std::move(*arrow).validated());
  if (pointer) pointer = VOK_TRY(std::move(*pointer).validated());
  return std::move(*this);
}

Result<CursorOverlayStyle> CursorOverlayStyle::validated() && {
  // Colours are tested in the order fill, rim, accent, and the message quotes the first bad one.
  // The text is kept as given, not rewritten to six digits.
  for (const std::string* colour : {&fill, &rim, &accent})
    if (!cursor_overlay::style::rgb(*colour))
      return std::unexpected(invalid(
          fmt::format("Cursor overlay color '{}' must be a hex value like #FFFFFF", *colour)));
  if (!in_range(size, 0.5, 4))
    return std::unexpected(
        invalid(fmt::format("Cursor overlay size must be between {} and {}", 0.5, 4)));
  // Images are checked last, so a bad colour or size is reported ahead of a bad image.
  images = VOK_TRY(std::move(images).validated());
  return std::move(*this);
}

// The getters work on styles that were never validated: a colour that does not parse gives a
// fallback near the default colour, not an error.
Rgb CursorOverlayStyle::fill_rgb() const {
  return cursor_overlay::style::rgb(fill).value_or(Rgb{1.0, 1.0, 1.0});
}
Rgb CursorOverlayStyle::rim_rgb() const {
  return cursor_overlay::style::rgb(rim).value_or(Rgb{0.07, 0.07, 0.09});
}
Rgb CursorOverlayStyle::accent_rgb() const {
  return cursor_overlay::style::rgb(accent).value_or(Rgb{0.26, 0.6, 1.0});
}

// CursorMotion::shaped calls this too and uses the default profile on failure, so loosening a
// limit also widens what reaches the path arithmetic.
Result<void> CursorMotionProfile::validate() const {
  // The second test keeps the difference between maximum and minimum from wrapping, as both are
  // unsigned.
  if (travel_min_ms < 30 || travel_min_ms > travel_max_ms)
    return std::unexpected(invalid(fmt::format("Cursor --travel-ms needs {} <= MIN <= MAX", 30)));
  const auto bounded = [](double v, std::string_view name, double hi) -> Result<void> {
    if (in_range(v, 0, hi)) return {};
    return std::unexpected(invalid(fmt::format("Cursor {} must be between 0 and {}", name, hi)));
  };
  VOK_TRY(bounded(bow, "--bow", 3));
  VOK_TRY(bounded(overshoot, "--overshoot", 0.15));
  VOK_TRY(bounded(tremor, "--tremor", 4));
  if (dwell_ms > 300)
    return std::unexpected(invalid(fmt::format("Cursor --dwell-ms must be between 0 and {}", 300)));
  // The sum is capped instead of wrapping, since the maximum has no upper bound of its own before
  // this point. With the largest 64-bit value and a dwell of 1 a plain sum would be 0 and pass.
  const std::uint64_t total =
      travel_max_ms > UINT64_MAX - dwell_ms ? UINT64_MAX : travel_max_ms + dwell_ms;
  // Each part may be in range while the sum is not: 500 ms of travel with 250 ms of dwell makes
  // 750 and is refused, while 400 and 300 just pass.
  if (total > 700)
    return std::unexpected(
        invalid(fmt::format("Cursor travel max plus dwell must not exceed {} ms", 700)));
  return {};
}

// Builds an enabled config with default style and motion and sends it through validated, so the
// label comes back normalised. A word limit of 0 is an error, not a way to ask for no limit.
Result<CursorOverlayConfig> CursorOverlayConfig::enabled_with(std::optional<std::string> label,
                                                              std::uint64_t max_words) {
  CursorOverlayConfig config;
  config.enabled = true;
  config.label = std::move(label);
  config.max_words = max_words;
  return std::move(config).validated();
}

// Normalises the label and checks everything else. It works on the object itself, and the style is
// moved out before the motion is checked, so after an error the old config must not be used again.
Result<CursorOverlayConfig> CursorOverlayConfig::validated() && {
  if (max_words < 1 || max_words > kCursorLabelMaxWords)
    return std::unexpected(invalid(fmt::format(
        "Agent cursor label word limit must be between 1 and {}", kCursorLabelMaxWords)));
  // Stays empty when there is no label or the label is only white space, so a blank label ends up
  // as none.
  std::optional<std::string> normal;
  if (label) {
    // Even a blank label is refused when the overlay is disabled, because this test comes before
    // trimming.
    if (!enabled)
      return std::unexpected(
          invalid("Agent cursor label requires the agent cursor overlay to be enabled"));
    const std::string_view trimmed = vok_core::text::trim_white_space(*label);
    // The byte limit applies to the whole trimmed label before words are dropped. A long text is
    // refused even if its first few words would fit.
    if (cursor_overlay::escaped_length(trimmed) > kCursorLabelMaxBytes)
      return std::unexpected(invalid(fmt::format(
          "Agent cursor label must be at most {} bytes once JSON-escaped", kCursorLabelMaxBytes)));
    const auto words = vok_core::text::split_white_space(trimmed);
    if (!words.empty()) {
      std::string joined;
      // With a limit of 2, "open  the file" keeps two words, becomes "open the" and gets an
      // ellipsis. Joining with single spaces also collapses runs of white space.
      const std::size_t kept = std::min<std::uint64_t>(words.size(), max_words);
      for (std::size_t i = 0; i < kept; ++i) {
        if (i > 0) joined.push_back(' ');
        joined += words[i];
      }
      if (words.size() > max_words) joined += "\u2026";
      normal = std::move(joined);
    }
  }
  CursorOverlayStyle checked = VOK_TRY(std::move(style).validated());
  VOK_TRY(motion.validate());
  // The label is replaced only after every check has passed.
  label = std::move(normal);
  style = std::move(checked);
  return std::move(*this);
}

// The point is checked before the enabled flag, so a bad point is reported even for a disabled
// overlay. The label is copied from the config as it stands, which is why the config should have
// been validated first. Members not set here keep their defaults.
Result<CursorOverlayInstruction> CursorOverlayInstruction::make(const CursorOverlayConfig& config,
                                                                bool click, double x, double y) {
  VOK_TRY(point_in_bounds(Point{x, y}));
  if (!config.enabled)
    return std::unexpected(invalid("Agent cursor instruction requires enabled presentation"));
  CursorOverlayInstruction out;
  out.destination = Point{x, y};
  out.click = click;
  out.label = config.label;
  return out;
}

// A rectangle that is out of bounds or has no area is dropped silently, as the instruction still
// works without a target. Any earlier target is cleared first, so a bad rectangle does not leave
// the old one behind.
CursorOverlayInstruction CursorOverlayInstruction::with_target(const std::optional<Rect>& rect) && {
  target.reset();
  if (rect && coordinate_in_bounds(rect->x) && coordinate_in_bounds(rect->y) &&
      dimension_in_bounds(rect->width) && dimension_in_bounds(rect->height) && rect->width > 0 &&
      rect->height > 0)
    target = rect;
  return std::move(*this);
}

// Covers the end point and, for a drag, its start. An instruction read from JSON has not been
// through make, so its points are first checked here.
Result<void> CursorOverlayInstruction::validate() const {
  VOK_TRY(point_in_bounds(destination));
  if (drag_from) VOK_TRY(point_in_bounds(*drag_from));
  return {};
}

const std::string& CursorOverlayControl::session_id() const {
  // The visitor compiles only if every variant has a session id. The reference points into this
  // control and lasts no longer than it does.
  return std::visit([](const auto& k) -> const std::string& { return k.session_id; }, kind);
}

const std::optional<std::string>& CursorOverlayControl::agent_id() const {
  // The function returns a reference, so the empty value needs static storage; a local one would
  // be gone on return.
  static const std::optional<std::string> none;
  return std::visit(
      [](const auto& k) -> const std::optional<std::string>& {
        // Decided at compile time for each variant. A new variant without an agent id needs no
        // change here, and it reads as having none.
        if constexpr (requires { k.agent_id; })
          return k.agent_id;
        else
          return none;
      },
      kind);
}

std::string_view CursorOverlayControl::action() const {
  return kControl.tag(kind);
}

// Ids are checked first, then what the variant carries. Hide, Show and Disable have nothing beyond
// ids, so they end at the last return.
Result<void> CursorOverlayControl::validate() const {
  // The session id's own message is not passed on.
  if (!session::validate_session_id(session_id()))
    return std::unexpected(invalid("Invalid cursor overlay session id"));
  // A missing agent id is valid; one that is present must pass, even when it is an empty string
  // handed to the id check.
  if (const auto& agent = agent_id(); agent && !session::validate_agent_id(*agent))
    return std::unexpected(invalid("Invalid cursor overlay agent id"));
  if (const auto* enable = std::get_if<Enable>(&kind))
    return style_and_motion(enable->style, enable->motion);
  if (const auto* present = std::get_if<Present>(&kind)) {
    // The instruction is checked before style and motion, so a bad point is the error reported
    // when several parts are wrong.
    VOK_TRY(present->instruction.validate());
    return style_and_motion(present->style, present->motion);
  }
  return {};
}

}  // namespace drovik_core
