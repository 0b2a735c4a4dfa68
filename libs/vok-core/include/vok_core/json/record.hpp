// Declarative record codecs: one field table per record gives both its writer and its
// reader. Include this only in the .cpp that defines a record's codec.
//
//   constexpr auto kGrantKey = json::record<GrantKey>("GrantKey",
//       json::field("group", &GrantKey::group),
//       json::field("fields", &GrantKey::fields),
//       json::field("fold_case", &GrantKey::fold_case).optional());
//   VOK_JSON_CODEC_FROM(GrantKey, kGrantKey)
//
// Writing: members in table order. A field marked optional() is left out when empty (an
// absent optional, false, a number equal to 0, an enumeration at its zero value, an empty
// text or list); every other field is always written, an absent optional as null.
//
// Reading an object: members in any order, keys matched exactly; a known key given twice
// fails with "duplicate field `k`"; unknown keys are skipped (or refused, by policy); when
// the object ends, fields never met are tested in table order: a required one fails with
// "missing field `k`", an std::optional one without a default reads as absent, a defaulted
// one (or_default() / optional()) keeps the value the record's default constructor gives.
//
// Reading an array (unless the policy refuses it): the field values in table order; a
// missing element of a field without default (of any field, when the policy asks for the exact
// length) fails with "invalid length i, expected struct R with N elements" (std::optional
// fields included; "expected struct R" alone when the policy says so); a longer array fails as
// the read context says (see codec.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "vok_core/json/codec.hpp"

namespace vok_core::json {

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

// Numbers and enumerations count as empty at their value-initialised state (0, the
// enumerator whose value is 0), so a count or a closed choice can be left out at its default.
template <class M>
concept HasEmptyState = is_std_optional<M>::value || std::is_arithmetic_v<M> || std::is_enum_v<M> ||
    requires(const M& m) {
  m.empty();
};

// Whether a member counts as empty for optional() fields.
template <class M>
bool is_empty_member(const M& m) {
  if constexpr (is_std_optional<M>::value) {
    return !m.has_value();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
    return m == M{};
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

template <class T, class M, class C = Codec<M>>
struct Field {
  std::string_view key;
  M T::*member;
  bool defaulted = false;
  bool omit_empty = false;

  using member_type = M;
  using codec = C;

  // Missing on reading: keep the default-constructed record's value.
  constexpr Field or_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  // Missing on reading: default; on writing: left out when empty.
  constexpr Field optional() const requires HasEmptyState<M> {
    Field f = *this;
    f.defaulted = true;
    f.omit_empty = true;
    return f;
  }
  // Reads and writes the member through another codec (a special number layout, say).
  template <class C2>
  constexpr Field<T, M, C2> with_codec() const {
    return {key, member, defaulted, omit_empty};
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

struct Policy {
  bool refuse_unknown_keys = false;
  // Refuses any key met twice, unknown ones included (known ones are always refused).
  bool refuse_repeated_keys = false;
  bool accept_array_form = true;
  // The array form must hold every field, defaulted ones too: a shorter array fails with
  // "invalid length n, expected struct R with N elements".
  bool exact_array_length = false;
  // A short array's error names the record alone ("invalid length n, expected struct R"),
  // without "with N elements".
  bool short_array_names_record_only = false;
};

// The failure of an array that holds `present` elements where a record takes `n`, as the
// read context words it (see codec.hpp).
inline Error overlong(Mode mode, std::size_t present, std::size_t n) {
  switch (mode) {
    case Mode::text:
      return Error::syntax("trailing characters");
    case Mode::value:
      return invalid_length(present, "fewer elements in array");
    case Mode::content:
      break;
  }
  return invalid_length(present, elements(n) + " in sequence");
}

namespace detail {

// One field of a record as the shared reading loop sees it: its key, what its absence means
// and how its member is read. `read` and `reset` are given the field's own Field object and
// the record being read.
struct FieldReader {
  std::string_view key;
  bool defaulted = false;
  bool resets = false;  // an std::optional member without default: absence reads as absent
  const void* field = nullptr;
  Status (*read)(const void* field, const In& in, void* record) = nullptr;
  void (*reset)(const void* field, void* record) = nullptr;
};

// One field as the shared writing loop sees it: its key, whether it is left out when empty,
// and how its member is written and tested for emptiness.
struct FieldWriter {
  std::string_view key;
  bool omit_empty = false;
  const void* field = nullptr;
  Status (*write)(const void* field, Writer& w, const void* record) = nullptr;
  bool (*empty)(const void* field, const void* record) = nullptr;  // set for optional() fields
};

struct RecordReading {
  std::string_view expecting;
  Policy policy;
  std::span<const FieldReader> fields;
  std::span<const std::string_view> keys;  // the fields' keys in table order
};

// The reading loops every record shares (see Record::read_object and read_array): one
// function for all records rather than one per record.
Status read_record_object(const RecordReading& r, const In& obj, void* out, std::uint32_t skip);
Status read_record_array(const RecordReading& r, const In& arr, void* out, std::uint32_t start);
// Writes the members of a record in table order; stops at the first failure.
Status write_record_members(std::span<const FieldWriter> fields, Writer& w, const void* record);

}  // namespace detail

template <class T, class... F>
class Record {
 public:
  static constexpr std::size_t N = sizeof...(F);
  static_assert(N <= 64, "a record has at most 64 fields");

  // `expecting` is the record's description in messages: "struct Invocation".
  constexpr Record(std::string_view expecting, Policy policy, F... fields)
      : expecting_(expecting), policy_(policy), fields_(fields...), keys_{fields.key...} {}

  std::string_view expecting() const { return expecting_; }
  const Policy& policy() const { return policy_; }
  // The fields' keys in table order.
  std::span<const std::string_view> keys() const { return keys_; }

  Status write(Writer& w, const T& v) const {
    VOK_TRY(w.begin_object());
    VOK_TRY(write_members(w, v));
    return w.end_object();
  }

  // The members alone, for records written inside another object (tagged variants).
  Status write_members(Writer& w, const T& v) const {
    const auto writers = field_writers(std::index_sequence_for<F...>{});
    return detail::write_record_members(writers, w, &v);
  }

  Status read(const In& in, T& out) const {
    switch (in.kind()) {
      case Kind::object:
        return read_object(in, out, 0);
      case Kind::array:
        if (policy_.accept_array_form) return read_array(in, out, 0);
        [[fallthrough]];
      default:
        return std::unexpected(invalid_type(in, expecting_));
    }
  }

  // Reads the members of an object node, skipping the member node `skip` (0: none).
  Status read_object(const In& obj, T& out, std::uint32_t skip) const {
    const auto readers = field_readers(std::index_sequence_for<F...>{});
    return detail::read_record_object(reading(readers), obj, &out, skip);
  }

  // Reads field values from the elements of an array node, starting at element `start`.
  Status read_array(const In& arr, T& out, std::uint32_t start) const {
    const auto readers = field_readers(std::index_sequence_for<F...>{});
    return detail::read_record_array(reading(readers), arr, &out, start);
  }

 private:
  template <std::size_t... I>
  std::array<detail::FieldWriter, N> field_writers(std::index_sequence<I...>) const {
    return {writer_of(std::get<I>(fields_))...};
  }

  template <class Fd>
  static detail::FieldWriter writer_of(const Fd& f) {
    detail::FieldWriter r{
        .key = f.key, .omit_empty = f.omit_empty, .field = &f, .write = &write_field<Fd>};
    if constexpr (HasEmptyState<typename Fd::member_type>) r.empty = &empty_field<Fd>;
    return r;
  }

  template <class Fd>
  static Status write_field(const void* field, Writer& w, const void* record) {
    const Fd& f = *static_cast<const Fd*>(field);
    return Fd::codec::write(w, static_cast<const T*>(record)->*(f.member));
  }

  template <class Fd>
  static bool empty_field(const void* field, const void* record) {
    const Fd& f = *static_cast<const Fd*>(field);
    return is_empty_member(static_cast<const T*>(record)->*(f.member));
  }

  detail::RecordReading reading(const std::array<detail::FieldReader, N>& readers) const {
    return {.expecting = expecting_, .policy = policy_, .fields = readers, .keys = keys_};
  }

  template <std::size_t... I>
  std::array<detail::FieldReader, N> field_readers(std::index_sequence<I...>) const {
    return {reader_of(std::get<I>(fields_))...};
  }

  template <class Fd>
  static detail::FieldReader reader_of(const Fd& f) {
    detail::FieldReader r{
        .key = f.key, .defaulted = f.defaulted, .field = &f, .read = &read_field<Fd>};
    if constexpr (is_std_optional<typename Fd::member_type>::value) {
      r.resets = true;
      r.reset = &reset_field<Fd>;
    }
    return r;
  }

  template <class Fd>
  static Status read_field(const void* field, const In& in, void* record) {
    const Fd& f = *static_cast<const Fd*>(field);
    return Fd::codec::read(in, static_cast<T*>(record)->*(f.member));
  }

  template <class Fd>
  static void reset_field(const void* field, void* record) {
    const Fd& f = *static_cast<const Fd*>(field);
    (static_cast<T*>(record)->*(f.member)).reset();
  }

  std::string_view expecting_;
  Policy policy_;
  std::tuple<F...> fields_;
  std::array<std::string_view, N> keys_;
};

// A record described as "struct <name>" in messages, read under the default policy.
template <class T, class... F>
constexpr Record<T, F...> record(std::string_view expecting, F... fields) {
  return Record<T, F...>(expecting, Policy{}, fields...);
}
template <class T, class... F>
constexpr Record<T, F...> record(std::string_view expecting, Policy policy, F... fields) {
  return Record<T, F...>(expecting, policy, fields...);
}

// ---- closed vocabularies ----

struct Alias {};
inline constexpr Alias alias{};

template <class E>
struct Word {
  std::string_view text;
  E value;
  bool is_alias = false;
  constexpr Word(std::string_view t, E v) : text(t), value(v) {}
  constexpr Word(std::string_view t, E v, Alias) : text(t), value(v), is_alias(true) {}
};

// Reads a unit value ({"x": null}'s null) under the context's rules.
Status read_unit(const In& in);

// A closed vocabulary from one declaration: its texts in declared order (the order failed
// reads list them in), aliases only read. Values are written as their text; readers take
// the text or a one-member object {"text": null} (in buffered content also {"text": {}}).
template <class E, std::size_t N>
class Vocabulary {
 public:
  constexpr Vocabulary(std::array<Word<E>, N> words) : words_(words) {
    for (std::size_t i = 0; i < N; ++i) texts_[i] = words_[i].text;
  }

  std::string_view text(E value) const {
    for (const auto& w : words_)
      if (!w.is_alias && w.value == value) return w.text;
    return {};
  }

  const E* find(std::string_view text) const {
    for (const auto& w : words_)
      if (w.text == text) return &w.value;
    return nullptr;
  }

  std::span<const std::string_view> texts() const { return texts_; }

  Status write(Writer& w, E value) const { return w.string(text(value)); }

  Status read(const In& in, E& out) const {
    if (in.kind() == Kind::string) return lookup(in.str(), out);
    if (in.kind() == Kind::object) {
      if (in.count() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
      const In member = in.at(in.node().first);
      VOK_TRY(lookup(member.key(), out));
      return read_unit(member);
    }
    return std::unexpected(invalid_type(in, "string or map"));
  }

  Status lookup(std::string_view text, E& out) const {
    if (const E* v = find(text)) {
      out = *v;
      return {};
    }
    return std::unexpected(unknown_variant(text, texts()));
  }

 private:
  std::array<Word<E>, N> words_;
  std::array<std::string_view, N> texts_{};
};

template <class E, std::size_t N>
constexpr Vocabulary<E, N> vocabulary(const Word<E> (&words)[N]) {
  return Vocabulary<E, N>(std::to_array(words));
}

// ---- internally tagged records ----

template <class Alt, class Rec>
struct Variant {
  std::string_view tag;
  Rec record;  // a Record<Alt, ...>, described as "struct variant Enum::Name"
};

template <class Alt, class Rec>
constexpr Variant<Alt, Rec> variant(std::string_view tag, Rec record) {
  return {tag, record};
}

// A choice of records told apart by a tag member ({"source": "produced", ...}). The tag is
// written first; on reading it may stand anywhere, the other members are set aside and read
// as the chosen variant's record in buffered-content context. The array form holds the tag
// first, then the variant's field values; it is read only where the chosen variant's policy
// accepts the array form, and refused with the reader's wrong-type error (expecting the
// choice) where it does not, before the tag is looked at when no variant accepts it. A tagged
// record that itself stands in buffered content (a choice inside a choice) also takes its
// variant's index in declared order as the tag ("invalid value: integer `4`, expected variant
// index 0 <= i < 4" past the last).
template <class V, class... Vs>
class Tagged {
 public:
  static constexpr std::size_t N = sizeof...(Vs);

  constexpr Tagged(std::string_view expecting, std::string_view tag_key, Vs... variants)
      : expecting_(expecting), tag_key_(tag_key), variants_(variants...), tags_{variants.tag...} {}

  // The tag written for the value's variant.
  std::string_view tag(const V& value) const { return tags_[value.index()]; }

  Status write(Writer& w, const V& value) const {
    return write_impl(w, value, std::index_sequence_for<Vs...>{});
  }

  Status read(const In& in, V& out) const {
    if (in.kind() == Kind::object) {
      std::uint32_t tag_node = 0;
      std::size_t which = N;
      VOK_TRY(in.each([&](const In& member) -> Status {
        if (member.key() != tag_key_) return {};
        if (which != N) return std::unexpected(duplicate_field(tag_key_));
        which = VOK_TRY(read_tag(member));
        tag_node = member.index();
        return {};
      }));
      if (which == N) return std::unexpected(missing_field(tag_key_));
      return read_variant(which, in.with_mode(Mode::content), out, tag_node, false);
    }
    if (in.kind() == Kind::array && accepts_array(N)) {
      if (in.count() == 0) return std::unexpected(missing_field(tag_key_));
      const std::size_t which = VOK_TRY(read_tag(in.at(in.node().first)));
      if (!accepts_array(which)) return std::unexpected(invalid_type(in, expecting_));
      return read_variant(which, in.with_mode(Mode::content), out, 1, true);
    }
    return std::unexpected(invalid_type(in, expecting_));
  }

 private:
  // Whether variant `which` reads the array form; N: whether any variant does.
  bool accepts_array(std::size_t which) const {
    return accepts_array_impl(which, std::index_sequence_for<Vs...>{});
  }
  template <std::size_t... I>
  bool accepts_array_impl(std::size_t which, std::index_sequence<I...>) const {
    return (
        ((which == N || which == I) && std::get<I>(variants_).record.policy().accept_array_form) ||
        ...);
  }

  Result<std::size_t> read_tag(const In& tag) const {
    // In buffered content a variant may also be named by its index in declared order.
    if (tag.mode() == Mode::content && tag.kind() == Kind::u64) {
      if (tag.node().num.u < N) return static_cast<std::size_t>(tag.node().num.u);
      return std::unexpected(
          invalid_value(describe(tag), "variant index 0 <= i < " + std::to_string(N)));
    }
    if (tag.kind() != Kind::string) return std::unexpected(invalid_type(tag, "variant identifier"));
    for (std::size_t i = 0; i < N; ++i)
      if (tags_[i] == tag.str()) return i;
    return std::unexpected(unknown_variant(tag.str(), std::span<const std::string_view>(tags_)));
  }

  template <std::size_t... I>
  Status write_impl(Writer& w, const V& value, std::index_sequence<I...>) const {
    Status status;
    (void)((value.index() == I
                ? (status = write_one(w, std::get<I>(value), std::get<I>(variants_)), true)
                : false) ||
           ...);
    return status;
  }

  template <class Alt, class Vt>
  Status write_one(Writer& w, const Alt& alt, const Vt& variant) const {
    VOK_TRY(w.begin_object());
    VOK_TRY(w.key(tag_key_));
    VOK_TRY(w.string(variant.tag));
    VOK_TRY(variant.record.write_members(w, alt));
    return w.end_object();
  }

  Status read_variant(std::size_t which, const In& in, V& out, std::uint32_t skip_or_start,
                      bool array) const {
    return read_variant_impl(which, in, out, skip_or_start, array,
                             std::index_sequence_for<Vs...>{});
  }

  template <std::size_t... I>
  Status read_variant_impl(std::size_t which, const In& in, V& out, std::uint32_t skip_or_start,
                           bool array, std::index_sequence<I...>) const {
    Status status;
    (void)((which == I ? (status = read_one<I>(in, out, skip_or_start, array), true) : false) ||
           ...);
    return status;
  }

  template <std::size_t I>
  Status read_one(const In& in, V& out, std::uint32_t skip_or_start, bool array) const {
    using Alt = std::variant_alternative_t<I, V>;
    Alt alt{};
    const auto& rec = std::get<I>(variants_).record;
    VOK_TRY(array ? rec.read_array(in, alt, skip_or_start)
                  : rec.read_object(in, alt, skip_or_start));
    out.template emplace<I>(std::move(alt));
    return {};
  }

  std::string_view expecting_;
  std::string_view tag_key_;
  std::tuple<Vs...> variants_;
  std::array<std::string_view, N> tags_;
};

template <class V, class... Vs>
constexpr Tagged<V, Vs...> tagged(std::string_view expecting, std::string_view tag_key,
                                  Vs... variants) {
  return Tagged<V, Vs...>(expecting, tag_key, variants...);
}

// ---- adjacently tagged records ----

// A choice of named variants that each carry one value of the same type, written as an
// object of two members: the tag (the variant's name from a vocabulary) and the content
// ({"scope":"task","id":"t1"}). On reading, other members are skipped whatever their values;
// the tag may be the name or a one-member object {"name": null} (as a vocabulary reads it).
// The two may stand in either order: a tag met first is read at once, a content met first is
// set aside and read after the tag, in buffered-content context, so a wrong name is reported
// before a wrong content. No tag fails with the missing tag field, a tag without content with
// the missing content field; a repeated tag or content fails as a duplicate. The array form
// is [name, content], its name only as a string ("variant identifier" otherwise); a shorter
// array fails with "invalid length i, expected <expecting>", a longer one as the read
// context says.
template <class T, class E, std::size_t NE, class C>
class Adjacent {
 public:
  constexpr Adjacent(std::string_view expecting, std::string_view tag_key, E T::*tag,
                     Vocabulary<E, NE> names, std::string_view content_key, C T::*content)
      : expecting_(expecting),
        tag_key_(tag_key),
        tag_(tag),
        names_(names),
        content_key_(content_key),
        content_(content) {}

  Status write(Writer& w, const T& v) const {
    VOK_TRY(w.begin_object());
    VOK_TRY(w.key(tag_key_));
    VOK_TRY(names_.write(w, v.*tag_));
    VOK_TRY(w.key(content_key_));
    VOK_TRY(Codec<C>::write(w, v.*content_));
    return w.end_object();
  }

  Status read(const In& in, T& out) const {
    if (in.kind() == Kind::object) return read_object(in, out);
    if (in.kind() == Kind::array) return read_array(in, out);
    return std::unexpected(invalid_type(in, expecting_));
  }

 private:
  Status read_object(const In& obj, T& out) const {
    bool tag_seen = false;
    bool content_seen = false;
    std::uint32_t held = 0;  // a content member met before the tag
    VOK_TRY(obj.each([&](const In& member) -> Status {
      if (member.key() == tag_key_) {
        if (tag_seen) return std::unexpected(duplicate_field(tag_key_));
        tag_seen = true;
        VOK_TRY(names_.read(member, out.*tag_));
        if (held != 0) return Codec<C>::read(obj.at(held).with_mode(Mode::content), out.*content_);
        return {};
      }
      if (member.key() == content_key_) {
        if (content_seen) return std::unexpected(duplicate_field(content_key_));
        content_seen = true;
        if (tag_seen) return Codec<C>::read(member, out.*content_);
        held = member.index();
      }
      return {};
    }));
    if (!tag_seen) return std::unexpected(missing_field(tag_key_));
    if (!content_seen) return std::unexpected(missing_field(content_key_));
    return {};
  }

  Status read_array(const In& arr, T& out) const {
    if (arr.count() == 0) return std::unexpected(invalid_length(0, expecting_));
    const In name = arr.at(arr.node().first);
    if (name.kind() != Kind::string)
      return std::unexpected(invalid_type(name, "variant identifier"));
    VOK_TRY(names_.lookup(name.str(), out.*tag_));
    if (arr.count() == 1) return std::unexpected(invalid_length(1, expecting_));
    VOK_TRY(Codec<C>::read(arr.at(name.node().next), out.*content_));
    if (arr.count() > 2) return std::unexpected(overlong(arr.mode(), arr.count(), 2));
    return {};
  }

  std::string_view expecting_;
  std::string_view tag_key_;
  E T::*tag_;
  Vocabulary<E, NE> names_;
  std::string_view content_key_;
  C T::*content_;
};

template <class T, class E, std::size_t NE, class C>
constexpr Adjacent<T, E, NE, C> adjacent(std::string_view expecting, std::string_view tag_key,
                                         E T::*tag, Vocabulary<E, NE> names,
                                         std::string_view content_key, C T::*content) {
  return Adjacent<T, E, NE, C>(expecting, tag_key, tag, names, content_key, content);
}

}  // namespace vok_core::json

// Defines the two codec functions of Type from a Record, Vocabulary or Tagged object.
#define VOK_JSON_CODEC_FROM(Type, table)                                            \
  ::vok_core::json::Status json_write(::vok_core::json::Writer& w, const Type& v) { \
    return (table).write(w, v);                                                     \
  }                                                                                 \
  ::vok_core::json::Status json_read(const ::vok_core::json::In& in, Type& out) {   \
    return (table).read(in, out);                                                   \
  }
