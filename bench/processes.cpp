// Project processes: `process.start` of a small loopback server until it answers ready (its
// printed address probed), then its stop; and the same server ready by a port hint.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_proc/processes.hpp"
#include "vok_proc/tool.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/run_ctx.hpp"

namespace {

using vok_os::sync::CancelToken;

// Stands in for the resolver that RunCtx takes: each lookup fails, path with nullopt and read with
// ArtifactNotFound carrying the id.
struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

void BM_StartToReady(benchmark::State& state) {
  // Declared first and so destroyed last, after the processes object that was opened on a
  // directory inside it.
  vok_test::TempDir dir;
  std::filesystem::create_directories(dir / "project");
  auto processes = vok_proc::Processes::open_with(
      dir / "processes", vok_proc::shell::Shell("/bin/sh"), vok_proc::install::Catalog{});
  processes.set_stop_grace(std::chrono::seconds(1));
  vok_proc::tool::ProcessTool tool(processes);
  NoBlobs blobs;
  const auto ctx = vok_tools::RunCtx(blobs).with_workspace(dir / "project");
  // Binding to port 0 lets the system pick a free port, so successive servers need no agreed
  // number; getsockname then gives the port to print. Without the flush, Python could hold that
  // line in its buffer during the sleep. The exec puts Python in the shell's place.
  const std::string server =
      "exec python3 -c \"import socket, time\ns = socket.socket(); s.bind(('127.0.0.1', 0)); "
      "s.listen(4)\nprint('Local: http://127.0.0.1:%d/' % s.getsockname()[1], flush=True)\n"
      "time.sleep(120)\"";
  // The login environment is captured once per application.
  (void)processes.installing().shell().env();
  for (auto _ : state) {
    auto out = tool.run("process.start", vok_core::json::Value{{"command", server}, {"wait", 20}},
                        ctx, CancelToken::never());
    // The order matters: out is dereferenced only once it is known to hold a result.
    if (!out || (*out->output)["state"] != "ready") {
      state.SkipWithError("the server did not become ready");
      break;
    }
    // Stopping stays outside the measured time, so the figure covers the start up to ready alone.
    state.PauseTiming();
    (void)processes.stop((*out->output)["id"].get<std::string>());
    state.ResumeTiming();
  }
}

BENCHMARK(BM_StartToReady)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
