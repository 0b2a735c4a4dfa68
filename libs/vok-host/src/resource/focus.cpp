// The "focus" kind: what the person looks at in a chat's page, checked (validate_focus) and
// kept in the chat's focus slot for its next turn.
#include "resource/focus.hpp"

#include <array>
#include <cmath>

#include "conversations.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/conv.hpp"

namespace vok_host::resource {

namespace {

constexpr std::size_t kFocusBytes = 16384;
constexpr std::size_t kSelectionBytes = 2048;
constexpr std::size_t kLabelChars = 120;
constexpr std::size_t kCoordinates = 6;
constexpr std::size_t kProperties = 16;
constexpr std::size_t kPropertyNameChars = 64;
constexpr std::size_t kPropertyTextChars = 256;

// Unicode scalar values of valid UTF-8 text: every byte that does not continue a character.
std::size_t chars_of(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool finite_number(const Value& v) {
  return v.is_number() && (!v.is_number_float() || std::isfinite(v.get<double>()));
}

Status check_mark(const std::string& name, const Value& value) {
  if (name == "id" || name == "label" || name == "units" || name == "geometry_type" ||
      name == "measured_from") {
    if (!value.is_string() || chars_of(value.get_ref<const std::string&>()) > kLabelChars)
      return fail("invalid file selection label");
    return {};
  }
  if (name == "count" || name == "distance" || name == "triangle") {
    // Negative zero is not below zero.
    if (!finite_number(value) || value.get<double>() < 0) return fail("invalid selection number");
    return {};
  }
  if (name == "bounds" || name == "points") {
    if (!value.is_array() || value.size() > kCoordinates ||
        !std::ranges::all_of(value, finite_number))
      return fail("invalid selection coordinates");
    return {};
  }
  if (name == "properties") {
    if (!value.is_object()) return fail("invalid selection properties");
    if (value.size() > kProperties) return fail("file selection exceeds 16 properties");
    for (const auto& [key, property] : value.items()) {
      const bool plain = property.is_null() || property.is_boolean() || property.is_number() ||
                         (property.is_string() &&
                          chars_of(property.get_ref<const std::string&>()) <= kPropertyTextChars);
      if (chars_of(key) > kPropertyNameChars || !plain) return fail("invalid selection property");
    }
    return {};
  }
  return fail("unsupported file selection field");
}

std::size_t compact_size(const auto& record) {
  const auto text = vok_core::json::to_text(record);
  return text ? text->size() : 0;
}

// The chat's focus: required, null clears it.
struct FocusInput {
  std::optional<Value> focus;
};
constexpr auto kFocusInput = params::record<FocusInput>(params::field("focus", &FocusInput::focus));

Result<Value> focus_kind(const Context& x, const Call& call, const FocusInput& input,
                         const CancelToken& cancel) {
  const SharedConv conv =
      VOK_TRY(x.conversations.chat_conv(call.ref.location.session, std::nullopt, true, cancel));
  if (!input.focus) return fail("focus is required");
  const Value& given = *input.focus;
  std::optional<vok_core::Focus> focus;
  if (!given.is_null()) {
    auto read = vok_core::json::from_value<vok_core::Focus>(given);
    if (!read) return fail(read.error().message());
    VOK_TRY(validate_focus(*read));
    focus = std::move(*read);
  }
  conv->set_focus(PendingFocus(std::move(focus)));
  return Value::object();
}

}  // namespace

Status validate_focus(const vok_core::Focus& focus) {
  if (compact_size(focus) > kFocusBytes) return fail("focus exceeds 16 KiB");
  if (!focus.surface || (focus.surface->kind_tag != "map" && focus.surface->kind_tag != "model"))
    return {};
  if (!focus.selection) return {};
  const vok_core::Selection& selection = *focus.selection;
  if (compact_size(selection) > kSelectionBytes) return fail("file selection exceeds 2 KiB");
  for (const auto& [name, value] : selection.marks) VOK_TRY(check_mark(name, value));
  if (selection.text || selection.line) return fail("file selection must use bounded fields");
  return {};
}

std::span<const KindRow> focus_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Focus)
          .device()
          .by(inputs::reads<kFocusInput, &focus_kind>)
          .returns(answers::shape<answers::kDone>),
  });
  return kRows;
}

}  // namespace vok_host::resource
