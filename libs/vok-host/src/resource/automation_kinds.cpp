// The automation kinds the page reads and starts runs with: "automations" (a page of the
// project's automations), "automation_get" (one automation's entry, canvas and grant),
// "automation_history" (a page of its runs) and "automation_execution" (one run), the three
// lists watching the project's orchestration events; and the manual start: "automation_begin_start"
// (the start recorded as pending), "automation_run" (admitted and executed; answers the run as
// admitted), "automation_acknowledge_start" (the receipt becomes the last start),
// "automation_cancel_start" ({"run": the run or null}) and "automation_start" (an admitted
// run executed). Every start input is one `ManualStart`, read whole from the input object.
// The orchestrator decides everything; its refusals are answered with its words.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "resource/orchestrated.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/layout.hpp"
#include "vok_orchestrate/automation/legacy.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/automation/records.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_host::resource {

namespace {

namespace automation = vok_orchestrate::automation;

// The pages the lists show when the input names no size.
constexpr std::uint64_t kAutomationsShown = 50;
// A history page defaults to fewer entries than the 50 of the automations list; an input that
// names its own size overrides either default.
constexpr std::uint64_t kAutomationRunsShown = 20;

// Turns the orchestrator's result into this layer's, so that VOK_TRY in the handlers can pass a
// refusal straight on. Of a failure just the message is kept, and it becomes the answer's words
// unchanged. Values coming out of the orchestrator go through here; values going in are decoded by
// `automation_read`.
template <class T>
Result<T> automation_answer(vok_orchestrate::Result<T> got) {
  if (!got) return fail(got.error().message());
  // `got` is this function's own by-value parameter, so its value can be moved out instead of
  // copying a whole page or run.
  return std::move(*got);
}

// The lists' input: the automation (for its history), the page's cursor (a string only) and
// size; "automation_get" reads an older task schedule instead when "legacy_schedule" is a
// string; "automation_execution" and "automation_start" name their run.
struct AutomationReadInput {
  std::string automation;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
  // Presence alone selects the older schedule: an empty string still counts as given, and
  // "automation" is then not looked at.
  std::optional<std::string> legacy_schedule;
  std::string run;
};
// Five kinds share this record, and a handler looks just at the members it needs: "automations" at
// cursor and limit, the history at those and the automation, "automation_get" at automation and
// legacy_schedule, "automation_execution" and "automation_start" at run. Changing how a member is
// read here therefore touches more than one kind.
constexpr auto kAutomationReadInput = params::record<AutomationReadInput>(
    params::field("automation", &AutomationReadInput::automation),
    params::field("cursor", &AutomationReadInput::cursor),
    params::field("limit", &AutomationReadInput::limit),
    params::field("legacy_schedule", &AutomationReadInput::legacy_schedule),
    params::field("run", &AutomationReadInput::run));

// "automation_cancel_start": the start's automation, revision, request and inputs.
struct CancelStartInput {
  std::string automation;
  // Optional so that a missing revision stays distinct from revision 0; the handler refuses the
  // missing one before it builds the rest of the start.
  std::optional<std::uint64_t> expected;
  std::string request;
  // Kept as raw JSON here and decoded in the handler by `automation_read`, so that a malformed
  // input is refused with the decoder's own message.
  Value inputs;
};
// These members are typed one by one, unlike `kManualStartInput`, which hands its members on
// undecoded. "previous" is not among them: a cancelled start is named without it.
constexpr auto kCancelStartInput =
    params::record<CancelStartInput>(params::field("automation", &CancelStartInput::automation),
                                     params::field("expected", &CancelStartInput::expected),
                                     params::field("request", &CancelStartInput::request),
                                     params::field("inputs", &CancelStartInput::inputs));

// Decodes JSON from the caller into one of the orchestrator's types, here `ManualStart` or
// `Inputs`. A value that does not fit is answered with the decoder's message, before the
// orchestrator is asked to act on it.
template <class T>
Result<T> automation_read(const Value& value) {
  auto read = vok_core::json::from_value<T>(value);
  if (!read) return fail(read.error().message());
  return std::move(*read);
}

// "automation_get": the automation's entry with its canvas and its grant (null when it has
// none), or an older schedule proposed as an automation.
struct AutomationShown {
  Value entry;
  Value layout;
  // Starts as JSON null and is left so when the automation has no active grant, which is why its
  // page type below allows null.
  Value activation;
};
// The same record both writes the answer of `automation_get_kind` and gives the "AutomationShown"
// shape in `automation_records`, so a field changed here changes both together.
constexpr auto kAutomationShown = answers::record<AutomationShown>(
    vok_core::json::field("entry", &AutomationShown::entry),
    vok_core::json::field("layout", &AutomationShown::layout),
    vok_core::json::field("activation", &AutomationShown::activation));
// The three members are plain JSON values, so their C++ type says nothing of what they hold; this
// table tells the page. The member names repeat those of `kAutomationShown` and have to be changed
// along with them.
constexpr auto kAutomationShownTypes = std::to_array<answers::PageType>({
    {.member = "entry", .type = "AutomationEntry"},
    {.member = "layout", .type = "Layout"},
    {.member = "activation", .type = "Activation | null"},
});
// The other answer of "automation_get". It shares no member name with `AutomationShown`, so the
// page can tell the two apart by whether "legacy" is there.
struct LegacyShown {
  Value legacy;
};
constexpr auto kLegacyShown =
    answers::record<LegacyShown>(vok_core::json::field("legacy", &LegacyShown::legacy));
constexpr auto kLegacyShownTypes = std::to_array<answers::PageType>({
    {.member = "legacy", .type = "LegacyProjection"},
});

// "automation_cancel_start": the run the withdrawn start had made, or null.
struct StartCancelled {
  // Null unless the handler fills it in, so the "run" member is written even when the withdrawn
  // start had made no run.
  Value run;
};
// This shape has no name in `automation_records`; the row for "automation_cancel_start" gives it
// directly, together with the types below.
constexpr auto kStartCancelled =
    answers::record<StartCancelled>(vok_core::json::field("run", &StartCancelled::run));
constexpr auto kStartCancelledTypes = std::to_array<answers::PageType>({
    {.member = "run", .type = "AutomationRun | null"},
});

// Answers one page of automations. A missing cursor is passed on as an empty optional, leaving it
// to the orchestrator where the page begins.
Result<Value> automations_kind(const Context& x, const Call& call, const AutomationReadInput& input,
                               const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  // Watching comes before reading: the other way round, a change falling between the two could go
  // unnoticed by the page.
  watch_orchestration(x, call);
  // The default stands in for a missing size only: no limit gives 50, a limit of 10 gives 10, and
  // a limit of 0 is passed on as 0 for the orchestrator to judge.
  const std::uint64_t limit = input.limit.value_or(kAutomationsShown);
  return answers::json_of(
      VOK_TRY(automation_answer(o->automations().automation_page(input.cursor, limit))));
}

// Answers one of two shapes, depending on "legacy_schedule". For an automation it makes three
// reads, and the first that is refused ends the call with that refusal, so a partly filled answer
// is not sent.
Result<Value> automation_get_kind(const Context& x, const Call& call,
                                  const AutomationReadInput& input, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  watch_orchestration(x, call);
  // A reference into the orchestrator, valid for as long as `o` is held, which here is the whole
  // function.
  auto& automations = o->automations();
  // An older task schedule proposed as an automation; the automation is not read then.
  if (input.legacy_schedule) {
    LegacyShown shown;
    // Two layers can fail here, and each has its own VOK_TRY: the inner one passes on the
    // orchestrator's refusal, the outer one a failure to write the projection as JSON.
    shown.legacy = VOK_TRY(answers::json_of(
        VOK_TRY(automation_answer(automations.legacy_automation(*input.legacy_schedule)))));
    return answers::of(kLegacyShown, shown);
  }
  AutomationShown shown;
  shown.entry = VOK_TRY(
      answers::json_of(VOK_TRY(automation_answer(automations.automation(input.automation)))));
  shown.layout =
      VOK_TRY(answers::json_of(VOK_TRY(automation_answer(automations.layout(input.automation)))));
  // Two different outcomes: a refused read ends the call, while a successful read without a grant
  // gives an empty value and the activation stays null.
  const auto grant = VOK_TRY(automation_answer(automations.active_permission(input.automation)));
  if (grant) shown.activation = VOK_TRY(answers::json_of(*grant));
  return answers::of(kAutomationShown, shown);
}

// Answers a page of one automation's runs as summaries; the whole of a single run is read by
// "automation_execution". With no limit given it asks for 20 runs.
Result<Value> automation_history_kind(const Context& x, const Call& call,
                                      const AutomationReadInput& input, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  watch_orchestration(x, call);
  const std::uint64_t limit = input.limit.value_or(kAutomationRunsShown);
  return answers::json_of(VOK_TRY(
      automation_answer(o->automations().runs().history(input.automation, input.cursor, limit))));
}

// Reads one run by its own id, without needing its automation. It sets no watch, unlike the
// handlers above.
Result<Value> automation_execution_kind(const Context& x, const Call& call,
                                        const AutomationReadInput& input,
                                        const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  return answers::json_of(VOK_TRY(automation_answer(o->automations().runs().run(input.run))));
}

// "automation_begin_start", "automation_run" and "automation_acknowledge_start": a manual
// start, each member as given, decoded by the start's own record (whose words refuse it).
struct ManualStartInput {
  // The members are held as undecoded JSON so that a wrong type is not judged at this point: an
  // "expected" sent as text, say, travels on to the decoder of `ManualStart`, which words the
  // refusal.
  std::optional<Value> previous;
  std::optional<Value> automation;
  std::optional<Value> expected;
  std::optional<Value> request;
  std::optional<Value> inputs;
};
constexpr auto kManualStartInput =
    params::record<ManualStartInput>(params::field("previous", &ManualStartInput::previous),
                                     params::field("automation", &ManualStartInput::automation),
                                     params::field("expected", &ManualStartInput::expected),
                                     params::field("request", &ManualStartInput::request),
                                     params::field("inputs", &ManualStartInput::inputs));

// Puts the given members back into one object and decodes it as a `ManualStart`. The three kinds
// that take a whole start share this, so the same input is accepted or refused alike by each. A
// new member of the start has to be added in three places: the struct, `kManualStartInput` and the
// list below.
Result<automation::ManualStart> manual_start(const ManualStartInput& input) {
  // The list holds pointers into `input`, so the optionals are not copied and `given_members` can
  // see which of them are filled.
  const Value given = inputs::given_members({{"previous", &input.previous},
                                             {"automation", &input.automation},
                                             {"expected", &input.expected},
                                             {"request", &input.request},
                                             {"inputs", &input.inputs}});
  return automation_read<automation::ManualStart>(given);
}

// The orchestrator is looked up before the input is decoded, so when both would fail, the caller
// hears about the orchestrator first. The start is answered as the orchestrator returns it.
Result<Value> automation_begin_start_kind(const Context& x, const Call& call,
                                          const ManualStartInput& input,
                                          const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const auto start = VOK_TRY(manual_start(input));
  return answers::json_of(VOK_TRY(automation_answer(o->automations().runs().begin_start(start))));
}

// The run as admitted: its execution may already have moved it on.
Result<Value> automation_run_kind(const Context& x, const Call& call, const ManualStartInput& input,
                                  const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const auto start = VOK_TRY(manual_start(input));
  // Admission and execution go through the same `runs`, which belongs to the orchestrator that `o`
  // keeps alive.
  auto& runs = o->automations().runs();
  // Admission takes the call's cancel token, execution below does not: a cancelled call can affect
  // whether the run is admitted, but its token is not handed to the run's execution.
  const automation::Run run = VOK_TRY(automation_answer(runs.admit_start(start, cancel)));
  // The returned run is dropped on purpose of the answer's contract, and VOK_TRY looks just at
  // failure. If execution is refused, that refusal is answered in place of the run, although the
  // admission has already gone through.
  VOK_TRY(automation_answer(runs.execute(run.id)));
  return answers::json_of(run);
}

// Takes the same start as "automation_begin_start" and "automation_run", and answers the receipt
// that the orchestrator makes of it.
Result<Value> automation_acknowledge_kind(const Context& x, const Call& call,
                                          const ManualStartInput& input,
                                          const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const auto start = VOK_TRY(manual_start(input));
  return answers::json_of(
      VOK_TRY(automation_answer(o->automations().runs().acknowledge_start(start))));
}

// Builds the `ManualStart` by hand from typed members. A missing revision or inputs that do not
// decode end the call before `cancel_start` is reached, so such a request withdraws nothing.
Result<Value> automation_cancel_start_kind(const Context& x, const Call& call,
                                           const CancelStartInput& input,
                                           const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  automation::ManualStart start{.automation = input.automation};
  // Has to stand before the dereference below, since reading an empty optional is undefined.
  if (!input.expected) return fail("which revision?");
  start.expected = *input.expected;
  start.request = input.request;
  start.inputs = VOK_TRY(automation_read<automation::Inputs>(input.inputs));
  // A refusal ends the call here; success may still carry no run, meaning that the withdrawn start
  // had not made one.
  const auto run = VOK_TRY(automation_answer(o->automations().runs().cancel_start(start)));
  StartCancelled cancelled;
  if (run) cancelled.run = VOK_TRY(answers::json_of(*run));
  return answers::of(kStartCancelled, cancelled);
}

// Executes a run that was admitted earlier, found by its id. It answers the run that `execute`
// returns, whereas "automation_run" answers the copy it took at admission.
Result<Value> automation_start_kind(const Context& x, const Call& call,
                                    const AutomationReadInput& input, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  return answers::json_of(VOK_TRY(automation_answer(o->automations().runs().execute(input.run))));
}

}  // namespace

// Ties each kind to its input record, its handler and the shape of its answer. The record and the
// handler have to agree on the input struct. The names given to `returns_page` are those declared
// in `automation_records`, so a renamed record has to be renamed in both tables, and inside the
// "|" union of "automation_get" too.
std::span<const KindRow> automation_rows() {
  // A paired device sees the automations and their runs and starts one by hand, as the page
  // does: a run started by hand has no grant, so each of its actions asks the person.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Automations)
          .device()
          .by(inputs::reads<kAutomationReadInput, &automations_kind>)
          .returns_page("AutomationPage"),
      kind_row(OperationKind::AutomationGet)
          .device()
          .by(inputs::reads<kAutomationReadInput, &automation_get_kind>)
          .returns_page("AutomationShown | LegacyShown"),
      kind_row(OperationKind::AutomationHistory)
          .device()
          .by(inputs::reads<kAutomationReadInput, &automation_history_kind>)
          .returns_page("RunPage"),
      kind_row(OperationKind::AutomationExecution)
          .device()
          .by(inputs::reads<kAutomationReadInput, &automation_execution_kind>)
          .returns_page("AutomationRun"),
      kind_row(OperationKind::AutomationBeginStart)
          .device()
          .by(inputs::reads<kManualStartInput, &automation_begin_start_kind>)
          .returns_page("ManualStart"),
      kind_row(OperationKind::AutomationRun)
          .device()
          .by(inputs::reads<kManualStartInput, &automation_run_kind>)
          .returns_page("AutomationRun"),
      kind_row(OperationKind::AutomationAcknowledgeStart)
          .device()
          .by(inputs::reads<kManualStartInput, &automation_acknowledge_kind>)
          .returns_page("StartReceipt"),
      kind_row(OperationKind::AutomationCancelStart)
          .device()
          .by(inputs::reads<kCancelStartInput, &automation_cancel_start_kind>)
          .returns(answers::typed_shape<kStartCancelled, kStartCancelledTypes>),
      kind_row(OperationKind::AutomationStart)
          .device()
          .by(inputs::reads<kAutomationReadInput, &automation_start_kind>)
          .returns_page("AutomationRun"),
  });
  // The span does not own the rows. They are static, so it stays valid after the return; a plain
  // local array would leave it dangling.
  return kRows;
}

namespace {

namespace records = automation::records;

// The members the page reads as records of their own or as its names of the records' words
// (a run's phase, what started it). The tools' frozen descriptions (by name) stay JSON: each
// holds the tool's input and output schemas, which have any shape.
constexpr auto kEntryTypes = std::to_array<answers::PageType>({
    {.member = "active", .type = "AutomationRevision"},
    {.member = "last_start", .type = "StartReceipt"},
    {.member = "pending_start", .type = "ManualStart"},
    {.member = "webhook_availability", .type = "string"},
    {.member = "definition", .type = "AutomationDefinition"},
    {.member = "revision", .type = "AutomationRevision"},
});
constexpr auto kPageTypes = std::to_array<answers::PageType>({
    {.member = "entries", .type = "AutomationEntry[]"},
});
// A revision carries its policies under "legacy", while `LegacyProjection` carries the same record
// type under "policies".
constexpr auto kRevisionTypes = std::to_array<answers::PageType>({
    {.member = "legacy", .type = "LegacyPolicies"},
    {.member = "draft", .type = "AutomationDraft"},
});
// In a start, "inputs" maps names to values. In a draft the same word is a list of declarations,
// and in an allowed action a map of bounds, so these tables cannot be merged by member name.
constexpr auto kManualStartTypes = std::to_array<answers::PageType>({
    {.member = "inputs", .type = "Record<string, InputValue>"},
});
// In a receipt "request" is the whole start, not the string that a start itself carries under that
// name.
constexpr auto kStartReceiptTypes = std::to_array<answers::PageType>({
    {.member = "request", .type = "ManualStart"},
});
constexpr auto kRunSummaryTypes = std::to_array<answers::PageType>({
    {.member = "origin", .type = "RunOrigin"},
    {.member = "phase", .type = "RunPhase"},
});
// A page of history holds summaries, not whole runs, so a member needed in the list has to be in
// `RunSummary`.
constexpr auto kRunPageTypes = std::to_array<answers::PageType>({
    {.member = "runs", .type = "RunSummary[]"},
});
// Used for the output of a single step and for that of the whole run alike; a change here shows in
// both.
constexpr auto kOutputTypes = std::to_array<answers::PageType>({
    {.member = "files", .type = "ArtifactRef[]"},
});
constexpr auto kRunQuestionTypes = std::to_array<answers::PageType>({
    {.member = "decision", .type = answers::kDecisionType},
    {.member = "action", .type = "ApprovalRequest"},
    {.member = "files", .type = "ArtifactRef[]"},
});
// Steps, runs and activations each have a "phase" with its own set of words, hence `StepPhase`
// here beside `RunPhase` and `ActivationPhase`.
constexpr auto kStepExecutionTypes = std::to_array<answers::PageType>({
    {.member = "phase", .type = "StepPhase"},
    {.member = "output", .type = "RunOutput"},
    {.member = "question", .type = "RunQuestion"},
});
// The run carries its own revision, selections and agents, so the page can show it without asking
// for the automation. "steps" is a list, where order can matter, while selections, inputs and
// questions are maps looked up by a string key.
constexpr auto kRunTypes = std::to_array<answers::PageType>({
    {.member = "revision", .type = "AutomationRevision"},
    {.member = "selections", .type = "Record<string, FrozenSelection>"},
    {.member = "agents", .type = "Record<string, AgentSpec>"},
    {.member = "descriptors", .type = "Record<string, unknown>"},
    {.member = "origin", .type = "RunOrigin"},
    {.member = "inputs", .type = "Record<string, InputValue>"},
    {.member = "phase", .type = "RunPhase"},
    {.member = "steps", .type = "StepExecution[]"},
    {.member = "questions", .type = "Record<string, RunQuestion>"},
    {.member = "output", .type = "RunOutput"},
    {.member = "owner", .type = "RunOwner"},
});
// The draft is the root of a nested shape: its authority holds allowed actions, and those hold
// their bounds and quota. It is reached from a revision as well as from a projected older
// schedule.
constexpr auto kDraftTypes = std::to_array<answers::PageType>({
    {.member = "trigger", .type = "Trigger"},
    {.member = "inputs", .type = "AutomationInput[]"},
    {.member = "steps", .type = "AutomationStep[]"},
    {.member = "authority", .type = "Authority"},
});
constexpr auto kInputTypes = std::to_array<answers::PageType>({
    {.member = "port", .type = "Port"},
});
constexpr auto kStepTypes = std::to_array<answers::PageType>({
    {.member = "action", .type = "StepAction"},
});
constexpr auto kAuthorityTypes = std::to_array<answers::PageType>({
    {.member = "actions", .type = "AllowedAction[]"},
});
constexpr auto kAllowedActionTypes = std::to_array<answers::PageType>({
    {.member = "inputs", .type = "Record<string, Bound>"},
    {.member = "quota", .type = "Quota"},
});
constexpr auto kLegacyProjectionTypes = std::to_array<answers::PageType>({
    {.member = "policies", .type = "LegacyPolicies"},
    {.member = "draft", .type = "AutomationDraft"},
});
constexpr auto kLegacyPoliciesTypes = std::to_array<answers::PageType>({
    {.member = "budget", .type = "TaskBudget"},
    {.member = "rules", .type = answers::kRulesType},
});
// Selections, agents and descriptors have the same page types as in `kRunTypes`; if one of them
// changes its form, both tables need the change.
constexpr auto kActivationTypes = std::to_array<answers::PageType>({
    {.member = "webhook", .type = "WebhookSnapshot"},
    {.member = "selections", .type = "Record<string, FrozenSelection>"},
    {.member = "agents", .type = "Record<string, AgentSpec>"},
    {.member = "descriptors", .type = "Record<string, unknown>"},
    {.member = "phase", .type = "ActivationPhase"},
});
// A step's frozen model and, for a named agent, its agent spec (`AgentSpec`).
constexpr auto kFrozenSelectionTypes = std::to_array<answers::PageType>({
    {.member = "agent", .type = "AgentSpec"},
});

}  // namespace

// Gives each page type its name and shape. `typed_record_shape` is for records with members whose
// page type is set by a table above, `record_shape` for those that need none. The names are the
// strings that the `.type` entries and `returns_page` refer to, in forms such as "RunSummary[]" or
// "Record<string, RunQuestion>".
std::span<const rows::PageRecord> automation_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"AutomationDefinition", answers::record_shape<records::kDefinition>},
      {"AutomationRevision", answers::typed_record_shape<records::kRevision, kRevisionTypes>},
      {"AutomationDraft", answers::typed_record_shape<records::kDraft, kDraftTypes>},
      {"AutomationInput", answers::typed_record_shape<records::kInput, kInputTypes>},
      {"AutomationStep", answers::typed_record_shape<records::kStep, kStepTypes>},
      {"Authority", answers::typed_record_shape<records::kAuthority, kAuthorityTypes>},
      {"AllowedAction", answers::typed_record_shape<records::kAllowedAction, kAllowedActionTypes>},
      {"Quota", answers::record_shape<records::kQuota>},
      {"AutomationEntry", answers::typed_record_shape<records::kEntry, kEntryTypes>},
      {"AutomationPage", answers::typed_record_shape<records::kPage, kPageTypes>},
      {"ManualStart", answers::typed_record_shape<records::kManualStart, kManualStartTypes>},
      {"StartReceipt", answers::typed_record_shape<records::kStartReceipt, kStartReceiptTypes>},
      {"RunSummary", answers::typed_record_shape<records::kRunSummary, kRunSummaryTypes>},
      {"RunPage", answers::typed_record_shape<records::kRunPage, kRunPageTypes>},
      {"RunOutput", answers::typed_record_shape<records::kOutput, kOutputTypes>},
      {"RunQuestion", answers::typed_record_shape<records::kRunQuestion, kRunQuestionTypes>},
      {"StepExecution", answers::typed_record_shape<records::kStepExecution, kStepExecutionTypes>},
      {"AutomationRun", answers::typed_record_shape<records::kRun, kRunTypes>},
      {"RunOwner", answers::record_shape<records::kRunOwner>},
      {"LegacyProjection",
       answers::typed_record_shape<records::kLegacyProjection, kLegacyProjectionTypes>},
      {"LegacyPolicies",
       answers::typed_record_shape<records::kLegacyPolicies, kLegacyPoliciesTypes>},
      {"AutomationShown", answers::typed_record_shape<kAutomationShown, kAutomationShownTypes>},
      {"LegacyShown", answers::typed_record_shape<kLegacyShown, kLegacyShownTypes>},
      {"Activation", answers::typed_record_shape<records::kActivation, kActivationTypes>},
      {"WebhookSnapshot", answers::record_shape<records::kWebhookSnapshot>},
      {"FrozenSelection",
       answers::typed_record_shape<records::kFrozenSelection, kFrozenSelectionTypes>},
  });
  return kRecords;
}

}  // namespace vok_host::resource
