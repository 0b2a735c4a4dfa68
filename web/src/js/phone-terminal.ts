// The project's Terminal on the client page, over the client Terminal routes: the project's one
// shell (the desktop page's own), drawn by xterm. Loaded with the emulator only when the
// person opens the Terminal.
//
// "/client/v1/terminals/open" answers the shell with its output so far and the device's
// handle of it; keys go to ".../write" with the handle's next sequence, one write in flight;
// the view's size to ".../resize". Output comes on the device's event stream as "terminal"
// events of the handle, each with the position just past its bytes (an event at or before the
// position drawn is left out), and ".../read" catches up after the open. The view keeps its
// handle while the page lives; the shell is the project's and goes on for the desktop.
import { Terminal } from "../vendor/xterm/xterm.js";
import { FitAddon } from "../vendor/xterm/addon-fit.js";
import { h, styleSheet } from "./dom.js";
import type { ClientApi, TerminalEvent } from "./client-wire.js";

interface Opened {
  handle: string;
  generation: string;
  cwd: string;
  history: string;
  cursor: string;
  ended: boolean;
  reattached: boolean;
}

interface ReadBack {
  generation: string;
  data: string;
  cursor: string;
  ended: boolean;
}

const WRITE_BYTES = 16_384;

function cssVar(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

export class PhoneTerminal {
  readonly element: HTMLElement;
  private readonly status: HTMLElement;
  private readonly host: HTMLElement;
  private readonly term: Terminal;
  private readonly fit = new FitAddon();
  private opened: Opened | null = null;
  private cursor = 0;
  private sequence = 1;
  private pending = "";
  private writing = false;
  private held: TerminalEvent[] | null = null;
  private sized = "";
  private closed = false;

  constructor(private readonly api: ClientApi, private readonly project: string) {
    void styleSheet("vendor/xterm/xterm.css");
    this.status = h("p", { class: "phone-terminal-status", role: "status" }, "Opening the Terminal…");
    this.host = h("div", { class: "phone-terminal-host" });
    this.element = h("div", { class: "phone-terminal" }, this.status, this.host);
    this.term = new Terminal({
      fontFamily: cssVar("--mono", "monospace"),
      fontSize: 13,
      cursorBlink: true,
      scrollback: 3000,
      theme: { background: cssVar("--bg-soft", "#f1f3f6"), foreground: cssVar("--text", "#1c1f24"), cursor: cssVar("--accent", "#335eb7") },
    });
    this.term.loadAddon(this.fit);
    this.term.onData((data) => this.type(data));
    this.term.onResize(({ cols, rows }) => void this.resize(cols, rows));
    new ResizeObserver(() => this.refit()).observe(this.host);
  }

  async open(): Promise<void> {
    if (!this.term.element) this.term.open(this.host);
    this.refit();
    try {
      const opened = await this.api.post<Opened>("/client/v1/terminals/open", {
        projectId: this.project,
        cols: this.term.cols,
        rows: this.term.rows,
        copyLargeProject: false,
      });
      if (this.closed) return;
      this.opened = opened;
      this.sized = `${this.term.cols}x${this.term.rows}`;
      this.term.reset();
      this.term.write(opened.history);
      this.cursor = Number(opened.cursor);
      this.status.textContent = opened.cwd;
      if (opened.ended) this.status.textContent = "The shell ended.";
      await this.catchUp();
      this.term.focus();
    } catch (e) {
      this.status.textContent = e instanceof Error ? e.message : String(e);
    }
  }

  private async catchUp(): Promise<void> {
    const opened = this.opened;
    if (!opened) return;
    this.held = [];
    try {
      const read = await this.api.post<ReadBack>("/client/v1/terminals/read", {
        handle: opened.handle,
        generation: opened.generation,
        after: String(this.cursor),
      });
      if (Number(read.cursor) > this.cursor) {
        this.term.write(read.data);
        this.cursor = Number(read.cursor);
      }
      if (read.ended) this.status.textContent = "The shell ended.";
    } finally {
      const held = this.held ?? [];
      this.held = null;
      for (const event of held) this.onEvent(event);
    }
  }

  onEvent(event: TerminalEvent): void {
    if (!this.opened || event.handle !== this.opened.handle) return;
    if (this.held) {
      this.held.push(event);
      return;
    }
    if (event.ended) {
      this.status.textContent = "The shell ended.";
      return;
    }
    const cursor = event.cursor === null ? null : Number(event.cursor);
    if (typeof event.data === "string" && cursor !== null && cursor > this.cursor) {
      this.term.write(event.data);
      this.cursor = cursor;
    }
  }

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
        await this.api.post("/client/v1/terminals/write", {
          handle: this.opened.handle,
          generation: this.opened.generation,
          sequence: String(sequence),
          data,
        });
      }
    } catch (e) {
      this.pending = "";
      this.status.textContent = e instanceof Error ? e.message : String(e);
    } finally {
      this.writing = false;
    }
  }

  private async resize(cols: number, rows: number): Promise<void> {
    const size = `${cols}x${rows}`;
    if (!this.opened || size === this.sized) return;
    this.sized = size;
    await this.api
      .post("/client/v1/terminals/resize", { handle: this.opened.handle, generation: this.opened.generation, cols, rows })
      .catch(() => undefined);
  }

  private refit(): void {
    if (!this.term.element || this.host.clientWidth === 0 || this.host.clientHeight === 0) return;
    try {
      this.fit.fit();
    } catch {
      // Not laid out yet: the next change of size fits it.
    }
  }

  // Shown again: fitted to the view and given the keys.
  shown(): void {
    this.refit();
    this.term.focus();
  }

  // The device signed out: nothing more is drawn or sent.
  close(): void {
    this.closed = true;
    this.opened = null;
    this.term.dispose();
  }
}
