// How every host method reads its parameters: one record per method, declared next to its
// handler with a field table of the record codec (vok_core/json/record.hpp):
//
//   struct RenameParams {
//     std::string id;
//     std::string name;
//   };
//   constexpr auto kRenameParams = params::record<RenameParams>(
//       params::field("id", &RenameParams::id), params::field("name", &RenameParams::name));
//
//   rows::row("rename_project").owner().by(&params::reading<kRenameParams, &rename_project>)
//
// A method's params never fail to read: a params value that is not an object reads as an
// object without keys, unknown keys are skipped, and a member of another type than its field
// takes reads as missing. So a handler sees its defaults and refuses in its own words. The
// field's member type picks its reading:
//   std::string                   the member when it is a JSON string, else ""
//   std::optional<std::string>    the member when it is a JSON string, else none
//   std::optional<std::uint64_t>  the member when it is a non-negative JSON integer, else none
//   std::optional<double>         the member when it is a JSON number of any kind, else none
//   bool                          the member when it is a JSON boolean, else the record's
//                                 default
//   std::vector<std::string>      the string elements of a JSON array (others skipped), else
//                                 none
//   Value                         a copy of the member, JSON null when missing (typed
//                                 parameters decode it and refuse in the codec's words)
//   std::optional<Value>          a copy of the member when it is there at all, null included
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/error.hpp"
#include "vok_host/rows.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_host {

struct Context;

namespace params {

using Value = vok_core::json::Value;

// The lenient readings of the field types above; each writes as the plain codec does.
struct Text {
  static vok_core::json::Status write(vok_core::json::Writer& w, const std::string& v);
  static vok_core::json::Status read(const vok_core::json::In& in, std::string& out);
};
struct MaybeText {
  static vok_core::json::Status write(vok_core::json::Writer& w,
                                      const std::optional<std::string>& v);
  static vok_core::json::Status read(const vok_core::json::In& in, std::optional<std::string>& out);
};
struct Count {
  static vok_core::json::Status write(vok_core::json::Writer& w,
                                      const std::optional<std::uint64_t>& v);
  static vok_core::json::Status read(const vok_core::json::In& in,
                                     std::optional<std::uint64_t>& out);
};
struct Number {
  static vok_core::json::Status write(vok_core::json::Writer& w, const std::optional<double>& v);
  static vok_core::json::Status read(const vok_core::json::In& in, std::optional<double>& out);
};
struct Flag {
  static vok_core::json::Status write(vok_core::json::Writer& w, bool v);
  static vok_core::json::Status read(const vok_core::json::In& in, bool& out);
};
struct Texts {
  static vok_core::json::Status write(vok_core::json::Writer& w, const std::vector<std::string>& v);
  static vok_core::json::Status read(const vok_core::json::In& in, std::vector<std::string>& out);
};
struct Member {
  static vok_core::json::Status write(vok_core::json::Writer& w, const Value& v);
  static vok_core::json::Status read(const vok_core::json::In& in, Value& out);
};
struct Present {
  static vok_core::json::Status write(vok_core::json::Writer& w, const std::optional<Value>& v);
  static vok_core::json::Status read(const vok_core::json::In& in, std::optional<Value>& out);
};

// A JSON value as a count: a non-negative integer, else none.
std::optional<std::uint64_t> count_of(const Value& v);

// A count raised to at least 2 and lowered to at most 1000 (terminal sizes); `fallback`, not
// clamped, without one.
std::uint64_t clamped(const std::optional<std::uint64_t>& count, std::uint64_t fallback);

// A field of a method's params, read as its member type says (above).
template <class T, class M>
constexpr auto field(std::string_view key, M T::*member) {
  const auto plain = vok_core::json::field(key, member);
  if constexpr (std::is_same_v<M, std::string>) {
    return plain.template with_codec<Text>().or_default();
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return plain.template with_codec<MaybeText>().or_default();
  } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
    return plain.template with_codec<Count>().or_default();
  } else if constexpr (std::is_same_v<M, std::optional<double>>) {
    return plain.template with_codec<Number>().or_default();
  } else if constexpr (std::is_same_v<M, bool>) {
    return plain.template with_codec<Flag>().or_default();
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return plain.template with_codec<Texts>().or_default();
  } else if constexpr (std::is_same_v<M, Value>) {
    return plain.template with_codec<Member>().or_default();
  } else {
    static_assert(std::is_same_v<M, std::optional<Value>>, "no lenient reading of this type");
    return plain.template with_codec<Present>().or_default();
  }
}

// The field table of a method's params (its fields made with params::field).
template <class T, class... F>
constexpr auto record(F... fields) {
  return vok_core::json::record<T>("params", vok_core::json::Policy{.accept_array_form = false},
                                   fields...);
}

// Reads a method's params through its table; never fails (see above).
template <class T, class... F>
T read(const vok_core::json::Record<T, F...>& table, const Value& params) {
  T out{};
  if (!params.is_object()) return out;
  // Only the members the table reads are mirrored: a large member nobody reads (a page may
  // send anything) costs nothing here.
  const vok_core::json::Doc doc = vok_core::json::Doc::mirror_members(params, table.keys());
  // Every field is lenient and defaulted, so the read cannot fail.
  (void)table.read_object(
      vok_core::json::In(doc, vok_core::json::Doc::root, vok_core::json::Mode::value), out, 0);
  return out;
}

// A row's handler that reads its params through `kTable` and hands the record to `kHandler`,
// a Result<Value>(const Context&, const P&, const CancelToken&).
template <auto& kTable, auto kHandler>
Result<Value> reading(const Context& context, const Value& params,
                      const vok_os::sync::CancelToken& cancel) {
  return kHandler(context, read(kTable, params), cancel);
}

// The type of a params member on the wire, by the reading its field takes (above).
template <class C>
consteval std::string_view wire_type() {
  if constexpr (std::is_same_v<C, Text>) return "string";
  if constexpr (std::is_same_v<C, MaybeText>) return "string";
  if constexpr (std::is_same_v<C, Count>) return "number";
  if constexpr (std::is_same_v<C, Number>) return "number";
  if constexpr (std::is_same_v<C, Flag>) return "boolean";
  if constexpr (std::is_same_v<C, Texts>) return "string[]";
  return "unknown";
}

template <class R>
struct WireTypes;
template <class T, class... F>
struct WireTypes<vok_core::json::Record<T, F...>> {
  static constexpr std::array<std::string_view, sizeof...(F)> types{
      wire_type<typename F::codec>()...};
};

// The members of the params `kTable` reads, for the row's declaration: each may be left out
// (it reads as its default). The private ("_") members the host sets are not the caller's.
template <auto& kTable>
std::span<const rows::ShapeMember> shape() {
  static const std::vector<rows::ShapeMember> members = [] {
    const auto& types = WireTypes<std::remove_cvref_t<decltype(kTable)>>::types;
    const auto keys = kTable.keys();
    std::vector<rows::ShapeMember> out;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!keys[i].starts_with('_')) out.push_back({keys[i], types[i], true});
    return out;
  }();
  return members;
}

// A row's handler that reads its params through `kTable`, with the table's shape:
//   rows::row("rename_project").owner().by(params::reads<kRenameParams, &rename_project>)
template <auto& kTable, auto kHandler>
inline constexpr rows::Reading reads{&reading<kTable, kHandler>, &shape<kTable>};

// A row's handler that reads its params through `kTable` itself (`params::read`), with the
// table's shape, for a handler that reads more than the record before it acts:
//   rows::row("push_remove").device().by(params::declares<kPushRemoveParams>(&push_remove))
template <auto& kTable>
constexpr rows::Reading declares(rows::Handler handler) {
  return rows::Reading{handler, &shape<kTable>};
}

// The params of a method that reads none: a record without members.
struct Nothing {};
inline constexpr auto kNothing = record<Nothing>();

// A row's handler that reads no params, declared as such:
//   rows::row("projects").device().by(params::none(&projects_method))
constexpr rows::Reading none(rows::Handler handler) {
  return declares<kNothing>(handler);
}

}  // namespace params
}  // namespace vok_host
