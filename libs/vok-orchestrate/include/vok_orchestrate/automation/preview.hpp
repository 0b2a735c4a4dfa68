// The two previews the editor asks for while an automation is edited. They are answers,
// built, written once and dropped: never stored, hashed or read back.
//
// `Preview` of a draft: the digest of the draft as validation leaves it, its (normalised)
// trigger, and for a schedule trigger its next starts (`Occurrence`: the instant and the rule's
// label of it): at most three, one for a rule that runs once, none for other triggers.
// `InputPreview` of webhook inputs: the revision they were checked against, the inputs as
// given (in name order), and every input binding of the revision's steps
// (`InputPreviewBinding`: step, input, port), in step order and binding order.
//
// JSON: every key always, in declared order, empty lists as [].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/schedule/when.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/automation/input_value.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::automation {

struct Occurrence {
  std::uint64_t at_ms = 0;
  std::string label{};
  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};
VOK_JSON_CODEC(Occurrence);

struct Preview {
  std::string digest{};
  Trigger trigger{};
  std::vector<Occurrence> next{};
  friend bool operator==(const Preview&, const Preview&) = default;
};
VOK_JSON_CODEC(Preview);

struct InputPreviewBinding {
  std::string step{};
  std::string input{};
  Port port = Port::text;
  friend bool operator==(const InputPreviewBinding&, const InputPreviewBinding&) = default;
};
VOK_JSON_CODEC(InputPreviewBinding);

struct InputPreview {
  std::uint64_t revision = 0;
  Inputs inputs{};
  std::vector<InputPreviewBinding> bindings{};
  friend bool operator==(const InputPreview&, const InputPreview&) = default;
};
VOK_JSON_CODEC(InputPreview);

// The next starts of a rule after the calendar's now: up to three, each after the one before,
// one for a rule that runs once; fewer when the rule runs out.
std::vector<Occurrence> upcoming(const vok_core::schedule::When& rule,
                                 const vok_core::schedule::Calendar& calendar);

// The start preview of a draft: refused (`NotAllowed`) with the validation's message for a
// draft that does not pass.
Result<Preview> preview_draft(Draft draft, const vok_core::schedule::Calendar& calendar =
                                               vok_core::schedule::Calendar::system());

// Every input binding of a draft's steps, in order.
std::vector<InputPreviewBinding> input_bindings(const Draft& draft);

// The inputs a webhook body would give revision `revision` of `automation`, checked as a run
// would take them, with the bindings that read them; inside the caller's transaction of
// `project`. Refused with "the automation is unavailable", "the automation changed; review
// its current revision" (not the current revision), "input preview needs a webhook
// automation", the first of the draft's issues in the project, the inputs' own check, or "an
// input file is unavailable in this project".
Result<InputPreview> preview_inputs(vok_store::records::RecordTransaction& tx,
                                    std::string_view project, std::string_view automation,
                                    std::uint64_t revision, const Inputs& inputs);

}  // namespace vok_orchestrate::automation
