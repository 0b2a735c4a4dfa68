// The record codec's reading and writing entry points and the codecs of plain types.
//
// Every type T with a JSON form has a Codec<T> with
//   static Status write(Writer&, const T&);
//   static Status read(const In&, T& out);      // `out` starts default-constructed
// Records and vocabularies declare theirs with VOK_JSON_CODEC(Type) in their header (two
// functions found by argument-dependent lookup, see declare.hpp) and define them in their
// .cpp from a field table with VOK_JSON_CODEC_FROM (see record.hpp). Plain types (texts, Booleans,
// numbers, JSON values and boxed ones, optionals, lists and maps) have codecs here.
//
// Records are read in one of three contexts, which differ where the system's stored forms
// differ:
//   Mode::text     from JSON text: every member as written (a repeated key is seen), an
//                  array longer than a record fails with "trailing characters";
//   Mode::value    from a parsed value: each key once, a long array fails with
//                  "invalid length N, expected fewer elements in array";
//   Mode::content  the members a tagged record set aside before it knew its variant: every
//                  member as written, a long array fails with "invalid length N, expected
//                  K elements in sequence", and {} also stands for a unit value.
//
// A value that failed to parse but was kept for later (Kind::defect, see doc.hpp) is never
// accepted by a codec; every codec reports a value of the wrong kind through
// invalid_type(), which gives the defect's own error ("number out of range") instead. So a
// member that a record skips never fails, and one that it reads fails as it did in the text.
//
// Here the JSON value is only named (value_decl.hpp): reading and writing records never needs
// the whole JSON library. json::to_value, whose result holds a complete value, is in
// to_value.hpp; code that builds or takes a Value apart includes value.hpp itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/error.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_core/json/writer.hpp"

namespace vok_core::json {

enum class Mode : std::uint8_t { text, value, content };

// A position in a parsed document together with the context it is read in.
class In {
 public:
  In(const Doc& doc, std::uint32_t index, Mode mode) : doc_(&doc), index_(index), mode_(mode) {}

  const Node& node() const { return doc_->node(index_); }
  Kind kind() const { return node().kind; }
  Mode mode() const { return mode_; }
  std::uint32_t index() const { return index_; }
  const Doc& doc() const { return *doc_; }
  std::string_view str() const { return node().str; }
  std::string_view key() const { return node().key; }
  std::uint32_t count() const { return node().count; }
  In with_mode(Mode mode) const { return In(*doc_, index_, mode); }
  In at(std::uint32_t index) const { return In(*doc_, index, mode_); }
  // The node's JSON value (for object nodes, a repeated key keeps its last value).
  Value value() const;

  // Calls f(In child) for each element or member in order; stops at the first failure.
  template <class F>
  Status each(F&& f) const {
    const Node& n = node();
    std::uint32_t c = n.first;
    for (std::uint32_t k = 0; k < n.count; ++k) {
      VOK_TRY(f(at(c)));
      c = doc_->node(c).next;
    }
    return {};
  }

 private:
  const Doc* doc_;
  std::uint32_t index_;
  Mode mode_;
};

// ---- the reader's messages ----

// How a read value is described in "invalid type" messages: "integer `5`", "null", "map"...
// A string is quoted with quote, backslash and every control character (U+0000 to U+001F,
// U+007F to U+009F) escaped: \" \\ \t \n \r \0 or \u{hex}.
std::string describe(const In& in);
// "invalid type: <describe(in)>, expected <expected>", or a defect's own error.
Error invalid_type(const In& in, std::string_view expected);
Error invalid_value(std::string_view unexpected, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view text, std::span<const std::string_view> accepted);
Error unknown_field(std::string_view key, std::span<const std::string_view> accepted);
// "1 element", "7 elements".
std::string elements(std::size_t n, std::string_view word = "element");

// ---- codecs of plain types ----

template <class T, class Enable = void>
struct Codec {
  static Status write(Writer& w, const T& v) { return json_write(w, v); }
  static Status read(const In& in, T& out) { return json_read(in, out); }
};

template <>
struct Codec<std::string> {
  static Status write(Writer& w, const std::string& v) { return w.string(v); }
  static Status read(const In& in, std::string& out);
};

template <>
struct Codec<bool> {
  static Status write(Writer& w, bool v) { return w.boolean(v); }
  static Status read(const In& in, bool& out);
};

template <>
struct Codec<std::uint32_t> {
  static Status write(Writer& w, std::uint32_t v) { return w.u64(v); }
  static Status read(const In& in, std::uint32_t& out);
};

template <>
struct Codec<std::uint64_t> {
  static Status write(Writer& w, std::uint64_t v) { return w.u64(v); }
  static Status read(const In& in, std::uint64_t& out);
};

template <>
struct Codec<std::uint16_t> {
  static Status write(Writer& w, std::uint16_t v) { return w.u64(v); }
  static Status read(const In& in, std::uint16_t& out);
};

// Machine-word counts (positions, numbers of items) held in a std::uint64_t: written and
// read like u64, but named "usize" in the reader's messages. A field picks it with
// `.with_codec<json::Usize>()`.
struct Usize {
  static Status write(Writer& w, std::uint64_t v) { return w.u64(v); }
  static Status read(const In& in, std::uint64_t& out);
};

template <>
struct Codec<std::int64_t> {
  static Status write(Writer& w, std::int64_t v) { return w.i64(v); }
  static Status read(const In& in, std::int64_t& out);
};

template <>
struct Codec<std::int32_t> {
  static Status write(Writer& w, std::int32_t v) { return w.i64(v); }
  static Status read(const In& in, std::int32_t& out);
};

template <>
struct Codec<double> {
  static Status write(Writer& w, double v) { return w.f64(v); }
  static Status read(const In& in, double& out);
};

template <>
struct Codec<float> {
  static Status write(Writer& w, float v) { return w.f32(v); }
  static Status read(const In& in, float& out);
};

template <>
struct Codec<Value> {
  static Status write(Writer& w, const Value& v) { return w.value(v); }
  static Status read(const In& in, Value& out);
};

// A boxed value reads and writes as the value it holds.
template <>
struct Codec<BoxedValue> {
  static Status write(Writer& w, const BoxedValue& v) { return w.value(*v); }
  static Status read(const In& in, BoxedValue& out) { return Codec<Value>::read(in, *out); }
};

// JSON null reads as absent; an absent value is written as null (records may leave the
// member out instead, see the field table).
template <class T>
struct Codec<std::optional<T>> {
  static Status write(Writer& w, const std::optional<T>& v) {
    return v ? Codec<T>::write(w, *v) : w.null();
  }
  static Status read(const In& in, std::optional<T>& out) {
    if (in.kind() == Kind::null) {
      out.reset();
      return {};
    }
    T value{};
    VOK_TRY(Codec<T>::read(in, value));
    out = std::move(value);
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status write(Writer& w, const std::vector<T>& v) {
    VOK_TRY(w.begin_array());
    for (const auto& e : v) VOK_TRY(Codec<T>::write(w, e));
    return w.end_array();
  }
  static Status read(const In& in, std::vector<T>& out) {
    if (in.kind() != Kind::array) return std::unexpected(invalid_type(in, "a sequence"));
    out.clear();
    out.reserve(in.count());
    return in.each([&](const In& e) -> Status {
      T value{};
      VOK_TRY(Codec<T>::read(e, value));
      out.push_back(std::move(value));
      return {};
    });
  }
};

// Maps keyed by text are written in ascending byte order of their keys.
template <class T, class Less>
struct Codec<std::map<std::string, T, Less>> {
  using Map = std::map<std::string, T, Less>;
  static Status write(Writer& w, const Map& m) {
    VOK_TRY(w.begin_object());
    for (const auto& [k, v] : m) {
      VOK_TRY(w.key(k));
      VOK_TRY(Codec<T>::write(w, v));
    }
    return w.end_object();
  }
  static Status read(const In& in, Map& out) {
    if (in.kind() != Kind::object) return std::unexpected(invalid_type(in, "a map"));
    out.clear();
    return in.each([&](const In& e) -> Status {
      T value{};
      VOK_TRY(Codec<T>::read(e, value));
      out.insert_or_assign(std::string(e.key()), std::move(value));
      return {};
    });
  }
};

// ---- entry points ----

template <class T>
Status write(Writer& w, const T& v) {
  return Codec<T>::write(w, v);
}

// Streams the compact text of v into a sink; stops at the sink's first refusal (or the
// first string that is not valid UTF-8, unless `invalid` says to replace it).
template <class T>
Status write_to(Sink& sink, const T& v, InvalidUtf8 invalid = InvalidUtf8::refuse) {
  TextWriter w(sink, invalid);
  return Codec<T>::write(w, v);
}

// Appends the compact text of v. On failure `out` may hold a partial text.
template <class T>
Status append_text(std::string& out, const T& v) {
  StringSink sink(out);
  return write_to(sink, v);
}

template <class T>
Result<std::string> to_text(const T& v) {
  std::string out;
  VOK_TRY(append_text(out, v));
  return out;
}

template <class T>
Status read(const In& in, T& out) {
  return Codec<T>::read(in, out);
}

// Reads one T from JSON text (white space around it allowed, nothing else).
template <class T>
Result<T> from_text(std::string_view text) {
  const Doc doc = VOK_TRY(Doc::parse(text, ValueErrors::defer));
  T out{};
  VOK_TRY(Codec<T>::read(In(doc, Doc::root, Mode::text), out));
  return out;
}

// Reads one T from a parsed JSON value.
template <class T>
Result<T> from_value(const Value& v) {
  Doc doc = Doc::mirror(v);
  T out{};
  VOK_TRY(Codec<T>::read(In(doc, Doc::root, Mode::value), out));
  return out;
}

// Serialises a JSON value compactly under the system's fixed form. It cannot fail: a string
// or key that is not valid UTF-8 is written with U+FFFD in place of each ill-formed sequence
// (json::to_text(v) refuses it instead).
std::string dump(const Value& v);

// Strict equality: object members compared as sets, integers and floats never equal
// (1 != 1.0), integers compared by value whatever their stored signedness.
bool equal(const Value& a, const Value& b);

}  // namespace vok_core::json
