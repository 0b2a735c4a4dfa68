// Colors, gradient stops and paints: their codecs.
#include "vok_design/model/paint.hpp"

#include <array>

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// Gives colors, gradient stops and paints their JSON forms. A paint keeps its fields beside
// `kind`, while a color puts one string under `value`, so a solid paint nests as
// {"kind":"solid","color":{"kind":"style","value":"s1"}}. These names stand for ColorValue::Kind
// by position, 0 and 1, in both writer and reader.
constexpr std::array<std::string_view, 2> kColorNames{"literal", "style"};

constexpr auto kStopTable = json::record<GradientStop>(
    "struct GradientStop", detail::kClosed, json::field("position", &GradientStop::position),
    json::field("color", &GradientStop::color));

constexpr auto kPaintTable = json::tagged<decltype(Paint::value)>(
    "internally tagged enum Paint", "kind",
    json::variant<Paint::Solid>(
        "solid", json::record<Paint::Solid>("struct variant Paint::Solid", detail::kClosed,
                                            json::field("color", &Paint::Solid::color))),
    json::variant<Paint::LinearGradient>(
        "linear_gradient",
        json::record<Paint::LinearGradient>("struct variant Paint::LinearGradient", detail::kClosed,
                                            json::field("angle", &Paint::LinearGradient::angle),
                                            json::field("stops", &Paint::LinearGradient::stops))));

}  // namespace

json::Status json_write(json::Writer& w, const ColorValue& v) {
  VOK_TRY(w.begin_object());
  VOK_TRY(w.key("kind"));
  // The index is not checked, so v.kind must be one of the two named kinds.
  VOK_TRY(w.string(kColorNames[static_cast<std::size_t>(v.kind)]));
  VOK_TRY(w.key("value"));
  VOK_TRY(w.string(v.value));
  return w.end_object();
}

json::Status json_read(const json::In& in, ColorValue& out) {
  return detail::read_adjacent(in, "adjacently tagged enum ColorValue", kColorNames,
                               {.loose = true, .empty_unit_in_content = true},
                               [&](std::size_t which, const json::In* content) -> json::Status {
                                 // The kind is stored before the value is read, so after a failure
                                 // `out` may pair the new kind with its old value; use it only
                                 // when the status is good.
                                 out.kind = static_cast<ColorValue::Kind>(which);
                                 if (content == nullptr)
                                   return std::unexpected(json::missing_field("value"));
                                 // Both kinds keep their text in the same string, so no switch is
                                 // needed. What the string says is not examined here.
                                 return json::read(*content, out.value);
                               });
}

VOK_JSON_CODEC_FROM(GradientStop, kStopTable)

json::Status json_write(json::Writer& w, const Paint& v) {
  return kPaintTable.write(w, v.value);
}
json::Status json_read(const json::In& in, Paint& out) {
  return kPaintTable.read(in, out.value);
}

}  // namespace vok_design::model
