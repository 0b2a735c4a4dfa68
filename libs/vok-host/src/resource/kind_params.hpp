// A kind's input as a record: the fields it reads, declared once beside its handler with the
// table of host method params (params.hpp), read by the router's frame before the handler runs:
//
//   struct BoardEditInput {
//     std::string board;
//     std::string goal;
//   };
//   constexpr auto kBoardEditInput = params::record<BoardEditInput>(
//       params::field("board", &BoardEditInput::board),
//       params::field("goal", &BoardEditInput::goal));
//   Result<Value> board_edit(const Context&, const Call&, const BoardEditInput&,
//                            const CancelToken&);
//
//   kind_row(OperationKind::BoardRename).device().by(inputs::reads<kBoardEditInput, &board_edit>)
//
// The readings are the lenient ones of method params: an input that is not an object reads as
// one without keys, a member of another type reads as missing, so a handler sees its defaults
// (as `text_param` and the other readers of call.hpp read them) and refuses in its own words.
// The row keeps the table's shape, which the declarations program prints as the kind's
// "params" and the page's wire types make `KindInputs` from.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "params.hpp"
#include "resource/call.hpp"

namespace vok_host::resource::inputs {

// The kind's handler as the row holds it: the input read through `kTable`, then `kHandler`.
template <auto& kTable, auto kHandler>
Result<Value> read_input(const Context& x, const Call& call, const CancelToken& cancel) {
  return kHandler(x, call, params::read(kTable, call.input), cancel);
}

template <auto& kTable, auto kHandler>
inline constexpr KindReading reads{&read_input<kTable, kHandler>, &params::shape<kTable>};

// A kind that reads no input, declared as such: a record without members.
template <KindHandler kHandler>
inline constexpr KindReading none{kHandler, &params::shape<params::kNothing>};

// The members of an input that were given, by their keys, as one object: what a kind whose
// record stands for another component's record (read member by member as given) hands on whole
// to that record's own decoder, so its words refuse it.
inline Value given_members(
    std::initializer_list<std::pair<std::string_view, const std::optional<Value>*>> members) {
  Value out = Value::object();
  for (const auto& [key, member] : members)
    if (member->has_value()) out[std::string(key)] = **member;
  return out;
}

}  // namespace vok_host::resource::inputs
