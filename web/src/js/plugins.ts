// The plug-ins view in the side pane: the MCP servers whose tools the agents get, each
// running or stopped with its tools or why it stopped, restarted ("plugin_restart") or
// removed ("plugin_remove") here, and added from a line or pasted JSON ("plugin_add" with
// "text"). An add starts a program as the person, so the runtime asks on the chat's approval
// card first, with the whole command; the view says so while it waits. Below them, the
// marketplace choices (marketplace.ts) and the program's own tools to create with
// (tool-cards.ts).
import { h, clear } from "./dom.js";
import { ManagedPlugins } from "./managed-plugins.js";
import { MarketplaceView } from "./marketplace.js";
import { CreateCards, type CreateCardsHooks } from "./tool-cards.js";
import { callRow, type PluginStatus } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// A capability a turn of the chat's project would be offered, as "capabilities" lists it: its
// state ("ready", "connect", "off", "unavailable"), why where it says, the provider and account
// it connects through, whether it was added, and whether it can be switched ("switch"); an
// account "capability_disconnect" revoked and forgot (its scopes and when it was last signed
// in, seconds since the epoch); a plug-in's status. The host's records.
export type { Capability, ConnectedAccount, PluginStatus } from "./wire.js";

// What a plug-in's row says under its name: its tools while it runs, else why it stopped.
export function pluginDetail(p: PluginStatus): string {
  if (!p.running) return p.error ?? "";
  const n = p.tools.length;
  return `${n} tool${n === 1 ? "" : "s"}: ${p.tools.join(", ")}`;
}

// The command as its row shows it: the environment's names (never their values), the
// program and its arguments.
export function pluginCommand(p: PluginStatus): string {
  const words = (p.env_keys ?? []).map((k) => `${k}=…`);
  words.push(p.command, ...(p.args ?? []).map((a) => (a === "" || /[\s"]/.test(a) ? JSON.stringify(a) : a)));
  return words.join(" ");
}

export class PluginsView {
  readonly element: HTMLElement;
  private list: HTMLElement;
  private error: HTMLElement;
  private note: HTMLElement;
  private marketplace: MarketplaceView;
  // The VOK Account's managed plugins (managed-plugins.ts).
  private managed: ManagedPlugins;
  // Design Studio, Godot, Meshy and Blender.
  private create: CreateCards;
  private busy = false;
  private watching = false;

  constructor(
    private readonly call: Call,
    create: CreateCardsHooks
  ) {
    this.list = h("ul", { class: "manage-list", id: "plugin-list" });
    this.error = h("p", { class: "manage-error tone-error", role: "alert" });
    this.note = h("p", { class: "pane-note", id: "plugin-note", role: "status" });
    const text = h("textarea", {
      id: "plugin-text",
      rows: 3,
      spellcheck: "false",
      placeholder: "name [KEY=VALUE…] command [args…], or JSON with mcpServers",
      "aria-label": "Plug-in to add",
    });
    const add = h("button", { id: "plugin-add", type: "submit", class: "primary" }, "Add");
    const form = h("form", { class: "manage-form", id: "plugin-form" }, text, add);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.add(text, add);
    });
    this.marketplace = new MarketplaceView(call);
    this.managed = new ManagedPlugins(call);
    this.create = new CreateCards(call, create);
    this.element = h(
      "div",
      { class: "manage", id: "plugins" },
      h("h3", null, "Plug-ins"),
      h("p", { class: "pane-note" }, "MCP servers on this computer whose tools the agents can use, as <name>.<tool>, from the next turn."),
      this.list,
      form,
      this.note,
      this.error,
      this.create.element,
      this.marketplace.element,
      this.managed.element
    );
  }

  async open(): Promise<void> {
    this.watchShown();
    await Promise.all([this.load(), this.marketplace.open(), this.managed.open(), this.create.open()]);
  }

  // Out of sight the Create cards close, a key typed into one and not sent going with them:
  // once the pane that shows this view is hidden, or another view takes its place.
  private watchShown(): void {
    const holder = this.element.parentElement;
    const pane = this.element.closest<HTMLElement>("#pane");
    if (this.watching || !holder || !pane) return;
    this.watching = true;
    const watch = new MutationObserver(() => {
      if (this.element.isConnected && !pane.hidden) return;
      this.create.close();
      if (!this.element.isConnected) watch.disconnect();
    });
    watch.observe(pane, { attributes: true, attributeFilter: ["hidden"] });
    watch.observe(holder, { childList: true });
  }


  private async load(): Promise<void> {
    try {
      this.draw(await callRow(this.call, "plugins", {}));
    } catch (e) {
      this.error.textContent = e instanceof Error ? e.message : String(e);
    }
  }

  private draw(plugins: PluginStatus[] | null): void {
    clear(this.list);
    if (plugins === null) {
      this.list.appendChild(h("li", { class: "pane-note" }, "This app has no plugins."));
      return;
    }
    if (plugins.length === 0) this.list.appendChild(h("li", { class: "pane-note" }, "No plug-ins yet."));
    for (const p of plugins) {
      const restart = h("button", { type: "button", class: "plugin-restart", "aria-label": `Restart ${p.name}` }, "Restart");
      restart.addEventListener("click", () => void this.act("plugin_restart", p.name));
      const remove = h("button", { type: "button", class: "manage-remove", "aria-label": `Remove ${p.name}` }, "Remove");
      remove.addEventListener("click", () => void this.act("plugin_remove", p.name));
      this.list.appendChild(
        h(
          "li",
          { class: `manage-item plugin ${p.running ? "running" : "stopped"}`, "data-name": p.name },
          h(
            "div",
            { class: "manage-text" },
            h("span", { class: `plugin-state tone-${p.running ? "success" : "error"}` }, p.running ? "running" : "stopped"),
            h("code", { class: "manage-name" }, p.name),
            h("span", { class: "manage-detail plugin-detail" }, pluginDetail(p)),
            h("code", { class: "manage-detail plugin-command" }, pluginCommand(p))
          ),
          h("div", { class: "manage-buttons" }, restart, remove)
        )
      );
    }
  }

  private async add(text: HTMLTextAreaElement, button: HTMLButtonElement): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error.textContent = "";
    button.disabled = true;
    this.note.textContent = "Waiting for your answer on the approval card in the chat\u2026";
    try {
      const added = await callRow(this.call, "plugin_add", { text: text.value });
      text.value = "";
      this.note.textContent = added.length === 0 ? "Nothing to add." : `Added ${added.map((p) => p.name).join(", ")}.`;
    } catch (e) {
      this.note.textContent = "";
      this.error.textContent = e instanceof Error ? e.message : String(e);
    } finally {
      button.disabled = false;
      this.busy = false;
    }
    await this.load();
  }

  private async act(method: "plugin_restart" | "plugin_remove", name: string): Promise<void> {
    this.error.textContent = "";
    this.note.textContent = "";
    try {
      if (method === "plugin_restart") {
        const status = await callRow(this.call, "plugin_restart", { name });
        this.note.textContent = status.error ? `${name} did not start: ${status.error}` : `Restarted ${name}.`;
      } else {
        await callRow(this.call, "plugin_remove", { name });
        this.note.textContent = `Removed ${name}.`;
      }
    } catch (e) {
      this.error.textContent = e instanceof Error ? e.message : String(e);
    }
    await this.load();
  }
}
