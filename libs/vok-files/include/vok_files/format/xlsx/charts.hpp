// The charts of a workbook, read only: every chart a worksheet shows through a drawing becomes
// a model Chart with its kind, title and series, so the viewer can draw it and the agent can
// read it. Series take their numbers from the model's own cells when their references point
// at cells that were read (after recalculation), else from the values the chart part caches;
// a series longer than 1,000 points is reduced to the smallest and largest value of each of
// 500 buckets. A chart that cannot be followed leaves the warning "A chart on {sheet} is
// unavailable" instead; nothing here fails the workbook.
//
// The references of one workbook's charts look at most at kChartCells cells and sheets in
// all: past that a reference reads as not found and its series takes the part's cached
// values, so a chart part of many series over a large range (or a workbook of many sheets)
// costs what the parts hold, not their product.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_files/model/content.hpp"

namespace vok_files::format::xlsx {

struct Book;

inline constexpr std::size_t kChartCells = 2'000'000;

// The charts and warnings of a book; `sheets[i]` is the model sheet of `book.parts[i]`.
std::pair<std::vector<model::Chart>, std::vector<std::string>> read_charts(
    const Book& book, const std::vector<model::Sheet>& sheets);

// The cells a reference such as Sheet1!$B$2:$B$9 points at, row by row; none when the sheet
// (ASCII case folded) or the range is not found, the sheet was not read whole, or a cell of the
// range is missing. With `left`, the sheets compared and the cells of the range are spent
// from it before they are looked at, and a reference that needs more than it holds is none.
std::optional<std::vector<const model::Cell*>> referred(std::string_view reference,
                                                        const std::vector<model::Sheet>& sheets,
                                                        std::size_t* left = nullptr);

// Reduces a series of more than 1,000 values; true when it did.
bool sample_series(model::ChartSeries& series);

}  // namespace vok_files::format::xlsx
