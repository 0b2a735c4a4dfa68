// What a host method answers, as a record: a struct with a field table of the record codec,
// declared next to its handler and written by `answers::of`:
//
//   struct Queued {
//     bool queued = true;
//   };
//   constexpr auto kQueued = answers::record<Queued>(json::field("queued", &Queued::queued));
//   return answers::of(kQueued, Queued{});
//
// Members are written in table order, every field always (an absent optional as null) unless
// the table leaves it out when empty. Invalid UTF-8 in a text is replaced, never refused, so
// an answer keeps every member (the feed's event emitter does the same). A method that has
// nothing to tell but its success answers `done()`, the record without members ({}).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_host/error.hpp"
#include "vok_host/rows.hpp"

namespace vok_host::answers {

using Value = vok_core::json::Value;

// The field table of a method's answer.
template <class T, class... F>
constexpr auto record(F... fields) {
  return vok_core::json::record<T>("answer", fields...);
}

// The answer `value` as JSON, written through its table.
template <class T, class... F>
Value of(const vok_core::json::Record<T, F...>& table, const T& value) {
  vok_core::json::ValueWriter w(vok_core::json::InvalidUtf8::replace);
  // Texts are repaired, and numbers, flags and JSON values always write: nothing fails here.
  (void)table.write(w, value);
  return w.take();
}

// A list answer: each of `rows` written through `table`, in order.
template <class T, class... F>
Value list_of(const vok_core::json::Record<T, F...>& table, const std::vector<T>& rows) {
  Value out = Value::array();
  for (const T& row : rows) out.push_back(of(table, row));
  return out;
}

// The answer of a method that succeeded and has nothing more to tell: {}.
struct Done {};
inline constexpr auto kDone = record<Done>();

inline Value done() {
  return of(kDone, Done{});
}

// A value the codec writes by its own declaration (a listing, a view), with invalid UTF-8
// repaired; the codec's error as the method's failure.
template <class T>
Result<Value> json_of(const T& value) {
  auto written = vok_core::json::to_value(value, vok_core::json::InvalidUtf8::replace);
  if (!written) return fail(written.error().message());
  return std::move(*written);
}

// The type of an answer member on the wire, by its member type: texts, flags and numbers as
// such, a list of them as an array, anything else (a JSON value, a record of its own) as
// "unknown". A std::optional member may be null or left out.
template <class M>
struct WireType {
  static constexpr std::string_view type = "unknown";
  static constexpr bool optional = false;
};
template <>
struct WireType<std::string> {
  static constexpr std::string_view type = "string";
  static constexpr bool optional = false;
};
template <>
struct WireType<bool> {
  static constexpr std::string_view type = "boolean";
  static constexpr bool optional = false;
};
template <class M>
requires(std::is_arithmetic_v<M> && !std::is_same_v<M, bool>) struct WireType<M> {
  static constexpr std::string_view type = "number";
  static constexpr bool optional = false;
};
// A date-time is written as its RFC 3339 text.
template <>
struct WireType<vok_core::time::DateTime> {
  static constexpr std::string_view type = "string";
  static constexpr bool optional = false;
};
template <>
struct WireType<std::vector<std::string>> {
  static constexpr std::string_view type = "string[]";
  static constexpr bool optional = false;
};
template <class M>
struct WireType<std::optional<M>> {
  static constexpr std::string_view type = WireType<M>::type;
  static constexpr bool optional = true;
};

// The wire type of a field: its member type's, unless the field writes through a codec of its
// own (a time as nine numbers), whose form only the page's type of it says ("unknown" here),
// unless that codec writes a plain number.
template <class F>
struct FieldWireType : WireType<typename F::member_type> {};
template <class F>
requires(!std::is_same_v<typename F::codec, vok_core::json::Codec<typename F::member_type>> &&
         !std::is_same_v<typename F::codec, vok_core::json::Usize>) struct FieldWireType<F>
    : WireType<vok_core::json::Value> {
  static constexpr bool optional = WireType<typename F::member_type>::optional;
};
// A count written as a machine word is a number all the same.
template <class F>
requires(std::is_same_v<typename F::codec, vok_core::json::Usize>) struct FieldWireType<F>
    : WireType<std::uint64_t> {
};

template <class R>
struct WireTypes;
template <class T, class... F>
struct WireTypes<vok_core::json::Record<T, F...>> {
  static constexpr std::array<std::string_view, sizeof...(F)> types{FieldWireType<F>::type...};
  static constexpr std::array<bool, sizeof...(F)> optional{FieldWireType<F>::optional...};
};

// The members of the answer `kTable` writes, for the row's declaration:
//   rows::row("api_keys").owner().by(&keys_listed).returns(answers::shape<kKeysListed>)
template <auto& kTable>
std::span<const rows::ShapeMember> members() {
  static const std::vector<rows::ShapeMember> out = [] {
    using Types = WireTypes<std::remove_cvref_t<decltype(kTable)>>;
    const auto keys = kTable.keys();
    std::vector<rows::ShapeMember> members;
    for (std::size_t i = 0; i < keys.size(); ++i)
      members.push_back({keys[i], Types::types[i], Types::optional[i]});
    return members;
  }();
  return out;
}
template <auto& kTable>
inline constexpr rows::Shape shape = &members<kTable>;

// The page's type of an answer member the codec writes as JSON of its own (a summary, a list
// of events): a TypeScript type the page declares ("Summary", "FeedEvent[]", "string | null").
struct PageType {
  std::string_view member;
  std::string_view type;
};

// The members of the answer `kTable` writes, each JSON member `kTypes` names typed as the page
// reads it. A name in `kTypes` that is no JSON member of the table is a fault of the
// declaration: the shape is not made (std::logic_error), which the rows test's walk over every
// row's shapes finds.
template <auto& kTable, auto& kTypes>
std::span<const rows::ShapeMember> typed_members() {
  static const std::vector<rows::ShapeMember> out = [] {
    std::vector<rows::ShapeMember> typed(members<kTable>().begin(), members<kTable>().end());
    for (const PageType& page : kTypes) {
      auto it = std::ranges::find(typed, page.member, &rows::ShapeMember::name);
      if (it == typed.end() || it->type != "unknown")
        throw std::logic_error("a page type names no JSON member of its answer: " +
                               std::string(page.member));
      it->type = page.type;
    }
    return typed;
  }();
  return out;
}
template <auto& kTable, auto& kTypes>
inline constexpr rows::Shape typed_shape = &typed_members<kTable, kTypes>;

// The page's types of values several records hold: an approval's decision and a task's rules
// (each rule set by its version and id), as their codecs write them.
inline constexpr std::string_view kDecisionType =
    R"("allow_once" | "allow_session" | "allow_always" | "deny")";
inline constexpr std::string_view kRulesType = "{ set: string; version: number; id: string }[]";

// The page's type of a vocabulary's words: the union of their texts (`"owns" | "delegated"`).
inline std::string words_type(std::span<const std::string_view> words) {
  std::string out;
  for (const std::string_view word : words) {
    if (!out.empty()) out += " | ";
    out += '"';
    out += word;
    out += '"';
  }
  return out;
}

template <class R>
struct RecordOf;
template <class T, class... F>
struct RecordOf<vok_core::json::Record<T, F...>> {
  using type = T;
};

// The members of the record `kTable` writes as the page reads it inside other answers: as
// `members`, and a member the table leaves out when empty (`.optional()`) is optional too, found
// by writing the empty record.
template <auto& kTable>
std::span<const rows::ShapeMember> record_members() {
  static const std::vector<rows::ShapeMember> out = [] {
    using T = typename RecordOf<std::remove_cvref_t<decltype(kTable)>>::type;
    const Value empty = of(kTable, T{});
    const auto written = members<kTable>();
    std::vector<rows::ShapeMember> shape(written.begin(), written.end());
    for (auto& member : shape)
      if (!empty.contains(member.name)) member.optional = true;
    return shape;
  }();
  return out;
}
template <auto& kTable>
inline constexpr rows::Shape record_shape = &record_members<kTable>;

// As `record_members`, each JSON member `kTypes` names typed as the page reads it (a nested
// record, a codec's own text); a name that is no JSON member of the table is refused as
// `typed_members` refuses it.
template <auto& kTable, auto& kTypes>
std::span<const rows::ShapeMember> typed_record_members() {
  static const std::vector<rows::ShapeMember> out = [] {
    const auto written = record_members<kTable>();
    std::vector<rows::ShapeMember> typed(written.begin(), written.end());
    for (const PageType& page : kTypes) {
      auto it = std::ranges::find(typed, page.member, &rows::ShapeMember::name);
      if (it == typed.end() || it->type != "unknown")
        throw std::logic_error("a page type names no JSON member of its record: " +
                               std::string(page.member));
      it->type = page.type;
    }
    return typed;
  }();
  return out;
}
template <auto& kTable, auto& kTypes>
inline constexpr rows::Shape typed_record_shape = &typed_record_members<kTable, kTypes>;

}  // namespace vok_host::answers
