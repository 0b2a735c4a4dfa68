// The chat's browser view in the side pane ("Browser"): a page of the runtime's browser that
// the person watches as pictures ("browser_snapshot", taken again after every input and while
// the view is shown) and drives: an address ("browser_open"), back and reload, a click where
// the picture was clicked ("browser_pointer" moved, pressed, released), the wheel
// ("browser_wheel"), typed text ("browser_text") and other keys ("browser_key"). Each chat has
// its own view. This module and its style sheet are loaded when the view first opens.
import { h, styleSheet } from "./dom.js";
import { resource, type KindInputs, type Kinds } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

export interface Location {
  runtime: string;
  project: string;
  session: string;
}

// What "browser_snapshot" answers: a JPEG picture of the page with its address and state.
export type BrowserSnapshot = Kinds["browser_snapshot"];

// How long the view waits between pictures while nothing is sent.
const REFRESH_MS = 700;

function loadStyles(): void {
  void styleSheet("browser-view.css");
}

// The page position under a point of the picture, in the picture's own pixels.
export function pagePoint(shown: { width: number; height: number }, taken: { width: number; height: number }, x: number, y: number): { x: number; y: number } {
  const sx = shown.width > 0 ? taken.width / shown.width : 1;
  const sy = shown.height > 0 ? taken.height / shown.height : 1;
  return { x: Math.round(x * sx), y: Math.round(y * sy) };
}

export class BrowserView {
  readonly element: HTMLElement;
  private readonly address: HTMLInputElement;
  private readonly picture: HTMLImageElement;
  private readonly status: HTMLElement;
  private location: Location | null = null;
  private last: BrowserSnapshot | null = null;
  private timer: number | null = null;
  private busy = false;
  private failed: string | null = null;

  constructor(private readonly call: Call) {
    loadStyles();
    this.address = h("input", { class: "browser-address", id: "browser-address", type: "url", placeholder: "https://…", "aria-label": "Address" }) as HTMLInputElement;
    this.address.addEventListener("keydown", (e) => {
      if (e.key === "Enter") void this.go(this.address.value.trim());
    });
    this.picture = h("img", { class: "browser-picture", id: "browser-picture", tabindex: "0", alt: "The page", draggable: "false" }) as HTMLImageElement;
    this.picture.addEventListener("click", (e) => void this.click(e));
    this.picture.addEventListener("wheel", (e) => void this.wheel(e), { passive: false });
    this.picture.addEventListener("keydown", (e) => void this.key(e));
    this.status = h("p", { class: "pane-note browser-status", id: "browser-status", role: "status" });
    const button = (label: string, kind: "browser_back" | "browser_reload") =>
      h("button", { type: "button", class: "files-crumb", onclick: () => void this.act(kind, {}) }, label);
    this.element = h(
      "section",
      { class: "browser-view", "aria-label": "Browser" },
      h("div", { class: "browser-bar" }, button("←", "browser_back"), button("⟳", "browser_reload"), this.address),
      this.picture,
      this.status
    );
  }

  // One call at a time, in the order they were asked: the view's page takes one input after
  // another, and a picture follows what was sent before it.
  private queue: Promise<unknown> = Promise.resolve();
  private op<K extends keyof Kinds>(kind: K, input: KindInputs[K]): Promise<Kinds[K]> {
    const location = this.location;
    if (!location) return Promise.reject(new Error("Open a chat to use its browser."));
    const ref = { location, kind: "browser", id: "view" };
    const next = this.queue.then(() => resource(this.call, ref, kind, input));
    this.queue = next.catch(() => undefined);
    return next;
  }

  async open(location: Location | null): Promise<void> {
    this.location = location;
    if (!location) {
      this.status.textContent = "Open a chat to use its browser.";
      return;
    }
    // The page is laid out for the pane's width.
    const { width, height } = this.size();
    await this.op("browser_resize", { width, height }).catch(() => undefined);
    await this.refresh();
  }

  async go(url: string): Promise<void> {
    if (!url) return;
    await this.act("browser_open", { url: /^[a-z]+:/i.test(url) ? url : `https://${url}` });
  }

  // Runs one kind, then takes a picture; a refusal stays shown until the next input.
  private async act<K extends keyof Kinds>(kind: K, input: KindInputs[K]): Promise<void> {
    try {
      await this.op(kind, input);
    } catch (e) {
      this.failed = e instanceof Error ? e.message : String(e);
      this.status.textContent = this.failed;
      return;
    }
    this.failed = null;
    await this.refresh();
  }

  // The pane's width, and three quarters of it as the height.
  private size(): { width: number; height: number } {
    const width = Math.max(320, Math.round(this.element.getBoundingClientRect().width));
    return { width, height: Math.round(width * 0.75) };
  }

  // Takes a picture now, and again after a while as long as the view is shown.
  async refresh(): Promise<void> {
    if (this.timer !== null) window.clearTimeout(this.timer);
    this.timer = null;
    if (!this.location || !this.element.isConnected || this.busy) return;
    this.busy = true;
    try {
      const { width, height } = this.size();
      const shot = await this.op("browser_snapshot", { width, height });
      this.last = shot;
      this.picture.src = `data:image/jpeg;base64,${shot.image}`;
      if (document.activeElement !== this.address) this.address.value = shot.url;
      if (this.failed === null) this.status.textContent = shot.loading ? `Loading ${shot.title || shot.url}…` : shot.title;
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      this.status.textContent = /ended|no page|not open/i.test(text) ? "Type an address to open a page." : text;
    } finally {
      this.busy = false;
    }
    if (this.element.isConnected) this.timer = window.setTimeout(() => void this.refresh(), REFRESH_MS);
  }

  // The page's point under the pointer: the picture's pixels are the page's.
  private point(e: MouseEvent): { x: number; y: number } | null {
    if (!this.last || !this.picture.naturalWidth) return null;
    const box = this.picture.getBoundingClientRect();
    const taken = { width: this.picture.naturalWidth, height: this.picture.naturalHeight };
    return pagePoint({ width: box.width, height: box.height }, taken, e.clientX - box.left, e.clientY - box.top);
  }

  private async click(e: MouseEvent): Promise<void> {
    const at = this.point(e);
    if (!at) return;
    this.picture.focus();
    try {
      // Queued together, so that keys typed meanwhile come after the click.
      await Promise.all(
        ["mouseMoved", "mousePressed", "mouseReleased"].map((event) =>
          this.op("browser_pointer", { event, x: at.x, y: at.y, button: event === "mouseMoved" ? "none" : "left", clicks: 1 })
        )
      );
    } catch (err) {
      this.status.textContent = err instanceof Error ? err.message : String(err);
    }
    await this.refresh();
  }

  private async wheel(e: WheelEvent): Promise<void> {
    const at = this.point(e);
    if (!at) return;
    e.preventDefault();
    await this.act("browser_wheel", { x: at.x, y: at.y, dx: e.deltaX, dy: e.deltaY });
  }

  private async key(e: KeyboardEvent): Promise<void> {
    if (e.ctrlKey && e.key === "\\") return; // the pane's own key
    e.preventDefault();
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      await this.act("browser_text", { text: e.key });
      return;
    }
    const modifiers = (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0);
    try {
      await Promise.all(
        ["rawKeyDown", "keyUp"].map((event) => this.op("browser_key", { event, key: e.key, code: e.code, modifiers }))
      );
    } catch (err) {
      this.status.textContent = err instanceof Error ? err.message : String(err);
    }
    await this.refresh();
  }

  // Stops taking pictures (the pane shows another view).
  stop(): void {
    if (this.timer !== null) window.clearTimeout(this.timer);
    this.timer = null;
  }
}
