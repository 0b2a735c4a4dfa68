// What a draft cannot do in its project, found against the store: the draft's own issues
// (`Draft::validation_issues`), then for each step in order an issue "Responsible" / "Choose
// an available agent" when it is an agent step whose named agent has no record or is
// terminated, and an issue "Inputs" / "Choose an available project file" at the first of its
// bindings naming a stored artifact that is not there (one issue a step at most). Issues are
// results, not errors: the list is empty for a draft that can run here.
#pragma once

#include <string_view>
#include <vector>

#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::automation {

// Inside the caller's transaction; an agent record that does not read fails with `Json`.
Result<std::vector<ValidationIssue>> draft_issues(vok_store::records::RecordTransaction& tx,
                                                  std::string_view project, const Draft& draft);

}  // namespace vok_orchestrate::automation
