// The views of a window and its commands (see interaction.hpp): the command list and lookup,
// executing a typed line, the working-state, usage, context and trace views and the recap.
// None of them changes the controller.
#include <fmt/format.h>

#include <set>

#include "interaction/impl.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/preview.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/inspect/context_view.hpp"
#include "vok_turn/inspect/state_view.hpp"
#include "vok_turn/inspect/transcript.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/mode/mode_tool.hpp"
#include "vok_turn/report/report.hpp"
#include "vok_turn/trace/record.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_interact::interaction {

namespace {

// Working-state items per section the model is sent.
constexpr std::size_t kStatePerSection = 6;

// The store's numbers may be signed, and a plain cast would turn -1 into 18446744073709551615.
// Here -1 gives 0 and 42 stays 42.
template <class T>
std::uint64_t count(T n) {
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

// Keeps the order of commands_ and drops a later command whose name was already listed, so the
// entry shown for a repeated name is the first one. Aliases are not compared here.
std::vector<command::CommandInfo> Views::command_list() const {
  std::vector<command::CommandInfo> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& c : ix_.impl_->commands_)
    if (seen.insert(c->name()).second) out.push_back(command::CommandInfo::of(*c));
  return out;
}

// One pass in list order that tests a command's own name and then its aliases before moving on. An
// alias of an earlier command therefore wins over the name of a later one, and the order of
// commands_ matters. The match is exact, and the result is null when nothing fits.
command::SharedCommand Interaction::find_command(std::string_view name) const {
  for (const auto& c : impl_->commands_) {
    if (c->name() == name) return c;
    for (const auto& alias : c->aliases())
      if (alias == name) return c;
  }
  return nullptr;
}

command::Reply Interaction::execute(std::string_view line) {
  const auto parsed = command::parse(line);
  // Anything that does not parse as a command is a message. It is handed back trimmed, for
  // submission, and a line of white space gives an empty reply, so no blank message is sent.
  if (!parsed) {
    const std::string_view text = vok_core::text::trim_white_space(line);
    if (text.empty()) return command::Reply{};
    return command::Reply::submit(std::string(text));
  }
  const std::string name(parsed->name);
  const command::SharedCommand found = find_command(name);
  if (!found) {
    command::Reply reply;
    reply.report.say(vok_turn::report::Tone::Warning,
                     ::fmt::format("Unknown command /{}. /help lists commands.", name));
    return reply;
  }
  // A command's failure does not leave this method as an error: its whole chain becomes an Error
  // line in the reply, prefixed with the name as it was typed, which may be an alias.
  auto ran = found->run(*this, std::string(parsed->args));
  if (ran) return std::move(*ran);
  command::Reply reply;
  reply.report.say(vok_turn::report::Tone::Error,
                   ::fmt::format("/{}: {}", name, ran.error().chain()));
  return reply;
}

// The state is looked up by execution project and session together. A session that has stored none
// yet is shown as an empty state, while a failed read is passed on as the error.
Result<vok_turn::inspect::StateView> Views::state_view() const {
  const auto& engine = *ix_.impl_->vok.engine();
  const vok_core::ProjectId execution = VOK_TRY(ix_.impl_->session.execution_project(engine));
  auto state = VOK_TRY(
      engine.store()->research().get_state(execution.str(), ix_.impl_->session.record.id.str()));
  const auto artifacts = VOK_TRY(engine.store()->projects().list_artifacts(execution.str()));
  return vok_turn::inspect::StateView::build(state.value_or(vok_core::research::ResearchState{}),
                                             kStatePerSection, artifacts);
}

// The context pair is total and budget, in that order, from the latest turn that reported a
// context. Until there is one it stays unset, which is different from a total of zero.
vok_turn::inspect::UsageView Views::usage_view() const {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> context;
  if (ix_.impl_->last_context_)
    context = std::pair(ix_.impl_->last_context_->total, ix_.impl_->last_context_->budget);
  return vok_turn::inspect::UsageView::of(ix_.impl_->session.record.usage,
                                          ix_.impl_->vok.parts().router.describe(), context,
                                          ix_.impl_->pricing_);
}

// Gathers the sizes of what is stored. The stats cover the whole execution project, while the
// characters, gists and turns belong to this session. A single failed read fails the whole result,
// and with it both context views below.
Result<vok_turn::inspect::KeptOut> Views::kept_out() const {
  const auto& engine = *ix_.impl_->vok.engine();
  const auto& store = *engine.store();
  const vok_core::ProjectId execution = VOK_TRY(ix_.impl_->session.execution_project(engine));
  const auto stats = VOK_TRY(store.projects().stats(execution.str()));
  const auto chars = VOK_TRY(store.sessions().text_chars(ix_.impl_->session.record.id.str(),
                                                         ix_.impl_->session.record.turn_count));
  auto state =
      VOK_TRY(store.research().get_state(execution.str(), ix_.impl_->session.record.id.str()));
  const auto digest = ix_.impl_->session.conversation_digest();
  // Built with the same per-section limit as state_view(), so both agree on which items go unsent.
  // The artifact list is left empty because this view is used just for not_sent_total(); the
  // artifact count comes from the stats.
  const auto view = vok_turn::inspect::StateView::build(
      state.value_or(vok_core::research::ResearchState{}), kStatePerSection, {});
  return vok_turn::inspect::KeptOut{
      .transcript_chars = count(chars),
      .gist_turns = ix_.impl_->session.record.gists.size(),
      .tool_calls = count(stats.invocations),
      .tool_output_bytes = count(stats.invocation_output),
      .card_chars = count(stats.evidence_text),
      .cards = count(stats.evidence_cards),
      .artifacts = count(stats.artifacts),
      .state_not_sent = view.not_sent_total(),
      .turns = ix_.impl_->session.record.turn_count,
      .carried_tokens = digest ? vok_model::estimate_tokens(*digest) : 0,
      .merged_turns = ix_.impl_->session.record.dropped_turns,
      .compactions = ix_.impl_->session.record.compactions,
  };
}

// Once a turn has reported its context, that report is shown and the preview supplies only the
// total for the next turn. Before that the preview itself is shown, flagged as a preview and with
// no next-turn figure. For example, a last total of 9000 and a preview of 9400 show the 9000
// report with 9400 as the next turn. The preview is built in both cases, so its failure is
// returned even when a last context exists.
Result<vok_turn::inspect::ContextView> Views::context_view() const {
  // The mode cell is a throwaway: the tool list needs one, but nothing here takes a mode from it,
  // so looking at the context cannot switch the session's mode.
  const auto tools = model_tools(ix_, std::make_shared<vok_turn::mode::PendingMode>());
  const auto preview =
      VOK_TRY(vok_sdk::context_preview(ix_.impl_->vok, ix_.impl_->session,
                                       {.tools = tools, .can_present = ix_.impl_->harness_flag_}));
  const auto& shown = ix_.impl_->last_context_ ? *ix_.impl_->last_context_ : preview;
  const auto kept = VOK_TRY(kept_out());
  std::optional<std::uint32_t> next_turn;
  if (ix_.impl_->last_context_) next_turn = preview.total;
  return vok_turn::inspect::ContextView::build(shown, !ix_.impl_->last_context_.has_value(),
                                               next_turn, kept);
}

// Unlike context_view(), this ignores the last turn's context: the answer depends on the given
// message, so it is a preview each time and carries no next-turn figure.
Result<vok_turn::inspect::ContextView> Views::context_for_task(std::string_view message) const {
  const auto tools = model_tools(ix_, std::make_shared<vok_turn::mode::PendingMode>());
  const auto preview = VOK_TRY(vok_sdk::context_preview(
      ix_.impl_->vok, ix_.impl_->session,
      {.tools = tools, .message = message, .can_present = ix_.impl_->harness_flag_}));
  const auto kept = VOK_TRY(kept_out());
  return vok_turn::inspect::ContextView::build(preview, true, std::nullopt, kept);
}

// Without an index this is the newest record in memory, and none when this window has run no turn,
// even if the store holds older ones. With an index the records in memory are tried first and the
// stored trace after, because run() drops the oldest record once more than 16 are kept.
std::optional<vok_turn::trace::TurnRecord> Views::turn_record(
    std::optional<std::uint32_t> index) const {
  if (!index) {
    if (ix_.impl_->turn_records_.empty()) return std::nullopt;
    return ix_.impl_->turn_records_.back().second;
  }
  for (const auto& [kept, record] : ix_.impl_->turn_records_)
    if (kept == index) return record;
  return load_trace(*ix_.impl_->vok.engine(), ix_.impl_->session.record.id.str(), *index);
}

std::optional<vok_turn::trace::Trace> Views::trace(std::optional<std::uint32_t> index) const {
  auto record = turn_record(index);
  if (!record) return std::nullopt;
  return vok_turn::trace::interpret(*record);
}

// A transcript page that cannot be read does not fail the recap: it is then built from the summary
// and an empty list of turns.
vok_turn::report::Report Views::recap() const {
  auto turns = transcript_page(*ix_.impl_->vok.engine(), ix_.impl_->labelers,
                               ix_.impl_->artifact_names_, ix_.impl_->session, std::nullopt, 2);
  const auto summary = vok_turn::inspect::SessionSummary::of(ix_.impl_->session.record,
                                                             ix_.impl_->project.name, true);
  const std::vector<vok_turn::inspect::TranscriptTurn> none;
  return vok_turn::inspect::recap("Resumed", summary, turns ? *turns : none);
}

}  // namespace vok_interact::interaction
