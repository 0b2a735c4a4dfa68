// The strict JSON text reader behind Doc::parse and json::parse: one recursive-descent pass
// that builds the document's nodes in document order (a node's subtree is the run of nodes
// after it), keeping repeated keys, number kinds and string bytes as written. Strings
// without escapes are not copied. The messages are the reader's fixed texts.
//
// Also here: mirroring an ordered JSON value as a document, and turning a node back into a
// value in time linear in its size.
#include "vok_core/json/doc.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "json/object_builder.hpp"
#include "vok_core/json/escape.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_core::json {

namespace {
constexpr int kMaxDepth = 127;

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
}  // namespace

class Parser {
 public:
  Parser(std::string_view text, Doc* doc, ValueErrors value_errors)
      : p_(text.data()),
        end_(text.data() + text.size()),
        doc_(doc),
        defer_(doc != nullptr && value_errors == ValueErrors::defer) {}

  Status run() {
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    VOK_TRY(value(kMaxDepth, nullptr));
    skip_ws();
    if (p_ != end_) return fail("trailing characters");
    return {};
  }

 private:
  Status fail(const char* msg) { return std::unexpected(Error::syntax(msg)); }

  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  std::uint32_t add(Kind kind) {
    if (!doc_) return 0;
    doc_->nodes_.push_back(Node{});
    doc_->nodes_.back().kind = kind;
    return static_cast<std::uint32_t>(doc_->nodes_.size() - 1);
  }
  Node& at(std::uint32_t i) { return doc_->nodes_[i]; }

  // A value that failed with `message`: the parse fails, or, when value errors are deferred,
  // the value becomes a defect node.
  Status value_error(const char* message, std::uint32_t* out) {
    if (!defer_) return fail(message);
    const std::uint32_t idx = add(Kind::defect);
    at(idx).defect = true;
    doc_->defects_.emplace_back(idx, message);
    if (out) *out = idx;
    return {};
  }

  // Marks `parent` as holding a defect when `child` is or holds one.
  void inherit_defect(std::uint32_t parent, std::uint32_t child) {
    if (doc_ && at(child).defect) at(parent).defect = true;
  }

  // Parses a value at *p_ (not white space). `out` receives its node index.
  Status value(int depth, std::uint32_t* out) {
    std::uint32_t idx = 0;
    switch (*p_) {
      case 'n': {
        VOK_TRY(literal("null"));
        idx = add(Kind::null);
        break;
      }
      case 't': {
        VOK_TRY(literal("true"));
        idx = add(Kind::boolean);
        if (doc_) at(idx).b = true;
        break;
      }
      case 'f': {
        VOK_TRY(literal("false"));
        idx = add(Kind::boolean);
        break;
      }
      case '"': {
        std::string_view s;
        const char* bad = nullptr;
        VOK_TRY(string(s, defer_ ? &bad : nullptr));
        if (bad) return value_error(bad, out);
        idx = add(Kind::string);
        if (doc_) at(idx).str = s;
        break;
      }
      case '[': {
        if (depth == 0) return fail("recursion limit exceeded");
        return array(depth - 1, out);
      }
      case '{': {
        if (depth == 0) return fail("recursion limit exceeded");
        return object(depth - 1, out);
      }
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return fail("expected value");
    }
    if (out) *out = idx;
    return {};
  }

  Status literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ != c) return fail("expected ident");
      ++p_;
    }
    return {};
  }

  Status number(std::uint32_t* out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return fail("invalid number");
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    Node n;
    if (!is_float) {
      if (!negative) {
        std::uint64_t u;
        auto r = std::from_chars(start, p_, u);
        if (r.ec == std::errc()) {
          n.kind = Kind::u64;
          n.num.u = u;
        } else {
          is_float = true;
        }
      } else {
        std::int64_t i;
        auto r = std::from_chars(start, p_, i);
        if (r.ec == std::errc() && i != 0) {
          n.kind = Kind::i64;
          n.num.i = i;
        } else {
          is_float = true;  // "-0" and integers below the signed range read as doubles
        }
      }
    }
    if (is_float) {
      double d;
      auto r = std::from_chars(start, p_, d);
      if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is out of range.
        bool tiny = false;
        for (const char* q = start; q != p_; ++q) {
          if (*q == 'e' || *q == 'E') {
            tiny = q + 1 != p_ && q[1] == '-';
            break;
          }
        }
        if (!tiny) return value_error("number out of range", out);
        d = negative ? -0.0 : 0.0;
      } else if (r.ec != std::errc()) {
        return fail("invalid number");
      }
      if (!std::isfinite(d)) return value_error("number out of range", out);
      n.kind = Kind::f64;
      n.num.f = d;
    }
    if (doc_) {
      auto idx = add(n.kind);
      at(idx).num = n.num;
      if (out) *out = idx;
    }
    return {};
  }

  // Reads a string starting at the opening quote; `out` views its decoded content. A bad
  // surrogate escape fails the read, unless `bad` is given: then its message goes there (the
  // first one) and the rest of the string is still read for its syntax.
  Status string(std::string_view& out, const char** bad) {
    const auto surrogate_error = [&](const char* message) -> Status {
      if (!bad) return fail(message);
      if (!*bad) *bad = message;
      return {};
    };
    ++p_;
    const char* start = p_;
    // Fast path: no escapes. Text that is all ASCII needs no UTF-8 check.
    const char* q = p_;
    unsigned char high = 0;
    while (q != end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) {
      high |= static_cast<unsigned char>(*q);
      ++q;
    }
    if (q == end_) return fail("EOF while parsing a string");
    if (*q == '"') {
      std::string_view s(start, q - start);
      if (high >= 0x80 && !text::valid_utf8(s)) return fail("invalid unicode code point");
      p_ = q + 1;
      out = s;
      return {};
    }
    std::string buf(start, q - start);
    p_ = q;
    while (true) {
      if (p_ == end_) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        break;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        buf.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      ++p_;
      switch (read_escape(p_, end_, buf)) {
        case EscapeStep::ok:
          break;
        case EscapeStep::eof:
          return fail("EOF while parsing a string");
        case EscapeStep::invalid:
          return fail("invalid escape");
        case EscapeStep::lone_surrogate:
          VOK_TRY(surrogate_error("lone leading surrogate in hex escape"));
          break;
        case EscapeStep::unexpected_end_of_hex:
          VOK_TRY(surrogate_error("unexpected end of hex escape"));
          break;
      }
    }
    if (!text::valid_utf8(buf)) return fail("invalid unicode code point");
    if (!doc_ || (bad && *bad)) return {};
    auto mem = std::make_unique<char[]>(buf.size() ? buf.size() : 1);
    std::memcpy(mem.get(), buf.data(), buf.size());
    out = std::string_view(mem.get(), buf.size());
    doc_->strings_.push_back(std::move(mem));
    return {};
  }

  Status array(int depth, std::uint32_t* out) {
    ++p_;
    std::uint32_t idx = add(Kind::array);
    std::uint32_t prev = 0, count = 0;
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      if (out) *out = idx;
      return {};
    }
    while (true) {
      std::uint32_t child = 0;
      VOK_TRY(value(depth, &child));
      if (doc_) {
        if (count == 0)
          at(idx).first = child;
        else
          at(prev).next = child;
        prev = child;
        inherit_defect(idx, child);
      }
      ++count;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing a value");
        if (*p_ == ']') return fail("trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return fail("expected `,` or `]`");
    }
    if (doc_) at(idx).count = count;
    if (out) *out = idx;
    return {};
  }

  Status object(int depth, std::uint32_t* out) {
    ++p_;
    std::uint32_t idx = add(Kind::object);
    std::uint32_t prev = 0, count = 0;
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      if (out) *out = idx;
      return {};
    }
    while (true) {
      if (*p_ != '"') return fail("key must be a string");
      std::string_view key;
      VOK_TRY(string(key, nullptr));  // a key is always read, so its errors never wait
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != ':') return fail("expected `:`");
      ++p_;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a value");
      std::uint32_t child = 0;
      VOK_TRY(value(depth, &child));
      if (doc_) {
        at(child).key = key;
        if (count == 0)
          at(idx).first = child;
        else
          at(prev).next = child;
        prev = child;
        inherit_defect(idx, child);
      }
      ++count;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing a value");
        if (*p_ == '}') return fail("trailing comma");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return fail("expected `,` or `}`");
    }
    if (doc_) at(idx).count = count;
    if (out) *out = idx;
    return {};
  }

  const char* p_;
  const char* end_;
  Doc* doc_;
  bool defer_;
};

Result<Doc> Doc::parse(std::string_view text, ValueErrors value_errors) {
  Doc doc;
  doc.nodes_.reserve(text.size() / 12 + 4);
  Parser parser(text, &doc, value_errors);
  VOK_TRY(parser.run());
  return doc;
}

Status Doc::validate(std::string_view text) {
  Parser parser(text, nullptr, ValueErrors::fail);
  return parser.run();
}

namespace {
std::uint32_t mirror_node(const Value& v, std::vector<Node>& nodes) {
  using T = Value::value_t;
  nodes.push_back(Node{});
  const auto idx = static_cast<std::uint32_t>(nodes.size() - 1);
  Node n;
  n.origin = &v;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      n.kind = Kind::null;
      break;
    case T::boolean:
      n.kind = Kind::boolean;
      n.b = v.get<bool>();
      break;
    case T::number_unsigned:
      n.kind = Kind::u64;
      n.num.u = v.get<std::uint64_t>();
      break;
    case T::number_integer: {
      auto i = v.get<std::int64_t>();
      if (i >= 0) {
        n.kind = Kind::u64;
        n.num.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Kind::i64;
        n.num.i = i;
      }
      break;
    }
    case T::number_float:
      n.kind = Kind::f64;
      n.num.f = v.get<double>();
      break;
    case T::string:
      n.kind = Kind::string;
      n.str = v.get_ref<const std::string&>();
      break;
    case T::array: {
      n.kind = Kind::array;
      std::uint32_t prev = 0;
      for (const auto& e : v) {
        auto child = mirror_node(e, nodes);
        if (n.count == 0)
          n.first = child;
        else
          nodes[prev].next = child;
        prev = child;
        ++n.count;
      }
      break;
    }
    case T::object: {
      n.kind = Kind::object;
      std::uint32_t prev = 0;
      for (const auto& [k, e] : v.items()) {
        auto child = mirror_node(e, nodes);
        nodes[child].key = k;
        if (n.count == 0)
          n.first = child;
        else
          nodes[prev].next = child;
        prev = child;
        ++n.count;
      }
      break;
    }
  }
  nodes[idx] = n;
  return idx;
}
}  // namespace

Doc Doc::mirror(const Value& v) {
  Doc doc;
  mirror_node(v, doc.nodes_);
  return doc;
}

std::optional<Error> Doc::defect(std::uint32_t i) const {
  if (!nodes_[i].defect) return std::nullopt;
  // Nodes are numbered in document order, so the first defect from i on lies below i.
  const auto it = std::lower_bound(defects_.begin(), defects_.end(), i,
                                   [](const auto& d, std::uint32_t at) { return d.first < at; });
  return Error::syntax(it->second);
}

Value Doc::to_value(std::uint32_t i) const {
  const Node& n = nodes_[i];
  if (n.origin) return *n.origin;
  switch (n.kind) {
    case Kind::null:
    case Kind::defect:
      return Value();
    case Kind::boolean:
      return Value(n.b);
    case Kind::u64:
      return Value(n.num.u);
    case Kind::i64:
      return Value(n.num.i);
    case Kind::f64:
      return Value(n.num.f);
    case Kind::string:
      return Value(std::string(n.str));
    case Kind::array: {
      Value a = Value::array();
      a.get_ref<Value::array_t&>().reserve(n.count);
      for (auto c = n.first, k = 0u; k < n.count; c = nodes_[c].next, ++k) a.push_back(to_value(c));
      return a;
    }
    case Kind::object: {
      Value o = Value::object();
      detail::ObjectBuilder members(o);
      for (auto c = n.first, k = 0u; k < n.count; c = nodes_[c].next, ++k)
        members.slot(nodes_[c].key) = to_value(c);
      return o;
    }
  }
  return Value();
}

Result<Value> parse(std::string_view text) {
  const Doc doc = VOK_TRY(Doc::parse(text));
  return doc.to_value(Doc::root);
}

}  // namespace vok_core::json
