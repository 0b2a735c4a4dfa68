// Call previews for approval requests: clipping a text to one bounded line and rendering a
// call's first arguments.
#include "vok_runtime/approval/preview.hpp"

#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_store/scrub.hpp"

namespace vok_runtime::approval {

namespace {

// Renders a tool call as one short text and makes scrubbed copies of approval requests. scrubbed()
// goes back through preview_call() when it had to change the input, so that preview and input show
// the same call.
constexpr std::size_t kPreviewArguments = 4;
constexpr std::size_t kPreviewValueChars = 48;
constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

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
        // Other values are dumped as JSON and then clipped, so a long array can end in the middle;
        // the preview is for reading, not for parsing.
        out += clip(vok_core::json::dump(*it), kPreviewValueChars);
      }
    }
    // With five arguments the first four are written, followed by an ellipsis.
    if (input.size() > kPreviewArguments) {
      out += ", ";
      out += kEllipsis;
    }
  }
  out += ')';
  return out;
}

ApprovalRequest scrubbed(const ApprovalRequest& request) {
  namespace scrub = vok_store::scrub;
  ApprovalRequest out = request;
  if (scrub::any_needs_scrub(*out.input)) {
    scrub::scrub_all(*out.input);
    out.preview = preview_call(out.action, *out.input);
  } else {
    // The input needed no change, but the preview is a text of its own and is scrubbed as it
    // stands.
    out.preview = scrub::scrub(out.preview);
  }
  out.summary = scrub::scrub(out.summary);
  out.grant_class = scrub::scrub(out.grant_class);
  if (out.target) out.target = scrub::scrub(*out.target);
  return out;
}

}  // namespace vok_runtime::approval
