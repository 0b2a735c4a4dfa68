// The trace sanitiser: keys split into words, sensitive words, quoted segments.
#include "drovik_core/trace/sanitize.hpp"

#include <array>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_core::trace {

namespace json = vok_core::json;

namespace {

constexpr std::array<std::string_view, 20> kSensitiveWords = {
    "url",      "dom",      "text",     "name",     "help",        "body",       "value",
    "label",    "query",    "token",    "title",    "secret",      "subrole",    "classes",
    "expected", "username", "selector", "password", "description", "placeholder"};

bool sensitive_word(std::string_view w) {
  for (const std::string_view s : kSensitiveWords)
    if (s == w) return true;
  return false;
}

bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The words of a key: runs of ASCII letters and digits, split before an upper-case letter
// that follows a lower-case letter or a digit, and before the last upper-case letter of a
// capital run that a lower-case letter continues (URLValue: url, value).
std::vector<std::string> words_of(std::string_view key) {
  std::vector<std::string> words;
  std::string current;
  char prev = 0;
  std::size_t i = 0;
  const auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  while (i < key.size()) {
    const unsigned char b = static_cast<unsigned char>(key[i]);
    if (b >= 0x80) {
      (void)vok_core::text::next_scalar(key, i);
      flush();
      prev = 0;
      continue;
    }
    const char c = static_cast<char>(b);
    ++i;
    if (!(is_lower(c) || is_upper(c) || is_digit(c))) {
      flush();
      prev = 0;
      continue;
    }
    if (is_upper(c) && (is_lower(prev) || is_digit(prev))) {
      flush();
    } else if (is_lower(c) && is_upper(prev) && current.size() >= 2) {
      // The capital belongs to the word this lower-case letter continues.
      const char moved = current.back();
      current.pop_back();
      flush();
      current.push_back(moved);
    }
    current.push_back(is_upper(c) ? static_cast<char>(c + 32) : c);
    prev = c;
  }
  flush();
  return words;
}

}  // namespace

bool is_sensitive_trace_key(std::string_view key) {
  std::string lower(key);
  for (char& c : lower)
    if (is_upper(c)) c = static_cast<char>(c + 32);
  if (lower == "key" || lower == "actions") return true;
  for (const auto& w : words_of(key))
    if (sensitive_word(w)) return true;
  return false;
}

json::Value redacted_value(json::Value value) {
  if (value.is_null()) return value;
  return json::Value{{"redacted", true}};
}

std::string redact_quoted(std::string_view text) {
  // A letter, a digit or any byte of a non-ASCII character: a quote between two of these is
  // an apostrophe inside a word, never a delimiter.
  const auto word = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || is_lower(c) || is_upper(c) || is_digit(c);
  };
  const auto quote = [](char c) { return c == '\'' || c == '"'; };
  const std::size_t n = text.size();
  const auto opening = [&](std::size_t i) {
    return quote(text[i]) && (i == 0 || !word(text[i - 1]));
  };
  const auto closing = [&](std::size_t i) {
    return quote(text[i]) && (i + 1 == n || !word(text[i + 1]));
  };
  std::size_t first = 0;
  while (first < n && !opening(first)) ++first;
  if (first == n) return std::string(text);
  std::size_t last = n;
  for (std::size_t i = n; i-- > first + 1;) {
    if (closing(i)) {
      last = i;
      break;
    }
  }
  std::string out(text.substr(0, first + 1));
  out += "[redacted]";
  if (last == n) return out;
  out.push_back(text[last]);
  // No closing quote lies beyond `last`, so an opening quote there has no pair: it hides the
  // rest of the text.
  std::size_t i = last + 1;
  while (i < n && !opening(i)) ++i;
  out.append(text.substr(last + 1, i - last - 1));
  if (i < n) {
    out.push_back(text[i]);
    out += "[redacted]";
  }
  return out;
}

json::Value sanitize_trace_value(json::Value value) {
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (auto& [k, v] : value.items()) {
      if (is_sensitive_trace_key(k))
        out[k] = redacted_value(std::move(v));
      else if (k == "message" && v.is_string())
        out[k] = redact_quoted(v.get<std::string>());
      else
        out[k] = sanitize_trace_value(std::move(v));
    }
    return out;
  }
  if (value.is_array()) {
    for (auto& e : value) e = sanitize_trace_value(std::move(e));
    return value;
  }
  return value;
}

}  // namespace drovik_core::trace
