// Contained code runs: what the sandbox adds to a trivial program. The same program (/bin/true
// and the computer's Python printing one line) is run bare through the subprocess runner and
// contained through the code-run tool (run folder, project snapshot, bubblewrap with its
// namespaces and limits, finish). The difference is the containment's overhead (target: at
// most 50 ms added). Skipped where bubblewrap does not work.
#include <benchmark/benchmark.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_exec/exec.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/run_ctx.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace {

using vok_os::sync::CancelToken;

// Stands in for a real interpreter: the launch is fixed at construction and `ready` hands out a
// copy of it, so finding or preparing an interpreter adds nothing to the contained time.
class Interp final : public vok_exec::Runtime {
 public:
  Interp(std::string program, std::vector<std::string> args, std::string file)
      : launch_{.program = std::move(program),
                .args = std::move(args),
                .env = {},
                .readable = {},
                .seeds = {},
                .file = std::move(file)} {}
  std::string name() const override { return "interp"; }
  std::string says() const override { return "an interpreter"; }
  std::optional<std::string> available() const override { return std::nullopt; }
  vok_exec::Result<vok_exec::Launch> ready(const CancelToken&) override { return launch_; }
  std::vector<vok_exec::Skill> skills() const override { return {}; }

 private:
  vok_exec::Launch launch_;
};

// Answers that no id has a path or content; the benchmarked programs use no stored blobs.
struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

// The baseline: the program starts directly in a temporary folder with a small fixed environment.
// The spec is rebuilt in each iteration, so its small cost is part of the measured time.
void bare(benchmark::State& state, std::string program, std::vector<std::string> args) {
  vok_test::TempDir dir;
  for (auto _ : state) {
    auto spec = vok_tools::subprocess::Spec::create(program);
    spec.args = args;
    spec.cwd = dir.path();
    spec.env = std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"}};
    spec.tail = 16000;
    auto run = vok_tools::subprocess::run_contained(spec, CancelToken::never());
    if (!run || run->code != 0) state.SkipWithError("the bare run failed");
  }
}

// The sandbox, folders and `Exec` are made once, before the timed loop, so only the `code.run`
// call itself is measured.
void contained(benchmark::State& state, std::string program, std::vector<std::string> args,
               std::string file, std::string code) {
  auto sandbox = vok_exec::Sandbox::native();
  if (!sandbox) {
    state.SkipWithError("bubblewrap does not work here");
    // Leaving without running the loop is allowed here because SkipWithError has already marked
    // the run.
    return;
  }
  vok_test::TempDir dir;
  // The project stays empty, so the time holds the fixed cost of a run and no copying of project
  // files.
  std::filesystem::create_directories(dir / "project");
  auto exec = vok_exec::Exec::with_sandbox(*sandbox, dir / "runs",
                                           {std::make_shared<Interp>(program, args, file)});
  NoBlobs blobs;
  const auto ctx = vok_tools::RunCtx(blobs).with_workspace(dir / "project");
  for (auto _ : state) {
    auto out =
        exec->run("code.run", vok_core::json::Value{{"code", code}}, ctx, CancelToken::never());
    // A program that fails inside the sandbox can still give an output, so the exit code is
    // checked as well.
    if (!out || (*out->output)["exit_code"] != 0) state.SkipWithError("the contained run failed");
  }
}

void BM_BareTrue(benchmark::State& s) {
  bare(s, "/bin/true", {});
}
void BM_ContainedTrue(benchmark::State& s) {
  // A shell reads `true` from main.sh here, while the bare side starts /bin/true directly, so this
  // pair's difference also includes the shell's start.
  contained(s, "/bin/sh", {}, "main.sh", "true");
}
void BM_BarePython(benchmark::State& s) {
  // `-I` is given on both sides, so Python does the same isolated start-up in each.
  bare(s, "/usr/bin/python3", {"-I", "-c", "print(1)"});
}
void BM_ContainedPython(benchmark::State& s) {
  contained(s, "/usr/bin/python3", {"-I"}, "main.py", "print(1)");
}

// Without UseRealTime the two seconds are counted in the benchmark thread's CPU time, which leaves
// out waiting for the child; compare the pairs by their wall time.
BENCHMARK(BM_BareTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ContainedTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BarePython)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ContainedPython)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
