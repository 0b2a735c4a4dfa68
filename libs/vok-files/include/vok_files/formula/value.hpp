// Values during formula evaluation, their conversions and the operators between them.
//
// V is a number, a text, a boolean, one of the six error texts, a blank (an empty or missing
// cell) or a list (what a range gives). A list holds only the cells of its range that are
// stored, each with its place in the range (row by row); every other place is a blank, so a
// range over a mostly empty part of a sheet costs what is stored in it, not its area. Conversions
// answer the value or an error text:
//   num    numbers; texts that read as typed numbers; TRUE 1, FALSE 0; blank 0
//   text   plain_number for numbers; "TRUE"/"FALSE"; blank ""
//   truth  "true"/"false" texts ignoring ASCII case; numbers other than 0; blank false
// Ordering lower-cases every letter of texts (full Unicode); equality folds ASCII letters only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vok_files::formula {

inline constexpr std::string_view kValueError = "#VALUE!";
inline constexpr std::string_view kRefError = "#REF!";
inline constexpr std::string_view kDivError = "#DIV/0!";
inline constexpr std::string_view kNumError = "#NUM!";
inline constexpr std::string_view kNaError = "#N/A";
inline constexpr std::string_view kNameError = "#NAME?";

struct V {
  enum class Type : std::uint8_t { Num, Text, Bool, Err, Blank, List };
  Type type = Type::Blank;
  double num = 0;                 // Num; Bool: 1 or 0
  std::string text;               // Text; Err: the error text
  std::vector<V> list;            // List: the stored cells' values
  std::vector<std::uint64_t> at;  // List: the place of each of `list` in the range, ascending
  std::uint64_t cells = 0;        // List: the places of the range (its area)

  static V number(double x) { return V{Type::Num, x, {}, {}, {}, 0}; }
  static V str(std::string s) { return V{Type::Text, 0, std::move(s), {}, {}, 0}; }
  static V boolean(bool b) { return V{Type::Bool, b ? 1.0 : 0.0, {}, {}, {}, 0}; }
  static V error(std::string_view e) { return V{Type::Err, 0, std::string(e), {}, {}, 0}; }
  static V blank() { return V{}; }
  // A range of `cells` places whose stored cells are `items` at the places `at`.
  static V of_range(std::vector<V> items, std::vector<std::uint64_t> at, std::uint64_t cells) {
    return V{Type::List, 0, {}, std::move(items), std::move(at), cells};
  }

  bool is(Type t) const { return type == t; }
  // Same variant, equal payloads (lists element by element).
  bool eq(const V& other) const;

  std::expected<double, std::string> to_num() const;
  std::expected<std::string, std::string> to_text() const;
  std::expected<bool, std::string> to_truth() const;
  // A list of exactly one place gives its value (a blank when nothing is stored there);
  // another list "#VALUE!"; others stay.
  V scalar() const&;
  V scalar() &&;
  // Appends the value, or each stored value of a list (the blanks of its empty places are
  // left out; `missing` counts them).
  void flat(std::vector<V>& out, std::uint64_t* missing = nullptr) const&;
  void flat(std::vector<V>& out, std::uint64_t* missing = nullptr) &&;
};

enum class Order : std::uint8_t { Less, Equal, Greater, Incomparable };

Order compare(const V& a, const V& b);
bool equal(const V& a, const V& b);
// A two-operand operator on values already reduced to scalars.
V binary(std::string_view op, const V& a, const V& b);

}  // namespace vok_files::formula
