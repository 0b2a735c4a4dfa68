// Evaluation values: conversions, comparison, equality and the two-operand operators.
#include "vok_files/formula/value.hpp"

#include <cmath>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::formula {

// Strict equality of two stored values: the types must match and text is compared with its case.
// The formula operator `=` goes through the looser `equal` instead.
bool V::eq(const V& o) const {
  if (type != o.type) return false;
  switch (type) {
    case Type::Num:
    case Type::Bool:
      return num == o.num;
    case Type::Text:
    case Type::Err:
      return text == o.text;
    case Type::Blank:
      return true;
    case Type::List:
      // `cells` can be larger than the number of items in `list`, so two ranges with the same
      // items may still differ in size and both have to be compared.
      if (cells != o.cells || at != o.at || list.size() != o.list.size()) return false;
      for (std::size_t i = 0; i < list.size(); ++i)
        if (!list[i].eq(o.list[i])) return false;
      return true;
  }
  return false;
}

// The error side carries the text of a formula error, so an Err value passes its own error on and
// text that is no number becomes the value error.
std::expected<double, std::string> V::to_num() const {
  switch (type) {
    case Type::Num:
      return num;
    case Type::Text: {
      auto n = model::parse_number(text);
      if (!n) return std::unexpected(std::string(kValueError));
      return *n;
    }
    case Type::Bool:
      return num;
    case Type::Blank:
      return 0.0;
    case Type::Err:
      return std::unexpected(text);
    case Type::List:
      if (cells != 1) return std::unexpected(std::string(kValueError));
      // A range of one cell stands for that cell. No item in the list means the cell is blank,
      // which counts as 0 just as a Blank does.
      if (list.empty()) return 0.0;
      return list.front().to_num();
  }
  return std::unexpected(std::string(kValueError));
}

std::expected<std::string, std::string> V::to_text() const {
  switch (type) {
    case Type::Num:
      return model::plain_number(num);
    case Type::Text:
      return text;
    case Type::Bool:
      return std::string(num != 0 ? "TRUE" : "FALSE");
    case Type::Blank:
      return std::string();
    case Type::Err:
      return std::unexpected(text);
    // Unlike `to_num`, a list is refused here even when it has a single cell; `scalar` is what
    // unwraps it.
    case Type::List:
      return std::unexpected(std::string(kValueError));
  }
  return std::unexpected(std::string(kValueError));
}

// Text counts only when it spells true or false, in any ASCII case, so the text "1" is a value
// error while the number 1 is true.
std::expected<bool, std::string> V::to_truth() const {
  switch (type) {
    case Type::Text:
      if (vok_core::text::equals_ignore_ascii_case(text, "true")) return true;
      if (vok_core::text::equals_ignore_ascii_case(text, "false")) return false;
      return std::unexpected(std::string(kValueError));
    case Type::Bool:
    case Type::Num:
      return num != 0;
    case Type::Blank:
      return false;
    case Type::Err:
      return std::unexpected(text);
    case Type::List:
      return std::unexpected(std::string(kValueError));
  }
  return std::unexpected(std::string(kValueError));
}

V V::scalar() const& {
  // The copy is a temporary, so this call picks the overload below, which may move out of it, and
  // does not call itself.
  return V(*this).scalar();
}

// Reduces a one-cell range to its cell and gives the value error for other sizes. The result is
// moved out, so the object must not be read for its value afterwards.
V V::scalar() && {
  if (type != Type::List) return std::move(*this);
  if (cells != 1) return error(kValueError);
  if (list.empty()) return blank();
  return std::move(list.front());
}

// Appends the single values in order, going into nested lists. Cells that have no item are only
// counted: a range of 10 cells with 3 items adds 7 to `missing`. The count is added to, not set,
// so the caller must start it at a known value; a null pointer skips it.
void V::flat(std::vector<V>& out, std::uint64_t* missing) const& {
  if (type != Type::List) {
    out.push_back(*this);
    return;
  }
  if (missing) *missing += cells - list.size();
  for (const auto& item : list) item.flat(out, missing);
}

void V::flat(std::vector<V>& out, std::uint64_t* missing) && {
  if (type != Type::List) {
    out.push_back(std::move(*this));
    return;
  }
  if (missing) *missing += cells - list.size();
  // `item` is an lvalue even in this overload; without the `std::move` the copying overload would
  // be chosen.
  for (auto& item : list) std::move(item).flat(out, missing);
}

namespace {

bool numeric_like(const V& v) {
  return v.is(V::Type::Num) || v.is(V::Type::Bool) || v.is(V::Type::Blank);
}

Order by_number(double a, double b) {
  if (a < b) return Order::Less;
  if (a > b) return Order::Greater;
  if (a == b) return Order::Equal;
  // NaN fails all three tests above, so it is neither ordered against a number nor equal to
  // itself.
  return Order::Incomparable;  // NaN
}

V truth_value(bool b) {
  return V::boolean(b);
}

}  // namespace

// Text is ordered after any number, and two texts compare by bytes once lowercased. Numbers,
// booleans and blanks compare through `num`. What remains, such as text against a boolean or
// anything against a list, has no order.
Order compare(const V& a, const V& b) {
  const bool at = a.is(V::Type::Text), bt = b.is(V::Type::Text);
  if (at && bt) {
    const std::string la = vok_core::text::to_lower(a.text);
    const std::string lb = vok_core::text::to_lower(b.text);
    const int c = la.compare(lb);
    return c < 0 ? Order::Less : c > 0 ? Order::Greater : Order::Equal;
  }
  if (at && b.is(V::Type::Num)) return Order::Greater;
  if (a.is(V::Type::Num) && bt) return Order::Less;
  if (numeric_like(a) && numeric_like(b)) return by_number(a.num, b.num);
  return Order::Incomparable;
}

bool equal(const V& a, const V& b) {
  const bool at = a.is(V::Type::Text), bt = b.is(V::Type::Text);
  if (at && bt) return vok_core::text::equals_ignore_ascii_case(a.text, b.text);
  // A blank cell equals empty text. This has to be settled before `compare`, which has no order
  // for text against a blank.
  if (at && b.is(V::Type::Blank)) return a.text.empty();
  if (a.is(V::Type::Blank) && bt) return b.text.empty();
  return compare(a, b) == Order::Equal;
}

// Applies one operator to two evaluated operands. An error operand is returned before the operator
// is looked at, the left one first, so comparisons pass errors on as well.
V binary(std::string_view op, const V& a, const V& b) {
  if (a.is(V::Type::Err)) return a;
  if (b.is(V::Type::Err)) return b;
  if (op == "=") return truth_value(equal(a, b));
  if (op == "<>") return truth_value(!equal(a, b));
  if (op == "<" || op == ">" || op == "<=" || op == ">=") {
    // With no order between the operands all four operators give false, so a false `<` does not
    // mean that `>=` holds.
    const Order o = compare(a, b);
    if (op == "<") return truth_value(o == Order::Less);
    if (op == ">") return truth_value(o == Order::Greater);
    if (op == "<=") return truth_value(o == Order::Less || o == Order::Equal);
    return truth_value(o == Order::Greater || o == Order::Equal);
  }
  if (op == "&") {
    auto l = a.to_text();
    if (!l) return V::error(l.error());
    auto r = b.to_text();
    if (!r) return V::error(r.error());
    return V::str(*l + *r);
  }
  // The operators from here on work on numbers. Both operands are converted before the operator is
  // chosen, and the left one's error is reported first.
  auto l = a.to_num();
  if (!l) return V::error(l.error());
  auto r = b.to_num();
  if (!r) return V::error(r.error());
  if (op == "+") return V::number(*l + *r);
  if (op == "-") return V::number(*l - *r);
  if (op == "*") return V::number(*l * *r);
  if (op == "/") {
    if (*r == 0) return V::error(kDivError);
    return V::number(*l / *r);
  }
  if (op == "^") {
    const double p = std::pow(*l, *r);
    // Covers results too large for a double, 0 to a negative power, and the NaN that a negative
    // base with a fractional exponent gives.
    if (!std::isfinite(p)) return V::error(kNumError);
    return V::number(p);
  }
  return V::error(kValueError);
}

}  // namespace vok_files::formula
