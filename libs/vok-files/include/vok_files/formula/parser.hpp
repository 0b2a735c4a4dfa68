// Tokens to an expression tree. Precedence, loosest first: comparisons (= <> < > <= >=), "&",
// "+" "-", "*" "/", "^", then prefix "+" "-" and postfix "%" (so -2^2 is (-2)^2); every
// two-operand level is left-associative. Function names are upper-cased with a leading
// "_XLFN." removed and are judged only when evaluated.
//
// The tree lives in one vector of nodes that refer to each other by index, so a formula of any
// length is freed without recursion. Nesting (parentheses, function calls, prefix signs) is
// bounded: a formula nested deeper than kMaxNesting levels does not parse, so that a deeply
// nested formula in a file from outside cannot overflow the reading thread's stack (a crash
// of the program that opened it). The parser reads
// every token once and looks one token ahead.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok_files::formula {

inline constexpr int kMaxNesting = 100;

struct Node {
  enum class Type : std::uint8_t { Num, Str, Bool, Ref, Range, Neg, Pct, Bin, Call };
  Type type = Type::Num;
  bool has_sheet = false;
  bool has_rows = false;  // Range: false for whole columns
  double num = 0;         // Num; Bool: 1 or 0
  std::string text;       // Str: text; Bin: operator; Call: upper-case name; Ref, Range: sheet
  std::uint32_t row = 0;  // Ref; Range: first row
  std::uint32_t col = 0;  // Ref; Range: first column
  std::uint32_t last_row = 0, last_col = 0;    // Range
  std::uint32_t a = 0, b = 0;                  // Neg, Pct: a; Bin: a and b (node indices)
  std::uint32_t first_arg = 0, arg_count = 0;  // Call: indices into Expr::args
};

struct Expr {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> args;  // argument node indices of every call, call by call
  std::uint32_t root = 0;

  const Node& at(std::uint32_t i) const { return nodes[i]; }
  // The argument nodes of a call.
  const std::uint32_t* args_of(const Node& call) const { return args.data() + call.first_arg; }
};

// Why a formula gives no expression.
inline constexpr std::string_view kUnreadable = "the formula does not read";
inline constexpr std::string_view kTooDeep = "the formula nests more than 100 levels deep";

// The expression of a formula text (without its "="), or why there is none.
std::expected<Expr, std::string_view> parse(std::string_view formula);

}  // namespace vok_files::formula
