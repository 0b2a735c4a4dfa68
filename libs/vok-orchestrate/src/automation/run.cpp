// Run records and step executions: their field tables and store reads (see run.hpp,
// step_execution.hpp).
#include "vok_orchestrate/automation/run.hpp"

#include "stored.hpp"
#include "vok_core/json/record.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

constexpr auto kAutoStepPhase = json::vocabulary<StepPhase>({
    {"pending", StepPhase::pending},
    {"running", StepPhase::running},
    {"waiting_approval", StepPhase::waiting_approval},
    {"completed", StepPhase::completed},
    {"failed", StepPhase::failed},
    {"cancelled", StepPhase::cancelled},
});

constexpr auto kAutoStepExecution = json::record<StepExecution>(
    "struct StepExecution", json::field("id", &StepExecution::id),
    json::field("scope", &StepExecution::scope),
    json::field("conversation", &StepExecution::conversation),
    json::field("phase", &StepExecution::phase), json::field("receipt", &StepExecution::receipt),
    json::field("output", &StepExecution::output),
    json::field("question", &StepExecution::question), json::field("error", &StepExecution::error));

constexpr auto kAutoRun = json::record<Run>(
    "struct Run", json::field("id", &Run::id), json::field("project", &Run::project),
    json::field("automation", &Run::automation), json::field("revision", &Run::revision),
    json::field("activation", &Run::activation), json::field("selections", &Run::selections),
    json::field("agents", &Run::agents), json::field("descriptors", &Run::descriptors),
    json::field("origin", &Run::origin), json::field("inputs", &Run::inputs),
    json::field("input_digest", &Run::input_digest), json::field("phase", &Run::phase),
    json::field("work", &Run::work), json::field("conversation", &Run::conversation),
    json::field("steps", &Run::steps), json::field("questions", &Run::questions).or_default(),
    json::field("output", &Run::output), json::field("error", &Run::error),
    json::field("cancel_requested", &Run::cancel_requested),
    json::field("created_ms", &Run::created_ms), json::field("updated_ms", &Run::updated_ms),
    json::field("owner", &Run::owner));

}  // namespace

VOK_JSON_CODEC_FROM(StepPhase, kAutoStepPhase)
VOK_JSON_CODEC_FROM(StepExecution, kAutoStepExecution)
VOK_JSON_CODEC_FROM(Run, kAutoRun)

Result<Run> load_run(vok_store::records::RecordTransaction& tx, std::string_view id) {
  auto run = VOK_TRY(detail::get<Run>(tx, kRunKind, id));
  if (!run)
    return std::unexpected(OrchError::not_allowed("the automation execution is unavailable"));
  return std::move(*run);
}

Status save_run(vok_store::records::RecordTransaction& tx, Run& run, std::uint64_t now_ms) {
  run.updated_ms = now_ms;
  return detail::put(tx, kRunKind, run.id, run);
}

Status insert_run(vok_store::records::RecordTransaction& tx, const Run& run) {
  return detail::insert(tx, kRunKind, run.id, run);
}

}  // namespace vok_orchestrate::automation
