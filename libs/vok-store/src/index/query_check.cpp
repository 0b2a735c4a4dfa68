// Query pre-checks: one pass over the text tracking quotes and parenthesis depth, and at
// each term start the `name:` of a field-qualified term.
#include "index/query_check.hpp"

#include "index/document_terms.hpp"
#include "index/query_chars.hpp"

namespace vok_store::index {
namespace {

// True when a field-qualified term starting at `i` names a field the index lacks.
bool names_unknown_field(std::string_view q, std::size_t i) {
  if (!is_name_start(q[i])) return false;
  std::size_t j = i;
  while (j < q.size() && is_name_byte(q[j])) ++j;
  if (j + 1 >= q.size() || q[j] != ':' || is_blank(q[j + 1])) return false;
  return !terms::is_field(q.substr(i, j - i));
}

}  // namespace

bool query_is_well_formed(std::string_view q) {
  bool in_quote = false;
  int depth = 0;
  bool term_start = true;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '"') {
      in_quote = !in_quote;
      term_start = false;
      continue;
    }
    if (in_quote) continue;
    if (term_start && names_unknown_field(q, i)) return false;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
    term_start = is_blank(c) || c == '(' || c == ')' || c == '+' || c == '-';
  }
  return !in_quote && depth == 0;
}

}  // namespace vok_store::index
