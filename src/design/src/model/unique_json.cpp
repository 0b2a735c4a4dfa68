// The strict parse: vok_core's document reader does the parse; a walk over its objects finds
// repeated member names. A refused text is scanned again by UniqueJson, a small validator of
// the same grammar that knows where it is, so that the message can name the line and column
// (the document reader's own messages carry no position).
#include "vok_design/model/unique_json.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "vok_core/json/escape.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// The number of arrays and objects that may be open at once. Each one passes its depth less one to
// its content and refuses to start at 0, so 127 nested arrays pass and the 128th is refused; a
// plain value inside the innermost still passes.
constexpr int kMaxDepth = 127;

bool ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Validates the text and stops at its first fault, remembering where it is.
class UniqueJson {
 public:
  // Keeps pointers into the text without copying it, so the text must outlive this object.
  explicit UniqueJson(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The first fault with its position, or an empty text when the text is sound.
  std::string fault() {
    // The scan moves p_ and does not rewind it, so an object serves for one call.
    skip_ws();
    if (p_ == end_) return at("EOF while parsing a value");
    if (!value(kMaxDepth)) return placed();
    skip_ws();
    if (p_ != end_) return at("trailing characters");
    return {};
  }

 private:
  std::string at(const char* what) {
    fail(what);
    return placed();
  }
  // Blames the place where p_ stands, so a caller must leave or put p_ there first. It returns
  // false so that the parsing methods can return its result directly, and each false passes up
  // unchanged to fault().
  bool fail(const char* what) {
    what_ = what;
    fault_ = p_;
    return false;
  }
  std::string placed() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < fault_; ++q)
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    const std::size_t column = static_cast<std::size_t>(fault_ - line_start) + 1;
    return fmt::format("{} at line {} column {}", what_, line, column);
  }

  void skip_ws() {
    while (p_ != end_ && ws(*p_)) ++p_;
  }

  // depth is how many more levels may open; only arrays and objects use it up.
  bool value(int depth) {
    if (p_ == end_) return fail("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case '"': {
        std::string ignored;
        return string(ignored);
      }
      case '[':
        return array(depth);
      case '{':
        return object(depth);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
        return fail("expected value");
    }
  }

  // Stops at the first byte that differs. "nul" ends as an EOF fault, "nulx" is blamed at the x,
  // and in "nullx" the word is accepted and the caller meets the x.
  bool literal(std::string_view word) {
    for (const char c : word) {
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ != c) return fail("expected ident");
      ++p_;
    }
    return true;
  }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '0') {
      // Nothing more is taken after a leading zero, so in "01" the number ends at 0 and the caller
      // reports the 1.
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return fail("invalid number");
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Integers of any length read as finite floats when they do not fit 64 bits; only a
    // float beyond the largest finite value is refused.
    const std::string digits(start, p_);
    const double d = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(d)) {
      // Goes back so that the message names the start of the number: 1e400 overflows to infinity
      // only once all its digits are read.
      p_ = start;
      return fail("invalid number");
    }
    (void)integral;  // the kind does not matter to the check
    return true;
  }

  // Collects the decoded text, not the raw bytes, so that a key spelled with an escape and the
  // same key spelled plainly count as one name.
  bool string(std::string& out) {
    ++p_;  // the opening quote
    while (true) {
      if (p_ == end_) return fail("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        const char* escape = p_;
        switch (json::read_escape(p_, end_, out)) {
          case json::EscapeStep::ok:
            break;
          case json::EscapeStep::eof:
            return fail("EOF while parsing a string");
          case json::EscapeStep::invalid:
            if (p_ == escape) return fail("invalid escape");
            return fail("invalid escape");
          case json::EscapeStep::lone_surrogate:
            return fail("lone leading surrogate in hex escape");
          case json::EscapeStep::unexpected_end_of_hex:
            return fail("unexpected end of hex escape");
        }
        continue;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      // Anything from 0x80 up must decode as a whole UTF-8 sequence, and p_ moves past all its
      // bytes at once.
      const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
      const vok_core::text::Decoded d = vok_core::text::decode_at(rest, 0);
      if (!d.valid) return fail("invalid unicode code point");
      out.append(p_, d.length);
      p_ += static_cast<std::ptrdiff_t>(d.length);
    }
  }

  bool array(int depth) {
    if (depth == 0) return fail("recursion limit exceeded");
    ++p_;
    skip_ws();
    // At the end of the text this test is skipped and value() below reports the EOF.
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      skip_ws();
      if (!value(depth - 1)) return false;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        // Looked for right after the comma; otherwise value() would meet the bracket and report
        // only that a value was expected.
        if (p_ != end_ && *p_ == ']') return fail("trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool object(int depth) {
    if (depth == 0) return fail("recursion limit exceeded");
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // One set per object, so the same name in a nested object or a sibling is no repeat.
    std::unordered_set<std::string> keys;
    while (true) {
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != '"') return fail("key must be a string");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != ':') return fail("expected `:`");
      ++p_;
      skip_ws();
      if (!value(depth - 1)) return false;
      // The name is entered only after its value has been read, so a fault inside that value is
      // reported first, and a repeat is placed just behind the value. In {"a":1,"a":2} it is at
      // column 13, the closing brace.
      if (!keys.insert(std::move(key)).second) return fail("duplicate object key");
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') return fail("trailing comma");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* what_ = "";
  const char* fault_ = nullptr;
};

// Whether any object of the document repeats a member name. Small objects are compared
// pairwise; larger ones through a set of their names, so the walk stays linear.
bool repeats_a_key(const json::Doc& doc) {
  // Holds node numbers still to visit. With a stack of its own the walk does not recurse, however
  // the document is nested.
  std::vector<std::uint32_t> stack{json::Doc::root};
  // Shared by the large objects and cleared for each. The views point at keys held by doc, which
  // stays unchanged during the walk.
  std::unordered_set<std::string_view> names;
  while (!stack.empty()) {
    const json::Node& n = doc.node(stack.back());
    stack.pop_back();
    if (n.kind != json::Kind::object && n.kind != json::Kind::array) continue;
    if (n.kind == json::Kind::object && n.count > 1) {
      // Sixteen names need at most 120 comparisons and an array on the stack, with no allocation.
      if (n.count <= 16) {
        std::string_view seen[16];
        std::uint32_t c = n.first;
        for (std::uint32_t k = 0; k < n.count; ++k) {
          const std::string_view key = doc.node(c).key;
          for (std::uint32_t j = 0; j < k; ++j)
            if (seen[j] == key) return true;
          seen[k] = key;
          c = doc.node(c).next;
        }
      } else {
        names.clear();
        std::uint32_t c = n.first;
        for (std::uint32_t k = 0; k < n.count; ++k) {
          if (!names.insert(doc.node(c).key).second) return true;
          c = doc.node(c).next;
        }
      }
    }
    // Children of arrays and objects alike form a list from first through next; count says how
    // many to follow.
    std::uint32_t c = n.first;
    for (std::uint32_t k = 0; k < n.count; ++k) {
      stack.push_back(c);
      c = doc.node(c).next;
    }
  }
  return false;
}

// The second scan runs only for a text already refused, so an accepted one does not pay for it.
// The fallback is used when that scan finds no fault of its own, and then the message has no
// position.
std::unexpected<Error> refused(std::string_view bytes, std::string_view fallback) {
  std::string fault = UniqueJson(bytes).fault();
  if (fault.empty()) fault = std::string(fallback);
  return std::unexpected(Error("Invalid JSON: " + fault));
}

}  // namespace

// The repeat test needs a parsed document, so a fault of grammar is found before a repeated name.
Result<json::Doc> unique_json(std::string_view bytes) {
  auto doc = json::Doc::parse(bytes, json::ValueErrors::fail);
  if (!doc) return refused(bytes, doc.error().message());
  if (repeats_a_key(*doc)) return refused(bytes, "duplicate object key");
  return std::move(*doc);
}

}  // namespace vok_design::model
