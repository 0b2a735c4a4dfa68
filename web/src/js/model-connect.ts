// The part of the model menu that connects providers and shows subscription usage, loaded when
// the menu first opens: the providers that are not ready, each with what connects it (a key
// checked by its vendor, "api_key_save", for a named endpoint a model account of it,
// "model_account_add", or for a key account that is not ready a new key, "model_account_key";
// for the agent programs and local models the setup step their state
// calls for, run by the page's runner of setup jobs that the setup view shares, its progress
// and outcome under the provider), the agent programs' accounts that want signing in again
// ("model_accounts"; Sign in runs that account's sign-in the same way), and under each
// subscription's heading its usage ("subscription_usage"). A page opened from another
// computer offers no step that runs on the program's computer.
import { h, redrawKeepingFocus, styleSheet } from "./dom.js";
import { withinReadLimit, type Backend, type Catalog } from "./catalog.js";
import { usageShown, type SubscriptionUsage } from "./usage.js";
import { callRow, type ModelAccount } from "./wire.js";
import { errorText, windowCall, type Location } from "./extension.js";
import { providerMark } from "./service-marks.js";
import { PROGRAMS, setupJobs, type Program, type Step } from "./setup-jobs.js";

// Connecting a provider from the menu: the host's methods, the person's browser for a vendor's
// key page, and where the chat shown runs (its setup jobs run there).
export interface ConnectHandlers {
  call(method: string, params?: unknown): Promise<unknown>;
  link(url: string): void;
  location(): Location | null;
}

// A provider the menu offers to connect while it is not ready, in the order shown.
export interface ConnectOffer {
  provider: string;
  name: string;
  line: string;
  // How it is connected: a pasted key (with the vendor's key page, when it has one), or its
  // setup steps.
  how: "key" | "setup";
  keyPage?: string;
  // The key replaces the key of this model account (`provider` is the account's id).
  account?: boolean;
}

const CONNECT_OFFERS: ConnectOffer[] = [
  { provider: "claude", name: "Claude", line: "Uses Claude Code signed in on this computer.", how: "setup" },
  { provider: "codex", name: "Codex", line: "Uses Codex signed in on this computer.", how: "setup" },
  { provider: "ollama", name: "Ollama", line: "Models run on this computer.", how: "setup" },
  { provider: "anthropic", name: "Anthropic API", line: "Connect with an API key.", how: "key", keyPage: "https://console.anthropic.com/settings/keys" },
  { provider: "opencode-go", name: "OpenCode Go", line: "", how: "key" },
  { provider: "openai", name: "OpenAI API", line: "Connect with an API key.", how: "key", keyPage: "https://platform.openai.com/api-keys" },
];

export const ELSEWHERE = "This VOK runs on another computer. Set this up there and it shows here.";

// The product's own provider, offered first while no one is signed in: its sign-in is the
// product account's ("reduzuv.account_sign_in", as the Account view signs in).
export const VOK_OFFER = { provider: "vok", name: "VOK", line: "Uses the VOK Account signed in on this computer." };

// The product account as the VOK row needs it: signed in, or signed out (waiting for the
// browser or not); null while unknown.
export type AccountSeen = "signed_in" | "signed_out" | "waiting" | null;

export function accountSeen(answer: unknown): AccountSeen {
  const v = (answer ?? {}) as { state?: unknown; waiting?: unknown };
  if (v.state === "signed_in") return "signed_in";
  if (v.state === "signed_out") return v.waiting === true ? "waiting" : "signed_out";
  return null;
}

// Whether the menu offers VOK: its models are not ready and no one is signed in here.
export function offersVok(list: Backend[], account: AccountSeen): boolean {
  return account !== "signed_in" && !list.some((b) => b.provider === VOK_OFFER.provider && b.ready);
}

// One of the person's accounts with a provider, as "model_accounts" lists it (the host's record).
export type { ModelAccount } from "./wire.js";

// What the menu offers to connect: the providers above that the catalog lists as not ready,
// then in the catalog's order each named endpoint that is not ready and has no key added here,
// and each model account with a key that is not ready (its key asked again, or no longer
// taken), each under its own label. The agent programs' accounts are signed in instead
// (`accountsToSignIn`). `elsewhere`: the program runs on another computer, where Ollama's
// models run too.
export function connectOffers(list: Backend[], elsewhere = false): ConnectOffer[] {
  const offers: ConnectOffer[] = [];
  for (const offer of CONNECT_OFFERS) {
    const b = list.find((x) => x.provider === offer.provider);
    if (b && !b.ready) offers.push(elsewhere && offer.provider === "ollama" ? { ...offer, line: "Models run on that computer." } : offer);
  }
  for (const b of list) {
    if (b.ready) continue;
    if (b.provider.includes("~")) {
      const owner = b.provider.split("~")[0];
      if (owner !== "claude" && owner !== "codex") offers.push({ provider: b.provider, name: b.label, line: "", how: "key", account: true });
      continue;
    }
    if (b.kind !== "endpoint") continue;
    if (list.some((x) => x.kind === "endpoint" && x.provider.startsWith(`${b.provider}~`))) continue;
    offers.push({ provider: b.provider, name: b.label, line: "", how: "key" });
  }
  return offers;
}

// The agent programs' accounts that want signing in: being reconnected, or not ready in the
// catalog.
export function accountsToSignIn(list: Backend[], accounts: ModelAccount[]): ModelAccount[] {
  return accounts.filter(
    (a) =>
      (a.provider === "claude" || a.provider === "codex") &&
      (a.state === "reconnecting" || !list.some((b) => b.provider === a.id && b.ready))
  );
}

// The setup steps the menu offers a program that is not ready: Claude's and Codex's install
// or sign-in, as the provider list says which it needs (both where it does not say); Ollama's
// download page and its start, as the setup view has them (a start where Ollama is not
// installed says to get it first), or once it runs (without a model), the model's download.
export function connectSteps(program: Program, backend: Backend | undefined): Step[] {
  if (program.id === "ollama") {
    const wanted = /^running/.test(backend?.detail ?? "") ? ["pull_ollama"] : ["get_ollama", "start_ollama"];
    return program.steps.filter((s) => wanted.includes(s.job));
  }
  const jobs = program.steps.filter((s) => !s.link);
  const wanted = backend?.step === "install" ? "install_" : backend?.step === "sign_in" ? "login_" : "";
  return jobs.filter((s) => s.job.startsWith(wanted));
}

// Whether a failed "model_accounts" means the runtime keeps no model accounts.
export function keepsNoAccounts(message: string): boolean {
  return /unknown|unsupported|cannot save accounts|did not answer/i.test(message);
}

// Whether the page was opened from another computer than the program's.
function openedElsewhere(): boolean {
  const host = window.location.hostname;
  return /^https?:$/.test(window.location.protocol) && !["localhost", "127.0.0.1", "[::1]", "::1"].includes(host);
}

let styled = false;
function loadStyles(): void {
  if (styled) return;
  styled = true;
  document.head.append(h("link", { rel: "stylesheet", href: "picker.css" }));
  // The setup steps' progress, confirmation and outcome look as in the setup view.
  void styleSheet("setup.css");
}

export class ConnectPart {
  // The key forms, kept across drawings so a key being typed survives a fresh catalog answer;
  // an endpoint's key goes with the same request id on every try.
  private keyForms = new Map<string, HTMLElement>();
  private requests = new Map<string, string>();
  // The subscription accounts' usage by account; null until the first answer.
  private usage: Map<string, SubscriptionUsage> | null = null;
  // The model accounts; empty where the runtime keeps none. `accountsFailure` is why they
  // could not be read.
  private accounts: ModelAccount[] = [];
  private accountsFailure = "";
  private readonly elsewhere = openedElsewhere();
  // The product account, for the VOK row, and why its sign-in did not start.
  private account: AccountSeen = null;
  private accountError = "";
  // The host's methods, through the menu's handlers.
  private readonly call = (method: string, params?: unknown): Promise<unknown> => this.connect.call(method, params);
  // The setup jobs, shared with the setup view; the rows of the last drawing that show them,
  // drawn again as their jobs change.
  private readonly jobs = setupJobs();
  private jobRows: [HTMLElement, () => void][] = [];

  // The runtime what the part holds is of.
  private runtime: string | null = null;

  constructor(
    private readonly catalog: Catalog,
    private readonly connect: ConnectHandlers,
    private readonly close: () => void
  ) {
    loadStyles();
    this.jobs.watch(() => {
      for (const [row, fill] of this.jobRows) if (row.isConnected) redrawKeepingFocus(row, fill);
    });
  }

  // Another runtime shown: the key drafts, the endpoints' request ids, the usage and the
  // accounts held are that one's, dropped to be read from the one shown.
  private follow(): string {
    const now = this.connect.location()?.runtime ?? "";
    if (now !== this.runtime) {
      this.runtime = now;
      this.forget();
    }
    return now;
  }

  private forget(): void {
    this.keyForms.clear();
    this.requests.clear();
    this.usage = null;
    this.accounts = [];
    this.accountsFailure = "";
  }

  // Reads the usage and the model accounts again (the catalog is read beside them).
  async read(): Promise<void> {
    const asked = this.follow();
    const [usage, accounts, account] = await Promise.allSettled([
      withinReadLimit(callRow(this.call, "subscription_usage", {})),
      withinReadLimit(callRow(this.call, "model_accounts", {})),
      withinReadLimit(windowCall(this.call, "reduzuv.account", {})),
    ]);
    // Asked of a runtime no longer shown: not this one's.
    if (asked !== this.follow()) return;
    if (account.status === "fulfilled") this.account = accountSeen(account.value) ?? this.account;
    // The menu shows no usage where the runtime does not tell it.
    if (usage.status === "fulfilled")
      this.usage = new Map((Array.isArray(usage.value) ? usage.value : []).map((u) => [u.account, u]));
    if (accounts.status === "fulfilled") {
      this.accounts = Array.isArray(accounts.value) ? accounts.value : [];
      this.accountsFailure = "";
    } else {
      const message = accounts.reason instanceof Error ? accounts.reason.message : String(accounts.reason);
      this.accounts = [];
      this.accountsFailure = keepsNoAccounts(message) ? "" : message;
    }
  }

  // Reads the provider list again with the accounts; the catalog's answer redraws the menu.
  private async again(): Promise<void> {
    await this.read();
    await this.catalog.load();
  }

  // The usage line of a subscription's group: each window with what is left and when it resets.
  usageLine(provider: string): HTMLElement | null {
    if (!this.usage) return null;
    const report = this.usage.get(provider);
    const shown = report ? usageShown(report, Date.now()) : "Usage unavailable";
    const line = h("li", { class: "model-usage", role: "presentation", "data-account": provider });
    if (typeof shown === "string") {
      line.textContent = shown;
      return line;
    }
    shown.forEach((w, i) => {
      if (i > 0) line.append(" \u00b7 ");
      line.append(
        h(
          "span",
          { class: `usage-window usage-${w.level}${w.stale ? " usage-stale" : ""}`, title: w.stale ? "As last reported" : "" },
          [w.name, w.text].filter(Boolean).join(" ") + (w.resets ? ` (resets ${/^\d/.test(w.resets) ? "in " : ""}${w.resets})` : "")
        )
      );
    });
    return line;
  }

  // The providers that are not ready, each with what connects it.
  draw(menu: HTMLElement, list: Backend[]): void {
    this.follow();
    const tryAgain = (text: string) =>
      menu.appendChild(
        h(
          "li",
          { class: `model-retry${text ? " tone-error" : ""}`, role: "presentation" },
          text,
          " ",
          h("button", { type: "button", class: "model-try-again", onclick: () => void this.again() }, "Try again")
        )
      );
    if (this.catalog.failure && !this.catalog.loading) tryAgain("");
    if (this.accountsFailure) tryAgain(this.accountsFailure);
    this.jobRows = [];
    for (const account of accountsToSignIn(list, this.accounts)) {
      const program = PROGRAMS.find((p) => p.id === account.provider)!;
      const signIn: Step = { job: `login_${program.id}`, label: "Sign in", account: account.id };
      menu.appendChild(
        this.jobRow({ class: "model-connect", role: "presentation", "data-account": account.id }, program, account.id, (busy) => [
          h("span", { class: "model-connect-name" }, providerMark(account.provider), account.name),
          this.elsewhere
            ? h("span", { class: "model-connect-line" }, ELSEWHERE)
            : h("button", { type: "button", class: "model-connect-signin", disabled: busy, onclick: () => void this.jobs.run(program, signIn, this.place()) }, "Sign in"),
        ])
      );
    }
    const offers = connectOffers(list, this.elsewhere);
    const vok = offersVok(list, this.account);
    if (offers.length === 0 && !vok) return;
    // Drawing anew takes the key field out of the menu and back: the one being typed into
    // gets its focus and selection again.
    const active = document.activeElement;
    const typing = active instanceof HTMLInputElement && menu.contains(active) ? active : null;
    const selection = typing ? [typing.selectionStart, typing.selectionEnd] : null;
    menu.appendChild(h("li", { class: "model-connect-heading", role: "presentation" }, "Connect"));
    if (vok) menu.appendChild(this.vokRow());
    for (const offer of offers) {
      const attributes = { class: "model-connect", role: "presentation", "data-provider": offer.provider };
      const head = () => [
        h("span", { class: "model-connect-name" }, providerMark(offer.provider), offer.name),
        offer.line ? h("span", { class: "model-connect-line" }, offer.line) : null,
      ];
      const program = PROGRAMS.find((p) => p.id === offer.provider);
      if (offer.how === "setup" && this.elsewhere) {
        menu.appendChild(h("li", attributes, ...head(), h("span", { class: "model-connect-line" }, ELSEWHERE)));
      } else if (offer.how === "setup" && program) {
        const steps = connectSteps(program, list.find((b) => b.provider === offer.provider));
        menu.appendChild(
          this.jobRow(attributes, program, null, (busy) => [
            ...head(),
            ...steps.map((step) =>
              step.link
                ? h(
                    "button",
                    { type: "button", class: "model-connect-setup", "data-job": step.job, title: `Opens ${step.link} in your browser`, onclick: () => this.connect.link(step.link!) },
                    step.label
                  )
                : h(
                    "button",
                    { type: "button", class: "model-connect-setup", "data-job": step.job, disabled: busy, onclick: () => void this.jobs.press(program, step, this.place()) },
                    step.label
                  )
            ),
          ])
        );
      } else {
        menu.appendChild(h("li", attributes, ...head(), this.keyForm(offer)));
      }
    }
    if (typing && typing.isConnected && document.activeElement !== typing) {
      typing.focus();
      if (selection && selection[0] !== null && selection[1] !== null) typing.setSelectionRange(selection[0], selection[1]);
    }
  }

  // A row whose setup job shows under it: `content` (given whether a step of the program is
  // busy) and then the job's progress or outcome (`account`: that account's sign-in, or null
  // for the program's own steps), drawn again as the job changes.
  private jobRow(attributes: Record<string, string>, program: Program, account: string | null, content: (busy: boolean) => (HTMLElement | null)[]): HTMLElement {
    const row = h("li", attributes);
    const fill = () => {
      row.replaceChildren(...content(this.jobs.busy(program.id)).filter((e) => e !== null), ...this.jobs.status(program, account));
    };
    fill();
    this.jobRows.push([row, fill]);
    return row;
  }

  // Where a setup step runs: the chat shown's runtime; the provider list is read again after.
  private place() {
    return { call: this.call, location: this.connect.location(), listAgain: () => void this.catalog.load() };
  }

  // VOK, first: "Sign in" to the product account on this computer, or where that is.
  private vokRow(): HTMLElement {
    const row = h(
      "li",
      { class: "model-connect", role: "presentation", "data-provider": VOK_OFFER.provider },
      h("span", { class: "model-connect-name" }, VOK_OFFER.name),
      h("span", { class: "model-connect-line" }, VOK_OFFER.line)
    );
    if (this.elsewhere) row.appendChild(h("span", { class: "model-connect-line" }, ELSEWHERE));
    else if (this.account === "waiting") row.appendChild(h("span", { class: "model-connect-status", role: "status" }, "Finish signing in in your browser."));
    else row.appendChild(h("button", { type: "button", class: "model-connect-signin", onclick: () => void this.signIn() }, "Sign in"));
    if (this.accountError) row.appendChild(h("span", { class: "model-connect-status tone-error", role: "alert" }, this.accountError));
    return row;
  }

  private async signIn(): Promise<void> {
    this.accountError = "";
    try {
      this.account = accountSeen(await windowCall(this.call, "reduzuv.account_sign_in", {})) ?? "waiting";
    } catch (e) {
      this.accountError = errorText(e);
    }
    // The catalog read again draws the menu again.
    await this.catalog.load();
  }

  // A key field with Connect (and Get a key where the vendor has a key page): a vendor's key is
  // saved with "api_key_save", an endpoint's becomes a model account of it ("model_account_add"),
  // an account's replaces its key ("model_account_key").
  private keyForm(offer: ConnectOffer): HTMLElement {
    const kept = this.keyForms.get(offer.provider);
    if (kept) return kept;
    const key = h("input", {
      class: "model-connect-key",
      type: "password",
      autocomplete: "off",
      spellcheck: "false",
      placeholder: "Paste the key",
      "aria-label": `API key for ${offer.name}`,
    });
    const button = h("button", { type: "submit", class: "model-connect-button" }, "Connect");
    const status = h("span", { class: "model-connect-status", role: "status" });
    const form = h(
      "form",
      { class: "model-connect-form" },
      key,
      button,
      offer.keyPage ? h("button", { type: "button", class: "model-connect-get", onclick: () => this.connect.link(offer.keyPage!) }, "Get a key") : null,
      status
    );
    // The menu's own keys (Enter chooses an entry) stay out of the field.
    key.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") e.stopPropagation();
    });
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (key.value.trim() === "") {
        status.textContent = "Paste the key first.";
        status.className = "model-connect-status tone-error";
        return;
      }
      const endpoint = !offer.account && !CONNECT_OFFERS.some((o) => o.provider === offer.provider);
      let request = this.requests.get(offer.provider);
      if (endpoint && !request) this.requests.set(offer.provider, (request = crypto.randomUUID()));
      button.disabled = true;
      status.className = "model-connect-status";
      status.textContent = "Checking the key\u2026";
      const saved = offer.account
        ? callRow(this.call, "model_account_key", { account: offer.provider, key: key.value })
        : endpoint
          ? callRow(this.call, "model_account_add", { provider: offer.provider, request, name: offer.name, key: key.value })
          : callRow(this.call, "api_key_save", { provider: offer.provider, key: key.value });
      saved
        .then(() => {
          key.value = "";
          status.textContent = "";
          this.keyForms.delete(offer.provider);
          this.requests.delete(offer.provider);
          return this.catalog.load();
        })
        .catch((e: unknown) => {
          status.className = "model-connect-status tone-error";
          status.textContent = e instanceof Error ? e.message : String(e);
        })
        .finally(() => {
          button.disabled = false;
        });
    });
    this.keyForms.set(offer.provider, form);
    return form;
  }
}
