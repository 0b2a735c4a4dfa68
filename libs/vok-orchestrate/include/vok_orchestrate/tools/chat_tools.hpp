// The "agents" tool of a chat turn of the default agent: the chat hands self-contained tasks to
// the project's agents (waiting for the result, or letting it arrive in the chat later), waits
// for tasks it handed off earlier, and creates persistent specialists.
//
//   agents.delegate  any agent that is not terminated; `item` attaches a board item; `wait`
//                    false answers at once and the result is posted in the chat when it ends
//   agents.wait      any task ids, in order
//   agents.create    a new agent from the default tool list "*" (or the capabilities chosen);
//                    its changes still ask, and it never acts without asking
//
//   agents.schedule, agents.unschedule  the scheduling actions (scheduling.hpp), always
//                    offered, "mutate" (the person is asked before a schedule is set)
//
// A hand-off is a task of the chosen agent reporting to the chat, under the turn's work item.
// A turn that carries on an interrupted one takes up a hand-off that turn had made to the same
// agent (`board::take_up`) instead of handing the same work off twice; `continued` tells the
// next turn which hand-offs were made.
//
// Every action but agents.schedule is "observe" and asks the person nothing; setting a
// schedule asks first (above). What bounds a chat's model: the lasting count of tasks models
// start (`kMaxModelStarts`): a chat turn's hand-offs and everything started under them share
// one count, kept in the task records. Without it a model that keeps handing off would start
// tasks, their model calls and their cost without end.
//
// The tool holds the core (shared) for one turn; it reads the capability names once, and
// its descriptions are kept across turns while the roster and those names stay the same.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/selection.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"
#include "vok_orchestrate/tools/scheduling.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/distill/distiller.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_orchestrate::tools {

// The names an agent's capabilities may be chosen from.
using Capabilities = std::function<std::vector<std::string>()>;

class ChatTools final : public vok_tools::Adapter {
 public:
  ChatTools(core::Handle core, std::string chat, std::optional<std::string> zone,
            Capabilities capabilities);

  std::string name() override;
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The descriptions of the roster and capability names now, shared while both stay the same
  // (the names are read once per tool, that is once per turn).
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  // One line per hand-off made under `works`, in creation order: "handed off to {agent}
  // (task {id}): {objective} ({status})".
  std::vector<std::string> continued(std::span<const std::string> works) override;

  const std::string& chat() const { return chat_; }
  const std::optional<std::string>& zone() const { return zone_; }

 private:
  vok_tools::Result<vok_tools::ActionOutput> delegate(const vok_tools::Value& input,
                                                      const vok_tools::RunCtx& ctx,
                                                      const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> wait(const vok_tools::Value& input,
                                                  const vok_os::sync::CancelToken& cancel);
  vok_tools::Result<vok_tools::ActionOutput> create(const vok_tools::Value& input,
                                                    const vok_os::sync::CancelToken& cancel);

  const std::vector<std::string>& capability_names();
  std::vector<vok_tools::ActionDescriptor> descriptions(const std::string& team,
                                                        const std::vector<std::string>& names);

  core::Handle core_;
  std::string chat_;
  std::optional<std::string> zone_;  // the chat's zone, for the scheduling actions
  Scheduling scheduling() const;
  Capabilities capabilities_;
  std::once_flag capabilities_read_;
  std::vector<std::string> capability_names_;
};

struct ChatToolSet {
  std::shared_ptr<ChatTools> tool;
  vok_runtime::distill::Distiller distiller;
};
// The chat's agents tool over `core`, with the agents tools' distiller.
ChatToolSet chat_tools(core::Handle core, std::string chat, std::optional<std::string> zone,
                       Capabilities capabilities);

// How many tasks models started for the chat hand-offs of `chat` under `work` (the hand-offs
// and everything under them). Refused (NotAllowed) when the count reached `kMaxModelStarts`.
Status check_chat_starts(const core::LiveTable& live, std::string_view chat,
                         const std::optional<std::string>& work);

// A task of `agent` for `spec` (the chat's hand-off), made and started within the chat's
// bound: the count and the creation hold the core's creation lock together. `before_start`
// is given the new task's id once it exists and before its driver starts. Answers its id.
Result<std::string> submit_for_chat(
    core::Inner& core, std::string_view chat, std::string_view agent, spec::TaskSpec spec,
    const std::function<void(const std::string&)>& before_start = {});

// A persistent agent the chat asks for: refused when the name is registered in any state
// ("agent `{}` already exists"); a reasoning effort alone applies to the default model of the
// new agent's lane; the model checked by the resolver; then recorded without a creating task.
// Holds the creation lock throughout. The AgentSpec is taken as given: its `allow_mutate` is
// cleared, so a model never makes an agent that acts without asking.
Result<record::AgentRecord> create_agent(
    core::Inner& core, spec::AgentSpec spec, const core::ExecutionSelection& selection,
    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());

}  // namespace vok_orchestrate::tools
