// A parsed JSON document that keeps every member as written: repeated keys, member order,
// the integer/float distinction of numbers. Records are read from it, so a record read
// from text sees a key given twice (an ordered JSON value would keep only the last), and
// the members a tagged record sets aside are simply nodes of the same document.
//
// The text reader's rules: JSON white space only (space, tab, line feed, carriage return)
// around the value, nothing else after it ("trailing characters"), arrays and objects nested
// at most 127 deep ("recursion limit exceeded"), strings valid UTF-8. Integers that fit are
// kept as unsigned (non-negative) or signed 64-bit numbers, all others as doubles.
//
// A record reader skips the members it does not know whatever their values, so a document
// parsed for records (ValueErrors::defer) keeps a number out of range or a string with a bad
// surrogate escape as a Kind::defect node instead of failing; the error is reported when a
// reader reads that value (see codec.hpp). Such values still count for the nesting limit.
//
// Strings without escapes point into the parsed text: the text must outlive the document.
// A document made from a value points into that value the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/json/error.hpp"

namespace vok_core::json {

using Value = nlohmann::ordered_json;

// `defect`: a value that failed to read (see above); its error is Doc::defect(index).
enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object, defect };

// What Doc::parse does with a number out of range or a string with a bad surrogate escape.
enum class ValueErrors : std::uint8_t {
  fail,   // the parse fails with the value's error
  defer,  // the value becomes a Kind::defect node, reported when it is read
};

struct Node {
  Kind kind = Kind::null;
  bool b = false;
  bool defect = false;      // the node is, or holds, a Kind::defect node
  std::uint32_t first = 0;  // first child; 0 means none (node 0 is the root, never a child)
  std::uint32_t next = 0;   // next sibling; 0 means none
  std::uint32_t count = 0;  // number of children of an array or object
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  } num{};
  std::string_view str;           // the string's content
  std::string_view key;           // the member's key when the parent is an object
  const Value* origin = nullptr;  // the value this node was made from, if any
};

class Doc {
 public:
  Doc() = default;
  Doc(Doc&&) noexcept = default;
  Doc& operator=(Doc&&) noexcept = default;

  // Parses one JSON document from text under the rules above.
  static Result<Doc> parse(std::string_view text, ValueErrors value_errors = ValueErrors::fail);
  // Checks that text is one JSON document under the rules above, building nothing.
  static Status validate(std::string_view text);
  // Mirrors a value; nodes point into `v`, which must outlive the document.
  static Doc mirror(const Value& v);
  // The same for an object whose members a record reads by `keys`: only those members are
  // mirrored whole, every other one as a null node (a record reader skips members it does not
  // know whatever their values), so reading a few fields of a large object costs little.
  // Another value is mirrored whole.
  static Doc mirror_members(const Value& v, std::span<const std::string_view> keys);

  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  static constexpr std::uint32_t root = 0;

  // The error of the first defect at or below node i (in document order), if there is one.
  std::optional<Error> defect(std::uint32_t i) const;

  // The value of node i (and its subtree). A key repeated in an object keeps its first
  // position and its last value. A defect reads as null: check defect(i) first.
  Value to_value(std::uint32_t i) const;

 private:
  friend class Parser;
  std::vector<Node> nodes_;
  std::vector<std::unique_ptr<char[]>> strings_;
  // The defects in document order: node index and error message.
  std::vector<std::pair<std::uint32_t, const char*>> defects_;
};

// Parses JSON text into an ordered value under the reader's rules.
Result<Value> parse(std::string_view text);

}  // namespace vok_core::json
