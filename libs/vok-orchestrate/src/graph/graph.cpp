// The graph snapshot's field tables and its three look-ups.
#include "vok_orchestrate/graph/graph.hpp"

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace vok_orchestrate::graph {

namespace json = vok_core::json;

namespace {

constexpr auto kContextUse =
    json::record<ContextUse>("struct ContextUse", json::field("tokens", &ContextUse::tokens),
                             json::field("budget", &ContextUse::budget));

using A = AgentNode;
constexpr auto kAgentNode = json::record<A>(
    "struct AgentNode", json::field("id", &A::id), json::field("name", &A::name),
    json::field("title", &A::title).optional(),
    json::field("description", &A::description).optional(),
    json::field("look", &A::look).optional(), json::field("role", &A::role),
    json::field("parent", &A::parent), json::field("state", &A::state),
    json::field("current_task", &A::current_task), json::field("running", &A::running),
    json::field("model", &A::model), json::field("account", &A::account),
    json::field("session", &A::session), json::field("context", &A::context),
    json::field("usage", &A::usage), json::field("tasks_done", &A::tasks_done),
    json::field("tasks_failed", &A::tasks_failed), json::field("delegates_to", &A::delegates_to),
    json::field("tools", &A::tools), json::field("profile", &A::profile),
    json::field("inbox", &A::inbox), json::field("step", &A::step).optional());

using T = TaskNode;
constexpr auto kTaskNode = json::record<T>(
    "struct TaskNode", json::field("id", &T::id), json::field("task", &T::task),
    json::field("owner", &T::owner), json::field("objective", &T::objective),
    json::field("thread", &T::thread), json::field("images", &T::images).optional(),
    json::field("continues", &T::continues).optional(), json::field("origin", &T::origin),
    json::field("schedule", &T::schedule).optional(), json::field("parent", &T::parent),
    json::field("children", &T::children), json::field("after", &T::after),
    json::field("state", &T::state), json::field("waiting_on", &T::waiting_on),
    json::field("waiting_for", &T::waiting_for), json::field("attempts", &T::attempts),
    json::field("max_attempts", &T::max_attempts), json::field("elapsed_ms", &T::elapsed_ms),
    json::field("run_ms", &T::run_ms), json::field("usage", &T::usage),
    json::field("budget", &T::budget), json::field("tool_calls", &T::tool_calls),
    json::field("inputs", &T::inputs), json::field("outputs", &T::outputs),
    json::field("rules", &T::rules),
    json::field("rules_held_back", &T::rules_held_back).with_codec<json::Usize>(),
    json::field("brief_tokens", &T::brief_tokens), json::field("model", &T::model),
    json::field("result", &T::result), json::field("error", &T::error),
    json::field("created_ms", &T::created_ms), json::field("started_ms", &T::started_ms),
    json::field("finished_ms", &T::finished_ms), json::field("question", &T::question).optional());

constexpr auto kEdgeKind = json::vocabulary<EdgeKind>({
    {"owns", EdgeKind::Owns},
    {"delegated", EdgeKind::Delegated},
    {"depends_on", EdgeKind::DependsOn},
    {"parent", EdgeKind::Parent},
    {"may_delegate", EdgeKind::MayDelegate},
    {"message", EdgeKind::Message},
    {"produced", EdgeKind::Produced},
    {"input", EdgeKind::Input},
});

constexpr auto kEdge = json::record<Edge>(
    "struct Edge", json::field("kind", &Edge::kind), json::field("from", &Edge::from),
    json::field("to", &Edge::to), json::field("label", &Edge::label).optional());

constexpr auto kMessageEdge = json::record<MessageEdge>(
    "struct MessageEdge", json::field("from", &MessageEdge::from),
    json::field("to", &MessageEdge::to), json::field("task", &MessageEdge::task),
    json::field("at_ms", &MessageEdge::at_ms));

constexpr auto kGraph = json::record<Graph>(
    "struct Graph", json::field("project", &Graph::project), json::field("seq", &Graph::seq),
    json::field("at_ms", &Graph::at_ms), json::field("agents", &Graph::agents),
    json::field("tasks", &Graph::tasks), json::field("edges", &Graph::edges),
    json::field("accounts", &Graph::accounts), json::field("usage", &Graph::usage),
    json::field("schedules", &Graph::schedules),
    json::field("tasks_left_out", &Graph::tasks_left_out).optional());

}  // namespace

VOK_JSON_CODEC_FROM(ContextUse, kContextUse)
VOK_JSON_CODEC_FROM(AgentNode, kAgentNode)
VOK_JSON_CODEC_FROM(TaskNode, kTaskNode)
VOK_JSON_CODEC_FROM(EdgeKind, kEdgeKind)
VOK_JSON_CODEC_FROM(Edge, kEdge)
VOK_JSON_CODEC_FROM(MessageEdge, kMessageEdge)
VOK_JSON_CODEC_FROM(Graph, kGraph)

const TaskNode* Graph::task(std::string_view id) const {
  for (const TaskNode& t : tasks)
    if (t.task == id) return &t;
  return nullptr;
}

std::vector<std::reference_wrapper<const TaskNode>> Graph::children_of(std::string_view id) const {
  std::vector<std::reference_wrapper<const TaskNode>> out;
  for (const TaskNode& t : tasks)
    if (t.parent && *t.parent == id) out.emplace_back(t);
  return out;
}

std::vector<std::reference_wrapper<const TaskNode>> Graph::roots() const {
  std::vector<std::reference_wrapper<const TaskNode>> out;
  for (const TaskNode& t : tasks)
    if (!t.parent) out.emplace_back(t);
  return out;
}

}  // namespace vok_orchestrate::graph
