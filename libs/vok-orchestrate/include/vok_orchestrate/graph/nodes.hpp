// The parts of the orchestration graph (graph.hpp): agent and task nodes, edges, and the
// message edges the orchestrator keeps. Apart from the whole snapshot so that the orchestrator
// core, which builds nodes and keeps message edges, stays clear of the JSON value the
// snapshot's schedules hold. Their JSON forms are those graph.hpp describes (graph.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/rules/rule_set.hpp"
#include "vok_model/session/session_snapshot.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/record/question.hpp"
#include "vok_orchestrate/record/step.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_orchestrate/record/usage.hpp"
#include "vok_orchestrate/spec/budget.hpp"

namespace vok_orchestrate::graph {

// The size of an agent's last prompt against its budget.
struct ContextUse {
  std::uint32_t tokens = 0;
  std::uint32_t budget = 0;
};
VOK_JSON_CODEC(ContextUse);

struct AgentNode {
  std::string id;  // "agent:{name}"
  std::string name;
  std::string title;        // left out when empty
  std::string description;  // left out when empty
  std::string look;         // left out when empty
  std::string role;
  std::optional<std::string> parent;
  record::AgentState state = record::AgentState::Idle;
  std::optional<std::string> current_task;
  std::vector<std::string> running;
  std::string model;
  std::string account;
  std::optional<vok_model::session::SessionSnapshot> session;
  std::optional<ContextUse> context;
  record::Usage usage;
  std::uint32_t tasks_done = 0;
  std::uint32_t tasks_failed = 0;
  std::vector<std::string> delegates_to;
  std::vector<std::string> tools;
  std::optional<std::string> profile;
  std::uint64_t inbox = 0;           // mails waiting
  std::optional<record::Step> step;  // left out when absent
};
VOK_JSON_CODEC(AgentNode);

struct TaskNode {
  std::string id;  // "task:{task}"
  std::string task;
  std::string owner;
  std::string objective;
  std::optional<std::string> thread;
  std::vector<std::string> images;       // left out when empty: the pictures' paths
  std::optional<std::string> continues;  // left out when absent
  record::Origin origin;
  std::optional<std::string> schedule;  // left out when absent
  std::optional<std::string> parent;
  std::vector<std::string> children;
  std::vector<std::string> after;
  record::TaskState state = record::TaskState::Queued;
  std::optional<std::string> waiting_on;
  std::vector<std::string> waiting_for;  // what it waits on, without the "@" markers
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 1;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t run_ms = 0;
  record::Usage usage;
  spec::Budget budget;
  std::vector<record::ToolCallRecord> tool_calls;
  std::vector<record::ArtifactRef> inputs;
  std::vector<record::ArtifactRef> outputs;
  std::vector<vok_core::rules::RuleRef> rules;
  std::uint64_t rules_held_back = 0;
  std::uint32_t brief_tokens = 0;
  std::string model;
  std::optional<std::string> result;  // trimmed and cut to 600 characters
  std::optional<std::string> error;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> started_ms;
  std::optional<std::uint64_t> finished_ms;
  std::optional<record::Question> question;  // left out when absent; only while unanswered
};
VOK_JSON_CODEC(TaskNode);

enum class EdgeKind : std::uint8_t {
  Owns,         // agent → task it owns
  Delegated,    // parent task → child task, labelled with the child's owner
  DependsOn,    // task → task of its `after`
  Parent,       // agent → its parent agent
  MayDelegate,  // agent → agent it may delegate to
  Message,      // sender → recipient, labelled with the message's task
  Produced,     // task → artifact of its outputs, labelled with the artifact's name
  Input,        // artifact of its inputs → task, labelled with the artifact's name
};
VOK_JSON_CODEC(EdgeKind);

struct Edge {
  EdgeKind kind = EdgeKind::Owns;
  std::string from;
  std::string to;
  std::optional<std::string> label;  // left out when absent
};
VOK_JSON_CODEC(Edge);

// One message between agents as the graph shows it, read from the orchestrator's message
// records ({from, to, task, at_ms}, other members such as `text` ignored; arrays of exactly
// four).
struct MessageEdge {
  std::string from;
  std::string to;
  std::optional<std::string> task;
  std::uint64_t at_ms = 0;
};
VOK_JSON_CODEC(MessageEdge);

}  // namespace vok_orchestrate::graph
