// The plug-ins view's "Create" cards, the program's own large tools: Design Studio (whether
// it is on for the chat's project, switched on and off there under its saved intents by
// design-plugin.ts, and Open Studio), Godot ("reduzuv.games_state"; an installed engine removed with
// "reduzuv.games_remove" once the person confirms), Meshy (a saved key, "reduzuv.meshy_connect";
// an empty key disconnects) and Blender ("reduzuv.blender_state", "reduzuv.blender_remove").
// Godot and Meshy share one read of the games' state. Each card says what it is doing
// ("Checking…", "Connecting…"), and a failed read or change its error with Retry.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { errorText, windowCall, type Location } from "./extension.js";
import { studioSwitch, type StudioSwitch } from "./design-plugin.js";
import { pluginMark } from "./service-marks.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// What the games' handler answers: whether games are made on this computer, whether the
// engine is installed, and whether a Meshy key is saved.
export interface GamesState {
  supported: boolean;
  ready: boolean;
  connected: boolean;
}

// What the Blender handler answers: whether Blender runs on this computer, and whether it is
// installed.
export interface BlenderState {
  supported: boolean;
  ready: boolean;
}

// A card's state: being read, read, or why it could not be.
type Read<T> = { phase: "checking" } | { phase: "read"; value: T } | { phase: "failed"; error: string };

// The words of an installable program's card (Godot, Blender) in its state.
export function installedWords(state: { supported: boolean; ready: boolean }, installs: string): string {
  if (!state.supported) return "Not available on this computer";
  return state.ready ? "Installed" : installs;
}

function gamesState(value: unknown): GamesState {
  const v = (value ?? {}) as Partial<GamesState>;
  if (typeof v.supported !== "boolean" || typeof v.ready !== "boolean" || typeof v.connected !== "boolean")
    throw new Error("The games' state could not be read");
  return { supported: v.supported, ready: v.ready, connected: v.connected };
}

function blenderState(value: unknown): BlenderState {
  const v = (value ?? {}) as Partial<BlenderState>;
  if (typeof v.supported !== "boolean" || typeof v.ready !== "boolean") throw new Error("Blender's state could not be read");
  return { supported: v.supported, ready: v.ready };
}

// An installable program: its name, its handlers, and its words.
interface Program {
  id: "godot" | "blender";
  name: string;
  about: string;
  installs: string;
  remove: string;
  confirm: string;
  removeHandler: "reduzuv.games_remove" | "reduzuv.blender_remove";
}

const GODOT: Program = {
  id: "godot",
  name: "Godot",
  about: "Build and play games in your projects.",
  installs: "Installs when you create your first game.",
  remove: "Remove Godot",
  confirm: "Remove the installed engine?",
  removeHandler: "reduzuv.games_remove",
};

const BLENDER: Program = {
  id: "blender",
  name: "Blender",
  about: "Build 3D scenes with renders, models and editable files.",
  installs: "Installs when you make your first 3D scene.",
  remove: "Remove Blender",
  confirm: "Remove Blender from this computer?",
  removeHandler: "reduzuv.blender_remove",
};

export interface CreateCardsHooks {
  // The shown chat's location: Design Studio is on or off per project.
  location(): Location | null;
  openStudio(): void;
}

export class CreateCards {
  readonly element: HTMLElement;
  private readonly list: HTMLElement;
  private games: Read<GamesState> = { phase: "checking" };
  private blender: Read<BlenderState> = { phase: "checking" };
  // Design Studio's switch for the chat's project (none without a project), and the end of
  // watching it.
  private studio: StudioSwitch | null = null;
  private unwatch: () => void = () => {};
  // A removal the person is asked to confirm, and a change under way, by card.
  private confirming: Program["id"] | null = null;
  private busy = new Map<string, string>();
  private said = new Map<string, string>();
  private readonly key: HTMLInputElement;

  constructor(
    private readonly call: Call,
    private readonly hooks: CreateCardsHooks
  ) {
    this.list = h("ul", { class: "manage-list create-cards", id: "create-cards" });
    this.key = h("input", {
      id: "meshy-key",
      type: "password",
      autocomplete: "off",
      spellcheck: "false",
      placeholder: "API key",
      "aria-label": "Meshy API key",
      oninput: () => this.draw(),
    }) as HTMLInputElement;
    this.element = h("section", { class: "create", id: "create" }, h("h3", null, "Create"), this.list);
  }

  async open(): Promise<void> {
    this.draw();
    await Promise.all([this.readGames(), this.readBlender(), this.readStudio()]);
  }

  // The cards closed: a Meshy key typed and not sent is emptied, and Studio's switch is no
  // longer followed.
  close(): void {
    this.key.value = "";
    this.unwatch();
    this.unwatch = () => {};
    this.draw();
  }

  private async readGames(): Promise<void> {
    this.games = { phase: "checking" };
    this.draw();
    try {
      this.games = { phase: "read", value: gamesState(await windowCall(this.call, "reduzuv.games_state", {})) };
    } catch (e) {
      this.games = { phase: "failed", error: errorText(e) };
    }
    this.draw();
  }

  private async readBlender(): Promise<void> {
    this.blender = { phase: "checking" };
    this.draw();
    try {
      this.blender = { phase: "read", value: blenderState(await windowCall(this.call, "reduzuv.blender_state", {})) };
    } catch (e) {
      this.blender = { phase: "failed", error: errorText(e) };
    }
    this.draw();
  }

  private async readStudio(): Promise<void> {
    const location = this.hooks.location();
    this.unwatch();
    this.studio = location?.project ? studioSwitch(this.call, location) : null;
    this.unwatch = this.studio?.watch(() => this.draw()) ?? (() => {});
    this.draw();
    await this.studio?.read();
  }

  private draw(): void {
    redrawKeepingFocus(this.list, () => {
      clear(this.list);
      this.list.append(this.studioCard(), this.programCard(GODOT, this.games), this.meshyCard(), this.programCard(BLENDER, this.blender));
    });
  }

  private card(id: string, name: string, about: string, tag: string | null, ...body: (Node | null)[]): HTMLElement {
    return h(
      "li",
      { class: "manage-item create-card", id: `card-${id}`, "data-card": id },
      h(
        "div",
        { class: "manage-text" },
        h("span", { class: "manage-name" }, pluginMark(id), name),
        tag ? h("span", { class: "create-tag" }, tag) : null,
        h("span", { class: "manage-detail" }, about),
        ...body
      )
    );
  }

  private stateLine(id: string, text: string, tone = ""): HTMLElement {
    return h("span", { class: `create-state${tone ? ` tone-${tone}` : ""}`, id: `card-${id}-state`, role: "status" }, text);
  }

  // The enablement card: the project's state, Enable or Disable, a change left from before
  // with Retry and Discard, and Open Studio.
  private studioCard(): HTMLElement {
    const card = (...body: (Node | null)[]) => this.card("design-studio", "Design Studio", "Design screens and interfaces in your project.", null, ...body);
    const sw = this.studio;
    if (!sw) return card(this.stateLine("design-studio", "Choose a project to enable Design Studio."));
    const { read, busy, said } = sw.state();
    let left = null;
    let unreadable = "";
    try {
      left = sw.left();
    } catch (e) {
      unreadable = errorText(e);
    }
    const words =
      busy ||
      said ||
      unreadable ||
      (read.phase === "checking" ? "Checking…" : read.phase === "failed" ? read.error : read.status.enabled ? "Enabled for this project" : "Disabled for this project");
    const failed = !busy && (said !== "" || unreadable !== "" || read.phase === "failed");
    const buttons: HTMLElement[] = [];
    // The switch stays while its change runs (it does nothing then), so the focus stays on it.
    if (read.phase === "read") {
      const on = read.status.enabled;
      buttons.push(
        h(
          "button",
          { type: "button", id: on ? "card-design-studio-disable" : "card-design-studio-enable", class: "create-switch", name: "studio-switch", "aria-disabled": busy ? "true" : "false", onclick: () => void sw.change(!on) },
          on ? "Disable" : "Enable"
        )
      );
    }
    if (!busy && read.phase === "failed") buttons.push(h("button", { type: "button", class: "create-retry", onclick: () => void sw.read() }, "Retry"));
    buttons.push(h("button", { type: "button", id: "card-design-studio-open", onclick: () => this.hooks.openStudio() }, "Open Studio"));
    const review =
      left && !busy
        ? h(
            "div",
            { class: "create-confirm", id: "card-design-studio-action", role: "group", "aria-label": "A saved action needs review" },
            h("span", { class: "create-confirm-text" }, "A saved action needs review"),
            h("button", { type: "button", id: "card-design-studio-action-retry", disabled: !left.kept, onclick: () => void sw.retry(left) }, "Retry"),
            h("button", { type: "button", id: "card-design-studio-action-discard", onclick: () => sw.discard(left) }, "Discard")
          )
        : null;
    return card(this.stateLine("design-studio", words, failed ? "error" : ""), review, h("div", { class: "manage-buttons" }, ...buttons));
  }

  private programCard(p: Program, read: Read<{ supported: boolean; ready: boolean }>): HTMLElement {
    const busy = this.busy.get(p.id);
    const said = this.said.get(p.id);
    const retry = () => void (p.id === "godot" ? this.readGames() : this.readBlender());
    let line: HTMLElement;
    let actions: HTMLElement | null = null;
    if (read.phase === "checking") line = this.stateLine(p.id, "Checking…");
    else if (read.phase === "failed") {
      line = this.stateLine(p.id, read.error, "error");
      actions = h("div", { class: "manage-buttons" }, h("button", { type: "button", class: "create-retry", onclick: retry }, "Retry"));
    } else {
      line = this.stateLine(p.id, busy ?? installedWords(read.value, p.installs));
      if (read.value.supported && read.value.ready && !busy)
        actions =
          this.confirming === p.id
            ? h(
                "div",
                { class: "create-confirm", role: "group", "aria-label": p.confirm },
                h("span", { class: "create-confirm-text" }, p.confirm),
                h("button", { type: "button", class: "create-cancel", onclick: () => ((this.confirming = null), this.draw()) }, "Cancel"),
                h("button", { type: "button", class: "create-remove manage-remove", onclick: () => void this.remove(p) }, "Remove")
              )
            : h("div", { class: "manage-buttons" }, h("button", { type: "button", class: "create-ask-remove", onclick: () => this.askRemove(p) }, p.remove));
    }
    const error = said ? h("span", { class: "create-error tone-error", role: "alert" }, said) : null;
    const retryChange = said ? h("div", { class: "manage-buttons" }, h("button", { type: "button", class: "create-retry", onclick: retry }, "Retry")) : null;
    return this.card(p.id, p.name, p.about, p.id === "godot" ? "Game development" : null, line, actions, error, retryChange);
  }

  private askRemove(p: Program): void {
    this.confirming = p.id;
    this.draw();
    this.list.querySelector<HTMLElement>(`#card-${p.id} .create-cancel`)?.focus();
  }

  private async remove(p: Program): Promise<void> {
    this.confirming = null;
    this.said.delete(p.id);
    this.busy.set(p.id, "Removing…");
    this.draw();
    try {
      await windowCall(this.call, p.removeHandler, { approved: true });
    } catch (e) {
      this.said.set(p.id, errorText(e));
    }
    this.busy.delete(p.id);
    await (p.id === "godot" ? this.readGames() : this.readBlender());
    this.list.querySelector<HTMLElement>(`#card-${p.id} button`)?.focus();
  }

  private meshyCard(): HTMLElement {
    const read = this.games;
    const busy = this.busy.get("meshy");
    const said = this.said.get("meshy");
    const body: (Node | null)[] = [];
    if (read.phase === "checking") body.push(this.stateLine("meshy", "Checking…"));
    else if (read.phase === "failed") {
      body.push(this.stateLine("meshy", read.error, "error"), h("div", { class: "manage-buttons" }, h("button", { type: "button", class: "create-retry", onclick: () => void this.readGames() }, "Retry")));
    } else if (busy) {
      body.push(this.stateLine("meshy", busy));
    } else if (read.value.connected) {
      body.push(
        this.stateLine("meshy", "Connected"),
        h("div", { class: "manage-buttons" }, h("button", { type: "button", id: "meshy-disconnect", onclick: () => void this.connectMeshy("") }, "Disconnect"))
      );
    } else {
      const form = h(
        "form",
        { class: "manage-form create-key", id: "meshy-form" },
        this.key,
        h("button", { type: "submit", id: "meshy-connect", class: "primary", disabled: this.key.value.trim() === "" }, "Connect")
      );
      form.addEventListener("submit", (e) => {
        e.preventDefault();
        const key = this.key.value.trim();
        if (key !== "") void this.connectMeshy(key);
      });
      body.push(form);
    }
    if (said) body.push(h("span", { class: "create-error tone-error", role: "alert" }, said));
    return this.card("meshy", "Meshy", "Create 3D assets for your games.", "Game development", ...body);
  }

  // Saves the key (or, empty, removes it); the field is emptied as soon as the key is sent (and
  // when the cards close).
  private async connectMeshy(key: string): Promise<void> {
    this.said.delete("meshy");
    this.busy.set("meshy", key === "" ? "Disconnecting…" : "Connecting…");
    this.key.value = "";
    this.draw();
    try {
      const answer = (await windowCall(this.call, "reduzuv.meshy_connect", { key })) as { connected?: unknown } | null;
      if (this.games.phase === "read" && typeof answer?.connected === "boolean") this.games = { phase: "read", value: { ...this.games.value, connected: answer.connected } };
    } catch (e) {
      this.said.set("meshy", errorText(e));
    }
    this.busy.delete("meshy");
    this.draw();
  }
}
