// The person's orchestration commands (see agent_commands.hpp).
#include "agent_commands.hpp"

#include "vok_core/text/unicode.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/orchestration/board_report.hpp"
#include "vok_interact/orchestration/schedule_views.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::builtins::views {

namespace {

using command::Reply;
using interaction::Interaction;
using vok_turn::report::Tone;

Reply command_one_line(Tone tone, std::string_view text) {
  Reply r;
  r.report.say(tone, std::string(text));
  return r;
}

bool command_blank(std::string_view args) {
  return vok_core::text::trim_white_space(args).empty();
}

}  // namespace

// The orchestrator is tested before the parse result, so without one even a malformed command gets
// the single-agent line. VOK_TRY hands a failure of `control` straight to the caller.
Result<Reply> control_cmd(Interaction& ix, orchestration::Parsed parsed,
                          orchestration::ControlLimits limits) {
  const auto& orchestrator = ix.orchestrator();
  if (!orchestrator) return command_one_line(Tone::Muted, kSingleAgent);
  // The message case must return here: the std::get below throws if `parsed` does not hold a
  // Control.
  if (auto* message = std::get_if<std::string>(&parsed))
    return command_one_line(Tone::Warning, *message);
  const orchestration::ControlOutcome outcome = VOK_TRY(orchestration::control(
      *orchestrator, std::get<orchestration::Control>(std::move(parsed)), limits));
  return Reply{.report = outcome.report(), .effect = std::nullopt};
}

// The arguments are parsed before control_cmd looks for an orchestrator; without one the parsed
// result is simply dropped.
Result<Reply> agent_cmd(Interaction& ix, std::string args) {
  return control_cmd(ix, orchestration::parse_agent(args));
}

Result<Reply> task_cmd(Interaction& ix, std::string args) {
  return control_cmd(ix, orchestration::parse_task(args));
}

// Tests for the orchestrator itself, since the blank form dereferences it without going through
// control_cmd. Arguments of white space alone count as blank and show the board; anything else is
// parsed as a change.
Result<Reply> board(Interaction& ix, std::string args) {
  const auto& orchestrator = ix.orchestrator();
  if (!orchestrator) return command_one_line(Tone::Muted, kSingleAgent);
  if (command_blank(args))
    return Reply{.report = orchestration::board_report(
                     orchestrator->work().boards(),
                     orchestrator->work().board_rows(orchestration::kBoardDoneRows)),
                 .effect = std::nullopt};
  return control_cmd(ix, orchestration::parse_board(args));
}

// Follows the same order as `board`: orchestrator first, then the report for blank arguments, then
// one parsed request through control_cmd.
Result<Reply> schedules(Interaction& ix, std::string args) {
  const auto& orchestrator = ix.orchestrator();
  if (!orchestrator) return command_one_line(Tone::Muted, kSingleAgent);
  if (command_blank(args))
    return Reply{.report = orchestration::schedules_report(*orchestrator), .effect = std::nullopt};
  return control_cmd(ix, orchestration::parse_schedules(args));
}

}  // namespace vok_interact::builtins::views
