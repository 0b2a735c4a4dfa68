// Files benchmarks: `files.search` over a project of 10,000 files beside `grep -rin` over the
// same tree, a search for a long query that almost matches everywhere, a one-cell edit of a
// 100,000-cell CSV file (read, edit, recalculate, write, save with the version checks), the
// recalculation of 100,000 formulas and one that spends the whole budget of steps. After the runs
// the search's ratio to grep is printed.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include "vok_core/json/value.hpp"
#include "vok_files/access.hpp"
#include "vok_files/formula/recalc.hpp"
#include "vok_files/tool/files.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"

namespace {

namespace fs = std::filesystem;
using Json = vok_core::json::Value;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

// 10,000 text files of about 2 KB in 100 folders; one file in 500 mentions the needle.
struct Project {
  vok_test::TempDir dir;
  fs::path root = dir / "project";
  Project() {
    std::string body;
    for (int line = 0; line < 40; ++line)
      body += "line " + std::to_string(line) + " of some ordinary project text here\n";
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = root / ("folder" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::ofstream out(folder / ("notes" + std::to_string(f) + ".txt"));
        out << body;
        if ((d * kFilesPerFolder + f) % 500 == 0) out << "the Quarterly Forecast is due\n";
      }
    }
  }
};

const Project& project() {
  static const Project p;
  return p;
}

class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<fs::path> path(std::string_view) const override { return std::nullopt; }
  vok_tools::Result<std::string> read(std::string_view) const override { return std::string(); }
};

void BM_FilesSearch(benchmark::State& state) {
  const Project& p = project();
  vok_files::tool::Files files;
  NoBlobs blobs;
  vok_os::sync::CancelToken cancel;
  const vok_tools::RunCtx ctx = vok_tools::RunCtx(blobs).with_workspace(p.root);
  std::size_t hits = 0;
  for (auto _ : state) {
    auto out = files.run("files.search", Json{{"query", "quarterly forecast"}}, ctx, cancel);
    if (!out) state.SkipWithError(out.error().message().c_str());
    hits = (*out->output)["hits"].size();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["files"] = kFolders * kFilesPerFolder;
}
BENCHMARK(BM_FilesSearch)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_GrepR(benchmark::State& state) {
  const Project& p = project();
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::FILE* null = std::freopen("/dev/null", "w", stdout);
      (void)null;
      ::execlp("grep", "grep", "-rin", "quarterly forecast", p.root.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}
BENCHMARK(BM_GrepR)->Unit(benchmark::kMillisecond)->Iterations(10);

// The search's worst case: a query of range(0) letters "a" and one "b" over a 4 MB text file
// and a CSV file of one 4 MB cell, both of the letter "a" alone, so the query's first letters
// match at every place of both files.
void BM_FilesSearchLongQuery(benchmark::State& state) {
  vok_test::TempDir dir;
  const fs::path root = dir / "project";
  fs::create_directories(root);
  for (const char* name : {"a.txt", "a.csv"})
    std::ofstream(root / name) << std::string(4000000, 'a');
  vok_files::tool::Files files;
  NoBlobs blobs;
  vok_os::sync::CancelToken cancel;
  const vok_tools::RunCtx ctx = vok_tools::RunCtx(blobs).with_workspace(root);
  const std::string query = std::string(static_cast<std::size_t>(state.range(0)), 'a') + "b";
  for (auto _ : state) {
    auto out = files.run("files.search", Json{{"query", query}}, ctx, cancel);
    if (!out || !(*out->output)["hits"].empty()) state.SkipWithError("the search found a hit");
  }
  state.counters["query"] = static_cast<double>(query.size());
}
BENCHMARK(BM_FilesSearchLongQuery)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A CSV file of 10,000 rows by 10 columns (100,000 cells).
struct Sheet {
  vok_test::TempDir dir;
  fs::path root = dir / "project";
  Sheet() {
    fs::create_directories(root);
    std::ofstream out(root / "data.csv");
    for (int r = 0; r < 10000; ++r) {
      for (int c = 0; c < 10; ++c)
        out << (c ? "," : "")
            << (c == 0 ? "item" + std::to_string(r) : std::to_string(r * 10 + c) + ".50");
      out << "\n";
    }
  }
};

void BM_CsvOneCellEdit(benchmark::State& state) {
  const Sheet sheet;
  int n = 0;
  for (auto _ : state) {
    const auto edits = *vok_files::model::Edit::parse_all(Json{{"cell", "C5000"}, {"value", ++n}});
    auto edited = vok_files::edit(sheet.root, "data.csv", edits, std::nullopt);
    if (!edited) state.SkipWithError(edited.error().message().c_str());
  }
  state.counters["cells"] = 100000;
}
BENCHMARK(BM_CsvOneCellEdit)->Unit(benchmark::kMillisecond)->Iterations(10);

// 100,000 formulas: B(i) = A(i)*2 + B(i-1), a chain down the sheet, and C(i) = SUM(A(i):B(i)).
void BM_Recalc100kFormulas(benchmark::State& state) {
  vok_files::model::Workbook book;
  book.sheets.emplace_back();
  book.sheets[0].name = "Sheet1";
  auto& cells = book.sheets[0].cells;
  for (std::uint32_t r = 0; r < 50000; ++r) {
    const std::string row = std::to_string(r + 1);
    cells[{r, 0}].value = vok_files::model::CellValue::number(r);
    cells[{r, 1}].formula = r == 0 ? "A1*2" : "A" + row + "*2+B" + std::to_string(r);
    cells[{r, 2}].formula = "SUM(A" + row + ":B" + row + ")";
  }
  for (auto _ : state) {
    vok_files::model::Workbook copy = book;
    vok_files::formula::recalc(copy);
    if (copy.sheets[0].cells[{49999, 2}].value.type() != vok_files::model::CellValue::Type::Number)
      state.SkipWithError("the recalculation did not compute every formula");
    benchmark::DoNotOptimize(copy);
  }
  state.counters["formulas"] = 100000;
}
BENCHMARK(BM_Recalc100kFormulas)->Unit(benchmark::kMillisecond)->Iterations(5);

// The most a sheet can cost: 5,000 formulas that each sum a column of 5,000 stored numbers
// need 25 million steps, so the recalculation spends its whole budget of 20 million and the
// formulas left keep their stored values.
void BM_RecalcSpendsItsWholeBudget(benchmark::State& state) {
  vok_files::model::Workbook book;
  book.sheets.emplace_back();
  auto& cells = book.sheets[0].cells;
  for (std::uint32_t r = 0; r < 5000; ++r) {
    cells[{r, 0}].value = vok_files::model::CellValue::number(r);
    cells[{r, 1}].formula = "SUM(A1:A5000)";
  }
  for (auto _ : state) {
    vok_files::model::Workbook copy = book;
    vok_files::formula::recalc(copy);
    if (copy.sheets[0].cells[{4999, 1}].value.type() != vok_files::model::CellValue::Type::Empty)
      state.SkipWithError("the recalculation did not stop at its budget");
    benchmark::DoNotOptimize(copy);
  }
  state.counters["steps"] = static_cast<double>(vok_files::formula::kRecalcSteps);
}
BENCHMARK(BM_RecalcSpendsItsWholeBudget)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vok_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("files.search / grep -rin", "BM_FilesSearch/iterations:10",
                 "BM_GrepR/iterations:10");
  benchmark::Shutdown();
  return 0;
}
