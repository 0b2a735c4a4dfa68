// The managed plugins of the person's VOK Account, below the plug-ins of this computer: the
// cloud's catalog of outside services ("reduzuv.plugins_catalog": each offer's name, summary,
// categories, operations and what connecting shares) and the person's connections
// ("reduzuv.plugins_connections"). "Connect" asks for the service's sign-in, which opens in the
// person's browser ("reduzuv.plugins_connect" {"offer"}); the view then reads both again every
// 2 seconds, for 5 minutes at most, until that offer's connection is "connected".
// "Disconnect" ends a connection ("reduzuv.plugins_disconnect" {"id"}). A catalog that cannot
// be read while no one is signed in says to sign in.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { errorText, windowCall } from "./extension.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

export interface ManagedOffer {
  id: string;
  name: string;
  summary: string;
  categories: string[];
  operations: number;
  disclosure: string;
}

export interface ManagedConnection {
  id: string;
  offer: string;
  state: string;
}

export const WATCH_EVERY_MS = 2000;
export const WATCH_FOR_MS = 300000;

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const list = (v: unknown, key: string): Record<string, unknown>[] => {
  const items = typeof v === "object" && v !== null ? (v as Record<string, unknown>)[key] : null;
  return Array.isArray(items) ? items.filter((i): i is Record<string, unknown> => typeof i === "object" && i !== null) : [];
};

// The offers of a catalog answer ({"offers": [...]}); an offer without an id is left out.
export function offersOf(answer: unknown): ManagedOffer[] {
  return list(answer, "offers")
    .filter((o) => text(o.id) !== "")
    .map((o) => ({
      id: text(o.id),
      name: text(o.name) || text(o.id),
      summary: text(o.summary),
      categories: Array.isArray(o.categories) ? o.categories.filter((c): c is string => typeof c === "string") : [],
      operations: Array.isArray(o.operations) ? o.operations.length : 0,
      disclosure: text(o.disclosure),
    }));
}

// The connections of a connections answer ({"connections": [...]}).
export function connectionsOf(answer: unknown): ManagedConnection[] {
  return list(answer, "connections")
    .filter((c) => text(c.id) !== "")
    .map((c) => ({ id: text(c.id), offer: text(c.offer), state: text(c.state) }));
}

export class ManagedPlugins {
  readonly element: HTMLElement;
  private offers: ManagedOffer[] = [];
  private connections: ManagedConnection[] = [];
  private error = "";
  private note = "";
  private watching: { offer: string; until: number } | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly call: Call) {
    this.element = h("section", { class: "manage-managed", id: "managed-plugins", "aria-label": "Managed plugins" });
  }

  async open(): Promise<void> {
    await this.read();
  }

  private async read(): Promise<void> {
    try {
      const [catalog, connections] = await Promise.all([windowCall(this.call, "reduzuv.plugins_catalog", {}), windowCall(this.call, "reduzuv.plugins_connections", {})]);
      this.offers = offersOf(catalog);
      this.connections = connectionsOf(connections);
      this.error = "";
    } catch (e) {
      this.error = errorText(e);
      try {
        const account = await windowCall(this.call, "reduzuv.account", {});
        if (account?.state === "signed_out") this.error = "Sign in to your VOK Account to see managed plugins.";
      } catch {
        // The account cannot say either: the catalog's own failure stands.
      }
    }
    this.follow();
    this.draw();
  }

  // While a sign-in is under way: read again every 2 seconds until it is connected, or 5 minutes.
  private follow(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const watching = this.watching;
    if (!watching) return;
    const done = this.connections.some((c) => c.offer === watching.offer && c.state === "connected");
    if (done || Date.now() >= watching.until) {
      this.watching = null;
      if (done) this.note = "";
      return;
    }
    this.timer = setTimeout(() => void (this.element.isConnected ? this.read() : undefined), WATCH_EVERY_MS);
  }

  private async connect(offer: ManagedOffer): Promise<void> {
    try {
      await windowCall(this.call, "reduzuv.plugins_connect", { offer: offer.id });
      this.note = "Finish connecting in your browser. This page will update when it is ready.";
      this.error = "";
      this.watching = { offer: offer.id, until: Date.now() + WATCH_FOR_MS };
      this.follow();
    } catch (e) {
      this.error = errorText(e);
    }
    this.draw();
  }

  private async disconnect(connection: ManagedConnection): Promise<void> {
    try {
      await windowCall(this.call, "reduzuv.plugins_disconnect", { id: connection.id });
      this.error = "";
    } catch (e) {
      this.error = errorText(e);
    }
    await this.read();
  }

  private draw(): void {
    redrawKeepingFocus(this.element, () => {
      clear(this.element);
      this.element.append(h("h3", null, "Managed plugins"), h("p", { class: "pane-note" }, "Services connected to your VOK Account, whose reviewed actions the agents can run."));
      const rows = this.offers.map((offer) => {
        const connection = this.connections.find((c) => c.offer === offer.id);
        const connected = connection?.state === "connected";
        const state = connection ? (connected ? "Connected" : connection.state || "Connecting") : "";
        const about = [offer.categories.join(", "), offer.operations === 1 ? "1 action" : `${offer.operations} actions`].filter(Boolean).join(" \u00b7 ");
        return h(
          "li",
          { class: "manage-item", "data-offer": offer.id },
          h("div", { class: "manage-item-head" }, h("strong", null, offer.name), state ? h("span", { class: "manage-state" }, state) : null),
          offer.summary ? h("p", { class: "manage-about" }, offer.summary) : null,
          h("p", { class: "pane-note" }, about),
          offer.disclosure ? h("p", { class: "pane-note managed-disclosure" }, offer.disclosure) : null,
          h(
            "div",
            { class: "manage-actions" },
            connection
              ? h("button", { type: "button", class: "managed-disconnect", onclick: () => void this.disconnect(connection) }, "Disconnect")
              : h("button", { type: "button", class: "primary managed-connect", onclick: () => void this.connect(offer) }, "Connect")
          )
        );
      });
      if (rows.length > 0) this.element.append(h("ul", { class: "manage-list" }, ...rows));
      if (this.note) this.element.append(h("p", { class: "pane-note", role: "status" }, this.note));
      if (this.error) this.element.append(h("p", { class: "manage-error tone-error", role: "alert" }, this.error));
    });
  }
}
