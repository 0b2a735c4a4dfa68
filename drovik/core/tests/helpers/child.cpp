// A second process for the engine's lease and trace tests.
//
//   drovik_core_test_child hold <runtime base>
//       acquires the interaction lease, prints "held" (or "error: …"), keeps it until its
//       input closes;
//   drovik_core_test_child adopt <runtime base>
//       acquires or adopts the lease as DROVIK_INTERACTION_LEASE_FD says, prints "adopted"
//       (or "error: …"), releases it, prints "released" and waits for its input to close;
//   drovik_core_test_child trace <trace folder> <count>
//       writes <count> "test.line" events into the session trace folder, strictly, and
//       prints "traced" (or "error: …").
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "drovik_core/session/interaction_lease.hpp"
#include "drovik_core/trace/trace.hpp"
#include "vok_core/json/value.hpp"

namespace {

void wait_for_input_to_close() {
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace drovik_core;
  if (argc < 3) {
    std::cerr << "usage: drovik_core_test_child hold|adopt|trace <folder> [count]\n";
    return 2;
  }
  const std::string command = argv[1];
  if (command == "hold" || command == "adopt") {
    const LeaseLocation where{argv[2]};
    auto deadline = Deadline::detached_after(5000);
    auto lease = command == "hold" ? acquire_unix_interaction_lease(*deadline, where)
                                   : acquire_interaction_lease_from_environment(*deadline, where);
    if (!lease) {
      std::cout << "error: " << lease.error().message() << std::endl;
      wait_for_input_to_close();
      return 1;
    }
    if (command == "hold") {
      std::cout << "held" << std::endl;
      wait_for_input_to_close();
      return 0;
    }
    std::cout << "adopted" << std::endl;
    std::optional<InteractionLease> held(std::move(*lease));
    held.reset();
    std::cout << "released" << std::endl;
    wait_for_input_to_close();
    return 0;
  }
  if (command == "trace" && argc == 4) {
    const auto config = trace::TraceConfig::to_session_directory(argv[2], true);
    const int count = std::stoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      auto emitted = config.emit("test.line", std::nullopt, vok_core::json::Value{{"n", i}});
      if (!emitted) {
        std::cout << "error: " << emitted.error().display() << std::endl;
        return 1;
      }
    }
    std::cout << "traced" << std::endl;
    return 0;
  }
  std::cerr << "unknown command " << command << "\n";
  return 2;
}
