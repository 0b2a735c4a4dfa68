// Office file benchmarks, each beside the program people compare it with, in the same run:
//
//   - opening a workbook of 100,000 cells (written by openpyxl) through file access for the
//     viewer and the model, beside openpyxl.load_workbook of the same file (the time is the
//     script's own, without the interpreter's start);
//   - a one-cell edit and save of a 10 MiB workbook through file access (read, edit,
//     recalculate, write, read back, save with the version checks), checking that every
//     other part of the package kept its bytes;
//   - reading a 300-page PDF (the text through the sandboxed reader program), beside
//     pdftotext of the same file (the time of the whole program, as a person runs it).
//
// After the runs the ratios are printed. Run from a "default" preset build; the PDF reader
// program is found in the build folder of the files component.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pdf_fixture.hpp"
#include "ratio_reporter.hpp"
#include "vok_core/json/value.hpp"
#include "vok_files/access.hpp"
#include "vok_files/format/pdf.hpp"
#include "vok_files/format/xlsx.hpp"
#include "vok_files/model/edit.hpp"
#include "vok_files/package/package.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = vok_core::json::Value;

// The output of a program and the seconds it ran, or a negative time when it failed.
std::pair<std::string, double> run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return {{}, -1};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  char buf[4096];
  for (ssize_t got; (got = ::read(out[0], buf, sizeof buf)) > 0;)
    printed.append(buf, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {printed, -1};
  return {printed, seconds};
}

constexpr const char* kMakeWorkbook = R"(import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
ws.append(["id", "name", "price", "count", "city", "ratio", "code", "flag", "score", "total"])
for r in range(2, 10002):
    ws.append([r, "item %d" % r, r % 1000 + 0.25, r * 7 % 997, "Town%d" % (r % 50), (r % 89) / 100,
               "C%d" % (r % 4096), r % 2 == 0, r * 3 % 101, "=C%d*D%d" % (r, r)])
wb.save(sys.argv[1])
)";

constexpr const char* kLoadWorkbook = R"(import sys, time, openpyxl
start = time.perf_counter()
wb = openpyxl.load_workbook(sys.argv[1])
n = sum(1 for row in wb.active.iter_rows() for c in row if c.value is not None)
print(time.perf_counter() - start)
)";

struct Project {
  vok_test::TempDir dir;
  fs::path root = dir / "project";
  Project() { fs::create_directories(root); }
};

// A workbook of 100,010 cells (10,001 rows of 10), written by openpyxl.
struct HundredThousand : Project {
  HundredThousand() {
    if (run({"/usr/bin/python3", "-c", kMakeWorkbook, (root / "cells.xlsx").string()}).second < 0)
      std::fprintf(stderr, "openpyxl could not write the workbook\n");
  }
};

const Project& hundred_thousand() {
  static const HundredThousand p;
  return p;
}

void BM_VokOpenWorkbook100kCells(benchmark::State& state) {
  const Project& p = hundred_thousand();
  for (auto _ : state) {
    auto opened = vok_files::open(p.root, "cells.xlsx");
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(opened);
  }
  state.counters["cells"] = 100010;
}
BENCHMARK(BM_VokOpenWorkbook100kCells)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenpyxlLoadWorkbook100kCells(benchmark::State& state) {
  const Project& p = hundred_thousand();
  for (auto _ : state) {
    const auto [printed, wall] =
        run({"/usr/bin/python3", "-c", kLoadWorkbook, (p.root / "cells.xlsx").string()});
    if (wall < 0) {
      state.SkipWithError("openpyxl could not load the workbook");
      break;
    }
    state.SetIterationTime(std::stod(printed));
  }
}
BENCHMARK(BM_OpenpyxlLoadWorkbook100kCells)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

// A workbook of about 10 MiB: a sheet of numbers, texts and formulas, a second small sheet,
// and a picture part, written by the xlsx format.
struct BigWorkbook : Project {
  std::uint32_t rows = 0;
  BigWorkbook() {
    vok_files::model::Workbook wb;
    wb.sheets.resize(2);
    wb.sheets[0].name = "Data";
    wb.sheets[1].name = "Notes";
    wb.sheets[1].cells[{0, 0}].value = vok_files::model::CellValue::text("keep me");
    auto& cells = wb.sheets[0].cells;
    rows = 220000;
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < 6; ++c)
        cells[{r, c}].value =
            vok_files::model::CellValue::number(r * 31.0 + c * 0.5 + (r % 7) / 8.0);
      cells[{r, 6}].value =
          vok_files::model::CellValue::text(fmt::format("entry {} of the ledger", r));
      cells[{r, 7}].formula = fmt::format("A{0}+B{0}", r + 1);
    }
    const auto bytes = *vok_files::format::xlsx::Xlsx().create(vok_files::model::Content(wb));
    auto package = *vok_files::package::Package::read(bytes);
    std::string picture(1u << 20, '\0');
    for (std::size_t i = 0; i < picture.size(); ++i)
      picture[i] = static_cast<char>((i * 2654435761u) >> 13);
    package.set("xl/media/image1.png", picture);
    std::ofstream(root / "big.xlsx", std::ios::binary) << *package.write();
  }
};

const BigWorkbook& big() {
  static const BigWorkbook b;
  return b;
}

void BM_VokEditOneCell10MiB(benchmark::State& state) {
  const BigWorkbook& b = big();
  const fs::path file = b.root / "big.xlsx";
  int n = 0;
  bool kept = true;
  for (auto _ : state) {
    state.PauseTiming();
    const auto before = *vok_files::package::Package::read(vok_test::read_file(file));
    const auto edits = *vok_files::model::Edit::parse_all(Json{{"cell", "B2"}, {"value", ++n}});
    state.ResumeTiming();
    auto edited = vok_files::edit(b.root, "big.xlsx", edits, std::nullopt);
    state.PauseTiming();
    if (!edited) {
      state.SkipWithError(edited.error().message().c_str());
      break;
    }
    const auto after = *vok_files::package::Package::read(vok_test::read_file(file));
    for (const auto& part : before.parts) {
      if (part.name == "xl/worksheets/sheet1.xml" || part.name == "xl/workbook.xml") continue;
      for (const auto& now : after.parts)
        if (now.name == part.name && now.content != part.content) kept = false;
    }
    state.ResumeTiming();
  }
  if (!kept) state.SkipWithError("a part the edit did not need to change changed");
  state.counters["MiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
  state.counters["cells"] = static_cast<double>(b.rows) * 8;
}
BENCHMARK(BM_VokEditOneCell10MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

struct Paper : Project {
  std::string bytes;
  Paper() {
    std::vector<std::vector<std::string>> pages;
    for (int p = 0; p < 300; ++p) {
      std::vector<std::string> lines = {fmt::format("Chapter {} of the report", p + 1), ""};
      for (int l = 0; l < 40; ++l) {
        lines.push_back(
            fmt::format("Line {} of page {}: the figures of the quarter and what they mean", l, p));
        if (l % 8 == 7) lines.push_back("");
      }
      pages.push_back(std::move(lines));
    }
    bytes = vok_files::testing::make_pdf(pages);
    std::ofstream(root / "paper.pdf", std::ios::binary) << bytes;
  }
};

const Paper& paper() {
  static const Paper p;
  return p;
}

void BM_VokReadPdf300Pages(benchmark::State& state) {
  const Paper& p = paper();
  for (auto _ : state) {
    auto opened = vok_files::open(p.root, "paper.pdf");
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_VokReadPdf300Pages)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Pdftotext300Pages(benchmark::State& state) {
  const Paper& p = paper();
  for (auto _ : state) {
    const auto [text, seconds] = run({"/usr/bin/pdftotext", (p.root / "paper.pdf").string(), "-"});
    if (seconds < 0) {
      state.SkipWithError("pdftotext failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_Pdftotext300Pages)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (auto helper = vok_test::find_upwards("libs/vok-files/vok-pdf-text"))
    vok_files::format::pdf::use_helper(*helper);
  benchmark::Initialize(&argc, argv);
  vok_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("Workbook of 100,000 cells, VOK open / openpyxl.load_workbook",
                 "BM_VokOpenWorkbook100kCells/iterations:5",
                 "BM_OpenpyxlLoadWorkbook100kCells/iterations:5/manual_time");
  reporter.ratio("300-page PDF, VOK read / pdftotext", "BM_VokReadPdf300Pages/iterations:5",
                 "BM_Pdftotext300Pages/iterations:5/manual_time");
  benchmark::Shutdown();
  return 0;
}
