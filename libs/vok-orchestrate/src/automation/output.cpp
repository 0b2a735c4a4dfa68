// Step outputs and the approval digest (see output.hpp).
#include "vok_orchestrate/automation/output.hpp"

#include "digest.hpp"
#include "vok_core/json/record.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

constexpr auto kAutoOutput = json::record<Output>(
    "struct Output", json::field("text", &Output::text), json::field("files", &Output::files));

}  // namespace

VOK_JSON_CODEC_FROM(Output, kAutoOutput)

Result<std::string> approval_digest(std::string_view revision_digest, std::string_view step,
                                    const Output& output) {
  return detail::digest("v1:", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(revision_digest));
    VOK_TRY(w.string(step));
    VOK_TRY(json::write(w, output));
    return w.end_array();
  });
}

}  // namespace vok_orchestrate::automation
