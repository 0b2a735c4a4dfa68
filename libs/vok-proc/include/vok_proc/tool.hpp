// The process tool: the adapter "process" with `process.start`, `process.list` and
// `process.stop` over the one project process service. A started process belongs to the
// service, not to the call: it keeps running after the answer, the person sees its output and
// can stop it. The model reads the distilled text of each answer (`distill`).
//
// Project processes never open or drive desktop applications; `direct_reduzuv_automation`
// recognises the command lines that would, and the start refuses them.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_proc/processes.hpp"
#include "vok_runtime/distill/distiller.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_proc::tool {

inline constexpr std::uint64_t kDefaultWait = 30;
inline constexpr std::uint64_t kLargestWait = 300;

class ProcessTool final : public vok_tools::Adapter {
 public:
  explicit ProcessTool(Processes processes) : processes_(std::move(processes)) {}

  std::string name() override { return "process"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The same list, made once and shared.
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  std::vector<std::string> continued(std::span<const std::string>) override { return {}; }
  std::optional<std::string> summary() override {
    return "run the project's own commands with the person's shell: tests, builds, dev servers";
  }

  vok_tools::Result<vok_tools::ActionOutput> start(const vok_tools::RunCtx& ctx,
                                                   const vok_tools::Value& input,
                                                   const vok_os::sync::CancelToken& cancel);

 private:
  Processes processes_;
};

// One line about one process's JSON.
std::string line(const vok_tools::Value& process);
// The distiller of the three actions.
vok_runtime::distill::Distiller distill();
// BadInput for the action with the detail.
vok_tools::AdapterError bad(std::string_view action, std::string_view detail);
// Whether a command line would open or drive desktop applications.
bool direct_reduzuv_automation(std::string_view command);

}  // namespace vok_proc::tool
