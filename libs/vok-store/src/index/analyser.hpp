// The analyser of the index's text fields (`name` and `body`): a text's words are its runs of
// letters and digits (Unicode Alphabetic or numeric characters), lower-cased, with no
// stemming and no stop words. Everything else separates words, so "foo_bar", "don't",
// "3.14" and "C++" give "foo" "bar", "don" "t", "3" "14" and "c".
//
// Documents are indexed through `words`, and query texts pass through `analysed_query`
// before the engine's own parser reads them, so that both sides split words alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vok_store::index {

// The words of `text` in order.
std::vector<std::string> words(std::string_view text);

// The query with every word of an analysed field replaced by its analysed words: one word
// stays a word, several become a quoted phrase ("foo_bar" reads as "foo bar"), none leaves
// a space. Quoted phrases are analysed inside their quotes. The query syntax is kept as it
// is: quotes, parentheses, a leading + or -, the operators AND, OR and NOT, and `field:`;
// the values of the exact-token fields (project_id, artifact_id, kind) are left untouched.
// Expects a query that passed query_is_well_formed.
std::string analysed_query(std::string_view query);

}  // namespace vok_store::index
