// The webhook of an automation started by its webhook, in the automation's view: its address
// set up on one of the bases this runtime receives on ("webhook_setup", under a request key
// kept until it is answered, so a set-up whose answer was lost is answered with its first
// receipt and secret), the secret shown once (kept in this panel only, forgotten when the view
// closes), "Check address" ("webhook_probe": a signed preview sent to the address and its
// signed reply verified) and the deliveries the address received ("webhook_get": admitted,
// duplicate, rejected with its reason, each event's run). Below them, how a sender signs an
// event, with a curl command that sends one (the secret in it while it is shown), both copied
// with their buttons.
import { h } from "./dom.js";
import { copyButton } from "./copy.js";
import type { AutomationEntry, KindCall, SetupAnswer, WebhookConnection, WebhookDelivery, WebhookEndpoint, WebhookView } from "./wire.js";
export type { DeliveryState, WebhookAvailability } from "./records.js";

type Op = KindCall;

// An endpoint's connection, the endpoint, one delivery to it, what "webhook_get" answers (the
// endpoint, its deliveries and the bases this runtime receives on) and what "webhook_setup"
// answers (the endpoint set up and its signing secret, shown once): the host's records.
export type { SetupAnswer, WebhookConnection, WebhookDelivery, WebhookEndpoint, WebhookSetupReceipt, WebhookView } from "./wire.js";

export const DELIVERY_STATES: Record<WebhookDelivery["state"], string> = {
  preview: "Preview checked",
  received: "Received",
  rejected: "Rejected",
  admitted: "Admitted",
  duplicate: "Duplicate",
};

const AVAILABILITY: Record<WebhookConnection["availability"], string> = {
  pending: "Not checked yet",
  local: "Checked on this runtime's local listener",
  verified: "Checked",
};

// A shell command that sends one signed event to the webhook at `url`: the body {"inputs": …}
// with a sample text for each of `inputs`, the five headers, and the signature: HMAC-SHA256,
// keyed with the secret, over six lines (the label, the endpoint (the address's last part), the
// connection, the mode, the timestamp, the event), each ending in a line feed, then the body,
// in URL-safe base64 without padding. Without the secret, a placeholder stands in its place.
export function curlExample(url: string, connection: string, secret: string | null, inputs: readonly string[]): string {
  const quoted = (text: string) => `'${text.replace(/'/g, `'\\''`)}'`;
  const body = JSON.stringify({ inputs: Object.fromEntries(inputs.map((name) => [name, { kind: "text", value: "rain" }])) });
  return [
    `URL=${quoted(url)}`,
    `CONNECTION=${quoted(connection)}`,
    `SECRET=${secret === null ? "'the secret shown when the address was set up'" : quoted(secret)}`,
    `EVENT="event-$(date +%s)"`,
    `TIMESTAMP=$(($(date +%s%N) / 1000000))`,
    `BODY=${quoted(body)}`,
    `SIGNATURE=$(printf 'vok-webhook-v1\\n%s\\n%s\\ndeliver\\n%s\\n%s\\n%s' "\${URL##*/}" "$CONNECTION" "$TIMESTAMP" "$EVENT" "$BODY" \\`,
    `  | openssl dgst -sha256 -hmac "$SECRET" -binary | openssl base64 -A | tr '+/' '-_' | tr -d '=')`,
    `curl -sS "$URL" -H 'content-type: application/json' \\`,
    `  -H "x-vok-connection: $CONNECTION" -H 'x-vok-mode: deliver' \\`,
    `  -H "x-vok-timestamp: $TIMESTAMP" -H "x-vok-event: $EVENT" \\`,
    `  -H "x-vok-signature: v1=$SIGNATURE" --data-binary "$BODY"`,
  ].join("\n");
}

// A new request key for a set-up: "hook-" and 32 hexadecimal digits.
export function setupKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return `hook-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const when = (ms: number) => new Date(ms).toLocaleString("en-GB", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit", second: "2-digit" });

export class WebhookPanel {
  private automation: string | null = null;
  private view: WebhookView | null = null;
  private failure: string | null = null;
  private base = "";
  // The set-up being made, kept until answered: pressed again with the same input it sends
  // the same key.
  private pending: { request: string; body: string } | null = null;
  // The secret of the connection just set up, shown until the view closes.
  private secret: { connection: string; text: string } | null = null;
  private busy = false;
  // Set when a secret arrives: the first drawing of it takes the focus, ready to be copied.
  private focusSecret = false;
  private said: { text: string; tone: string } | null = null;

  constructor(
    private readonly op: Op,
    // Reads the automation again and draws its view; `moved` when the connection was set up
    // or checked (a grant prepared before no longer holds).
    private readonly changed: (moved: boolean) => Promise<void>,
    private readonly openRun: (run: string) => void
  ) {}

  // Forgets what was shown for another automation.
  reset(): void {
    this.automation = null;
    this.view = null;
    this.failure = null;
    this.pending = null;
    this.said = null;
    this.forgetSecret();
  }

  // The view closed: the secret is never shown again.
  forgetSecret(): void {
    this.secret = null;
  }

  // Reads the webhook of `automation` (its failure is shown in the panel, not the view's note).
  async read(automation: string): Promise<void> {
    if (automation !== this.automation) this.reset();
    this.automation = automation;
    try {
      this.view = await this.op("webhook_get", { automation });
      this.failure = null;
      const bases = this.view.connection.base;
      if (!bases.includes(this.base)) this.base = bases[0] ?? "";
    } catch (e) {
      this.failure = errorText(e);
    }
  }

  private async act(work: () => Promise<{ text: string; tone: string } | null>, moved = true): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      this.said = await work();
    } catch (e) {
      this.said = { text: errorText(e), tone: "error" };
    } finally {
      this.busy = false;
    }
    await this.changed(moved);
  }

  private async setUp(entry: AutomationEntry): Promise<void> {
    await this.act(async () => {
      const input = { base: this.base, automation: entry.definition.id, expected: entry.definition.revision, max_per_hour: 60 };
      const body = JSON.stringify(input);
      if (!this.pending || this.pending.body !== body) this.pending = { request: setupKey(), body };
      const answer = await this.op("webhook_setup", { ...input, request: this.pending.request });
      this.pending = null;
      this.secret = { connection: answer.receipt.connection.id, text: answer.secret };
      this.focusSecret = true;
      return { text: "Set up. Check the address before turning it on.", tone: "muted" };
    });
  }

  private check(endpoint: WebhookEndpoint): Promise<void> {
    return this.act(async () => {
      const checked = await this.op("webhook_probe", { endpoint: endpoint.id, connection: endpoint.draft.id });
      const local = checked.draft.availability === "local";
      return { text: local ? "The address answered its signed preview on this runtime's local listener." : "The address answered its signed preview.", tone: "success" };
    });
  }

  private refresh(): Promise<void> {
    return this.act(async () => null, false);
  }

  // A press while another is answered is ignored (act), and the button stays enabled, so a
  // redraw of the view on an event meanwhile keeps the focus on it.
  private button(cls: string, label: string, run: () => void, primary = false, disabled = false): HTMLButtonElement {
    return h("button", { type: "button", class: `${cls}${primary ? " primary" : ""}`, disabled, onclick: run }, label);
  }

  private connectionList(endpoint: WebhookEndpoint): HTMLElement {
    const c = endpoint.draft;
    const row = (title: string, cls: string, value: HTMLElement | string) => h("div", { class: `grant-row ${cls}` }, h("dt", null, title), h("dd", null, value));
    const state = c.verified_ms != null && c.availability !== "pending" ? `${AVAILABILITY[c.availability]}, ${when(c.verified_ms)}` : AVAILABILITY[c.availability];
    return h(
      "dl",
      { class: "grant-list webhook-connection", "data-connection": c.id },
      row("Address", "webhook-url", h("code", null, c.url)),
      row("Connection", "webhook-connection-id", h("code", null, c.id)),
      row("State", `webhook-availability availability-${c.availability}`, state),
      row("Limit", "webhook-limit", `Up to ${c.max_per_hour} runs an hour`)
    );
  }

  private secretBox(): HTMLElement | null {
    if (!this.secret || this.view?.endpoint?.draft.id !== this.secret.connection) return null;
    // Its tabindex lets the view's redraws keep the focus on it.
    const field = h("input", { type: "text", class: "webhook-secret", tabindex: "0", readonly: true, value: this.secret.text, spellcheck: false, autocomplete: "off", "aria-label": "Secret" });
    field.addEventListener("focus", () => field.select());
    // After the view has put back the focus it had (this drawing is inserted first).
    if (this.focusSecret)
      queueMicrotask(() => {
        if (!field.isConnected) return;
        this.focusSecret = false;
        field.focus();
      });
    const secret = this.secret.text;
    return h(
      "div",
      { class: "webhook-secret-box" },
      h("label", { class: "automation-field" }, h("span", null, "Secret"), h("span", { class: "webhook-secret-row" }, field, copyButton(() => secret, "Copy the secret", "Copy"))),
      h("p", { class: "webhook-secret-note tone-muted" }, "Copy it now: it is shown only until this view closes and never again. The sender signs its events with it; set up again for a new one.")
    );
  }

  // How a sender signs and sends an event to `endpoint`, open while the secret is shown.
  private signingHelp(endpoint: WebhookEndpoint, entry: AutomationEntry): HTMLElement {
    const shown = this.secret && this.secret.connection === endpoint.draft.id ? this.secret.text : null;
    const inputs = (entry.revision?.draft.inputs ?? []).filter((i) => i.port === "text").map((i) => i.name);
    const example = curlExample(endpoint.draft.url, endpoint.draft.id, shown, inputs);
    const header = (name: string, what: string) => h("li", null, h("code", null, name), ` ${what}`);
    return h(
      "details",
      { class: "webhook-signing", open: shown !== null },
      h("summary", null, "How a sender signs an event"),
      h("p", null, "Each event is a POST to the address, its body the JSON object {\"inputs\": …} (each input as {\"kind\": \"text\", \"value\": …}), with five headers:"),
      h(
        "ul",
        { class: "webhook-headers" },
        header("x-vok-connection", "the connection above;"),
        header("x-vok-mode", "deliver;"),
        header("x-vok-timestamp", "now, in milliseconds since 1970, within five minutes of this computer's clock;"),
        header("x-vok-event", "the event's own name (the same name again is the same run);"),
        header("x-vok-signature", "v1= and the HMAC-SHA256, keyed with the secret, of six lines (vok-webhook-v1, the address's last part, the connection, deliver, the timestamp, the event), each ending in a line feed, followed by the body; in URL-safe base64 without = padding.")
      ),
      h("p", null, shown !== null ? "This command sends one, with the secret in it:" : "This command sends one; put the secret in it:"),
      h("div", { class: "code-block" }, h("pre", { class: "webhook-curl" }, example), copyButton(() => example, "Copy the command"))
    );
  }

  private deliveryList(): HTMLElement {
    const deliveries = [...(this.view?.deliveries ?? [])].reverse();
    if (deliveries.length === 0) return h("p", { class: "webhook-deliveries-empty tone-muted" }, "No deliveries yet.");
    return h(
      "ul",
      { class: "webhook-deliveries", "aria-label": "Deliveries, newest first" },
      deliveries.map((d) =>
        h(
          "li",
          { class: `webhook-delivery state-${d.state}` },
          h("span", { class: "webhook-delivery-at" }, when(d.at_ms)),
          h("span", { class: `webhook-delivery-state state-${d.state}` }, DELIVERY_STATES[d.state] ?? d.state),
          d.reason ? h("span", { class: "webhook-delivery-reason" }, d.reason) : null,
          d.run ? h("button", { type: "button", class: "webhook-delivery-run", "data-run": d.run, onclick: () => this.openRun(d.run as string) }, "Its run") : null
        )
      )
    );
  }

  // The panel for `entry` (an automation started by its webhook).
  draw(entry: AutomationEntry): HTMLElement {
    const view = this.automation === entry.definition.id ? this.view : null;
    const endpoint = view?.endpoint ?? null;
    const bases = view?.connection.base ?? [];
    const available = view?.connection.available ?? false;
    const parts: (HTMLElement | null)[] = [h("h4", { class: "automation-history-title" }, "Webhook")];
    if (this.failure) parts.push(h("p", { class: "webhook-failure tone-error", role: "alert" }, this.failure));
    if (endpoint)
      parts.push(
        this.connectionList(endpoint),
        this.secretBox(),
        this.signingHelp(endpoint, entry),
        h("p", { class: "webhook-retry-note tone-muted" }, "When many events arrive at once the runtime answers 429 or 503 with Retry-After: the sender waits that many seconds and sends the event again.")
      );
    else if (view) parts.push(h("p", { class: "webhook-none tone-muted" }, "No address yet: set one up, then give its address, connection and secret to the sender."));
    if (view && !available) parts.push(h("p", { class: "webhook-unavailable tone-muted" }, "No webhook connection is available on this runtime."));
    if (bases.length > 1) {
      const field = h("select", { class: "webhook-base", "aria-label": "Receives on" }, bases.map((b) => h("option", { value: b, selected: b === this.base }, b)));
      field.addEventListener("change", () => (this.base = field.value));
      parts.push(h("label", { class: "automation-field" }, h("span", null, "Receives on"), field));
    }
    const actions: HTMLElement[] = [];
    if (view) actions.push(this.button("webhook-setup", endpoint ? "Set up again" : "Set up its address", () => void this.setUp(entry), !endpoint, !available || this.base === ""));
    if (endpoint) actions.push(this.button("webhook-check", "Check address", () => void this.check(endpoint)));
    parts.push(h("div", { class: "automation-actions" }, actions));
    if (this.said) parts.push(h("p", { class: `webhook-said automation-said tone-${this.said.tone}`, role: "status" }, this.said.text));
    if (endpoint) {
      parts.push(
        h("div", { class: "webhook-deliveries-head" }, h("h5", { class: "webhook-deliveries-title" }, "Deliveries"), this.button("webhook-refresh", "Read again", () => void this.refresh())),
        this.deliveryList()
      );
    }
    return h("section", { class: "automation-webhook", "aria-label": "Webhook" }, parts);
  }
}
