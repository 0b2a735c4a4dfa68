// The reader's messages, the codecs of plain types, the compact dump of a value and strict
// value equality.
#include "vok_core/json/codec.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/text/utf8.hpp"

namespace vok_core::json {

namespace {

// A text shown the way the reader's messages quote strings: in double quotes, with quote,
// backslash and every control character (C0, DEL and C1) escaped. Ill-formed UTF-8 (only a
// value made in memory can hold it) shows as U+FFFD.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // The index moves by the decoded length, not by one byte, so a multi-byte character is examined
  // and copied whole.
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_at(s, i);
    const char32_t c = d.value;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else if (d.valid) {
          out.append(s.substr(i, d.length));
        } else {
          out.append(text::kReplacementUtf8);
        }
    }
    i += d.length;
  }
  out += '"';
  return out;
}

// Two items read "`a` or `b`", one reads "`a`", and three read "one of `a`, `b`, `c`". An empty
// list would leave "one of " with nothing after it, so callers handle that case first.
std::string backquoted_list(std::span<const std::string_view> items) {
  std::string out;
  if (items.size() == 2) return fmt::format("`{}` or `{}`", items[0], items[1]);
  if (items.size() == 1) return fmt::format("`{}`", items[0]);
  out = "one of ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", items[i]);
  }
  return out;
}

// Both the text reader and the mirror store every non-negative integer as u64 and use i64 for
// negative ones only. So i64 is out of range here whatever its value, and u64 needs just the upper
// check: 65536 read as u16 gives "invalid value: integer `65536`, expected u16". A floating point
// number is a type error even when whole, such as 1.0.
template <class U>
Status read_unsigned(const In& in, U& out, std::string_view name) {
  switch (in.kind()) {
    case Kind::u64:
      if (in.node().num.u > std::numeric_limits<U>::max())
        return std::unexpected(invalid_value(describe(in), name));
      out = static_cast<U>(in.node().num.u);
      return {};
    case Kind::i64:
      return std::unexpected(invalid_value(describe(in), name));
    default:
      return std::unexpected(invalid_type(in, name));
  }
}

// The kind already tells the sign, so each case checks a single bound. For i32, 2147483648 arrives
// as u64 and fails the upper check, while -2147483649 arrives as i64 and fails the lower one.
template <class I>
Status read_signed(const In& in, I& out, std::string_view name) {
  switch (in.kind()) {
    case Kind::u64:
      if (in.node().num.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return std::unexpected(invalid_value(describe(in), name));
      out = static_cast<I>(in.node().num.u);
      return {};
    case Kind::i64:
      if (in.node().num.i < std::numeric_limits<I>::min())
        return std::unexpected(invalid_value(describe(in), name));
      out = static_cast<I>(in.node().num.i);
      return {};
    default:
      return std::unexpected(invalid_type(in, name));
  }
}

}  // namespace

Value In::value() const {
  return doc_->to_value(index_);
}

Status Codec<Value>::read(const In& in, Value& out) {
  // Must come before the conversion: to_value turns a deferred defect into null, which would hide
  // the error. The defect mark is passed up to enclosing arrays and objects, so one deep inside is
  // found too.
  if (auto defect = in.doc().defect(in.index())) return std::unexpected(std::move(*defect));
  out = in.value();
  return {};
}

// Names what was found, for the first half of a type or value message. Scalars show their value,
// but arrays and objects only their kind, which keeps the message short.
std::string describe(const In& in) {
  const Node& n = in.node();
  switch (n.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return n.b ? "boolean `true`" : "boolean `false`";
    case Kind::u64:
      return fmt::format("integer `{}`", n.num.u);
    case Kind::i64:
      return fmt::format("integer `{}`", n.num.i);
    case Kind::f64:
      return fmt::format("floating point `{}`", format_f64(n.num.f));
    case Kind::string:
      return "string " + debug_quoted(n.str);
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    case Kind::defect:
      break;
  }
  return "value";
}

Error invalid_type(const In& in, std::string_view expected) {
  // A value that could not be read has no type to complain about, so its deferred syntax error is
  // reported instead. An array or object that merely contains such a value still gets the type
  // message.
  if (in.kind() == Kind::defect) return *in.doc().defect(in.index());
  return Error::data(fmt::format("invalid type: {}, expected {}", describe(in), expected));
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error::data(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error::data(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view key) {
  return Error::data(fmt::format("missing field `{}`", key));
}

Error duplicate_field(std::string_view key) {
  return Error::data(fmt::format("duplicate field `{}`", key));
}

Error unknown_variant(std::string_view text, std::span<const std::string_view> accepted) {
  // Handled apart because backquoted_list needs at least one item to make a sentence.
  if (accepted.empty())
    return Error::data(fmt::format("unknown variant `{}`, there are no variants", text));
  return Error::data(
      fmt::format("unknown variant `{}`, expected {}", text, backquoted_list(accepted)));
}

Error unknown_field(std::string_view key, std::span<const std::string_view> accepted) {
  if (accepted.empty())
    return Error::data(fmt::format("unknown field `{}`, there are no fields", key));
  return Error::data(
      fmt::format("unknown field `{}`, expected {}", key, backquoted_list(accepted)));
}

// Adds an "s" unless n is exactly 1: "0 elements", "1 element", "2 elements".
std::string elements(std::size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

Status Codec<std::string>::read(const In& in, std::string& out) {
  if (in.kind() != Kind::string) return std::unexpected(invalid_type(in, "a string"));
  // Copies the text, since the node only views bytes owned by the document, the parsed text or the
  // mirrored value.
  out.assign(in.str());
  return {};
}

Status Codec<bool>::read(const In& in, bool& out) {
  if (in.kind() != Kind::boolean) return std::unexpected(invalid_type(in, "a boolean"));
  out = in.node().b;
  return {};
}

Status Codec<std::uint16_t>::read(const In& in, std::uint16_t& out) {
  return read_unsigned(in, out, "u16");
}
Status Codec<std::uint32_t>::read(const In& in, std::uint32_t& out) {
  return read_unsigned(in, out, "u32");
}
Status Codec<std::uint64_t>::read(const In& in, std::uint64_t& out) {
  return read_unsigned(in, out, "u64");
}
// Same range as u64; only the type name in the messages differs.
Status Usize::read(const In& in, std::uint64_t& out) {
  return read_unsigned(in, out, "usize");
}
Status Codec<std::int32_t>::read(const In& in, std::int32_t& out) {
  return read_signed(in, out, "i32");
}
Status Codec<std::int64_t>::read(const In& in, std::int64_t& out) {
  return read_signed(in, out, "i64");
}

// Integers are accepted as doubles, so 3 reads as 3.0. Beyond 2^53 the nearest double is taken:
// 9007199254740993 becomes 9007199254740992.
Status Codec<double>::read(const In& in, double& out) {
  switch (in.kind()) {
    case Kind::u64:
      out = static_cast<double>(in.node().num.u);
      return {};
    case Kind::i64:
      out = static_cast<double>(in.node().num.i);
      return {};
    case Kind::f64:
      out = in.node().num.f;
      return {};
    default:
      return std::unexpected(invalid_type(in, "f64"));
  }
}

Status Codec<float>::read(const In& in, float& out) {
  double d = 0;
  switch (in.kind()) {
    case Kind::u64:
      d = static_cast<double>(in.node().num.u);
      break;
    case Kind::i64:
      d = static_cast<double>(in.node().num.i);
      break;
    case Kind::f64:
      d = in.node().num.f;
      break;
    default:
      return std::unexpected(invalid_type(in, "f32"));
  }
  // Every kind is narrowed from double at this one place, so a value such as 0.1 is rounded to the
  // nearest float without an error.
  out = static_cast<float>(d);
  return {};
}

std::string dump(const Value& v) {
  std::string out;
  StringSink sink(out);
  TextWriter w(sink, InvalidUtf8::replace);
  VOK_MUST(w.value(v));  // a string sink never refuses, and ill-formed text is replaced
  return out;
}

// Stricter than the library's ==, which finds 1 and 1.0 equal: here an integer never equals a
// floating point number. Arrays and objects recurse through this function rather than ==, so the
// rule holds at every depth. Member order does not matter.
bool equal(const Value& a, const Value& b) {
  using T = Value::value_t;
  // The library may store the same number as signed or unsigned, so 5 in either form has to count
  // as one type.
  const auto integer = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  if (integer(a.type()) && integer(b.type())) {
    // Signs are compared before values, because -1 converted to unsigned would equal
    // 18446744073709551615. After this check both are negative and fit the signed type, or neither
    // is and both fit the unsigned one.
    const bool an = a.type() == T::number_integer && a.get<std::int64_t>() < 0;
    const bool bn = b.type() == T::number_integer && b.get<std::int64_t>() < 0;
    if (an != bn) return false;
    if (an) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!equal(a[i], b[i])) return false;
      return true;
    }
    case T::object: {
      // With equal sizes and unique keys, finding each member of a in b is enough; b cannot hold
      // an extra one.
      if (a.size() != b.size()) return false;
      // ordered_json finds a key by a linear search: past a few members, index b's keys.
      if (a.size() <= 16) {
        for (const auto& [k, v] : a.items()) {
          auto it = b.find(k);
          if (it == b.end() || !equal(v, *it)) return false;
        }
        return true;
      }
      // The index views b's own keys and values without copying them, so it is valid only while b
      // stays unchanged.
      std::unordered_map<std::string_view, const Value*> members;
      members.reserve(b.size());
      for (const auto& [k, v] : b.items()) members.emplace(k, &v);
      for (const auto& [k, v] : a.items()) {
        const auto it = members.find(k);
        if (it == members.end() || !equal(v, *it->second)) return false;
      }
      return true;
    }
    case T::number_float:
      // Plain double comparison: 0.0 equals -0.0, and NaN does not equal itself.
      return a.get<double>() == b.get<double>();
    default:
      // Both types are the same here and not numbers, so the library's == cannot convert between
      // kinds.
      return a == b;
  }
}

}  // namespace vok_core::json

namespace vok_core::json {

Status read_unit(const In& in) {
  if (in.kind() == Kind::null) return {};
  // An empty object stands for unit in content mode only; in any other mode {} fails with "invalid
  // type: map, expected unit".
  if (in.mode() == Mode::content && in.kind() == Kind::object && in.count() == 0) return {};
  return std::unexpected(invalid_type(in, "unit"));
}

}  // namespace vok_core::json
