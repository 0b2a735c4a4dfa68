// The Agent Client Protocol connection: one request to its response ("session/new") through
// `Conn::call` against the project's test agent (tests/peers/acp/test-agent.mjs, on the
// protocol's SDK), beside the SDK's own client talking to the same agent in the same run
// (tests/peers/acp/sdk-client.mjs, its mean round trip over 2000 requests reported as one
// iteration's time). The ratio is the client's cost against the protocol's own implementation;
// the agent's side (node) is the same in both.
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "vok_acp/client/conn.hpp"
#include "vok_acp/client/turn.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_os/process/child.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_test/child_process.hpp"

namespace {

namespace json = vok_core::json;

std::filesystem::path peer(const char* name) {
  auto found = vok_test::find_upwards(std::filesystem::path("tests/peers/acp") / name);
  if (!found) {
    std::fprintf(stderr, "tests/peers/acp/%s is not there (npm ci in tests/peers)\n", name);
    std::abort();
  }
  return *found;
}

json::Value session_params() {
  json::Value p = json::Value::object();
  p["cwd"] = "/tmp";
  p["mcpServers"] = json::Value::array();
  return p;
}

void BM_ConnRoundTrip(benchmark::State& state) {
  auto command = vok_os::process::command(peer("test-agent.mjs"));
  command.streams({.input = vok_os::process::Stdio::piped, .output = vok_os::process::Stdio::piped})
      .kill_on_drop(true);
  auto child = command.spawn();
  if (!child) {
    state.SkipWithError(child.error().message().c_str());
    return;
  }
  vok_os::process::Tree group(*child);
  vok_acp::client::Conn conn(std::move(*child->take_stdin()), std::move(*child->take_stdout()));
  vok_acp::client::Turn turn("/tmp", "Codex", false);
  vok_orchestrate::core::worker::WorkerJob job;
  json::Value init = json::Value::object();
  init["protocolVersion"] = 1;
  if (!conn.call("initialize", init, turn, job, true)) {
    state.SkipWithError("initialize failed");
    return;
  }
  const json::Value params = session_params();
  for (int i = 0; i < 50; ++i) (void)conn.call("session/new", params, turn, job, true);
  for (auto _ : state) {
    auto got = conn.call("session/new", params, turn, job, true);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ConnRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_SdkClientRoundTrip(benchmark::State& state) {
  const std::string line = "node '" + peer("sdk-client.mjs").string() + "' '" +
                           peer("test-agent.mjs").string() + "' 2000";
  for (auto _ : state) {
    FILE* out = ::popen(line.c_str(), "r");
    double micros = 0;
    if (!out || std::fscanf(out, "%lf", &micros) != 1) {
      if (out) ::pclose(out);
      state.SkipWithError("the SDK's client did not run");
      return;
    }
    ::pclose(out);
    state.SetIterationTime(micros / 1e6);
  }
}
BENCHMARK(BM_SdkClientRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
