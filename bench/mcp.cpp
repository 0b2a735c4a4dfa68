// MCP client benchmarks.
//
// One "tools/call" round trip through the client against the fixture MCP server (request
// written as compact JSON, the reply routed by id by the reader thread and parsed), side by
// side with a bare JSON-RPC line echo to the same server over the same kind of pipes: write
// the request line, read the reply line, no parsing. The ratio of the two is the client's
// overhead per call.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "mcp_fixture.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_tools/mcp/client.hpp"

namespace {

using vok_tools::mcp::McpClient;
using vok_tools::mcp::Value;

std::string server_path() {
  auto path = vok_test::mcp_fixture_server();
  if (!path) {
    std::fprintf(stderr, "the fixture server vok_mcp_fixture_server is not built\n");
    std::abort();
  }
  return path->string();
}

void BM_ClientToolsCall(benchmark::State& state) {
  auto client = McpClient::connect_within(server_path(), {}, {}, std::chrono::seconds(20));
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    Value args = Value::object();
    args["n"] = n++;
    auto result = (*client)->call_tool("echo", std::move(args), vok_os::sync::CancelToken::never());
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ClientToolsCall)->UseRealTime();

void BM_BareLineEcho(benchmark::State& state) {
  auto child = vok_os::process::std_command(server_path())
                   .streams({.input = vok_os::process::Stdio::piped,
                             .output = vok_os::process::Stdio::piped,
                             .error = vok_os::process::Stdio::null})
                   .spawn();
  if (!child) {
    state.SkipWithError(child.error().message().c_str());
    return;
  }
  vok_os::process::Tree group(*child);
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  std::string pending;
  char buffer[8192];
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string line = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"n":{}}}}}}})"
        "\n",
        n + 1, n);
    ++n;
    if (::write(in->fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      return;
    }
    std::size_t end;
    while ((end = pending.find('\n')) == std::string::npos) {
      ssize_t got = ::read(out->fd(), buffer, sizeof buffer);
      if (got <= 0) {
        state.SkipWithError("read failed");
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    benchmark::DoNotOptimize(pending.data());
    pending.erase(0, end + 1);
  }
}
BENCHMARK(BM_BareLineEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
