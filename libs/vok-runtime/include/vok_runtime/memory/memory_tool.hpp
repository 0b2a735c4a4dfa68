// The memory tool: how an agent proposes a project correction for the person to review.
//
//   memory.suggest  {topic, correction, replaces?}  records a pending memory of the project
//                   with the call as its source: {"id":..,"state":"pending",
//                   "review":"/memory show <id>"}; "active" when the person allowed this
//                   very call on its card
//
// Agents never activate a memory: what the tool records starts pending, and only the
// person's review changes its state. The card of the call, which shows the topic and the
// words, is such a review: when the person allowed the call there (not a grant, nor a mode
// that runs it without asking), the memory is accepted in that chat. The call must be recorded (the
// memory names its invocation as its source). The store's refusals reach the model as tool errors
// with the store's own words. The tool holds its project id and store handle only; calls may run at
// the same time (the store serialises its writes).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_tools/adapter.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::memory {

class MemoryTool final : public vok_tools::Adapter {
 public:
  // `calls_in`: where the turn records its calls when that is not the project itself (the
  // place a chat's work has below its project), so that a suggestion finds its own call.
  MemoryTool(std::string project, std::shared_ptr<const vok_store::Store> store,
             std::optional<std::string> calls_in = std::nullopt)
      : project_(std::move(project)), store_(std::move(store)), calls_in_(std::move(calls_in)) {}

  // "memory".
  std::string name() override;
  // memory.suggest.
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The same list, made once and shared.
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

 private:
  const std::string project_;
  const std::shared_ptr<const vok_store::Store> store_;
  const std::optional<std::string> calls_in_;
};

}  // namespace vok_runtime::memory
