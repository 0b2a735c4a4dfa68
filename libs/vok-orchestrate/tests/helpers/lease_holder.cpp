// A second runtime for the ownership tests: it claims one task of a store and keeps the
// claim while it runs.
//
//   vok_orchestrate_test_holder <store root> <project> <task>
//
// It opens the store, reserves the task and prints "held" (or "none" when it got no lease,
// or "error: …"). Then it lets go of the store folder without giving the claim back: it
// closes every file it holds beyond its standard streams (the single-writer lock and the
// database), so that another process can open the folder, and keeps the lease for as long as
// it runs. It waits for its input to close, or for SIGKILL, which is what the tests send.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vok_orchestrate/core/ownership.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vok_orchestrate_test_holder <store root> <project> <task>\n";
    return 2;
  }
  auto opened = vok_store::Store::open(argv[1]);
  if (!opened) {
    std::cout << "error: " << opened.error().message() << std::endl;
    return 1;
  }
  auto store = std::make_shared<vok_store::Store>(std::move(*opened));
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
  const vok_orchestrate::core::Claimant claimant{engine, argv[2],
                                                 vok_orchestrate::core::new_token()};
  auto reserved = vok_orchestrate::core::reserve_execution(claimant, argv[3]);
  if (!reserved) {
    std::cout << "error: " << reserved.error().message() << std::endl;
    return 1;
  }
  // The lease (and the store it reaches) is never dropped: the claim stays in the record.
  auto* kept = new std::optional<vok_orchestrate::core::ExecutionLease>(std::move(reserved->lease));
  // The folder is let go before the answer, so that whoever reads it may open the folder.
  ::close_range(3, ~0U, 0);
  std::cout << (kept->has_value() ? "held" : "none") << std::endl;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}
