// A second runtime for the schedule tests: it runs one tick of a project's schedules at a
// given time, and the task it starts runs until the process is killed.
//
//   vok_orchestrate_test_ticker <store root> <project> <now ms>
//
// It opens the store, makes the project's orchestrator core with the stored agents and a
// calendar fixed at <now ms> in UTC, and ticks once. A task it starts prints "running <task
// id>" and never ends. After the tick it prints "ticked" (followed by the error of a start
// that failed) and waits for its input to close, or
// for SIGKILL.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/scheduling/tick.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace {

// One whole line on stdout. The task's driver and the tick write from two threads, and
// separate insertions of theirs would interleave ("running t-1ticked").
void say(const std::string& line) {
  static std::mutex m;
  const std::lock_guard lock(m);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vok_orchestrate_test_ticker <store root> <project> <now ms>\n";
    return 2;
  }
  namespace orch = vok_orchestrate;
  auto opened = vok_store::Store::open(argv[1]);
  if (!opened) {
    std::cout << "error: " << opened.error().message() << std::endl;
    return 1;
  }
  auto store = std::make_shared<vok_store::Store>(std::move(*opened));
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
  const orch::schedule::Calendar at{.now_ms = std::stoll(argv[3]),
                                    .local = vok_core::time::Zone::locate("UTC")};
  // The core is never dropped: its task runs until the process is killed.
  auto* core = new orch::core::Handle();
  auto made = orch::core::Inner::make(orch::core::CoreSettings{
      .engine = engine,
      .project = argv[2],
      .driver =
          [](orch::core::Handle, std::string task, std::optional<orch::core::ExecutionLease>) {
            say("running " + task);
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
          },
      .calendar = [at] { return at; }});
  if (!made) {
    std::cout << "error: " << made.error().message() << std::endl;
    return 1;
  }
  *core = std::move(*made);
  auto agents = orch::record::load_agents(*store, std::string(argv[2]));
  if (!agents) {
    std::cout << "error: " << agents.error().message() << std::endl;
    return 1;
  }
  for (auto& agent : agents->records) (*core)->agents().add_agent(std::move(agent));
  orch::scheduling::tick_schedules(**core, at);
  // A failed start is recorded on the schedule: shown after the word.
  std::string failed;
  for (const auto& r : (*core)->schedule_table().all())
    if (r.admission_error) failed += " " + *r.admission_error;
  say("ticked" + failed);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}
