// AgentRecord: what the orchestrator knows and keeps about one agent (store kind
// "orch_agent", id = "{project}/{name}", scope = the project): its agent spec, where it lives, what
// it runs now, its counters, usage and waiting mail.
//
// JSON, keys in declaration order; only the three creation keys are ever left out (absent),
// the other optionals are written as null, so an object has 17 to 20 keys. Required: name,
// project, scope, spec, state, created_ms. Arrays by position: at least 19 elements ("struct
// AgentRecord with 20 elements"), at most 20.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/mail.hpp"
#include "vok_orchestrate/record/usage.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_runtime/events/context_report.hpp"

namespace vok_orchestrate::record {

// The store kind of agent records.
inline constexpr std::string_view kAgentKind = "orch_agent";

struct AgentRecord {
  std::optional<std::string> creation_request;  // left out when none
  std::string name;
  std::string project;
  std::string scope;                         // the agent's own project, a child of `project`
  std::optional<std::string> creation_task;  // left out when none
  std::optional<std::string> creation_root;  // left out when none
  spec::AgentSpec spec;
  AgentState state = AgentState::Idle;
  std::optional<std::string> current_task;  // the first of `running`
  std::vector<std::string> running;         // in the order they started, no duplicates
  std::optional<std::string> session;       // its own conversation
  std::string model;
  std::string account;
  Usage usage;
  std::uint32_t tasks_done = 0;
  std::uint32_t tasks_failed = 0;
  std::optional<vok_runtime::events::ContextReport> last_context;
  std::vector<Mail> inbox;  // oldest first
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;

  // The store id of agent `name` of `project`: "{project}/{name}".
  static std::string record_id(std::string_view project, std::string_view name);

  // Whether the agent runs on an external agent program: its agent spec's model selection is
  // "agent:{worker}[:{model}]" with a worker name.
  bool on_program() const;
  // The agent started running `task`: it joins `running` once, and `current_task` is the
  // first of `running`. Nothing else changes.
  void start_running(std::string_view task);

  friend bool operator==(const AgentRecord&, const AgentRecord&) = default;
};
VOK_JSON_CODEC(AgentRecord);

// Sorts agents by (created_ms, name as bytes), stably.
void sort_agents(std::vector<AgentRecord>& agents);

// One agent as a list of the team shows it, without the rest of its record (its instructions
// and other long texts, its usage, its mail): the tools' descriptions and answers read the whole
// team at every turn, and copying every record for that was most of a command's cost.
struct AgentLine {
  std::string name;
  std::string role;  // the role it was given, trimmed of white space
  std::string title;
  std::optional<std::string> parent;  // the agent that made it
  std::string scope;
  AgentState state = AgentState::Idle;
  std::uint64_t created_ms = 0;

  static AgentLine of(const AgentRecord& agent);
  friend bool operator==(const AgentLine&, const AgentLine&) = default;
};
// Sorts lines as `sort_agents` sorts their records.
void sort_agents(std::vector<AgentLine>& lines);

}  // namespace vok_orchestrate::record
