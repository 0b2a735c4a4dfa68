// A second runtime for the admission tests: it sends one request into a store folder as a
// client would, twice over (a one-shot submission to an agent and an admission of work), and
// stays alive.
//
//   vok_orchestrate_test_admitter <store root> <project> <agent> <request key> [start]
//
// It opens the store, makes the project's orchestrator core with the stored agents, calls
// `submit_once` and `admit_work` (origin "manual") for the agent with the objective
// "write it" under the request key, and prints "once <task id>" and "admitted <receipt id>
// <task id>" (or "error: …"). Then it lets go of the store folder as the lease holder does
// (it closes every file beyond its standard streams) and waits for its input to close, or
// for SIGKILL.
//
// With "start" it only admits the work to be started at once (`admit_work_to_start`, origin
// "manual"), prints "claimed <task id>" and never starts it: the task stays claimed by this
// process until it dies.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

int main(int argc, char** argv) {
  const bool start = argc == 6 && std::string_view(argv[5]) == "start";
  if (argc != 5 && !start) {
    std::cerr << "usage: vok_orchestrate_test_admitter <store root> <project> <agent> <request>"
                 " [start]\n";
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
  // The core is never dropped: it reaches the store this program lets go of.
  auto* core = new orch::core::Handle();
  auto made = orch::core::Inner::make(
      orch::core::CoreSettings{.engine = engine,
                               .project = argv[2],
                               .driver = [](orch::core::Handle running, std::string,
                                            std::optional<orch::core::ExecutionLease> lease) {
                                 running->owners().give_back(std::move(lease));
                               }});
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
  if (start) {
    const auto claimed =
        orch::admission::admit_work_to_start(**core, orch::admission::WorkTarget::agent(argv[3]),
                                             orch::spec::TaskSpec("write it"), "manual", argv[4]);
    ::close_range(3, ~0U, 0);
    if (!claimed)
      std::cout << "error: " << claimed.error().message() << std::endl;
    else
      std::cout << "claimed " << claimed->task.value_or("") << std::endl;
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::_Exit(0);
  }
  const auto once =
      orch::admission::submit_once(**core, argv[3], orch::spec::TaskSpec("write it"), argv[4]);
  const auto admitted =
      orch::admission::admit_work(**core, orch::admission::WorkTarget::agent(argv[3]),
                                  orch::spec::TaskSpec("write it"), "manual", argv[4]);
  (*core)->waits().wait_drivers();
  ::close_range(3, ~0U, 0);
  if (!once)
    std::cout << "error: " << once.error().message() << std::endl;
  else if (!admitted)
    std::cout << "error: " << admitted.error().message() << std::endl;
  else
    std::cout << "once " << *once << "\nadmitted " << admitted->id << " "
              << admitted->task.value_or("") << std::endl;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}
