// Run questions: their codec, ids and digests (see run_question.hpp).
#include "vok_orchestrate/automation/run_question.hpp"

#include <algorithm>

#include "digest.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/records.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

// Builds the questions a run puts to a person, either about an action or about a step's output,
// and binds each to a revision and step by a digest. Both builders fill the question first and
// compute the digest last, since computed_digest reads the filled fields.
VOK_JSON_CODEC_FROM(RunQuestion, records::kRunQuestion)

std::string new_question_id() {
  std::string uuid = vok_core::ids::random_uuid();
  std::erase(uuid, '-');
  return "aq-" + uuid;
}

Result<std::string> RunQuestion::computed_digest(std::string_view revision_digest,
                                                 std::string_view step) const {
  // A question without an action is identified by its text and files, the output it shows.
  if (!action) return approval_digest(revision_digest, step, Output{detail, files});
  // Only the action itself is hashed with the revision and step. Id, title and decision stay out
  // of both forms, so recording an answer leaves the digest unchanged.
  return detail::digest("v1:", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(revision_digest));
    VOK_TRY(w.string(step));
    VOK_TRY(json::write(w, *action));
    return w.end_array();
  });
}

Result<RunQuestion> RunQuestion::for_action(std::string_view revision_digest, std::string_view step,
                                            vok_runtime::approval::ApprovalRequest request) {
  // Braced initializers run in order, so the preview and summary are copied before the request is
  // moved into the action.
  RunQuestion q{.id = new_question_id(),
                .title = request.preview,
                .detail = request.summary,
                .digest = {},
                .decision = std::nullopt,
                .action = std::move(request),
                .files = {}};
  q.digest = VOK_TRY(q.computed_digest(revision_digest, step));
  return q;
}

Result<RunQuestion> RunQuestion::for_step(std::string_view revision_digest, std::string_view step,
                                          std::string title, Output shown) {
  RunQuestion q{.id = new_question_id(),
                .title = std::move(title),
                .detail = std::move(shown.text),
                .digest = {},
                .decision = std::nullopt,
                .action = std::nullopt,
                .files = std::move(shown.files)};
  q.digest = VOK_TRY(q.computed_digest(revision_digest, step));
  return q;
}

}  // namespace vok_orchestrate::automation
