// The title and the buttons of an approval shown to the person: `approval_title` and
// `approval_choices`, pure functions of one approval request, used wherever an approval is
// shown (a running turn's approval event, a task's kept question, the work views, "Waiting
// for you"). The one-line wording of the pending action itself is Labels::approval_line.
//
// JSON of a Choice, keys in this order: "label", "decision" ("allow_once", "allow_session",
// "allow_always", "deny"), "hint" (left out when none). Reading: "label" and "decision"
// required, "hint" missing or null for none, unknown keys skipped, a repeated key refused;
// the array [label, decision, hint] is read too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_runtime/approval/decision.hpp"

namespace vok_runtime::approval {
struct ApprovalRequest;
}  // namespace vok_runtime::approval

namespace vok_turn::approval {

using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

// One button: its text, the answer pressing it gives and an optional line under it.
struct Choice {
  std::string label;
  ApprovalDecision decision = ApprovalDecision::Deny;
  std::optional<std::string> hint;

  friend bool operator==(const Choice&, const Choice&) = default;
};
VOK_JSON_CODEC(Choice);

// The title line: a cut-short call asks to do it again; a capability request says who
// needs it; otherwise "{who} wants to{ use your computer}:".
std::string approval_title(const ApprovalRequest& request);

// The buttons, main action first: two for a capability request, a cut-short call, the
// computer and a call asked each time; four otherwise.
std::vector<Choice> approval_choices(const ApprovalRequest& request);

// The words naming what a session or lasting grant would cover when that is narrower than
// the whole class: "this command" for a class "process.start:{command}"; none otherwise.
std::optional<std::string> grant_scope(const ApprovalRequest& request);

}  // namespace vok_turn::approval
