// The person's orchestration commands (see agent_commands.hpp).
#include "agent_commands.hpp"

#include "vok_core/text/unicode.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/orchestration/board_report.hpp"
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

// The schedules as the blank /schedules shows them.
vok_turn::report::Report command_schedules_report(vok_orchestrate::SchedulesRole& schedules) {
  vok_turn::report::Report r("Scheduled");
  const std::vector<vok_orchestrate::ScheduleFacts> all = schedules.list();
  if (all.empty()) {
    r.say(Tone::Muted,
          "Nothing is scheduled. Ask in words: \"every day at 2 AM, recount the stock and send me "
          "a summary\".");
    return r;
  }
  // The listing with each schedule's state comes with the schedules themselves; until then an
  // orchestrator has none to list.
  vok_turn::report::Table table =
      vok_turn::report::Table::with_header({"schedule", "when", "task"});
  for (const auto& s : all)
    table.push({.cells = {s.id, s.says, s.objective}, .tone = Tone::Normal, .command = {}});
  r.table(std::move(table));
  r.say(Tone::Muted, "/schedules run|pause|resume|stop <schedule>, or ask in words.");
  return r;
}

}  // namespace

Result<Reply> control_cmd(Interaction& ix, orchestration::Parsed parsed,
                          orchestration::ControlLimits limits) {
  const auto& orchestrator = ix.orchestrator();
  if (!orchestrator) return command_one_line(Tone::Muted, kSingleAgent);
  if (auto* message = std::get_if<std::string>(&parsed))
    return command_one_line(Tone::Warning, *message);
  const orchestration::ControlOutcome outcome = VOK_TRY(orchestration::control(
      *orchestrator, std::get<orchestration::Control>(std::move(parsed)), limits));
  return Reply{.report = outcome.report(), .effect = std::nullopt};
}

Result<Reply> agent_cmd(Interaction& ix, std::string args) {
  return control_cmd(ix, orchestration::parse_agent(args));
}

Result<Reply> task_cmd(Interaction& ix, std::string args) {
  return control_cmd(ix, orchestration::parse_task(args));
}

Result<Reply> board(Interaction& ix, std::string args) {
  const auto& orchestrator = ix.orchestrator();
  if (!orchestrator) return command_one_line(Tone::Muted, kSingleAgent);
  if (command_blank(args))
    return Reply{.report = orchestration::board_report(orchestrator->work().boards(),
                                                       orchestrator->work().board()),
                 .effect = std::nullopt};
  return control_cmd(ix, orchestration::parse_board(args));
}

Result<Reply> schedules(Interaction& ix, std::string args) {
  const auto& orchestrator = ix.orchestrator();
  if (!orchestrator) return command_one_line(Tone::Muted, kSingleAgent);
  if (command_blank(args))
    return Reply{.report = command_schedules_report(orchestrator->schedules()),
                 .effect = std::nullopt};
  return control_cmd(ix, orchestration::parse_schedules(args));
}

}  // namespace vok_interact::builtins::views
