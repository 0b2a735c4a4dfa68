// Shared styles, style slots and the scalar style map: their codecs.
#include "vok_design/model/style.hpp"

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// Only the form is settled here. Ranges, color texts and the targets of references are left to
// validate_style, because a single style cannot see the style map or the assets it names.
constexpr auto kStyleTable = json::tagged<decltype(Style::value)>(
    "internally tagged enum Style", "kind",
    json::variant<Style::Color>(
        "color", json::record<Style::Color>("struct variant Style::Color", detail::kClosed,
                                            json::field("light", &Style::Color::light),
                                            json::field("dark", &Style::Color::dark))),
    json::variant<Style::Spacing>(
        "spacing", json::record<Style::Spacing>("struct variant Style::Spacing", detail::kClosed,
                                                json::field("value", &Style::Spacing::value))),
    json::variant<Style::Radius>(
        "radius", json::record<Style::Radius>("struct variant Style::Radius", detail::kClosed,
                                              json::field("value", &Style::Radius::value))),
    json::variant<Style::Text>(
        "text", json::record<Style::Text>("struct variant Style::Text", detail::kClosed,
                                          json::field("font_asset_id", &Style::Text::font_asset_id),
                                          json::field("size", &Style::Text::size),
                                          json::field("weight", &Style::Text::weight),
                                          json::field("line_height", &Style::Text::line_height))),
    json::variant<Style::Reference>(
        "reference",
        json::record<Style::Reference>("struct variant Style::Reference", detail::kClosed,
                                       json::field("style_id", &Style::Reference::style_id))));

// The slot as a record per variant: the four without an index ignore other keys.
struct SlotUnit {
  friend bool operator==(const SlotUnit&, const SlotUnit&) = default;
};
// Serves as a marker as well as storage: slot_of and json_read ask whether an alternative derives
// from this type to learn whether it has an index.
struct SlotIndexed {
  std::uint8_t index = 0;
  friend bool operator==(const SlotIndexed&, const SlotIndexed&) = default;
};
// The types are distinct even where their content is equal, because the table's rows are found by
// type. Their order in SlotVariant must stay that of the StyleSlot::Kind enumerators, since
// json_read turns the variant's position straight into a Kind.
struct SlotFill : SlotUnit {};
struct SlotTextColor : SlotUnit {};
struct SlotStroke : SlotUnit {};
struct SlotTypography : SlotUnit {};
struct SlotGradientStop : SlotIndexed {};
struct SlotShadow : SlotIndexed {};
using SlotVariant =
    std::variant<SlotFill, SlotTextColor, SlotStroke, SlotTypography, SlotGradientStop, SlotShadow>;

// The casts in the two indexed rows are needed because &SlotIndexed::index has the type of a
// member of the base, while each record is declared over the derived slot.
constexpr auto kSlotTable = json::tagged<SlotVariant>(
    "internally tagged enum StyleSlot", "kind",
    json::variant<SlotFill>("fill", json::record<SlotFill>("struct variant StyleSlot::Fill")),
    json::variant<SlotTextColor>(
        "text_color", json::record<SlotTextColor>("struct variant StyleSlot::TextColor")),
    json::variant<SlotStroke>("stroke",
                              json::record<SlotStroke>("struct variant StyleSlot::Stroke")),
    json::variant<SlotTypography>(
        "typography", json::record<SlotTypography>("struct variant StyleSlot::Typography")),
    json::variant<SlotGradientStop>(
        "gradient_stop",
        json::record<SlotGradientStop>(
            "struct variant StyleSlot::GradientStop", detail::kClosed,
            json::field("index", static_cast<std::uint8_t SlotGradientStop::*>(&SlotIndexed::index))
                .with_codec<detail::U8>())),
    json::variant<SlotShadow>(
        "shadow",
        json::record<SlotShadow>(
            "struct variant StyleSlot::Shadow", detail::kClosed,
            json::field("index", static_cast<std::uint8_t SlotShadow::*>(&SlotIndexed::index))
                .with_codec<detail::U8>())));

// Builds the alternative at position I. The if constexpr drops the assignment for slots without an
// index member, which would not compile otherwise: slot_of<4>(3) gives a SlotGradientStop with
// index 3, while slot_of<0>(0) gives a plain SlotFill.
template <std::size_t I>
SlotVariant slot_of(std::uint8_t index) {
  std::variant_alternative_t<I, SlotVariant> alt{};
  if constexpr (std::is_base_of_v<SlotIndexed, decltype(alt)>) alt.index = index;
  return SlotVariant(std::in_place_index<I>, alt);
}

SlotVariant to_variant(const StyleSlot& s) {
  switch (s.kind) {
    case StyleSlot::Kind::fill:
      return slot_of<0>(0);
    case StyleSlot::Kind::text_color:
      return slot_of<1>(0);
    case StyleSlot::Kind::stroke:
      return slot_of<2>(0);
    case StyleSlot::Kind::typography:
      return slot_of<3>(0);
    case StyleSlot::Kind::gradient_stop:
      return slot_of<4>(s.index);
    case StyleSlot::Kind::shadow:
      // Leaves the switch for the shared return below, so that the function returns a value on
      // every path.
      break;
  }
  return slot_of<5>(s.index);
}

// One list serves both directions: text() gives the member name when a ScalarStyles map is
// written, lookup() finds the slot when it is read.
constexpr auto kScalarSlots =
    json::vocabulary<ScalarStyleSlot>({{"radius", ScalarStyleSlot::radius},
                                       {"gap", ScalarStyleSlot::gap},
                                       {"padding_top", ScalarStyleSlot::padding_top},
                                       {"padding_right", ScalarStyleSlot::padding_right},
                                       {"padding_bottom", ScalarStyleSlot::padding_bottom},
                                       {"padding_left", ScalarStyleSlot::padding_left}});

}  // namespace

json::Status json_write(json::Writer& w, const Style& v) {
  return kStyleTable.write(w, v.value);
}
json::Status json_read(const json::In& in, Style& out) {
  return kStyleTable.read(in, out.value);
}

json::Status json_write(json::Writer& w, const StyleSlot& v) {
  // An index left in a slot that has none is dropped by to_variant, so it does not reach the
  // output.
  return kSlotTable.write(w, to_variant(v));
}
json::Status json_read(const json::In& in, StyleSlot& out) {
  // The table fills a local first, so out keeps its old value when the read fails.
  SlotVariant read;
  VOK_TRY(kSlotTable.read(in, read));
  // Relies on SlotVariant listing its alternatives in Kind's order: position 4 is gradient_stop,
  // position 5 is shadow.
  out.kind = static_cast<StyleSlot::Kind>(read.index());
  // Slots without an index get 0, which overwrites whatever index out held before.
  out.index = std::visit(
      [](const auto& alt) -> std::uint8_t {
        if constexpr (std::is_base_of_v<SlotIndexed, std::decay_t<decltype(alt)>>) return alt.index;
        return 0;
      },
      read);
  return {};
}

VOK_JSON_CODEC_FROM(ScalarStyleSlot, kScalarSlots)

json::Status json_write(json::Writer& w, const ScalarStyles& v) {
  VOK_TRY(w.begin_object());
  for (const auto& [slot, style_id] : v.entries) {
    VOK_TRY(w.key(kScalarSlots.text(slot)));
    VOK_TRY(w.string(style_id));
  }
  return w.end_object();
}

// Entries are cleared once the input is known to be an object. If a later member fails, the ones
// read before it remain in out, so a caller must not use out after an error.
json::Status json_read(const json::In& in, ScalarStyles& out) {
  if (in.kind() != json::Kind::object) return std::unexpected(json::invalid_type(in, "a map"));
  out.entries.clear();
  return in.each([&](const json::In& member) -> json::Status {
    ScalarStyleSlot slot{};
    // The member name is the slot itself, so a name outside the vocabulary ends the read with an
    // error.
    VOK_TRY(kScalarSlots.lookup(member.key(), slot));
    std::string style_id;
    VOK_TRY(json::read(member, style_id));
    // If a member name comes twice, the later one wins: gap given as "a" and then as "b" leaves
    // "b".
    out.entries.insert_or_assign(slot, std::move(style_id));
    return {};
  });
}

}  // namespace vok_design::model
