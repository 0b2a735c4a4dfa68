// The project's Terminal in the side pane ("Terminal" in the top bar): the person's shell in
// the shown chat's project, drawn by xterm. Loaded, with the emulator and its style sheets,
// only when it first opens, so the page's first view does not grow with it.
//
// Opening asks "project_terminal_open", which answers the project's one shell (the same one
// after a reload, with its output so far in "history") and the reference of a new project
// Terminal route to it. Everything after goes through "resource" on that reference: the
// keystrokes ("terminal_write", each carrying the route's next sequence number, one write in
// flight and the keys typed meanwhile sent together after it), the size ("terminal_resize",
// as the pane's size changes) and a read-back ("terminal_read") that catches up with output
// the feed did not bring (between the open's answer and its subscription, or after the feed
// was read again). Output comes as "term" feed events for the route's reference; each carries
// the position just past its bytes, so an event at or before the position already drawn is
// left out. When the shell ends the view says so and offers a new one.
import { Terminal } from "../vendor/xterm/xterm.js";
import { FitAddon } from "../vendor/xterm/addon-fit.js";
import { h, clear } from "./dom.js";
import { copyButton } from "./copy.js";
import { callRow, resource, type KindInputs, type Kinds, type TerminalOpened } from "./wire.js";

type Caller = (method: string, params?: unknown) => Promise<unknown>;

// What opening a Terminal answers (the opened Terminal, the reference its output is followed
// by and what it showed so far), and "terminal_read" (the output after the cursor, the new
// cursor, and whether the Terminal ended), as the host declares them.
export type { TerminalOpened, TerminalReadBack } from "./wire.js";

export interface TermEvent {
  kind?: unknown;
  ref?: unknown;
  cursor?: unknown;
  data?: unknown;
  exit?: unknown;
  _client_owner?: unknown;
}

// The most one write carries; more typed at once (a paste) goes in several.
const WRITE_BYTES = 16_384;

function loadStyles(): void {
  for (const href of ["vendor/xterm/xterm.css", "terminal.css"]) {
    if (!document.head.querySelector(`link[href="${href}"]`)) document.head.append(h("link", { rel: "stylesheet", href }));
  }
}

function cssVar(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

// What opens a Terminal other than the project's shell (an agent program's setup): the
// opened Terminal for the emulator's size.
export type TerminalOpener = (cols: number, rows: number) => Promise<TerminalOpened>;

export class TerminalView {
  readonly element: HTMLElement;
  private readonly host: HTMLElement;
  private readonly status: HTMLElement;
  private readonly actions: HTMLElement;
  private readonly term: Terminal;
  private readonly fit = new FitAddon();
  private project: string | null = null;
  private opened: TerminalOpened | null = null;
  private key = "";
  private cursor = 0;
  private sequence = 1;
  private pending = "";
  private writing = false;
  // Events held while a read-back is out; null while none is.
  private held: TermEvent[] | null = null;
  private opening: Promise<void> | null = null;
  private sized = "";

  // With `opener`, the view shows the Terminal it opens, and `ended` hears when that one ends
  // (nothing offers a new one).
  constructor(
    private readonly call: Caller,
    private readonly opener: TerminalOpener | null = null,
    private readonly onEnded: (() => void) | null = null
  ) {
    loadStyles();
    this.status = h("p", { class: "terminal-status", role: "status" });
    this.actions = h("div", { class: "terminal-actions" });
    this.host = h("div", { class: "terminal-host", id: "terminal" });
    this.element = h("div", { class: "terminal-view" }, h("div", { class: "terminal-bar" }, this.status, this.actions), this.host);
    this.term = new Terminal({
      fontFamily: cssVar("--mono", "monospace"),
      fontSize: 13,
      cursorBlink: true,
      scrollback: 5000,
      theme: { background: cssVar("--bg-soft", "#f1f3f6"), foreground: cssVar("--text", "#1c1f24"), cursor: cssVar("--accent", "#335eb7") },
    });
    this.term.loadAddon(this.fit);
    // Ctrl+\ stays the page's (the side pane); every other key is the shell's.
    this.term.attachCustomKeyEventHandler((e) => !((e.ctrlKey || e.metaKey) && (e.key === "\\" || e.code === "Backslash")));
    this.term.onData((data) => this.type(data));
    this.term.onResize(({ cols, rows }) => void this.resize(cols, rows));
    new ResizeObserver(() => this.refit()).observe(this.host);
  }

  // Opens the project's Terminal in the view (the same shell when the view shows it already).
  open(project: string | null): Promise<void> {
    if (!this.term.element) this.term.open(this.host);
    this.refit();
    if (project && project === this.project && this.opened && !this.opening) {
      this.term.focus();
      return Promise.resolve();
    }
    this.project = project;
    this.opening = this.start().finally(() => (this.opening = null));
    return this.opening;
  }

  private async start(): Promise<void> {
    const project = this.project;
    this.opened = null;
    this.key = "";
    clear(this.actions);
    if (!project) {
      this.show("No project is shown.");
      return;
    }
    this.show("Opening the Terminal…");
    try {
      const opened = this.opener
        ? await this.opener(this.term.cols, this.term.rows)
        : await callRow(this.call, "project_terminal_open", { project, cols: this.term.cols, rows: this.term.rows });
      if (this.project !== project) return;
      this.opened = opened;
      this.key = JSON.stringify(opened.ref);
      this.sequence = 1;
      this.pending = "";
      this.sized = `${this.term.cols}x${this.term.rows}`;
      this.term.reset();
      this.term.write(opened.history);
      this.cursor = opened.cursor;
      this.showFolder(opened.cwd);
      if (opened.ended) this.ended();
      await this.catchUp();
      this.term.focus();
    } catch (e) {
      if (this.project === project) this.show(e instanceof Error ? e.message : String(e), "error");
    }
  }

  // Reads what the Terminal holds after the position drawn; the events that come meanwhile
  // are drawn after it.
  async catchUp(): Promise<void> {
    const opened = this.opened;
    if (!opened || this.held) return;
    this.held = [];
    try {
      const read = await this.resource("terminal_read", { generation: opened.generation, after: this.cursor });
      if (this.opened === opened && read.cursor > this.cursor) {
        this.term.write(read.data);
        this.cursor = read.cursor;
      }
      if (read.ended) this.ended();
    } catch (e) {
      this.failed(e);
    } finally {
      const held = this.held ?? [];
      this.held = null;
      for (const event of held) this.onEvent(event);
    }
  }

  // A feed event; only those of this view's route are drawn.
  onEvent(event: TermEvent): void {
    if (!this.opened || JSON.stringify(event.ref) !== this.key) return;
    if (this.held) {
      this.held.push(event);
      return;
    }
    if (event.exit === true) {
      this.ended();
      return;
    }
    if (typeof event.data === "string" && typeof event.cursor === "number" && event.cursor > this.cursor) {
      this.term.write(event.data);
      this.cursor = event.cursor;
    }
  }

  // Keys typed go out in order, one write at a time.
  private type(data: string): void {
    if (!this.opened) return;
    this.pending += data;
    void this.flush();
  }

  private async flush(): Promise<void> {
    if (this.writing) return;
    this.writing = true;
    try {
      while (this.pending && this.opened) {
        const data = this.pending.slice(0, WRITE_BYTES);
        this.pending = this.pending.slice(data.length);
        const sequence = this.sequence++;
        await this.resource("terminal_write", { data, sequence });
      }
    } catch (e) {
      this.pending = "";
      this.failed(e);
    } finally {
      this.writing = false;
    }
  }

  private async resize(cols: number, rows: number): Promise<void> {
    const size = `${cols}x${rows}`;
    if (!this.opened || size === this.sized) return;
    this.sized = size;
    await this.resource("terminal_resize", { cols, rows }).catch((e: unknown) => this.failed(e));
  }

  private refit(): void {
    if (!this.term.element || this.host.clientWidth === 0 || this.host.clientHeight === 0) return;
    try {
      this.fit.fit();
    } catch {
      // Not laid out yet: the next change of size fits it.
    }
  }

  // A resource operation on the opened Terminal, its answer typed by the kind's row.
  private resource<K extends keyof Kinds>(kind: K, input: KindInputs[K]): Promise<Kinds[K]> {
    const opened = this.opened;
    if (!opened) return Promise.reject(new Error("the Terminal is not open"));
    return resource(this.call, opened.ref, kind, input);
  }

  // The route ended (the Terminal was closed elsewhere, or the runtime started again): the
  // next open is a new route to the project's shell.
  private failed(e: unknown): void {
    const message = e instanceof Error ? e.message : String(e);
    if (message.includes("route ended") || message.includes("generation ended") || message.includes("no terminal")) {
      this.show("The Terminal was closed.", "error");
      this.offerNew("Open it again");
      this.opened = null;
      this.key = "";
    } else {
      this.show(message, "error");
    }
  }

  private ended(): void {
    if (this.onEnded) {
      this.show("It ended.");
      this.onEnded();
      return;
    }
    this.show("The shell ended.");
    this.offerNew("New shell");
  }

  // Closes the shown Terminal (one the view opened for a setup, when the person is done).
  async close(): Promise<void> {
    const opened = this.opened;
    this.opened = null;
    this.key = "";
    if (opened) await resource(this.call, opened.ref, "terminal_close", {}).catch(() => undefined);
  }

  focus(): void {
    this.term.focus();
  }

  private offerNew(label: string): void {
    clear(this.actions);
    this.actions.append(
      h("button", { type: "button", class: "secondary", id: "terminal-new", onclick: () => void this.fresh() }, label)
    );
  }

  // Closes the ended shell (a later open would answer it again) and opens a new one.
  private async fresh(): Promise<void> {
    const opened = this.opened;
    if (opened) await this.resource("terminal_close", {}).catch(() => undefined);
    this.opened = null;
    await this.open(this.project);
  }

  private show(text: string, tone: "" | "error" = ""): void {
    this.status.textContent = text;
    this.status.removeAttribute("title");
    this.status.classList.toggle("tone-error", tone === "error");
  }

  // Where the shell started, in words: the program's store names the project's folder by an
  // id, so its path is the tooltip and a Copy control, not the line.
  private showFolder(cwd: string): void {
    this.show("In the project's folder");
    this.status.title = cwd;
    this.status.append(" ", copyButton(() => cwd, `Copy the folder's path ${cwd}`, "Copy path"));
  }
}
