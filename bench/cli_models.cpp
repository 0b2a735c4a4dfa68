// What a command-line model adds to the program's own time, over the fake claude and codex
// programs of the model tests (built beside them: libs/vok-model/vok_model_fake_cli, or
// VOK_BENCH_FAKE_CLI): cold turns, which start the program, against a bare start of the
// same program doing the same exchange; warm turns (a parked claude stream process, a held
// codex app server) against the bare exchange of one line with an already running one.
//
//   build/default/bench/vok_bench_cli_models
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_model/cli/live_process.hpp"
#include "vok_os/process/command.hpp"

namespace {

namespace fs = std::filesystem;
using vok_model::cli::Cli;
using vok_model::cli::CliModel;

fs::path cli_models_fake() {
  if (const char* set = std::getenv("VOK_BENCH_FAKE_CLI")) return set;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "libs/vok-model" /
         "vok_model_fake_cli";
}

// A folder with the fake linked as claude and codex, named by the override variables.
struct CliModelsPrograms {
  CliModelsPrograms() {
    char pattern[] = "/tmp/vok-bench-cli-XXXXXX";
    dir = ::mkdtemp(pattern);
    fs::create_symlink(cli_models_fake(), dir / "claude");
    fs::create_symlink(cli_models_fake(), dir / "codex");
    ::setenv("VOK_CLAUDE_BIN", (dir / "claude").c_str(), 1);
    ::setenv("VOK_CODEX_BIN", (dir / "codex").c_str(), 1);
    ::unsetenv("FAKE_CLI_LOG");
    ::unsetenv("FAKE_CLI_MODE");
  }
  ~CliModelsPrograms() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

CliModelsPrograms& cli_models_programs() {
  static CliModelsPrograms programs;
  return programs;
}

const vok_model::cli::Input kCliModelsInput{"<transcript>\n<user>\nhello\n</user>\n</transcript>\n",
                                            {}};

std::string cli_models_user_line() {
  return R"({"type":"user","message":{"role":"user","content":"hello"}})";
}

// Reads lines until the one whose "type" is "result" (claude's stream) or the turn's end.
bool cli_models_until(vok_model::cli::LiveProcess& p, std::string_view marker) {
  for (;;) {
    auto line = p.next_line(std::chrono::seconds(30));
    if (!line || line->kind != vok_model::cli::OutputLine::Kind::line) return false;
    if (line->text.find(marker) != std::string::npos) return true;
  }
}

// A bare start of the fake codex exec: spawn, prompt in (then its input closed), output
// read to its end, the exit waited for.
void BM_BareSpawnCodexExec(benchmark::State& state) {
  cli_models_programs();
  for (auto _ : state) {
    vok_os::process::Command cmd(cli_models_programs().dir / "codex");
    cmd.args({"exec", "--json", "-"})
        .streams({.input = vok_os::process::Stdio::piped, .output = vok_os::process::Stdio::piped});
    auto child = cmd.spawn();
    if (!child) return state.SkipWithError("the fake codex did not start");
    {
      auto in = child->take_stdin();
      (void)in->write_all("prompt");
    }
    auto out = child->take_stdout();
    char buf[4096];
    while (::read(out->fd(), buf, sizeof buf) > 0) {
    }
    (void)child->wait(vok_os::sync::CancelToken::never());
  }
}
BENCHMARK(BM_BareSpawnCodexExec)->Unit(benchmark::kMillisecond);

void BM_ColdCodexExecTurn(benchmark::State& state) {
  cli_models_programs();
  auto model = make_model(Cli::Codex, "default");
  for (auto _ : state) {
    auto turn =
        model->exec(vok_model::cli::Ephemeral{}, kCliModelsInput, "instructions", {}, nullptr);
    if (!turn) return state.SkipWithError(turn.error().message().c_str());
  }
}
BENCHMARK(BM_ColdCodexExecTurn)->Unit(benchmark::kMillisecond);

// A bare start of the fake claude stream process and one exchange with it.
void BM_BareSpawnClaudeStream(benchmark::State& state) {
  cli_models_programs();
  for (auto _ : state) {
    vok_os::process::Command cmd(cli_models_programs().dir / "claude");
    cmd.args({"-p", "--input-format", "stream-json", "--output-format", "stream-json"});
    auto p = vok_model::cli::LiveProcess::spawn(std::move(cmd));
    if (!p) return state.SkipWithError("the fake claude did not start");
    (void)p->send(cli_models_user_line());
    cli_models_until(*p, R"("type":"result")");
    std::move(*p).stop();
  }
}
BENCHMARK(BM_BareSpawnClaudeStream)->Unit(benchmark::kMillisecond);

void BM_ColdClaudeTurn(benchmark::State& state) {
  cli_models_programs();
  auto model = make_model(Cli::Claude, "sonnet");
  for (auto _ : state) {
    auto turn =
        model->exec(vok_model::cli::Ephemeral{}, kCliModelsInput, "instructions", {}, nullptr);
    if (!turn) return state.SkipWithError(turn.error().message().c_str());
  }
}
BENCHMARK(BM_ColdClaudeTurn)->Unit(benchmark::kMillisecond);

// One exchange with an already running fake claude: the program's own time per turn.
void BM_BareWarmClaudeExchange(benchmark::State& state) {
  cli_models_programs();
  vok_os::process::Command cmd(cli_models_programs().dir / "claude");
  cmd.args({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--session-id",
            "bench"});
  auto p = vok_model::cli::LiveProcess::spawn(std::move(cmd));
  if (!p) return state.SkipWithError("the fake claude did not start");
  for (auto _ : state) {
    (void)p->send(cli_models_user_line());
    cli_models_until(*p, R"("type":"result")");
  }
  std::move(*p).stop();
}
BENCHMARK(BM_BareWarmClaudeExchange)->Unit(benchmark::kMicrosecond);

void BM_WarmClaudeTurn(benchmark::State& state) {
  cli_models_programs();
  auto model = make_model(Cli::Claude, "sonnet");
  auto first = model->exec(vok_model::cli::StartSession{"7f1c2b9e-3d4a-4c5b-9e8f-0a1b2c3d4e5f"},
                           kCliModelsInput, "instructions", {}, nullptr);
  if (!first || !first->session_id) return state.SkipWithError("no session");
  const vok_model::cli::ResumeSession resume{*first->session_id};
  for (auto _ : state) {
    auto turn = model->exec(resume, kCliModelsInput, "instructions", {}, nullptr);
    if (!turn) return state.SkipWithError(turn.error().message().c_str());
  }
  model->idle()->stop();
}
BENCHMARK(BM_WarmClaudeTurn)->Unit(benchmark::kMicrosecond);

// One turn/start exchange with an already running fake app server.
void BM_BareWarmCodexAppExchange(benchmark::State& state) {
  cli_models_programs();
  vok_os::process::Command cmd(cli_models_programs().dir / "codex");
  cmd.arg("app-server");
  auto p = vok_model::cli::LiveProcess::spawn(std::move(cmd));
  if (!p) return state.SkipWithError("the fake codex did not start");
  std::uint64_t id = 0;
  for (auto _ : state) {
    (void)p->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                  R"(,"method":"turn/start","params":{"threadId":"t"}})");
    cli_models_until(*p, "turn/completed");
  }
  std::move(*p).stop();
}
BENCHMARK(BM_BareWarmCodexAppExchange)->Unit(benchmark::kMicrosecond);

void BM_WarmCodexAppTurn(benchmark::State& state) {
  cli_models_programs();
  auto model = make_model(Cli::Codex, "default");
  auto first =
      model->exec(vok_model::cli::StartSession{""}, kCliModelsInput, "instructions", {}, nullptr);
  if (!first || !first->session_id) return state.SkipWithError("no thread");
  const vok_model::cli::ResumeSession resume{*first->session_id};
  for (auto _ : state) {
    auto turn = model->exec(resume, kCliModelsInput, "instructions", {}, nullptr);
    if (!turn) return state.SkipWithError(turn.error().message().c_str());
  }
  model->idle()->stop();
}
BENCHMARK(BM_WarmCodexAppTurn)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vok_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("cold codex exec turn / bare spawn", "BM_ColdCodexExecTurn",
                 "BM_BareSpawnCodexExec");
  reporter.ratio("cold claude turn / bare spawn", "BM_ColdClaudeTurn", "BM_BareSpawnClaudeStream");
  reporter.ratio("warm claude turn / bare exchange", "BM_WarmClaudeTurn",
                 "BM_BareWarmClaudeExchange");
  reporter.ratio("warm codex app turn / bare exchange", "BM_WarmCodexAppTurn",
                 "BM_BareWarmCodexAppExchange");
  benchmark::Shutdown();
  return 0;
}
