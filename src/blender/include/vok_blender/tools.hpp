// BlenderTools: the adapter "blender" with three actions in this order: "blender.prepare"
// (install the pinned Blender; asked every time), "blender.remove" (remove it; asked every
// time) and "blender.render" (build and render a scene into the project; may run without
// asking in the automatic mode, its input schema is the scene request's). Every failure
// reaches the model as the tool error with its message alone. Also the two window handlers
// "reduzuv.blender_state" ({"supported": true, "ready"}) and "reduzuv.blender_remove"
// ({"approved": true}, else "Choose Remove Blender in Plugins"; never waits).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_blender/blender.hpp"
#include "vok_host/handlers.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_blender {

class BlenderTools final : public vok_tools::Adapter {
 public:
  explicit BlenderTools(std::shared_ptr<Blender> blender) : blender_(std::move(blender)) {}

  std::string name() override { return "blender"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  std::optional<std::string> summary() override;

 private:
  std::shared_ptr<Blender> blender_;
};

// The removal both the action and the window handler run: never waits for a running job.
Result<Value> remove_engine(Blender& blender);

// The two window handlers, for the composition to register.
vok_host::Handlers handlers(std::shared_ptr<Blender> blender);

}  // namespace vok_blender
