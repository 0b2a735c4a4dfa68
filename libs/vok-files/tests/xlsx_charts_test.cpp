// Reading charts: the kind, title and series of a chart part, numbers from the cells a
// reference names or from the part's cache, the reduction of long series, the warnings of
// charts that cannot be followed, and references to cells.
#include <gtest/gtest.h>

#include "vok_files/format/xlsx.hpp"
#include "vok_files/format/xlsx/charts.hpp"
#include "xlsx_fixture.hpp"

namespace vok_files::format::xlsx {
namespace {

using model::ChartKind;
using testing::kRel;
using testing::workbook_package;
using testing::worksheet;

constexpr std::string_view kChartNs = "http://schemas.openxmlformats.org/drawingml/2006/chart";

std::string rels(std::string_view body) {
  return fmt::format(
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">{}"
      "</Relationships>",
      body);
}

std::string rel(std::string_view id, std::string_view type, std::string_view target) {
  return fmt::format("<Relationship Id=\"{}\" Type=\"{}/{}\" Target=\"{}\"/>", id, kRel, type,
                     target);
}

// A workbook whose Sheet1 holds `rows` and shows, through one drawing, a chart part per entry
// of `charts` (the inside of its c:plotArea, or the whole part when it begins with "<?").
package::Package charted(std::string_view rows, const std::vector<std::string>& charts,
                         std::string_view more_drawings = "") {
  auto p = workbook_package(
      {{"Sheet1", worksheet(rows, "", fmt::format("<drawing r:id=\"rId1\"/>{}", more_drawings))}});
  p.set("xl/worksheets/_rels/sheet1.xml.rels",
        rels(rel("rId1", "drawing", "../drawings/drawing1.xml")));
  std::string anchors, drawing_rels;
  for (std::size_t i = 0; i < charts.size(); ++i) {
    anchors += fmt::format("<xdr:graphicFrame><c:chart r:id=\"rId{}\"/></xdr:graphicFrame>", i + 1);
    drawing_rels +=
        rel(fmt::format("rId{}", i + 1), "chart", fmt::format("../charts/chart{}.xml", i + 1));
    const std::string part =
        charts[i].starts_with("<?")
            ? charts[i]
            : fmt::format(
                  "<?xml version=\"1.0\"?><c:chartSpace xmlns:c=\"{}\"><c:chart>"
                  "<c:plotArea>{}</c:plotArea></c:chart></c:chartSpace>",
                  kChartNs, charts[i]);
    p.set(fmt::format("xl/charts/chart{}.xml", i + 1), part);
  }
  p.set("xl/drawings/drawing1.xml",
        fmt::format("<xdr:wsDr xmlns:xdr=\"d\" xmlns:c=\"{}\" xmlns:r=\"{}\">{}</xdr:wsDr>",
                    kChartNs, kRel, anchors));
  p.set("xl/drawings/_rels/drawing1.xml.rels", rels(drawing_rels));
  return p;
}

model::Workbook model_of(package::Package p, bool full = false) {
  auto book = Book::read(std::move(p), full);
  EXPECT_TRUE(book) << book.error();
  return book ? std::move(*book).into_model() : model::Workbook{};
}

// A series element with a name, and the given sources inside it.
std::string ser(std::string_view name, std::string_view sources) {
  return fmt::format("<c:ser><c:idx val=\"0\"/>{}{}</c:ser>",
                     name.empty() ? std::string() : fmt::format("<c:tx><c:v>{}</c:v></c:tx>", name),
                     sources);
}

// A numbers source: a reference and its cached points.
std::string num_ref(std::string_view element, std::string_view f,
                    const std::vector<std::string>& cached) {
  std::string points;
  for (std::size_t i = 0; i < cached.size(); ++i)
    points += fmt::format("<c:pt idx=\"{}\"><c:v>{}</c:v></c:pt>", i, cached[i]);
  return fmt::format(
      "<c:{0}><c:numRef><c:f>{1}</c:f><c:numCache>{2}</c:numCache></c:numRef>"
      "</c:{0}>",
      element, f, points);
}

TEST(XlsxCharts, Kinds) {
  const std::string one = ser("S", num_ref("val", "", {"1"}));
  const struct {
    std::string plot;
    ChartKind kind;
  } cases[] = {
      {"<c:barChart>" + one + "</c:barChart>", ChartKind::Column},
      {"<c:barChart><c:barDir val=\"bar\"/>" + one + "</c:barChart>", ChartKind::Bar},
      {"<c:barChart><c:barDir val=\"col\"/>" + one + "</c:barChart>", ChartKind::Column},
      {"<c:barChart>" + one + "</c:barChart><c:lineChart>" + one + "</c:lineChart>",
       ChartKind::Unsupported},
      {"<c:lineChart>" + one + "</c:lineChart><c:lineChart>" + one + "</c:lineChart>",
       ChartKind::Line},
      {"<c:bar3DChart>" + one + "</c:bar3DChart>", ChartKind::Unsupported},
      {"<c:areaChart>" + one + "</c:areaChart>", ChartKind::Area},
      {"<c:pieChart>" + one + "</c:pieChart>", ChartKind::Pie},
      {"<c:doughnutChart>" + one + "</c:doughnutChart>", ChartKind::Doughnut},
      {"<c:scatterChart>" + one + "</c:scatterChart>", ChartKind::Scatter},
      {"<c:radarChart>" + one + "</c:radarChart>", ChartKind::Unsupported},
  };
  for (const auto& c : cases) {
    const auto wb = model_of(charted("", {c.plot}));
    ASSERT_EQ(wb.charts.size(), 1u) << c.plot;
    EXPECT_EQ(wb.charts[0].kind, c.kind) << c.plot;
    EXPECT_EQ(wb.charts[0].sheet, "Sheet1");
  }
}

TEST(XlsxCharts, TitlesNamesAndPoints) {
  const std::string part = fmt::format(
      "<?xml version=\"1.0\"?><c:chartSpace xmlns:c=\"{}\"><c:chart><c:title><c:tx><c:strRef>"
      "<c:f>Sheet1!$A$1</c:f><c:strCache><c:pt idx=\"0\"><c:v> Sales  </c:v></c:pt></c:strCache>"
      "</c:strRef></c:tx></c:title><c:plotArea><c:lineChart>{}{}</c:lineChart></c:plotArea>"
      "</c:chart></c:chartSpace>",
      kChartNs,
      // Points out of order, one without idx (it takes the count gathered so far: 2).
      ser("",
          "<c:cat><c:strLit><c:pt idx=\"2\"><c:v>c</c:v></c:pt><c:pt idx=\"0\"><c:v>a</c:v>"
          "</c:pt><c:pt idx=\"1\"><c:v>b</c:v></c:pt></c:strLit></c:cat><c:val><c:numLit>"
          "<c:pt idx=\"1\"><c:v>20</c:v></c:pt><c:pt idx=\"0\"><c:v>10</c:v></c:pt>"
          "<c:pt><c:v>30</c:v></c:pt><c:pt idx=\"3\"><c:v>n/a</c:v></c:pt></c:numLit>"
          "</c:val><c:xVal><c:numLit><c:pt idx=\"0\"><c:v>5</c:v></c:pt></c:numLit></c:xVal>"),
      ser("Second", num_ref("val", "", {"1"})));
  const auto wb = model_of(charted("", {part}));
  ASSERT_EQ(wb.charts.size(), 1u);
  const auto& chart = wb.charts[0];
  EXPECT_EQ(chart.title, "Sales");
  ASSERT_EQ(chart.series.size(), 2u);
  EXPECT_EQ(chart.series[0].name, "Series 1");
  EXPECT_EQ(chart.series[0].categories, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(chart.series[0].values, (std::vector<double>{10, 20, 30}));  // n/a left out
  EXPECT_TRUE(chart.series[0].x_values.empty());  // a line chart has no x values
  EXPECT_EQ(chart.series[1].name, "Second");
  EXPECT_FALSE(chart.sampled);

  // Without a title the chart is "Chart"; a part without series gives a chart of none.
  const auto bare = model_of(charted("", {"<c:pieChart/>"}));
  ASSERT_EQ(bare.charts.size(), 1u);
  EXPECT_EQ(bare.charts[0].title, "Chart");
  EXPECT_TRUE(bare.charts[0].series.empty());
}

TEST(XlsxCharts, NumbersFromCellsOrFromTheCache) {
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c><c r=\"B1\"><v>1</v></c>"
      "<c r=\"C1\"><f>B1*10</f><v>0</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>y</t></is></c><c r=\"B2\"><v>2</v></c>"
      "<c r=\"C2\"><f>B2*10</f><v>0</v></c></row>";
  const auto plot =
      fmt::format("<c:barChart>{}{}</c:barChart>",
                  // From the cells, recalculated (C1 and C2 cache 0); categories from cells too.
                  ser("Cells",
                      "<c:cat><c:strRef><c:f>Sheet1!$A$1:$A$2</c:f><c:strCache><c:pt idx=\"0\">"
                      "<c:v>old</c:v></c:pt></c:strCache></c:strRef></c:cat>" +
                          num_ref("val", "Sheet1!$C$1:$C$2", {"7", "8"})),
                  // One cell of the range is missing (B3): the cached numbers.
                  ser("Cache", num_ref("val", "Sheet1!$B$1:$B$3", {"7", "8", "9"})));
  const auto wb = model_of(charted(rows, {plot}));
  ASSERT_EQ(wb.charts.size(), 1u);
  ASSERT_EQ(wb.charts[0].series.size(), 2u);
  EXPECT_EQ(wb.charts[0].series[0].values, (std::vector<double>{10, 20}));
  EXPECT_EQ(wb.charts[0].series[0].categories, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(wb.charts[0].series[1].values, (std::vector<double>{7, 8, 9}));

  // A scatter series: values from yVal, x values from xVal.
  const auto scatter = model_of(charted(
      rows, {"<c:scatterChart>" +
             ser("XY", num_ref("xVal", "Sheet1!$B$1:$B$2", {}) +
                           num_ref("yVal", "Sheet1!$C$1:$C$2", {}) + num_ref("val", "", {"99"})) +
             "</c:scatterChart>"}));
  ASSERT_EQ(scatter.charts.size(), 1u);
  EXPECT_EQ(scatter.charts[0].series.at(0).values, (std::vector<double>{10, 20}));
  EXPECT_EQ(scatter.charts[0].series.at(0).x_values, (std::vector<double>{1, 2}));
}

TEST(XlsxCharts, ChartsThatCannotBeFollowedWarn) {
  // The second drawing names a relationship the sheet lacks; the first is still read. A second
  // chart of the drawing names a part that is missing.
  auto p = charted("", {"<c:lineChart/>", "<c:lineChart/>"}, "<drawing r:id=\"rId9\"/>");
  p.remove("xl/charts/chart2.xml");
  const auto wb = model_of(std::move(p));
  EXPECT_EQ(wb.charts.size(), 1u);
  EXPECT_EQ(wb.chart_warnings, (std::vector<std::string>{"A chart on Sheet1 is unavailable",
                                                         "A chart on Sheet1 is unavailable"}));
  // A full read (an edit) moves the worksheet's text out of the package: charts still read.
  EXPECT_EQ(model_of(charted("", {"<c:lineChart/>"}), true).charts.size(), 1u);
}

TEST(XlsxCharts, Referred) {
  model::Sheet sheet;
  sheet.name = "My 'Q1' Sheet";
  for (std::uint32_t r = 0; r < 2; ++r)
    for (std::uint32_t c = 0; c < 2; ++c)
      sheet.cells[{r, c}].value = model::CellValue::number(r * 10 + c);
  const std::vector<model::Sheet> sheets{sheet};
  for (const std::string_view ref : {" ='My ''Q1'' Sheet'!A1:B2", "'my ''q1'' SHEET'!$A$1:$B$2"}) {
    const auto cells = referred(ref, sheets);
    ASSERT_TRUE(cells) << ref;
    std::vector<double> got;
    for (const model::Cell* c : *cells) got.push_back(c->value.as_number());
    EXPECT_EQ(got, (std::vector<double>{0, 1, 10, 11})) << ref;
  }
  EXPECT_FALSE(referred("'My ''Q1'' Sheet'!A1:B3", sheets));  // B3 is missing
  EXPECT_FALSE(referred("Other!A1", sheets));
  EXPECT_FALSE(referred("A1:B2", sheets));
  EXPECT_FALSE(referred("'My ''Q1'' Sheet'!nope", sheets));
  auto cut = sheets;
  cut[0].unread_rows = 1;  // a sheet read in part
  EXPECT_FALSE(referred("'My ''Q1'' Sheet'!A1", cut));
}

TEST(XlsxCharts, LongSeriesAreReduced) {
  model::ChartSeries whole;
  for (int i = 0; i < 1000; ++i) whole.values.push_back(i);
  EXPECT_FALSE(sample_series(whole));
  EXPECT_EQ(whole.values.size(), 1000u);

  model::ChartSeries series;
  for (int i = 0; i < 1001; ++i) {
    series.values.push_back(i % 7 == 3 ? -i : i);
    series.categories.push_back(std::to_string(i));
  }
  series.x_values = {1, 2, 3};
  EXPECT_TRUE(sample_series(series));
  EXPECT_LE(series.values.size(), 1000u);
  ASSERT_EQ(series.categories.size(), series.values.size());
  // The kept positions select the categories too: each value is its position's.
  for (std::size_t k = 0; k < series.values.size(); ++k) {
    const int i = std::stoi(series.categories[k]);
    EXPECT_EQ(series.values[k], i % 7 == 3 ? -i : i);
  }
  EXPECT_LE(series.x_values.size(), 3u);  // positions beyond a shorter list are skipped

  // Through a chart: the sampled flag.
  std::vector<std::string> points;
  for (int i = 0; i < 1001; ++i) points.push_back(std::to_string(i));
  const auto wb = model_of(
      charted("", {"<c:lineChart>" + ser("S", num_ref("val", "", points)) + "</c:lineChart>"}));
  ASSERT_EQ(wb.charts.size(), 1u);
  EXPECT_TRUE(wb.charts[0].sampled);
  EXPECT_LE(wb.charts[0].series.at(0).values.size(), 1000u);
}

TEST(XlsxCharts, ReferencesReadABoundedNumberOfCells) {
  // Many series over one range of 1,000 cells: the first series read the cells, those past
  // the workbook's budget the cached value, so the cost is the parts' size, not their product.
  constexpr std::size_t kRows = 1000;
  std::string rows;
  for (std::size_t r = 1; r <= kRows; ++r)
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c></row>", r);
  const std::size_t series = kChartCells / kRows + 1;
  std::string plot = "<c:lineChart>";
  const std::string one = ser("S", num_ref("val", fmt::format("Sheet1!$A$1:$A${}", kRows), {"-1"}));
  for (std::size_t i = 0; i < series; ++i) plot += one;
  plot += "</c:lineChart>";
  const auto wb = model_of(charted(rows, {plot}));
  ASSERT_EQ(wb.charts.size(), 1u);
  const auto& got = wb.charts[0].series;
  ASSERT_EQ(got.size(), series);
  EXPECT_EQ(got.front().values.size(), kRows);
  EXPECT_EQ(got.front().values.back(), double(kRows));
  EXPECT_EQ(got.back().values, std::vector<double>{-1});

  // The budget is spent before a range is walked, also when a cell of it is missing.
  model::Sheet sheet;
  sheet.name = "S";
  sheet.cells[{0, 0}].value = model::CellValue::number(1);
  const std::vector<model::Sheet> sheets{sheet};
  std::size_t left = 12;
  EXPECT_FALSE(referred("S!A1:A10", sheets, &left));  // A2 is missing: 1 sheet and 10 cells
  EXPECT_EQ(left, 1u);
  EXPECT_FALSE(referred("S!A1", sheets, &left));  // 2 more than is left
  left = 2;
  ASSERT_TRUE(referred("S!A1", sheets, &left));
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace vok_files::format::xlsx
