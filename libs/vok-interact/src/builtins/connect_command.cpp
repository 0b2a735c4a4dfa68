// /connect and /disconnect: the capability listing of the chat's project. This program has
// no connections service and no computer service yet, so a name can be neither signed in
// nor switched: both refuse with "this app connects no accounts".
#include "plugin_command.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/capabilities/capabilities.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_interact::builtins::views {

namespace {

constexpr std::string_view kNoAccounts = "this app connects no accounts";

command::Reply listing(const interaction::Interaction& ix) {
  command::Reply reply;
  const auto list =
      capabilities::list_parts_for(capabilities::Parts::of(ix.vok()), ix.project().id.str());
  for (auto& block : capabilities::report(list).blocks) reply.report.block(std::move(block));
  return reply;
}

}  // namespace

Result<command::Reply> connect(interaction::Interaction& ix, std::string args) {
  if (vok_core::text::trim_white_space(args).empty()) return listing(ix);
  return std::unexpected(InteractError(std::string(kNoAccounts)));
}

Result<command::Reply> disconnect(interaction::Interaction&, std::string args) {
  if (vok_core::text::trim_white_space(args).empty())
    return std::unexpected(InteractError("usage: /disconnect <capability>"));
  return std::unexpected(InteractError(std::string(kNoAccounts)));
}

}  // namespace vok_interact::builtins::views
