// Folder snapshot benchmarks.
//
// A tree of 19,900 files of 200 bytes in 100 folders (20,000 entries, the walk's cap) is
// snapshotted with `Before::take` (walk and copies) and compared with `Before::changed`
// (walk and comparison, nothing changed), side by side with a plain nftw walk that stats
// every entry of the same tree and with the snapshot's walk alone. After the runs the
// ratios to the plain walk are printed.
#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "vok_runtime/folder/snapshot.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_runtime::folder::Before;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 199;

struct Tree {
  vok_test::TempDir root;
  fs::path tree = root / "project";
  fs::path copies = root / "before";

  Tree() {
    const std::string body(200, 'x');
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = tree / ("folder" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::FILE* out = std::fopen((folder / ("file" + std::to_string(f) + ".txt")).c_str(), "w");
        if (!out || std::fwrite(body.data(), 1, body.size(), out) != body.size()) std::abort();
        std::fclose(out);
      }
    }
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

std::uint64_t stat_bytes = 0;

int visit(const char*, const struct stat* st, int, struct FTW*) {
  stat_bytes += static_cast<std::uint64_t>(st->st_size);
  return 0;
}

void BM_NftwStat(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    stat_bytes = 0;
    if (::nftw(t.tree.c_str(), visit, 64, FTW_PHYS) != 0) state.SkipWithError("nftw failed");
    benchmark::DoNotOptimize(stat_bytes);
  }
}
BENCHMARK(BM_NftwStat)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SnapshotWalk(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    auto files = vok_runtime::folder::files(t.tree);
    if (files.size() != kFolders * kFilesPerFolder) state.SkipWithError("walk missed files");
    benchmark::DoNotOptimize(files.data());
  }
}
BENCHMARK(BM_SnapshotWalk)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TakeAndChanged(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    const Before before = Before::take(t.tree, t.copies);
    if (before.copied.size() != kFolders * kFilesPerFolder) state.SkipWithError("copies missing");
    auto kept = before.changed(t.tree);
    if (!kept.changed.empty()) state.SkipWithError("unchanged tree reported changes");
    benchmark::DoNotOptimize(kept.changed.data());
  }
}
BENCHMARK(BM_TakeAndChanged)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time per iteration, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration)
        real_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    auto base = real_.find("BM_NftwStat");
    if (base == real_.end() || base->second <= 0) return;
    for (const char* name : {"BM_SnapshotWalk", "BM_TakeAndChanged"})
      if (auto it = real_.find(name); it != real_.end())
        std::printf("%s / BM_NftwStat: %.2f\n", name, it->second / base->second);
  }

 private:
  std::map<std::string, double> real_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
