// Step outputs and the approval digest (see output.hpp).
#include "vok_orchestrate/automation/output.hpp"

#include "digest.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/records.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

VOK_JSON_CODEC_FROM(Output, records::kOutput)

Result<std::string> approval_digest(std::string_view revision_digest, std::string_view step,
                                    const Output& output) {
  // Covers the revision digest, the step and its output, in that order. The same output under
  // another revision or step gives another digest, and so does changed output, which ties an
  // approval to exactly what was shown.
  return detail::digest("v1:", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(revision_digest));
    VOK_TRY(w.string(step));
    VOK_TRY(json::write(w, output));
    return w.end_array();
  });
}

}  // namespace vok_orchestrate::automation
