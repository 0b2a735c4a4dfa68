// The conversations tool: its descriptors, running search and read over the project's other
// stored conversations, the overview of a conversation, and the distiller of its results.
#include "vok_runtime/conversations/tool.hpp"
#include "vok_tools/action_cache.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/memory.hpp"
#include "vok_core/text/runs.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/session/text.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::conversations {

namespace json = vok_core::json;
using json::Value;
using session::SessionRecord;
using vok_tools::AdapterError;

namespace {

constexpr std::string_view kName = "conversations";
constexpr std::string_view kSearch = "conversations.search";
constexpr std::string_view kRead = "conversations.read";
constexpr std::string_view kCutMark = "…";

// This limit counts conversations left after the others filter, in the order the store lists them.
// Each one costs a store read for its turns.
constexpr std::size_t kConversationsSearched = 200;
constexpr std::size_t kTurnsSearched = 40;
constexpr std::size_t kHits = 5;
constexpr std::size_t kHitTitleChars = 100;
// The snippet limit includes the cut marks, as window counts them in its width. The character
// limits here count characters, not bytes, so a kCutMark counts as one although UTF-8 stores it in
// three bytes.
constexpr std::size_t kSnippetChars = 400;
constexpr std::size_t kSnippetLead = 100;
constexpr std::size_t kSearchChars = 2000;
constexpr std::size_t kShortestCut = 80;  // a snippet cut below this ends the hit list
constexpr std::size_t kReadChars = 4000;
constexpr std::size_t kGistChars = 1200;
constexpr std::uint64_t kOverviewTurns = 8;
constexpr std::size_t kOverviewTurnChars = 1500;

using Words = std::vector<std::string>;  // sorted, without repeats (memory::words)

// Sizes that are held against the limits go through this one count, and slice turns the resulting
// character positions back into byte offsets.
std::size_t chars(std::string_view text) {
  return vok_model::count_chars(text);
}

// Counts how many of the query's words some texts hold, each word counted once, the texts
// given one after another (so a text made of parts whose joins are not letters or digits
// counts as its parts do). Every word the query holds already passed the memory word rule (no
// single ASCII character, no stop word), so a piece of a text lower-cased and found in the
// query's sorted words is one of the text's words: no word list of the text is built, no
// piece is copied to the heap unless it holds non-ASCII characters, and an ASCII piece of a
// length no query word has is passed over at once.
class Counter {
 public:
  explicit Counter(const Words& query) : query_(query), seen_(query.size(), false) {
    // Only lengths below kShortPiece have a bit. Longer query words need none, because note sends
    // long pieces straight to find without asking lengths_.
    for (const std::string& w : query)
      if (w.size() < kShortPiece) lengths_.set(w.size());
  }

  // Forgets the words seen so far: the next texts are a new candidate.
  Counter& restart() {
    // The flags keep their size, so each one still stands for the query word at the same position.
    std::fill(seen_.begin(), seen_.end(), false);
    count_ = 0;
    return *this;
  }
  Counter& add(std::string_view text) {
    vok_core::text::for_each_alphanumeric_run(text,
                                              [this](std::string_view piece) { note(piece); });
    return *this;
  }
  std::size_t count() const { return count_; }

 private:
  static constexpr std::size_t kShortPiece = 64;

  void note(std::string_view piece) {
    const bool ascii = std::all_of(piece.begin(), piece.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Non-ASCII pieces skip the length test because lower-casing can change their byte length.
    // Long pieces skip it because they have no bit in lengths_, where test would throw for a
    // position of 64 or more, and would not fit the stack buffer below.
    if (!ascii || piece.size() >= kShortPiece) {
      find(vok_core::text::to_lower(piece));
      return;
    }
    // ASCII lower-casing keeps the length.
    if (!lengths_.test(piece.size())) return;
    std::array<char, kShortPiece> lower{};
    std::transform(piece.begin(), piece.end(), lower.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    find(std::string_view(lower.data(), piece.size()));
  }
  // Expects text already in lower case and a sorted query_. The binary search gives the first word
  // not below `lower`, which may be a different word or the end, hence the equality check before
  // the position is used.
  void find(std::string_view lower) {
    const auto it =
        std::lower_bound(query_.begin(), query_.end(), lower,
                         [](const std::string& a, std::string_view b) { return a < b; });
    if (it == query_.end() || *it != lower) return;
    const auto at = static_cast<std::size_t>(it - query_.begin());
    // A word that turns up again, in the same text or a later add, leaves the count alone until
    // restart.
    if (!seen_[at]) {
      seen_[at] = true;
      ++count_;
    }
  }

  // Held by reference: the word list must outlive the counter and stay unchanged, since seen_ and
  // lengths_ are built from it once.
  const Words& query_;
  std::vector<bool> seen_;
  std::bitset<kShortPiece> lengths_;
  std::size_t count_ = 0;
};

// The part of `text` from character `from` up to character `to` (exclusive).
std::string_view slice(std::string_view text, std::size_t from, std::size_t to) {
  // Character positions become byte offsets by measuring the two prefixes. `from` must not be
  // above `to`, or the unsigned subtraction would wrap; window ensures this with its std::max.
  const std::size_t begin = vok_core::text::first_chars(text, from).size();
  const std::size_t end = vok_core::text::first_chars(text, to).size();
  return text.substr(begin, end - begin);
}

// Gives an empty string for a value that is not an object, a missing key and a member that is not
// a string, so callers can't tell these from a stored empty string.
std::string string_member(const Value& value, const char* key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON integer from 0 to 4294967295.
std::optional<std::uint32_t> as_index(const Value& v) {
  // A floating-point number is refused even when it is whole, such as 3.0.
  if (!v.is_number_integer()) return std::nullopt;
  // Unsigned values are read as 64-bit unsigned first, because one above the signed range would
  // turn negative in the branch below and get the wrong test.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  const auto n = v.get<std::int64_t>();
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Unset when the turn is not an object, has no index, or holds one that as_index refuses.
std::optional<std::uint32_t> index_of(const Value& turn) {
  if (!turn.is_object()) return std::nullopt;
  const auto it = turn.find("index");
  return it == turn.end() ? std::nullopt : as_index(*it);
}

// A turn as the model reads it: "Person: {input}\nReply: {answer}". The labels' ends are
// not letters or digits, so the words of the text are those of its four parts.
constexpr std::string_view kPersonLabel = "Person: ";
constexpr std::string_view kReplyLabel = "\nReply: ";

// The search scores input and answer as separate pieces together with both labels, so a change to
// this layout has to be made in search_one as well.
std::string turn_text(std::string_view input, std::string_view answer) {
  std::string text;
  text.reserve(kPersonLabel.size() + input.size() + kReplyLabel.size() + answer.size());
  text.append(kPersonLabel).append(input).append(kReplyLabel).append(answer);
  return text;
}

std::string turn_text(const Value& turn) {
  return turn_text(string_member(turn, "input"), string_member(turn, "answer"));
}

// Flattened before the cut, so that the limit applies to the text as shown.
std::string title_of(const SessionRecord& record) {
  return window(session::flat(record.title), 0, kHitTitleChars);
}

// Keeps what stands before the 'T', so 2024-05-01T10:20:30Z gives 2024-05-01. A time that can't be
// formatted gives an empty date, not a failure.
std::string date_of(const SessionRecord& record) {
  const auto text = vok_core::time::format_rfc3339(record.updated_at);
  if (!text) return {};
  return text->substr(0, text->find('T'));
}

// The one rule for which conversations this tool may show. Search and the existence check use it,
// and read applies it again to the resolved record, so an id obtained elsewhere opens nothing that
// search would hide.
bool is_other(const SessionRecord& record, const vok_core::ProjectId& project,
              const vok_core::SessionId& current) {
  return record.project == project && record.id != current && !record.work_item &&
         !record.background && !record.execution_scope;
}

// A failure of a run: a detail of bad input for the model, or the text of another failure
// (a store or reader error, converted from any error the agent layer wraps).
struct Failure {
  // Decides how run reports the failure: as bad input for the named action, or as an error of the
  // tool.
  bool bad_input = false;
  std::string text;

  Failure(bool bad, std::string message) : bad_input(bad), text(std::move(message)) {}
  // Lets VOK_TRY hand on errors of other types from functions that return Run. bad_input stays
  // false here, so only failures made through bad() are blamed on the input.
  template <class E>
  requires std::constructible_from<AgentError, E> Failure(E error)  // NOLINT: converts errors
      : text(AgentError(std::move(error)).message()) {}
};
template <class T>
using Run = vok_core::Expected<T, Failure>;

Failure bad(std::string text) {
  return Failure(true, std::move(text));
}

// Checks names only; the types of the values are left to the two actions. A value that is not an
// object fails too, so the actions can look up members directly.
bool only_keys(const Value& input, std::initializer_list<std::string_view> allowed) {
  if (!input.is_object()) return false;
  for (const auto& [key, value] : input.items())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  return true;
}

// ---- search ----

struct Hit {
  std::size_t score = 0;
  std::string conversation;
  std::string title;
  std::string date;
  std::string snippet;
  // Set only when the snippet comes from a turn; a snippet from a gist or the title leaves it
  // unset, and the field is then missing from the JSON.
  std::optional<std::uint32_t> turn;
};

Value hit_value(const Hit& hit) {
  Value v = {{"conversation", hit.conversation},
             {"title", hit.title},
             {"date", hit.date},
             {"snippet", hit.snippet}};
  if (hit.turn) v["turn"] = *hit.turn;
  return v;
}

// Where the excerpt of a flattened text starts: 100 characters before its first piece that
// shares a word with the query.
std::size_t excerpt_start(std::string_view flattened, Counter& counter) {
  // Counts the characters before the current piece, with one for each space passed. A first match
  // at character 250 gives a start of 150, and one at character 60 gives 0.
  std::size_t total = 0;
  std::size_t at = 0;
  // The bound includes the size itself so that an empty text or a trailing space yields one last
  // empty piece; the step past `end` then ends the loop.
  while (at <= flattened.size()) {
    const std::size_t end = std::min(flattened.find(' ', at), flattened.size());
    const std::string_view piece = flattened.substr(at, end - at);
    if (counter.restart().add(piece).count() > 0)
      return total > kSnippetLead ? total - kSnippetLead : 0;
    total += chars(piece) + 1;
    at = end + 1;
  }
  return 0;
}

// Scores one conversation: its title, its gists and its last kTurnsSearched turns.
Run<std::optional<Hit>> search_one(const vok_store::Store& store, const SessionRecord& record,
                                   Counter& counter) {
  // Taken out as a number at once, because the same counter is restarted for every gist and turn
  // below.
  const std::size_t title_hits = counter.restart().add(record.title).count();
  // The best excerpt source: a gist, or a turn whose text is made only when it is chosen.
  const std::string* best_gist = nullptr;
  const vok_store::TurnTexts* best_turn = nullptr;
  std::size_t best_count = 0;
  // A candidate with words in common replaces the best so far when it has at least as many.
  const auto better = [&](std::size_t count) { return count > 0 && count >= best_count; };
  for (const auto& gist : record.gists) {
    const std::size_t count = counter.restart().add(gist).count();
    if (!better(count)) continue;
    best_gist = &gist;
    best_count = count;
  }
  // A store error here ends the whole search, not just this conversation. best_turn points into
  // this vector, which therefore has to stay alive and unchanged until the hit is filled.
  const auto turns = VOK_TRY(store.sessions().list_turn_texts(record.id.str(), kTurnsSearched));
  for (const auto& turn : turns) {
    const std::size_t count = counter.restart()
                                  .add(kPersonLabel)
                                  .add(turn.input)
                                  .add(kReplyLabel)
                                  .add(turn.answer)
                                  .count();
    if (!better(count)) continue;
    best_turn = &turn;
    best_count = count;
  }

  Hit hit{.score = 0,
          .conversation = record.id.str(),
          .title = title_of(record),
          .date = date_of(record),
          .snippet = {},
          .turn = std::nullopt};
  if (best_count > 0) {
    // Title words weigh double and add to the best single source; counts of several turns are not
    // summed. With two query words in the best turn and one in the title the score is 2 + 2 * 1 =
    // 4.
    hit.score = best_count + 2 * title_hits;
    // A turn is chosen only if it matched at least as well as every gist, so a set best_turn takes
    // precedence. The start is searched in the same flattened string that window cuts, which keeps
    // the positions in step.
    const std::string f = session::flat(
        best_turn != nullptr ? turn_text(best_turn->input, best_turn->answer) : *best_gist);
    hit.snippet = window(f, excerpt_start(f, counter), kSnippetChars);
    if (best_turn != nullptr) hit.turn = best_turn->index;
  } else if (title_hits > 0) {
    // Only the title matched, so it also serves as the snippet, here under the longer snippet
    // limit. Two title words score 4, the same as four words in a turn without a title match.
    hit.score = 2 * title_hits;
    hit.snippet = window(session::flat(record.title), 0, kSnippetChars);
  } else {
    return std::optional<Hit>();
  }
  return std::optional<Hit>(std::move(hit));
}

Run<Value> search_action(const vok_store::Store& store, const vok_core::ProjectId& project,
                         const vok_core::SessionId& current, const Value& input) {
  const auto q = input.find("query");
  if (q == input.end() || !q->is_string()) return std::unexpected(bad("query must be text"));
  const Words query = vok_core::memory::words(q->get_ref<const std::string&>());
  // Text made only of stop words or single ASCII characters ends here as bad input instead of
  // returning an empty hit list.
  if (query.empty()) return std::unexpected(bad("the query has no words to match"));

  // The newest kConversationsSearched other conversations, in the store's order, which the
  // sort keeps among equal scores.
  const auto all = VOK_TRY(others(store, project, current));
  Counter counter(query);
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < all.size() && i < kConversationsSearched; ++i) {
    auto hit = VOK_TRY(search_one(store, all[i], counter));
    if (hit) hits.push_back(std::move(*hit));
  }
  // Sorting comes after all candidates are scored, so an older conversation with a better match
  // can still push a newer one out of the first kHits.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });

  Value list = Value::array();
  for (std::size_t i = 0; i < hits.size() && i < kHits; ++i) {
    Hit& hit = hits[i];
    bool full = false;
    while (true) {
      list.push_back(hit_value(hit));
      // Measures the whole object as JSON, with field names and escapes, so the hit has to be in
      // the list for the measurement and is taken out again if it doesn't fit.
      const std::size_t size = chars(json::dump(Value{{"hits", list}}));
      if (size <= kSearchChars) break;
      list.erase(list.size() - 1);
      // At 2150 characters the excess is 150. A 400-character snippet is cut to 250 and tried
      // again, while one of 200 is below 150 + 80 and ends the list. The test also keeps c - over
      // from wrapping.
      const std::size_t over = size - kSearchChars;
      const std::size_t c = chars(hit.snippet);
      if (c < over + kShortestCut) {
        full = true;
        break;
      }
      hit.snippet = window(hit.snippet, 0, c - over);
    }
    // Hits of lower rank are not tried once one has failed to fit, even if a shorter one would.
    if (full) break;
  }
  return Value{{"hits", std::move(list)}};
}

// ---- read ----

std::string overview(const SessionRecord& record, const std::vector<Value>& turns) {
  std::string text;
  if (!record.gists.empty()) {
    std::vector<std::string> kept;
    std::size_t total = 0;
    // Walks from the last gist back, so the earliest ones are dropped when the space runs out. The
    // first line that goes over the limit ends the walk, and the loop below restores the stored
    // order.
    for (auto it = record.gists.rbegin(); it != record.gists.rend(); ++it) {
      std::string line = fmt::format("- {}\n", session::flat(*it));
      total += chars(line);
      if (total > kGistChars) break;
      kept.push_back(std::move(line));
    }
    text = "Earlier, in short:\n";
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) text += *it;
    text += "\n";
  }
  std::vector<std::string> entries;
  // The gists use up part of the same budget. With 1000 characters of gists and turns cut to 1500,
  // each entry such as \"[turn 7] \" takes 1511, so the second would reach 4022 and is left out.
  std::size_t total = chars(text);
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    const auto index = index_of(*it);
    std::string entry =
        fmt::format("[turn {}] {}\n\n", index ? std::to_string(*index) : std::string("?"),
                    window(turn_text(*it), 0, kOverviewTurnChars));
    total += chars(entry);
    // The last turn is kept whatever its size, so a conversation with turns shows at least one;
    // fitted makes the final cut.
    if (total > kReadChars && !entries.empty()) break;
    entries.push_back(std::move(entry));
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) text += *it;
  // Removes the blank line that each entry ends with. The trimmed view is a prefix of the text, so
  // its size is all that is needed.
  text.resize(vok_core::text::trim_end_white_space(text).size());
  return text;
}

// `turns` is the number of turns in the conversation, while `turn` is the index asked for and is
// present only when one turn was read.
Value read_value(const SessionRecord& record, const std::string& text,
                 std::optional<std::uint32_t> turn) {
  Value v = {{"conversation", record.id.str()},
             {"title", title_of(record)},
             {"date", date_of(record)},
             {"turns", record.turn_count},
             {"text", text}};
  if (turn) v["turn"] = *turn;
  return v;
}

// The read object with its text cut until the whole object fits in 4000 characters.
Value fitted(const SessionRecord& record, std::string text, std::optional<std::uint32_t> turn) {
  // Measures again after each cut because escapes make JSON longer than the text: a line break is
  // one character here and two in the output. At 4300 characters with a text of 3900, the text is
  // cut to 3600.
  while (true) {
    Value v = read_value(record, text, turn);
    const std::size_t size = chars(json::dump(v));
    if (size <= kReadChars || text.empty()) return v;
    const std::size_t k = chars(text);
    const std::size_t over = size - kReadChars;
    // When the excess is at least the whole text, the width is 0 and window returns only the cut
    // mark. A further pass gives the same mark again, which the comparison below uses to stop.
    std::string cut = window(text, 0, k > over ? k - over : 0);
    if (cut == text) return v;  // nothing left to cut: the other fields alone are too big
    text = std::move(cut);
  }
}

// Used both for an id that resolves to nothing and for a conversation that is_other refuses, so
// the two answers read the same.
std::string no_other(std::string_view given) {
  return fmt::format("no other conversation `{}` here; use an id from conversations.search", given);
}

Run<Value> read_action(const vok_store::Store& store, const vok_core::ProjectId& project,
                       const vok_core::SessionId& current, const Value& input) {
  const auto c = input.find("conversation");
  if (c == input.end() || !c->is_string() || c->get_ref<const std::string&>().empty())
    return std::unexpected(bad("conversation must be an id from conversations.search"));
  const std::string& given = c->get_ref<const std::string&>();
  std::optional<std::uint32_t> turn;
  // An explicit null counts as no turn and leads to the overview.
  if (const auto t = input.find("turn"); t != input.end() && !t->is_null()) {
    turn = as_index(*t);
    if (!turn) return std::unexpected(bad("turn must be a number from 0"));
  }
  const auto found = VOK_TRY(store.sessions().resolve(given));
  if (!found) return std::unexpected(bad(no_other(given)));
  // A record that can't be decoded fails the read as a tool error, whereas others logs such a
  // record and goes on.
  const SessionRecord record = VOK_TRY(json::from_value<SessionRecord>(*found));
  // Has to come before the is_other test, which also refuses the current conversation but would
  // answer that there is none.
  if (record.id == current)
    return std::unexpected(bad("that is this conversation: its recent turns are already here"));
  if (!is_other(record, project, current)) return std::unexpected(bad(no_other(given)));

  std::string text;
  if (turn) {
    // Rows below turn + 1; the largest index has no such bound, so all rows are looked at.
    const std::optional<std::uint32_t> below = *turn == std::numeric_limits<std::uint32_t>::max()
                                                   ? std::nullopt
                                                   : std::optional(*turn + 1);
    const auto rows = VOK_TRY(store.sessions().list_turns_before(record.id.str(), below, 1));
    // The row returned may belong to an earlier turn when the wanted one is missing, so its index
    // is compared before its text is used.
    const auto hit = std::find_if(rows.begin(), rows.end(),
                                  [&](const Value& row) { return index_of(row) == turn; });
    if (hit == rows.end())
      return std::unexpected(
          bad(fmt::format("conversation `{}` has no turn {}; it has {} turns, numbered from 0",
                          record.id.str(), *turn, record.turn_count)));
    text = turn_text(*hit);
  } else {
    const auto rows = VOK_TRY(store.sessions().list_turns(record.id.str(), kOverviewTurns));
    text = overview(record, rows);
  }
  // A single turn is not held to kOverviewTurnChars; only the limit on the whole object cuts it.
  return fitted(record, std::move(text), turn);
}

}  // namespace

std::string window(std::string_view text, std::size_t start, std::size_t width) {
  const std::size_t n = chars(text);
  if (n <= width) return std::string(text);
  // Moves the window left when it would run past the end, so the full width is used. With 1000
  // characters, width 400 and start 900, it begins at 600.
  const std::size_t s = std::min(n - width, start);
  const std::size_t e = s + width;
  // Each cut mark replaces one character inside the window, which keeps the result at `width`. For
  // 1000 characters, width 400 and start 150, characters 151 to 548 remain: 398 and two marks.
  const std::size_t from = s > 0 ? s + 1 : 0;
  // For widths of 0 or 1 the end could fall before the start; the maximum makes the slice empty,
  // leaving only marks, which can then exceed the width.
  const std::size_t to = e < n ? std::max(from, e > 0 ? e - 1 : 0) : e;
  std::string out;
  if (s > 0) out.append(kCutMark);
  out.append(slice(text, from, to));
  if (e < n) out.append(kCutMark);
  return out;
}

// The store is shared and must not be null, since run dereferences it without a check.
ConversationsTool::ConversationsTool(vok_core::ProjectId project, vok_core::SessionId conversation,
                                     std::shared_ptr<const vok_store::Store> store)
    : project_(std::move(project)),
      conversation_(std::move(conversation)),
      store_(std::move(store)) {}

std::string ConversationsTool::name() {
  return std::string(kName);
}

// The descriptions, made once (action_list).
static std::vector<vok_tools::ActionDescriptor> conversations_descriptions() {
  using vok_tools::ActionDescriptor;
  // Closes the object to other fields, as only_keys does in run. A new field has to be added in
  // both places, or run refuses what the schema offers.
  const auto schema = [](Value required, Value properties) {
    Value v = Value::object();
    v["type"] = "object";
    v["additionalProperties"] = false;
    v["required"] = std::move(required);
    v["properties"] = std::move(properties);
    return v;
  };
  Value conversation = Value::object();
  conversation["type"] = "string";
  Value turn = Value::object();
  turn["type"] = "integer";
  turn["minimum"] = 0;
  Value query = Value::object();
  query["type"] = "string";
  query["maxLength"] = 200;
  Value read_properties = Value::object();
  read_properties["conversation"] = std::move(conversation);
  read_properties["turn"] = std::move(turn);
  return {
      ActionDescriptor::create(std::string(kSearch),
                               "search your past chats (not this one): up to 5 excerpts",
                               vok_core::RiskTier::Observe)
          .with_input_schema(schema(Value::array({"query"}), Value{{"query", std::move(query)}})),
      ActionDescriptor::create(std::string(kRead),
                               "read a past chat found by search: one turn, or its summary",
                               vok_core::RiskTier::Observe)
          .with_input_schema(schema(Value::array({"conversation"}), std::move(read_properties))),
  };
}

// Copies the descriptors out of the list that action_list returns, so the caller owns its own
// vector.
std::vector<vok_tools::ActionDescriptor> ConversationsTool::actions() {
  return *action_list();
}

vok_tools::ActionList ConversationsTool::action_list() {
  return vok_tools::made_once([] { return conversations_descriptions(); });
}

vok_tools::Result<vok_tools::ActionOutput> ConversationsTool::run(
    std::string_view action, Value input, const vok_tools::RunCtx& /*ctx*/,
    const vok_os::sync::CancelToken& /*cancel*/) {
  const bool is_search = action == kSearch;
  // The name is checked before the input, so from here on anything that is not a search is a read.
  if (!is_search && action != kRead)
    return std::unexpected(AdapterError(AdapterError::UnknownAction{std::string(action)}));
  const bool allowed =
      is_search ? only_keys(input, {"query"}) : only_keys(input, {"conversation", "turn"});
  if (!allowed) return std::unexpected(AdapterError::bad_input(action, "unknown field"));
  auto answer = is_search ? search_action(*store_, project_, conversation_, input)
                          : read_action(*store_, project_, conversation_, input);
  if (!answer) {
    // Bad input goes back under the action's name so the caller can correct its fields; store and
    // decoding failures become a tool error with their text.
    if (answer.error().bad_input)
      return std::unexpected(AdapterError::bad_input(action, answer.error().text));
    return std::unexpected(AdapterError(AdapterError::Tool{std::move(answer.error().text)}));
  }
  return vok_tools::ActionOutput(std::move(*answer));
}

Result<std::vector<SessionRecord>> others(const vok_store::Store& store,
                                          const vok_core::ProjectId& project,
                                          const vok_core::SessionId& current) {
  // Loads every session row of the project; the limit on conversations searched is applied by the
  // caller. A failure of the listing itself is returned, unlike a single bad row.
  const auto rows = VOK_TRY(store.sessions().list(project.str()));
  std::vector<SessionRecord> out;
  for (const auto& row : rows) {
    auto record = json::from_value<SessionRecord>(row);
    if (!record) {
      vok_os::log::warn("vok_runtime::conversations",
                        "a stored session record is unreadable; recall skips it",
                        {{"error", record.error().message()}});
      continue;
    }
    if (is_other(*record, project, current)) out.push_back(std::move(*record));
  }
  return out;
}

Result<bool> has_other_conversations(const vok_store::Store& store,
                                     const vok_core::ProjectId& project,
                                     const SessionRecord& current) {
  // The members is_other needs unset; the project and the id are the row's own columns.
  static constexpr std::array<std::string_view, 3> kUnset{"work_item", "background",
                                                          "execution_scope"};
  // A row counts only when `others` would find it: one that does not read is skipped there.
  return VOK_TRY(
      store.sessions().any_other(project.str(), current.id.str(), kUnset, [&](const Value& row) {
        // The full rule decides here, so kUnset has to name only members that is_other needs
        // unset; an extra name there could hide a conversation that others would return.
        auto record = json::from_value<SessionRecord>(row);
        return record && is_other(*record, project, current.id);
      }));
}

// The function captures nothing and reads only the action name and the output JSON, so it also
// works on stored results. Other actions get no value, which lets the next distiller try them.
distill::Distiller distiller() {
  return [](std::string_view action, const Value& output) -> std::optional<distill::Distilled> {
    if (action == kRead) {
      // Missing members become empty strings, so an incomplete output still gives a card text.
      const std::string id = string_member(output, "conversation");
      return distill::Distilled{
          fmt::format("Chat {} \"{}\" ({}):\n{}", id, string_member(output, "title"),
                      string_member(output, "date"), string_member(output, "text")),
          {id}};
    }
    if (action != kSearch) return std::nullopt;
    // An output that is not an object takes its own end iterator, so the next test treats it, a
    // missing list and an empty list alike.
    const auto hits = output.is_object() ? output.find("hits") : output.end();
    if (hits == output.end() || !hits->is_array() || hits->empty())
      return distill::Distilled{"No earlier chat matches.", {}};
    std::string text = "Earlier chats that match (conversations.read opens one):\n";
    std::vector<std::string> ids;
    for (const auto& hit : *hits) {
      std::string turn;
      const auto t = hit.is_object() ? hit.find("turn") : hit.end();
      // The unsigned test comes first so that a large unsigned value is not read as signed. A
      // negative or non-integer turn is left out of the line and the hit is still listed.
      if (t != hit.end() && t->is_number_integer() &&
          (t->is_number_unsigned() || t->get<std::int64_t>() >= 0))
        turn = fmt::format(", turn {}", t->dump());
      const std::string id = string_member(hit, "conversation");
      // One line per hit, such as: - id \"title\" (2024-05-01, turn 3): snippet.
      fmt::format_to(std::back_inserter(text), "- {} \"{}\" ({}{}): {}\n", id,
                     string_member(hit, "title"), string_member(hit, "date"), turn,
                     string_member(hit, "snippet"));
      // Pushed once per hit, so the identifiers follow the order of the lines.
      ids.push_back(id);
    }
    return distill::Distilled{std::move(text), std::move(ids)};
  };
}

}  // namespace vok_runtime::conversations
