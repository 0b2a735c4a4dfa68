// Call previews for approval requests: clipping a text to one bounded line and rendering a
// call's first arguments.
#include "vok_runtime/approval/preview.hpp"

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_runtime::approval {

namespace {

constexpr std::size_t kPreviewArguments = 4;
constexpr std::size_t kPreviewValueChars = 48;
constexpr std::string_view kLineFeedMark = "\u23CE";
constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

std::string clip(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t n = 0; n < max && i < text.size(); ++n) {
    const vok_core::text::Decoded d = vok_core::text::decode_at(text, i);
    if (!d.valid)
      out += vok_core::text::kReplacementUtf8;
    else if (d.value == U'\n')
      out += kLineFeedMark;
    else
      out += text.substr(i, d.length);
    i += d.length;
  }
  if (i < text.size()) out += kEllipsis;
  return out;
}

std::string preview_call(std::string_view action, const vok_core::json::Value& input) {
  std::string out(action);
  out += '(';
  if (input.is_object()) {
    std::size_t shown = 0;
    for (auto it = input.begin(); it != input.end() && shown < kPreviewArguments; ++it, ++shown) {
      if (shown) out += ", ";
      out += it.key();
      out += '=';
      if (it->is_string()) {
        out += '"';
        out += clip(it->get_ref<const std::string&>(), kPreviewValueChars);
        out += '"';
      } else {
        out += clip(vok_core::json::dump(*it), kPreviewValueChars);
      }
    }
    if (input.size() > kPreviewArguments) {
      out += ", ";
      out += kEllipsis;
    }
  }
  out += ')';
  return out;
}

}  // namespace vok_runtime::approval
