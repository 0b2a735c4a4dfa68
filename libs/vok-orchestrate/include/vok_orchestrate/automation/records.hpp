// The field tables of the automation records the interface reads (a draft with its steps and
// authority, the listings, a run and its steps, the editor's previews and receipts, a
// permission, a webhook's endpoint and deliveries), for whoever declares their JSON shapes (the
// host's page records) beside the codecs that write them. Include it from sources: it brings
// in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/authority.hpp"
#include "vok_orchestrate/automation/closed.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/automation/layout.hpp"
#include "vok_orchestrate/automation/legacy.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/automation/output.hpp"
#include "vok_orchestrate/automation/preview.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/run_question.hpp"
#include "vok_orchestrate/automation/selection.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/automation/step.hpp"
#include "vok_orchestrate/automation/step_execution.hpp"
#include "vok_orchestrate/automation/webhook.hpp"

namespace vok_orchestrate::automation::records {

// The key strings here, not the C++ member names, are what appears in the JSON: renaming a member
// leaves the JSON alone, while changing a string breaks records already stored. A member added to
// the struct has to be added to its table too, or the table does not carry it. `updated_ms` is
// also the order value of the automations listing: a page ending at id "a1" with `updated_ms` 1700
// has the cursor [1700,"a1"], and a later change to that definition makes the cursor fail.
inline constexpr auto kDefinition = vok_core::json::record<Definition>(
    "struct Definition", vok_core::json::field("id", &Definition::id),
    vok_core::json::field("project", &Definition::project),
    vok_core::json::field("revision", &Definition::revision),
    vok_core::json::field("enabled", &Definition::enabled),
    vok_core::json::field("active_revision", &Definition::active_revision),
    vok_core::json::field("schedule", &Definition::schedule),
    vok_core::json::field("webhook", &Definition::webhook),
    vok_core::json::field("activation", &Definition::activation),
    vok_core::json::field("created_ms", &Definition::created_ms),
    vok_core::json::field("updated_ms", &Definition::updated_ms));

// The settings an adopted task schedule carries from save to save (see revision.hpp).
inline constexpr auto kLegacyPolicies = vok_core::json::record<LegacyPolicies>(
    "struct LegacyPolicies", vok_core::json::field("schedule", &LegacyPolicies::schedule),
    vok_core::json::field("source_version", &LegacyPolicies::source_version),
    vok_core::json::field("source_digest", &LegacyPolicies::source_digest),
    vok_core::json::field("step", &LegacyPolicies::step),
    vok_core::json::field("after", &LegacyPolicies::after),
    vok_core::json::field("budget", &LegacyPolicies::budget),
    vok_core::json::field("rules", &LegacyPolicies::rules),
    vok_core::json::field("work", &LegacyPolicies::work),
    vok_core::json::field("report_to", &LegacyPolicies::report_to),
    vok_core::json::field("max_attempts", &LegacyPolicies::max_attempts),
    vok_core::json::field("retry_delay_ms", &LegacyPolicies::retry_delay_ms));

// `legacy` is the one field in these tables marked `optional()`, since only a revision that
// adopted a schedule has policies; `validate_source` passes a revision without them. `digest` is
// what `approval_digest` takes as its first value: 67 characters, the 3 of "v1:" and the 64 hex
// digits of a 32-byte BLAKE3 hash.
inline constexpr auto kRevision = vok_core::json::record<Revision>(
    "struct Revision", vok_core::json::field("legacy", &Revision::legacy).optional(),
    vok_core::json::field("automation", &Revision::automation),
    vok_core::json::field("number", &Revision::number),
    vok_core::json::field("digest", &Revision::digest),
    vok_core::json::field("draft", &Revision::draft),
    vok_core::json::field("created_ms", &Revision::created_ms));

// This is the request as it waits in `Entry::pending_start`. `acknowledge_start` is given the same
// shape and deletes the pending start only when it is this one; if the run that exists was asked
// for something else, the call is refused and no receipt results.
inline constexpr auto kManualStart = vok_core::json::record<ManualStart>(
    "struct ManualStart", vok_core::json::field("previous", &ManualStart::previous),
    vok_core::json::field("automation", &ManualStart::automation),
    vok_core::json::field("expected", &ManualStart::expected),
    vok_core::json::field("request", &ManualStart::request),
    vok_core::json::field("inputs", &ManualStart::inputs));

inline constexpr auto kSaveReceipt = vok_core::json::record<SaveReceipt>(
    "struct SaveReceipt", vok_core::json::field("automation", &SaveReceipt::automation),
    vok_core::json::field("revision", &SaveReceipt::revision),
    vok_core::json::field("digest", &SaveReceipt::digest));

// `Entry::last_start` shows this receipt. Acknowledging the start that is pending replaces the
// previous receipt; otherwise a receipt is stored only when there is none yet, so a late
// acknowledgement of an older start does not overwrite a newer one.
inline constexpr auto kStartReceipt = vok_core::json::record<StartReceipt>(
    "struct StartReceipt", vok_core::json::field("request", &StartReceipt::request),
    vok_core::json::field("run", &StartReceipt::run),
    vok_core::json::field("work", &StartReceipt::work));

// `active` and `revision` are both whole revisions and can differ: with revision 3 active and
// revision 5 saved since, `active` holds number 3 and `revision` number 5. The four members that
// may be empty come first and carry no `optional()` mark, unlike `legacy` in the revision table.
inline constexpr auto kEntry = vok_core::json::record<Entry>(
    "struct Entry", vok_core::json::field("active", &Entry::active),
    vok_core::json::field("last_start", &Entry::last_start),
    vok_core::json::field("pending_start", &Entry::pending_start),
    vok_core::json::field("webhook_availability", &Entry::webhook_availability),
    vok_core::json::field("definition", &Entry::definition),
    vok_core::json::field("revision", &Entry::revision));

// `next` holds a cursor only when another page follows, which the query learns by reading one item
// too many: a limit of 20 reads up to 21 entries and shows 20, and a limit of 0 is raised to 1 and
// reads up to 2.
inline constexpr auto kPage =
    vok_core::json::record<Page>("struct Page", vok_core::json::field("entries", &Page::entries),
                                 vok_core::json::field("next", &Page::next));

// `revision` is a plain number here, so a list of runs stays small; inputs, steps and output are
// found only in the full run. Runs are listed and paged by `created_ms`, not `updated_ms`, so a
// run that makes progress keeps its place in the list.
inline constexpr auto kRunSummary = vok_core::json::record<RunSummary>(
    "struct RunSummary", vok_core::json::field("id", &RunSummary::id),
    vok_core::json::field("work", &RunSummary::work),
    vok_core::json::field("conversation", &RunSummary::conversation),
    vok_core::json::field("revision", &RunSummary::revision),
    vok_core::json::field("origin", &RunSummary::origin),
    vok_core::json::field("phase", &RunSummary::phase),
    vok_core::json::field("error", &RunSummary::error),
    vok_core::json::field("created_ms", &RunSummary::created_ms),
    vok_core::json::field("updated_ms", &RunSummary::updated_ms));

inline constexpr auto kRunPage =
    vok_core::json::record<RunPage>("struct RunPage", vok_core::json::field("runs", &RunPage::runs),
                                    vok_core::json::field("next", &RunPage::next));

// The order of these two fields is part of the approval digest, which hashes the compact JSON of
// the output: swapping them would change the digest of every output and no stored approval would
// match its values any more. It also fixes the array form, where ["done",[]] is the text "done"
// with no files, and makes `text` the key reported first when both are missing.
inline constexpr auto kOutput =
    vok_core::json::record<Output>("struct Output", vok_core::json::field("text", &Output::text),
                                   vok_core::json::field("files", &Output::files));

// This is the only table here with a policy written out in place. `action` and `files` are the two
// fields with a default, so a stored question lacking those keys still reads, while `digest`,
// which ties the decision to the values shown, has no default to fall back on.
inline constexpr auto kRunQuestion = vok_core::json::record<RunQuestion>(
    "struct RunQuestion", vok_core::json::Policy{.short_array_names_record_only = true},
    vok_core::json::field("id", &RunQuestion::id),
    vok_core::json::field("title", &RunQuestion::title),
    vok_core::json::field("detail", &RunQuestion::detail),
    vok_core::json::field("digest", &RunQuestion::digest),
    vok_core::json::field("decision", &RunQuestion::decision),
    vok_core::json::field("action", &RunQuestion::action).or_default(),
    vok_core::json::field("files", &RunQuestion::files).or_default());

// `output` is written as null until the step completes, so a null there means "not completed",
// whereas a completed step with nothing to hand on has {"text":"","files":[]}. Code that reads
// these records must keep the two apart.
inline constexpr auto kStepExecution = vok_core::json::record<StepExecution>(
    "struct StepExecution", vok_core::json::field("id", &StepExecution::id),
    vok_core::json::field("scope", &StepExecution::scope),
    vok_core::json::field("conversation", &StepExecution::conversation),
    vok_core::json::field("phase", &StepExecution::phase),
    vok_core::json::field("receipt", &StepExecution::receipt),
    vok_core::json::field("output", &StepExecution::output),
    vok_core::json::field("question", &StepExecution::question),
    vok_core::json::field("error", &StepExecution::error));

// The process that runs a run (see run_phase.hpp).
inline constexpr auto kRunOwner = vok_core::json::record<RunOwner>(
    "struct RunOwner", vok_core::json::field("token", &RunOwner::token),
    vok_core::json::field("pid", &RunOwner::pid),
    vok_core::json::field("pid_start", &RunOwner::pid_start));

// `input_digest` is taken over the compact form of `inputs`, which is stable because the map is
// sorted by name; the two must stay in step when a run is built. `selections`, `agents` and
// `descriptors` stand under the same keys as in the activation table. `questions` is the only
// field with a default, so a run stored without that key still reads.
inline constexpr auto kRun = vok_core::json::record<Run>(
    "struct Run", vok_core::json::field("id", &Run::id),
    vok_core::json::field("project", &Run::project),
    vok_core::json::field("automation", &Run::automation),
    vok_core::json::field("revision", &Run::revision),
    vok_core::json::field("activation", &Run::activation),
    vok_core::json::field("selections", &Run::selections),
    vok_core::json::field("agents", &Run::agents),
    vok_core::json::field("descriptors", &Run::descriptors),
    vok_core::json::field("origin", &Run::origin), vok_core::json::field("inputs", &Run::inputs),
    vok_core::json::field("input_digest", &Run::input_digest),
    vok_core::json::field("phase", &Run::phase), vok_core::json::field("work", &Run::work),
    vok_core::json::field("conversation", &Run::conversation),
    vok_core::json::field("steps", &Run::steps),
    vok_core::json::field("questions", &Run::questions).or_default(),
    vok_core::json::field("output", &Run::output), vok_core::json::field("error", &Run::error),
    vok_core::json::field("cancel_requested", &Run::cancel_requested),
    vok_core::json::field("created_ms", &Run::created_ms),
    vok_core::json::field("updated_ms", &Run::updated_ms),
    vok_core::json::field("owner", &Run::owner));

// `kClosed` makes an unknown key an error: {"x":10,"y":20,"z":1} is refused. The order of the
// fields gives the array form its meaning, [10,20] being x = 10 and y = 20, so swapping them would
// mirror such positions without any error.
inline constexpr auto kPosition = vok_core::json::record<Position>(
    "struct Position", detail::kClosed, vok_core::json::field("x", &Position::x),
    vok_core::json::field("y", &Position::y));

// Unlike a position, a layout is not closed, so extra keys beside these two are skipped. `version`
// has to be present even in a layout sent for saving, although `save_layout` ignores it and counts
// from its `expected` argument: a first save passes 0 and stores 1, and a save that expects 4
// stores 5.
inline constexpr auto kLayout = vok_core::json::record<Layout>(
    "struct Layout", vok_core::json::field("version", &Layout::version),
    vok_core::json::field("positions", &Layout::positions));

inline constexpr auto kOccurrence = vok_core::json::record<Occurrence>(
    "struct Occurrence", vok_core::json::field("at_ms", &Occurrence::at_ms),
    vok_core::json::field("label", &Occurrence::label));

// `next` is written even when there is nothing to show: a trigger that is not a schedule gives [],
// a rule that runs once gives at most one occurrence, and other rules at most three. `trigger` is
// the normalised one, so it may differ from what the editor sent.
inline constexpr auto kPreview = vok_core::json::record<Preview>(
    "struct Preview", vok_core::json::field("digest", &Preview::digest),
    vok_core::json::field("trigger", &Preview::trigger),
    vok_core::json::field("next", &Preview::next));

// There is one row for each binding, not for each input, so an input read by two steps appears
// twice, once under each step id.
inline constexpr auto kPreviewBinding = vok_core::json::record<InputPreviewBinding>(
    "struct InputPreviewBinding", vok_core::json::field("step", &InputPreviewBinding::step),
    vok_core::json::field("input", &InputPreviewBinding::input),
    vok_core::json::field("port", &InputPreviewBinding::port));

// The names in `inputs` come out in byte order whatever the sender's order was, so "B" (0x42)
// stands before "a" (0x61). `bindings` keeps step order instead, and the two lists cannot be
// matched by index, only by input name.
inline constexpr auto kInputPreview = vok_core::json::record<InputPreview>(
    "struct InputPreview", vok_core::json::field("revision", &InputPreview::revision),
    vok_core::json::field("inputs", &InputPreview::inputs),
    vok_core::json::field("bindings", &InputPreview::bindings));

inline constexpr auto kValidationIssue = vok_core::json::record<ValidationIssue>(
    "struct ValidationIssue", vok_core::json::field("step", &ValidationIssue::step),
    vok_core::json::field("field", &ValidationIssue::field),
    vok_core::json::field("message", &ValidationIssue::message));

inline constexpr auto kWebhookSnapshot = vok_core::json::record<WebhookSnapshot>(
    "struct WebhookSnapshot", vok_core::json::field("endpoint", &WebhookSnapshot::endpoint),
    vok_core::json::field("connection", &WebhookSnapshot::connection),
    vok_core::json::field("account", &WebhookSnapshot::account),
    vok_core::json::field("url", &WebhookSnapshot::url),
    vok_core::json::field("max_per_hour", &WebhookSnapshot::max_per_hour));

inline constexpr auto kActivation = vok_core::json::record<Activation>(
    "struct Activation", vok_core::json::field("webhook", &Activation::webhook),
    vok_core::json::field("id", &Activation::id),
    vok_core::json::field("automation", &Activation::automation),
    vok_core::json::field("revision", &Activation::revision),
    vok_core::json::field("digest", &Activation::digest),
    vok_core::json::field("selections", &Activation::selections),
    vok_core::json::field("agents", &Activation::agents),
    vok_core::json::field("descriptors", &Activation::descriptors),
    vok_core::json::field("phase", &Activation::phase),
    vok_core::json::field("created_ms", &Activation::created_ms));

// `version` is what the schedule had when the projection was read. Saving compares it only if the
// adoption carries no configuration digest: with version 7 projected and 9 stored now, a matching
// digest is accepted, while an adoption holding only the expected version 7 is refused.
inline constexpr auto kLegacyProjection = vok_core::json::record<LegacyProjection>(
    "struct LegacyProjection", vok_core::json::field("policies", &LegacyProjection::policies),
    vok_core::json::field("schedule", &LegacyProjection::schedule),
    vok_core::json::field("version", &LegacyProjection::version),
    vok_core::json::field("draft", &LegacyProjection::draft));

inline constexpr auto kFrozenSelection = vok_core::json::record<FrozenSelection>(
    "struct FrozenSelection", vok_core::json::field("model", &FrozenSelection::model),
    vok_core::json::field("agent", &FrozenSelection::agent));

inline constexpr auto kWebhookConnection = vok_core::json::record<WebhookConnection>(
    "struct WebhookConnection", vok_core::json::field("id", &WebhookConnection::id),
    vok_core::json::field("url", &WebhookConnection::url),
    vok_core::json::field("max_per_hour", &WebhookConnection::max_per_hour),
    vok_core::json::field("availability", &WebhookConnection::availability),
    vok_core::json::field("verified_ms", &WebhookConnection::verified_ms));

// `active_since_ms` alone has a default, so an endpoint stored without that key still reads.
inline constexpr auto kWebhookEndpoint = vok_core::json::record<WebhookEndpoint>(
    "struct WebhookEndpoint", vok_core::json::field("id", &WebhookEndpoint::id),
    vok_core::json::field("project", &WebhookEndpoint::project),
    vok_core::json::field("automation", &WebhookEndpoint::automation),
    vok_core::json::field("account", &WebhookEndpoint::account),
    vok_core::json::field("draft", &WebhookEndpoint::draft),
    vok_core::json::field("active", &WebhookEndpoint::active),
    vok_core::json::field("active_since_ms", &WebhookEndpoint::active_since_ms).or_default(),
    vok_core::json::field("enabled", &WebhookEndpoint::enabled),
    vok_core::json::field("created_ms", &WebhookEndpoint::created_ms),
    vok_core::json::field("updated_ms", &WebhookEndpoint::updated_ms));

inline constexpr auto kWebhookSetupReceipt = vok_core::json::record<WebhookSetupReceipt>(
    "struct WebhookSetupReceipt", vok_core::json::field("endpoint", &WebhookSetupReceipt::endpoint),
    vok_core::json::field("request", &WebhookSetupReceipt::request),
    vok_core::json::field("digest", &WebhookSetupReceipt::digest),
    vok_core::json::field("connection", &WebhookSetupReceipt::connection),
    vok_core::json::field("created_ms", &WebhookSetupReceipt::created_ms));

inline constexpr auto kWebhookDelivery = vok_core::json::record<WebhookDelivery>(
    "struct WebhookDelivery", vok_core::json::field("at_ms", &WebhookDelivery::at_ms),
    vok_core::json::field("state", &WebhookDelivery::state),
    vok_core::json::field("reason", &WebhookDelivery::reason),
    vok_core::json::field("run", &WebhookDelivery::run));

// Being closed matters because `required` has a default: a misspelled key such as "requird" is
// refused, where an open record would skip it and quietly leave the input at the default.
inline constexpr auto kInput = vok_core::json::record<Input>(
    "struct Input", detail::kClosed, vok_core::json::field("name", &Input::name),
    vok_core::json::field("port", &Input::port),
    vok_core::json::field("required", &Input::required).or_default());

// `id`, not `name`, is what the rest of the automation refers to: layout positions and preview
// bindings are keyed by it. Changing a step's name is harmless to them, but under a new id its old
// position no longer names an existing step and the next layout save must leave it out.
inline constexpr auto kStep = vok_core::json::record<Step>(
    "struct Step", detail::kClosed, vok_core::json::field("id", &Step::id),
    vok_core::json::field("name", &Step::name), vok_core::json::field("action", &Step::action));

// A draft needs `name`, `trigger` and `steps`; `inputs` and `authority` may be left out and take
// their defaults. Any other key is refused.
inline constexpr auto kDraft = vok_core::json::record<Draft>(
    "struct Draft", detail::kClosed, vok_core::json::field("name", &Draft::name),
    vok_core::json::field("trigger", &Draft::trigger),
    vok_core::json::field("inputs", &Draft::inputs).or_default(),
    vok_core::json::field("steps", &Draft::steps),
    vok_core::json::field("authority", &Draft::authority).or_default());

// `window_ms` is in milliseconds, so ten in an hour is {"count":10,"window_ms":3600000}.
inline constexpr auto kQuota = vok_core::json::record<Quota>(
    "struct Quota", detail::kClosed, vok_core::json::field("count", &Quota::count),
    vok_core::json::field("window_ms", &Quota::window_ms));

// Only `unattended` is marked with a default here; an entry that leaves it out still reads.
inline constexpr auto kAllowedAction = vok_core::json::record<AllowedAction>(
    "struct AllowedAction", detail::kClosed,
    vok_core::json::field("action", &AllowedAction::action),
    vok_core::json::field("inputs", &AllowedAction::inputs),
    vok_core::json::field("unattended", &AllowedAction::unattended).or_default(),
    vok_core::json::field("per_run", &AllowedAction::per_run),
    vok_core::json::field("quota", &AllowedAction::quota));

// Every field has a default, so {} is a valid authority. The closed form is what catches a
// misspelled limit: "max_call" is refused instead of leaving `max_calls` at its default unnoticed.
inline constexpr auto kAuthority = vok_core::json::record<Authority>(
    "struct Authority", detail::kClosed,
    vok_core::json::field("actions", &Authority::actions).or_default(),
    vok_core::json::field("max_calls", &Authority::max_calls).or_default(),
    vok_core::json::field("max_mutations", &Authority::max_mutations).or_default());

}  // namespace vok_orchestrate::automation::records
