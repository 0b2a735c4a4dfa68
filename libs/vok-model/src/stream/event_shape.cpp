// Event shapes: keeping one event's strict reading, and reading later events that differ
// from it only inside string values by comparing their bytes and reading those values.
#include "stream/event_shape.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "vok_core/json/escape.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_model::stream {

namespace {

using vok_core::json::Doc;
using vok_core::json::Kind;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t word_at(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

std::uint32_t half_word_at(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Whether a[0, n) and b[0, n) are the same bytes. The runs between string values are short:
// they are compared in place sixteen bytes or a word at a time, the last step overlapping the
// one before.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const auto same16 = [](const char* x, const char* y) {
      const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
      const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(vx, vy)) == 0xFFFF;
    };
    for (std::size_t i = 0; i + 16 < n; i += 16)
      if (!same16(a + i, b + i)) return false;
    return same16(a + n - 16, b + n - 16);
  }
#endif
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word_at(a + i) != word_at(b + i)) return false;
    return word_at(a + n - 8) == word_at(b + n - 8);
  }
  if (n >= 4)
    return half_word_at(a) == half_word_at(b) && half_word_at(a + n - 4) == half_word_at(b + n - 4);
  for (; n > 0; --n)
    if (*a++ != *b++) return false;
  return true;
}

// The bytes of w that are a quote, a backslash or a control character (below 0x20), each
// marked by its high bit. Only marks above a marked byte can be wrong, so the lowest mark
// is always the first such byte.
std::uint64_t special_bytes(std::uint64_t w) {
  const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighBits; };
  return zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHighBits);
}

// The index of the first quote, backslash or control character of s at or after `at`, npos
// if there is none. `high` gathers the bits of the bytes passed (and of a few after them).
[[gnu::always_inline]] inline std::size_t next_special(std::string_view s, std::size_t at,
                                                       std::uint64_t& high) {
#if defined(__SSE2__)
  // Sixteen bytes a step: a mask of the quotes, backslashes and bytes up to 0x1F (those equal
  // to their maximum with 0x1F), and with it the top bits of the bytes.
  const __m128i quotes = _mm_set1_epi8('"');
  const __m128i backslashes = _mm_set1_epi8('\\');
  const __m128i controls = _mm_set1_epi8(0x1F);
  for (; at + 16 <= s.size(); at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quotes), _mm_cmpeq_epi8(v, backslashes)),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, controls), controls));
    if (_mm_movemask_epi8(v) != 0) high |= kHighBits;
    if (const auto marks = static_cast<std::uint32_t>(_mm_movemask_epi8(special)))
      return at + static_cast<std::size_t>(std::countr_zero(marks));
  }
#endif
  for (; at + 8 <= s.size(); at += 8) {
    const std::uint64_t w = word_at(s.data() + at);
    high |= w;
    if (const std::uint64_t marks = special_bytes(w))
      return at + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  }
  for (; at < s.size(); ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c == '"' || c == '\\' || c < 0x20) return at;
    high |= c;
  }
  return std::string_view::npos;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Decodes the content of a string literal that holds escapes, as the strict reader does;
// false where the strict reader would refuse it (the event then goes to that reader, whose
// error it gets). The content has no unescaped quote and no control character.
bool decode_escapes(std::string_view s, std::string& out) {
  out.clear();
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    if (*p != '\\') {
      out.push_back(*p++);
      continue;
    }
    ++p;
    if (vok_core::json::read_escape(p, end, out) != vok_core::json::EscapeStep::ok) return false;
  }
  return vok_core::text::valid_utf8(out);
}

}  // namespace

vok_core::json::Status EventShape::take(std::string_view text) {
  kept_ = false;
  ++generation_;
  text_.assign(text);
  auto doc = Doc::parse(text_);
  if (!doc) return std::unexpected(doc.error());
  doc_ = std::move(*doc);

  // The string values in document order (a node's children follow it in the text).
  values_.clear();
  auto number = [&](auto& self, std::uint32_t index) -> void {
    const auto& n = doc_.node(index);
    if (n.kind == Kind::string) {
      if (slot_of_.size() <= index) slot_of_.resize(index + 1);
      slot_of_[index] = static_cast<std::uint32_t>(values_.size());
      values_.push_back(n.str);
      return;
    }
    if (n.kind != Kind::array && n.kind != Kind::object) return;
    for (std::uint32_t c = n.first, k = 0; k < n.count; c = doc_.node(c).next, ++k) self(self, c);
  };
  number(number, Doc::root);

  // The same string values in the text: literals not followed by a colon (keys are).
  spans_.clear();
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] != '"') continue;
    const std::size_t begin = i + 1;
    std::size_t end = begin;
    while (text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    std::size_t after = end + 1;
    while (after < text_.size() && is_json_space(text_[after])) ++after;
    if (after == text_.size() || text_[after] != ':') spans_.emplace_back(begin, end);
    i = end;
  }
  if (decoded_.size() < values_.size()) decoded_.resize(values_.size());
  script_.clear();
  next_ = 0;
  kept_ = spans_.size() == values_.size();
  return {};
}

std::size_t EventShape::match_start(std::string_view text) {
  constexpr std::size_t no = std::string_view::npos;
  if (!kept_) return no;
  next_ = 0;
  const char* kept = text_.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;   // in text
  std::size_t from = 0;  // in text_
  for (std::size_t k = 0; k < spans_.size(); ++k) {
    const auto [begin, end] = spans_[k];
    const std::size_t fixed = begin - from;  // up to and with the opening quote
    if (size - pos < fixed || !same_bytes(text.data() + pos, kept + from, fixed)) return no;
    pos += fixed;
    // The content, to the closing quote.
    std::size_t q = pos;
    bool escaped = false;
    std::uint64_t high = 0;
    while (true) {
      q = next_special(text, q, high);
      if (q == std::string_view::npos || static_cast<unsigned char>(text[q]) < 0x20) return no;
      if (text[q] == '"') break;
      escaped = true;  // a backslash: the escape is read below
      q += 2;
    }
    const std::string_view content = text.substr(pos, q - pos);
    if (escaped) {
      if (!decode_escapes(content, decoded_[k])) return no;
      values_[k] = decoded_[k];
    } else {
      if ((high & kHighBits) != 0 && !vok_core::text::valid_utf8(content)) return no;
      values_[k] = content;
    }
    pos = q;
    from = end;
  }
  const std::size_t rest = text_.size() - from;
  if (size - pos < rest || !same_bytes(text.data() + pos, kept + from, rest)) return no;
  return pos + rest;
}

jsonx::Node EventShape::look_up(const jsonx::Node& parent, const char* key,
                                std::size_t size) const {
  script_.resize(std::min(next_, script_.size()));  // write the script afresh from here
  const jsonx::Node found = parent.at(std::string_view(key, size));
  if (script_.size() < kMaxScript) {
    script_.push_back(Lookup{key, size, parent.index(), found.index(), static_cast<bool>(found)});
    ++next_;
  }
  return found;
}

vok_core::json::Value EventShape::value_at(std::uint32_t index) const {
  using Value = vok_core::json::Value;
  const auto& n = doc_.node(index);
  switch (n.kind) {
    case Kind::string:
      return Value(std::string(string_at(index)));
    case Kind::array: {
      Value a = Value::array();
      for (std::uint32_t c = n.first, k = 0; k < n.count; c = doc_.node(c).next, ++k)
        a.push_back(value_at(c));
      return a;
    }
    case Kind::object: {
      // As Doc::to_value: a key given twice keeps its first position and its last value.
      Value o = Value::object();
      for (std::uint32_t c = n.first, k = 0; k < n.count; c = doc_.node(c).next, ++k)
        o[std::string(doc_.node(c).key)] = value_at(c);
      return o;
    }
    default:
      return doc_.to_value(index);
  }
}

}  // namespace vok_model::stream
