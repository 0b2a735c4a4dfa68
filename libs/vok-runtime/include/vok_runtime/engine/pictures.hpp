// The pictures that action calls returned, kept by the engine until the next model message
// takes them: those not yet taken, by invocation id, and a queue of those taken recently.
// One pair per engine, shared by every view; each behind its own lock.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vok_tools/action_output.hpp"

namespace vok_runtime::engine {

struct Pictures {
  std::mutex mutex;
  std::map<std::string, std::vector<vok_tools::Picture>, std::less<>> by_call;
};

struct RecentPictures {
  std::mutex mutex;
  std::deque<std::pair<std::string, vok_tools::Picture>> queue;  // (invocation id, picture)
};

}  // namespace vok_runtime::engine
