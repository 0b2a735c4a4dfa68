// The strict JSON text reader behind Doc::parse, Doc::validate and json::parse: one
// recursive-descent pass that hands each value to a builder as it is read. Doc::parse builds
// the document's nodes in document order (a node's subtree is the run of nodes after it),
// keeping repeated keys, number kinds and string bytes as written, and strings without
// escapes are not copied; json::parse builds the ordered value directly, so a text costs the
// value itself and no document beside it. The messages are the reader's fixed texts; a syntax
// error carries the byte offset where it was found.
//
// Also here: mirroring an ordered JSON value as a document, and turning a node back into a
// value in time linear in its size.
#include "vok_core/json/doc.hpp"

#include "vok_core/json/unreadable.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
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

// A number as read: its kind (u64, i64 or f64) and value.
struct Number {
  Kind kind = Kind::u64;
  decltype(Node::num) num{};
};

// What the reader builds as it goes. Each builder has a handle for one value (`H`), the
// state of an array or object being filled (`Open`), and a held key (`Key`).
//
// Nothing: the reader only checks the text (Doc::validate).
struct Nothing {
  using H = char;
  using Open = char;
  using Key = char;
  static constexpr bool defers = false;
  H scalar() { return 0; }
  H boolean(bool) { return 0; }
  H number(const Number&) { return 0; }
  H string(std::string_view, bool) { return 0; }
  H defect(const char*) { return 0; }
  Open open(Kind) { return 0; }
  Key key(std::string_view, bool) { return 0; }
  void element(Open&, H) {}
  void member(Open&, Key, H) {}
  H close(Open, std::uint32_t) { return 0; }
};

}  // namespace

// A document's storage, for its builder below (the document names this class its friend).
class Parser {
 public:
  static std::vector<Node>& nodes(Doc& d) { return d.nodes_; }
  static std::vector<std::unique_ptr<char[]>>& strings(Doc& d) { return d.strings_; }
  static std::vector<std::pair<std::uint32_t, const char*>>& defects(Doc& d) { return d.defects_; }
};

namespace {

// The document's nodes, in document order (a node's subtree is the run of nodes after it).
// Strings with escapes are copied into the document; others point into the text.
class DocBuilder {
 public:
  using H = std::uint32_t;
  struct Open {
    std::uint32_t idx;
    std::uint32_t prev = 0;
    std::uint32_t count = 0;
  };
  using Key = std::string_view;

  DocBuilder(Doc& doc, bool defer) : defers(defer), doc_(doc) {}
  const bool defers;  // value errors become defect nodes

  H scalar() { return add(Kind::null); }
  H boolean(bool b) {
    const H idx = add(Kind::boolean);
    at(idx).b = b;
    return idx;
  }
  H number(const Number& n) {
    const H idx = add(n.kind);
    at(idx).num = n.num;
    return idx;
  }
  H string(std::string_view s, bool copied) {
    const H idx = add(Kind::string);
    at(idx).str = copied ? keep(s) : s;
    return idx;
  }
  H defect(const char* message) {
    const H idx = add(Kind::defect);
    at(idx).defect = true;
    Parser::defects(doc_).emplace_back(idx, message);
    return idx;
  }
  Open open(Kind kind) { return Open{add(kind)}; }
  Key key(std::string_view s, bool copied) { return copied ? keep(s) : s; }
  void element(Open& o, H child) {
    if (o.count++ == 0)
      at(o.idx).first = child;
    else
      at(o.prev).next = child;
    o.prev = child;
    if (at(child).defect) at(o.idx).defect = true;
  }
  void member(Open& o, Key key, H child) {
    at(child).key = key;
    element(o, child);
  }
  H close(Open o, std::uint32_t count) {
    at(o.idx).count = count;
    return o.idx;
  }

 private:
  H add(Kind kind) {
    auto& nodes = Parser::nodes(doc_);
    nodes.push_back(Node{});
    nodes.back().kind = kind;
    return static_cast<H>(nodes.size() - 1);
  }
  Node& at(H i) { return Parser::nodes(doc_)[i]; }
  std::string_view keep(std::string_view s) {
    auto mem = std::make_unique<char[]>(s.size() ? s.size() : 1);
    std::memcpy(mem.get(), s.data(), s.size());
    const std::string_view out(mem.get(), s.size());
    Parser::strings(doc_).push_back(std::move(mem));
    return out;
  }

  Doc& doc_;
};

// The ordered value itself, built bottom-up with no document in between, so that reading a
// text costs the value and the stack of open arrays and objects only. A key given twice keeps
// its first position and its last value.
struct ValueBuilder {
  using H = Value;
  struct Open {
    Value value;
    std::optional<detail::ObjectBuilder> members;
  };
  using Key = std::string;
  static constexpr bool defers = false;

  // The sizes of the text's arrays and objects in the order they open (container_sizes), each
  // reserved when it opens; none: every container grows as it is read.
  std::vector<std::uint32_t> sizes;
  std::size_t opened = 0;

  H scalar() { return Value(); }
  H boolean(bool b) { return Value(b); }
  H number(const Number& n) {
    switch (n.kind) {
      case Kind::i64:
        return Value(n.num.i);
      case Kind::f64:
        return Value(n.num.f);
      default:
        return Value(n.num.u);
    }
  }
  H string(std::string_view s, bool) { return Value(std::string(s)); }
  H defect(const char*) { return Value(); }
  Open open(Kind kind) {
    Open o;
    const std::uint32_t size = opened < sizes.size() ? sizes[opened] : 0;
    ++opened;
    if (kind == Kind::array) {
      o.value = Value::array();
      if (size > 0) o.value.get_ref<Value::array_t&>().reserve(size);
    } else {
      o.value = Value::object();
      if (size > 0) o.value.get_ref<Value::object_t&>().reserve(size);
      o.members.emplace(o.value);
    }
    return o;
  }
  Key key(std::string_view s, bool) { return std::string(s); }
  void element(Open& o, H child) { o.value.get_ref<Value::array_t&>().push_back(std::move(child)); }
  void member(Open& o, Key key, H child) { o.members->slot(key) = std::move(child); }
  H close(Open o, std::uint32_t) { return std::move(o.value); }
};

// The strict text reader: one recursive-descent pass that hands every value to the builder
// as soon as it is read. A syntax error stops it at the byte where it was found.
template <class Builder>
class Reader {
 public:
  using H = typename Builder::H;

  Reader(std::string_view text, Builder& builder)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), b_(builder) {}

  // Stops the reading at the first value beyond `most` (every scalar, array and object
  // counts), with "more than <most> values".
  void most_values(std::size_t most) { most_values_ = most; }

  Result<H> run() {
    skip_ws();
    if (p_ == end_) return std::unexpected(error("EOF while parsing a value"));
    H root = VOK_TRY(value(kMaxDepth));
    skip_ws();
    if (p_ != end_) return std::unexpected(error("trailing characters"));
    return root;
  }

  // The byte at which the reading failed.
  std::size_t fault_at() const { return fault_at_; }
  // Whether it failed because the text held more values than it may.
  bool too_many() const { return too_many_; }

 private:
  Error error(const char* msg) {
    fault_at_ = static_cast<std::size_t>(p_ - begin_);
    return Error::syntax(msg);
  }
  Status fail(const char* msg) { return std::unexpected(error(msg)); }

  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // A value that failed with `message`: the parse fails, or, when the builder defers value
  // errors, the value becomes a defect.
  Result<H> value_error(const char* message) {
    if (!b_.defers) return std::unexpected(error(message));
    return b_.defect(message);
  }

  // Parses a value at *p_ (not white space).
  Result<H> value(int depth) {
    if (++values_ > most_values_) {
      too_many_ = true;
      fault_at_ = static_cast<std::size_t>(p_ - begin_);
      return std::unexpected(
          Error::syntax("more than " + std::to_string(most_values_) + " values"));
    }
    switch (*p_) {
      case 'n':
        VOK_TRY(literal("null"));
        return b_.scalar();
      case 't':
        VOK_TRY(literal("true"));
        return b_.boolean(true);
      case 'f':
        VOK_TRY(literal("false"));
        return b_.boolean(false);
      case '"': {
        std::string_view s;
        bool copied = false;
        const char* bad = nullptr;
        VOK_TRY(string(s, copied, b_.defers ? &bad : nullptr));
        if (bad) return value_error(bad);
        return b_.string(s, copied);
      }
      case '[':
        if (depth == 0) return std::unexpected(error("recursion limit exceeded"));
        return array(depth - 1);
      case '{':
        if (depth == 0) return std::unexpected(error("recursion limit exceeded"));
        return object(depth - 1);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
        return std::unexpected(error("expected value"));
    }
  }

  Status literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ != c) return fail("expected ident");
      ++p_;
    }
    return {};
  }

  Result<H> number() {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return std::unexpected(error("EOF while parsing a value"));
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return std::unexpected(error("invalid number"));
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return std::unexpected(error("invalid number"));
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return std::unexpected(error("EOF while parsing a value"));
      if (!(*p_ >= '0' && *p_ <= '9')) return std::unexpected(error("invalid number"));
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return std::unexpected(error("EOF while parsing a value"));
      if (!(*p_ >= '0' && *p_ <= '9')) return std::unexpected(error("invalid number"));
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    Number n;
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
        if (!tiny) return value_error("number out of range");
        d = negative ? -0.0 : 0.0;
      } else if (r.ec != std::errc()) {
        return std::unexpected(error("invalid number"));
      }
      if (!std::isfinite(d)) return value_error("number out of range");
      n.kind = Kind::f64;
      n.num.f = d;
    }
    return b_.number(n);
  }

  // Reads a string starting at the opening quote; `out` views its decoded content, in the
  // text, or (`copied`) in the reader's buffer until the next string is read. A bad
  // surrogate escape fails the read, unless `bad` is given: then its message goes there (the
  // first one) and the rest of the string is still read for its syntax.
  Status string(std::string_view& out, bool& copied, const char** bad) {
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
    if (q == end_) {
      p_ = q;
      return fail("EOF while parsing a string");
    }
    if (*q == '"') {
      std::string_view s(start, q - start);
      if (high >= 0x80 && !text::valid_utf8(s)) return fail("invalid unicode code point");
      p_ = q + 1;
      out = s;
      copied = false;
      return {};
    }
    std::string& buf = buffer_;
    buf.assign(start, q - start);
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
    out = buf;
    copied = true;
    return {};
  }

  Result<H> array(int depth) {
    ++p_;
    typename Builder::Open open = b_.open(Kind::array);
    std::uint32_t count = 0;
    skip_ws();
    if (p_ == end_) return std::unexpected(error("EOF while parsing a list"));
    if (*p_ == ']') {
      ++p_;
      return b_.close(std::move(open), 0);
    }
    while (true) {
      H child = VOK_TRY(value(depth));
      b_.element(open, std::move(child));
      ++count;
      skip_ws();
      if (p_ == end_) return std::unexpected(error("EOF while parsing a list"));
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return std::unexpected(error("EOF while parsing a value"));
        if (*p_ == ']') return std::unexpected(error("trailing comma"));
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return std::unexpected(error("expected `,` or `]`"));
    }
    return b_.close(std::move(open), count);
  }

  Result<H> object(int depth) {
    ++p_;
    typename Builder::Open open = b_.open(Kind::object);
    std::uint32_t count = 0;
    skip_ws();
    if (p_ == end_) return std::unexpected(error("EOF while parsing an object"));
    if (*p_ == '}') {
      ++p_;
      return b_.close(std::move(open), 0);
    }
    while (true) {
      if (*p_ != '"') return std::unexpected(error("key must be a string"));
      std::string_view key_text;
      bool copied = false;
      VOK_TRY(string(key_text, copied, nullptr));  // a key is always read, so its errors never wait
      typename Builder::Key key = b_.key(key_text, copied);
      skip_ws();
      if (p_ == end_) return std::unexpected(error("EOF while parsing an object"));
      if (*p_ != ':') return std::unexpected(error("expected `:`"));
      ++p_;
      skip_ws();
      if (p_ == end_) return std::unexpected(error("EOF while parsing a value"));
      H child = VOK_TRY(value(depth));
      b_.member(open, std::move(key), std::move(child));
      ++count;
      skip_ws();
      if (p_ == end_) return std::unexpected(error("EOF while parsing an object"));
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return std::unexpected(error("EOF while parsing a value"));
        if (*p_ == '}') return std::unexpected(error("trailing comma"));
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return std::unexpected(error("expected `,` or `}`"));
    }
    return b_.close(std::move(open), count);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Builder& b_;
  std::string buffer_;  // the decoded text of the last string with escapes
  std::size_t fault_at_ = 0;
  std::size_t values_ = 0;
  std::size_t most_values_ = std::numeric_limits<std::size_t>::max();
  bool too_many_ = false;
};

// Texts from this size on are read into values whose arrays and objects are reserved at
// their final size (container_sizes): a large array grown by doubling would hold its old and
// its new buffer at once, half again the value's own size.
constexpr std::size_t kSizedFrom = 64 * 1024;

// The number of elements (members) of each array (object) of `text`, in the order their
// brackets open. Only a hint for reserving: a text that is no JSON document gets some counts,
// which the reading then never uses fully, and counting stops below the deepest nesting the
// reader takes (it fails there anyway).
std::vector<std::uint32_t> container_sizes(std::string_view text) {
  struct Open {
    std::size_t index;
    bool empty;
  };
  std::vector<std::uint32_t> sizes;
  std::vector<Open> open;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (is_ws(c)) continue;
    if (!open.empty() && open.back().empty && c != ']' && c != '}') {
      open.back().empty = false;
      sizes[open.back().index] = 1;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (open.size() > static_cast<std::size_t>(kMaxDepth)) return sizes;
        open.push_back({sizes.size(), true});
        sizes.push_back(0);
        break;
      case ']':
      case '}':
        if (open.empty()) return sizes;
        open.pop_back();
        break;
      case ',':
        if (!open.empty() && sizes[open.back().index] < std::numeric_limits<std::uint32_t>::max())
          ++sizes[open.back().index];
        break;
      default:
        break;
    }
  }
  return sizes;
}

}  // namespace

Result<Doc> Doc::parse(std::string_view text, ValueErrors value_errors) {
  Doc doc;
  doc.nodes_.reserve(text.size() / 12 + 4);
  DocBuilder builder(doc, value_errors == ValueErrors::defer);
  Reader<DocBuilder> parser(text, builder);
  VOK_TRY(parser.run());
  return doc;
}

Status Doc::validate(std::string_view text) {
  Nothing nothing;
  Reader<Nothing> parser(text, nothing);
  VOK_TRY(parser.run());
  return {};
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

Doc Doc::mirror_members(const Value& v, std::span<const std::string_view> keys) {
  if (!v.is_object()) return mirror(v);
  Doc doc;
  doc.nodes_.push_back(Node{});
  Node root;
  root.kind = Kind::object;
  root.origin = &v;
  std::uint32_t prev = 0;
  for (const auto& [k, e] : v.items()) {
    std::uint32_t child;
    if (std::ranges::find(keys, std::string_view(k)) != keys.end()) {
      child = mirror_node(e, doc.nodes_);
    } else {
      doc.nodes_.push_back(Node{});
      child = static_cast<std::uint32_t>(doc.nodes_.size() - 1);
    }
    doc.nodes_[child].key = k;
    if (root.count == 0)
      root.first = child;
    else
      doc.nodes_[prev].next = child;
    prev = child;
    ++root.count;
  }
  doc.nodes_[0] = root;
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
  ValueBuilder builder;
  Reader<ValueBuilder> parser(text, builder);
  return parser.run();
}

vok_core::Expected<Value, Unreadable> parse_or_locate(std::string_view text,
                                                      std::size_t most_values) {
  ValueBuilder builder;
  if (text.size() >= kSizedFrom) builder.sizes = container_sizes(text);
  Reader<ValueBuilder> parser(text, builder);
  parser.most_values(most_values);
  auto value = parser.run();
  if (!value)
    return std::unexpected(
        Unreadable{std::move(value).error(), parser.fault_at(), parser.too_many()});
  return std::move(*value);
}

}  // namespace vok_core::json
