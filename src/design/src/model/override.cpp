// Instance overrides and their values: codecs and the property key.
#include "vok_design/model/override.hpp"

#include <array>

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// Writes and reads instance overrides, whose values are a `kind` name with a `value` beside it,
// and derives the property an override sets. The position in this list ties the parts together:
// the writer indexes it with the variant's index, the reader switches on the matched position, and
// property() casts the same index to an enumerator. Swapping two names here would write a text
// override as an asset one.
constexpr std::array<std::string_view, 4> kOverrideNames{"text", "asset", "visible", "style"};

// This is the `value` of a style override, the one kind whose value is an object and not a bare
// string or boolean.
constexpr auto kStyleBindingTable =
    json::record<OverrideValue::Style>("struct variant OverrideValue::Style", detail::kOpenObject,
                                       json::field("slot", &OverrideValue::Style::slot),
                                       json::field("style_id", &OverrideValue::Style::style_id));

constexpr auto kInstanceOverrideTable = json::record<InstanceOverride>(
    "struct InstanceOverride", detail::kClosedObject,
    json::field("instance_chain", &InstanceOverride::instance_chain),
    json::field("definition_node_id", &InstanceOverride::definition_node_id),
    json::field("value", &InstanceOverride::value));

}  // namespace

json::Status json_write(json::Writer& w, const OverrideValue& v) {
  VOK_TRY(w.begin_object());
  VOK_TRY(w.key("kind"));
  VOK_TRY(w.string(kOverrideNames[v.value.index()]));
  VOK_TRY(w.key("value"));
  // A variant holds one alternative, so just one of these four tests writes, as in
  // {"kind":"visible","value":false}. A new alternative needs a line here, or the `value` key is
  // left with nothing after it.
  if (const auto* t = std::get_if<OverrideValue::Text>(&v.value)) VOK_TRY(w.string(t->text));
  if (const auto* a = std::get_if<OverrideValue::Asset>(&v.value)) VOK_TRY(w.string(a->asset_id));
  if (const auto* b = std::get_if<OverrideValue::Visible>(&v.value)) VOK_TRY(w.boolean(b->visible));
  if (const auto* s = std::get_if<OverrideValue::Style>(&v.value))
    VOK_TRY(kStyleBindingTable.write(w, *s));
  return w.end_object();
}

json::Status json_read(const json::In& in, OverrideValue& out) {
  return detail::read_adjacent(in, "adjacently tagged enum OverrideValue", kOverrideNames,
                               {.held_as_content = true},
                               [&](std::size_t which, const json::In* content) -> json::Status {
                                 // No kind has a default value, so a missing `value` fails for all
                                 // four before the switch dereferences the pointer.
                                 if (content == nullptr)
                                   return std::unexpected(json::missing_field("value"));
                                 switch (which) {
                                   case 0: {
                                     // Each case reads into a local and assigns last, so a failed
                                     // read leaves out.value as it was.
                                     OverrideValue::Text t;
                                     VOK_TRY(json::read(*content, t.text));
                                     out.value = std::move(t);
                                     return {};
                                   }
                                   case 1: {
                                     OverrideValue::Asset a;
                                     VOK_TRY(json::read(*content, a.asset_id));
                                     out.value = std::move(a);
                                     return {};
                                   }
                                   case 2: {
                                     OverrideValue::Visible b;
                                     VOK_TRY(json::read(*content, b.visible));
                                     out.value = b;
                                     return {};
                                   }
                                   // Position 3, style, lands here. A fifth name would too, and be
                                   // read as a style, until it gets a case of its own.
                                   default: {
                                     OverrideValue::Style s;
                                     VOK_TRY(kStyleBindingTable.read(*content, s));
                                     out.value = std::move(s);
                                     return {};
                                   }
                                 }
                               });
}

OverrideProperty property(const OverrideValue& v) {
  OverrideProperty p;
  p.kind = static_cast<OverrideProperty::Kind>(v.value.index());
  // Only a style override has a slot, so setting two slots gives two different properties; for the
  // other kinds slot keeps its default.
  if (const auto* s = std::get_if<OverrideValue::Style>(&v.value)) p.slot = s->slot;
  return p;
}

VOK_JSON_CODEC_FROM(InstanceOverride, kInstanceOverrideTable)

}  // namespace vok_design::model
