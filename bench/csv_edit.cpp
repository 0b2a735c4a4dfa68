// CSV benchmarks: a one-cell edit of a 24 MiB CSV file through file access (read, edit,
// recalculate, write, save with the version checks) beside Python's csv module doing the
// same read and rewrite (csv.reader into rows, one cell set, csv.writer to a synced
// temporary file renamed over the original; the time is the script's own, without the
// interpreter's start); opening the same file for display; reading the 340-byte CSV of
// twenty =SUM(A1:J100000) cells; and refusing the edit of XFD1048576 on an 8-byte file,
// with the process's peak resident memory after it. Run the refusal alone
// (--benchmark_filter=FarCell) for the peak of that refusal. After the runs the edit's ratio
// to Python's is printed.
#include <sys/resource.h>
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
#include "vok_files/format/csv.hpp"
#include "vok_files/model/edit.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = vok_core::json::Value;

constexpr std::size_t kBytes = 24u << 20;

// A CSV file of 24 MiB: ten columns of names, numbers, dates and now and then a quoted text
// holding a comma.
struct BigCsv {
  vok_test::TempDir dir;
  fs::path root = dir / "project";
  fs::path file = root / "data.csv";
  std::size_t rows = 0;
  BigCsv() {
    fs::create_directories(root);
    std::string text = "id,name,price,count,date,city,note,code,ratio,flag\n";
    while (text.size() < kBytes) {
      const std::string r = std::to_string(rows);
      text += r + ",item " + r + "," + std::to_string(rows % 1000) + ".25," +
              std::to_string(rows * 7 % 997) + ",2024-0" + std::to_string(rows % 9 + 1) + "-1" +
              std::to_string(rows % 10) + ",Town" + std::to_string(rows % 50) + "," +
              (rows % 10 == 0 ? "\"big, heavy\"" : "plain") + ",C" + std::to_string(rows % 4096) +
              ",0." + std::to_string(rows % 89) + "," + (rows % 2 ? "yes" : "no") + "\n";
      ++rows;
    }
    std::ofstream(file, std::ios::binary) << text;
  }
};

const BigCsv& big() {
  static const BigCsv csv;
  return csv;
}

void BM_VokCsvEdit24MiB(benchmark::State& state) {
  const BigCsv& csv = big();
  int n = 0;
  for (auto _ : state) {
    const auto edits =
        *vok_files::model::Edit::parse_all(Json{{"cell", "C150000"}, {"value", ++n}});
    auto edited = vok_files::edit(csv.root, "data.csv", edits, std::nullopt);
    if (!edited) state.SkipWithError(edited.error().message().c_str());
  }
  state.counters["MiB"] = static_cast<double>(fs::file_size(csv.file)) / (1 << 20);
}
BENCHMARK(BM_VokCsvEdit24MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr const char* kPythonEdit = R"(import csv, os, sys, time
path, row, col, value = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
start = time.perf_counter()
with open(path, newline='') as f:
    rows = list(csv.reader(f))
rows[row][col] = value
tmp = path + '.tmp'
with open(tmp, 'w', newline='') as f:
    csv.writer(f, lineterminator='\n').writerows(rows)
    f.flush()
    os.fsync(f.fileno())
os.replace(tmp, path)
print(time.perf_counter() - start)
)";

// The seconds Python's own timing printed, or a negative number when it failed.
double python_edit(const fs::path& file, int value) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const std::string v = std::to_string(value);
    ::execl("/usr/bin/python3", "python3", "-I", "-c", kPythonEdit, file.c_str(), "149999", "2",
            v.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  char buf[256];
  for (ssize_t got; (got = ::read(out[0], buf, sizeof buf)) > 0;)
    printed.append(buf, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || printed.empty()) return -1;
  return std::stod(printed);
}

void BM_PythonCsvEdit24MiB(benchmark::State& state) {
  const BigCsv& csv = big();
  int n = 0;
  for (auto _ : state) {
    const double seconds = python_edit(csv.file, ++n);
    if (seconds < 0) {
      state.SkipWithError("python3 could not edit the file");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PythonCsvEdit24MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_VokCsvOpen24MiB(benchmark::State& state) {
  const BigCsv& csv = big();
  for (auto _ : state) {
    auto opened = vok_files::open(csv.root, "data.csv");
    if (!opened) state.SkipWithError(opened.error().message().c_str());
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_VokCsvOpen24MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Twenty cells of =SUM(A1:J100000): 340 bytes whose ranges span 20 million addresses.
void BM_Read340ByteRangeCsv(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "=SUM(A1:J100000)\n";
  for (auto _ : state) {
    auto read = vok_files::format::csv::Csv().read(text);
    if (!read) state.SkipWithError(read.error().message().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Read340ByteRangeCsv)->Unit(benchmark::kMicrosecond);

void BM_FarCellRefusal(benchmark::State& state) {
  const auto edits = *vok_files::model::Edit::parse_all(Json{{"cell", "XFD1048576"}, {"value", 1}});
  for (auto _ : state) {
    auto refused = vok_files::format::csv::Csv().edit("a,b\n1,2\n", edits);
    if (refused) state.SkipWithError("the far cell was written");
    benchmark::DoNotOptimize(refused);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_FarCellRefusal)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vok_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("CSV one-cell edit, VOK / Python csv", "BM_VokCsvEdit24MiB/iterations:5",
                 "BM_PythonCsvEdit24MiB/iterations:5/manual_time");
  benchmark::Shutdown();
  return 0;
}
