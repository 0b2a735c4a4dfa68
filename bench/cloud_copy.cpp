// Copy to Cloud of a project folder (240 files of 16 KiB and one of 8 MiB, 12 MiB in all), in
// one run:
//
//   served      the whole copy to vok-desktop started with --serve as the cloud runtime, the
//               cloud API being the tests' loopback stand-in (runtime check and start, the saved
//               device token's readiness, then the upload calls through POST /rpc);
//   in-process  the same copy with the runtime's calls answered in the process (the folder read,
//               the parts cut and encoded, nothing sent), the copy's own share.
//
// Counter: MB_per_s (folder bytes per second of the copy).
//
//   build/default/bench/vok_bench_cloud_copy
#include <benchmark/benchmark.h>

#include <regex>

#include <fmt/format.h>

#include "cloud_fixture.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_cloud;
using namespace vok_cloud::testing;
namespace fs = std::filesystem;

constexpr std::uint64_t kFolderBytes = 240 * 16'384 + 8'388'608;

void fill(const vok_test::TempDir& dir) {
  std::string small(16'384, 'a');
  for (int i = 0; i < 240; ++i) {
    small[0] = static_cast<char>('a' + i % 26);
    dir.write(fmt::format("project/src/f{:03}.txt", i), small);
  }
  dir.write("project/media/big.bin", std::string(8'388'608, 'b'));
}

void report(benchmark::State& state) {
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(kFolderBytes) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void Served(benchmark::State& state) {
  vok_test::TempDir dir;
  fill(dir);
  const auto program = vok_test::find_upwards("src/vok-desktop");
  if (!program) return state.SkipWithError("vok-desktop is not built");
  const auto script = dir.write("script.json", R"([{"content":"Hello."}])");
  vok_test::ChildProcess served(
      "/usr/bin/env", {"-i", "PATH=/usr/bin:/bin", "TERM=dumb", "HOME=" + (dir / "home").string(),
                       "VOK_PROVIDER=mock", "VOK_MOCK_SCRIPT=" + script.string(), program->string(),
                       "--serve", "127.0.0.1:0", "--store", (dir / "served").string()});
  std::smatch m;
  const auto line = served.line();
  if (!std::regex_match(line, m, std::regex(R"((http://127\.0\.0\.1:\d+)/\?token=([0-9a-f]{32}))")))
    return state.SkipWithError("the served program did not start");
  CloudStandIn standin;
  standin.runtime_url = m[1].str();
  standin.runtime_token = m[2].str();
  fs::create_directories(dir / "here");
  auto cloud = cloud_on(standin, std::make_shared<MemorySecrets>(), dir / "here");
  for (auto _ : state) {
    auto copied = cloud->copies().run("Bench", dir / "project", {}, CancelToken::never());
    if (!copied) return state.SkipWithError(copied.error().message().c_str());
  }
  report(state);
  served.kill();
}

void InProcess(benchmark::State& state) {
  vok_test::TempDir dir;
  fill(dir);
  CloudStandIn standin;
  standin.runtime_url = standin.origin();
  standin.set_reply("POST /rpc", R"({"ok":true,"result":{}})");
  fs::create_directories(dir / "here");
  auto cloud = cloud_on(standin, std::make_shared<MemorySecrets>(), dir / "here", true,
                        [](const RuntimeAccess&, std::string_view method, const Value&,
                           const CancelToken&) -> CloudResult<Value> {
                          if (method == "upload_project_finish") return Value{{"id", "p"}};
                          return Value::object();
                        });
  for (auto _ : state) {
    auto copied = cloud->copies().run("Bench", dir / "project", {}, CancelToken::never());
    if (!copied) return state.SkipWithError(copied.error().message().c_str());
  }
  report(state);
}

BENCHMARK(Served)
    ->Name("cloud_copy/served")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(InProcess)
    ->Name("cloud_copy/in-process")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
