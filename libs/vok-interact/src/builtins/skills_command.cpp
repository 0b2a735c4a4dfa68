// /skills: the skills the conversation and the agents can read, the reviewed skill packages,
// and installing or removing one. An install takes the digest of the reviewed package the
// listing shows and is refused when the package or its files changed since.
#include <fmt/format.h>

#include <algorithm>

#include "plugin_command.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/skills/skills.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::builtins::views {

namespace {

using vok_turn::report::Cell;
using vok_turn::report::Row;
using vok_turn::report::Tone;

// Splits the argument at white space and picks a branch by the count of words and the first of
// them: none lists the skills, one lists the packages, two install or remove a package. Whatever
// fits no branch, such as an install with no package or with two, ends in the usage error at the
// bottom. The work is done by vok_interact::skills on the engine; the two changes answer with one
// muted line and no list.
command::Reply muted(std::string text) {
  command::Reply reply;
  reply.report.say(Tone::Muted, std::move(text));
  return reply;
}

}  // namespace

Result<command::Reply> skills(interaction::Interaction& ix, std::string args) {
  const auto engine = ix.vok().engine();
  const std::string project = ix.project().id.str();
  const auto words = vok_core::text::split_white_space(args);
  if (words.empty()) {
    const auto views = skills::list_for(*engine, project, ix.vok().parts().allowed_skills);
    return command::Reply{.report = skills::report(views, *engine, project),
                          .effect = std::nullopt};
  }
  if (words.size() == 1 && words[0] == "available") {
    const auto listed = VOK_TRY(skills::packages(*engine));
    auto table = vok_turn::report::Table::plain(3);
    // An error takes the place of the state, even for an installed package. Packages that are not
    // available get a row too, although install turns them down.
    for (const auto& p : listed)
      table.push(Row{.cells = {Cell(p.id, Tone::Normal), Cell(p.name, Tone::Normal),
                               Cell(p.error       ? *p.error
                                    : p.installed ? "Installed"
                                                  : "Available",
                                    Tone::Muted)},
                     .tone = Tone::Normal,
                     .command = std::nullopt});
    command::Reply reply;
    reply.report.table(std::move(table));
    return reply;
  }
  if (words.size() == 2 && words[0] == "install") {
    const auto listed = VOK_TRY(skills::packages(*engine));
    // The id must match exactly and the package must be available; one that exists but is not
    // available gets the same error as an unknown id.
    const auto found = std::ranges::find_if(
        listed, [&](const skills::PackageView& p) { return p.id == words[1] && p.available; });
    if (found == listed.end())
      return std::unexpected(
          InteractError(fmt::format("No reviewed skill package named {}", words[1])));
    // The digest is the one packages returned a few lines up, in this same call. found points into
    // listed, so listed has to stay alive until the install is done.
    const auto installed =
        VOK_TRY(skills::install_package(*engine, project, found->id, found->digest));
    return muted(fmt::format("Installed {} on this computer.", installed.name));
  }
  if (words.size() == 2 && words[0] == "remove") {
    // The id is passed on without a look at the package list, so an unknown one is for
    // remove_package to judge. No project is passed, unlike for an install.
    VOK_TRY(skills::remove_package(*engine, words[1]));
    return muted("Removed from active skills. Local files were kept.");
  }
  return std::unexpected(InteractError(
      "Use /skills, /skills available, /skills install <package> or /skills remove <package>"));
}

}  // namespace vok_interact::builtins::views
