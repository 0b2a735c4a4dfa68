// Workbooks for the tests, written as lists of cells: "A1" => "=SUM(B1:B3)" makes a formula
// cell, any other text goes through the same typing as an edit's value.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_files/formula/recalc.hpp"
#include "vok_files/model/apply.hpp"
#include "vok_files/model/content.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::testing {

using Cells = std::initializer_list<std::pair<const char*, vok_core::json::Value>>;

// The edits of an edit list written as JSON text (the test's own, known to read).
inline std::vector<model::Edit> edits(std::string_view json) {
  return *model::Edit::parse_all(vok_core::json::Value::parse(json));
}

inline void fill(model::Sheet& sheet, Cells cells) {
  for (const auto& [ref, value] : cells) {
    const auto at = *model::parse_ref(ref);
    auto cell = model::typed(value, model::Fmt::general());
    if (cell) sheet.cells[model::CellKey{at.first, at.second}] = std::move(*cell);
  }
}

inline model::Workbook book(Cells cells, const char* name = "Sheet1") {
  model::Workbook wb;
  wb.sheets.push_back(model::Sheet{});
  wb.sheets.back().name = name;
  fill(wb.sheets.back(), cells);
  return wb;
}

inline std::string shown(const model::Workbook& wb, const char* ref, std::size_t sheet = 0) {
  const auto at = *model::parse_ref(ref);
  const auto& cells = wb.sheets.at(sheet).cells;
  const auto it = cells.find(model::CellKey{at.first, at.second});
  return it == cells.end() ? "<none>" : it->second.display();
}

}  // namespace vok_files::testing
