// Running labels, default labels, result lines and the word functions (see labels.hpp).
#include "vok_turn/labels/labels.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vok_computer/service.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/schedule/when.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/upper_first.hpp"
#include "vok_store/scrub.hpp"
#include "vok_turn/fmt.hpp"
#include "words.hpp"

namespace vok_turn::labels {

namespace {

using words::is_true;
using words::member;
using words::non_blank;
using words::text_of;

// An empty board and one starting with "b-" are both worded generally; any other text is shown as
// a name in quotes, clipped.
std::string board_words(const Value& input) {
  const std::string board = text_of(input, "board");
  if (board.empty() || board.starts_with("b-")) return "the board";
  return ::fmt::format("\"{}\"", fmt::clip(board, 40));
}

// A path such as "./" comes out empty, which files_label words as the project folder.
std::string list_path(const Value& input) {
  const std::string path = text_of(input, "path");
  return std::string(vok_core::text::trim_ascii(path, "./"));
}

// "right" is tested first, so it wins when both flags are set. Shared by the click and point
// labels.
std::string click_word(const Value& input) {
  if (is_true(input, "right")) return "Right-clicking";
  if (is_true(input, "double")) return "Double-clicking";
  return "Clicking";
}

// Rewrites a menu path with one separator and trimmed pieces: "File>Export › PDF" becomes "File ›
// Export › PDF". An empty result makes computer_label say that the menus are being read instead of
// an item chosen.
std::string menu_path(const Value& input) {
  const std::string path = text_of(input, "path");
  if (path.empty()) return {};
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    // Split at ">" and at "›" (U+203A, three bytes).
    std::size_t at = std::string::npos;
    std::size_t width = 0;
    // Scanning byte by byte is sound in UTF-8, since ">" cannot occur inside a longer character.
    // Near the end of the text, compare just sees fewer than three bytes and does not match.
    for (std::size_t i = start; i < path.size(); ++i) {
      if (path[i] == '>') {
        at = i;
        width = 1;
        break;
      }
      if (path.compare(i, 3, "\u203a") == 0) {
        at = i;
        width = 3;
        break;
      }
    }
    const std::string_view piece = vok_core::text::trim_white_space(
        std::string_view(path).substr(start, at == std::string::npos ? at : at - start));
    // Tracked by a flag rather than by testing `out`, so that an empty first piece is still
    // followed by its separator.
    if (!first) out += " \u203a ";
    out += piece;
    first = false;
    if (at == std::string::npos) break;
    start = at + width;
  }
  return out;
}

// Trimming only the end leaves a prefix of the text, so its size is all that is needed to cut the
// string in place.
std::string trim_end(std::string text) {
  text.resize(vok_core::text::trim_end_white_space(text).size());
  return text;
}

// Answers only for the file actions it knows; none lets runtime_label go on to the next group.
std::optional<std::string> files_label(std::string_view action, const Value& input) {
  const std::string path = text_of(input, "path");
  if (action == "files.list") {
    const std::string p = list_path(input);
    return p.empty() ? std::string("Looking in the project folder")
                     : ::fmt::format("Looking in {}", p);
  }
  if (action == "files.read") {
    // Sheet and range are independent and each is left out when empty. With both, the label reads
    // like "Reading book.xlsx › Q1 A1:B2".
    const std::string sheet = text_of(input, "sheet");
    const std::string range = text_of(input, "range");
    if (!sheet.empty() && !range.empty())
      return ::fmt::format("Reading {} \u203a {} {}", path, sheet, range);
    if (!sheet.empty()) return ::fmt::format("Reading {} \u203a {}", path, sheet);
    if (!range.empty()) return ::fmt::format("Reading {} {}", path, range);
    return ::fmt::format("Reading {}", path);
  }
  if (action == "files.edit") return ::fmt::format("Editing {}", path);
  if (action == "files.write") return ::fmt::format("Writing {}", path);
  if (action == "files.search")
    return ::fmt::format("Searching for \"{}\"", fmt::clip(text_of(input, "query"), 60));
  return std::nullopt;
}

std::optional<std::string> computer_label(std::string_view action, const Value& input) {
  const std::string app = text_of(input, "app");
  // A lambda, so the text is fetched and clipped only for the actions that show it.
  const auto quoted = [&] { return fmt::clip(text_of(input, "text"), 60); };
  if (action == "computer.see") return ::fmt::format("Taking a picture of {}'s window", app);
  if (action == "computer.apps") return std::string("Listing the open apps");
  if (action == "computer.look") return ::fmt::format("Looking at {}", app);
  if (action == "computer.open") return ::fmt::format("Opening {}", app);
  if (action == "computer.type")
    return ::fmt::format("Typing \"{}\" into {} in {}", quoted(), element(input), app);
  if (action == "computer.send")
    return ::fmt::format("Sending \"{}\" to {} in {}", quoted(), text_of(input, "recipient"), app);
  if (action == "computer.draft")
    return ::fmt::format("Drafting \"{}\" to {} in {}", quoted(), text_of(input, "recipient"), app);
  if (action == "computer.cancel")
    return ::fmt::format("Clearing the draft to {} in {}", text_of(input, "recipient"), app);
  if (action == "computer.keys")
    return ::fmt::format("Pressing {} in {}", text_of(input, "keys"), app);
  if (action == "computer.menu") {
    const std::string path = menu_path(input);
    return path.empty() ? ::fmt::format("Reading the menus of {}", app)
                        : ::fmt::format("Choosing {} in {}", path, app);
  }
  if (action == "computer.click")
    return ::fmt::format("{} {} in {}", click_word(input), element(input), app);
  if (action == "computer.point") {
    const std::string what = text_of(input, "what");
    return non_blank(what)
               ? ::fmt::format("{} {} in {}", click_word(input), fmt::clip(what, 60), app)
               : ::fmt::format("{} a spot in {}", click_word(input), app);
  }
  // Any direction other than "up", including a missing one, is worded as down.
  if (action == "computer.scroll")
    return ::fmt::format("Scrolling {} in {}", text_of(input, "direction") == "up" ? "up" : "down",
                         app);
  if (action == "computer.active_window")
    return std::string(
        "Reading the remembered app's window name and identifier, not its contents or controls");
  return std::nullopt;
}

std::optional<std::string> agents_label(std::string_view action, const Value& input) {
  const std::string to = text_of(input, "to");
  if (action == "agents.wait") return std::string("Waiting for delegated work");
  if (action == "agents.start") return ::fmt::format("Starting a conversation with {}", to);
  if (action == "agents.create") return ::fmt::format("Creating agent {}", text_of(input, "name"));
  if (action == "agents.message") return ::fmt::format("Messaging {}", to);
  if (action == "agents.delegate") {
    // The objective is optional: without one the label ends at the agent's name, with no dangling
    // colon.
    const std::string objective = text_of(input, "objective");
    return non_blank(objective)
               ? ::fmt::format("Delegating to {}: {}", to, fmt::clip(objective, 60))
               : ::fmt::format("Delegating to {}", to);
  }
  if (action == "agents.schedule") {
    // A schedule given in the input means an existing one is being changed, so this is decided
    // before the wording for a new one.
    const std::string schedule = text_of(input, "schedule");
    if (non_blank(schedule)) return ::fmt::format("Changing schedule {}", schedule);
    const std::string objective = fmt::clip(text_of(input, "objective"), 60);
    // when_words is empty when the input holds no usable rule, and trim_end then removes the blank
    // left by the format. "check mail" without a rule reads "Scheduling check mail".
    if (non_blank(to))
      return trim_end(::fmt::format("Scheduling {} to {} {}", to, objective, when_words(input)));
    return trim_end(::fmt::format("Scheduling {} {}", objective, when_words(input)));
  }
  if (action == "agents.unschedule")
    return std::string(is_true(input, "pause") ? "Pausing a scheduled task"
                                               : "Stopping a scheduled task");
  return std::nullopt;
}

std::optional<std::string> board_label(std::string_view action, const Value& input) {
  if (action == "board.add") {
    const Value& items = member(input, "items");
    // Without a list no count can be given, so the label names only the board. A list of one shows
    // that item's title, and any other size shows the number.
    if (!items.is_array()) return ::fmt::format("Adding to {}", board_words(input));
    if (items.size() == 1)
      return ::fmt::format("Adding \"{}\" to {}", fmt::clip(text_of(items[0], "title"), 60),
                           board_words(input));
    return ::fmt::format("Adding {} items to {}", items.size(), board_words(input));
  }
  if (action == "board.list") return std::string("Reading the boards");
  if (action == "board.update") {
    const std::string item = text_of(input, "item");
    const std::string state = text_of(input, "state");
    // The state is looked at before "blocked", so an update carrying "done" and a blocked reason
    // is worded as done. A state other than these three goes on to the blocked test and then to
    // the general wording.
    if (state == "doing") return ::fmt::format("Moving {} to In progress", item);
    if (state == "done") return ::fmt::format("Marking {} done", item);
    if (state == "todo") return ::fmt::format("Moving {} to To do", item);
    if (non_blank(text_of(input, "blocked"))) return ::fmt::format("Marking {} blocked", item);
    return ::fmt::format("Updating {} on the board", item);
  }
  return std::nullopt;
}

// The verbs a default label may start with, each with the words of an action's tail that
// call for it, tried in this order.
struct VerbGroup {
  // Unused places in `words` stay empty, and default_label takes the first empty word as the end
  // of the group. A new group must therefore keep its words together at the front.
  std::string_view verb;
  std::array<std::string_view, 6> words;
};
// The order matters, because the first group with a match wins: "get_status" starts with "get" and
// becomes "Fetching", before "Inspecting" is reached. Moving a group can change labels of actions
// that match more than one.
constexpr std::array<VerbGroup, 16> kVerbs = {{
    {"Reading", {"read", "open", "cat", "view", "load"}},
    {"Listing", {"list", "ls", "entries", "tree"}},
    {"Searching", {"search", "find", "grep", "query", "lookup", "match"}},
    {"Writing", {"save", "write", "put", "store", "append"}},
    {"Editing", {"edit", "update", "patch", "replace", "rewrite"}},
    {"Running", {"run", "exec", "execute", "shell", "test", "build"}},
    {"Measuring", {"count", "wordcount", "measure", "stats", "size"}},
    {"Fetching", {"fetch", "get", "http", "download", "request", "curl"}},
    {"Inspecting", {"info", "inspect", "describe", "show", "status", "health"}},
    {"Deleting", {"delete", "remove", "rm"}},
    {"Creating", {"create", "new", "make", "init"}},
    {"Tracing", {"trace", "watch", "monitor"}},
    {"Analyzing", {"analyze", "analyse", "triage", "check", "scan"}},
    {"Comparing", {"compare", "diff"}},
    {"Summarizing", {"summarize", "summary"}},
    {"Extracting", {"extract"}},
}};

// Ranked by order: the first key holding a usable value supplies the detail, so an input with both
// "path" and "query" shows the path. default_label also looks at which key won, to decide on
// quotes.
constexpr std::array<std::string_view, 17> kDetailKeys = {
    "path", "file",   "name",   "query", "term",     "pattern", "command", "cmd",   "url",
    "host", "domain", "target", "at",    "artifact", "id",      "text",    "prompt"};

}  // namespace

// Asks the registered labelers first, then runtime_label, then default_label, which has an answer
// for every action; so a label always comes back and a labeler can override the built-in wording.
std::string Labels::call_label(std::string_view action, const Value& input) const {
  // Every surface and paired device reads the label: it is worded from the input as the store
  // keeps it, scrubbed before any clip could cut a key short of its shape.
  if (vok_store::scrub::any_needs_scrub(input)) {
    // The input is const and belongs to the caller, so a copy is scrubbed.
    Value scrubbed = input;
    vok_store::scrub::scrub_all(scrubbed);
    // The comparison ends the recursion: on the second pass scrubbing changes nothing, and the
    // labeling goes on even if the first check still reports a match.
    if (scrubbed != input) return call_label(action, scrubbed);  // scrubbing is idempotent
  }
  for (const auto& labeler : labelers_)
    if (auto label = labeler->call(action, input)) return std::move(*label);
  if (auto label = runtime_label(action, input)) return std::move(*label);
  return default_label(action, input);
}

// One labeler that claims the action is enough; with none registered the answer is false.
bool Labels::card(std::string_view action) const {
  return std::ranges::any_of(labelers_, [&](const auto& l) { return l->card(action); });
}

// Makes a result line from the output text, as a rule from its first line. `ok` is only handed to
// the labelers; the built-in wordings below go by the text alone.
std::string Labels::result_detail(std::string_view action, bool ok, std::string_view text) const {
  if (vok_store::scrub::needs_scrub(text)) {
    const std::string scrubbed = vok_store::scrub::scrub(text);
    // The scrubbed string lives only in this block, which is enough because the recursive call
    // returns a string of its own.
    if (scrubbed != text) return result_detail(action, ok, scrubbed);  // idempotent
  }
  for (const auto& labeler : labelers_)
    if (auto line = labeler->result(action, ok, text)) return std::move(*line);
  // Empty output is allowed for: `first` is then an empty view and the branches below work on it
  // without indexing `lines`.
  const auto lines = words::lines_of(text);
  const std::string_view first = lines.empty() ? std::string_view() : lines[0];
  // Expects the exit status on the first line and perhaps "wrote ..." on the second. "exit 0" with
  // "wrote a.png" gives "Wrote a.png", and "exit 1" with the same second line gives "exit 1; wrote
  // a.png".
  if (action == "code.run") {
    const std::string_view second = lines.size() > 1 ? lines[1] : std::string_view();
    if (second.starts_with("wrote ")) {
      // 6 is the length of "wrote " and must change along with that prefix.
      const std::string_view rest = second.substr(6);
      if (first == "exit 0") return ::fmt::format("Wrote {}", rest);
      return ::fmt::format("{}; wrote {}", first, rest);
    }
    // Without written files, success is put as "Done" and any other status line is shown as it
    // stands.
    return first == "exit 0" ? std::string("Done") : std::string(first);
  }
  if (action.starts_with("process.")) {
    std::string_view rest = first;
    // Drops everything through the first ": ", so "p1: started" becomes "Started". A line without
    // that mark is kept whole.
    if (const auto at = rest.find(": "); at != std::string_view::npos) rest = rest.substr(at + 2);
    return vok_core::text::upper_first(rest);
  }
  if (action.starts_with("files.")) {
    // Searching from the end removes only the last version note, so the same words earlier in the
    // line, say in a file name, stay.
    const auto at = first.rfind(" (version ");
    return std::string(at == std::string_view::npos ? first : first.substr(0, at));
  }
  return std::string(first);
}

// Tries the groups in turn and returns none for an action it does not word, which sends call_label
// on to default_label.
std::optional<std::string> runtime_label(std::string_view action, const Value& input) {
  if (auto label = board_label(action, input)) return label;
  if (action == "work.later") return std::string("Looking into it");
  if (auto label = agents_label(action, input)) return label;
  // Must stand before the general "program." test, which would otherwise take this action and look
  // for a title.
  if (action == "program.files") return std::string("Looking at what changed in the folder");
  if (action.starts_with("program.")) {
    const std::string title = text_of(input, "title");
    // A titled program call shows its title alone. Without one the search stops here, and
    // default_label words the call.
    if (non_blank(title)) return title;
    return std::nullopt;
  }
  if (action == "code.run") {
    // purpose already clips at 160 characters; the label takes at most 80. A stated purpose wins
    // over the name of the runtime.
    if (auto p = purpose(input)) return fmt::clip(*p, 80);
    const std::string runtime = runtime_name(input);
    // runtime_name ends in a blank, which has to go because nothing follows it here.
    if (!runtime.empty()) return ::fmt::format("Running {}", trim_end(runtime));
    return std::string("Running code");
  }
  if (auto label = files_label(action, input)) return label;
  if (auto label = computer_label(action, input)) return label;
  if (action == "process.list") {
    // With an id, the same action is worded as reading one process's output instead of checking
    // them all.
    const std::string id = text_of(input, "id");
    return id.empty() ? std::string("Checking the processes")
                      : ::fmt::format("Reading the output of {}", id);
  }
  if (action == "process.stop") return ::fmt::format("Stopping {}", text_of(input, "id"));
  if (action == "process.start") {
    const std::string where = folder(input);
    // White space is joined before the clip, so line breaks and indentation do not use up the 60
    // characters. The command "make\n  all" in "./src/" reads "Starting `make all` in src".
    return ::fmt::format("Starting `{}`{}", fmt::clip(one_line(text_of(input, "command")), 60),
                         where.empty() ? std::string() : " in " + where);
  }
  if (action == "diagram.read") return std::string("Reading a diagram");
  if (action == "diagram.create") {
    const std::string title = text_of(input, "title");
    return non_blank(title) ? ::fmt::format("Drawing \"{}\"", fmt::clip(title, 60))
                            : std::string("Drawing a diagram");
  }
  return std::nullopt;
}

// The last resort for actions nobody words: it guesses a verb from the action's name and a detail
// from the input. "db.lookup" with the query "ann" gives Searching "ann"; without any detail it
// gives "Searching db".
std::string default_label(std::string_view action, const Value& input) {
  // Splits at the first dot. An action without a dot serves whole as both head and tail.
  const auto dot = action.find('.');
  const std::string_view head = dot == std::string_view::npos ? action : action.substr(0, dot);
  const std::string tail =
      vok_core::text::ascii_lower(dot == std::string_view::npos ? action : action.substr(dot + 1));

  std::string_view verb;
  for (const VerbGroup& group : kVerbs) {
    for (const std::string_view w : group.words) {
      if (w.empty()) break;
      // A word counts as an ending only when longer than three letters; otherwise "input" would
      // match "put" and "forget" would match "get". At the start, words of any length count, so
      // "file_search" matches by its end and "rm_all" by its start.
      if (tail == w || tail.starts_with(w) || (w.size() > 3 && tail.ends_with(w))) {
        verb = group.verb;
        break;
      }
    }
    // The inner break leaves only the current group; this one stops later groups from replacing
    // the verb.
    if (!verb.empty()) break;
  }

  std::optional<std::string> detail;
  std::string_view detail_key;
  // Only an object has keys to look up; for other input the label rests on the action's name
  // alone.
  if (input.is_object()) {
    for (const std::string_view key : kDetailKeys) {
      const Value& v = member(input, key);
      // Blank strings, booleans, lists and objects are passed over and the next key is tried.
      // Numbers count, zero included.
      if (v.is_string() && non_blank(v.get_ref<const std::string&>())) {
        detail = fmt::clip(v.get_ref<const std::string&>(), 60);
      } else if (v.is_number()) {
        detail = fmt::clip(vok_core::json::dump(v), 60);
      }
      if (detail) {
        detail_key = key;
        break;
      }
    }
  }

  if (!verb.empty() && detail) {
    // What is searched for is quoted to set it apart from the verb; paths, names and the like
    // follow it bare.
    if (detail_key == "term" || detail_key == "query" || detail_key == "pattern")
      return ::fmt::format("{} \"{}\"", verb, *detail);
    return ::fmt::format("{} {}", verb, *detail);
  }
  // Without a detail the part before the dot becomes the noun: "mail_box.list" reads "Listing mail
  // box".
  if (!verb.empty()) {
    std::string noun(head);
    for (char& c : noun)
      if (c == '_' || c == '-') c = ' ';
    return ::fmt::format("{} {}", verb, noun);
  }
  // No verb matched, so the readable form of the whole action name stands in for it, joined to the
  // detail by a middle dot.
  if (detail) return ::fmt::format("{} \u00b7 {}", humanize(action), *detail);
  return humanize(action);
}

// Dots and underscores turn into blanks and hyphens stay, so "my_tool.do-it" becomes "My tool
// do-it".
std::string humanize(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '.' || c == '_') c = ' ';
  return vok_core::text::upper_first(out);
}

// Each run of white space, line breaks included, becomes one blank, and none is left at either
// end: " a\n\n  b " gives "a b".
std::string one_line(std::string_view text) {
  std::string out;
  for (const std::string_view word : vok_core::text::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Strings go in without quotes and other cells as JSON: ["a", 1, true] reads "a | 1 | true". A
// value that is not a row is shown as JSON whole.
std::string row_line(const Value& value) {
  if (!value.is_array()) return vok_core::json::dump(value);
  std::string out;
  for (const Value& cell : value) {
    if (!out.empty()) out += " | ";
    out += cell.is_string() ? cell.get_ref<const std::string&>() : vok_core::json::dump(cell);
  }
  return out;
}

// Removes every leading "./" and then the outer slashes, so "././src/" gives "src" and "./" gives
// nothing. Unlike list_path it keeps the dots of "../src". runtime_label leaves out the " in ..."
// part when the result is empty.
std::string folder(const Value& input) {
  const std::string text = text_of(input, "folder");
  // A view into `text`, which must outlive it; the return copies what is left.
  std::string_view f = text;
  while (f.starts_with("./")) f.remove_prefix(2);
  return std::string(vok_core::text::trim_ascii(f, "/"));
}

// Prefers the name, then "ref" as a number or string, then general words. The refs 12 and "[12]"
// both read "element 12".
std::string element(const Value& input) {
  const std::string name = text_of(input, "name");
  if (!name.empty()) {
    std::string_view n = name;
    const auto strip = [&] {
      // Goes round until a pass removes nothing, since quote marks can be nested in any order; one
      // pass could leave an inner mark behind. The name is then put in a single pair of curly
      // quotes.
      bool changed = true;
      while (changed && !n.empty()) {
        changed = false;
        for (const std::string_view q :
             {std::string_view("\u201c"), std::string_view("\u201d"), std::string_view("\"")}) {
          if (n.starts_with(q)) {
            n.remove_prefix(q.size());
            changed = true;
          }
          if (n.ends_with(q)) {
            n.remove_suffix(q.size());
            changed = true;
          }
        }
      }
    };
    strip();
    return ::fmt::format("\u201c{}\u201d", fmt::clip(n, 60));
  }
  const Value& ref = member(input, "ref");
  if (ref.is_number()) return ::fmt::format("element {}", vok_core::json::dump(ref));
  if (ref.is_string())
    return ::fmt::format("element {}",
                         vok_core::text::trim_ascii(ref.get_ref<const std::string&>(), "[]"));
  return "an element";
}

// None for a missing or empty purpose, so that runtime_label can fall back to the runtime's name.
std::optional<std::string> purpose(const Value& input) {
  const std::string text = text_of(input, "purpose");
  if (text.empty()) return std::nullopt;
  return fmt::clip(vok_core::text::upper_first(text), 160);
}

// The result carries a closing blank, so "python" gives "Python ". It can be put straight before
// another word, and a caller that ends with it must trim, as runtime_label does.
std::string runtime_name(const Value& input) {
  const Value& v = member(input, "runtime");
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return {};
  return vok_core::text::upper_first(v.get_ref<const std::string&>()) + " ";
}

// Reads the schedule fields straight from the call's input. Input that is no rule, or a rule that
// cannot be normalized, gives an empty string rather than an error, and agents_label then leaves
// the time out.
std::string when_words(const Value& input) {
  namespace schedule = vok_core::schedule;
  const auto rule = vok_core::json::from_value<schedule::When>(input);
  if (!rule) return {};
  const auto normal = rule->normalized(schedule::Calendar::system());
  if (!normal) return {};
  // The description is taken from the normalized rule, not from the raw input. A time zone is
  // added in brackets only when the rule has one.
  std::string out = normal->describe();
  if (normal->tz) out += ::fmt::format(" ({})", *normal->tz);
  return out;
}

// Matches by prefix, so whatever detail follows those words is dropped and a plain sentence is
// shown. Other errors pass through unchanged.
std::string person_error(std::string_view error) {
  if (error.starts_with("the model's reply could not be used"))
    return "The model's reply could not be used.";
  return std::string(error);
}

std::string computer_activity_line(const vok_computer::ComputerActivity& activity) {
  using vok_computer::ActivityPhase;
  const std::string& app = activity.app;
  // There is no default case, so compilers that check enum switches can warn when a new phase
  // lacks a line here.
  switch (activity.phase) {
    case ActivityPhase::waiting_permission:
      return ::fmt::format("Allow VOK to use {}", app);
    case ActivityPhase::waiting_person:
      return "Waiting for you to finish";
    case ActivityPhase::acting:
      return ::fmt::format("Using {}", app);
    case ActivityPhase::verifying:
      return ::fmt::format("Checking {}", app);
    case ActivityPhase::hazardous:
      return ::fmt::format("A draft in {} needs attention", app);
    case ActivityPhase::stopped:
      return "Stopped";
    case ActivityPhase::refused:
      return "That action was not allowed";
    case ActivityPhase::failed:
      return ::fmt::format("Could not use {}", app);
    // Worded as a doubt on purpose of the phase: sending was tried but not confirmed, so the line
    // claims neither success nor failure and points the person to the app.
    case ActivityPhase::submitted_unconfirmed:
      return ::fmt::format("The message may have sent. Check {}", app);
    case ActivityPhase::confirmed:
      return ::fmt::format("Confirmed in {}", app);
    // Idle has nothing to report, so callers must be ready for an empty line.
    case ActivityPhase::idle:
      return {};
  }
  // Reached only by a value outside the listed phases; it reads the same as idle.
  return {};
}

}  // namespace vok_turn::labels
