// The processes view: the project's own commands agents started (dev servers, watchers,
// builds), each with its state, its address once it serves one, its live output and a stop
// button. It reads the list through the "resource" method ("processes" also makes the chat
// watch every process of the project), each process's kept output ("process_output"), and
// then follows the "proc" events of the feed: a start adds a process, output is appended, a
// change sets its state. "process_stop" stops one. Above them it lists the project's open
// Terminals ("project_terminals"), each with who opened it: this computer's page, or the
// paired devices by their names, since a device's Terminal is a shell with the person's rights.
import { plainOutput } from "./format.js";
import { h, clear } from "./dom.js";
import { opensOutside } from "./links.js";
import { callRow, resource, type Kinds, type ProcFeedEvent, type ProcessInfo, type ProjectTerminalsAnswer } from "./wire.js";
export type { ProcessState } from "./records.js";

// One process, as the host's process record writes it, and its kept output, as the runtime
// answers "process_output".
export type { ProcessInfo, ProcessOutput } from "./wire.js";

// The location of the chat that watches: {runtime, project, session}.
export interface Location {
  runtime: string;
  project: string;
  session: string;
}

export { plainOutput };

// A "proc" feed event's process event, as the host declares it.
export type ProcessEvent = ProcFeedEvent["event"];

type Call = (method: string, params?: unknown) => Promise<unknown>;

function isProcessInfo(value: unknown): value is ProcessInfo {
  return (
    typeof value === "object" &&
    value !== null &&
    "id" in value &&
    typeof value.id === "string" &&
    "state" in value &&
    typeof value.state === "string" &&
    "command" in value &&
    typeof value.command === "string"
  );
}

// The process event a "proc" feed event carries, or null for one this view does not read.
function processEvent(value: unknown): ProcessEvent | null {
  if (typeof value !== "object" || value === null || !("type" in value)) return null;
  if (value.type === "output")
    return "id" in value && typeof value.id === "string" && "data" in value && typeof value.data === "string"
      ? { type: "output", id: value.id, data: value.data }
      : null;
  if (!("process" in value) || !isProcessInfo(value.process)) return null;
  if (value.type === "started") return { type: "started", process: value.process };
  if (value.type !== "changed") return null;
  const open = "open" in value && typeof value.open === "string" ? value.open : undefined;
  return open === undefined ? { type: "changed", process: value.process } : { type: "changed", process: value.process, open };
}

// How much output the view keeps of one process, in characters (the host keeps 256 KiB).
export const KEPT_OUTPUT = 262_144;

// The wording of a process's state.
export function stateText(p: ProcessInfo): string {
  switch (p.state) {
    case "running":
      return "running";
    case "ready":
      return "ready";
    case "exited":
      return `ended, exit ${p.code ?? -1}`;
    default:
      return "stopped";
  }
}

// One open Terminal of the project, as "project_terminals" lists it.
export interface TerminalEntry {
  terminal: string;
  devices: { id: string; name: string }[];
  here: boolean;
}

// The typed answer arrives unchecked: an entry without its id, or a device without its id, is
// left out.
function terminalEntries(value: ProjectTerminalsAnswer | null | undefined): TerminalEntry[] {
  const out: TerminalEntry[] = [];
  for (const t of Array.isArray(value?.terminals) ? value.terminals : []) {
    if (typeof t?.terminal !== "string") continue;
    const devices = (Array.isArray(t.devices) ? t.devices : []).flatMap((d) => (typeof d?.id === "string" ? [{ id: d.id, name: typeof d.name === "string" && d.name ? d.name : d.id }] : []));
    out.push({ terminal: t.terminal, devices, here: t.here === true });
  }
  return out;
}

// Who opened a Terminal, in words: "Opened here", "Opened on Phone", "Opened here and on Phone".
export function openerText(t: TerminalEntry): string {
  const names = t.devices.map((d) => d.name).join(", ");
  if (!names) return "Opened here";
  return t.here ? `Opened here and on ${names}` : `Opened on ${names}`;
}

export function isLive(p: ProcessInfo): boolean {
  return p.state === "running" || p.state === "ready";
}

interface Shown {
  info: ProcessInfo;
  output: string;
  row: HTMLElement;
  state: HTMLElement;
  address: HTMLElement;
  stop: HTMLButtonElement;
  pre: HTMLElement;
  error: HTMLElement;
}

export class ProcessesView {
  readonly element: HTMLElement;
  private list: HTMLElement;
  private note: HTMLElement;
  private terminals: HTMLElement;
  private shown = new Map<string, Shown>();
  private location: Location | null = null;
  // Output that arrived while the kept output of its process was being read.
  private early = new Map<string, string>();
  private loading = 0;

  constructor(
    private readonly call: Call,
    private readonly openLink: (url: string) => void
  ) {
    this.list = h("ul", { class: "processes", id: "processes" });
    this.note = h("p", { class: "pane-note processes-note" });
    this.terminals = h("ul", { class: "project-terminals", id: "project-terminals", "aria-label": "Open Terminals" });
    this.element = h("div", { class: "processes-view" }, this.terminals, this.note, this.list);
  }

  private ref(id = ""): Record<string, unknown> {
    return { location: this.location, kind: "process", id };
  }

  // A resource operation on the process `id` (none: the project's), its answer typed by the
  // kind's row; answers arrive unchecked, as a row's do.
  private resource<K extends keyof Kinds>(kind: K, id = ""): Promise<Kinds[K]> {
    const location = this.location;
    if (!location) return Promise.reject(new Error("Open a chat to see its processes."));
    return resource(this.call, { location, kind: "process", id }, kind);
  }

  // Reads the list anew for the chat at `location` (which then watches the processes).
  async open(location: Location | null): Promise<void> {
    this.location = location;
    const load = ++this.loading;
    clear(this.terminals);
    if (!location || !location.session) {
      this.show([], "Open a chat to see the processes of its project.");
      return;
    }
    void this.readTerminals(location.project, load);
    this.note.textContent = "Loading…";
    let listed: ProcessInfo[];
    try {
      const answer = await this.resource("processes");
      listed = Array.isArray(answer) ? answer : [];
    } catch (e) {
      if (load === this.loading) this.show([], e instanceof Error ? e.message : String(e));
      return;
    }
    if (load !== this.loading) return;
    this.early.clear();
    this.show(listed, "");
    await Promise.all(listed.map((p) => this.readOutput(p.id, load)));
  }

  // The project's open Terminals with who opened each; a failed read lists none.
  private async readTerminals(project: string, load: number): Promise<void> {
    let listed: TerminalEntry[] = [];
    try {
      listed = terminalEntries(await callRow(this.call, "project_terminals", { project }));
    } catch {
      listed = [];
    }
    if (load !== this.loading) return;
    clear(this.terminals);
    for (const t of listed)
      this.terminals.append(
        h(
          "li",
          { class: "project-terminal", "data-terminal": t.terminal, "data-devices": String(t.devices.length) },
          h("span", { class: "project-terminal-name" }, "Terminal"),
          h("span", { class: "project-terminal-opener" }, openerText(t))
        )
      );
  }

  // The window shows another chat: a view on screen reads that chat's project anew.
  follow(location: Location | null): void {
    if (!this.element.isConnected || location?.session === this.location?.session) return;
    void this.open(location);
  }

  private async readOutput(id: string, load: number): Promise<void> {
    this.early.set(id, "");
    let data = "";
    try {
      const answer = await this.resource("process_output", id);
      data = typeof answer?.data === "string" ? answer.data : "";
    } catch {
      data = "";
    }
    if (load !== this.loading) return;
    const s = this.shown.get(id);
    const later = this.early.get(id) ?? "";
    this.early.delete(id);
    // What arrived meanwhile is already part of the kept output when it is its end.
    if (s) this.setOutput(s, data.endsWith(later) ? data : data + later);
  }

  // A "proc" event of the feed for the chat `session`, with the process event it carries.
  onEvent(session: string, value: unknown): void {
    if (!this.location || session !== this.location.session) return;
    const event = processEvent(value);
    if (!event) return;
    if (event.type === "output") {
      if (this.early.has(event.id)) this.early.set(event.id, this.early.get(event.id)! + event.data);
      const s = this.shown.get(event.id);
      if (s) this.setOutput(s, s.output + event.data);
      return;
    }
    const info = event.process;
    const s = this.shown.get(info.id);
    if (s) this.update(s, info);
    else this.add(info, true);
    this.note.textContent = "";
  }

  private show(listed: ProcessInfo[], note: string): void {
    clear(this.list);
    this.shown.clear();
    for (const p of listed) this.add(p, false);
    this.note.textContent = note || (listed.length === 0 ? "Nothing runs. Agents ask before they start a process." : "");
  }

  private add(info: ProcessInfo, first: boolean): void {
    const state = h("span", { class: "process-state" });
    const address = h("span", { class: "process-address" });
    const error = h("p", { class: "process-error tone-error", role: "alert" });
    const stop = h("button", { class: "process-stop", type: "button" }, "Stop") as HTMLButtonElement;
    const pre = h("pre", { class: "process-output", tabindex: "0", "aria-label": `Output of ${info.id}` });
    const row = h(
      "li",
      { class: "process", "data-id": info.id },
      h(
        "div",
        { class: "process-head" },
        h("span", { class: "process-id" }, info.id),
        h("code", { class: "process-command", title: info.command }, info.command),
        stop
      ),
      h("div", { class: "process-meta" }, state, address, info.folder ? h("span", { class: "process-folder" }, info.folder) : null),
      error,
      pre
    );
    const s: Shown = { info, output: "", row, state, address, stop, pre, error };
    stop.addEventListener("click", () => void this.stop(s));
    this.shown.set(info.id, s);
    if (first) this.list.prepend(row);
    else this.list.append(row);
    this.update(s, info);
    this.setOutput(s, "");
  }

  private update(s: Shown, info: ProcessInfo): void {
    s.info = info;
    s.row.dataset.state = info.state;
    s.state.textContent = stateText(info);
    s.state.className = `process-state state-${info.state}`;
    clear(s.address);
    if (info.state === "ready" && info.url) {
      const url = info.url;
      if (opensOutside(url)) {
        s.address.appendChild(
          h(
            "a",
            {
              class: "process-link",
              href: url,
              target: "_blank",
              rel: "noopener noreferrer",
              onclick: (e: Event) => {
                e.preventDefault();
                this.openLink(url);
              },
            },
            url
          )
        );
      } else {
        s.address.textContent = url;
      }
    }
    s.stop.hidden = !isLive(info);
    s.stop.disabled = false;
  }

  private setOutput(s: Shown, text: string): void {
    s.output = text.length > KEPT_OUTPUT ? text.slice(text.length - KEPT_OUTPUT) : text;
    const plain = plainOutput(s.output);
    const pinned = s.pre.scrollHeight - s.pre.scrollTop - s.pre.clientHeight < 24;
    s.pre.textContent = plain.trim() === "" ? "(no output yet)" : plain;
    s.pre.classList.toggle("empty", plain.trim() === "");
    if (pinned) s.pre.scrollTop = s.pre.scrollHeight;
  }

  private async stop(s: Shown): Promise<void> {
    s.stop.disabled = true;
    s.error.textContent = "";
    try {
      const info = await this.resource("process_stop", s.info.id);
      if (info && typeof info.id === "string") this.update(s, info);
    } catch (e) {
      s.error.textContent = e instanceof Error ? e.message : String(e);
      s.stop.disabled = false;
    }
  }
}
