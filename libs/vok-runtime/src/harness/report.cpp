// The context report of a step's request and the context preview of a turn not yet begun.
#include "vok_runtime/harness/report.hpp"

#include <array>

#include "vok_core/research.hpp"
#include "vok_model/message.hpp"
#include "vok_model/provider.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/request_budget.hpp"
#include "vok_runtime/harness/system_prompt.hpp"
#include "vok_runtime/harness/tool_set.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::harness {

namespace {

// The result borrows the characters of `text`, so that string has to outlive it. An absent text
// stays absent instead of becoming an empty view.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The working-state message without the person's late inputs.
vok_model::Message working_state_message(std::string_view digest) {
  // preview_context measures this message and does not send it: its token count is the reserve
  // passed to assemble_with.
  return vok_model::Message::user("== WORKING STATE ==\n" + std::string(digest));
}

}  // namespace

// Collects views of the caller's data and of the locally rendered system prompt, then leaves the
// breakdown to events::step_report. Running steps and the preview both come through here, so a
// field added to ReportInputs has to be filled in by both callers.
events::ContextReport report(const Harness& harness, const profile::AgentProfile& profile,
                             const ReportInputs& in) {
  const auto system_prompt = in.prompt.render();
  const FirstTurn& f = in.first;
  // Pictures count only when the strong model reads them: with three pictures set, a model that
  // reads them gives 3 and any other gives 0. An empty project name is passed on as absent, like
  // the optional texts below it.
  events::OpeningParts opening{
      .rendered = in.opening,
      .pictures = harness.router().strong()->reads_pictures()
                      ? static_cast<std::uint32_t>(harness.settings().pictures.size())
                      : 0U,
      .project = f.project.empty() ? std::nullopt : std::optional<std::string_view>(f.project),
      .workspace = view(f.workspace),
      .conversation = view(f.conversation),
      .rules = view(f.rules),
      .memory = view(f.memory),
      .skills = view(f.skills),
      .can_be_added = view(f.can_add),
      .ready_to_call = view(f.ready),
  };
  const auto& working = in.working;
  return events::step_report(events::StepInputs{
      .step = in.step,
      .instructions = profile.prompts.system,
      .base_text = in.prompt.base,
      .capability = in.prompt.capability_text,
      .system_prompt = system_prompt,
      .opening = opening,
      .digest = in.digest,
      .compressed_rounds = working.folded(),
      .model_output = working.kept_model_output(),
      .ledger = working.fold_message() ? &*working.fold_message() : nullptr,
      .retrieval = in.retrieved,
      .assembled_total = in.total,
      .tools = in.tools,
      .loaded_actions = in.loaded_actions,
      .budget = request_budget(harness),
  });
}

// Mirrors the opening of a real turn without entering the step loop. The state it reads is not
// written back, whereas Turn::open stores it with a new goal.
Result<events::ContextReport> preview_context(const Harness& harness, const engine::Engine& engine,
                                              const profile::AgentProfile& profile,
                                              const vok_core::ProjectId& project,
                                              std::string_view message, const MemoryRecall& recall,
                                              const StateDigest& digest) {
  const auto budget = request_budget(harness);
  // The order of a turn's opening: the working state, the system prompt (which asks every
  // tool for its health), then the opening message; a failure ends the preview where it is.
  auto stored =
      VOK_TRY(engine.store()->research().get_state(project.str(), harness.settings().chat));
  // A chat with no stored state is previewed with a default one.
  const auto state = stored.value_or(vok_core::research::ResearchState{});
  const auto prompt = system_prompt(harness, engine.registry(), profile);
  const auto system_text = prompt.render();
  auto opening = VOK_TRY(open_turn(harness, engine, profile, project, message, budget, recall));
  const auto tools =
      tool_set(harness, engine.registry(), opening.actions.loaded, offer_flags(harness, profile));

  // `digest` may be an empty function. The digest is then an empty string, and the message
  // measured next still has its heading.
  const std::string state_digest = digest ? digest(state) : std::string();
  // The state message is not held in the working set, so its size is passed separately and the
  // total covers it.
  const auto reserved = budget::WorkingSet::message_tokens(working_state_message(state_digest));
  const auto assembled = opening.working.assemble_with(system_text, reserved);

  // A single zero, since no tool round has run and nothing has been retrieved.
  const std::array<std::uint32_t, 1> retrieved{0};
  return report(harness, profile,
                ReportInputs{.prompt = prompt,
                             .digest = state_digest,
                             .first = opening.first,
                             .opening = opening.rendered,
                             .working = opening.working,
                             .retrieved = retrieved,
                             .total = assembled.total,
                             .tools = tools,
                             .loaded_actions = opening.actions.loaded.size(),
                             .step = 0});
}

}  // namespace vok_runtime::harness
