// The built-in commands (see builtins.hpp). Each is one entry of a table: its fixed texts and
// the function that runs it with the window's Interaction.
#include "vok_interact/builtins/builtins.hpp"

#include "processes.hpp"
#include "waiting_command.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent_commands.hpp"
#include "agents_command.hpp"
#include "controls.hpp"
#include "plugin_command.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_model/catalog/catalog.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/compact.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/inspect/state_view.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::builtins {

namespace {

using command::Reply;
using interaction::Interaction;
using vok_turn::report::Tone;

using RunFn = Result<Reply> (*)(Interaction&, std::string);

// The three texts are views, not copies, and Builtin keeps them as long as the command lives, so
// they must point at storage that lasts that long, as string literals do. The tables below fill
// the fields by position: a field added in the middle shifts the rest of each row.
struct Spec {
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  std::vector<std::string> aliases;
  RunFn run;  // every command has one
};

// Adapts one table row to the Command interface. The object holds no state besides its Spec, so a
// command that has to remember something keeps it in the Interaction it is given.
class Builtin final : public command::Command {
 public:
  explicit Builtin(Spec spec) : spec_(std::move(spec)) {}
  std::string name() const override { return std::string(spec_.name); }
  std::string summary() const override { return std::string(spec_.summary); }
  std::string usage() const override { return std::string(spec_.usage); }
  std::vector<std::string> aliases() const override { return spec_.aliases; }
  // The same word is written out in help(), which uses it to move this group to the end. Change
  // both together, or the built-in commands lose their place in the listing.
  std::string group() const override { return "Session"; }
  Result<Reply> run(Interaction& ix, std::string args) const override {
    // The pointer is called without a test for null, so a row that leaves out its function would
    // crash here when the command is run.
    return spec_.run(ix, std::move(args));
  }

 private:
  Spec spec_;
};

// Builds the one-line reply that most short outcomes here use. No effect is set, so the window is
// asked to do nothing beyond showing the text.
Reply say(Tone tone, std::string text) {
  Reply r;
  r.report.say(tone, std::move(text));
  return r;
}

// A table of two untitled left-aligned columns, the first accent, the second muted.
vok_turn::report::Table two_columns() {
  return vok_turn::report::Table::plain(2);
}

// Builds the listing from the commands the views report rather than from the tables in this file,
// so commands of other groups appear too. The application's own help text, when there is one,
// comes first, then one table per group, then the window's keys.
Result<Reply> help(Interaction& ix, std::string) {
  Reply r;
  if (ix.views().info().help) r.report.say(Tone::Normal, *ix.views().info().help);
  const auto infos = ix.views().command_list();
  std::vector<std::string> groups;
  // Collects the group names without duplicates in order of first appearance. A sorted set would
  // lose that order.
  for (const auto& c : infos)
    if (std::ranges::find(groups, c.group) == groups.end()) groups.push_back(c.group);
  // Moves "Session" behind the other groups and keeps their order: Session, Mail, Board becomes
  // Mail, Board, Session. A plain partition would not promise to keep Mail before Board.
  std::ranges::stable_partition(groups, [](const std::string& g) { return g != "Session"; });
  for (const auto& g : groups) {
    r.report.heading(g);
    vok_turn::report::Table t = two_columns();
    for (const auto& c : infos) {
      if (c.group != g) continue;
      std::string left = ::fmt::format("/{} {}", c.name, c.usage);
      // A command without a usage text leaves a blank at the end, "/new " for example, which is
      // cut here to "/new".
      left = std::string(vok_core::text::trim_end_white_space(left));
      // The row's own command is the bare name without the usage text, so the row of /rename
      // carries "/rename" and not the placeholder "<title>".
      t.push(vok_turn::report::Row{.cells = {vok_turn::report::Cell(std::move(left), Tone::Accent),
                                             vok_turn::report::Cell(c.summary, Tone::Muted)},
                                   .tone = Tone::Normal,
                                   .command = "/" + c.name});
    }
    r.report.table(std::move(t));
  }
  // A window that names no keys gets no heading, instead of a heading over an empty table.
  if (!ix.window().keys.empty()) {
    r.report.heading("Keys");
    vok_turn::report::Table t = two_columns();
    // These rows describe keys and not commands, so they carry no command of their own.
    for (const auto& [key, meaning] : ix.window().keys)
      t.push(vok_turn::report::Row{.cells = {vok_turn::report::Cell(key, Tone::Accent),
                                             vok_turn::report::Cell(meaning, Tone::Muted)},
                                   .tone = Tone::Normal,
                                   .command = std::nullopt});
    r.report.table(std::move(t));
  }
  // The same listing is attached as structured data. If the conversion fails, a default Value
  // takes its place and the readable report is still returned.
  auto data = vok_core::json::to_value(infos);
  r.report.with_data_value("commands", data ? std::move(*data) : vok_core::json::Value());
  return r;
}

Result<Reply> new_session(Interaction& ix, std::string) {
  VOK_TRY(ix.conversation().new_session());
  // The session is read after the call above, so the id is that of the session current by then. It
  // is cut to eight characters, the same length /sessions shows.
  return say(Tone::Success,
             ::fmt::format("new session {}", ix.session().record.id.str().substr(0, 8)));
}

// Tries three things in order: without an argument it picks a session itself, then it asks the
// conversation to resume the target, and last it looks among the chats held at other places. A
// target that matches nowhere gives a warning and not an error.
Result<Reply> resume(Interaction& ix, std::string args) {
  std::string target(vok_core::text::trim_white_space(args));
  if (target.empty()) {
    const auto listed = VOK_TRY(interaction::list_sessions(
        *ix.vok().engine(), ix.project().id.str(), ix.session().record.id.str()));
    // Takes the first listed session that is not the current one and has at least one turn, so an
    // unused session is passed over. Which one counts as first is decided by the order of
    // list_sessions.
    for (const auto& s : listed)
      if (!s.current && s.turns > 0) {
        target = s.id;
        break;
      }
    // This return must come before the search below: every string starts with the empty string, so
    // an empty target would match the first held chat whatever it is.
    if (target.empty())
      return say(Tone::Muted, "No other session to resume. /sessions lists them.");
  }
  // There are three outcomes: an error ends the command, true shows the recap of the views, and
  // false falls through to the chats held elsewhere.
  if (VOK_TRY(ix.conversation().resume(target)))
    return Reply{.report = ix.views().recap(), .effect = std::nullopt};
  // No project is given here, while sessions() passes its own project's id. The target may be the
  // start of an id, and the first chat that fits wins.
  for (const auto& chat : held::list(*ix.vok().engine(), std::nullopt))
    if (chat.session.starts_with(target)) {
      Reply r = say(Tone::Muted, ::fmt::format("This chat runs on {}.", chat.place));
      // The chat is not resumed here. The reply asks the window to open it and passes the full id
      // from the list, not the shorter text that may have been typed.
      r.effect = command::Effect::open(chat.session);
      return r;
    }
  return say(Tone::Warning,
             ::fmt::format("No session matches `{}`. /sessions lists them.", target));
}

// Lists the sessions of the project first and then, under a heading of their own, the project's
// chats held at other places. The heading and its table are left out when there are no such chats.
Result<Reply> sessions(Interaction& ix, std::string) {
  const auto listed = VOK_TRY(interaction::list_sessions(*ix.vok().engine(), ix.project().id.str(),
                                                         ix.session().record.id.str()));
  Reply r{.report = vok_turn::inspect::sessions_report(listed), .effect = std::nullopt};
  const auto chats = held::list(*ix.vok().engine(), ix.project().id.str());
  if (!chats.empty()) {
    r.report.heading("On other computers");
    vok_turn::report::Table t = vok_turn::report::Table::plain(3);
    // Stops at 20 rows, so a long list cannot fill the window. With 25 chats, the first 20 in the
    // order of held::list are shown.
    for (std::size_t i = 0; i < chats.size() && i < 20; ++i) {
      const auto& c = chats[i];
      // The short id is both shown and put into the row's command. That works because resume()
      // compares held chats by the start of their id; if two chats share these eight characters,
      // the first one listed is opened.
      const std::string short_id = c.session.substr(0, 8);
      // A place answers when the window follows it and its link is up; else it is said.
      const bool answering =
          ix.window().links && ix.window().links->state(c.place) == links::State::Ok;
      t.push(vok_turn::report::Row{
          .cells = {vok_turn::report::Cell(short_id, Tone::Accent),
                    vok_turn::report::Cell(c.title.empty() ? "(empty)"
                                                           : vok_turn::fmt::clip(c.title, 50)),
                    vok_turn::report::Cell(answering
                                               ? ::fmt::format("on {}", c.place)
                                               : ::fmt::format("on {} · not answering", c.place),
                                           Tone::Muted)},
          .tone = Tone::Normal,
          .command = "/resume " + short_id});
    }
    r.report.table(std::move(t));
  }
  return r;
}

// Passes the trimmed words on as the filter, empty when none were typed. The table shows at most
// 30 conversations, while the attached data holds every one found.
Result<Reply> history(Interaction& ix, std::string args) {
  const std::string words(vok_core::text::trim_white_space(args));
  const auto found = VOK_TRY(interaction::history(*ix.vok().engine(), ix.project().id.str(),
                                                  ix.session().record.id.str(), words));
  Reply r;
  if (!found.empty()) {
    // A project without a parent gets a fourth column with the project's name. The same flag sets
    // the number of columns here and adds the cell below, so the two have to stay in step.
    const bool wide = !ix.project().parent;
    vok_turn::report::Table t = vok_turn::report::Table::plain(wide ? 4 : 3);
    for (std::size_t i = 0; i < found.size() && i < 30; ++i) {
      const auto& s = found[i];
      // The row starts with the marker cell, and the others are appended in column order: title,
      // project name when wide, age. The command holds the full id, so it does not depend on a
      // match by prefix.
      vok_turn::report::Row row{
          .cells = {vok_turn::report::Cell(s.current ? "›" : " ", Tone::Accent)},
          .tone = Tone::Normal,
          .command = "/resume " + s.id};
      row.cells.push_back(s.title.empty()
                              ? vok_turn::report::Cell("(empty)", Tone::Muted)
                              : vok_turn::report::Cell(vok_turn::fmt::clip(s.title, 60)));
      // This has to stay between the title and the age, since a cell's position decides its
      // column.
      if (wide) row.cells.emplace_back(s.project_name, Tone::Muted);
      row.cells.emplace_back(vok_turn::fmt::ago(s.updated_at), Tone::Muted);
      t.push(std::move(row));
    }
    r.report.table(std::move(t));
    // Counts what the loop left out: 42 found conversations give "… 12 more", and exactly 30 give
    // no line at all.
    if (found.size() > 30) r.report.say(Tone::Muted, ::fmt::format("… {} more", found.size() - 30));
  } else if (!words.empty()) {
    // An empty result has two texts: this one when words were typed and nothing matched, the next
    // when there was no filter and so nothing to list.
    r.report.say(Tone::Muted, ::fmt::format("No conversation title holds `{}`.", words));
  } else {
    r.report.say(Tone::Muted, "No conversations yet.");
  }
  // Converts the whole result and not just the rows shown. A failed conversion leaves a default
  // Value and does not fail the command.
  auto data = vok_core::json::to_value(found);
  r.report.with_data_value("sessions", data ? std::move(*data) : vok_core::json::Value());
  return r;
}

Result<Reply> rename(Interaction& ix, std::string args) {
  const std::string_view title = vok_core::text::trim_white_space(args);
  // A missing title is answered with an ordinary reply in a warning tone, not with an error, and
  // the session keeps its title.
  if (title.empty()) return say(Tone::Warning, "usage: /rename <title>");
  VOK_TRY(ix.conversation().rename_session(std::nullopt, title));
  // The title is read back from the session's record and not from the argument, so the message
  // shows what the record holds after the call.
  return say(Tone::Success, ::fmt::format("renamed to {}", ix.session().record.title));
}

// With a name it switches and reports the name of the project that came back; without one it lists
// the projects. Each row of the list carries the command that switches to that project.
Result<Reply> project(Interaction& ix, std::string args) {
  const std::string_view name = vok_core::text::trim_white_space(args);
  if (!name.empty()) {
    const auto p = VOK_TRY(ix.projects().switch_project(name));
    return say(Tone::Success, ::fmt::format("now in project {}", p.name));
  }
  const auto listed =
      VOK_TRY(interaction::list_projects(*ix.vok().engine(), ix.project().id.str()));
  vok_turn::report::Table t = vok_turn::report::Table::plain(3);
  for (const auto& p : listed)
    t.push(vok_turn::report::Row{
        .cells = {vok_turn::report::Cell(p.current ? "›" : " ", Tone::Accent),
                  vok_turn::report::Cell(p.name), vok_turn::report::Cell(p.target, Tone::Muted)},
        .tone = Tone::Normal,
        .command = "/project " + p.name});
  Reply r;
  r.report.table(std::move(t));
  return r;
}

Result<Reply> folder(Interaction& ix, std::string args) {
  const std::string_view path = vok_core::text::trim_white_space(args);
  if (!path.empty()) {
    // The message shows the folder returned by set_workspace, which need not be spelled like the
    // typed path. An error leaves the function here, before any success is reported.
    const std::string dir = VOK_TRY(ix.projects().set_workspace(path));
    return say(Tone::Success, ::fmt::format("tools work in {}", dir));
  }
  // The second value tells whether the project has a folder of its own. When it is false, the
  // reply adds that the folder is a scratch one and how to choose another.
  const auto [dir, own] = VOK_TRY(ix.projects().workspace());
  Reply r;
  r.report.field("folder", dir);
  if (!own)
    r.report.say(Tone::Muted, "A scratch folder in the store. Choose one with /folder <path>.");
  return r;
}

// With an argument it switches the model; without one it describes the router's two models, the
// routing between them and the catalog's back ends.
Result<Reply> model(Interaction& ix, std::string args) {
  const std::string_view spec = vok_core::text::trim_white_space(args);
  if (!spec.empty()) {
    // The result is tested by hand and not with VOK_TRY, so a failed switch becomes a reply that
    // explains it and the command itself still succeeds.
    auto switched = ix.conversation().switch_model(spec);
    if (!switched)
      return say(Tone::Error,
                 ::fmt::format("Could not switch model: {}", switched.error().message()));
    // Resolves the typed text again, now for the message only. The views' provider is passed along
    // because the text may name a model alone, as the usage allows.
    const auto [provider, name] = interaction::model_spec(spec, ix.vok(), ix.views().provider());
    return say(Tone::Success, ::fmt::format("now using {}:{}", provider, name));
  }
  Reply r;
  // The router's strong model is labelled "reasoning" and its fast one "planning"; keep the pairs
  // together when changing either name.
  r.report.field("reasoning", ix.vok().parts().router.strong()->describe());
  r.report.field("planning", ix.vok().parts().router.fast()->describe());
  r.report.field("routing", ix.vok().parts().router.describe());
  model_catalog::add_fields(r.report, vok_model::catalog::catalog());
  return r;
}

// The conversation does the work and returns counts from before and after, which this function
// only words. If 12000 tokens became 7000 with 5 turns folded and 2 gists merged, the first field
// reads "12000 → 7000 tokens (5 turns folded, 2 gists merged)".
Result<Reply> compact(Interaction& ix, std::string) {
  const auto done = VOK_TRY(ix.conversation().compact());
  Reply r;
  r.report.say(Tone::Success, "compacted");
  r.report.field("conversation", ::fmt::format("{} → {} tokens ({} turns folded, {} gists merged)",
                                               done.conversation_before, done.conversation_after,
                                               done.turns_folded, done.gists_dropped));
  r.report.field("working state",
                 ::fmt::format("{} → {} tokens ({} stale or duplicate items removed)",
                               done.state_before, done.state_after, done.state_items_removed));
  r.report.say(Tone::Muted,
               "Nothing was deleted: the transcript and all evidence remain retrievable.");
  // Attaches the raw counts under "compact", so a reader of the data does not have to parse them
  // out of the sentences above.
  auto data = vok_core::json::to_value(done);
  r.report.with_data_value("compact", data ? std::move(*data) : vok_core::json::Value());
  return r;
}

// Only the exact words "on" and "off" set the view. Anything else toggles it, including no
// argument and "ON": with the view off, "/debug ON" turns it on, and repeating it turns it off
// again.
Result<Reply> debug(Interaction& ix, std::string args) {
  const std::string_view word = vok_core::text::trim_white_space(args);
  if (word == "on")
    ix.window().detail = true;
  else if (word == "off")
    ix.window().detail = false;
  else
    ix.window().detail = !ix.window().detail;
  // Reads the flag after the change, so the text is right for the toggle as well. The flag lives
  // in the window, where /status reads it too.
  return say(Tone::Muted, ix.window().detail ? "debug view on" : "debug view off");
}

Result<Reply> usage(Interaction& ix, std::string) {
  return Reply{.report = ix.views().usage_view().to_report(), .effect = std::nullopt};
}

// Unlike the usage view above, the state view can fail, and its error then becomes the command's.
Result<Reply> state(Interaction& ix, std::string) {
  const auto view = VOK_TRY(ix.views().state_view());
  return Reply{.report = view.to_report(), .effect = std::nullopt};
}

// Does nothing to the session itself: the empty report carries an effect, and clearing the screen
// is left to whoever handles the reply.
Result<Reply> clear(Interaction&, std::string) {
  return Reply{.report = {}, .effect = command::Effect::clear_view()};
}

// Like clear(), this only returns an effect. Nothing is saved or closed here.
Result<Reply> exit_window(Interaction&, std::string) {
  return Reply{.report = {}, .effect = command::Effect::exit()};
}

// Takes the table by value so that each row can be moved into its command. The result keeps the
// order of the rows.
std::vector<command::SharedCommand> make(std::vector<Spec> specs) {
  std::vector<command::SharedCommand> out;
  out.reserve(specs.size());
  for (auto& s : specs) out.push_back(std::make_shared<Builtin>(std::move(s)));
  return out;
}

}  // namespace

// Names and aliases are written without the slash, which help() adds. The usage text is for
// display only: each function parses its own arguments, so a change to its syntax has to be
// repeated in its row.
std::vector<command::SharedCommand> all() {
  return make({
      {"help", "", "Show commands and keys", {"?"}, &help},
      {"memory",
       "[show|accept|reject|forget <id> | remember <topic> | <correction> | replace <id> | "
       "<correction>]",
       "Review and remember project corrections",
       {},
       &memory::run},
      {"new", "", "Start a new session (working state and evidence are kept)", {}, &new_session},
      {"resume", "[session]", "Continue an earlier session", {}, &resume},
      {"sessions", "", "List sessions in this project", {"chats"}, &sessions},
      {"history", "[words]", "List this agent's conversations, newest first", {}, &history},
      {"rename", "<title>", "Give this session a title", {}, &rename},
      {"project",
       "[name]",
       "List projects, or switch: /project <name> (created if new)",
       {},
       &project},
      {"folder",
       "[path]",
       "Show the folder this project's tools work in, or change it: /folder <path>",
       {},
       &folder},
      {"model",
       "[provider] [model]",
       "Show the model, or switch: /model <model> or /model <provider> <model>",
       {},
       &model},
      {"context",
       "[next message]",
       "What the model receives, by source, and what VOK kept out",
       {},
       &views::context},
      {"usage", "", "Tokens, model calls and tools used this session", {}, &usage},
      {"tools", "", "The tools this agent can use", {}, &views::tools},
      {"connect",
       "[capability]",
       "What VOK can use (Web, Mail, Calendar, …); connect one with /connect <name>",
       {},
       &views::connect},
      {"disconnect",
       "<capability>",
       "Disconnect an account: revoke VOK's access and forget it",
       {},
       &views::disconnect},
      {"grants",
       "[remove <name>]",
       "What agents may do without asking; remove one with /grants remove <name>",
       {},
       &views::grants},
      {"processes", processes::kUsage, processes::kSummary, {}, &processes::run},
      {"plugin",
       "[add <name> [KEY=VALUE…] <command> [args…] | remove <name> | restart <name>]",
       "MCP servers whose tools the agents can use: list, add, remove, restart",
       {},
       &views::plugin},
      {"skills",
       "[available | install <package> | remove <package>]",
       "Skills the conversation and agents can read, and where they are",
       {},
       &views::skills},
      {"trace",
       "[n]",
       "Inspect the last turn: every step, call, and cost. /trace <n> shows call n",
       {},
       &views::trace},
      {"state", "", "The working state the agent carries between turns", {}, &state},
      {"status", "", "Agent, model, session and context at a glance", {}, &views::status},
      {"compact",
       "",
       "Tighten the carried context (keeps goals, findings, open questions)",
       {},
       &compact},
      {"clear", "", "Clear the screen (the conversation is kept)", {}, &clear},
      {"config", "", "Effective runtime configuration", {}, &views::config},
      {"debug",
       "[on|off]",
       "Toggle the detailed view (arguments, durations, model calls)",
       {},
       &debug},
      {"exit", "", "Leave (the session is saved; resume with --resume)", {"quit"}, &exit_window},
  });
}

// Kept apart from all(), so a caller can leave these commands out. They still belong to the
// "Session" group, because Builtin gives that group to every row. /agents also copes with having
// no orchestrator: it then answers that the app runs a single agent.
std::vector<command::SharedCommand> agents() {
  return make({
      {"agents",
       "[task]",
       "Agents, the tasks they run and delegate, and one task's trace",
       {},
       &views::agents_command},
      {"waiting", waiting::kUsage, waiting::kSummary, {}, &waiting::run},
      {"agent",
       "new|pause|resume|end|message <name> …",
       "Add, pause, resume, end or message an agent: /agent new <name> [model]",
       {},
       &views::agent_cmd},
      {"task",
       "<agent> <objective> | cancel|retry <task> | answer <task> <question> "
       "once|session|always|deny",
       "Hand an agent a task, cancel, retry or answer one: /task <agent> <objective>",
       {},
       &views::task_cmd},
      {"schedules",
       "[run|pause|resume|stop <schedule>]",
       "Tasks agents run on their own at set times",
       {},
       &views::schedules},
      {"board",
       "[add <title> | done <item> | move <item> <column> | give <item> <agent> | remove <item>]",
       "The project's work: to do, in progress and done",
       {},
       &views::board},
  });
}

}  // namespace vok_interact::builtins
