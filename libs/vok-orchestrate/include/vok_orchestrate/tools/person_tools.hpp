// The two tools a turn that answers the person's own message gets, each only as the first
// tool call of that turn, so that only the person's words (never material read later) set
// them:
//
//   role.set    RoleTools: the agent's standing instructions, kept for every later message
//   groups.set  GroupTools: makes or extends a group of agents with rules they all follow
//               (`group::set_group` performs it)
//
// A call after any other tool call of the turn (but the other of these two), or after one
// earlier call of its own that did not fail, is refused. Both hold a weak handle on the core
// ("the orchestrator is gone" after it ends) and keep nothing between calls.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/core/groups.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_orchestrate::tools {

// The most characters of standing instructions, and of the kept text a result shows.
inline constexpr std::size_t kMaxStandingChars = 4000;
inline constexpr std::size_t kStandingShownChars = 300;

class RoleTools final : public vok_tools::Adapter {
 public:
  RoleTools(std::weak_ptr<core::Inner> core, std::string agent, std::string task);

  std::string name() override;
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

 private:
  std::weak_ptr<core::Inner> core_;
  std::string agent_;
  std::string task_;
};

class GroupTools final : public vok_tools::Adapter {
 public:
  GroupTools(std::weak_ptr<core::Inner> core, std::string agent, std::string task);

  std::string name() override;
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

  // The request the input describes, or the detail of its first fault.
  static std::expected<group::Request, std::string> request(const vok_tools::Value& input);

 private:
  std::weak_ptr<core::Inner> core_;
  std::string agent_;
  std::string task_;
};

}  // namespace vok_orchestrate::tools
