// /memory: the project's reviewed corrections. The store holds every rule about topics,
// corrections, states and limits; this command splits its arguments, picks the store
// operation and words what it returns.
#include <fmt/format.h>

#include <variant>

#include "controls.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/memory_rules.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::builtins::memory {

namespace {

using vok_core::memory::ProjectMemory;
using vok_store::MemoryReview;
using vok_turn::report::Tone;

// Turns the argument text into one operation on the memories of the engine's store and words the
// result as a report. The parser, run, picks a branch; a single memory coming back from any of
// them is rendered by show, which also adds the follow-up commands as actions. Those actions and
// the table rows hold the same command text that run parses, so a renamed word has to change in
// both places. Every store call is given the project id, and an error from the store leaves
// through VOK_TRY before a reply exists.
constexpr std::string_view kMemoryUsage =
    "Use /memory, /memory show id, /memory remember topic | correction, /memory replace id | "
    "correction, /memory accept id, /memory reject id, or /memory forget id";

// The words hang on the order of the alternatives in MemoryState: inserting or moving one there
// shifts the words here without a compile error. Any index above 3 reads as "Forgotten".
std::string_view memory_state_word(const vok_core::memory::MemoryState& state) {
  switch (state.index()) {
    case 0:
      return "Needs review";
    case 1:
      return "Remembered";
    case 2:
      return "Rejected";
    case 3:
      return "Replaced";
    default:
      return "Forgotten";
  }
}

command::Reply memory_reply(vok_turn::report::Report report) {
  return command::Reply{.report = std::move(report), .effect = std::nullopt};
}

vok_core::memory::MemorySource memory_source(const interaction::Interaction& ix) {
  return vok_core::memory::PersonSource{ix.session().record.id};
}

// The list of the memories in force.
Result<command::Reply> memory_list(const interaction::Interaction& ix) {
  const auto listed = VOK_TRY(ix.vok().engine()->store()->memories().list(ix.project().id.str()));
  vok_turn::report::Report report("Project memory");
  auto table = vok_turn::report::Table::with_header({"Topic", "State"});
  for (const auto& m : listed) {
    // A memory still waiting for review is listed beside those in force, so the State column is
    // what tells the two apart.
    if (!m.state.is_pending() && !m.state.is_active()) continue;
    table.push(vok_turn::report::Row{
        .cells = {vok_turn::report::Cell(m.topic),
                  vok_turn::report::Cell(std::string(memory_state_word(m.state)))},
        .tone = Tone::Normal,
        .command = "/memory show " + m.id.str()});
  }
  // Tests the rows and not listed: when all the memories are rejected, replaced or forgotten,
  // listed has entries but the table has none.
  if (table.rows.empty())
    report.say(Tone::Normal, "No project memories yet.");
  else
    report.table(std::move(table));
  report.say(Tone::Muted, "/memory remember topic | correction");
  return memory_reply(std::move(report));
}

// Accept, reject and forget differ in the decision alone. The reply shows the memory that review
// returns, so the printed state is the store's and is not assumed from the word typed.
Result<command::Reply> memory_review(const interaction::Interaction& ix, std::string_view id,
                                     MemoryReview decision) {
  const auto reviewed = VOK_TRY(ix.vok().engine()->store()->memories().review(
      ix.project().id.str(), id, decision, ix.session().record.id.str()));
  return memory_reply(show(reviewed));
}

// remember (topic | correction) and replace (id | correction).
Result<command::Reply> memory_record(const interaction::Interaction& ix, std::string_view word,
                                     std::string_view rest) {
  // Splits at the first bar, so a correction may hold more of them: "indent | use a | b" gives the
  // topic "indent" and the correction " use a | b". The part before the bar is trimmed here, the
  // correction is passed on with its blanks.
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos)
    return std::unexpected(InteractError(::fmt::format("Use /memory {} {} | correction", word,
                                                       word == "remember" ? "topic" : "id")));
  const std::string_view before = vok_core::text::trim_white_space(rest.substr(0, bar));
  const std::string_view correction = rest.substr(bar + 1);
  const auto memories = ix.vok().engine()->store()->memories();
  const std::string project = ix.project().id.str();
  if (word == "remember") {
    const auto recorded =
        VOK_TRY(memories.record(project, before, correction, memory_source(ix), std::nullopt));
    return memory_reply(show(recorded));
  }
  // The old memory is loaded first because the new record takes over its topic and names its id as
  // the one replaced. If the lookup fails, nothing is recorded.
  const auto replaced = VOK_TRY(memories.get(project, before));
  const auto recorded = VOK_TRY(
      memories.record(project, replaced.topic, correction, memory_source(ix), replaced.id.str()));
  return memory_reply(show(recorded));
}

}  // namespace

vok_turn::report::Report show(const ProjectMemory& memory) {
  vok_turn::report::Report report("Project memory");
  const std::string id = memory.id.str();
  report.field("ID", id);
  report.field("State", std::string(memory_state_word(memory.state)));
  // A forgotten memory ends here with its ID and state: no topic or body is printed, and no action
  // is offered.
  if (std::holds_alternative<vok_core::memory::Forgotten>(memory.state)) return report;
  report.field("Topic", memory.topic);
  report.text(memory.body);
  // Whatever is not a PersonSource is read as an AgentSource, and std::get throws on any other
  // alternative, so a new kind of source needs a branch of its own.
  if (const auto* person = std::get_if<vok_core::memory::PersonSource>(&memory.source))
    report.field("Source", ::fmt::format("Your correction in chat {}", person->session.str()));
  else
    report.field(
        "Source",
        ::fmt::format("Suggested from [inv:{}]",
                      std::get<vok_core::memory::AgentSource>(memory.source).invocation.str()));
  if (memory.replaces) report.field("Replaces", memory.replaces->str());
  // A pending memory offers the two decisions, a superseded one a link to its successor. Forget is
  // added below for every state that gets this far.
  if (memory.state.is_pending()) {
    report.action("Accept", "/memory accept " + id);
    report.action("Reject", "/memory reject " + id);
  } else if (const auto* by = std::get_if<vok_core::memory::Superseded>(&memory.state)) {
    report.action("Show replacement", "/memory show " + by->by.str());
  }
  report.action("Forget", "/memory forget " + id);
  return report;
}

Result<command::Reply> run(interaction::Interaction& ix, std::string args) {
  const std::string_view trimmed = vok_core::text::trim_white_space(args);
  std::string_view word = trimmed;
  std::string_view rest;
  // white_space_at is used as the length in bytes of the white space at i, with 0 for none, so a
  // blank of several bytes is skipped whole. "show  m1" gives the word "show" and the rest " m1";
  // without white space the word stays the whole text and rest stays empty.
  for (std::size_t i = 0; i < trimmed.size(); ++i)
    if (const std::size_t n = vok_core::text::white_space_at(trimmed, i); n > 0) {
      word = trimmed.substr(0, i);
      rest = trimmed.substr(i + n);
      break;
    }
  // The trimmed form serves the commands that take one id. memory_record is handed the raw rest
  // instead, as it does its own trimming around the bar.
  const std::string_view id = vok_core::text::trim_white_space(rest);
  if (word.empty() || word == "list") return memory_list(ix);
  if (word == "show") {
    const auto found =
        VOK_TRY(ix.vok().engine()->store()->memories().get(ix.project().id.str(), id));
    return memory_reply(show(found));
  }
  if (word == "accept") return memory_review(ix, id, MemoryReview::Accept);
  if (word == "reject") return memory_review(ix, id, MemoryReview::Reject);
  if (word == "forget") return memory_review(ix, id, MemoryReview::Forget);
  if (word == "remember" || word == "replace") return memory_record(ix, word, rest);
  return std::unexpected(InteractError(std::string(kMemoryUsage)));
}

}  // namespace vok_interact::builtins::memory
