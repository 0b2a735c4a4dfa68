// /processes (processes.hpp). The processes belong to the project process service the
// application opened; commands and their output are shown scrubbed of credentials.
#include "processes.hpp"

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_proc/processes.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/scrub.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::builtins::processes {

namespace {

using command::Reply;
using vok_turn::report::Cell;
using vok_turn::report::Row;
using vok_turn::report::Tone;

// How much of a process's output a show gives, in characters.
constexpr std::size_t kShownOutput = 4000;

// Returns std::unexpected rather than a Result, so it converts to whatever Result the caller
// returns.
std::unexpected<InteractError> usage_error() {
  return std::unexpected(InteractError(fmt::format("usage: /processes {}", kUsage)));
}

// A ready process without a url reads "ready " and an ended one without a code "ended, exit -1".
// The switch has no default, so a compiler that checks enum switches can point out a state added
// later; the return below it covers values outside the enum.
Cell state_cell(const vok_proc::Info& info) {
  switch (info.state) {
    case vok_proc::State::running:
      return Cell("running", Tone::Normal);
    case vok_proc::State::ready:
      return Cell(fmt::format("ready {}", info.url.value_or("")), Tone::Success);
    case vok_proc::State::exited:
      return Cell(fmt::format("ended, exit {}", info.code.value_or(-1)), Tone::Muted);
    case vok_proc::State::stopped:
      return Cell("stopped", Tone::Muted);
  }
  return Cell("stopped", Tone::Muted);
}

// Writes into the caller's report because run uses it both on its own and beneath the message
// about a stop.
void list_into(vok_turn::report::Report& report, const vok_proc::Processes& service) {
  const auto listed = service.list();
  if (listed.empty()) {
    report.say(Tone::Muted, "Nothing runs. Agents ask before they start a process.");
    return;
  }
  auto table = vok_turn::report::Table::plain(4);
  for (const auto& info : listed) {
    // Decides whether the row carries a stop command; an ended or stopped process gets none.
    const bool live =
        info.state == vok_proc::State::running || info.state == vok_proc::State::ready;
    // The command is scrubbed before it is clipped: clipping first could cut a credential at 60
    // and leave a piece the scrubber no longer recognises. The last cell joins project and folder,
    // as in "shop/web", or gives the project alone when the folder is empty.
    table.push(
        Row{.cells = {Cell(info.id, Tone::Accent),
                      Cell(vok_turn::fmt::clip(vok_store::scrub::scrub(info.command), 60)),
                      state_cell(info),
                      Cell(info.folder.empty() ? info.project
                                               : fmt::format("{}/{}", info.project, info.folder),
                           Tone::Muted)},
            .tone = Tone::Normal,
            .command = live ? std::optional<std::string>(fmt::format("/processes stop {}", info.id))
                            : std::nullopt});
  }
  report.table(std::move(table));
}

}  // namespace

Result<Reply> run(interaction::Interaction& ix, std::string args) {
  Reply reply;
  const auto& service = ix.vok().parts().processes;
  if (!service) {
    reply.report.say(Tone::Muted, "This app does not let agents start processes.");
    return reply;
  }
  const std::string_view line = vok_core::text::trim_white_space(args);
  // The verb ends at the first blank (U+0020); the rest is trimmed again.
  const auto blank = line.find(' ');
  const std::string_view verb = line.substr(0, blank);
  // The test for npos is needed: npos + 1 wraps to 0, and rest would then be the whole line.
  const std::string_view rest = blank == std::string_view::npos
                                    ? std::string_view()
                                    : vok_core::text::trim_white_space(line.substr(blank + 1));
  if (verb.empty() || verb == "list") {
    list_into(reply.report, *service);
    return reply;
  }
  if (verb == "stop" && !rest.empty()) {
    // An id that cannot be stopped gives a warning in the reply and not a failed Result. The list
    // follows in both cases, read after the attempt.
    if (auto stopped = service->stop(rest))
      reply.report.say(Tone::Success, fmt::format("Stopped {} `{}`.", stopped->id,
                                                  vok_store::scrub::scrub(stopped->command)));
    else
      reply.report.say(Tone::Warning, fmt::format("No process `{}`.", rest));
    list_into(reply.report, *service);
    return reply;
  }
  // A process is shown by a single word, so anything behind it is refused before the lookup.
  if (!rest.empty()) return usage_error();
  // The word itself is taken as the id here. A bare "stop" also arrives at this point, is looked
  // up like an id, and gets the usage when no process has that id.
  const auto info = service->get(verb);
  if (!info) return usage_error();
  const std::string output = service->output(info->id, kShownOutput).value_or("");
  reply.report.heading(fmt::format("{} {}", info->id, vok_store::scrub::scrub(info->command)));
  // Trimming serves the test alone: output that is missing or all white space reads "(no output
  // yet)", other output is shown with its own white space.
  reply.report.say(Tone::Normal, vok_core::text::trim_white_space(output).empty()
                                     ? std::string("(no output yet)")
                                     : output);
  return reply;
}

}  // namespace vok_interact::builtins::processes
