// One approval question an automation run puts to the person (`RunQuestion`): an action
// question (an agent inside a step wants to run a tool action that needs approval; the
// runtime's request is kept as `action`), or a step question (the run reached an approval
// step; it shows the text and files bound to the step, which pass on as the step's output once
// approved). The answer, "allow_once" or "deny", is stored in `decision`, once.
//
// The id is "aq-" and the 32 hex digits of a random UUID. The digest fingerprints exactly what
// is approved: "v1:" and the BLAKE3 hex of the compact JSON [revision digest, step id,
// subject], the subject being the approval request (action question) or the output made of
// `detail` and `files` (step question; the same bytes as output.hpp's approval digest).
//
// JSON: the seven keys always, in declared order (`decision` and `action` null when none,
// `files` [] when empty); read with id, title, detail and digest required, decision and action
// null or missing, files missing as [] (null fails), unknown keys skipped; the array form holds
// at least the first five values and at most seven.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/automation/output.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_orchestrate::automation {

struct RunQuestion {
  std::string id{};
  std::string title{};
  std::string detail{};
  std::string digest{};
  std::optional<vok_runtime::approval::ApprovalDecision> decision{};
  std::optional<vok_runtime::approval::ApprovalRequest> action{};
  std::vector<record::ArtifactRef> files{};

  friend bool operator==(const RunQuestion&, const RunQuestion&) = default;

  // A new question about an action of step `step`, titled by the request's preview and
  // detailed by its summary.
  static Result<RunQuestion> for_action(std::string_view revision_digest, std::string_view step,
                                        vok_runtime::approval::ApprovalRequest request);
  // A new question of approval step `step`, showing its bound input.
  static Result<RunQuestion> for_step(std::string_view revision_digest, std::string_view step,
                                      std::string title, Output shown);
  // The digest of what the question holds now, for step `step` of a run of the revision whose
  // digest is `revision_digest`; it differs from `digest` once the question was changed.
  Result<std::string> computed_digest(std::string_view revision_digest,
                                      std::string_view step) const;
};
VOK_JSON_CODEC(RunQuestion);

// "aq-" and the 32 hex digits of a new random UUID.
std::string new_question_id();

}  // namespace vok_orchestrate::automation
