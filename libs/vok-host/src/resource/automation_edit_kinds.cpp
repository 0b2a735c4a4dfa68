// The automation editor's kinds: "automation_save" (a draft saved as the next revision, or
// with "cancel": true the save withdrawn, answered {"saved": the receipt or null}),
// "automation_layout" (the canvas stored as the version after "expected"),
// "automation_preview" (a draft's digest, trigger and next starts) and "automation_validate"
// ({"can_save","issues","activation_issues"}) and "automation_preview_inputs" (the inputs a
// webhook body would give a revision, with the bindings that read them). Records in the input (the
// draft, the adoption of an older schedule, the layout) are read whole, and a value that does not
// read is refused with the reader's words; the orchestrator decides the rest and its refusals are
// answered with its words. A paired device edits as the page does: a saved revision does not run
// until the owner activates it.
#include <array>

#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "resource/orchestrated.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_host/answers.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/automation/input_value.hpp"
#include "vok_orchestrate/automation/layout.hpp"
#include "vok_orchestrate/automation/preview.hpp"
#include "vok_orchestrate/automation/records.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/save.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_host::resource {

namespace {

namespace automation = vok_orchestrate::automation;

template <class T>
Result<T> edit_answer(vok_orchestrate::Result<T> got) {
  if (!got) return fail(got.error().message());
  return std::move(*got);
}

template <class T>
Result<T> edit_read(const Value& value) {
  auto read = vok_core::json::from_value<T>(value);
  if (!read) return fail(read.error().message());
  return std::move(*read);
}

// "automation_save": the request key, the automation (none: a new one), the revision it
// follows, the draft, an older schedule's adoption, and "cancel" to withdraw the save.
struct SaveInput {
  std::string request;
  std::optional<std::string> automation;
  std::optional<std::uint64_t> expected;
  Value draft;
  Value legacy;
  bool cancel = false;
};
constexpr auto kSaveInput = params::record<SaveInput>(
    params::field("request", &SaveInput::request),
    params::field("automation", &SaveInput::automation),
    params::field("expected", &SaveInput::expected), params::field("draft", &SaveInput::draft),
    params::field("legacy", &SaveInput::legacy), params::field("cancel", &SaveInput::cancel));

// The save request of the input, read in its order: request, automation, expected, draft,
// legacy (missing or null: no adoption).
Result<automation::SaveRequest> save_request(const SaveInput& input) {
  automation::SaveRequest request;
  request.request = input.request;
  if (input.automation) request.automation = *input.automation;
  request.expected = input.expected;
  request.draft = VOK_TRY(edit_read<automation::Draft>(input.draft));
  if (!input.legacy.is_null())
    request.legacy = VOK_TRY(edit_read<automation::LegacyAdoption>(input.legacy));
  return request;
}

// A withdrawn save: the receipt it had made, or null.
struct SaveWithdrawn {
  Value saved;
};
constexpr auto kSaveWithdrawn =
    answers::record<SaveWithdrawn>(vok_core::json::field("saved", &SaveWithdrawn::saved));
constexpr auto kSaveWithdrawnTypes = std::to_array<answers::PageType>({
    {.member = "saved", .type = "SaveReceipt | null"},
});

Result<Value> automation_save_kind(const Context& x, const Call& call, const SaveInput& input,
                                   const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const bool withdraw = input.cancel;
  const automation::SaveRequest request = VOK_TRY(save_request(input));
  auto& automations = o->automations();
  if (!withdraw) return answers::json_of(VOK_TRY(edit_answer(automations.save_source(request))));
  const auto saved = VOK_TRY(edit_answer(automations.cancel_save_source(request)));
  SaveWithdrawn withdrawn;
  if (saved) withdrawn.saved = VOK_TRY(answers::json_of(*saved));
  return answers::of(kSaveWithdrawn, withdrawn);
}

// "automation_layout": the automation, the canvas's version it follows and the canvas;
// "automation_preview_inputs": the revision ("expected") and the inputs a webhook body gives.
struct RevisionInput {
  std::string automation;
  std::optional<std::uint64_t> expected;
  Value layout;
  Value inputs;
};
constexpr auto kRevisionInput =
    params::record<RevisionInput>(params::field("automation", &RevisionInput::automation),
                                  params::field("expected", &RevisionInput::expected),
                                  params::field("layout", &RevisionInput::layout),
                                  params::field("inputs", &RevisionInput::inputs));

// "automation_preview" and "automation_validate": the draft.
struct DraftInput {
  Value draft;
};
constexpr auto kDraftInput = params::record<DraftInput>(params::field("draft", &DraftInput::draft));

// "expected" missing or no count names a canvas never saved (version 0).
Result<Value> automation_layout_kind(const Context& x, const Call& call, const RevisionInput& input,
                                     const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const std::string& id = input.automation;
  const std::uint64_t expected = input.expected.value_or(0);
  const auto layout = VOK_TRY(edit_read<automation::Layout>(input.layout));
  return answers::json_of(VOK_TRY(edit_answer(o->automations().save_layout(id, expected, layout))));
}

Result<Value> automation_preview_kind(const Context& x, const Call& call, const DraftInput& input,
                                      const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const auto draft = VOK_TRY(edit_read<automation::Draft>(input.draft));
  return answers::json_of(VOK_TRY(edit_answer(o->automations().preview(draft))));
}

// What "automation_validate" answers: whether the draft may be saved, its issues, and the
// issues that keep it from being turned on.
struct Validation {
  bool can_save = false;
  Value issues;
  Value activation_issues;
};
constexpr auto kValidation = answers::record<Validation>(
    vok_core::json::field("can_save", &Validation::can_save),
    vok_core::json::field("issues", &Validation::issues),
    vok_core::json::field("activation_issues", &Validation::activation_issues));
constexpr auto kValidationTypes = std::to_array<answers::PageType>({
    {.member = "issues", .type = "ValidationIssue[]"},
    {.member = "activation_issues", .type = "ValidationIssue[]"},
});

// `can_save` is storage validation's verdict alone; its refusal is the last issue, on the
// definition as a whole.
Result<Value> automation_validate_kind(const Context& x, const Call& call, const DraftInput& input,
                                       const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const auto draft = VOK_TRY(edit_read<automation::Draft>(input.draft));
  std::vector<automation::ValidationIssue> issues =
      VOK_TRY(edit_answer(o->automations().validate_draft(draft)));
  const std::vector<automation::ValidationIssue> activation = draft.activation_issues();
  auto stored = automation::Draft(draft).storage_validated();
  if (!stored)
    issues.push_back(automation::ValidationIssue{
        .step = std::nullopt, .field = "Definition", .message = std::move(stored).error()});
  Validation validation;
  validation.can_save = stored.has_value();
  validation.issues = VOK_TRY(answers::json_of(issues));
  validation.activation_issues = VOK_TRY(answers::json_of(activation));
  return answers::of(kValidation, validation);
}

// The inputs as a webhook body would carry them ({"inputs": …}), at most 64 KiB of compact
// JSON, checked before anything else is read.
constexpr std::size_t kMaxWebhookBody = 65'536;

Result<Value> automation_preview_inputs_kind(const Context& x, const Call& call,
                                             const RevisionInput& input,
                                             const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  Value body = Value::object();
  body["inputs"] = input.inputs;
  vok_core::json::CountingSink size;
  if (auto written = vok_core::json::write_to(size, body); !written)
    return fail(written.error().message());
  if (size.count() > kMaxWebhookBody) return fail("the webhook body exceeds 64 KiB");
  if (!input.expected) return fail("which revision?");
  const auto inputs = VOK_TRY(edit_read<automation::Inputs>(input.inputs));
  return answers::json_of(VOK_TRY(
      edit_answer(o->automations().preview_inputs(input.automation, *input.expected, inputs))));
}

}  // namespace

std::span<const KindRow> automation_edit_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::AutomationSave)
          .device()
          .by(inputs::reads<kSaveInput, &automation_save_kind>)
          .returns_page("SaveReceipt | SaveWithdrawn"),
      kind_row(OperationKind::AutomationLayout)
          .device()
          .by(inputs::reads<kRevisionInput, &automation_layout_kind>)
          .returns_page("Layout"),
      kind_row(OperationKind::AutomationPreview)
          .device()
          .by(inputs::reads<kDraftInput, &automation_preview_kind>)
          .returns_page("Preview"),
      kind_row(OperationKind::AutomationValidate)
          .device()
          .by(inputs::reads<kDraftInput, &automation_validate_kind>)
          .returns_page("Validation"),
      kind_row(OperationKind::AutomationPreviewInputs)
          .device()
          .by(inputs::reads<kRevisionInput, &automation_preview_inputs_kind>)
          .returns_page("InputPreview"),
  });
  return kRows;
}

namespace {

namespace records = automation::records;

constexpr auto kLayoutTypes = std::to_array<answers::PageType>({
    {.member = "positions", .type = "Record<string, Position>"},
});
constexpr auto kPreviewTypes = std::to_array<answers::PageType>({
    {.member = "trigger", .type = "Trigger"},
    {.member = "next", .type = "Occurrence[]"},
});
constexpr auto kInputPreviewTypes = std::to_array<answers::PageType>({
    {.member = "inputs", .type = "Record<string, InputValue>"},
    {.member = "bindings", .type = "InputPreviewBinding[]"},
});
constexpr auto kPreviewBindingTypes = std::to_array<answers::PageType>({
    {.member = "port", .type = "Port"},
});

}  // namespace

std::span<const rows::PageRecord> automation_edit_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"SaveReceipt", answers::record_shape<records::kSaveReceipt>},
      {"SaveWithdrawn", answers::typed_record_shape<kSaveWithdrawn, kSaveWithdrawnTypes>},
      {"Layout", answers::typed_record_shape<records::kLayout, kLayoutTypes>},
      {"Position", answers::record_shape<records::kPosition>},
      {"Preview", answers::typed_record_shape<records::kPreview, kPreviewTypes>},
      {"Occurrence", answers::record_shape<records::kOccurrence>},
      {"ValidationIssue", answers::record_shape<records::kValidationIssue>},
      {"Validation", answers::typed_record_shape<kValidation, kValidationTypes>},
      {"InputPreview", answers::typed_record_shape<records::kInputPreview, kInputPreviewTypes>},
      {"InputPreviewBinding",
       answers::typed_record_shape<records::kPreviewBinding, kPreviewBindingTypes>},
  });
  return kRecords;
}

}  // namespace vok_host::resource
