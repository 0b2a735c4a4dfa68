// Runs: runs and delegation of one core: a task made for an agent and started, the
// reach rule, delegation and what it shares (artifacts, folders), and the rules of a task's
// turn. Reached as `Inner::runs()`.
#pragma once

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {

class Runs {
 public:
  explicit Runs(Inner& core) : core_(core) {}

  // Hands the task to its driver, with the lease kept in its entry or one reserved now (under
  // the state mutex). No lease: the task is executed elsewhere or needs no run; nothing starts.
  Status start(std::string_view task);
  // Runs `work` on a thread of its own, counted with the drivers (`Waits::wait_drivers` and a
  // stop wait for it) and given a handle on the core for its length.
  void in_background(std::move_only_function<void(Handle)> work);
  // Makes a queued task of `agent` for `spec`: its id, merged budget, pictures, shared
  // artifacts and rule bindings; stores it (claiming the board item it names, in the same
  // transaction), binds its rules to the id it was stored under and adds its runtime entry.
  // Starts nothing. A given `id` is the task's (the store refuses it when it is taken), else
  // one is drawn, again while it names a stored task. A binding that fails takes the stored
  // task and its claim back.
  Result<std::string> create_run(std::string_view agent, spec::TaskSpec spec, record::Origin origin,
                                 std::optional<std::string> parent,
                                 std::optional<std::string> handoff_key,
                                 std::optional<std::string> id = std::nullopt);
  // Makes the task as `create_run` does, its insert stamped with this process's claim and the
  // lease kept in its entry, then starts it: the claim takes no commit of its own, as
  // `create_run` and then `start` would. A start that fails leaves the task made.
  Result<std::string> start_new(std::string_view agent, spec::TaskSpec spec, record::Origin origin,
                                std::optional<std::string> parent,
                                std::optional<std::string> handoff_key);
  // Whether `from`, in task `task`, may contact `to` (`reach_allowed_in` over the state).
  bool reach_allowed(std::string_view from, std::string_view task, std::string_view to) const;
  // The recipient a model means by `wanted`, among the live agents of `names`; else the
  // why not, with the message for the model.
  std::expected<std::string, names::NameError> delegate_named(std::string_view from,
                                                              const std::vector<std::string>& names,
                                                              std::string_view wanted) const;
  // `from`, in its task `task`, hands `spec` to `to`: checks reach, cycles and the task's
  // delegation budget (the task's stored children, so it holds across a restart, and the
  // delegations of this process not among them, a refused creation included), creates the
  // child and starts it; answers the child's id. A child an earlier attempt of the task made
  // for the same request (recipient, objective and context), that the running attempt has not
  // taken yet and that is not failed or cancelled, is taken up instead: its id is answered and
  // nothing is created, counted or started.
  Result<std::string> delegate(std::string_view from, std::string_view task, std::string_view to,
                               spec::TaskSpec spec);
  // Registers the artifacts `refs` names in `source` into `target`, in order; the first
  // reference that fails stops it, and those registered before it stay. A repeat registers the
  // same artifacts again, changing nothing.
  Result<std::vector<record::ArtifactRef>> share_artifacts(
      std::string_view source, std::string_view target, const std::vector<std::string>& refs) const;
  // Gives a colleague made by `creator` the creator's work folder, unless it has its own.
  Status share_folder(std::string_view creator, const record::AgentRecord& made) const;
  // The rule sets bound to the task, its agent and the project (as the rule book resolves
  // them), then the newest "group-{id}" set of each of its agent's groups. Read failures are
  // logged and leave out what could not be read.
  std::vector<vok_core::rules::RuleSet> rules_for(const record::TaskRecord& task) const;
  // Whether an agent in the chain of requesters behind a task of origin `origin` reaches
  // `agent` only through a group.
  bool sent_through_group(const record::Origin& origin, std::string_view agent) const;

 private:
  // `create_run`, the task stored claimed by this process when `claimed` (see `start_new`).
  Result<std::string> create(std::string_view agent, spec::TaskSpec spec, record::Origin origin,
                             std::optional<std::string> parent,
                             std::optional<std::string> handoff_key, std::optional<std::string> id,
                             bool claimed);

  Inner& core_;
};

// The role is a view of the core: a const core hands it out as it hands out its tables.
inline Runs Inner::runs() const {
  return Runs(const_cast<Inner&>(*this));
}

}  // namespace vok_orchestrate::core
