// A supplier of adapters from outside the registry (the design tool, managed
// integrations), possibly per project. The engine asks its sources afresh for every call.
// Thread safety: shared between threads; every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vok_tools {

class Adapter;

class ToolSource {
 public:
  virtual ~ToolSource() = default;

  // 1. The adapters offered whatever the project.
  virtual std::vector<std::shared_ptr<Adapter>> adapters() = 0;
  // 2. The adapters for one project; a source without per-project tools answers the same
  //    as adapters().
  virtual std::vector<std::shared_ptr<Adapter>> adapters_for(std::string_view project_id) = 0;
  // 3. The adapter names the source may supply at some time, so that nothing else is
  //    registered under them. The interface's own answer: none.
  virtual std::vector<std::string> reserved_names();
};

}  // namespace vok_tools
