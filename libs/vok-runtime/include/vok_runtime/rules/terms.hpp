// The word matching of rule selection and the rules tool's lookup: a text's terms (its
// words of three or more characters, lower-cased, without 35 English stop words, each
// reduced by a crude suffix stemmer), and a rule's score against a task's terms.
//
// This is rule selection's own word rule. The action lookup (`vok_core::catalog::words`) and
// memory recall (`vok_core::memory::words`) cut words their own way, with other stop lists
// and other rules for short pieces, tuned to their texts: the three are kept apart on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "vok_core/rules/rule_set.hpp"

namespace vok_runtime::rules {

// Distinct lower-cased, stemmed words.
using TermSet = std::unordered_set<std::string>;

// The terms of a text: split at every character that is not alphanumeric (ASCII letters
// and digits and every Alphabetic or Numeric Unicode character), pieces of at least 3
// characters kept, lower-cased (full Unicode mapping), stop words dropped, each stemmed.
TermSet terms(std::string_view text);

// A lower-case word without its first matching suffix of "ing", "ies", "es", "ed", "s"
// (tried in that order), removed only when at least 3 characters remain; a suffix whose
// rest would be too short lets the later suffixes be tried ("tries" gives "tri").
std::string stem(std::string_view word);

// How many distinct terms of `text` are in `task`: the size of the intersection of
// `terms(text)` and `task`, without building the text's own set.
std::uint64_t shared_terms(std::string_view text, const TermSet& task);

// The rule's text terms found in `task` plus 3 for each of its tags found there; a tag is
// lower-cased and stemmed as a whole (not split, no stop words), so a tag of several words
// never matches.
std::uint32_t score(const vok_core::rules::Rule& rule, const TermSet& task);

}  // namespace vok_runtime::rules
