// The credential scrubber's three passes: passwords in URLs, values of secret-named
// settings, vendor token shapes. Each pass walks its input once and builds one new text
// reserved at the input's length; byte classes are fixed tables, no regular expressions.
// Bytes that are not part of a recognised credential are copied unchanged, so the
// output of a pass is always valid UTF-8 when its input is.
#include "vok_store/scrub.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_store::scrub {
namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_quote(unsigned char c) {
  return c == '"' || c == '\'';
}
bool is_word_byte(unsigned char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}
// Space, tab, line feed, form feed, carriage return; not the vertical tab.
bool is_ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Index of the first white space or quote at or after `from`, or the text's length.
std::size_t token_end(std::string_view t, std::size_t from) {
  for (std::size_t i = from; i < t.size(); ++i)
    if (is_quote(static_cast<unsigned char>(t[i])) || vok_core::text::white_space_at(t, i) > 0)
      return i;
  return t.size();
}

// A ":" followed by digits and then "/", "?" or "#" (all before the "@") is a port.
bool introduces_port(std::string_view token, std::size_t colon, std::size_t at) {
  std::size_t i = colon + 1;
  while (i < at && is_digit(static_cast<unsigned char>(token[i]))) ++i;
  if (i == colon + 1 || i >= at) return false;
  const char c = token[i];
  return c == '/' || c == '?' || c == '#';
}

std::string scrub_url_passwords(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t sep = t.find("://", pos);
    if (sep == std::string_view::npos) break;
    const std::size_t start = sep + 3;
    out.append(t.substr(pos, start - pos));
    const std::size_t end = token_end(t, start);
    const std::string_view token = t.substr(start, end - start);
    pos = end;
    const std::size_t at = token.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : token.substr(0, at).find(':');
    if (colon == std::string_view::npos || introduces_port(token, colon, at)) {
      out.append(token);
      continue;
    }
    out.append(token.substr(0, colon + 1));
    out.append(kMarker);
    out.append(token.substr(at));
  }
  out.append(t.substr(std::min(pos, t.size())));
  return out;
}

// True when a secret-name word occurs in `upper` ending the word or followed by "_"/"-".
bool names_secret(std::string_view upper) {
  for (std::string_view name : kSecretNames) {
    for (std::size_t at = upper.find(name); at != std::string_view::npos;
         at = upper.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if (end == upper.size() || upper[end] == '_' || upper[end] == '-') return true;
    }
  }
  return false;
}

// The length of the quote at `at`: 1 for a quote, 2 for a quote escaped with a backslash (JSON
// text kept inside a JSON string, whose credentials the plain quote alone would leave in the
// clear), 0 for none.
std::size_t quote_at(std::string_view t, std::size_t at) {
  if (at < t.size() && is_quote(static_cast<unsigned char>(t[at]))) return 1;
  if (at + 1 < t.size() && t[at] == '\\' && is_quote(static_cast<unsigned char>(t[at + 1])))
    return 2;
  return 0;
}

// Where the value of a secret-named word ending at `word_end` starts, or npos for none.
std::size_t value_start(std::string_view t, std::size_t word_end) {
  const std::size_t quote = quote_at(t, word_end);
  const bool quoted = quote > 0;
  const std::size_t s = word_end + quote;
  if (s >= t.size()) return std::string_view::npos;
  std::size_t v;
  if (t[s] == '=') {
    v = s + 1;
  } else if (t[s] == ':' && quoted) {
    v = s + 1;
    while (v < t.size() && (t[v] == ' ' || t[v] == '\t')) ++v;
  } else {
    return std::string_view::npos;
  }
  if (v >= t.size() || is_ascii_space(static_cast<unsigned char>(t[v])) || t.substr(v, 2) == "//")
    return std::string_view::npos;
  return v;
}

std::size_t value_end(std::string_view t, std::size_t v) {
  const std::size_t quote = quote_at(t, v);
  if (quote > 0) {
    // The closing quote written as the opening one was (escaped or not).
    const std::string_view closing = t.substr(v, quote);
    const std::size_t close = t.find(closing, v + quote);
    return close == std::string_view::npos ? t.size() : close + quote;
  }
  return token_end(t, v);
}

std::string scrub_secret_settings(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::string upper;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!is_word_byte(static_cast<unsigned char>(t[i]))) {
      out.push_back(t[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && is_word_byte(static_cast<unsigned char>(t[j]))) ++j;
    upper = vok_core::text::ascii_upper(t.substr(i, j - i));
    const std::size_t v = names_secret(upper) ? value_start(t, j) : std::string_view::npos;
    if (v == std::string_view::npos || t.substr(v, kMarker.size()) == kMarker) {
      out.append(t.substr(i, j - i));
      i = j;
      continue;
    }
    out.append(t.substr(i, v - i));
    out.append(kMarker);
    i = value_end(t, v);
  }
  return out;
}

bool alnum_dash_underscore(unsigned char c) {
  return is_ascii_alnum(c) || c == '_' || c == '-';
}
bool alnum_underscore(unsigned char c) {
  return is_ascii_alnum(c) || c == '_';
}
bool upper_or_digit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || is_digit(c);
}

std::string scrub_token_shapes(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    const bool boundary = i == 0 || !is_ascii_alnum(static_cast<unsigned char>(t[i - 1]));
    std::size_t replaced = 0;
    if (boundary) {
      for (const Shape& shape : SHAPES) {
        if (!t.substr(i).starts_with(shape.prefix)) continue;
        const std::size_t run_start = i + shape.prefix.size();
        std::size_t k = run_start;
        while (k < t.size() && shape.allowed(static_cast<unsigned char>(t[k]))) ++k;
        const std::size_t run = k - run_start;
        if (run < shape.min_run) continue;
        replaced = shape.prefix.size() + (shape.fixed_length ? shape.min_run : run);
        break;
      }
    }
    if (replaced == 0) {
      out.push_back(t[i++]);
      continue;
    }
    out.append(kMarker);
    i += replaced;
  }
  return out;
}

// Whether `a` begins with `upper_name` in any case of its ASCII letters.
bool starts_with_any_case(std::string_view a, std::string_view upper_name) {
  if (a.size() < upper_name.size()) return false;
  for (std::size_t i = 0; i < upper_name.size(); ++i)
    if (vok_core::text::ascii_upper(a[i]) != upper_name[i]) return false;
  return true;
}

std::string all_passes(std::string_view text) {
  return scrub_token_shapes(scrub_secret_settings(scrub_url_passwords(text)));
}

}  // namespace

const std::array<Shape, 5> SHAPES = {{
    {"sk-ant-", alnum_dash_underscore, 8, false},
    {"sk-", alnum_dash_underscore, 20, false},
    {"ghp_", is_ascii_alnum, 20, false},
    {"github_pat_", alnum_underscore, 20, false},
    {"AKIA", upper_or_digit, 16, true},
}};

// Each pass begins only where its mark occurs: "://", a secret name in any case (a word that
// names one holds it), a token shape's prefix (the first pass's own output adds none the
// text did not hold, and where it changes anything the passes all run anyway).
bool needs_scrub(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return true;
  for (const Shape& shape : SHAPES)
    if (text.find(shape.prefix) != std::string_view::npos) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char upper = vok_core::text::ascii_upper(text[i]);
    for (std::string_view name : kSecretNames)
      if (name.front() == upper && starts_with_any_case(text.substr(i), name)) return true;
  }
  return false;
}

bool any_needs_scrub(const nlohmann::ordered_json& value) {
  if (value.is_string()) return needs_scrub(std::string_view(value.get_ref<const std::string&>()));
  if (value.is_array() || value.is_object())
    for (const auto& element : value)
      if (any_needs_scrub(element)) return true;
  return false;
}

std::string scrub(std::string_view text) {
  if (!needs_scrub(text)) return std::string(text);
  return all_passes(text);
}

void scrub_all(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (needs_scrub(std::string_view(text))) value = all_passes(text);
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) scrub_all(element);
  }
}

nlohmann::ordered_json turn(const nlohmann::ordered_json& turn) {
  nlohmann::ordered_json copy = turn;
  if (!copy.is_object()) return copy;
  for (const char* member : {"input", "answer"}) {
    auto it = copy.find(member);
    if (it != copy.end() && it->is_string()) *it = scrub(it->get_ref<const std::string&>());
  }
  return copy;
}

}  // namespace vok_store::scrub
