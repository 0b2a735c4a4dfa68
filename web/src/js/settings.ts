// The settings view, loaded when it first opens. It shows the model catalog's rows
// (catalog.ts), the saved provider keys (a key is checked by its vendor before it is kept; the
// page never shows a saved key) and the named endpoints, each of which can be given a key of
// its own as a model account (checked against the endpoint's model list before it is kept). An
// endpoint and the keys added for it are one row; a new endpoint can be added with its key.
import { h, clear, styleSheet } from "./dom.js";
import { ago, errorParts } from "./format.js";
import { callRow, type Backend } from "./wire.js";
import type { Catalog } from "./catalog.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// A named endpoint with the keys added for it here (its model accounts, "name~<id>"); an
// account whose endpoint is not listed any more stands alone.
export interface EndpointRow {
  name: string;
  endpoint: Backend | null;
  accounts: Backend[];
}

export function endpointRows(list: Backend[]): EndpointRow[] {
  const rows: EndpointRow[] = [];
  for (const b of list) {
    if (b.kind !== "endpoint") continue;
    const name = b.provider.split("~")[0]!;
    let row = rows.find((r) => r.name === name);
    if (!row) rows.push((row = { name, endpoint: null, accounts: [] }));
    if (b.provider.includes("~")) row.accounts.push(b);
    else row.endpoint = b;
  }
  return rows;
}

// The state of an endpoint row: ready when the endpoint or one of its added keys is.
function rowReady(row: EndpointRow): Backend | null {
  return row.accounts.find((a) => a.ready) ?? (row.endpoint?.ready ? row.endpoint : null);
}

// The providers that take a pasted key.
const KEY_PROVIDERS: [string, string][] = [
  ["anthropic", "Anthropic"],
  ["openai", "OpenAI"],
  ["opencode-go", "OpenCode Go"],
];

export class SettingsView {
  readonly element: HTMLElement;
  private rows: HTMLElement;
  private keys: HTMLElement;
  private endpoints: HTMLElement;
  private keyError: HTMLElement;
  private keyNote: HTMLElement;
  // One key form per named endpoint, kept across redraws so that a key being typed survives
  // a fresh catalog answer.
  private endpointForms = new Map<string, HTMLElement>();
  // The request each endpoint's key is added under, the same on every try until one is taken:
  // a try whose answer was lost made the account already, and its retry answers that account
  // rather than adding a second.
  private endpointRequests = new Map<string, string>();
  // Settings › Advanced › Storage: what the program's tools keep on this computer (cad.ts,
  // loaded when the settings first open).
  private storage: HTMLElement = h("div", { id: "storage" });
  // Settings › Startup: open the program at login, where the window can (login.ts, loaded when
  // the settings first open, with its style sheet).
  private startup: HTMLElement = h("div", { id: "startup-setting" });

  constructor(
    private readonly call: Call,
    private readonly catalog: Catalog
  ) {
    this.rows = h("div", { class: "backends", id: "backends" });
    this.keys = h("ul", { class: "saved-keys", id: "saved-keys" });
    this.endpoints = h("ul", { class: "endpoints", id: "endpoints" });
    this.keyError = h("p", { class: "key-error tone-error", role: "alert" });
    this.keyNote = h("p", { class: "pane-note key-note" });
    const provider = h(
      "select",
      { id: "key-provider", "aria-label": "Provider" },
      KEY_PROVIDERS.map(([value, label]) => h("option", { value }, label))
    );
    const key = h("input", {
      id: "key-value",
      type: "password",
      autocomplete: "off",
      spellcheck: "false",
      placeholder: "Paste the key",
      "aria-label": "API key",
    });
    const add = h("button", { id: "key-add", type: "submit", class: "primary" }, "Check and save");
    const form = h("form", { class: "key-form", id: "key-form" }, provider, key, add);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.save(provider.value, key, add);
    });
    this.element = h(
      "div",
      { class: "settings", id: "settings" },
      h("h3", null, "Models"),
      this.rows,
      h("h3", null, "API keys"),
      this.keys,
      form,
      this.keyError,
      this.keyNote,
      h("h3", null, "Named endpoints"),
      this.endpoints,
      this.newEndpointForm(),
      this.startup,
      this.storage
    );
    catalog.changed(() => this.drawCatalog());
  }

  // Draws what is known now and reads the keys and the catalog afresh.
  open(): void {
    this.drawCatalog();
    void this.loadKeys();
    void this.catalog.load();
    void Promise.all([import("./login.js"), styleSheet("setup.css")]).then(([m]) => m.openStartup(this.startup, this.call));
    void import("./cad.js").then((m) => m.openStorage(this.storage, this.call));
  }

  private drawCatalog(): void {
    const list = this.catalog.list;
    // The endpoints' key forms are kept across draws; the one being typed into keeps the focus
    // and its selection, which taking it out of the list and back would lose.
    const active = document.activeElement;
    const typing = active instanceof HTMLInputElement && this.endpoints.contains(active) ? active : null;
    const selection = typing ? [typing.selectionStart, typing.selectionEnd] : null;
    clear(this.rows);
    if (this.catalog.loading)
      this.rows.appendChild(h("p", { class: "pane-note checking", role: "status" }, "Checking the model back ends\u2026"));
    if (this.catalog.failure) this.rows.appendChild(h("p", { class: "tone-error" }, this.catalog.failure));
    const rows = endpointRows(list ?? []);
    for (const b of list ?? []) {
      // An endpoint's added keys are shown with the endpoint.
      if (b.kind === "endpoint" && b.provider.includes("~") && rows.some((r) => r.endpoint && r.name === b.provider.split("~")[0])) continue;
      const row = b.kind === "endpoint" ? rows.find((r) => r.endpoint === b) : undefined;
      const shown = row ? (rowReady(row) ?? b) : b;
      this.rows.appendChild(
        h(
          "div",
          { class: `backend ${shown.ready ? "ready" : "not-ready"}`, "data-provider": b.provider },
          h("span", { class: "backend-label" }, b.identity ? `${b.label} (${b.identity})` : b.label),
          h("span", { class: "backend-state" }, shown.ready ? "Ready" : "Not set up"),
          h("span", { class: "backend-detail" }, shown === b ? b.detail : `${shown.detail} (key added here)`),
          shown.fix ? h("code", { class: "backend-fix", title: "What fixes it" }, shown.fix) : null,
          shown.last_failure ? this.lastFailure(shown.last_failure) : null
        )
      );
    }
    clear(this.endpoints);
    if (list && rows.length === 0) this.endpoints.appendChild(h("li", { class: "pane-note" }, "No named endpoints."));
    for (const row of rows) {
      const label = row.endpoint?.label ?? row.accounts[0]?.label ?? row.name;
      const ready = rowReady(row);
      const item = h(
        "li",
        { "data-provider": row.name, class: ready ? "ready" : "not-ready" },
        h("span", { class: "endpoint-name" }, label),
        " ",
        h("span", { class: "backend-detail" }, ready ? ready.detail : (row.accounts[0]?.detail ?? row.endpoint?.detail ?? ""))
      );
      for (const account of row.accounts) item.appendChild(this.addedKey(account));
      // The endpoint itself can be given a key while none was added for it.
      if (row.endpoint && row.accounts.length === 0) item.appendChild(this.endpointForm(row.endpoint));
      this.endpoints.appendChild(item);
    }
    if (typing && typing.isConnected && document.activeElement !== typing) {
      typing.focus();
      if (selection && selection[0] !== null && selection[1] !== null) typing.setSelectionRange(selection[0], selection[1]);
    }
  }

  // The back end's last failure in a turn: what to check, and when.
  private lastFailure(failure: { detail: string; at_ms: number }): HTMLElement {
    const when = failure.at_ms > 0 ? ago(new Date(failure.at_ms).toISOString()) : "";
    return h("span", { class: "backend-failure tone-warning" }, `Last failure${when ? ` (${when})` : ""}: ${errorParts(failure.detail).lead}`);
  }

  // A key added here for an endpoint, with its removal.
  private addedKey(account: Backend): HTMLElement {
    const error = h("span", { class: "endpoint-key-error tone-error", role: "alert" });
    const remove = h("button", { type: "button", class: "endpoint-key-remove", "aria-label": `Remove the key added for ${account.label}` }, "Remove key");
    remove.addEventListener("click", () => {
      remove.disabled = true;
      error.textContent = "";
      callRow(this.call, "model_account_remove", { account: account.provider })
        .then(() => this.catalog.load())
        .catch((e: unknown) => {
          remove.disabled = false;
          error.textContent = e instanceof Error ? e.message : String(e);
        });
    });
    return h("div", { class: "endpoint-added", "data-account": account.provider }, h("span", { class: "pane-note" }, "Key added here"), remove, error);
  }

  // An OpenAI-compatible endpoint the person adds: its name, its address and its key, checked
  // against the endpoint's model list before anything is kept ("endpoint_add").
  private newEndpointForm(): HTMLElement {
    const field = (id: string, label: string, attrs: Record<string, string>) =>
      h("input", { id, "aria-label": label, autocomplete: "off", spellcheck: "false", ...attrs });
    const name = field("endpoint-name", "Endpoint name", { type: "text", placeholder: "Name, like lab" });
    const address = field("endpoint-address", "Endpoint address", { type: "url", placeholder: "https://host/v1" });
    const key = field("endpoint-new-key", "Endpoint key", { type: "password", placeholder: "Its key" });
    const add = h("button", { id: "endpoint-add", type: "submit" }, "Check and add");
    const error = h("p", { class: "endpoint-add-error tone-error", role: "alert" });
    const form = h("form", { class: "key-form endpoint-add-form", id: "endpoint-add-form" }, name, address, key, add, error);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      error.textContent = "";
      if (name.value.trim() === "" || address.value.trim() === "" || key.value.trim() === "") {
        error.textContent = "Give the endpoint a name, its address and its key.";
        return;
      }
      add.disabled = true;
      add.textContent = "Checking\u2026";
      callRow(this.call, "endpoint_add", { name: name.value.trim(), base_url: address.value.trim(), key: key.value })
        .then(() => {
          name.value = "";
          address.value = "";
          key.value = "";
          return this.catalog.load();
        })
        .catch((e: unknown) => (error.textContent = e instanceof Error ? e.message : String(e)))
        .finally(() => {
          add.disabled = false;
          add.textContent = "Check and add";
        });
    });
    return h("div", { class: "endpoint-add" }, h("h4", null, "Add an endpoint"), form);
  }

  private endpointForm(b: Backend): HTMLElement {
    const kept = this.endpointForms.get(b.provider);
    if (kept) return kept;
    const key = h("input", {
      class: "endpoint-key",
      type: "password",
      autocomplete: "off",
      spellcheck: "false",
      placeholder: "Paste its key",
      "aria-label": `API key for ${b.label}`,
    });
    const add = h("button", { type: "submit", class: "endpoint-key-add" }, "Add key");
    const error = h("p", { class: "endpoint-key-error tone-error", role: "alert" });
    const form = h("form", { class: "key-form endpoint-key-form" }, key, add, error);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.addEndpointKey(b, key, add, error);
    });
    this.endpointForms.set(b.provider, form);
    return form;
  }

  // The key becomes a model account of the endpoint; its models are then offered under it.
  private async addEndpointKey(b: Backend, input: HTMLInputElement, button: HTMLButtonElement, error: HTMLElement): Promise<void> {
    error.textContent = "";
    if (input.value.trim() === "") {
      error.textContent = "Paste the key first.";
      return;
    }
    button.disabled = true;
    button.textContent = "Checking\u2026";
    try {
      let request = this.endpointRequests.get(b.provider);
      if (!request) this.endpointRequests.set(b.provider, (request = crypto.randomUUID()));
      await callRow(this.call, "model_account_add", { provider: b.provider, request, name: b.label, key: input.value });
      this.endpointRequests.delete(b.provider);
      input.value = "";
      void this.catalog.load();
    } catch (e) {
      error.textContent = e instanceof Error ? e.message : String(e);
    } finally {
      button.disabled = false;
      button.textContent = "Add key";
    }
  }

  private drawKeys(saved: string[], canSave: boolean): void {
    clear(this.keys);
    if (!canSave) this.keys.appendChild(h("li", { class: "pane-note" }, "This computer keeps no keys; set the provider's environment variable."));
    else if (saved.length === 0) this.keys.appendChild(h("li", { class: "pane-note" }, "No saved keys."));
    for (const provider of saved) {
      const label = KEY_PROVIDERS.find(([p]) => p === provider)?.[1] ?? provider;
      const forget = h("button", { type: "button", class: "key-forget", "aria-label": `Forget the ${label} key` }, "Forget");
      forget.addEventListener("click", () => void this.forget(provider));
      this.keys.appendChild(h("li", { "data-provider": provider }, h("span", null, label), forget));
    }
  }

  private async loadKeys(): Promise<void> {
    try {
      const list = await callRow(this.call, "api_keys", {});
      this.drawKeys(Array.isArray(list.saved) ? list.saved : [], list.can_save !== false);
    } catch (e) {
      this.keyError.textContent = e instanceof Error ? e.message : String(e);
    }
  }

  private async save(provider: string, input: HTMLInputElement, button: HTMLButtonElement): Promise<void> {
    this.keyError.textContent = "";
    this.keyNote.textContent = "";
    if (input.value.trim() === "") {
      this.keyError.textContent = "Paste the key first.";
      return;
    }
    button.disabled = true;
    button.textContent = "Checking\u2026";
    try {
      const list = await callRow(this.call, "api_key_save", { provider, key: input.value });
      input.value = "";
      this.drawKeys(Array.isArray(list.saved) ? list.saved : [], true);
      if (list.verified === false)
        this.keyNote.textContent = "Saved. OpenCode Go access is checked on the first task.";
      void this.catalog.load();
    } catch (e) {
      this.keyError.textContent = e instanceof Error ? e.message : String(e);
    } finally {
      button.disabled = false;
      button.textContent = "Check and save";
    }
  }

  private async forget(provider: string): Promise<void> {
    this.keyError.textContent = "";
    try {
      const list = await callRow(this.call, "api_key_forget", { provider });
      this.drawKeys(Array.isArray(list.saved) ? list.saved : [], true);
      void this.catalog.load();
    } catch (e) {
      this.keyError.textContent = e instanceof Error ? e.message : String(e);
    }
  }
}
