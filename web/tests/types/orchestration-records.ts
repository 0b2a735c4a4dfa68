// The team's records as the page reads them from the graph and "agents": the members the host
// writes and nothing else.
import type { AgentNode, AgentRecord, AgentSpec, ArtifactRef, Graph, OrchEvent, TaskNode, Usage } from "../../src/js/orchestration.js";

const usage: Usage = { prompt_tokens: 120, completion_tokens: 30, cached_tokens: 0, model_calls: 2, tool_calls: 1, steps: 3, measured: true, cost_micro_usd: 40, asked: 1 };
const output: ArtifactRef = { id: "art-1", name: "notes.md", kind: "file" };
const budget = { max_steps: 20, max_tokens: null, max_model_calls: null, timeout_secs: 600, max_delegations: null };
const question = { id: "q1", request: { action: "write_file", input: { path: "notes.md" } }, asked_ms: 2 };
export const task: TaskNode = {
  ...{ id: "t1", task: "t1", owner: "writer", objective: "Write", thread: null, origin: { by: "user" }, parent: null, children: [], after: [], state: "done", waiting_on: null, waiting_for: [] },
  ...{ attempts: 1, max_attempts: 1, elapsed_ms: 10, run_ms: 8, usage, budget, tool_calls: [], inputs: [], outputs: [output], rules: [], rules_held_back: 0, brief_tokens: 0 },
  ...{ model: "mock", result: "ok", error: null, created_ms: 1, started_ms: 2, finished_ms: 3, question },
};
const agent: AgentNode = {
  ...{ id: "agent:a", name: "a", role: "", parent: null, state: "idle", current_task: null, running: [], model: "", account: "mock", session: null, context: null, usage },
  ...{ tasks_done: 0, tasks_failed: 0, delegates_to: [], tools: [], profile: null, inbox: 0, doing: null },
};
const spec: AgentSpec = { name: "a", role: "", instructions: "", model: null, tools: [], delegates_to: [], allow_mutate: false, parent: null, budget, diagrams: false };
const record: AgentRecord = {
  ...{ name: "a", project: "p", scope: "p", spec, state: "idle", current_task: null, running: [], session: null, model: "", account: "mock", usage },
  ...{ tasks_done: 0, tasks_failed: 0, last_context: null, inbox: [], created_ms: 1, updated_ms: 1 },
};
export const graph: Pick<Graph, "usage"> = { usage };

// @ts-expect-error a usage always counts its model calls
export const usageWithoutCalls: Usage = { prompt_tokens: 1, completion_tokens: 1, cached_tokens: 0, tool_calls: 0, steps: 0, measured: true };
// @ts-expect-error an artifact's reference names its kind tag
export const refWithoutKind: ArtifactRef = { id: "art-1", name: "notes.md" };
// @ts-expect-error a task's conversation is its "thread"
export const taskSession: TaskNode = { ...task, session: "s1" };
// @ts-expect-error a task's limit is a number, or null where none is set
export const limitAsText: TaskNode = { ...task, budget: { ...budget, max_steps: "20" } };
// @ts-expect-error a task's tool call says whether it succeeded (null while it runs)
export const callWithoutOk: TaskNode = { ...task, tool_calls: [{ id: "c1", action: "files.write", summary: "", invocation: "", duration_ms: null, reused: false }] };
// @ts-expect-error a message waiting for an agent names who sent it
export const mailWithoutSender: AgentRecord = { ...record, inbox: [{ text: "hi", task: null, at_ms: 1 }] };
// @ts-expect-error "busy" is no member of an agent's node
export const agentBusy: AgentNode = { ...agent, busy: true };
// @ts-expect-error "pid" is no member of an agent as "agents" answers it
export const agentPid: AgentRecord = { ...record, pid: 4 };
// @ts-expect-error an agent's record holds its spec
export const agentWithoutSpec: AgentRecord = { ...record, spec: undefined };

export const events: OrchEvent[] = [
  { seq: 1, at_ms: 5, project: "p", type: "delegated", from_task: "t1", task: "t2" },
  { seq: 2, at_ms: 6, project: "p", type: "agent", task: "t2", agent: "writer", event: { type: "tool_call", action: "files.write" } },
  { seq: 3, at_ms: 7, project: "p", type: "task_created", task: "t3", parent: null },
];
// @ts-expect-error an event names its agent by name
export const agentById: OrchEvent = { seq: 1, at_ms: 5, project: "p", type: "agent_state", agent: 4 };
// @ts-expect-error "step" is no member the page reads of an event
export const eventStep: OrchEvent = { seq: 1, at_ms: 5, project: "p", type: "agent", step: 3 };
