// Strokes, shadows and appearances: their codecs.
#include "vok_design/model/appearance.hpp"

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// The quoted names are the JSON keys, separate from the C++ members: renaming a member leaves the
// stored form alone, changing a string does not.
constexpr auto kStrokeTable =
    json::record<Stroke>("struct Stroke", detail::kClosed, json::field("color", &Stroke::color),
                         json::field("width", &Stroke::width));

constexpr auto kShadowTable = json::record<Shadow>(
    "struct Shadow", detail::kClosed, json::field("color", &Shadow::color),
    json::field("x", &Shadow::x), json::field("y", &Shadow::y), json::field("blur", &Shadow::blur),
    json::field("spread", &Shadow::spread));

// A member added to Appearance takes part in the codec only once it has a field here.
constexpr auto kAppearanceTable = json::record<Appearance>(
    "struct Appearance", detail::kClosed, json::field("fill", &Appearance::fill),
    json::field("text_color", &Appearance::text_color), json::field("stroke", &Appearance::stroke),
    json::field("radius", &Appearance::radius), json::field("opacity", &Appearance::opacity),
    json::field("shadows", &Appearance::shadows), json::field("clip", &Appearance::clip),
    json::field("text_style", &Appearance::text_style));

}  // namespace

// These stand outside the unnamed namespace, so the codecs belong to the model while the tables
// stay private to this file.
VOK_JSON_CODEC_FROM(Stroke, kStrokeTable)
VOK_JSON_CODEC_FROM(Shadow, kShadowTable)
VOK_JSON_CODEC_FROM(Appearance, kAppearanceTable)

}  // namespace vok_design::model
