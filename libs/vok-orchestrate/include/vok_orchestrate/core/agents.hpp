// Agents: the agents of one core: copies of their records, creation (`spawn_record`,
// chat creation), their states, names a model gives, standing roles, lanes and the model set,
// and the end of an agent (`terminate`). Reached as `Inner::agents()`; every operation takes
// the state mutex itself.
#pragma once

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {

class Agents {
 public:
  explicit Agents(Inner& core) : core_(core) {}

  bool add_agent(record::AgentRecord agent);
  std::optional<record::AgentRecord> agent(std::string_view name) const;
  std::vector<record::AgentRecord> all() const;
  // Every agent as a list of the team shows it, in the order of `all`; no record is copied.
  std::vector<record::AgentLine> lines() const;
  // Creates the agent `spec` names, or updates the live one of that name: checks the `AgentSpec`,
  // resolves its model set, stores a new agent's own project first (it stays when a later
  // step refuses), stores the agent record (with the record of the request that caused it, in
  // one transaction), installs its runtime entry and announces "agent_spawned". `creating` is the
  // creating turn (its task and that task's conversation root), which must still be live when the
  // record is written; a failure then closes the lane just opened.
  Result<record::AgentRecord> spawn_record(
      spec::AgentSpec spec, std::optional<std::pair<std::string, std::string>> creating,
      std::optional<std::string> creation_request, std::optional<std::string> model_change,
      std::optional<vok_core::json::Value> chat_creation,
      const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());
  // Stamps the live agent with the request that claimed it; an unknown agent is left alone.
  void set_creation_request(std::string_view agent, std::string request);
  // The agent chat creation makes: once per creation request (`key`), whose receipt names the
  // agent, the project and the digest of the `AgentSpec`; a repeat with other inputs is refused,
  // and one whose agent is no longer known is `UnknownAgent`.
  // Only the person's own page (`own_page`) may make an agent that acts without asking: for
  // every other caller `allow_mutate` is cleared first, and tool patterns that the project's
  // default tools do not cover are dropped. Holds the creation lock throughout.
  Result<record::AgentRecord> create_chat_agent(
      spec::AgentSpec spec, std::string_view key, bool own_page,
      const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());
  // `spec` as a caller may ask for it: unchanged for the person's own page (`own_page`); for
  // every other caller (a paired device, a client) `allow_mutate` cleared and tool patterns
  // that the project's default tools do not cover dropped. Every road that makes an agent or
  // brings one up to a spec passes its spec through here.
  spec::AgentSpec limited_for(spec::AgentSpec spec, bool own_page) const;
  const std::vector<NamedProfile>& profiles() const;
  // Writes the agent's record as the live table holds it now (`agent` itself only for an agent
  // the table no longer holds), one save at a time; a failure is logged, never returned.
  void save_agent(const record::AgentRecord& agent) const;
  // Applies `change` to the live record, refreshes `updated_ms`, saves and answers the copy;
  // none for an unknown agent.
  std::optional<record::AgentRecord> update_agent(
      std::string_view agent, const std::function<void(record::AgentRecord&)>& change);
  std::optional<record::AgentState> agent_state(std::string_view agent) const;
  // Sets the state (record, watch, store) and announces it; the same state changes nothing.
  void set_agent_state(std::string_view agent, record::AgentState to);
  // Derives the state from the agent's running tasks; a suspended agent follows them again
  // only with `resume`, a terminated one never.
  void settle_agent_state(std::string_view agent, bool resume);
  // The agent a model means by `name`, among the live agents `caller` may reach from `task`;
  // else why not, with the message for the model.
  std::expected<std::string, names::NameError> agent_named(std::string_view caller,
                                                           std::string_view task,
                                                           std::string_view name) const;
  // Whether the agent may change things without asking.
  bool acts_alone(std::string_view agent) const;
  // The standing role the person sets for an agent (trimmed, at most 4000 characters; empty
  // clears it); answers the text kept.
  Result<std::string> set_standing(std::string_view agent, std::string_view text);
  // The agent's own project.
  std::optional<std::string> scope_of(std::string_view agent) const;
  // Ends the agent for good: its state terminated (once), its open tasks cancelled with their
  // trees, its lanes closed and what the per-agent services held for its threads released.
  Status terminate(std::string_view agent,
                   const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());
  const std::shared_ptr<ModelResolver>& models() const;

 private:
  // A suspended agent's state derived again, stored before it is set and announced; false when
  // the agent is not suspended (or not live), which changes nothing.
  bool leave_suspension(std::string_view agent);

  Inner& core_;
};

// The managed session of `models` (when it has one) is heard for the agent `name`: each of its
// events goes out as a "session" event of the agent, for as long as `core` lives.
void listen_to_session(Inner& core, const SharedModels& models, std::string_view name);

// The names of the agents `parent` made among `lines`, in their order.
std::vector<std::string> made_by(const std::vector<record::AgentLine>& lines,
                                 std::string_view parent);

// An agent's model lane: "{project}/{agent}".
std::string agent_lane(std::string_view project, std::string_view agent);
// Whether `conversation` may serve as a thread of the agent: a stored plain conversation of the
// agent's own project (no work item, not made for an execution).
Status check_thread(const Inner& core, const record::AgentRecord& agent,
                    std::string_view conversation);

inline const std::vector<NamedProfile>& Agents::profiles() const {
  return core_.profiles_;
}
inline const std::shared_ptr<ModelResolver>& Agents::models() const {
  return core_.models_;
}

// The role is a view of the core: a const core hands it out as it hands out its tables.
inline Agents Inner::agents() const {
  return Agents(const_cast<Inner&>(*this));
}

}  // namespace vok_orchestrate::core
