// /connect and /disconnect: the capability listing of the chat's project, and the sign-in or
// the disconnection of an outside account. The sign-in is the connections' one
// (`capabilities::connect`): /connect opens its address in the browser and does not wait; the
// account serves the agents from the next turn. The computer is no account but the person's
// switch: "/connect computer" turns it on and "/disconnect computer" off.
#include <fmt/format.h>

#include "plugin_command.hpp"
#include "vok_connect/connections/connections.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/capabilities/capabilities.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::builtins::views {

namespace {

using vok_turn::report::Tone;

constexpr std::string_view kNoAccounts = "this app connects no accounts";

void append_listing(command::Reply& reply, const interaction::Interaction& ix) {
  const auto list =
      capabilities::list_parts_for(capabilities::Parts::of(ix.vok()), ix.project().id.str());
  for (auto& block : capabilities::report(list).blocks) reply.report.block(std::move(block));
}

}  // namespace

Result<command::Reply> connect(interaction::Interaction& ix, std::string args) {
  const std::string name(vok_core::text::trim_white_space(args));
  command::Reply reply;
  const auto parts = capabilities::Parts::of(ix.vok());
  if (capabilities::switchable(parts.computer, name)) {
    VOK_TRY(capabilities::turn(parts.computer, name, true));
    reply.report.say(Tone::Success, "The Computer is on. Agents still ask before each step.");
    append_listing(reply, ix);
    return reply;
  }
  if (name.empty()) {
    append_listing(reply, ix);
    return reply;
  }
  if (!parts.connections) return std::unexpected(InteractError(std::string(kNoAccounts)));
  const std::string url = VOK_TRY(capabilities::connect(parts, name));
  if (capabilities::open_in_browser(url))
    reply.report.say(Tone::Success,
                     "Opened the sign-in in your browser. Once you allow it there, the capability "
                     "is ready for the next turn.");
  else
    reply.report.say(Tone::Normal,
                     fmt::format("Open this page to sign in, then come back:\n{}", url));
  append_listing(reply, ix);
  return reply;
}

Result<command::Reply> disconnect(interaction::Interaction& ix, std::string args) {
  const std::string name(vok_core::text::trim_white_space(args));
  if (name.empty()) return std::unexpected(InteractError("usage: /disconnect <capability>"));
  const auto parts = capabilities::Parts::of(ix.vok());
  if (capabilities::switchable(parts.computer, name)) {
    VOK_TRY(capabilities::turn(parts.computer, name, false));
    command::Reply reply;
    reply.report.say(Tone::Success,
                     "The Computer is off. Agents ask before they use your apps again.");
    append_listing(reply, ix);
    return reply;
  }
  if (!parts.connections) return std::unexpected(InteractError(std::string(kNoAccounts)));
  const auto gone =
      VOK_TRY(capabilities::disconnect(parts, name, vok_os::sync::CancelToken::never()));
  command::Reply reply;
  reply.report.say(Tone::Success,
                   fmt::format("Disconnected {}. VOK's access is revoked; every capability it "
                               "served needs connecting again.",
                               gone.name));
  append_listing(reply, ix);
  return reply;
}

}  // namespace vok_interact::builtins::views
