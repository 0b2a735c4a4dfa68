// The review of a step's reply: the text tests (sentences, tool calls written as text,
// claimed files, announced work, bare notes, re-checks, restatements), whether a reply may
// stream, and the order in which the checks decide.
#include "vok_runtime/harness/reply_checks.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "vok_core/action.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/tool_names.hpp"
#include "vok_os/fs/file_stamp.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/catalog/meta_tools.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/stall.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::harness {

namespace {

namespace text = vok_core::text;

constexpr std::string_view kReviewLog = "vok_runtime::harness";

// The lines of a text cut at "\n", each without a "\r" before its end.
std::vector<std::string_view> lines_of(std::string_view s) {
  // The views point into the argument, which must outlive them. Empty lines are kept: "a\r\n\nb"
  // gives "a", "" and "b", and an empty text gives one empty line.
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = s.find('\n');
    std::string_view line = s.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return lines;
}

bool is_blank(std::string_view s) {
  return text::trim_white_space(s).empty();
}

// Whether `s` has at least `n` characters (Unicode scalar values).
bool has_chars(std::string_view s, std::size_t n) {
  // Comparing the first n - 1 characters with the whole avoids counting a long text. For n = 3,
  // "ab" is used up by its first two characters and fails, while "abc" has a byte left over and
  // passes.
  return n == 0 || text::first_chars(s, n - 1).size() < s.size();
}

bool ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool letter_or_digit(char32_t c) {
  return ascii_alnum(c) || text::is_alphanumeric(c);
}

bool has_letter_or_digit(std::string_view s) {
  // next_scalar moves i past the character it reads, which is why the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) {
    if (letter_or_digit(text::next_scalar(s, i))) return true;
  }
  return false;
}

bool contains_any(std::string_view s, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return s.find(n) != std::string_view::npos; });
}

bool one_of(std::string_view s, std::span<const std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

// A list item: "-", "*" or "+" first, or ASCII digits (maybe none) up to the first ". ".
bool list_item(std::string_view lead) {
  // No space is needed after the mark. For numbers, "10. Save" is an item, while "v1. Save" is not
  // because of the "v".
  if (lead.starts_with('-') || lead.starts_with('*') || lead.starts_with('+')) return true;
  const std::size_t dot = lead.find(". ");
  if (dot == std::string_view::npos) return false;
  return std::all_of(lead.begin(), lead.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The tokens of a sentence for the file claims: split at white space and at the marks
// that surround names in prose and markdown, each without trailing ".", "!", "?", ":".
std::vector<std::string_view> claim_tokens(std::string_view sentence) {
  // Slashes and dots are not among the marks, so "src/main.cpp" stays one token. The marks are
  // ASCII and cannot match inside a multi-byte UTF-8 character.
  static constexpr std::string_view kSplit = "`*_\"'()[]<>,;|";
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  const auto flush = [&](std::size_t end) {
    std::string_view piece = sentence.substr(start, end - start);
    // Removing the end marks turns "report.md." into "report.md", and a piece made only of such
    // marks, like "...", disappears.
    while (!piece.empty() &&
           std::string_view(".!?:").find(piece.back()) != std::string_view::npos) {
      piece.remove_suffix(1);
    }
    if (!piece.empty()) tokens.push_back(piece);
  };
  for (std::size_t i = 0; i < sentence.size();) {
    // The result is the byte length of the white space found, or 0 for none, so a space of several
    // bytes is skipped whole.
    std::size_t skip = text::white_space_at(sentence, i);
    if (skip == 0 && kSplit.find(sentence[i]) != std::string_view::npos) skip = 1;
    if (skip > 0) {
      flush(i);
      i += skip;
      start = i;
      continue;
    }
    ++i;
  }
  // The last token has no separator after it and would be lost without this call.
  flush(sentence.size());
  return tokens;
}

// Whether a token has the shape of a file name (a short alphanumeric extension that is not
// a web domain's, a stem with a letter or digit) and is not an address.
bool looks_like_file(std::string_view token) {
  if (token.find("://") != std::string_view::npos || token.find('@') != std::string_view::npos ||
      token.starts_with("www.")) {
    return false;
  }
  // The last dot marks the extension, so "archive.tar.gz" is judged by "gz".
  const std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = token.substr(dot + 1);
  // The length and first-letter rules drop ordinary prose: "3.14" fails because "14" starts with a
  // digit, and "e.g" because "g" is too short.
  if (ext.size() < 2 || ext.size() > 5 || !ascii_letter(ext.front())) return false;
  if (!std::all_of(ext.begin(), ext.end(), [](char c) { return ascii_alnum(c); })) return false;
  static constexpr std::string_view kDomains[] = {"io",  "ai",  "co",  "com", "org",
                                                  "net", "dev", "app", "edu", "gov"};
  if (one_of(text::to_lower(ext), kDomains)) return false;
  std::string_view stem = token.substr(0, dot);
  // Only the part after the last slash counts as the stem, so "docs/.env" has an empty stem and is
  // not taken for a file name.
  if (const std::size_t slash = stem.find_last_of("/\\"); slash != std::string_view::npos) {
    stem.remove_prefix(slash + 1);
  }
  return has_letter_or_digit(stem);
}

// The path key: trimmed, "\" as "/", without leading "./" and trailing "/".
std::string path_key(std::string_view path) {
  std::string key(text::trim_white_space(path));
  // Backslashes are converted first so that the two trims below see one kind of slash:
  // ".\src\lib\" becomes "src/lib".
  std::replace(key.begin(), key.end(), '\\', '/');
  std::string_view k = key;
  while (k.starts_with("./")) k.remove_prefix(2);
  while (k.ends_with('/')) k.remove_suffix(1);
  return std::string(k);
}

// Words under three characters are left out and repeats collapse, so restates() compares distinct,
// longer words: "The fix is in the fix" gives "the" and "fix".
std::set<std::string> word_set(std::string_view s) {
  std::set<std::string> words;
  for (const std::string_view piece : text::split_alphanumeric(s)) {
    if (has_chars(piece, 3)) words.insert(text::to_lower(piece));
  }
  return words;
}

// The modification time of `path` in nanoseconds since the epoch, when it can be read.
std::optional<std::int64_t> modified_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The seconds are widened before the multiplication so that it runs in 64 bits. The unit matches
  // ns_since_epoch, which makes the two comparable.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::int64_t ns_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Shows the held text. A repair that drops it shows nothing; text that streamed while the reply
// arrived has already reached the person and stays, whatever the review decides.
void show(const std::optional<std::string>& held, const events::EventSink& sink) {
  // An absent value means there is no held text to release, and an empty one sends no event.
  if (held && !held->empty()) sink(events::HarnessEvent{events::HarnessEvent::TextDelta{*held}});
}

// The round holds the model's own reply and then the request, so the next step sees what it is
// asked to correct. Neither message is shown from here.
ReplyReview repair(const vok_model::Completion& reply, std::string message) {
  ReplyReview review;
  review.verdict = ReplyVerdict::Repair;
  review.repair_round.push_back(vok_model::Message::assistant(reply.text));
  review.repair_round.push_back(vok_model::Message::user(std::move(message)));
  return review;
}

bool unchecked_change(const std::optional<std::uint32_t>& asked, const CallFacts& facts) {
  const auto& change = facts.last_checkable_change;
  // The values are ordered marks. A change at 5 with the last check at 3 is unchecked; a check at
  // 5 or later settles it. Once asked about 5 the test is false, and a new change at 7 makes it
  // true again.
  return change && asked != change && (!facts.last_check || *facts.last_check < *change);
}

}  // namespace

bool hold_text(const ReplyCheckState& state, const CallFacts& facts) {
  // Holding uses the same test as the last check in review_reply, so text that check may reject is
  // kept back before the person sees it.
  return unchecked_change(state.check_asked, facts);
}

std::vector<std::string> sentences(std::string_view s) {
  std::vector<std::string> out;
  std::optional<std::string> heading;
  for (const std::string_view line : lines_of(s)) {
    // Blank lines are skipped before the heading is reset, so a list separated from its heading by
    // an empty line still belongs to it.
    if (is_blank(line)) continue;
    const std::string_view lead = text::trim_start_white_space(line);
    // Each item is joined to its heading so that it can be judged alone: "Saved:" followed by "-
    // a.txt" also yields "Saved: - a.txt", which gives the file claim its verb.
    if (heading && list_item(lead)) {
      out.push_back(*heading + " " + std::string(lead));
      continue;
    }
    heading.reset();
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      const char c = line[i];
      // An end mark counts only before a space, which keeps "report.md" and "3.14" whole. The loop
      // stops one byte early so that line[i + 1] stays in range.
      if ((c == '.' || c == '!' || c == '?') && line[i + 1] == ' ') {
        out.emplace_back(line.substr(start, i + 1 - start));
        start = i + 1;
      }
    }
    std::string last(text::trim_end_white_space(line.substr(start)));
    // The heading is copied before the sentence is moved into the list.
    if (last.ends_with(':')) heading = last;
    out.push_back(std::move(last));
  }
  return out;
}

bool writes_tool_call_as_text(std::string_view s, std::span<const vok_model::ToolDef> tools) {
  for (const vok_model::ToolDef& tool : tools) {
    // An empty name would reduce the needle to "(" and match ordinary parentheses.
    if (tool.name.empty()) continue;
    // The model may write either the registered name or its mangled form, so both are searched.
    for (const std::string& form : {tool.name, vok_model::mangle_tool_name(tool.name)}) {
      const std::string needle = form + "(";
      for (std::size_t pos = s.find(needle); pos != std::string_view::npos;
           pos = s.find(needle, pos + 1)) {
        if (pos > 0) {
          const char32_t before = text::char_before(s, pos);
          // A letter, digit, dot or underscore in front means the match is the tail of a longer
          // name: "reread(" is no call of "read".
          if (letter_or_digit(before) || before == '.' || before == '_') continue;
        }
        std::size_t next = pos + needle.size();
        while (next < s.size()) {
          const std::size_t w = text::white_space_at(s, next);
          if (w == 0) break;
          next += w;
        }
        // Only an opening brace or an immediate close counts as a call. "read({" and "read( )"
        // match, while prose such as "read(path)" does not.
        if (next < s.size() && (s[next] == '{' || s[next] == ')')) return true;
      }
    }
  }
  return false;
}

std::vector<std::string> claimed_files(std::string_view s) {
  static constexpr std::string_view kWriteWords[] = {
      "written", "created", "saved", "wrote", "stored", "exported", "produced", "generated"};
  static constexpr std::string_view kNegations[] = {"not", "fail", "failed", "cannot", "unable"};
  static constexpr std::string_view kContractions[] = {"won't",  "isn't",   "didn't",  "wasn't",
                                                       "hasn't", "haven't", "couldn't"};
  std::vector<std::string> claims;
  for (const std::string& sentence : sentences(s)) {
    const std::vector<std::string_view> tokens = claim_tokens(sentence);
    std::vector<std::string> words;
    words.reserve(tokens.size());
    for (const std::string_view token : tokens) words.push_back(text::to_lower(token));
    const bool writes = std::any_of(words.begin(), words.end(),
                                    [](const std::string& w) { return one_of(w, kWriteWords); });
    // A file name alone is no claim; the sentence must also hold a word of writing, as in "saved
    // notes.md".
    if (!writes) continue;
    // Contractions are looked up in the whole sentence because the tokens are split at the
    // apostrophe, so "didn't" never appears as one word.
    bool negated = std::any_of(words.begin(), words.end(),
                               [](const std::string& w) { return one_of(w, kNegations); }) ||
                   contains_any(text::to_lower(sentence), kContractions);
    for (std::size_t i = 0; !negated && i + 1 < words.size(); ++i) {
      // "Has to" and "have to" speak of work still open, so "the report has to be saved as out.md"
      // claims nothing.
      negated = (words[i] == "has" || words[i] == "have") && words[i + 1] == "to";
    }
    if (negated) continue;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // A name after "using" or "from" is a source: "created report.md from data.csv" claims only
      // report.md.
      if (i > 0 && (words[i - 1] == "using" || words[i - 1] == "from")) continue;
      if (!looks_like_file(tokens[i])) continue;
      if (std::find(claims.begin(), claims.end(), tokens[i]) == claims.end()) {
        claims.emplace_back(tokens[i]);
      }
    }
  }
  return claims;
}

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> unwritten_claims(std::string_view s,
                                          std::span<const std::string> changed_files,
                                          const std::optional<std::filesystem::path>& folder,
                                          std::chrono::system_clock::time_point start) {
  std::vector<std::string> unwritten;
  for (std::string& claim : claimed_files(s)) {
    // Only the last path component is compared, so a claim of "report.md" is met by a change to
    // "out/report.md", whatever the folder.
    const bool changed =
        std::any_of(changed_files.begin(), changed_files.end(),
                    [&](const std::string& f) { return file_name(f) == file_name(claim); });
    if (changed) continue;
    if (folder) {
      // The claim is the model's text: only a file of the project is looked at, never a
      // path that leads out of the workspace.
      std::string_view relative = claim;
      while (relative.starts_with("./")) relative.remove_prefix(2);
      const auto file = workspace::project_file(*folder, relative);
      if (file) {
        const auto modified = modified_ns(*file);
        // A file changed since the turn began counts as written even if it is not among the
        // changed files. A file that is missing or cannot be read leaves the claim standing.
        if (modified && *modified >= ns_since_epoch(vok_os::fs::stamp_floor(start))) continue;
      }
    }
    unwritten.push_back(std::move(claim));
  }
  return unwritten;
}

std::string unwritten_note(std::span<const std::string> claims,
                           std::span<const std::string> changed_files) {
  const bool one = claims.size() == 1;
  const std::string names = fmt::format("{}", fmt::join(claims, ", "));
  const std::string_view pronoun = one ? "it" : "them";
  std::string written = "This turn wrote no files.";
  if (!changed_files.empty()) {
    std::vector<std::string_view> entries;
    for (std::size_t i = 0; i < changed_files.size(); ++i) {
      // Only neighbours are compared, so the list a, a, b, a prints as a, b, a.
      if (i > 0 && changed_files[i] == changed_files[i - 1]) continue;
      entries.push_back(changed_files[i]);
    }
    written = fmt::format("This turn wrote: {}.", fmt::join(entries, ", "));
  }
  return fmt::format(
      "Your answer says {} was saved, but no tool call in this turn wrote {}. {} Save {} now "
      "with a tool, or reply with an answer that names only the files that were written.",
      names, pronoun, written, pronoun);
}

bool announces_work(std::string_view s) {
  static constexpr std::string_view kAnnouncements[] = {
      "i will now",     "i'll now",     "now i will",  "now i'll",      "let me now",
      "i will proceed", "i'll proceed", "i will call", "i'll call",     "i will execute",
      "i will perform", "i will run",   "i'll run",    "i am going to", "i'm going to"};
  static constexpr std::string_view kConditions[] = {
      "if you", "once you", "when you", "you'd like", "you want", "confirm", "wait", "approval"};
  const std::vector<std::string> all = sentences(s);
  // Only the last three sentences are looked at, since an announcement further up may be followed
  // by its result. With five sentences, first is 2 and the loop reads indexes 4, 3 and 2; counting
  // i one above the index avoids unsigned wrap at zero.
  const std::size_t first = all.size() > 3 ? all.size() - 3 : 0;
  for (std::size_t i = all.size(); i > first; --i) {
    std::string lowered = text::to_lower(all[i - 1]);
    // The typographic apostrophe takes three bytes in UTF-8. Turning it into the ASCII one lets
    // the phrases with "i'll" match either spelling.
    for (std::size_t p = lowered.find("\u2019"); p != std::string::npos;
         p = lowered.find("\u2019", p + 1)) {
      lowered.replace(p, 3, "'");
    }
    if (contains_any(lowered, kAnnouncements) && lowered.find('?') == std::string::npos &&
        !contains_any(lowered, kConditions)) {
      return true;
    }
  }
  return false;
}

bool reads_as_note(std::string_view s) {
  std::optional<std::string_view> only;
  for (const std::string_view line : lines_of(s)) {
    if (is_blank(line)) continue;
    // A second line with content means the reply is more than a note. A reply with no content at
    // all is not a note either.
    if (only) return false;
    only = text::trim_white_space(line);
  }
  if (!only) return false;
  // The line may hold at most 240 characters. A question, also with the full-width mark, or a line
  // containing "inv:" is left alone.
  return !has_chars(*only, 241) && !only->ends_with('?') && !only->ends_with("\uFF1F") &&
         only->find("inv:") == std::string_view::npos;
}

bool rechecks(const vok_model::Completion& reply, const vok_tools::Registry& registry,
              std::span<const std::string> changed_files) {
  if (changed_files.empty() || reply.tool_calls.empty()) return false;
  // At least 600 characters over three or more filled lines mark the text as a full answer rather
  // than a remark beside a call.
  if (!has_chars(text::trim_white_space(reply.text), 600)) return false;
  const auto lines = lines_of(reply.text);
  if (std::count_if(lines.begin(), lines.end(), [](std::string_view l) { return !is_blank(l); }) <
      3) {
    return false;
  }
  std::vector<std::string> changed_keys;
  for (const std::string& f : changed_files) changed_keys.push_back(path_key(f));
  for (const vok_model::ToolCall& call : reply.tool_calls) {
    // One call that does anything but read a changed path makes the whole reply ordinary work.
    // Meta tools, unknown actions, mutating actions and calls without a string path all end the
    // test with false.
    if (catalog::is_meta_tool(call.name)) return false;
    const auto descriptor = registry.descriptor(call.name);
    if (!descriptor || descriptor->risk == vok_core::action::RiskTier::Mutate) return false;
    if (!call.arguments->is_object()) return false;
    const auto path = call.arguments->find("path");
    if (path == call.arguments->end() || !path->is_string()) return false;
    const std::string key = path_key(path->get<std::string>());
    // The workspace root would cover changes in every folder, so reading it does not count as a
    // re-check.
    if (key.empty() || key == ".") return false;
    const bool reads_change =
        std::any_of(changed_keys.begin(), changed_keys.end(), [&](const std::string& c) {
          // The path must equal a changed file or be a folder above it. The slash test lets
          // "src/lib" cover "src/lib/a.cpp" but not "src/library.cpp".
          return c == key || (c.starts_with(key) && c.size() > key.size() && c[key.size()] == '/');
        });
    if (!reads_change) return false;
  }
  return true;
}

bool restates(std::string_view earlier, std::string_view s) {
  const std::set<std::string> a = word_set(earlier);
  const std::set<std::string> b = word_set(s);
  // Without words there is nothing to compare, and the division below would have zero as its
  // divisor.
  if (a.empty() || b.empty()) return false;
  const std::size_t common = static_cast<std::size_t>(
      std::count_if(a.begin(), a.end(), [&](const std::string& w) { return b.contains(w); }));
  // Dividing by the smaller set lets a short summary match a long answer: 5 shared words between
  // sets of 10 and 40 give 0.5, which just passes.
  const float ratio = static_cast<float>(common) / static_cast<float>(std::min(a.size(), b.size()));
  return ratio >= 0.5F;
}

ReplyReview review_reply(const Harness& harness, vok_model::Completion& reply,
                         const ReviewInputs& in, ReplyCheckState& state, StallState& stall,
                         const events::EventSink& sink) {
  const vok_tools::Registry& registry = in.engine.registry();
  const std::span<const std::string> changed = in.facts.changed_files;

  if (!reply.tool_calls.empty()) {
    // The first full answer beside a re-check is remembered and its calls go ahead. If the next
    // such reply restates it, the calls are dropped and the turn can end.
    if (rechecks(reply, registry, changed)) {
      if (state.saved_answer && restates(*state.saved_answer, reply.text)) {
        vok_os::log::info(kReviewLog,
                          "the answer was restated beside another check of the same changes; "
                          "ending the turn",
                          {{"calls", std::to_string(reply.tool_calls.size())}});
        // With the calls gone, the reply skips the hand-on branch below and goes through the same
        // checks as any final answer.
        reply.tool_calls.clear();
      } else {
        state.saved_answer = reply.text;
      }
    } else {
      const bool changes = std::any_of(reply.tool_calls.begin(), reply.tool_calls.end(),
                                       [&](const vok_model::ToolCall& c) {
                                         const auto d = registry.descriptor(c.name);
                                         return d && d->risk == vok_core::action::RiskTier::Mutate;
                                       });
      // A mutating call makes the remembered answer out of date, so a later answer is not measured
      // against it.
      if (changes) state.saved_answer.reset();
    }
  }

  if (!reply.tool_calls.empty()) {
    // Tool calls show progress and allow another nudge later, but the total in state.nudges is not
    // reset. The flags set here are read once a reply arrives without calls.
    state.nudged = false;
    state.tool_replies_seen = true;
    if (!is_blank(reply.text)) state.tool_reply_text = true;
    for (const vok_model::ToolCall& call : reply.tool_calls) {
      const auto d = registry.descriptor(call.name);
      if (d && d->ends_with_short_reply) state.short_reply_expected = true;
    }
    show(in.held_text, sink);
    return ReplyReview{
        .verdict = ReplyVerdict::HandOn, .steering = {}, .repair_round = {}, .answer = {}};
  }

  // Steering comes before the checks of the answer, so a message that arrived meanwhile is
  // delivered instead of the turn ending. The idle count starts again because there is new input
  // to act on.
  if (auto steering = steer::drain(harness.settings().steering); !steering.empty()) {
    show(in.held_text, sink);
    stall.idle_steps = 0;
    return ReplyReview{.verdict = ReplyVerdict::DeliverSteering,
                       .steering = std::move(steering),
                       .repair_round = {},
                       .answer = {}};
  }

  if (!state.text_call_repaired && writes_tool_call_as_text(reply.text, in.offered)) {
    // The flag limits this repair to one per state, so a model that repeats the pattern cannot
    // keep the turn going. The held text is shown before the request.
    state.text_call_repaired = true;
    show(in.held_text, sink);
    vok_os::log::info(kReviewLog, "the model wrote a tool call as text; asking again");
    return repair(reply, std::string(kTextCallRepair));
  }

  // The text test runs first, so the workspace folder is looked up only when the reply claims a
  // file.
  if (!state.claims_repaired && !claimed_files(reply.text).empty()) {
    std::optional<std::filesystem::path> folder;
    // If the folder cannot be found, it stays empty and the claims are judged by the changed files
    // alone.
    if (auto dir = workspace::workspace_dir(*in.engine.store(), in.project.str())) {
      folder = std::move(*dir);
    }
    const auto unwritten = unwritten_claims(reply.text, changed, folder, in.started_at);
    if (!unwritten.empty()) {
      state.claims_repaired = true;
      vok_os::log::info(kReviewLog, "the answer names files no call wrote; asking again",
                        {{"files", fmt::format("{}", fmt::join(unwritten, ", "))}});
      // The held text is not shown on this path, because the answer makes a claim the turn does
      // not bear out.
      return repair(reply, unwritten_note(unwritten, changed));
    }
  }

  // Nudged blocks a second nudge until tool calls follow, and at most eight are given in all. With
  // no tools offered the model could not act on one.
  if (!state.nudged && state.nudges < 8 && !in.offered.empty()) {
    if (announces_work(reply.text)) {
      ++state.nudges;
      state.nudged = true;
      show(in.held_text, sink);
      vok_os::log::info(kReviewLog, "the reply is a note or announces work; asking again");
      return repair(reply, std::string(kAnnouncedWorkRepair));
    }
    // Work is expected once a reply has carried text beside its calls, or when the settings expect
    // it, no calls were seen yet and the input is not trivial.
    const bool work_expected = state.tool_reply_text || (harness.settings().expects_work &&
                                                         !state.tool_replies_seen && !in.trivial);
    // A refused call or an action that ends with a short reply makes a one-line answer legitimate,
    // so neither leads to a nudge.
    if (!in.facts.call_refused && !state.short_reply_expected && work_expected &&
        reads_as_note(reply.text)) {
      ++state.nudges;
      state.nudged = true;
      vok_os::log::info(kReviewLog, "the reply is a note or announces work; asking again");
      return repair(reply, std::string(kBareNoteRepair));
    }
  }

  if (unchecked_change(state.check_asked, in.facts)) {
    // Recording the change before asking makes this a single request per change; hold_text then
    // stops holding for it as well, and the next answer can be accepted.
    state.check_asked = in.facts.last_checkable_change;
    vok_os::log::info(kReviewLog, "the answer follows a change nobody checked; asking");
    return repair(reply, std::string(kUncheckedChangeRepair));
  }

  // The held text goes out as written, while the stored answer is trimmed at both ends.
  show(in.held_text, sink);
  state.answered = true;
  return ReplyReview{.verdict = ReplyVerdict::Accept,
                     .steering = {},
                     .repair_round = {},
                     .answer = std::string(text::trim_white_space(reply.text))};
}

}  // namespace vok_runtime::harness
