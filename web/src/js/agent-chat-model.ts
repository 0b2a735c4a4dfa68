// What an agent's chat decides without the page: which chat a view shows, the composer's
// state, the tasks of a chat, and the request ids of messages given as tasks.
import type { Location } from "./extension.js";
import type { AgentNode, TaskNode } from "./orchestration.js";

// Which chat of the agent a view shows: its first chat (null), a chat by id, or a new one.
export type ChatChoice = string | null | "new";

export interface AgentThread {
  id: string;
  title: string;
  default?: boolean;
}

// A computer an agent may run on, as "places" lists it beside this one.
export interface Place {
  name: string;
  state: string;
  project_terminal: boolean;
}

export interface ComposerState {
  disabled: boolean;
  placeholder: string;
  // What the person can do about a disabled composer.
  action?: "restore" | "resume";
  note?: string;
}

// The composer's state, in this order: no such agent; removed; paused; busy; otherwise.
export function composerState(agent: AgentNode | undefined, busy: boolean): ComposerState {
  if (!agent) return { disabled: true, placeholder: "" };
  const title = agent.title || agent.name;
  if (agent.state === "terminated") return { disabled: true, placeholder: "", action: "restore", note: `${agent.name} was removed` };
  if (agent.state === "suspended") return { disabled: true, placeholder: "", action: "resume", note: `${agent.name} is paused` };
  if (busy) return { disabled: false, placeholder: `Add to ${title}'s work…` };
  return { disabled: false, placeholder: `Ask ${title}…` };
}

// The tasks of a chat: the agent's tasks in the chat's thread (the first chat holds the tasks
// without one; a new chat none until it has an id), oldest first.
export function chatTasks(tasks: TaskNode[], agent: string, thread: string | null, isDefault: boolean): TaskNode[] {
  return tasks
    .filter((t) => t.owner === agent && ((t.thread as string | null | undefined) ?? null) === (isDefault ? null : thread))
    .sort((a, b) => (a.created_ms ?? 0) - (b.created_ms ?? 0));
}

// A message's request id, kept per (location, agent, thread) with the message's signature: the
// same message sent again after a failure carries the same id, a changed one a new id, and a
// success forgets it.
export class RequestIds {
  private held = new Map<string, { signature: string; id: string }>();

  constructor(private readonly newId: () => string = () => crypto.randomUUID().replace(/-/g, "")) {}

  static key(location: Location, agent: string, thread: string | null): string {
    return JSON.stringify([location.runtime, location.project, agent, thread]);
  }

  idFor(key: string, signature: string): string {
    const held = this.held.get(key);
    if (held && held.signature === signature) return held.id;
    const id = this.newId();
    this.held.set(key, { signature, id });
    return id;
  }

  forget(key: string): void {
    this.held.delete(key);
  }
}

