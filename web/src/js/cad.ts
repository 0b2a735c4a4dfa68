// The CAD tool's set-up as the page shows it: the top bar's status while CAD is busy (its phase,
// or "Preparing CAD"), and the "CAD setup" row under Settings › Advanced › Storage (its size
// once ready, "Setup incomplete", "Not installed", Remove). The state is "reduzuv.cad_state"'s
// answer, which also makes this page the one the program tells of changes: each "reduzuv:cad"
// event (the feed's "ext" with that name) carries the whole state and replaces it. Remove is
// "reduzuv.cad_remove" with the person's approval, offered only while a set-up is there and
// nothing uses it.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { isRecord } from "./checked.js";
import { errorText, windowCall } from "./extension.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// The look of the storage rows and of the top bar's status, brought with them (the first load
// carries none of it).
const STYLE = `
.tool-status { flex: none; font-size: 12px; color: var(--text-muted); white-space: nowrap; overflow: hidden; text-overflow: ellipsis; max-width: 40%; }
.tool-status[hidden] { display: none; }
.settings-sub { margin: 8px 0 2px; font-size: 13px; font-weight: 600; color: var(--text-muted); }
.storage-row { display: flex; justify-content: space-between; align-items: flex-start; gap: 10px; padding: 8px 0; border-bottom: 1px solid var(--line); font-size: 13.5px; }
.storage-text { display: flex; flex-direction: column; gap: 2px; min-width: 0; }
.storage-state { font-size: 12.5px; color: var(--text-muted); }
.storage-error { font-size: 12.5px; overflow-wrap: anywhere; }
.storage-remove { flex: none; padding: 4px 10px; border: 1px solid var(--line); border-radius: 8px; background: var(--bg); color: var(--text); font-size: 12.5px; }
.storage-remove:disabled { opacity: 0.5; cursor: default; }
`;
type Listen = (name: string, listener: (event: unknown) => void) => () => void;

// The program's CAD state: whether CAD runs on this computer, whether a set-up is there and is
// whole, whether it is in use with what it does now, and its size in bytes.
export interface CadState {
  supported: boolean;
  present: boolean;
  ready: boolean;
  busy: boolean;
  phase: string;
  bytes: number;
}

export function cadState(value: unknown): CadState | null {
  const v = (value ?? {}) as Partial<CadState>;
  if (typeof v.supported !== "boolean" || typeof v.present !== "boolean" || typeof v.ready !== "boolean" || typeof v.busy !== "boolean") return null;
  return {
    supported: v.supported,
    present: v.present,
    ready: v.ready,
    busy: v.busy,
    phase: typeof v.phase === "string" ? v.phase : "",
    bytes: typeof v.bytes === "number" && Number.isFinite(v.bytes) && v.bytes >= 0 ? v.bytes : 0,
  };
}

// The top bar's words: what CAD does while it is busy, else nothing.
export function cadStatus(state: CadState | null): string {
  if (!state?.busy) return "";
  return state.phase || "Preparing CAD";
}

// The "CAD setup" row's words in a state (null: not read yet).
export function cadSetupWords(state: CadState | null): string {
  if (!state) return "Checking…";
  if (!state.supported) return "Not available on this computer";
  if (state.busy) return state.phase || "CAD is in use";
  if (state.ready) return `${(state.bytes / 1e9).toFixed(1)} GB`;
  if (state.present) return "Setup incomplete";
  return "Not installed";
}

// The page's one follower of the CAD state: read once, then replaced by each event.
export class CadWatch {
  state: CadState | null = null;
  error = "";
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly call: Call,
    listen: Listen
  ) {
    listen("vok:ext", (event) => {
      const name = isRecord(event) ? event.name : undefined;
      const payload = isRecord(event) ? event.payload : undefined;
      if (name !== "reduzuv:cad") return;
      const state = cadState(payload);
      if (!state) return;
      this.state = state;
      this.error = "";
      this.changed();
    });
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async read(): Promise<void> {
    try {
      const state = cadState(await windowCall(this.call, "reduzuv.cad_state", {}));
      if (!state) throw new Error("The CAD state could not be read");
      this.state = state;
      this.error = "";
    } catch (e) {
      this.error = errorText(e);
    }
    this.changed();
  }

  async remove(): Promise<void> {
    try {
      await windowCall(this.call, "reduzuv.cad_remove", { approved: true });
      this.error = "";
    } catch (e) {
      this.error = errorText(e);
      this.changed();
    }
    await this.read();
  }

  private changed(): void {
    for (const listener of this.listeners) listener();
  }
}

function styled(): void {
  if (!document.getElementById("cad-style")) document.head.append(h("style", { id: "cad-style" }, STYLE));
}

// The top bar's status ("#cad-status", after the chat's place): shown only while CAD is busy.
// This page hears CAD's changes once it has read its state.
export async function mountCadStatus(call: Call, listen: Listen): Promise<void> {
  styled();
  const element = h("span", { id: "cad-status", class: "tool-status", role: "status", hidden: true });
  document.getElementById("place-changes")?.after(element);
  const watch = cadWatch(call, listen);
  const draw = () => {
    const text = cadStatus(watch.state);
    element.textContent = text;
    element.hidden = text === "";
  };
  watch.subscribe(draw);
  draw();
  await watch.read();
}

// Settings › Advanced › Storage in `element`, with its "CAD setup" row, read at each opening.
export async function openStorage(element: HTMLElement, call: Call): Promise<void> {
  const watch = cadWatch(call, (name, listener) => window.vok?.on(name, listener) ?? (() => undefined));
  if (!element.firstChild) element.append(h("h3", null, "Advanced"), h("h4", { class: "settings-sub" }, "Storage"), new CadSetupRow(watch).element);
  await watch.read();
}

// The "CAD setup" row of the settings' storage.
export class CadSetupRow {
  readonly element: HTMLElement;
  private removing = false;

  constructor(private readonly watch: CadWatch) {
    styled();
    this.element = h("div", { class: "storage-row", id: "cad-setup" });
    watch.subscribe(() => this.draw());
    this.draw();
  }

  async open(): Promise<void> {
    await this.watch.read();
  }

  private draw(): void {
    const state = this.watch.state;
    const removable = !!state && state.present && !state.busy && !this.removing;
    redrawKeepingFocus(this.element, () => {
      clear(this.element);
      this.element.append(
        h(
          "div",
          { class: "storage-text" },
          h("span", { class: "storage-name" }, "CAD setup"),
          h("span", { class: "storage-state", id: "cad-setup-state", role: "status" }, cadSetupWords(state)),
          this.watch.error ? h("span", { class: "storage-error tone-error", id: "cad-setup-error", role: "alert" }, this.watch.error) : null
        ),
        h("button", { type: "button", id: "cad-remove", class: "storage-remove", disabled: !removable, onclick: () => void this.remove() }, "Remove")
      );
    });
  }

  private async remove(): Promise<void> {
    this.removing = true;
    this.draw();
    await this.watch.remove();
    this.removing = false;
    this.draw();
  }
}

// The page's watch, made by its first user.
let shared: CadWatch | null = null;
export function cadWatch(call: Call, listen: Listen): CadWatch {
  shared ??= new CadWatch(call, listen);
  return shared;
}
