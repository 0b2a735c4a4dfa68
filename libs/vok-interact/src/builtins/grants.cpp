// /grants: what agents may do without asking, and the removal of a lasting grant.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "controls.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::builtins::views {

namespace {

using vok_turn::report::Cell;
using vok_turn::report::Tone;

// The date part of an RFC 3339 time: its first ten bytes, or nothing when it is shorter or
// the eleventh byte continues a character.
std::string grant_date(std::string_view granted_at) {
  if (granted_at.size() < 10) return {};
  // In UTF-8 a byte of the form 10xxxxxx continues a character: 0xA9 & 0xC0 is 0x80, so a cut
  // before it would split one. The letter T is 0x54 and gives 0x40, so a normal time passes. The
  // size test comes first because a text of exactly ten bytes has no eleventh to read.
  if (granted_at.size() > 10 && (static_cast<unsigned char>(granted_at[10]) & 0xC0) == 0x80)
    return {};
  return std::string(granted_at.substr(0, 10));
}

// Merges two sources: the gate's grants for this session and the lasting grants in the store for
// this project. It is called after any removal, so it shows what still holds.
void list_grants(const interaction::Interaction& ix, vok_turn::report::Report& report) {
  const auto session = ix.gate()->grants();
  const auto lasting =
      vok_runtime::approval::lasting_grants(*ix.vok().engine()->store(), ix.project().id.str());
  if (session.empty() && lasting.empty()) {
    report.say(Tone::Muted,
               "Nothing runs without asking. Approvals offer \"for this session\" and \"always "
               "in this project\".");
    return;
  }
  if (!lasting.empty()) {
    report.heading("Always in this project");
    auto table = vok_turn::report::Table::plain(3);
    // Each row carries the command that takes its grant back, built from the grant class, which is
    // the name grants() hands to the removal.
    for (const auto& g : lasting)
      table.push(vok_turn::report::Row{.cells = {Cell(g.grant_class), Cell(g.preview, Tone::Muted),
                                                 Cell(grant_date(g.granted_at), Tone::Muted)},
                                       .tone = Tone::Normal,
                                       .command = "/grants remove " + g.grant_class});
    report.table(std::move(table));
  }
  // A grant that is both lasting and in the session is listed once, under the lasting ones. With
  // session grants a and b and the lasting grant a, only b remains here.
  std::vector<std::string> only_session;
  for (const auto& key : session)
    if (std::ranges::none_of(lasting, [&](const auto& g) { return g.grant_class == key; }))
      only_session.push_back(key);
  if (!only_session.empty()) {
    report.heading("For this session");
    report.say(Tone::Normal, ::fmt::format("{}", ::fmt::join(only_session, ", ")));
  }
}

}  // namespace

Result<command::Reply> grants(interaction::Interaction& ix, std::string args) {
  const std::string_view trimmed = vok_core::text::trim_white_space(args);
  // Splits at the first space: "remove  web" gives "remove" and " web", which is trimmed below.
  // Without a space, find returns npos and the whole text is the word.
  const auto space = trimmed.find(' ');
  const std::string_view word = trimmed.substr(0, space);
  const std::string_view rest =
      space == std::string_view::npos ? std::string_view() : trimmed.substr(space + 1);
  command::Reply reply;
  // A bare "remove" does not enter this branch. It falls to the usage error below, since it is
  // neither empty nor "list".
  if (word == "remove" && !vok_core::text::trim_white_space(rest).empty()) {
    const std::string name(vok_core::text::trim_white_space(rest));
    if (vok_runtime::approval::remove_lasting_grant(*ix.vok().engine()->store(),
                                                    ix.project().id.str(), name))
      reply.report.say(Tone::Success,
                       ::fmt::format("Removed. Agents ask again before `{}`.", name));
    else
      reply.report.say(Tone::Warning,
                       ::fmt::format("No lasting grant named `{}` in this project.", name));
  } else if (!word.empty() && word != "list") {
    return std::unexpected(InteractError("usage: /grants [remove <name>]"));
  }
  // Reached after a removal, after a name that was not found, and for an empty argument or "list",
  // so the current grants follow in each case.
  list_grants(ix, reply.report);
  return reply;
}

}  // namespace vok_interact::builtins::views
