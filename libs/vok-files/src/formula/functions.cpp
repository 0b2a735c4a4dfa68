// The 36 functions of the formula engine. Arguments are evaluated left to right and only when
// needed; a conversion error is the function's result; an argument that gives nothing makes
// the whole call give nothing. Any other name gives nothing, so its cell keeps its value.
#include <algorithm>
#include <cmath>
#include <string_view>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "formula/calc.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::formula {

namespace {

// Computes the built-in functions of spreadsheet formulas. `Calc::call` picks the function by name
// and wraps the call in a `Call`, through which the helpers evaluate their arguments with
// `Calc::eval`. A result has three forms that travel separately: a value, an error value such as
// the one for a division by zero, and nothing, which must be passed up at once because the
// evaluator also uses it to suspend or stop. Helpers that take ranges work on the stored cells and
// account for the blank places between them by arithmetic, so large sparse ranges stay cheap.
std::string upper_case(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result the same on every machine; under a Turkish locale "i" would
  // become a dotted capital. The mapping can change the length: "ß" becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Splits UTF-8 into Unicode scalars, so that LEN, LEFT, RIGHT and MID count characters and never
// cut one in the middle of its bytes. `next_scalar` advances `i`, which is why the loop has no
// step of its own.
std::u32string scalars_of(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out += vok_core::text::next_scalar(s, i);
  return out;
}

std::string utf8_of(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) vok_core::text::append_utf8(out, c);
  return out;
}

// A count from a number: negative values as 0, truncated.
std::size_t count_of(double x) {
  // Written as a negated test so that NaN also gives 0.
  if (!(x > 0)) return 0;
  // Casting a double that is too large for the integer type is undefined, so huge values and
  // infinity are capped first. Callers then limit the count to a real length or reject it.
  if (x >= 1e18) return static_cast<std::size_t>(1e18);
  return static_cast<std::size_t>(std::trunc(x));
}

// One call of a function: its arguments and the evaluator.
class Call {
 public:
  // Keeps references to the evaluator, expression and node, so it must not outlive them;
  // `Calc::call` makes one on its stack for each call.
  Call(Calc& calc, const Expr& e, const Node& n, std::uint32_t sheet)
      : calc_(calc), e_(e), n_(n), sheet_(sheet) {}

  std::size_t count() const { return n_.arg_count; }
  // Gives the argument unevaluated, for callers that need to know whether it was written as a
  // range.
  const Node& node(std::size_t i) const { return e_.at(e_.args_of(n_)[i]); }

  // Argument i evaluated (lists kept).
  Outcome raw(std::size_t i) { return calc_.eval(e_, e_.args_of(n_)[i], sheet_); }
  // Argument i evaluated and reduced to one value.
  Outcome arg(std::size_t i) {
    // Reading a range this way still evaluates it as a list before it is reduced.
    auto v = raw(i);
    if (!v) return std::nullopt;
    return std::move(*v).scalar();
  }
  // Every argument evaluated and flattened, each with whether it was written directly (not
  // as a range); the empty places of ranges are left out and counted in `missing`.
  std::optional<std::vector<std::pair<V, bool>>> values(std::uint64_t* missing = nullptr) {
    // The arguments are all evaluated before the caller sees any of them, so a later argument that
    // gives nothing outweighs an error in an earlier one.
    std::vector<std::pair<V, bool>> out;
    for (std::size_t i = 0; i < count(); ++i) {
      auto v = raw(i);
      if (!v) return std::nullopt;
      // Judged by how the argument is written, not by its value: in SUM(A1:A3, "4") the cells are
      // not direct and the "4" is.
      const bool direct = node(i).type != Node::Type::Range;
      std::vector<V> flat;
      std::move(*v).flat(flat, missing);
      for (auto& item : flat) out.emplace_back(std::move(item), direct);
    }
    return out;
  }
  // The numbers of the arguments: numbers; errors end it; booleans and texts only when
  // written directly (a text that does not read ends it with "#VALUE!"); blanks skipped.
  std::optional<std::expected<std::vector<double>, std::string>> numbers() {
    // The result has two layers: the outer one is empty when an argument gave nothing, the inner
    // one holds either the numbers or the first error in argument order. Callers must test them in
    // that order.
    auto vs = values();
    if (!vs) return std::nullopt;
    std::vector<double> out;
    for (const auto& [v, direct] : *vs) {
      switch (v.type) {
        case V::Type::Num:
          out.push_back(v.num);
          break;
        case V::Type::Err:
          return std::unexpected(v.text);
        case V::Type::Bool:
          if (direct) out.push_back(v.num);
          break;
        case V::Type::Text:
          // SUM("3", 2) is 5, while a cell holding the text "3" inside a range adds nothing.
          if (direct) {
            auto n = model::parse_number(v.text);
            if (!n) return std::unexpected(std::string(kValueError));
            out.push_back(*n);
          }
          break;
        default:
          break;
      }
    }
    return out;
  }

  Calc& calc() { return calc_; }
  std::uint32_t sheet() const { return sheet_; }

 private:
  Calc& calc_;
  const Expr& e_;
  const Node& n_;
  std::uint32_t sheet_;
};

// Shorthands for "evaluate, give nothing up, turn a conversion error into the result".
#define VOK_ARG(var, expr)                 \
  auto var##_outcome = (expr);             \
  if (!var##_outcome) return std::nullopt; \
  V var = std::move(*var##_outcome)

// Like `VOK_ARG`, this expands to several statements with a `return` in the enclosing function. It
// therefore needs a braced block, a variable name not yet used in that scope, and a function that
// returns an `Outcome`.
#define VOK_CONVERT(var, expr)                                    \
  auto var##_converted = (expr);                                  \
  if (!var##_converted) return V::error(var##_converted.error()); \
  auto var = std::move(*var##_converted)

// Serves SUM, PRODUCT, AVERAGE, MIN and MAX; a name that matches none of the tests is treated as
// MAX, so `Calc::call` must pass only these five.
Outcome aggregate(Call& c, std::string_view name) {
  auto numbers = c.numbers();
  if (!numbers) return std::nullopt;
  if (!*numbers) return V::error(numbers->error());
  const auto& xs = **numbers;
  if (name == "SUM") {
    double s = 0;
    for (double x : xs) s += x;
    return V::number(s);
  }
  if (name == "PRODUCT") {
    double p = 1;
    for (double x : xs) p *= x;
    return V::number(p);
  }
  if (name == "AVERAGE") {
    // No numbers would mean dividing by zero, so the error is given instead.
    if (xs.empty()) return V::error(kDivError);
    double s = 0;
    for (double x : xs) s += x;
    return V::number(s / static_cast<double>(xs.size()));
  }
  // `min_element` and `max_element` return the end of an empty list, which must not be read; MIN
  // and MAX give 0 there.
  if (xs.empty()) return V::number(0);
  if (name == "MIN") return V::number(*std::min_element(xs.begin(), xs.end()));
  return V::number(*std::max_element(xs.begin(), xs.end()));
}

// AND when `all` is true, otherwise OR. The result starts at the neutral value, so with nothing
// but blanks AND is true and OR is false.
Outcome logic(Call& c, bool all) {
  auto vs = c.values();
  if (!vs) return std::nullopt;
  bool result = all;
  for (const auto& [v, direct] : *vs) {
    if (v.is(V::Type::Blank)) continue;
    // The loop does not stop once the result is settled, so a later value that cannot be converted
    // still turns the whole call into an error.
    VOK_CONVERT(t, v.to_truth());
    if (all)
      result = result && t;
    else
      result = result || t;
  }
  return V::boolean(result);
}

// `mode` 0 rounds to the nearest with halves away from zero, a positive mode rounds away from zero
// and a negative one towards it.
Outcome rounding(Call& c, int mode) {
  if (c.count() == 0) return V::error(kValueError);
  VOK_ARG(a, c.arg(0));
  VOK_CONVERT(x, a.to_num());
  double digits = 0;
  if (c.count() >= 2) {
    VOK_ARG(b, c.arg(1));
    VOK_CONVERT(d, b.to_num());
    digits = std::trunc(d);
  }
  // Negative digits round to the left of the decimal point: ROUND(1260, -2) scales 1260 by 0.01 to
  // 12.6, rounds to 13 and divides back to 1300.
  const double factor = std::pow(10.0, digits);
  const double y = x * factor;
  double whole;
  if (mode == 0)
    whole = std::round(y);
  else if (mode > 0)
    whole = std::copysign(std::ceil(std::fabs(y)), y);
  else
    whole = std::trunc(y);
  return V::number(whole / factor);
}

// Whether a value matches a criterion of SUMIF, COUNTIF and AVERAGEIF.
bool matches(const V& v, const V& c) {
  if (c.is(V::Type::Text)) {
    const std::string& t = c.text;
    std::string_view op;
    // The two-character operators are tried first; otherwise "<=5" would be read as "<" with the
    // operand "=5".
    for (std::string_view two : {"<=", ">=", "<>"})
      if (t.starts_with(two)) op = two;
    if (op.empty())
      for (std::string_view one : {"<", "=", ">"})
        if (t.starts_with(one)) op = one;
    if (!op.empty()) {
      const std::string rest = t.substr(op.size());
      const auto n = model::parse_number(rest);
      // ">=10" compares with the number 10, while "<>done" compares with the text "done".
      const V operand = n ? V::number(*n) : V::str(rest);
      // A blank can match an operator only when it is "<>", so "<5" does not pick up empty cells.
      if (v.is(V::Type::Blank) && op != "<>") return false;
      const V r = binary(op, v, operand);
      // A comparison can give something other than a boolean, such as an error; that counts as no
      // match.
      return r.is(V::Type::Bool) && r.num != 0;
    }
    // Without an operator, a criterion that reads as a number is compared as one. Other texts must
    // equal the whole value apart from ASCII case, and characters such as * are compared
    // literally.
    if (const auto n = model::parse_number(t)) return compare(v, V::number(*n)) == Order::Equal;
    if (v.is(V::Type::Text)) return vok_core::text::equals_ignore_ascii_case(v.text, t);
    if (v.is(V::Type::Blank)) return t.empty();
    return false;
  }
  if (v.is(V::Type::Text) && c.is(V::Type::Blank)) return v.text.empty();
  return compare(v, c) == Order::Equal;
}

// The places of a value: a range's stored values with their places, any other value as the
// one place of a one-place list.
struct Places {
  // `values[k]` stands at place `at[k]`, counted from 0. The walks in `conditional` and `match`
  // need `at` to be ascending, and `size` includes the blank places, which have no entry in either
  // list.
  std::vector<V> values;
  std::vector<std::uint64_t> at;
  std::uint64_t size = 0;
};

Places places_of(V v) {
  Places p;
  if (v.is(V::Type::List)) {
    p.size = v.cells;
    p.values = std::move(v.list);
    p.at = std::move(v.at);
    return p;
  }
  // A single value gets an entry even when it is blank, so it is tested like a stored one and not
  // counted as a gap.
  p.values.push_back(std::move(v));
  p.at.push_back(0);
  p.size = 1;
  return p;
}

// SUMIF, COUNTIF and AVERAGEIF in one pass over two sparse lists: `i` walks the tested range and
// `j` the values to add, paired by place. With 5 and 7 at places 0 and 2, sums 10, 20 and 30 at 0,
// 1 and 2 and the criterion ">6", only place 2 matches, giving the sum 30 and the count 1.
Outcome conditional(Call& c, std::string_view name) {
  if (c.count() < 2) return V::error(kValueError);
  VOK_ARG(range_value, c.raw(0));
  const Places range = places_of(std::move(range_value));
  VOK_ARG(criterion, c.arg(1));
  Places sums;
  // Without a third argument the range is summed itself; COUNTIF ignores a third argument.
  const Places* sum_list = &range;
  if (name != "COUNTIF" && c.count() >= 3) {
    VOK_ARG(sum_value, c.raw(2));
    sums = places_of(std::move(sum_value));
    sum_list = &sums;
  }
  // The places of the range are matched in order against the stored places of the sums.
  const bool blank_matches = matches(V::blank(), criterion);
  double sum = 0;
  // Blank places do not appear in the walk below, so their number is added here once: a range of
  // 10 places with 4 stored values has 6.
  std::uint64_t count = blank_matches ? range.size - range.values.size() : 0;
  std::size_t i = 0, j = 0;
  const auto number_at = [&](std::size_t k) {
    const V& v = sum_list->values[k];
    // Texts, booleans and errors among the values to add contribute 0.
    return v.is(V::Type::Num) ? v.num : 0.0;
  };
  // Values to add that lie beyond the size of the tested range have no partner and are left out.
  while (j < sum_list->values.size() && sum_list->at[j] < range.size) {
    // Range values that come before the next stored sum have nothing to add but still count.
    while (i < range.values.size() && range.at[i] < sum_list->at[j]) {
      if (matches(range.values[i], criterion)) ++count;
      ++i;
    }
    if (i < range.values.size() && range.at[i] == sum_list->at[j]) {
      if (matches(range.values[i], criterion)) {
        ++count;
        sum += number_at(j);
      }
      ++i;
    } else if (blank_matches) {
      sum += number_at(j);  // a blank place of the range
    }
    ++j;
  }
  // Range values left over after the last stored sum are counted too, since AVERAGEIF divides by
  // them.
  for (; i < range.values.size(); ++i)
    if (matches(range.values[i], criterion)) ++count;
  if (name == "SUMIF") return V::number(sum);
  if (name == "COUNTIF") return V::number(static_cast<double>(count));
  if (count == 0) return V::error(kDivError);
  return V::number(sum / static_cast<double>(count));
}

// Gives a position counted from 1. Type 0 looks for the first equal place; a positive type follows
// values at or below the wanted one, a negative type values at or above it.
Outcome match(Call& c) {
  if (c.count() == 0) return V::error(kValueError);
  VOK_ARG(value, c.arg(0));
  if (c.count() == 1) return V::error(kNaError);
  VOK_ARG(list_value, c.raw(1));
  const Places list = places_of(std::move(list_value));
  double type = 1;
  if (c.count() >= 3) {
    VOK_ARG(t, c.arg(2));
    VOK_CONVERT(n, t.to_num());
    type = n;
  }
  if (list.size == 0) return V::error(kNaError);
  const V blank = V::blank();
  if (type == 0) {
    std::optional<std::uint64_t> first_blank;
    if (equal(blank, value)) {
      std::uint64_t p = 0;
      // Finds the first gap by following the places while they are consecutive: for 0, 1, 3 `p`
      // stops at 2. If `p` reaches the size, there is no blank place.
      for (std::size_t k = 0; k < list.at.size() && list.at[k] == p; ++k) ++p;
      if (p < list.size) first_blank = p;
    }
    for (std::size_t k = 0; k < list.values.size(); ++k) {
      // The blank place comes before this value, so it is the first match.
      if (first_blank && list.at[k] > *first_blank) break;
      if (equal(list.values[k], value)) return V::number(static_cast<double>(list.at[k] + 1));
    }
    if (first_blank) return V::number(static_cast<double>(*first_blank + 1));
    return V::error(kNaError);
  }
  // The ordered search takes the end of the first run of accepted places: looking for 5 in 2, 4,
  // 7, 3 accepts 2 and 4, stops at 7 and gives position 2, never reaching the 3.
  const auto accepted = [&](const V& v) {
    const Order o = compare(v, value);
    return type > 0 ? (o == Order::Less || o == Order::Equal)
                    : (o == Order::Greater || o == Order::Equal);
  };
  const bool blank_accepted = accepted(blank);
  std::optional<std::uint64_t> last;
  std::uint64_t next = 0;  // the first place not yet looked at
  bool done = false;
  // The blank places from `next` up to `end` (exclusive).
  const auto blanks = [&](std::uint64_t end) {
    if (next >= end) return;
    // A gap is decided as a whole: if blanks are accepted, its last place is the best so far; if
    // not, it ends a run that has begun.
    if (blank_accepted)
      last = end - 1;
    else if (last)
      done = true;
  };
  for (std::size_t k = 0; k < list.values.size() && !done; ++k) {
    // The gap before a stored value is handled first to keep the order of places; it may already
    // end the search.
    blanks(list.at[k]);
    if (done) break;
    if (accepted(list.values[k]))
      last = list.at[k];
    else if (last)
      done = true;
    next = list.at[k] + 1;
  }
  // The blanks after the last stored value can still extend the match.
  if (!done) blanks(list.size);
  if (!last) return V::error(kNaError);
  return V::number(static_cast<double>(*last + 1));
}

// The rows of a range node on its sheet: its own, or whole columns 0 to used rows - 1 and
// at least row 0.
std::pair<std::uint32_t, std::uint32_t> table_rows(Calc& calc, const Node& range,
                                                   std::uint32_t sheet) {
  // A range with rows has its own limits; whole columns such as A:C take theirs from the used rows
  // of the sheet.
  if (range.has_rows) return {range.row, range.last_row};
  const std::uint32_t used = calc.workbook().sheets[sheet].used_rows();
  // Subtracting 1 from an unsigned 0 would wrap to the largest row number, so an empty sheet gives
  // row 0.
  return {0, used == 0 ? 0 : used - 1};
}

// The first argument is inspected as a range but not evaluated, so only the chosen cell is
// computed, not the whole table.
Outcome index(Call& c) {
  if (c.count() == 0 || c.node(0).type != Node::Type::Range) return V::error(kRefError);
  const Node& range = c.node(0);
  const auto sheet = c.calc().sheet_of(range, c.sheet());
  if (!sheet) return V::error(kRefError);
  const auto [first_row, last_row] = table_rows(c.calc(), range, *sheet);
  if (c.count() == 1) return V::error(kValueError);
  VOK_ARG(a, c.arg(1));
  VOK_CONVERT(nx, a.to_num());
  std::size_t n = count_of(nx), m = 0;
  if (c.count() >= 3) {
    VOK_ARG(b, c.arg(2));
    VOK_CONVERT(mx, b.to_num());
    m = count_of(mx);
  }
  const std::size_t rows = std::size_t{last_row} - first_row + 1;
  const std::size_t cols = std::size_t{range.last_col} - range.col + 1;
  std::size_t ro, co;
  if (m == 0) {
    if (n == 0) return V::error(kRefError);
    // In a one-row range a single index counts columns: INDEX(A1:C1, 2) is B1. In other ranges it
    // counts rows of the first column: INDEX(A1:A5, 3) is A3.
    if (rows == 1) {
      ro = 0;
      co = n - 1;
    } else {
      ro = n - 1;
      co = 0;
    }
  } else {
    // A row of 0 next to a given column is taken as the first row.
    ro = (n == 0 ? 1 : n) - 1;
    co = m - 1;
  }
  // Checked before the casts below, which would cut a huge offset down to one that looks valid.
  if (ro >= rows || co >= cols) return V::error(kRefError);
  return c.calc().cell(*sheet, first_row + static_cast<std::uint32_t>(ro),
                       range.col + static_cast<std::uint32_t>(co));
}

// Scans the first column of the table and returns the cell in the same row of the requested
// column. Without an exact flag it takes the first equal key or, failing that, the last row whose
// key is at or below the value.
Outcome vlookup(Call& c) {
  if (c.count() == 0) return V::error(kValueError);
  VOK_ARG(value, c.arg(0));
  if (c.count() < 3 || c.node(1).type != Node::Type::Range) return V::error(kValueError);
  VOK_ARG(col_value, c.arg(2));
  VOK_CONVERT(column, col_value.to_num());
  bool exact = false;
  if (c.count() >= 4) {
    VOK_ARG(flag, c.arg(3));
    auto t = flag.to_truth();
    // `exact` is set only by a fourth argument that converts to false.
    exact = t && !*t;
  }
  const Node& table = c.node(1);
  const auto sheet = c.calc().sheet_of(table, c.sheet());
  if (!sheet) return V::error(kRefError);
  const double col_number = std::trunc(column);
  // Compared as doubles before the cast, since a huge number would not fit the column type. With
  // `col` 1 and `last_col` 3, column 3 gives 1 + 3 - 1 = 3 and fits, while 4 is refused.
  if (!(col_number > 0) ||
      static_cast<double>(table.col) + col_number - 1 > static_cast<double>(table.last_col))
    return V::error(kRefError);
  const auto target_col = table.col + static_cast<std::uint32_t>(col_number) - 1;
  const auto [first_row, last_row] = table_rows(c.calc(), table, *sheet);
  // The stored cells of the first column are looked at in order; the rows between them are
  // blanks, decided once.
  const V blank = V::blank();
  const bool blank_equal = equal(blank, value);
  const Order blank_order = compare(blank, value);
  const bool blank_below = blank_order == Order::Less || blank_order == Order::Equal;
  // `found` settles the search, while `remembered` is replaced by each later row that is at or
  // below the value. A larger key does not stop the scan: for 25 among 10, 30, 20 it ends on the
  // row of 20.
  std::optional<std::uint32_t> found, remembered;
  std::uint32_t next = first_row;  // the first row not yet looked at
  bool nothing = false;
  // The blank rows from `next` to `last` (inclusive); false once one matches.
  const auto blanks = [&](std::uint32_t last) {
    // When a blank equals the wanted value, the first row of the gap is the match; otherwise, in
    // approximate mode, the last blank row may be the one to remember.
    if (blank_equal) {
      found = next;
      return false;
    }
    if (!exact && blank_below) remembered = last;
    return true;
  };
  c.calc().stored_in(*sheet, first_row, last_row, table.col, table.col,
                     [&](std::uint32_t r, std::uint32_t) {
                       // A jump past `next` means that the rows between have no stored cell, and
                       // they come before this one.
                       if (r > next && !blanks(r - 1)) return false;
                       auto v = c.calc().cell(*sheet, r, table.col);
                       // The assignment sets the flag and its negation gives false, which ends the
                       // walk.
                       if (!v) return !(nothing = true);
                       next = r + 1;
                       if (equal(*v, value)) {
                         found = r;
                         return false;
                       }
                       if (!exact) {
                         const Order o = compare(*v, value);
                         if (o == Order::Less || o == Order::Equal) remembered = r;
                       }
                       return true;
                     });
  // Must come before the trailing blanks: a walk cut short by the budget leaves rows unseen, and
  // they would be taken for blank ones.
  if (nothing || c.calc().exhausted()) return std::nullopt;
  // Covers the rows after the last stored cell; when that cell was in the last row, `next` is
  // already past the end.
  if (!found && next <= last_row) (void)blanks(last_row);
  if (!found) found = exact ? std::nullopt : remembered;
  if (!found) return V::error(kNaError);
  return c.calc().cell(*sheet, *found, target_col);
}

// The text functions share the conversion of their first argument to text; what is left after the
// named tests is treated as MID.
Outcome text_function(Call& c, std::string_view name) {
  if (c.count() == 0) return V::error(kValueError);
  VOK_ARG(a, c.arg(0));
  VOK_CONVERT(text, a.to_text());
  if (name == "LEN") return V::number(static_cast<double>(scalars_of(text).size()));
  if (name == "UPPER") return V::str(upper_case(text));
  if (name == "LOWER") return V::str(vok_core::text::to_lower(text));
  if (name == "TRIM") {
    std::string out;
    // Joining the words with single spaces also shortens runs of spaces inside the text, not just
    // those at its ends.
    for (auto word : vok_core::text::split_white_space(text)) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    return V::str(std::move(out));
  }
  const std::u32string chars = scalars_of(text);
  if (name == "LEFT" || name == "RIGHT") {
    std::size_t n = 1;
    if (c.count() >= 2) {
      VOK_ARG(b, c.arg(1));
      VOK_CONVERT(x, b.to_num());
      n = count_of(x);
    }
    // RIGHT subtracts `n` from the length, which would wrap around if `n` were larger.
    n = std::min(n, chars.size());
    const std::u32string_view all(chars);
    return V::str(utf8_of(name == "LEFT" ? all.substr(0, n) : all.substr(chars.size() - n)));
  }
  // MID
  if (c.count() < 2) return V::error(kValueError);
  VOK_ARG(b, c.arg(1));
  VOK_CONVERT(start_x, b.to_num());
  if (c.count() < 3) return V::error(kValueError);
  VOK_ARG(d, c.arg(2));
  VOK_CONVERT(count_x, d.to_num());
  // The start counts from 1, and 0 or less is taken as 1: MID("abcdef", 3, 2) starts at index 2
  // and gives "cd". A start past the end is held at the length, because `substr` throws beyond it,
  // and gives an empty text.
  const std::size_t start = std::min(std::max<std::size_t>(count_of(start_x), 1) - 1, chars.size());
  const std::size_t count = std::min(count_of(count_x), chars.size() - start);
  return V::str(utf8_of(std::u32string_view(chars).substr(start, count)));
}

Outcome math(Call& c, std::string_view name) {
  if (c.count() == 0) return V::error(kValueError);
  VOK_ARG(a, c.arg(0));
  VOK_CONVERT(x, a.to_num());
  // Rounds down, not towards zero: INT(-2.5) is -3.
  if (name == "INT") return V::number(std::floor(x));
  if (name == "ABS") return V::number(std::fabs(x));
  if (name == "SQRT") {
    if (x < 0) return V::error(kNumError);
    return V::number(std::sqrt(x));
  }
  if (c.count() < 2) return V::error(kValueError);
  VOK_ARG(b, c.arg(1));
  VOK_CONVERT(y, b.to_num());
  if (name == "POWER") return V::number(std::pow(x, y));
  // MOD
  if (y == 0) return V::error(kDivError);
  // The result takes the sign of the divisor, unlike `std::fmod`: MOD(-3, 2) is -3 - 2 * -2 = 1,
  // and MOD(3, -2) is -1.
  return V::number(x - y * std::floor(x / y));
}

}  // namespace

// Names are compared exactly with upper-case spellings, so the node's text must already be in
// upper case.
Outcome Calc::call(const Expr& e, const Node& n, std::uint32_t sheet) {
  Call c(*this, e, n, sheet);
  const std::string_view name = n.text;
  if (name == "IF") {
    if (c.count() == 0) return V::error(kValueError);
    VOK_ARG(a, c.arg(0));
    VOK_CONVERT(flag, a.to_truth());
    if (c.count() == 1) return V::boolean(flag);
    // Only the chosen branch is evaluated, so an error or an unknown function in the other one has
    // no effect.
    if (flag) return c.arg(1);
    if (c.count() == 2) return V::boolean(false);
    return c.arg(2);
  }
  if (name == "AND") return logic(c, true);
  if (name == "OR") return logic(c, false);
  if (name == "NOT") {
    if (c.count() == 0) return V::error(kValueError);
    VOK_ARG(a, c.arg(0));
    VOK_CONVERT(flag, a.to_truth());
    return V::boolean(!flag);
  }
  if (name == "IFERROR") {
    if (c.count() == 0) return V::error(kValueError);
    VOK_ARG(a, c.arg(0));
    // Only an error value brings in the fallback. An argument that gives nothing has already left
    // through `VOK_ARG`, since it may just be suspended.
    if (!a.is(V::Type::Err)) return a;
    if (c.count() == 1) return V::blank();
    return c.arg(1);
  }
  if (name == "SUM" || name == "PRODUCT" || name == "AVERAGE" || name == "MIN" || name == "MAX")
    return aggregate(c, name);
  if (name == "COUNT" || name == "COUNTA" || name == "COUNTBLANK") {
    std::uint64_t missing = 0;
    auto vs = c.values(&missing);
    if (!vs) return std::nullopt;
    // The empty places of ranges start the count of COUNTBLANK; empty texts are added below. For
    // five cells holding 3 and an empty text, that is 3 + 1 = 4.
    std::uint64_t count = name == "COUNTBLANK" ? missing : 0;
    for (const auto& [v, direct] : *vs) {
      // COUNT takes booleans and readable texts only when written directly: COUNT("12", TRUE) is
      // 2, but the same values in a range count 0. COUNTA counts whatever is not blank, errors and
      // empty texts included.
      if (name == "COUNT")
        count += v.is(V::Type::Num) ||
                 (direct &&
                  (v.is(V::Type::Bool) || (v.is(V::Type::Text) && model::parse_number(v.text))));
      else if (name == "COUNTA")
        count += !v.is(V::Type::Blank);
      else
        count += v.is(V::Type::Blank) || (v.is(V::Type::Text) && v.text.empty());
    }
    return V::number(static_cast<double>(count));
  }
  if (name == "INT" || name == "ABS" || name == "SQRT" || name == "MOD" || name == "POWER")
    return math(c, name);
  if (name == "ROUND") return rounding(c, 0);
  if (name == "ROUNDUP") return rounding(c, 1);
  if (name == "ROUNDDOWN") return rounding(c, -1);
  if (name == "LEN" || name == "LEFT" || name == "RIGHT" || name == "MID" || name == "UPPER" ||
      name == "LOWER" || name == "TRIM")
    return text_function(c, name);
  if (name == "CONCAT" || name == "CONCATENATE") {
    auto vs = c.values();
    if (!vs) return std::nullopt;
    std::string out;
    for (const auto& [v, direct] : *vs) {
      if (v.is(V::Type::Err)) return v;
      VOK_CONVERT(t, v.to_text());
      // Paid for before the text is appended, so formulas that keep joining each other's results
      // cannot grow without limit; once the budget is spent the call gives nothing.
      if (!c.calc().charge(t.size())) return std::nullopt;
      out += t;
    }
    return V::str(std::move(out));
  }
  if (name == "SUMIF" || name == "COUNTIF" || name == "AVERAGEIF") return conditional(c, name);
  if (name == "MATCH") return match(c);
  if (name == "INDEX") return index(c);
  if (name == "VLOOKUP") return vlookup(c);
  // An unknown name ends here without its arguments having been evaluated.
  return std::nullopt;
}

}  // namespace vok_files::formula
