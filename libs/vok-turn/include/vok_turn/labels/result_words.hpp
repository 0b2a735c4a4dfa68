// ResultWords: the labeler that says the results of the system's own tools in a person's
// words where the built-in result lines give the tool's text as it is. A memory suggestion
// ("id=…, state=active, …") reads "Remembered it for this project", else "Suggested a note to
// remember; it waits for your review"; a files.list of several entries names up to eight of
// them ("a, b and 3 more"); a successful answer that is a compact record of two or more facts
// ("ready=true, version=3.2") reads "Done" (the facts are for the model and stay in the call's
// details); and a line in the tool layer's code words loses them: "invalid input for `a.b`:
// why (x.y)" reads "Not done: why", "nothing matches `x`." reads "Nothing offers x yet", and
// the desktop's "No unique focused native window" asks which window to use. It answers nothing
// for code.run, the process tools and the other files tools, whose built-in lines stand, nor
// for a text none of these forms fits. No running labels, no approval lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_turn/labels/labels.hpp"

namespace vok_turn::labels {

class ResultWords final : public ToolLabeler {
 public:
  std::optional<std::string> call(std::string_view action, const Value& input) const override;
  std::optional<std::string> result(std::string_view action, bool ok,
                                    std::string_view text) const override;
  std::optional<std::string> approval(const ApprovalRequest& request) const override;
};

}  // namespace vok_turn::labels
