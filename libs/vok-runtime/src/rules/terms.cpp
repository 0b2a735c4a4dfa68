// Rule selection's word rule: terms of a text, the suffix stemmer and a rule's score.
#include "vok_runtime/rules/terms.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "vok_core/text/unicode.hpp"
#include "vok_model/token_estimate.hpp"

namespace vok_runtime::rules {

namespace {

// Reduces text to lower-case stems and scores a rule by the stems it has in common with a task.
// The task's set comes from terms; score then reads the rule's text through shared_terms and looks
// its tags up directly. Both sides must be split, filtered and stemmed alike, or equal words would
// no longer match.
constexpr std::array<std::string_view, 35> kRuleStopWords = {
    "the",  "and",  "for", "with", "that",   "this",  "from",  "into", "are",
    "was",  "were", "has", "have", "not",    "but",   "you",   "your", "its",
    "all",  "any",  "can", "will", "should", "must",  "every", "each", "what",
    "when", "how",  "why", "who",  "use",    "using", "make",  "about"};

bool is_rule_stop_word(std::string_view w) {
  return std::find(kRuleStopWords.begin(), kRuleStopWords.end(), w) != kRuleStopWords.end();
}

}  // namespace

TermSet terms(std::string_view text) {
  TermSet out;
  for (const std::string_view piece : vok_core::text::split_alphanumeric(text)) {
    if (vok_model::count_chars(piece) < 3) continue;
    std::string word = vok_core::text::to_lower(piece);
    // Checked before stemming because the list holds whole words: "this" would become "thi" and
    // slip through.
    if (is_rule_stop_word(word)) continue;
    out.insert(stem(word));
  }
  return out;
}

std::string stem(std::string_view word) {
  // Order matters, since the first suffix that leaves at least 3 characters wins: with "es" before
  // "s", "boxes" gives "box", not "boxe". A suffix that leaves too little is passed over: "dies"
  // fails with "ies" and "es" and ends as "die".
  constexpr std::array<std::string_view, 5> kSuffixes = {"ing", "ies", "es", "ed", "s"};
  for (const std::string_view suffix : kSuffixes) {
    if (!word.ends_with(suffix)) continue;
    const std::string_view rest = word.substr(0, word.size() - suffix.size());
    if (vok_model::count_chars(rest) >= 3) return std::string(rest);
  }
  return std::string(word);
}

std::uint64_t shared_terms(std::string_view text, const TermSet& task) {
  if (task.empty()) return 0;
  // The terms of `text` as `terms` makes them, but only those in `task` are kept (once).
  std::vector<std::string> found;
  for (const std::string_view piece : vok_core::text::split_alphanumeric(text)) {
    if (vok_model::count_chars(piece) < 3) continue;
    const std::string word = vok_core::text::to_lower(piece);
    if (is_rule_stop_word(word)) continue;
    std::string term = stem(word);
    if (!task.contains(term) || std::ranges::find(found, term) != found.end()) continue;
    found.push_back(std::move(term));
  }
  return found.size();
}

// One point for each distinct term the text shares with the task and 3 for each matching tag: two
// terms and one tag give 5.
std::uint32_t score(const vok_core::rules::Rule& rule, const TermSet& task) {
  std::uint64_t total = shared_terms(rule.text, task);
  for (const std::string& tag : rule.tags)
    total += task.contains(stem(vok_core::text::to_lower(tag))) ? 3 : 0;
  // Capped before narrowing, as a plain cast would wrap a huge total round to a small score.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

}  // namespace vok_runtime::rules
