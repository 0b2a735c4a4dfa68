// Compact chat's header (the window's small form, told by the window event "vok:ambient" and
// the `data-ambient` of the page's `.app`): "VOK" with "Open in VOK", the link to the window's
// full form (OPEN_FULL, which the window catches), the chat's title and its context line (the
// project, where it runs, the Git branch of its folder: "reduzuv.git_state" at the chat's
// location, once per runtime and folder), the status of the agents at work (from the project's
// live model, its rows behind the status button) and the computer's row ("computer_context",
// turned with "capability_turn" {"id": "computer"}). Loaded the first time the window goes
// compact; while the window is full the header is hidden and reads nothing.
import { h, clear, styleSheet } from "./dom.js";
import { placeNameOf } from "./format.js";
import { projectCall, type Location } from "./extension.js";
import { ambientComputer, ambientStatus, contextLine, type ComputerRowState } from "./ambient-state.js";
import { callRow, type ComputerContext } from "./wire.js";
import type { LiveModel } from "./orchestration.js";
import type { PageMessage, Summary } from "./conversation.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// The address the compact page follows to ask for the full window: refused by the window,
// never fetched.
export const OPEN_FULL = "https://open-full.vok.invalid/open";

export interface AmbientHooks {
  call: Call;
  on(name: string, listener: (event: PageMessage) => void): () => void;
  summary(): Summary | null;
  location(): Location | null;
  // The project's live model, shared with the team's views.
  live(): Promise<LiveModel>;
  // This computer's own page (not another runtime's shown in the window).
  local: boolean;
}

export class AmbientHeader {
  readonly element: HTMLElement;
  private readonly title: HTMLElement;
  private readonly context: HTMLElement;
  private readonly status: HTMLButtonElement;
  private readonly rows: HTMLUListElement;
  private readonly computer: HTMLElement;
  private active = false;
  private live: LiveModel | null = null;
  private offLive: (() => void) | null = null;
  // The Git branch of each (runtime, folder) asked, or null when it is none.
  private branches = new Map<string, string | null>();
  private asked = new Set<string>();
  private computerState: ComputerRowState = { context: null, readFailed: false, turning: null, error: "" };
  private reads = 0;
  private turningNow = false;

  constructor(private readonly hooks: AmbientHooks) {
    this.title = h("h1", { class: "ambient-title", id: "ambient-title" }, "Loading…");
    this.context = h("p", { class: "ambient-context", id: "ambient-context" });
    this.status = h("button", { type: "button", class: "ambient-status", id: "ambient-status", "aria-expanded": "false", "aria-controls": "ambient-rows", disabled: true, onclick: () => this.toggleRows() }, "Loading") as HTMLButtonElement;
    this.rows = h("ul", { class: "ambient-rows", id: "ambient-rows", hidden: true }) as HTMLUListElement;
    this.computer = h("div", { class: "ambient-computer", id: "ambient-computer" });
    this.element = h(
      "header",
      { class: "ambient-header", id: "ambient" },
      h(
        "div",
        { class: "ambient-top" },
        h("span", { class: "ambient-brand" }, "VOK"),
        h("a", { class: "ambient-open", id: "ambient-open", href: OPEN_FULL }, "Open in VOK")
      ),
      this.title,
      this.context,
      h("div", { class: "ambient-bar" }, this.status, this.computer),
      this.rows
    );
    this.rows.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        this.closeRows();
        this.status.focus();
      }
    });
    this.drawChat();
    this.drawComputer();
  }

  // The window's form changed: compact shows the header and reads again; full closes the rows
  // and stops following the agents.
  async setActive(active: boolean): Promise<void> {
    this.active = active;
    if (!active) {
      this.closeRows();
      this.offLive?.();
      this.offLive = null;
      return;
    }
    this.drawChat();
    void this.readComputer();
    if (!this.offLive) {
      const live = (this.live ??= await this.hooks.live());
      if (this.active && !this.offLive) this.offLive = live.subscribe(() => this.drawStatus());
    }
    this.drawStatus();
  }

  // ---- the chat ---------------------------------------------------------------------------

  // The shown chat's summary changed (another chat, a title, a folder).
  summaryChanged(): void {
    this.drawChat();
  }

  private drawChat(): void {
    const s = this.hooks.summary();
    this.title.textContent = s ? s.session?.title || "New chat" : "Loading…";
    if (!s) {
      this.context.textContent = "";
      return;
    }
    const placeName = placeNameOf(s);
    const place = placeName !== "" ? placeName : this.hooks.local ? "Local" : "Remote";
    const folder = typeof s.project?.workspace === "string" && s.project.workspace !== "" ? s.project.workspace : null;
    const location = this.hooks.location();
    const key = location && folder ? `${location.runtime}\u001f${folder}` : "";
    const branch = key ? (this.branches.get(key) ?? null) : null;
    this.context.textContent = contextLine(s.project?.name ?? "", place, branch, folder);
    if (key && this.active && !this.asked.has(key) && location) void this.readBranch(key, location);
  }

  // The folder's branch, when it is a repository on one; a failure is asked again at the next
  // summary. A reply for a chat no longer shown is kept for it, and not drawn.
  private async readBranch(key: string, location: Location): Promise<void> {
    this.asked.add(key);
    try {
      const state = await projectCall(this.hooks.call, location, "reduzuv.git_state");
      const branch = state?.available && !state.detached && typeof state.branch === "string" && state.branch !== "" ? state.branch : null;
      this.branches.set(key, branch);
    } catch {
      this.asked.delete(key);
      return;
    }
    const now = this.hooks.location();
    if (now && now.runtime === location.runtime && now.project === location.project) this.drawChat();
  }

  // ---- the agents -------------------------------------------------------------------------

  private drawStatus(): void {
    const live = this.live;
    const status = ambientStatus({ graph: live?.loaded ? live.graph : null, error: live?.error ?? null });
    this.status.textContent = status.label;
    this.status.disabled = status.agents.length === 0;
    clear(this.rows);
    for (const a of status.agents) this.rows.append(h("li", { class: "ambient-row" }, h("span", { class: "ambient-row-name" }, a.name), h("span", { class: "ambient-row-doing" }, a.doing)));
    if (status.agents.length === 0) this.closeRows();
  }

  private toggleRows(): void {
    if (!this.rows.hidden) return this.closeRows();
    if (this.status.disabled) return;
    this.rows.hidden = false;
    this.status.setAttribute("aria-expanded", "true");
  }

  private closeRows(): void {
    this.rows.hidden = true;
    this.status.setAttribute("aria-expanded", "false");
  }

  // ---- the computer -----------------------------------------------------------------------

  private drawComputer(): void {
    const row = ambientComputer(this.computerState);
    clear(this.computer);
    this.computer.title = row.help;
    this.computer.append(
      h("span", { class: "ambient-computer-label", id: "ambient-computer-label" }, row.label),
      h(
        "button",
        {
          type: "button",
          class: "ambient-computer-turn",
          id: "ambient-computer-turn",
          disabled: row.busy,
          onclick: () => void (row.action === "retry" ? this.readComputer() : this.turn(row.on)),
        },
        row.button
      )
    );
  }

  // Reads the context; an answer older than the latest read is dropped.
  private async readComputer(): Promise<void> {
    const read = ++this.reads;
    try {
      const context = await callRow(this.hooks.call, "computer_context", {});
      if (read !== this.reads) return;
      this.computerState = { ...this.computerState, context: context ?? null, readFailed: context === null };
    } catch {
      if (read !== this.reads) return;
      const known = this.computerState.context !== null;
      this.computerState = { ...this.computerState, readFailed: true, error: known ? joinError(this.computerState.error, "status unavailable") : this.computerState.error };
    }
    this.drawComputer();
  }

  // Turns the computer on or off, one switch at a time; once the switch is made its new state
  // is kept at once, whatever the read after it answers.
  private async turn(on: boolean): Promise<void> {
    if (this.turningNow) return;
    this.turningNow = true;
    this.computerState = { ...this.computerState, turning: on, error: "" };
    this.drawComputer();
    try {
      await callRow(this.hooks.call, "capability_turn", { id: "computer", on });
      const known = this.computerState.context;
      if (known) this.computerState = { ...this.computerState, context: { ...known, on } satisfies ComputerContext };
      this.reads++;
      this.computerState = { ...this.computerState, turning: null };
      this.turningNow = false;
      await this.readComputer();
    } catch {
      this.computerState = { ...this.computerState, turning: null, error: on ? "could not turn on" : "could not turn off" };
      this.turningNow = false;
      this.drawComputer();
    }
  }
}

function joinError(before: string, more: string): string {
  return before ? `${before} · ${more}` : more;
}

// The header, with its style sheet, put at the top of the page's main column.
export async function mountAmbient(hooks: AmbientHooks): Promise<AmbientHeader> {
  await styleSheet("ambient.css");
  const header = new AmbientHeader(hooks);
  document.getElementById("main")?.prepend(header.element);
  return header;
}
