// The session's inspection commands: /context, /tools, /status and /config. None of them
// changes the conversation or calls a model.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "controls.hpp"
#include "vok_core/action.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/callbacks.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/preview.hpp"
#include "vok_sdk/settings.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_tools/registry.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/inspect/context_view.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::builtins::views {

namespace {

using vok_turn::report::Cell;
using vok_turn::report::Tone;

// Wraps a report in a reply without an effect, which keeps the commands here to showing things.
command::Reply inspect_reply(vok_turn::report::Report report) {
  return command::Reply{.report = std::move(report), .effect = std::nullopt};
}

Cell risk_cell(vok_core::RiskTier risk) {
  switch (risk) {
    case vok_core::RiskTier::Read:
      return Cell("read", Tone::Success);
    case vok_core::RiskTier::Observe:
      return Cell("observe", Tone::Accent);
    case vok_core::RiskTier::Mutate:
      // Leaves the switch for the shared return, so a tier that is neither Read nor Observe is
      // shown as "changes". A tier added later without a case of its own would get that warning
      // too, and not pass for a harmless one.
      break;
  }
  return Cell("changes", Tone::Warning);
}

std::string on_off(bool on) {
  return on ? "on" : "off";
}

}  // namespace

// Without a message it shows the current context view; with one, the context for that message as
// the next task. Blanks alone count as no message, but a real message is passed on as typed, with
// its outer blanks.
Result<command::Reply> context(interaction::Interaction& ix, std::string args) {
  const std::string_view message = vok_core::text::trim_white_space(args);
  const auto view = message.empty() ? VOK_TRY(ix.views().context_view())
                                    : VOK_TRY(ix.views().context_for_task(args));
  return inspect_reply(view.to_report());
}

Result<command::Reply> tools(interaction::Interaction& ix, std::string) {
  // Asks for the tools offered to this project, so the list can differ between projects. The sort
  // below works in place on this local list.
  auto actions = vok_sdk::offered_tools_for(ix.vok(), ix.project().id.str()).actions();
  vok_core::action::sort_for_people(actions);
  const std::vector<std::string> preloaded = ix.vok().parts().profile.core_actions;
  auto table = vok_turn::report::Table::plain(3);
  for (const auto& a : actions) {
    // Marks the actions named in the profile's core_actions. A name there that is not among the
    // offered tools simply has no row.
    const bool loaded = std::ranges::find(preloaded, a.name) != preloaded.end();
    table.push(vok_turn::report::Row{
        .cells = {risk_cell(a.risk), Cell(loaded ? ::fmt::format("{} ·preloaded", a.name) : a.name),
                  Cell(a.summary, Tone::Muted)},
        .tone = Tone::Normal,
        .command = std::nullopt});
  }
  vok_turn::report::Report report;
  report.table(std::move(table));
  // The word "changes" in this line refers to the label from risk_cell(); rename the two together.
  report.say(Tone::Muted, ::fmt::format("{} actions. `changes` asks before running. Schemas load "
                                        "on demand; the model sees a one-line index.",
                                        actions.size()));
  return inspect_reply(std::move(report));
}

Result<command::Reply> status(interaction::Interaction& ix, std::string) {
  std::string context_line;
  // Uses the figures of the last request when there is one. Otherwise the next request is
  // previewed, and if that fails the whole command fails, before any part of the report is built.
  if (const auto& last = ix.views().last_context()) {
    context_line = ::fmt::format("{} / {} (last request)", vok_turn::fmt::tokens(last->total),
                                 vok_turn::fmt::tokens(last->budget));
  } else {
    const auto preview = VOK_TRY(vok_sdk::context_preview(ix.vok(), ix.session()));
    context_line = ::fmt::format("{} / {} (next request)", vok_turn::fmt::tokens(preview.total),
                                 vok_turn::fmt::tokens(preview.budget));
  }
  // These are the gate's grants alone. The lasting ones in the store are not read here, so /grants
  // can list more than this field does.
  const auto granted = ix.gate()->grants();
  vok_turn::report::Report report(ix.views().info().name);
  report.field("model", ix.vok().parts().router.describe());
  report.field("project", ix.project().name);
  report.field("session", ::fmt::format("{} · {} turns", ix.session().record.id.str().substr(0, 8),
                                        ix.session().record.turn_count));
  report.field("context", context_line);
  report.field("allowed", granted.empty() ? "nothing pre-approved"
                                          : ::fmt::format("{}", ::fmt::join(granted, ", ")));
  report.field("detail", ix.window().detail ? "debug view on" : "normal (/debug for details)");
  for (const auto& [name, section] : ix.views().status_sections()) {
    // An unset section has to be skipped before the call below dereferences it.
    if (!section) continue;
    auto blocks = (*section)(ix.vok(), ix.project());
    // A section with nothing to say is dropped before its heading is written, so no heading stands
    // alone.
    if (blocks.empty()) continue;
    report.heading(name);
    for (auto& b : blocks) report.block(std::move(b));
  }
  report.with_data("summary", ix.views().summary());
  return inspect_reply(std::move(report));
}

Result<command::Reply> config(interaction::Interaction& ix, std::string) {
  const auto& settings = ix.vok().settings();
  // The carry-over limits come from the session's own record and the other fields from the
  // settings, so the last field can differ between sessions under the same settings.
  const auto& carry = ix.session().record.policy;
  vok_turn::report::Report report("Config");
  report.field("store", settings.store_root.string());
  // The budget is optional. When set, its number is shown with the variable it belongs to; when
  // not, the text explains that the model decides. Under that rule a window of 100000 tokens gives
  // a quarter, 25000, and one of 400000 stops at 48000.
  report.field(
      "context budget",
      settings.context_budget
          ? ::fmt::format("{} tokens per request (VOK_CTX_BUDGET)", *settings.context_budget)
          : std::string("by model: a quarter of its window, 6000 to 48000 tokens per request"));
  report.field("max steps", ::fmt::format("{}", settings.max_steps));
  report.field("planner / critic",
               ::fmt::format("{} / {}", on_off(settings.planner), on_off(settings.critic)));
  report.field("changes", settings.allow_mutate ? "run without asking" : "ask first");
  report.field("carry-over",
               ::fmt::format("last {} turns (requests clipped to {} chars, answers to {} for the "
                             "newest and {} for older ones, line breaks kept), {} gists",
                             carry.recent_turns, carry.input_chars, carry.newest_answer_chars,
                             carry.older_answer_chars, carry.max_gists));
  // Attaches the settings as a whole, but not the session's carry-over policy, which appears in
  // the readable report alone.
  report.with_data("config", settings);
  return inspect_reply(std::move(report));
}

}  // namespace vok_interact::builtins::views
