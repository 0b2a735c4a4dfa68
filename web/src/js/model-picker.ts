// The model picker: a button that names a model and a menu of the models the catalog's ready
// back ends offer, each chosen as "provider:model" (or "provider:model@effort" where the model
// offers efforts). The message box shows it for the chat's model; any view that lets the person
// choose a model can show one of its own (each picker takes an id prefix for its elements).
//
// What the menu lists: every model a ready back end answers (the vendor's or the endpoint's own
// list, as the catalog read it), without embedding models, which cannot chat; the model the
// chat runs now, also when no list holds it (a model chosen before, or one the environment
// named); and each named endpoint once, under its name: an endpoint's key added in the page is
// a model account of it, whose id ("name~<account id>") is never shown.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import type { Backend, Catalog } from "./catalog.js";
import type { ConnectHandlers, ConnectPart } from "./model-connect.js";
import { providerMark } from "./service-marks.js";

// One choice of the menu. One that cannot be chosen says why in its note, and may offer what
// sets it up.
export interface ModelEntry {
  spec: string;
  label: string;
  efforts: string[];
  preset?: string;
  disabled?: boolean;
  note?: string;
  action?: { label: string; run(): void };
}

// A heading of the menu with its choices.
export interface ModelGroup {
  label: string;
  entries: ModelEntry[];
  // The back end the group offers ("" for the chat's own model).
  provider: string;
  kind: string;
}

// The model spec the chat's "model" method takes for a back end's model.
export function specOf(backend: Backend, model: string): string {
  return `${backend.provider}:${model}`;
}

// The spec of the model a chat's summary names: the provider and the model separated by one
// blank ("lab~3f0c… lab-model" is "lab~3f0c…:lab-model"). A text that names no single model
// (two tiers, or nothing) has none.
export function specOfSummary(model: string | undefined | null): string | null {
  const text = (model ?? "").trim();
  if (text === "" || text.includes(" \u00b7 ")) return null;
  const blank = text.indexOf(" ");
  if (blank < 0) return text.includes(":") ? text : null;
  return `${text.slice(0, blank)}:${text.slice(blank + 1)}`;
}

// The name a provider is shown under: its back end's label, else (an account not listed yet)
// the provider it is an account of.
function providerLabel(list: Backend[], provider: string): string {
  const b = list.find((x) => x.provider === provider);
  if (b) return b.label;
  const tilde = provider.indexOf("~");
  return idWords(tilde > 0 ? provider.slice(0, tilde) : provider);
}

// The names a provider or model goes by before the catalog has named it.
const KNOWN_NAMES: Record<string, string> = { openai: "OpenAI" };

// A one-word id read as a name ("sonnet" is "Sonnet", "claude" is "Claude"); any other
// ("gpt-4o-mini", an endpoint's "lab-model") is the model's own name and stays as it is.
export function idWords(id: string): string {
  const known = KNOWN_NAMES[id.toLowerCase()];
  if (known) return known;
  if (!/^[a-z]+$/.test(id)) return id;
  return id.charAt(0).toUpperCase() + id.slice(1);
}

// How a model spec reads: "OpenAI API · gpt-5", with the effort after another dot.
export function modelTitle(list: Backend[], spec: string): string {
  const colon = spec.indexOf(":");
  if (colon < 0) return spec;
  const provider = spec.slice(0, colon);
  let model = spec.slice(colon + 1);
  let effort = "";
  const b = list.find((x) => x.provider === provider);
  const at = model.lastIndexOf("@");
  if (at > 0 && b?.model_options?.some((o) => o.id === model.slice(0, at) && o.efforts.includes(model.slice(at + 1)))) {
    effort = model.slice(at + 1);
    model = model.slice(0, at);
  }
  const named = b?.model_options?.find((o) => o.id === model)?.label ?? idWords(model);
  return [providerLabel(list, provider), named, effort].filter(Boolean).join(" \u00b7 ");
}

// Models that cannot hold a chat.
function chats(model: string): boolean {
  return !/embed/i.test(model);
}

// The menu's groups: the ready back ends in catalog order, an endpoint and the keys added for
// it as one group under its name (the added keys' models first, then the endpoint's own that
// they do not hold), and the chat's current model in a group of its own when no group offers
// it.
export function modelGroups(list: Backend[], current: string | null): ModelGroup[] {
  const groups: ModelGroup[] = [];
  const seen = new Set<string>();
  const ready = list.filter((b) => b.ready && b.models.length > 0);
  const entriesOf = (b: Backend): ModelEntry[] =>
    b.models.filter(chats).map((model) => {
      const option = b.model_options?.find((o) => o.id === model);
      return { spec: specOf(b, model), label: option?.label ?? model, efforts: option?.efforts ?? [], preset: option?.default_effort ?? undefined };
    });
  const endpointOf = (b: Backend): string => (b.kind === "endpoint" ? b.provider.split("~")[0]! : "");
  const done = new Set<Backend>();
  for (const b of ready) {
    if (done.has(b)) continue;
    const name = endpointOf(b);
    const together = name === "" ? [b] : ready.filter((x) => endpointOf(x) === name);
    // An endpoint's added keys before its own: they are what the person set up here.
    together.sort((x, y) => Number(!x.provider.includes("~")) - Number(!y.provider.includes("~")));
    const entries: ModelEntry[] = [];
    const models = new Set<string>();
    for (const x of together) {
      done.add(x);
      for (const e of entriesOf(x)) {
        const model = e.spec.slice(e.spec.indexOf(":") + 1);
        if (models.has(model)) continue;
        models.add(model);
        entries.push(e);
      }
    }
    if (entries.length === 0) continue;
    const own = together.find((x) => !x.provider.includes("~"));
    const label = name !== "" ? (own?.label ?? name) : b.identity ? `${b.label} (${b.identity})` : b.label;
    for (const e of entries) {
      seen.add(e.spec);
      for (const effort of e.efforts) seen.add(`${e.spec}@${effort}`);
    }
    groups.push({ label, entries, provider: (own ?? b).provider, kind: b.kind });
  }
  if (current && !seen.has(current)) {
    groups.unshift({ label: "This chat", entries: [{ spec: current, label: modelTitle(list, current), efforts: [] }], provider: "", kind: "" });
  }
  return groups;
}

export interface PickerHandlers {
  // Makes `spec` the model; a failure is shown under the picker's owner.
  choose(spec: string): Promise<void>;
  // Connecting a provider from the menu (model-connect.ts); a picker without it only chooses.
  connect?: ConnectHandlers;
}

// What a picker other than the composer's lists and how it names its choice: the groups of the
// menu for the catalog's list and the current choice, and the text of the current choice.
export interface PickerChoices {
  groups(list: Backend[], current: string | null): ModelGroup[];
  title(list: Backend[], current: string | null): string;
}

export class ModelPicker {
  readonly button: HTMLButtonElement;
  readonly menu: HTMLElement;
  private summaryModel = "";
  // The choice set with `setSpec` (a picker of something other than the chat), which the
  // summary's model does not name.
  private spec: string | null | undefined = undefined;
  // The part of the menu that connects providers and shows usage, loaded when the menu first
  // opens.
  private part: ConnectPart | null = null;
  private loadingPart = false;

  constructor(
    private readonly catalog: Catalog,
    private readonly handlers: PickerHandlers,
    id = "model",
    private readonly choices: PickerChoices | null = null
  ) {
    this.button = h("button", {
      id: `${id}-button`,
      class: "model-button",
      type: "button",
      "aria-haspopup": "listbox",
      "aria-expanded": "false",
      title: "Model",
    });
    this.menu = h("ul", { id: `${id}-menu`, class: "model-menu", role: "listbox", "aria-label": "Models", hidden: true });
    this.button.addEventListener("click", () => this.toggle());
    // Escape, or a press anywhere else, closes the menu.
    for (const target of [this.button, this.menu])
      target.addEventListener("keydown", (e) => {
        if (e.key === "Escape" && !this.menu.hidden) {
          e.preventDefault();
          e.stopPropagation();
          this.close();
          this.button.focus();
        }
      });
    document.addEventListener("mousedown", (e) => {
      const at = e.target as Node;
      if (!this.menu.hidden && !this.menu.contains(at) && !this.button.contains(at)) this.close();
    });
    catalog.changed(() => {
      this.drawButton();
      if (!this.menu.hidden) this.draw();
    });
    this.drawButton();
  }

  // The model as a summary names it ("provider model").
  setModel(model: string | undefined | null): void {
    this.summaryModel = typeof model === "string" ? model : "";
    this.drawButton();
    if (!this.menu.hidden) this.draw();
  }

  // The current choice as a spec ("" is a choice of its own where the picker's groups offer it).
  setSpec(spec: string | null): void {
    this.spec = spec;
    this.drawButton();
    if (!this.menu.hidden) this.draw();
  }

  get current(): string | null {
    return this.spec !== undefined ? this.spec : specOfSummary(this.summaryModel);
  }

  // Draws the menu again (what the picker's groups list changed).
  refresh(): void {
    this.drawButton();
    if (!this.menu.hidden) this.draw();
  }

  close(): void {
    this.menu.hidden = true;
    this.button.setAttribute("aria-expanded", "false");
  }

  private drawButton(): void {
    const spec = this.current;
    if (this.choices) this.button.textContent = this.choices.title(this.catalog.list ?? [], spec);
    else this.button.textContent = spec ? modelTitle(this.catalog.list ?? [], spec) : this.summaryModel || "Model";
    if (spec) this.button.dataset.spec = spec;
    else delete this.button.dataset.spec;
  }

  private toggle(): void {
    if (!this.menu.hidden) {
      this.close();
      return;
    }
    // The last catalog answer draws at once; a fresh one is asked beside it.
    this.draw();
    this.menu.hidden = false;
    this.button.setAttribute("aria-expanded", "true");
    if (!this.catalog.loading) void this.catalog.load();
    void this.openPart();
  }

  // Loads the connect part once, and reads the usage and accounts each time the menu opens.
  private async openPart(): Promise<void> {
    const connect = this.handlers.connect;
    if (!connect) return;
    if (!this.part) {
      if (this.loadingPart) return;
      this.loadingPart = true;
      try {
        const { ConnectPart } = await import("./model-connect.js");
        this.part = new ConnectPart(this.catalog, connect, () => this.close());
      } finally {
        this.loadingPart = false;
      }
    }
    if (!this.menu.hidden) this.draw();
    await this.part.read();
    if (!this.menu.hidden) this.draw();
  }

  // Draws the menu anew; a choice the keyboard is on keeps the focus (a fresh catalog answer
  // arrives while the person moves through the menu).
  private draw(): void {
    redrawKeepingFocus(this.menu, () => this.drawMenu());
  }

  private drawMenu(): void {
    clear(this.menu);
    const list = this.catalog.list ?? [];
    const current = this.current;
    const item = (text: string, cls: string) => h("li", { class: cls, role: "presentation" }, text);
    if (this.choices) this.menu.appendChild(item(`Now: ${this.choices.title(list, current)}`, "model-current"));
    else this.menu.appendChild(item(current ? `Now: ${modelTitle(list, current)}` : this.summaryModel ? `Now: ${this.summaryModel}` : "No model chosen", "model-current"));
    const groups = this.choices ? this.choices.groups(list, current) : modelGroups(list, current);
    for (const group of groups) {
      if (group.label) this.menu.appendChild(h("li", { class: "model-group", role: "presentation" }, providerMark(group.provider), group.label));
      if (group.kind === "subscription") {
        const usage = this.part?.usageLine(group.provider);
        if (usage) this.menu.appendChild(usage);
      }
      for (const e of group.entries) {
        if (e.disabled) {
          this.menu.appendChild(this.unavailable(e, current));
          continue;
        }
        const entry = h(
          "li",
          { class: `model-entry${e.spec === current ? " chosen" : ""}`, role: "option", tabindex: "0", "data-spec": e.spec, "data-key": `spec:${e.spec}`, "aria-selected": e.spec === current ? "true" : "false" },
          h("span", { class: "model-name" }, e.label),
          e.efforts.length > 0 ? this.efforts(e, current) : null
        );
        const choose = () => void this.choose(e.spec);
        entry.addEventListener("click", choose);
        entry.addEventListener("keydown", (ev) => {
          if (ev.key === "Enter") choose();
        });
        this.menu.appendChild(entry);
      }
    }
    const offered = groups.some((g) => g.label !== "This chat");
    if (this.catalog.loading) this.menu.appendChild(item("Checking models\u2026", "model-checking"));
    else if (this.catalog.failure) this.menu.appendChild(item(this.catalog.failure, "model-failure tone-error"));
    else if (this.catalog.list && !offered && !this.handlers.connect)
      this.menu.appendChild(item("No model is ready. Open Settings to add a key.", "model-none"));
    this.part?.draw(this.menu, list);
  }

  // A choice that cannot be made now: its words, and what sets it up.
  private unavailable(e: ModelEntry, current: string | null): HTMLElement {
    const entry = h(
      "li",
      { class: `model-entry disabled${e.spec === current ? " chosen" : ""}`, role: "option", "aria-disabled": "true", "data-spec": e.spec, "data-key": `spec:${e.spec}`, "aria-selected": e.spec === current ? "true" : "false" },
      h("span", { class: "model-name" }, e.label),
      e.note ? h("span", { class: "model-note" }, e.note) : null
    );
    const action = e.action;
    if (action) {
      const button = h("button", { type: "button", class: "model-action" }, action.label);
      button.addEventListener("click", (ev) => {
        ev.stopPropagation();
        this.close();
        action.run();
      });
      button.addEventListener("keydown", (ev) => ev.stopPropagation());
      entry.appendChild(button);
    }
    return entry;
  }

  // The model's efforts, each a choice of its own ("spec@effort"); the entry itself keeps the
  // program's default effort.
  private efforts(e: ModelEntry, current: string | null): HTMLElement {
    const list = h("span", { class: "model-efforts" });
    e.efforts.forEach((effort, i) => {
      if (i > 0) list.appendChild(document.createTextNode(", "));
      const choice = `${e.spec}@${effort}`;
      const button = h(
        "button",
        {
          type: "button",
          class: `model-effort${effort === e.preset ? " preset" : ""}${choice === current ? " chosen" : ""}`,
          "data-spec": choice,
          title: `${effort} effort`,
        },
        effort
      );
      button.addEventListener("click", (ev) => {
        ev.stopPropagation();
        void this.choose(choice);
      });
      button.addEventListener("keydown", (ev) => ev.stopPropagation());
      list.appendChild(button);
    });
    return list;
  }

  private async choose(spec: string): Promise<void> {
    this.close();
    await this.handlers.choose(spec);
  }
}
