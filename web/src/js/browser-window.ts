// The Browser panel in the desktop window: web pages in a web view of the window's own, which
// the shell lays over the panel's frame (`browserView` of the transport), so that pages that
// refuse to be framed show too. The view follows the frame as the window is resized, the pane
// scrolls or the layout changes; it is hidden while the panel is not shown or something of the
// page's own lies over the frame, and shown again after. An address is asked about first
// ("reach") and not opened when nothing answers there. The view's loads are shown in the bar.
// The panel shows either that view or this chat's browser as pictures (`BrowserPanels`).
// Loaded the first time the panel opens in the window.
import { h } from "./dom.js";
import type { BrowserView, Location } from "./browser-view.js";
import type { BrowserAction, BrowserLoad, BrowserViewCommands, ViewRect } from "./transport.js";

// An address as typed: with a scheme as it is, otherwise http for this computer's servers
// (localhost:5173) and https for the web.
export function typedAddress(text: string): string {
  const typed = text.trim();
  if (typed === "" || /^[a-z][a-z0-9+.-]*:\/\//i.test(typed) || /^(about|data):/i.test(typed)) return typed;
  const local = /^(localhost|[^/:]+\.localhost|127(\.\d{1,3}){3}|\[::1\])([:/?#]|$)/i.test(typed);
  return `${local ? "http" : "https"}://${typed}`;
}

// The part of `rect` inside `clip`, or null when nothing of it is.
export function clipRect(rect: ViewRect, clip: ViewRect): ViewRect | null {
  const x = Math.max(rect.x, clip.x);
  const y = Math.max(rect.y, clip.y);
  const right = Math.min(rect.x + rect.width, clip.x + clip.width);
  const bottom = Math.min(rect.y + rect.height, clip.y + clip.height);
  if (right - x < 1 || bottom - y < 1) return null;
  return { x, y, width: right - x, height: bottom - y };
}

const sameRect = (a: ViewRect | null, b: ViewRect | null): boolean =>
  a !== null && b !== null && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

const boxOf = (el: Element): ViewRect => {
  const r = el.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
};

export class WindowBrowser {
  readonly element: HTMLElement;
  private readonly field: HTMLInputElement;
  private readonly status: HTMLElement;
  private readonly frame: HTMLElement;
  private readonly hint: HTMLElement;
  // The address to open at the next placement; null when the view has what it should show.
  private pending: string | null = null;
  // Whether the shell has a view for this page, and where it was last shown (null: hidden).
  private made = false;
  private placed: ViewRect | null = null;
  private syncing = false;
  private again = false;
  private scheduled = false;
  // The status says the window must come forward first.
  private waitingFront = false;

  // The address of the view's last finished load.
  shownAddress: string | null = null;

  // `shows`: each address the view has finished loading.
  constructor(
    private readonly view: BrowserViewCommands,
    private readonly shows: (url: string) => void = () => undefined
  ) {
    const button = (label: string, title: string, action: BrowserAction) =>
      h("button", { type: "button", class: "browser-button", id: `browser-${action}`, title, "aria-label": title, onclick: () => void this.act(action) }, label);
    this.field = h("input", { class: "browser-address", id: "browser-address", type: "url", placeholder: "https://… or localhost:5173", "aria-label": "Address" }) as HTMLInputElement;
    this.field.addEventListener("keydown", (e) => {
      if (e.key === "Enter") void this.go(this.field.value);
    });
    this.status = h("p", { class: "pane-note browser-status", id: "browser-status", role: "status" });
    this.hint = h("p", { class: "pane-note browser-hint" }, "Type an address to open a page.");
    this.frame = h("div", { class: "browser-frame", id: "browser-frame" }, this.hint);
    this.element = h(
      "section",
      { class: "browser-view browser-window", "aria-label": "Browser" },
      h("div", { class: "browser-bar" }, button("←", "Back", "back"), button("→", "Forward", "forward"), button("⟳", "Reload", "reload"), this.field),
      this.status,
      this.frame
    );
    void this.view.listen((load) => this.loaded(load)).catch((e: unknown) => this.say(e));
    this.follow();
  }

  // Opens with the address field ready when nothing is shown yet; with `url` (the address it
  // showed when the window's layout was kept), on that address.
  async open(_location?: unknown, url?: string): Promise<void> {
    this.schedule();
    if (this.made) return;
    this.field.focus();
    if (url && this.pending === null) await this.go(url);
  }

  // Ready for an address to be typed.
  focusAddress(): void {
    this.field.focus();
  }

  // Looks again at where the view belongs: hidden when the panel no longer holds it, placed
  // when it does again.
  placeAgain(): void {
    this.schedule();
  }

  async go(text: string): Promise<void> {
    const url = typedAddress(text);
    if (!url) return;
    this.field.value = url;
    let scheme = "";
    try {
      scheme = new URL(url).protocol;
    } catch {
      // Not an address: the shell says so when asked to show it.
    }
    if (scheme === "http:" || scheme === "https:") {
      try {
        const { reached } = await this.view.reach(url);
        if (!reached) {
          this.status.textContent = `${url} can't be reached. Is its server running?`;
          return;
        }
      } catch (e) {
        this.say(e);
        return;
      }
    }
    this.status.textContent = "";
    this.pending = url;
    this.schedule();
  }

  private async act(action: BrowserAction): Promise<void> {
    try {
      await this.view.act(action);
    } catch (e) {
      this.say(e);
    }
  }

  private loaded(load: BrowserLoad): void {
    this.element.dataset.loading = String(load.loading);
    this.element.dataset.url = load.url;
    if (document.activeElement !== this.field) this.field.value = load.url;
    this.status.textContent = load.loading ? `Loading ${load.url}…` : "";
    if (!load.loading) {
      this.shownAddress = load.url;
      this.shows(load.url);
    }
  }

  private say(e: unknown): void {
    this.status.textContent = e instanceof Error ? e.message : String(e);
  }

  // ---- placement ----------------------------------------------------------------------------

  // What moves or covers the frame: the window's size, scrolling, the page's layout and what it
  // lays over the panel (drawers, menus, toasts), the window coming forward.
  private follow(): void {
    const again = () => this.schedule();
    new ResizeObserver(again).observe(this.frame);
    window.addEventListener("resize", again);
    window.addEventListener("focus", again);
    document.addEventListener("scroll", again, { capture: true, passive: true });
    document.addEventListener("transitionend", again, true);
    document.addEventListener("animationend", again, true);
    document.addEventListener("visibilitychange", again);
    new MutationObserver(again).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "hidden", "style", "open"] });
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => {
      this.scheduled = false;
      void this.sync();
    });
  }

  // Where the view belongs now: the frame's part inside the window and every scrolling box
  // around it, or null when the frame is not shown or anything else lies over that part.
  private wanted(): ViewRect | null {
    if (!this.frame.isConnected || document.hidden || this.frame.getClientRects().length === 0) return null;
    let rect: ViewRect | null = clipRect(boxOf(this.frame), { x: 0, y: 0, width: window.innerWidth, height: window.innerHeight });
    for (let el = this.frame.parentElement; el && rect; el = el.parentElement) {
      const style = getComputedStyle(el);
      if (style.overflowX !== "visible" || style.overflowY !== "visible") rect = clipRect(rect, boxOf(el));
    }
    if (!rect) return null;
    // A grid of points across it, each of which must be the frame's (clear of its round
    // corners).
    const dx = Math.min(8, rect.width / 4);
    const dy = Math.min(8, rect.height / 4);
    for (let i = 0; i < 5; i++) {
      for (let j = 0; j < 5; j++) {
        const hit = document.elementFromPoint(rect.x + dx + ((rect.width - 2 * dx) * i) / 4, rect.y + dy + ((rect.height - 2 * dy) * j) / 4);
        if (!hit || !this.frame.contains(hit)) return null;
      }
    }
    return { x: Math.round(rect.x), y: Math.round(rect.y), width: Math.round(rect.width), height: Math.round(rect.height) };
  }

  // Brings the view to where it belongs, one command at a time (the shell takes them in turn);
  // what changed meanwhile is looked at again after.
  private async sync(): Promise<void> {
    if (this.syncing) {
      this.again = true;
      return;
    }
    this.syncing = true;
    try {
      do {
        this.again = false;
        await this.place();
      } while (this.again);
    } finally {
      this.syncing = false;
    }
  }

  private async place(): Promise<void> {
    const rect = this.wanted();
    this.frame.classList.toggle("showing", this.made && rect !== null);
    if (rect === null) {
      if (this.placed === null) return;
      this.placed = null;
      return this.act("hide");
    }
    const url = this.pending;
    if (url === null && (!this.made || sameRect(rect, this.placed))) return;
    let shown: boolean;
    try {
      ({ shown } = await this.view.show(rect, url));
    } catch (e) {
      // Refused (an address the Browser does not open) or the shell failed: said, not retried.
      if (this.pending === url) this.pending = null;
      this.say(e);
      return;
    }
    if (this.waitingFront && (shown || url === null)) {
      this.waitingFront = false;
      this.status.textContent = "";
    }
    if (shown) {
      this.made = true;
      this.placed = rect;
      if (this.pending === url) this.pending = null;
      this.hint.hidden = true;
    } else if (url === null) {
      // The view is gone: the next address makes another.
      this.made = false;
      this.placed = null;
      this.hint.hidden = false;
    } else {
      // The view is made only while the window is in front: asked again when it comes forward.
      this.waitingFront = true;
      this.status.textContent = "The page opens when this window is in front.";
    }
    this.frame.classList.toggle("showing", this.made);
  }
}

// The panel's part of the view the window's layout keeps (side-pane.ts's `KeptView`): the
// window's own view (`web`) on its address, or the chat's browser.
export interface KeptBrowser {
  view: string;
  web?: boolean;
  url?: string;
}

// The Browser panel in the window: this chat's browser as pictures (browser-view.ts), which
// the chat's agents drive and the person watches and clicks in, or the window's own view for
// addresses the person opens (`WindowBrowser`). One of the two shows, chosen from the panel's
// bar; the chat's browser first.
export class BrowserPanels {
  readonly element: HTMLElement;
  private readonly web: WindowBrowser;
  private readonly chatChoice: HTMLElement;
  private readonly browseChoice: HTMLElement;
  private readonly shown: HTMLElement;
  private browsing = false;
  private location: Location | null = null;

  // `changed`: what the panel shows now, each time the person switches or the window's view
  // finishes a load.
  constructor(
    private readonly pictures: BrowserView,
    commands: BrowserViewCommands,
    private readonly changed: (kept: KeptBrowser) => void
  ) {
    this.web = new WindowBrowser(commands, () => {
      if (this.browsing) this.changed(this.kept());
    });
    const choice = (id: string, label: string, title: string, browsing: boolean) =>
      h("button", { type: "button", class: "browser-button browser-choice", id, title, "aria-pressed": "false", onclick: () => void this.choose(browsing, true) }, label);
    this.chatChoice = choice("browser-chat", "This chat's browser", "The browser this chat's agents drive", false);
    this.browseChoice = choice("browser-browse", "Browse", "Open an address in this window's own browser", true);
    this.shown = h("div", { class: "browser-shown" });
    this.element = h(
      "div",
      { class: "browser-panels" },
      h("div", { class: "browser-switch", role: "group", "aria-label": "Which browser" }, this.chatChoice, this.browseChoice),
      this.shown
    );
  }

  // What the panel shows, as the window's layout keeps it.
  kept(): KeptBrowser {
    if (!this.browsing) return { view: "browser" };
    const url = this.web.shownAddress;
    return url ? { view: "browser", web: true, url } : { view: "browser", web: true };
  }

  // Opens on what `kept` says (the window's view on its address, or the chat's browser);
  // without it, on the one shown last.
  async open(location: Location | null, kept?: KeptBrowser): Promise<void> {
    this.location = location;
    await this.choose(kept ? kept.web === true : this.browsing, false, kept?.url);
  }

  private async choose(browsing: boolean, asked: boolean, url?: string): Promise<void> {
    const switched = browsing !== this.browsing;
    this.browsing = browsing;
    this.chatChoice.setAttribute("aria-pressed", String(!browsing));
    this.browseChoice.setAttribute("aria-pressed", String(browsing));
    const view = browsing ? this.web.element : this.pictures.element;
    if (this.shown.firstChild !== view) this.shown.replaceChildren(view);
    // The window's view is hidden while the pictures show, and placed again when it shows.
    this.web.placeAgain();
    if (asked && switched) this.changed(this.kept());
    if (browsing) {
      this.pictures.stop();
      await this.web.open(this.location, url);
      if (asked) this.web.focusAddress();
    } else {
      await this.pictures.open(this.location);
    }
  }
}
