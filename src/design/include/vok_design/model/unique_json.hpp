// The strict parse in front of every stored design record. Beyond the JSON grammar (RFC 8259,
// UTF-8, white space only space, tab, line feed and carriage return, nothing but white space
// after the value, arrays and objects nested at most 127 deep) it refuses an object that
// repeats a member name at any depth ("duplicate object key", reported where the repeated
// member's value ends, compared on the decoded name byte for byte) and a number that is not
// finite ("invalid number"). Every failure is "Invalid JSON: " followed by the fault and its
// line and column.
//
// Numbers keep their kind: a non-negative integer that fits 64 bits is unsigned, a negative
// one that fits is signed, anything else a 64-bit float. Object members keep text order.
//
// The cost is linear in the text: the parse, then one pass over the objects with a key index
// for the large ones; only a refused text is read a second time, to place its fault.
#pragma once

#include <string_view>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_design/error.hpp"

namespace vok_design::model {

// Parses `bytes` strictly. The document points into `bytes`, which must outlive it.
Result<vok_core::json::Doc> unique_json(std::string_view bytes);

// Reads a T from the root of a strictly parsed document, as from a parsed JSON value (each
// key once; tags of nested choices as texts).
template <class T>
Result<T> read_parsed(const vok_core::json::Doc& doc) {
  T out{};
  VOK_TRY(vok_core::json::read(
      vok_core::json::In(doc, vok_core::json::Doc::root, vok_core::json::Mode::value), out));
  return out;
}

// unique_json, then read_parsed.
template <class T>
Result<T> read_strict(std::string_view bytes) {
  const vok_core::json::Doc doc = VOK_TRY(unique_json(bytes));
  return read_parsed<T>(doc);
}

}  // namespace vok_design::model
