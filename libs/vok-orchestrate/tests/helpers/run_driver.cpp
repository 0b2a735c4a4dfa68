// A second runtime for the automation run tests: it drives one run of a store folder until the
// run waits for the person, says so, and is killed there.
//
//   vok_orchestrate_test_run_driver <store root> <project> <run id>
//
// It opens the store, makes the project's orchestrator core and executes the run. When the run
// waits for an answer it prints "waiting <question id>" (or "ended <phase>" when the run ended
// first, "error: …" on a failure) and waits for its input to close, or for SIGKILL.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vok_orchestrate_test_run_driver <store root> <project> <run id>\n";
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
  // The core is never dropped: its run waits until the process is killed.
  auto* core = new orch::core::Handle();
  auto made = orch::core::Inner::make(orch::core::CoreSettings{
      .engine = engine,
      .project = argv[2],
      .driver = [](orch::core::Handle, std::string, std::optional<orch::core::ExecutionLease>) {}});
  if (!made) {
    std::cout << "error: " << made.error().message() << std::endl;
    return 1;
  }
  *core = std::move(*made);
  auto feed = (*core)->events().subscribe();
  const std::string id = argv[3];
  if (auto executed = orch::runs::execute_run(**core, id); !executed) {
    std::cout << "error: " << executed.error().message() << std::endl;
    return 1;
  }
  for (;;) {
    auto run = orch::runs::stored_run(**core, id);
    if (!run || !*run) {
      std::cout << "error: the run is gone" << std::endl;
      return 1;
    }
    const auto& r = **run;
    if (r.phase == orch::automation::RunPhase::waiting_approval) {
      for (const auto& step : r.steps)
        if (step.question) std::cout << "waiting " << step.question->id << std::endl;
      break;
    }
    if (!orch::automation::is_active(r.phase)) {
      std::cout << "ended " << orch::automation::phase_text(r.phase) << std::endl;
      break;
    }
    (void)feed.recv(vok_os::sync::CancelToken::never());
  }
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}
