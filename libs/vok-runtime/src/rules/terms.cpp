// Rule selection's word rule: terms of a text, the suffix stemmer and a rule's score.
#include "vok_runtime/rules/terms.hpp"

#include <algorithm>
#include <array>

#include "vok_core/text/unicode.hpp"
#include "vok_model/token_estimate.hpp"

namespace vok_runtime::rules {

namespace {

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
    if (is_rule_stop_word(word)) continue;
    out.insert(stem(word));
  }
  return out;
}

std::string stem(std::string_view word) {
  constexpr std::array<std::string_view, 5> kSuffixes = {"ing", "ies", "es", "ed", "s"};
  for (const std::string_view suffix : kSuffixes) {
    if (!word.ends_with(suffix)) continue;
    const std::string_view rest = word.substr(0, word.size() - suffix.size());
    if (vok_model::count_chars(rest) >= 3) return std::string(rest);
  }
  return std::string(word);
}

std::uint32_t score(const vok_core::rules::Rule& rule, const TermSet& task) {
  std::uint64_t total = 0;
  for (const std::string& term : terms(rule.text)) total += task.contains(term) ? 1 : 0;
  for (const std::string& tag : rule.tags)
    total += task.contains(stem(vok_core::text::to_lower(tag))) ? 3 : 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

}  // namespace vok_runtime::rules
