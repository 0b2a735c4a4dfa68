// /plugin: list, add, remove and restart the MCP plug-ins. Every add asks the person on the
// window's approval card first (vok_interact::plugins::add).
#include <fmt/format.h>

#include "plugin_command.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/plugins/plugins.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::builtins::views {

namespace {

using vok_turn::report::Tone;

// Splits the argument at its first space, carries out the change the word names through
// vok_interact::plugins, and then lists the plug-ins, so the reply to a change ends with the state
// after it. A change that returns an error ends the command without a list. With no engine, or an
// engine without plugins, the reply is one muted line and not an error.
constexpr std::string_view kUsage =
    "[add <name> [KEY=VALUE…] <command> [args…] | remove <name> | restart <name>]";

}  // namespace

Result<command::Reply> plugin(interaction::Interaction& ix, std::string args) {
  const plugins::EngineHandle engine = ix.vok().engine();
  command::Reply reply;
  if (!engine || !engine->plugins()) {
    reply.report.say(Tone::Muted, "This app has no plugins.");
    return reply;
  }
  const std::string_view text = vok_core::text::trim_white_space(args);
  const std::size_t space = text.find(' ');
  // Only U+0020 splits, so in "remove<tab>x" the word is the whole text and ends in the usage
  // error.
  const std::string_view word = text.substr(0, space);
  const std::string_view rest = space == std::string_view::npos
                                    ? std::string_view()
                                    : vok_core::text::trim_white_space(text.substr(space + 1));
  std::optional<std::string> message;
  // An add with nothing after it still goes to add_text, which decides what that means; a bare
  // remove or restart falls through to the usage error.
  if (word == "add") {
    const plugins::Asking asking{.gate = ix.gate(), .project = ix.project().id.str()};
    auto added = VOK_TRY(plugins::add_text(engine, rest, asking));
    std::string names;
    // Builds a list such as "files (3 tools), web (2 tools)"; the comma is put before each name
    // but the first.
    for (const auto& s : added)
      names += fmt::format("{}{} ({} tools)", names.empty() ? "" : ", ", s.name, s.tools.size());
    message = added.empty()
                  ? std::string("Nothing to add: that JSON names no servers.")
                  : fmt::format("Added {}. Agents may use them from the next turn.", names);
  } else if (word == "remove" && !rest.empty()) {
    VOK_TRY(plugins::remove(engine, rest));
    message = fmt::format("Removed {}.", rest);
  } else if (word == "restart" && !rest.empty()) {
    const auto status = VOK_TRY(plugins::restart(engine, rest));
    message = status.error ? fmt::format("{} did not start: {}", rest, *status.error)
                           : fmt::format("Restarted {}.", rest);
  } else if (!word.empty() && word != "list") {
    return std::unexpected(InteractError(fmt::format("usage: /plugin {}", kUsage)));
  }
  // Without a change, for no argument or "list", message is empty and the reply is the list alone.
  if (message) reply.report.say(Tone::Success, std::move(*message));
  const auto listed = plugins::list(*engine);
  for (auto& block : plugins::report(listed).blocks) reply.report.block(std::move(block));
  return reply;
}

}  // namespace vok_interact::builtins::views
