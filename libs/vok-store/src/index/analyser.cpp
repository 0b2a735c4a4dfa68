// The text analyser of the index (see analyser.hpp).
#include "index/analyser.hpp"

#include "index/document_terms.hpp"
#include "index/query_chars.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_store::index {

namespace {

// Ends a word outside quotes: white space, a parenthesis or a quote.
bool ends_word(char c) {
  return is_blank(c) || c == '(' || c == ')' || c == '"';
}

// The analysed words of `text`, separated by spaces.
void append_words(std::string& out, const std::vector<std::string>& found) {
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(found[i]);
  }
}

// One word of an analysed field: itself, a phrase of its parts, or nothing.
void append_analysed_word(std::string& out, std::string_view word) {
  const auto found = words(word);
  if (found.empty()) {
    out.push_back(' ');
    return;
  }
  const bool phrase = found.size() > 1;
  if (phrase) out.push_back('"');
  append_words(out, found);
  if (phrase) out.push_back('"');
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = vok_core::text::next_scalar(text, i);
    const bool inside = vok_core::text::is_alphanumeric(c);
    if (inside && start == std::string_view::npos) start = at;
    if (!inside && start != std::string_view::npos) {
      out.push_back(vok_core::text::to_lower(text.substr(start, at - start)));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(vok_core::text::to_lower(text.substr(start)));
  return out;
}

std::string analysed_query(std::string_view q) {
  std::string out;
  out.reserve(q.size() + 8);
  bool exact_value = false;  // the last thing written was `field:` of an exact-token field
  std::size_t i = 0;
  while (i < q.size()) {
    const char c = q[i];
    if (c == '"') {
      const std::size_t close = q.find('"', i + 1);
      const std::size_t end = close == std::string_view::npos ? q.size() : close;
      const std::string_view inside = q.substr(i + 1, end - i - 1);
      out.push_back('"');
      if (exact_value)
        out.append(inside);
      else
        append_words(out, words(inside));
      out.push_back('"');
      exact_value = false;
      i = end == q.size() ? end : end + 1;
      continue;
    }
    exact_value = false;
    if (is_blank(c) || c == '(' || c == ')' || c == '+' || c == '-') {
      // A + or - here starts a term (the previous character ended one).
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < q.size() && !ends_word(q[end])) ++end;
    std::string_view word = q.substr(i, end - i);
    i = end;
    if (word == "AND" || word == "OR" || word == "NOT") {
      out.append(word);
      continue;
    }
    std::size_t name_end = 0;
    while (name_end < word.size() && is_name_byte(word[name_end])) ++name_end;
    if (name_end > 0 && name_end < word.size() && word[name_end] == ':' &&
        terms::is_field(word.substr(0, name_end))) {
      const std::string_view field = word.substr(0, name_end);
      out.append(word.substr(0, name_end + 1));
      word.remove_prefix(name_end + 1);
      if (terms::is_exact_field(field)) {
        out.append(word);
        exact_value = word.empty();  // a quoted value follows
        continue;
      }
      if (word.empty()) continue;  // a quoted phrase follows
    }
    append_analysed_word(out, word);
  }
  return out;
}

}  // namespace vok_store::index
