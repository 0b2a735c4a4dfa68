// What compact chat's header says, pure: the agents' status from the project's live model
// (`ambientStatus`), the computer's row from "computer_context" and the last switch
// (`ambientComputer`), and the context line of the chat (`contextLine`).
import type { ComputerContext } from "./wire.js";

// The status's rows, each an agent at work with what it does.
export interface AmbientStatus {
  label: string;
  agents: { name: string; doing: string }[];
}

// The shape of the live model the status reads: the graph (null before the first read) and
// why the last read failed or the connection's state.
export interface StatusSource {
  graph: {
    agents: { name: string; state: string; doing?: string | null; running?: string[] }[];
    tasks: { owner: string; state: string; question?: unknown }[];
  } | null;
  error: string | null;
}

const FINAL = new Set(["done", "failed", "cancelled"]);

export function ambientStatus(source: StatusSource): AmbientStatus {
  if (source.error) {
    const label = /reconnect|connection lost|lost connection/i.test(source.error)
      ? "Reconnecting"
      : /disconnect/i.test(source.error)
        ? "Disconnected"
        : "Agent status unavailable";
    return { label, agents: [] };
  }
  const graph = source.graph;
  if (!graph) return { label: "Loading", agents: [] };
  const asking = new Set(graph.tasks.filter((t) => t.question && !FINAL.has(t.state)).map((t) => t.owner));
  const agents = graph.agents
    .filter((a) => a.state === "running" || a.state === "waiting")
    .map((a) => ({
      name: a.name,
      doing: asking.has(a.name) ? "needs you" : a.doing?.trim() ? a.doing.trim() : a.state === "waiting" ? "waiting" : "working",
    }));
  const n = agents.length;
  return { label: n === 0 ? "Ready" : `${n} ${n === 1 ? "agent" : "agents"} working`, agents };
}

// The computer row's state: the last context read (null: none could be read yet), whether the
// last read failed, a switch under way (the state it goes to), and what went wrong last.
export interface ComputerRowState {
  context: ComputerContext | null;
  readFailed: boolean;
  turning: boolean | null;
  error: string;
}

export interface AmbientComputerRow {
  label: string;
  // The button's words and what pressing it does: turn to `on`, or read again.
  button: string;
  action: "retry" | "turn";
  on: boolean;
  busy: boolean;
  help: string;
}

export function ambientComputer(s: ComputerRowState): AmbientComputerRow {
  const c = s.context;
  if (!c) return { label: "Computer status unavailable", button: "Retry", action: "retry", on: false, busy: false, help: "Computer status unavailable" };
  let label = !c.on
    ? "Computer off"
    : c.permission === "not_yet"
      ? "Computer needs permission"
      : c.sample_failed
        ? "Computer · app unavailable"
        : c.app
          ? `Computer · ${c.app}`
          : "Computer on";
  if (s.error) label += ` · ${s.error}`;
  const busy = s.turning !== null;
  const button = busy ? (s.turning ? "Turning on…" : "Turning off…") : c.on ? "Turn off" : "Turn on";
  return { label, button, action: "turn", on: !c.on, busy, help: c.permission_help || label };
}

// The context line of the chat: the project's name, where it runs (the held chat's place, else
// "Local" on this computer's own page, "Remote" on another's) and the Git branch of the
// project's folder when it is a repository on a branch, else the folder's last name.
export function contextLine(project: string, place: string, branch: string | null, folder: string | null): string {
  const last = folder ? (folder.replace(/[\\/]+$/, "").split(/[\\/]/).pop() ?? "") : "";
  return [project, place, branch || last].filter((p) => p !== "").join(" · ");
}
