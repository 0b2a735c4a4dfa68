// The field tables of the graph snapshot and its nodes and edges (graph.hpp, nodes.hpp), for
// whoever declares their JSON shapes (the host's page records) beside the codec that writes them.
// Include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/graph/graph.hpp"

namespace vok_orchestrate::graph::records {

// Each pair ties a JSON name to a member pointer: renaming the C++ member stops the build here,
// while changing the quoted name silently changes the JSON. Both numbers are written even when 0,
// so {"tokens":0,"budget":0} differs from an agent without a measurement, whose `context` is null.
inline constexpr auto kContextUse = vok_core::json::record<ContextUse>(
    "struct ContextUse", vok_core::json::field("tokens", &ContextUse::tokens),
    vok_core::json::field("budget", &ContextUse::budget));

// The fields follow the struct's declaration order, which is the order of the written object.
// `.optional()` marks a member that disappears when empty, and a member that is a std::optional
// without it stays as null: an agent with no title and no parent has no "title" key but does have
// "parent":null. Adding or dropping the mark therefore changes the shape a reader meets, not just
// its size.
inline constexpr auto kAgentNode = vok_core::json::record<AgentNode>(
    "struct AgentNode", vok_core::json::field("id", &AgentNode::id),
    vok_core::json::field("name", &AgentNode::name),
    vok_core::json::field("title", &AgentNode::title).optional(),
    vok_core::json::field("description", &AgentNode::description).optional(),
    vok_core::json::field("look", &AgentNode::look).optional(),
    vok_core::json::field("role", &AgentNode::role),
    vok_core::json::field("parent", &AgentNode::parent),
    vok_core::json::field("state", &AgentNode::state),
    vok_core::json::field("current_task", &AgentNode::current_task),
    vok_core::json::field("running", &AgentNode::running),
    vok_core::json::field("model", &AgentNode::model),
    vok_core::json::field("account", &AgentNode::account),
    vok_core::json::field("session", &AgentNode::session),
    vok_core::json::field("context", &AgentNode::context),
    vok_core::json::field("usage", &AgentNode::usage),
    vok_core::json::field("tasks_done", &AgentNode::tasks_done),
    vok_core::json::field("tasks_failed", &AgentNode::tasks_failed),
    vok_core::json::field("delegates_to", &AgentNode::delegates_to),
    vok_core::json::field("tools", &AgentNode::tools),
    vok_core::json::field("profile", &AgentNode::profile),
    vok_core::json::field("inbox", &AgentNode::inbox),
    vok_core::json::field("step", &AgentNode::step).optional());

// Follows the same absent-or-null split as the agent's table: `images`, `continues`, `schedule`
// and `question` vanish when empty, while `thread`, `parent`, `result`, `error` and the start and
// finish times stay as null. `rules_held_back` alone names its codec; `elapsed_ms` and the other
// 64-bit counts, though of the same C++ type, use the default one for that type.
inline constexpr auto kTaskNode = vok_core::json::record<TaskNode>(
    "struct TaskNode", vok_core::json::field("id", &TaskNode::id),
    vok_core::json::field("task", &TaskNode::task),
    vok_core::json::field("owner", &TaskNode::owner),
    vok_core::json::field("objective", &TaskNode::objective),
    vok_core::json::field("thread", &TaskNode::thread),
    vok_core::json::field("images", &TaskNode::images).optional(),
    vok_core::json::field("continues", &TaskNode::continues).optional(),
    vok_core::json::field("origin", &TaskNode::origin),
    vok_core::json::field("schedule", &TaskNode::schedule).optional(),
    vok_core::json::field("parent", &TaskNode::parent),
    vok_core::json::field("children", &TaskNode::children),
    vok_core::json::field("after", &TaskNode::after),
    vok_core::json::field("state", &TaskNode::state),
    vok_core::json::field("waiting_on", &TaskNode::waiting_on),
    vok_core::json::field("waiting_for", &TaskNode::waiting_for),
    vok_core::json::field("attempts", &TaskNode::attempts),
    vok_core::json::field("max_attempts", &TaskNode::max_attempts),
    vok_core::json::field("elapsed_ms", &TaskNode::elapsed_ms),
    vok_core::json::field("run_ms", &TaskNode::run_ms),
    vok_core::json::field("usage", &TaskNode::usage),
    vok_core::json::field("budget", &TaskNode::budget),
    vok_core::json::field("tool_calls", &TaskNode::tool_calls),
    vok_core::json::field("inputs", &TaskNode::inputs),
    vok_core::json::field("outputs", &TaskNode::outputs),
    vok_core::json::field("rules", &TaskNode::rules),
    vok_core::json::field("rules_held_back", &TaskNode::rules_held_back)
        .with_codec<vok_core::json::Usize>(),
    vok_core::json::field("brief_tokens", &TaskNode::brief_tokens),
    vok_core::json::field("model", &TaskNode::model),
    vok_core::json::field("result", &TaskNode::result),
    vok_core::json::field("error", &TaskNode::error),
    vok_core::json::field("created_ms", &TaskNode::created_ms),
    vok_core::json::field("started_ms", &TaskNode::started_ms),
    vok_core::json::field("finished_ms", &TaskNode::finished_ms),
    vok_core::json::field("question", &TaskNode::question).optional());

// An edge's kind travels as one of these texts, not as the enumerator's number, so reordering the
// enum leaves the JSON unchanged. A new enumerator needs its pair here to have a text.
inline constexpr auto kEdgeKind = vok_core::json::vocabulary<EdgeKind>({
    {"owns", EdgeKind::Owns},
    {"delegated", EdgeKind::Delegated},
    {"depends_on", EdgeKind::DependsOn},
    {"parent", EdgeKind::Parent},
    {"may_delegate", EdgeKind::MayDelegate},
    {"message", EdgeKind::Message},
    {"produced", EdgeKind::Produced},
    {"input", EdgeKind::Input},
});

// Direction lies only in `from` and `to`, and the kind decides how to read it. If task 7 has 3 in
// its `after`, the edge is {"kind":"depends_on","from":"task:7","to":"task:3"}, with no "label"
// key.
inline constexpr auto kEdge = vok_core::json::record<Edge>(
    "struct Edge", vok_core::json::field("kind", &Edge::kind),
    vok_core::json::field("from", &Edge::from), vok_core::json::field("to", &Edge::to),
    vok_core::json::field("label", &Edge::label).optional());

// `task` has no `.optional()` mark, so a message outside a task is written with "task":null. Keep
// the order of the four fields: a record given as an array carries no names, so only position
// tells its elements apart.
inline constexpr auto kMessageEdge = vok_core::json::record<MessageEdge>(
    "struct MessageEdge", vok_core::json::field("from", &MessageEdge::from),
    vok_core::json::field("to", &MessageEdge::to),
    vok_core::json::field("task", &MessageEdge::task),
    vok_core::json::field("at_ms", &MessageEdge::at_ms));

// `tasks_left_out` is the one key here that can be missing, and its absence means 0. `seq` is
// written even at 0, where it says the log has no event yet, and empty lists stay as [].
inline constexpr auto kGraph = vok_core::json::record<Graph>(
    "struct Graph", vok_core::json::field("project", &Graph::project),
    vok_core::json::field("seq", &Graph::seq), vok_core::json::field("at_ms", &Graph::at_ms),
    vok_core::json::field("agents", &Graph::agents), vok_core::json::field("tasks", &Graph::tasks),
    vok_core::json::field("edges", &Graph::edges),
    vok_core::json::field("accounts", &Graph::accounts),
    vok_core::json::field("usage", &Graph::usage),
    vok_core::json::field("schedules", &Graph::schedules),
    vok_core::json::field("tasks_left_out", &Graph::tasks_left_out).optional());

}  // namespace vok_orchestrate::graph::records
