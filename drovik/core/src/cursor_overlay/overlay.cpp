// The overlay records' JSON forms.
#include "drovik_core/cursor_overlay/overlay.hpp"

#include "vok_core/json/record.hpp"

namespace drovik_core {

namespace json = vok_core::json;

namespace {

constexpr auto kPhases = json::vocabulary<CursorPhase>({
    {"travel", CursorPhase::travel},
    {"drag", CursorPhase::drag},
    {"effect", CursorPhase::effect},
});

}  // namespace

json::Status json_write(json::Writer& w, const CursorPhase& v) {
  return kPhases.write(w, v);
}
json::Status json_read(const json::In& in, CursorPhase& v) {
  return kPhases.read(in, v);
}

namespace {

constexpr auto kConfig = json::record<CursorOverlayConfig>(
    "struct CursorOverlayConfig",
    json::field("enabled", &CursorOverlayConfig::enabled).or_default(),
    json::field("label", &CursorOverlayConfig::label).or_default(),
    json::field("max_words", &CursorOverlayConfig::max_words).or_default(),
    json::field("style", &CursorOverlayConfig::style).or_default(),
    json::field("multi_agent", &CursorOverlayConfig::multi_agent).or_default(),
    json::field("motion", &CursorOverlayConfig::motion).or_default());

constexpr auto kInstruction = json::record<CursorOverlayInstruction>(
    "struct CursorOverlayInstruction",
    json::field("destination", &CursorOverlayInstruction::destination),
    json::field("drag_from", &CursorOverlayInstruction::drag_from),
    json::field("label", &CursorOverlayInstruction::label),
    json::field("click", &CursorOverlayInstruction::click),
    json::field("target", &CursorOverlayInstruction::target),
    json::field("phase", &CursorOverlayInstruction::phase),
    json::field("pointer", &CursorOverlayInstruction::pointer));

}  // namespace

VOK_JSON_CODEC_FROM(CursorOverlayConfig, kConfig)
VOK_JSON_CODEC_FROM(CursorOverlayInstruction, kInstruction)

}  // namespace drovik_core
