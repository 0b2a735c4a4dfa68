// Recalculation: parse every formula, compute each formula cell once (cells, references,
// ranges, operators), then store the results.
#include "vok_files/formula/recalc.hpp"

#include <cstdint>
#include <string>

#include "formula/calc.hpp"
#include "vok_core/text/ascii.hpp"

namespace vok_files::formula {

V stored_value(const model::CellValue& value) {
  using Type = model::CellValue::Type;
  switch (value.type()) {
    case Type::Empty:
      return V::blank();
    case Type::Number:
      return V::number(value.as_number());
    case Type::Text:
      return V::str(value.as_text());
    case Type::Bool:
      return V::boolean(value.as_bool());
    case Type::Error:
      for (std::string_view known :
           {kValueError, kRefError, kDivError, kNumError, kNaError, kNameError})
        if (value.as_text() == known) return V::error(known);
      return V::error(kValueError);
  }
  return V::blank();
}

std::optional<std::uint32_t> Calc::sheet_of(const Node& n, std::uint32_t current) const {
  if (!n.has_sheet) return current;
  const auto& sheets = workbook_.sheets;
  for (std::uint32_t i = 0; i < sheets.size(); ++i)
    if (sheets[i].name.size() == n.text.size() &&
        vok_core::text::equals_ignore_ascii_case(sheets[i].name, n.text))
      return i;
  return std::nullopt;
}

Outcome Calc::cell(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  if (!charge(1)) return std::nullopt;
  const Key key{sheet, row, col};
  if (auto hit = cache.find(key); hit != cache.end()) return hit->second;
  const auto& cells = workbook_.sheets[sheet].cells;
  const auto found = cells.find(model::CellKey{row, col});
  if (found == cells.end()) return V::blank();
  if (!found->second.formula) return stored_value(found->second.value);
  if (visiting.contains(key)) return V::error(kRefError);
  if (cell_depth_ >= kMaxCellDepth || eval_depth_ >= kMaxEvalDepth) {
    suspended_ = true;
    needed_ = key;
    return std::nullopt;
  }
  visiting.insert(key);
  ++cell_depth_;
  Outcome out;
  if (auto f = formulas.find(key); f != formulas.end()) {
    out = eval(f->second, f->second.root, sheet);
    if (out) out = std::move(*out).scalar();
  }
  --cell_depth_;
  visiting.erase(key);
  if (suspended_) {
    chain_.push_back(key);
    return std::nullopt;
  }
  cache.emplace(key, out);
  return out;
}

void Calc::compute(const Key& start) {
  std::vector<Key> stack{start};
  while (!stack.empty()) {
    const Key top = stack.back();
    if (cache.contains(top)) {
      visiting.erase(top);
      stack.pop_back();
      continue;
    }
    // Every frame below the top is in progress; the top enters `visiting` itself.
    visiting.erase(top);
    suspended_ = false;
    needed_.reset();
    chain_.clear();
    cell_depth_ = 0;
    eval_depth_ = 0;
    (void)cell(top.sheet, top.row, top.col);  // cached unless set aside
    if (!suspended_) {
      stack.pop_back();
      continue;
    }
    // chain_ is innermost first and ends with `top`: push the others outermost first, then
    // the cell they need, which is computed next.
    visiting.insert(top);
    for (std::size_t i = chain_.size() - 1; i-- > 0;) {
      visiting.insert(chain_[i]);
      stack.push_back(chain_[i]);
    }
    stack.push_back(*needed_);
  }
  suspended_ = false;
}

namespace {

// Tracks the expression depth of one evaluation.
class Depth {
 public:
  explicit Depth(int& depth) : depth_(depth) { ++depth_; }
  ~Depth() { --depth_; }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;

 private:
  int& depth_;
};

}  // namespace

Outcome Calc::eval(const Expr& e, std::uint32_t index, std::uint32_t sheet) {
  const Depth depth(eval_depth_);
  const Node& n = e.at(index);
  switch (n.type) {
    case Node::Type::Num:
      return V::number(n.num);
    case Node::Type::Str:
      return V::str(n.text);
    case Node::Type::Bool:
      return V::boolean(n.num != 0);
    case Node::Type::Ref: {
      const auto target = sheet_of(n, sheet);
      if (!target) return V::error(kRefError);
      return cell(*target, n.row, n.col);
    }
    case Node::Type::Range: {
      const auto target = sheet_of(n, sheet);
      if (!target) return V::error(kRefError);
      std::uint32_t first_row = n.row, last_row = n.last_row;
      if (!n.has_rows) {
        const std::uint32_t used = workbook_.sheets[*target].used_rows();
        if (used == 0) return V::of_range({}, {}, 0);
        first_row = 0;
        last_row = used - 1;
      }
      const std::uint64_t rows = std::uint64_t{last_row} - first_row + 1;
      const std::uint64_t cols = std::uint64_t{n.last_col} - n.col + 1;
      if (rows * cols > kMaxRangeCells) return V::error(kNumError);
      // Only the stored cells are visited, in the order of the range; the others are blanks.
      std::vector<V> items;
      std::vector<std::uint64_t> at;
      bool complete = true;
      stored_in(*target, first_row, last_row, n.col, n.last_col,
                [&](std::uint32_t r, std::uint32_t c) {
                  auto v = cell(*target, r, c);
                  if (!v) return complete = false;
                  items.push_back(std::move(*v));
                  at.push_back(std::uint64_t{r - first_row} * cols + (c - n.col));
                  return true;
                });
      if (!complete || exhausted()) return std::nullopt;
      return V::of_range(std::move(items), std::move(at), rows * cols);
    }
    case Node::Type::Neg:
    case Node::Type::Pct: {
      auto v = eval(e, n.a, sheet);
      if (!v) return std::nullopt;
      auto x = v->to_num();
      if (!x) return V::error(x.error());
      return V::number(n.type == Node::Type::Neg ? -*x : *x / 100);
    }
    case Node::Type::Bin: {
      // A left-leaning chain (a+b+c+...) is walked down its left side in a loop, so a long
      // sum costs no stack.
      std::vector<std::uint32_t> spine{index};
      std::uint32_t leftmost = n.a;
      while (e.at(leftmost).type == Node::Type::Bin) {
        spine.push_back(leftmost);
        leftmost = e.at(leftmost).a;
      }
      auto acc = eval(e, leftmost, sheet);
      if (!acc) return std::nullopt;
      V left = std::move(*acc).scalar();
      for (std::size_t i = spine.size(); i-- > 0;) {
        const Node& op = e.at(spine[i]);
        auto right = eval(e, op.b, sheet);
        if (!right) return std::nullopt;
        left = binary(op.text, left, std::move(*right).scalar());
        // Joined text is paid for, so doubling chains (B1=A1&A1, C1=B1&B1, ...) stop.
        if (left.is(V::Type::Text) && !charge(left.text.size())) return std::nullopt;
      }
      return left;
    }
    case Node::Type::Call:
      return call(e, n, sheet);
  }
  return std::nullopt;
}

void recalc(model::Workbook& workbook) {
  recalc_within(workbook, kRecalcSteps);
}

void recalc_within(model::Workbook& workbook, std::uint64_t steps) {
  std::vector<Key> keys;
  std::vector<std::pair<Key, V>> results;
  {
    Calc calc(workbook, steps);
    for (std::uint32_t s = 0; s < workbook.sheets.size(); ++s) {
      for (const auto& [at, c] : workbook.sheets[s].cells) {
        if (!c.formula) continue;
        const Key key{s, at.row, at.col};
        keys.push_back(key);
        if (auto expr = parse(*c.formula)) calc.formulas.emplace(key, std::move(*expr));
      }
    }
    if (calc.formulas.empty()) return;
    // Once the budget is spent the rest is left as stored. What was cached before is whole:
    // every outcome computed after the budget ran out is nothing, and nothing passes up.
    for (const auto& key : keys) {
      calc.compute(key);
      if (calc.exhausted()) break;
    }
    results.reserve(keys.size());
    for (const auto& key : keys) {
      auto hit = calc.cache.find(key);
      if (hit != calc.cache.end() && hit->second)
        results.emplace_back(key, std::move(*hit->second));
    }
  }  // the evaluation state is dropped before any value is written
  for (auto& [key, v] : results) {
    model::Cell& c = workbook.sheets[key.sheet].cells.at(model::CellKey{key.row, key.col});
    switch (v.type) {
      case V::Type::Num:
        c.value = model::CellValue::number(v.num);
        break;
      case V::Type::Text:
        c.value = model::CellValue::text(std::move(v.text));
        break;
      case V::Type::Bool:
        c.value = model::CellValue::boolean(v.num != 0);
        break;
      case V::Type::Err:
        c.value = model::CellValue::error(std::move(v.text));
        break;
      case V::Type::Blank:
        c.value = model::CellValue::number(0);
        break;
      case V::Type::List:
        break;  // scalar() never leaves a list
    }
  }
}

}  // namespace vok_files::formula
