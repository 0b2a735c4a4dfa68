// The graph's nodes of the runtime entries; see inner.hpp.
#include <algorithm>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/record/tool_call.hpp"

namespace vok_orchestrate::core {

namespace {

// Bounds the result text in a node, so one long answer does not swell the whole graph.
constexpr std::size_t kNodeResultChars = 600;

}  // namespace

// Builds the node from the entry alone and takes no lock, so the caller must keep the entry from
// changing meanwhile.
graph::TaskNode task_node(const TaskRt& rt, std::uint64_t now_ms) {
  const record::TaskRecord& r = rt.record;
  graph::TaskNode node;
  node.id = "task:" + r.id;
  node.task = r.id;
  node.owner = r.owner;
  node.objective = r.objective;
  node.thread = r.thread;
  for (const record::TaskImage& image : r.images) node.images.push_back(image.path);
  node.continues = r.continues;
  node.origin = r.origin;
  node.schedule = r.schedule;
  node.parent = r.parent;
  node.children = r.children;
  node.after = r.after;
  node.state = r.state;
  node.waiting_on = r.waiting_on;
  // Entries with a leading @ are markers such as "@answer", used while a question is open, and not
  // ids of tasks that the graph could draw a line to.
  for (const std::string& entry : rt.waiting_for)
    if (!entry.starts_with('@')) node.waiting_for.push_back(entry);
  node.attempts = r.attempts;
  node.max_attempts = r.max_attempts;
  if (r.started_ms) {
    // A task still running is measured up to now. Started at 5000 with now at 8000 it shows 3000;
    // finished at 6000 it shows 1000.
    const std::uint64_t until = r.finished_ms.value_or(now_ms);
    // The times are unsigned, so an end before the start would wrap to a huge number; it shows 0
    // instead.
    node.elapsed_ms = until > *r.started_ms ? until - *r.started_ms : 0;
  }
  node.run_ms = r.run_ms;
  node.usage = r.usage;
  node.budget = r.budget;
  node.tool_calls = r.tool_calls;
  node.inputs = r.inputs;
  node.outputs = r.outputs;
  node.rules = r.rules;
  node.rules_held_back = r.rules_held_back;
  node.brief_tokens = r.brief_tokens;
  node.model = r.model;
  if (r.result) node.result = record::clip(*r.result, kNodeResultChars);
  node.error = r.error;
  node.created_ms = r.created_ms;
  node.started_ms = r.started_ms;
  node.finished_ms = r.finished_ms;
  // Only an open question is shown; one with an answer is left out.
  if (r.question && !r.question->answer) node.question = r.question;
  return node;
}

graph::AgentNode agent_node(const AgentRt& rt, std::string_view project,
                            const std::vector<vok_model::session::SessionSnapshot>& lanes,
                            const ModelResolver* models) {
  const record::AgentRecord& r = rt.record;
  graph::AgentNode node;
  node.id = "agent:" + r.name;
  node.name = r.name;
  node.title = r.spec.title;
  node.description = r.spec.description;
  node.look = r.spec.look;
  node.role = r.spec.role;
  node.parent = r.spec.parent;
  node.state = r.state;
  node.current_task = r.current_task;
  node.running = r.running;
  node.model = r.model;
  node.account = r.account;
  // Sessions are keyed by project and agent: agent "coder" in project "p" has the lane "p/coder".
  // A snapshot passed in wins over a stored session, which is asked for only when models is given.
  const std::string lane = std::string(project) + "/" + r.name;
  if (auto it = std::ranges::find(lanes, lane, &vok_model::session::SessionSnapshot::lane);
      it != lanes.end())
    node.session = *it;
  else if (models)
    node.session = models->stored_session(lane);
  if (r.last_context)
    node.context = graph::ContextUse{r.last_context->total, r.last_context->budget};
  node.usage = r.usage;
  node.tasks_done = r.tasks_done;
  node.tasks_failed = r.tasks_failed;
  node.delegates_to = r.spec.delegates_to;
  node.tools = r.spec.tools;
  node.profile = r.spec.profile_name;
  node.inbox = r.inbox.size();
  // A step can outlast its task's turn, so it is shown only while that task is among the running
  // ones.
  if (rt.step && std::ranges::find(r.running, rt.step->task) != r.running.end())
    node.step = rt.step;
  return node;
}

}  // namespace vok_orchestrate::core
