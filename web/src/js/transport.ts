// How the page reaches its runtime. One interface, two roads:
//
// - In the desktop window (WebKitGTK) the page talks to the window shell's command bridge
//   through the script message handler "vok", registered with replies. A command is one
//   message, the JSON text {"cmd": name, "args": {...}}; the handler's reply is the JSON
//   text of the result, or a rejection whose message is the failure's text. Host methods go
//   as {"cmd": "vok_call", "args": {"method", "params"}}. The feed arrives on a page
//   channel: the page picks a channel number, registers it and sends
//   {"cmd": "vok_subscribe", "args": {"channel": n}} once per page load; the shell then
//   calls window.__vokChannel(n, message) for every feed event, message being the event's
//   JSON text, and stops forwarding when that call fails or answers false.
//   (web/README.md gives the shell's half.)
// - In a browser the page calls POST /rpc with {"method", "params"} and reads the feed from
//   GET /events, a server-sent event stream read with fetch, so the access token can travel
//   as the "x-vok-token" header. The token comes from the address's "token" query value,
//   read once, removed from the address bar and kept for this tab only (takeToken). Without
//   a token the browser's session cookie (from a link code, see signIn) identifies the page.
//
// Failures of calls are rejected as an Error whose message is the runtime's text.
//
// Only the desktop window has a web view of its own for the Browser panel (`browserView`):
// the shell lays it over the rectangle the page gives and tells the page its loads.

import type { HostEvent } from "./wire.js";
import { EventStreamReader } from "./event-stream.js";

// "gone": the stream could not be opened again for a while (the program stopped, or was
// started again at another address); "expired": the program no longer knows this page's
// token (it was started again with a new one). Both keep trying or end as below.
export type ConnectionState = "connected" | "reconnecting" | "gone" | "expired" | "disconnected";

// What the window's bridge sends in place of the events a page fell too far behind to get: no
// event of the host's, so it has no "seq".
export interface ResyncMessage {
  kind: "resync";
}

// One message of the feed: an event the host declares, or the transport's own word that the
// page missed events and reads its state again.
export type FeedEvent = HostEvent | ResyncMessage;

// What the page object's listeners hear under a connection state's name ("vok:connected",
// "vok:reconnecting", ...): the name is all it says.
export interface ConnectionNotice {
  kind?: undefined;
}

export interface FeedHandlers {
  // One feed message: an event with "seq", or {"kind":"resync"}.
  event(message: FeedEvent): void;
  // The subscription was lost and is open again: events in between are gone.
  reopened(): void;
  state(state: ConnectionState): void;
}

export interface Transport {
  readonly kind: "bridge" | "http";
  // A host method; resolves with its JSON answer, rejects with its error text.
  call(method: string, params?: unknown): Promise<unknown>;
  // Opens the feed subscription; resolves once it is open, so no event sent after that is
  // missed. Called once per page load.
  subscribe(handlers: FeedHandlers): Promise<void>;
  // Opens an outside address in the person's browser.
  openLink(url: string): void;
  // The person leaves (/exit): the window quits; a browser tab stops following the runtime
  // and forgets its token.
  leave(): Promise<void>;
  // The window's web view for the Browser panel; absent where the page is not in the window.
  readonly browserView?: BrowserViewCommands;
  // This computer's folder chooser, titled `title`: the chosen folder's path, or null when
  // the person cancelled; absent where the page is not in the window.
  pickFolder?(title: string): Promise<string | null>;
}

// A rectangle of the window in the page's CSS pixels, which are the window's points.
export interface ViewRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type BrowserAction = "hide" | "back" | "forward" | "reload" | "close";

// One page load of the view: started (loading) or finished.
export interface BrowserLoad {
  url: string;
  loading: boolean;
}

export interface BrowserViewCommands {
  // Places the view on `rect` and shows it, navigated to `url` when one is given. The view is
  // made at the first address, and only while the window has the focus: {"shown": false} then
  // says to ask again once it has.
  show(rect: ViewRect, url: string | null): Promise<{ shown: boolean }>;
  act(action: BrowserAction): Promise<void>;
  // False only when nothing answers: no server on this computer's port, a name nobody knows.
  reach(url: string): Promise<{ reached: boolean }>;
  // The view's loads from now on (one listener per page: a new one replaces the last).
  listen(callback: (load: BrowserLoad) => void): Promise<void>;
}

// The runtime refused the page: no valid token or session.
export class SignedOut extends Error {
  constructor() {
    super("signed out");
    this.name = "SignedOut";
  }
}

// ---------------------------------------------------------------------------------------
// The desktop bridge.

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

// The window's bridge, where the desktop window put it (a browser has none).
declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler> };
  }
}

function bridgeHandler(): MessageHandler | null {
  return window.webkit?.messageHandlers?.vok ?? null;
}

export class BridgeTransport implements Transport {
  readonly kind = "bridge";
  private channels = new Map<number, (message: unknown) => void>();
  // The channel of the browser view's loads, once the page listens.
  private loads: number | null = null;

  constructor(private readonly handler: MessageHandler) {
    const channels = this.channels;
    Object.defineProperty(window, "__vokChannel", {
      value: (channel: number, message: unknown): boolean => {
        const deliver = channels.get(channel);
        if (!deliver) return false;
        deliver(typeof message === "string" ? JSON.parse(message) : message);
        return true;
      },
      writable: false,
      configurable: false,
      enumerable: false,
    });
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    let reply: unknown;
    try {
      reply = await this.handler.postMessage(JSON.stringify({ cmd, args }));
    } catch (e) {
      throw new Error(e instanceof Error ? e.message : String(e));
    }
    if (typeof reply === "string") return reply === "" ? null : JSON.parse(reply);
    return reply ?? null;
  }

  call(method: string, params: unknown = {}): Promise<unknown> {
    return this.invoke("vok_call", { method, params });
  }

  // A page channel of its own for `deliver`, unused by any other.
  private channel(deliver: (message: unknown) => void): number {
    let channel: number;
    do channel = 1 + Math.floor(Math.random() * 0x7ffffffe);
    while (this.channels.has(channel));
    this.channels.set(channel, deliver);
    return channel;
  }

  async subscribe(handlers: FeedHandlers): Promise<void> {
    const channel = this.channel((message) => handlers.event(message as FeedEvent));
    await this.invoke("vok_subscribe", { channel });
    handlers.state("connected");
  }

  readonly browserView: BrowserViewCommands = {
    show: async (rect, url) => {
      const answer = (await this.invoke("vok_browser_show", { url, x: rect.x, y: rect.y, width: rect.width, height: rect.height })) as { shown?: unknown } | null;
      return { shown: answer?.shown === true };
    },
    act: async (action) => void (await this.invoke("vok_browser", { action })),
    reach: async (url) => {
      const answer = (await this.invoke("vok_browser_reach", { url })) as { reached?: unknown } | null;
      return { reached: answer?.reached !== false };
    },
    listen: async (callback) => {
      // The shell keeps one channel per window: the one registered before hears nothing more.
      if (this.loads !== null) this.channels.delete(this.loads);
      const events = (this.loads = this.channel((message) => {
        const load = message as Partial<BrowserLoad> | null;
        if (typeof load?.url === "string" && typeof load.loading === "boolean") callback({ url: load.url, loading: load.loading });
      }));
      await this.invoke("vok_browser_events", { events });
    },
  };

  // Follows the page's own update status: `deliver` hears it at once and after every change
  // (nothing where the window runs no page updates).
  async followPageUpdates(deliver: (status: unknown) => void): Promise<void> {
    await this.invoke("vok_page_update_events", { channel: this.channel(deliver) });
  }

  // Follows the program's own self-update status the same way.
  async followUpdates(deliver: (status: unknown) => void): Promise<void> {
    await this.invoke("vok_update_events", { channel: this.channel(deliver) });
  }

  openLink(url: string): void {
    this.invoke("vok_open_link", { url }).catch(() => undefined);
  }

  async pickFolder(title: string): Promise<string | null> {
    const path = await this.invoke("vok_pick_folder", { title });
    return typeof path === "string" && path !== "" ? path : null;
  }

  async leave(): Promise<void> {
    await this.call("quit", {});
  }
}

// ---------------------------------------------------------------------------------------
// The browser road.

// Takes the access token from the address ("?token=…") once and removes it from the
// address bar and the history entry, keeping the rest of the address. The token is kept for
// this browser tab only (session storage: it survives a reload of the tab, not the tab), so
// it never stays visible in the address bar or in the history.
interface TokenPlace {
  href: string;
}
interface TokenHistory {
  replaceState(data: unknown, unused: string, url?: string): void;
}
interface TokenStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

const TOKEN_KEY = "vok-token";

export function takeToken(loc: TokenPlace, history: TokenHistory, store: TokenStore | null): string | null {
  const url = new URL(loc.href);
  const token = url.searchParams.get("token");
  if (token === null) {
    try {
      return store?.getItem(TOKEN_KEY) ?? null;
    } catch {
      return null;
    }
  }
  url.searchParams.delete("token");
  history.replaceState(null, "", url.pathname + url.search + url.hash);
  try {
    store?.setItem(TOKEN_KEY, token);
  } catch {
    // Storage refused (a private window): the token lives in this page only.
  }
  return token;
}

export class HttpTransport implements Transport {
  readonly kind = "http";
  private stopped = false;
  private streaming: AbortController | null = null;

  constructor(
    private readonly token: string | null,
    private readonly store: TokenStore | null = null
  ) {}

  // Ends the event stream for good and forgets the tab's token.
  async leave(): Promise<void> {
    this.stopped = true;
    this.streaming?.abort();
    try {
      this.store?.removeItem(TOKEN_KEY);
    } catch {
      // Storage refused: there is no kept token to forget.
    }
  }

  private headers(extra: Record<string, string> = {}): Record<string, string> {
    return this.token === null ? extra : { ...extra, "x-vok-token": this.token };
  }

  async call(method: string, params: unknown = {}): Promise<unknown> {
    const response = await fetch("/rpc", {
      method: "POST",
      headers: this.headers({ "content-type": "application/json" }),
      body: JSON.stringify({ method, params }),
      cache: "no-store",
      credentials: "same-origin",
    });
    if (response.status === 401) throw new SignedOut();
    if (!response.ok) throw new Error(`the runtime answered ${response.status}`);
    const answer = (await response.json()) as { ok?: boolean; result?: unknown; error?: unknown };
    if (answer.ok === true) return answer.result ?? null;
    throw new Error(typeof answer.error === "string" ? answer.error : "the call failed");
  }

  // Opens the stream and keeps it open: a lost stream is opened again after a pause that
  // grows from half a second to five, and the page is told it must reload its state.
  subscribe(handlers: FeedHandlers): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      let first = true;
      let delay = 500;
      // Opens that failed in a row; after a few the page says where to look instead.
      let failures = 0;
      const loop = async (): Promise<void> => {
        while (!this.stopped) {
          let opened = false;
          try {
            await this.stream(handlers, () => {
              opened = true;
              delay = 500;
              failures = 0;
              handlers.state("connected");
              if (first) {
                first = false;
                resolve();
              } else {
                handlers.reopened();
              }
            });
          } catch (e) {
            if (e instanceof SignedOut) {
              handlers.state(first ? "disconnected" : "expired");
              if (first) reject(e);
              return;
            }
          }
          if (this.stopped) return;
          if (!opened) failures += 1;
          handlers.state(failures >= 3 ? "gone" : "reconnecting");
          await new Promise((r) => setTimeout(r, opened ? 250 : delay));
          if (!opened) delay = Math.min(delay * 2, 5000);
        }
      };
      void loop();
    });
  }

  private async stream(handlers: FeedHandlers, ready: () => void): Promise<void> {
    this.streaming = new AbortController();
    const response = await fetch("/events", {
      headers: this.headers({ accept: "text/event-stream" }),
      cache: "no-store",
      credentials: "same-origin",
      signal: this.streaming.signal,
    });
    if (response.status === 401) throw new SignedOut();
    if (!response.ok || !response.body) throw new Error(`the event stream answered ${response.status}`);
    let announced = false;
    const announce = (): void => {
      if (!announced) {
        announced = true;
        ready();
      }
    };
    const reader = new EventStreamReader(
      (data) => {
        announce();
        try {
          handlers.event(JSON.parse(data) as FeedEvent);
        } catch {
          // A line that is not JSON carries nothing for the page.
        }
      },
      // The server writes ": ready" once it has subscribed to the feed.
      () => announce()
    );
    const decoder = new TextDecoder();
    const body = response.body.getReader();
    for (;;) {
      const { value, done } = await body.read();
      if (done) break;
      reader.push(decoder.decode(value, { stream: true }));
    }
  }

  openLink(url: string): void {
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

// The page's session in a browser without a token: what the runtime says about it, and
// redeeming a link code into the session cookie.
// `entry` names the address a page served behind a control plane was reached through, null
// for a page the runtime serves itself.
export async function sessionState(): Promise<{ signed_in: boolean; pairing: boolean; entry: string | null }> {
  const response = await fetch("/session", { cache: "no-store", credentials: "same-origin" });
  return (await response.json()) as { signed_in: boolean; pairing: boolean; entry: string | null };
}

export async function signIn(code: string, name: string): Promise<boolean> {
  const response = await fetch("/session", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ code, name }),
    cache: "no-store",
    credentials: "same-origin",
  });
  if (response.status !== 200) return false;
  const answer = (await response.json()) as { ok?: boolean };
  return answer.ok === true;
}

// The road this page is on: the bridge when the window shell registered its handler,
// otherwise the browser road.
// The bridge for the window's own page; the browser road for every other page. Another
// runtime's page shown in the window (the cloud's, a linked computer's) finds the window's
// handler too, which serves the own page only: that page came with its runtime's token in its
// address (kept for the tab after a reload), and talks to that runtime over HTTP.
export function pickTransport(): Transport {
  let store: TokenStore | null = null;
  try {
    store = window.sessionStorage;
  } catch {
    store = null;
  }
  const token = takeToken(window.location, window.history, store);
  const handler = bridgeHandler();
  if (handler && token === null) return new BridgeTransport(handler);
  return new HttpTransport(token, store);
}

// The address another runtime's page in the window follows to go back to the window's own
// page: the window refuses to load it and shows its own page again. Never fetched.
export const OWN_PAGE = "https://own-page.vok.invalid/";

// Whether this page is another runtime's shown in the window (the window's handler is there,
// but the page talks to its runtime over HTTP).
export function visitingInWindow(transport: Transport): boolean {
  return bridgeHandler() !== null && transport.kind === "http";
}
