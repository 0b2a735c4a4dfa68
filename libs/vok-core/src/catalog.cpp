// The words of the action catalog's search: word splitting with stop words, query words,
// extension words and the relevance score of a descriptor.
#include "vok_core/catalog.hpp"

#include <algorithm>
#include <array>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_core::catalog {

namespace {

// Ranks the offered actions against a person's query. The query is split into distinct plain words
// and file extensions, each descriptor's name and summary are split by the same word rules, and
// relevance scores the overlap. The matching function then sorts by score and keeps the best,
// along with weaker hits from the same adapters. Splitting both sides alike matters: a word
// dropped on one side only could never match.
constexpr std::array<std::string_view, 41> kStopWords = {
    "the", "and", "for",  "with",   "that",  "this",  "from", "what",  "which",  "then",  "tell",
    "all", "her", "his",  "its",    "their", "them",  "are",  "was",   "were",   "has",   "have",
    "can", "you", "your", "please", "into",  "about", "now",  "after", "before", "there", "here",
    "how", "why", "when", "who",    "get",   "any",   "one",  "two"};

bool is_stop_word(std::string_view w) {
  return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

// Two words match when equal, or when the shorter has at least 4 bytes and begins the longer.
bool words_match(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto& shorter = a.size() < b.size() ? a : b;
  const auto& longer = a.size() < b.size() ? b : a;
  // "report" matches "reports", but "car" does not match "cars", since three bytes are too few for
  // a prefix match.
  return shorter.size() >= 4 && longer.substr(0, shorter.size()) == shorter;
}

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  for (const std::string_view piece : text::split_alphanumeric(s)) {
    // The length is in bytes, not letters, so a two-letter word in a script with two-byte letters
    // passes.
    if (piece.size() < 3) continue;
    std::string w = text::to_lower(piece);
    // The stop words are in lower case, so this test has to follow the folding.
    if (!is_stop_word(w)) out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> w = words(query);
  // std::unique removes only neighbours, hence the sort. Without it a word typed twice would score
  // twice in relevance.
  std::sort(w.begin(), w.end());
  w.erase(std::unique(w.begin(), w.end()), w.end());
  return w;
}

std::vector<std::string> extension_words(std::string_view query) {
  std::vector<std::string> out;
  for (std::string_view piece : text::split_white_space(query)) {
    // Strip characters that are not letters or digits from both ends.
    std::size_t b = 0;
    // Walks scalar by scalar so that a multi-byte letter is not cut: "(report.pdf)," is trimmed to
    // "report.pdf".
    while (b < piece.size()) {
      std::size_t next = b;
      if (text::is_alphanumeric(text::next_scalar(piece, next))) break;
      b = next;
    }
    std::size_t e = piece.size();
    while (e > b) {
      // Steps back over UTF-8 continuation bytes to the start of the last character, never past b.
      std::size_t start = e - 1;
      while (start > b && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) --start;
      std::size_t i = start;
      if (text::is_alphanumeric(text::next_scalar(piece, i))) break;
      e = start;
    }
    piece = piece.substr(b, e - b);
    const auto dot = piece.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string_view ext = piece.substr(dot + 1);
    // With the bounds of 2 and 5 bytes, "main.c" gives nothing and "photo.JPEG" gives "jpeg".
    if (ext.size() < 2 || ext.size() > 5) continue;
    if (!std::all_of(ext.begin(), ext.end(), ascii_alnum)) continue;
    // Needs a letter, so the number "3.14" is not taken for a file name while "song.mp3" still
    // gives "mp3".
    if (!std::any_of(ext.begin(), ext.end(), ascii_letter)) continue;
    out.push_back(text::to_lower(ext));
  }
  return out;
}

std::optional<std::uint32_t> relevance(const action::ActionDescriptor& d,
                                       std::span<const std::string> query,
                                       std::span<const std::string> extensions) {
  const std::vector<std::string> name_words = words(d.name);
  const std::vector<std::string> summary_words = words(d.summary);
  std::uint32_t score = 0;
  for (const auto& ext : extensions)
    if (std::find(summary_words.begin(), summary_words.end(), ext) != summary_words.end()) {
      // Set, not added: however many extensions match, they are worth 2 together.
      score = 2;
      break;
    }
  for (const auto& q : query) {
    if (std::any_of(name_words.begin(), name_words.end(),
                    [&](const std::string& w) { return words_match(q, w); })) {
      score += 2;
      // A hit in the name settles this query word, so it does not score again for the summary.
      continue;
    }
    auto it = std::find_if(summary_words.begin(), summary_words.end(),
                           [&](const std::string& w) { return words_match(q, w); });
    // A summary hit counts 2 only when both words are longer than 5 bytes: "search" against
    // "searching" adds 2, "mail" against "mails" adds 1.
    if (it != summary_words.end()) score += (it->size() > 5 && q.size() > 5) ? 2 : 1;
  }
  // One weak summary hit is not enough; it takes a name hit, a long summary word, an extension or
  // two weak hits.
  if (score < 2) return std::nullopt;
  return score;
}

std::vector<std::string> matching_actions(std::span<const action::ActionDescriptor> offered,
                                          std::string_view query, std::size_t limit) {
  if (limit == 0) return {};
  const auto q = query_words(query);
  const auto ext = extension_words(query);
  // Holds pointers into the offered list, which has to stay in place until the names are copied
  // out.
  std::vector<std::pair<std::uint32_t, const action::ActionDescriptor*>> scored;
  for (const auto& d : offered)
    if (auto s = relevance(d, q, ext)) scored.emplace_back(*s, &d);
  if (scored.empty()) return {};
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->name < b.second->name;
  });
  // The actions within 1 of the best score, and behind them the weaker actions of the same
  // adapters; a lone weak word in an unrelated tool's summary never qualifies.
  const std::uint32_t threshold = scored.front().first - 1;
  // Scores here are at least 2, so the subtraction above cannot wrap. With scores 6, 5 and 3 the
  // threshold is 5, and the 3 stays only if its adapter also has one of the first two.
  std::vector<std::string_view> near_top;
  for (const auto& [score, d] : scored)
    if (score >= threshold) near_top.push_back(d->adapter_name());
  std::vector<std::string> out;
  for (const auto& [score, d] : scored) {
    // Checked before adding, so the limit cuts off the lowest ranked, as the list is already
    // sorted.
    if (out.size() == limit) break;
    if (score >= threshold || std::ranges::find(near_top, d->adapter_name()) != near_top.end())
      out.push_back(d->name);
  }
  return out;
}

}  // namespace vok_core::catalog
