// The "agents" tool of an orchestrated task turn: the model creates colleagues, starts
// independent conversations with them, delegates tasks and waits for their results, and sends
// short notes. Only the actions that make sense for this agent in this turn are offered:
//
//   agents.create    the agent's tools admit "agents.create"
//   agents.start     it may create, or it reaches some agent in this task
//   agents.delegate  it has delegates
//   agents.wait      it has delegates
//   agents.message   it may create, or it reaches some agent
//   agents.schedule, agents.unschedule  as the turn's schedule offer says (scheduling.hpp)
//
// Every action but agents.schedule is "observe" and asks the person nothing; setting a
// schedule asks first unless the turn runs unattended. What keeps a model from running
// away with it: created agents never act without asking, at most 8 agents and 8 independent
// turns per conversation root, an independent turn's objective of at most 8000 and context of
// at most 16000 characters, every task models start counted against the conversation root
// (`kMaxModelStarts`), and a delegated child's tokens taken from its parent's budget.
//
// The tool holds a weak handle on the core: a call after the core is gone answers "the
// orchestrator is gone". It keeps nothing between calls but its action list, made again when
// the scheduling actions' descriptions change, and serves calls from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/profile.hpp"
#include "vok_orchestrate/tools/scheduling.hpp"
#include "vok_tools/action_cache.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_orchestrate::tools {

// What one turn's agents tool is built from.
struct AgentTurn {
  std::string agent;                       // the caller
  std::string task;                        // the task the turn runs
  std::vector<core::Contact> delegates{};  // (name, role), ascending
  std::vector<core::Contact> contacts{};   // (name, title), ascending
  bool may_create = false;
  bool comes_back = false;  // the chat continues once every colleague started from it ends
  // The scheduling actions offered (`schedule_offer`). The chat each run answers into is the
  // turn's chat as it is at each listing and call (`chat_of_turn`): an agent's first turn opens
  // its conversation after its tools are made.
  std::optional<ScheduleOffer> scheduling{};
};

// "{name}" or "{name} ({title})" for each contact, in byte order, joined by ", ".
std::string contact_list(const std::vector<core::Contact>& contacts);

class AgentTools final : public vok_tools::Adapter {
 public:
  AgentTools(std::weak_ptr<core::Inner> core, AgentTurn turn);

  std::string name() override;
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

 private:
  std::vector<vok_tools::ActionDescriptor> descriptors(
      std::optional<Scheduling::Summaries> texts) const;
  // The scheduling view of this turn over `core`, with the turn's chat as it is now.
  Scheduling scheduling(const std::shared_ptr<core::Inner>& core) const;

  std::weak_ptr<core::Inner> core_;
  AgentTurn turn_;
  vok_tools::ActionCache cache_;
};

}  // namespace vok_orchestrate::tools
