// The account view in the side pane ("Account"): the product account signed in on this
// computer, its credit and the phone pairing code. Every control is a window handler of this
// computer's program; the page never sees a token. A served runtime (one that answers
// "reduzuv.phone_pair") pairs a phone with itself: there the view shows the runtime's own
// pairing code in place of the account's, or says why it cannot give one.
//
//   "reduzuv.account"           {"check": true} once per launch (quiet), {"mobile": true} when
//                               the view opens; the account view
//   "reduzuv.account_sign_in"   starts a browser sign-in; "reduzuv:account" tells its end
//   "reduzuv.account_cancel"    stops waiting for the browser
//   "reduzuv.manage_account"    opens the account page in the browser
//   "reduzuv.account_sign_out"  signs out ("reduzuv:cloud" follows)
//   "reduzuv.phone_qr"          the pairing code {"svg", "expiresAt"}, or null; asked again when
//                               it expires (at least a second later), or after 5 s when none
//   "reduzuv.phone_pair"        on a served runtime: a pairing code {"code", "address", "svg",
//                               "expiresAt"} the runtime redeems, asked again as phone_qr is,
//                               signed in or not; its refusal (no token file) is shown as the
//                               reason; "no handler named" it: the window, with phone_qr
//   "reduzuv.cloud"             the credit ({"balance"}), read when the view opens, when the
//                               window comes to the front again while it is open (after paying
//                               in the browser) and after each "reduzuv:cloud";
//                               "reduzuv.add_credit" opens the payment page
//
// Any answer or failure of "reduzuv.account" replaces the shown view (a failure keeps the last
// view and shows its text).
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { errorText, windowCall } from "./extension.js";
import type { PhoneQr, ReduzuvAccountAnswer } from "./wire.js";
export type { AccountProfile } from "./records.js";
import type { AccountProfile } from "./records.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// The account view the account's handlers answer (the program's record), and the
// "reduzuv:account" event's, which adds why a sign-in did not finish ("error").
export type AccountView = ReduzuvAccountAnswer & { error?: string | null };

// The phone's pairing code: the QR code's SVG and when it stops being good (milliseconds since
// the epoch), the program's record.
export type { PhoneQr } from "./wire.js";

// A pairing code of a served runtime, with the address phones open.
export interface PhonePairing extends PhoneQr {
  code: string;
  address: string;
}

function phonePairing(value: unknown): PhonePairing | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Partial<PhonePairing>;
  if (typeof v.svg !== "string" || typeof v.expiresAt !== "number" || typeof v.code !== "string" || typeof v.address !== "string") return null;
  return { svg: v.svg, expiresAt: v.expiresAt, code: v.code, address: v.address };
}

// The next ask for a pairing code: when this one expires, but never sooner than a second from
// now; five seconds from now when there is none.
export function nextCodeDelay(code: PhoneQr | null, now: number): number {
  if (!code) return 5000;
  return Math.max(1000, code.expiresAt - now);
}

// The badge letter of a signed-in account: the first letter of the name, else of the e-mail.
export function badgeLetter(profile: AccountProfile | null | undefined): string {
  const from = profile?.name?.trim() || profile?.email?.trim() || "";
  return from ? [...from][0].toUpperCase() : "?";
}

// A pairing code as a picture with its caption: an image cannot run what the SVG text might
// hold.
function qrPicture(svg: string): HTMLElement[] {
  return [
    h("img", { class: "account-qr", alt: "Pairing code for VOK on iPhone", src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}` }),
    h("figcaption", null, "Scan with VOK on iPhone"),
  ];
}

function accountView(value: unknown): AccountView | null {
  if (typeof value !== "object" || value === null || !("state" in value)) return null;
  const v = value as Partial<AccountView>;
  if (v.state !== "signed_in" && v.state !== "signed_out") return null;
  return {
    state: v.state,
    profile: v.profile ?? null,
    waiting: v.waiting === true,
    soon: v.soon === true,
    mobileError: typeof v.mobileError === "string" ? v.mobileError : null,
    error: typeof v.error === "string" ? v.error : null,
  };
}

function balanceOf(value: unknown): string | null {
  if (typeof value !== "object" || value === null || !("balance" in value)) return null;
  return typeof value.balance === "string" ? value.balance : null;
}

// "Add credit" under a turn out of the product's credit: "Opening…" while the payment page
// opens ("reduzuv.add_credit"), then what to do in the browser; a failure says why beside the
// button, offered again.
export async function addCredit(call: Call, button: HTMLButtonElement): Promise<void> {
  let said = button.nextElementSibling;
  if (!said?.classList.contains("turn-credit-said")) {
    said = h("span", { class: "turn-credit-said", role: "status" });
    button.after(" ", said);
  }
  button.disabled = true;
  button.textContent = "Opening\u2026";
  said.textContent = "";
  try {
    await windowCall(call, "reduzuv.add_credit", {});
    button.hidden = true;
    said.textContent = "Finish paying in your browser";
  } catch (e) {
    button.disabled = false;
    button.textContent = "Add credit";
    said.textContent = errorText(e);
  }
}

export class AccountPane {
  readonly element: HTMLElement;
  private view: AccountView | null = null;
  private error = "";
  private note = "";
  private balance: string | null = null;
  private balanceFailed = false;
  private paying = false;
  private code: PhoneQr | null = null;
  // Whether the runtime pairs phones itself (a served runtime): null until "reduzuv.phone_pair"
  // answered or said it has no such handler.
  private served: boolean | null = null;
  private pairing: PhonePairing | null = null;
  private pairingError = "";
  private codeTimer: ReturnType<typeof setTimeout> | null = null;
  // The latest ask for a code: an answer to an older one is dropped, so one chain of asks runs.
  private codeAsk = 0;
  // The account events heard so far: an answer to a call sent before the latest event is older
  // than the view that event gave, and leaves it.
  private events = 0;
  private shown = false;

  constructor(
    private readonly call: Call,
    private readonly timers: { set: typeof setTimeout; clear: typeof clearTimeout; now: () => number } = {
      set: setTimeout.bind(globalThis),
      clear: clearTimeout.bind(globalThis),
      now: () => Date.now(),
    }
  ) {
    this.element = h("div", { id: "account", class: "account" });
    globalThis.addEventListener?.("focus", () => {
      if (this.shown) void this.readCredit();
    });
  }

  // The answer of the launch's quiet check with the service ("reduzuv.account" {"check":
  // true}, which the page sends at start), taken as an answer of the view's own; none before
  // the page sent it.
  async checked(answer: Promise<unknown> | undefined): Promise<void> {
    if (answer) await this.take(answer);
  }

  async open(): Promise<void> {
    this.shown = true;
    this.draw();
    await this.ask({ mobile: true });
    void this.readCredit();
    this.askCode();
  }

  close(): void {
    this.shown = false;
    ++this.codeAsk;
    if (this.codeTimer !== null) this.timers.clear(this.codeTimer);
    this.codeTimer = null;
  }

  // The feature events of the account and the cloud.
  onEvent(name: string, payload: unknown): void {
    if (name === "reduzuv:account") {
      const view = accountView(payload);
      if (!view) return;
      ++this.events;
      this.view = view;
      this.error = view.error ?? "";
      const email = view.profile?.email?.trim();
      this.note = view.state === "signed_in" && !view.error && email ? `Signed in as ${email}` : "";
      this.draw();
      this.accountChanged();
    } else if (name === "reduzuv:cloud") {
      if (this.view?.state !== "signed_in") this.balance = null;
      void this.readCredit();
    }
  }

  private async ask(params: Record<string, boolean>): Promise<void> {
    await this.take(windowCall(this.call, "reduzuv.account", params));
  }

  private async take(answer: Promise<unknown>): Promise<void> {
    try {
      const heard = this.events;
      const view = accountView(await answer);
      if (view && heard === this.events) this.view = view;
      this.error = "";
    } catch (e) {
      this.error = errorText(e);
    }
    this.draw();
  }

  private async act(name: "reduzuv.account_sign_in" | "reduzuv.account_cancel" | "reduzuv.account_sign_out", note = ""): Promise<void> {
    try {
      const heard = this.events;
      const view = accountView(await windowCall(this.call, name, {}));
      // An account event heard while the call was on its way is newer than its answer: the
      // view, its error and its note stay as the event gave them.
      if (heard === this.events) {
        if (view) this.view = view;
        this.error = "";
        this.note = note;
      }
    } catch (e) {
      this.error = errorText(e);
      this.note = "";
    }
    this.draw();
    this.accountChanged();
  }

  // The account's code follows who is signed in; a served runtime's own code does not.
  private accountChanged(): void {
    if (this.served !== true) this.askCode();
  }

  private async manage(): Promise<void> {
    try {
      await windowCall(this.call, "reduzuv.manage_account", {});
      this.note = "Your account page is open in your browser";
      this.error = "";
    } catch (e) {
      this.error = errorText(e);
    }
    this.draw();
  }

  private async readCredit(): Promise<void> {
    if (this.view?.state !== "signed_in") {
      this.draw();
      return;
    }
    try {
      this.balance = balanceOf(await windowCall(this.call, "reduzuv.cloud", {}));
      this.balanceFailed = this.balance === null;
    } catch {
      this.balance = null;
      this.balanceFailed = true;
    }
    this.draw();
  }

  private async addCredit(): Promise<void> {
    this.paying = true;
    this.draw();
    try {
      await windowCall(this.call, "reduzuv.add_credit", {});
      this.note = "Finish paying in your browser";
      this.error = "";
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.paying = false;
      this.draw();
    }
  }

  // The pairing code while the view is open: the served runtime's own, else the account's while
  // someone is signed in (a failure counts as none).
  private askCode(): void {
    if (this.codeTimer !== null) this.timers.clear(this.codeTimer);
    this.codeTimer = null;
    const ask = ++this.codeAsk;
    if (this.served !== false) {
      this.askPairing(ask);
      return;
    }
    if (!this.shown || !this.element.isConnected || this.view?.state !== "signed_in") {
      if (this.code) {
        this.code = null;
        this.draw();
      }
      return;
    }
    void (async () => {
      let code: PhoneQr | null = null;
      try {
        const answer = await windowCall(this.call, "reduzuv.phone_qr", {});
        if (typeof answer === "object" && answer !== null && "svg" in answer && "expiresAt" in answer && typeof answer.svg === "string" && typeof answer.expiresAt === "number")
          code = { svg: answer.svg, expiresAt: answer.expiresAt };
      } catch {
        code = null;
      }
      if (!this.shown || !this.element.isConnected || ask !== this.codeAsk) return;
      this.code = code;
      this.draw();
      this.codeTimer = this.timers.set(() => this.askCode(), nextCodeDelay(code, this.timers.now()));
    })();
  }

  // The served runtime's pairing code while the view is open; its refusal says why. A runtime
  // without the handler is the window's: the account's code is asked for from then on.
  private askPairing(ask: number): void {
    if (!this.shown || !this.element.isConnected) return;
    void (async () => {
      let pairing: PhonePairing | null = null;
      let error = "";
      try {
        pairing = phonePairing(await windowCall(this.call, "reduzuv.phone_pair", {}));
        if (!pairing) error = "No pairing code came back";
      } catch (e) {
        error = errorText(e);
      }
      if (!pairing && error.startsWith("no handler named")) {
        this.served = false;
        if (ask === this.codeAsk) this.askCode();
        return;
      }
      this.served = true;
      if (!this.shown || !this.element.isConnected || ask !== this.codeAsk) return;
      this.pairing = pairing;
      this.pairingError = error;
      this.draw();
      this.codeTimer = this.timers.set(() => this.askCode(), nextCodeDelay(pairing, this.timers.now()));
    })();
  }

  private draw(): void {
    redrawKeepingFocus(this.element, () => {
      clear(this.element);
      const view = this.view;
      this.element.append(view?.state === "signed_in" ? this.signedIn(view) : this.signedOut(view));
      if (view?.state === "signed_in") {
        this.element.append(this.creditRow());
        if (this.code && this.served === false) this.element.append(this.codeBox(this.code));
      }
      if (this.served) {
        if (this.pairing) this.element.append(this.pairingBox(this.pairing));
        if (this.pairingError) this.element.append(h("p", { class: "account-error", role: "status" }, this.pairingError));
      }
      if (view?.mobileError) this.element.append(h("p", { class: "account-error", role: "status" }, view.mobileError));
      if (this.note) this.element.append(h("p", { class: "account-note", role: "status" }, this.note));
      if (this.error) this.element.append(h("p", { class: "account-error", role: "alert" }, this.error));
    });
  }

  private signedOut(view: AccountView | null): HTMLElement {
    const waiting = view?.waiting === true;
    const line = waiting ? "Finish signing in in your browser." : "Not signed in";
    const actions = view?.soon
      ? [h("span", { class: "account-soon" }, "Coming soon")]
      : waiting
        ? [h("button", { class: "account-button", type: "button", onclick: () => void this.act("reduzuv.account_cancel") }, "Cancel")]
        : [h("button", { class: "account-button account-primary", type: "button", onclick: () => void this.act("reduzuv.account_sign_in") }, "Sign in")];
    return h(
      "section",
      { class: "account-row", "data-state": "signed_out" },
      h("div", { class: "account-who" }, h("h3", null, "VOK Account"), h("p", { class: "account-line" }, line)),
      h("div", { class: "account-actions" }, ...actions)
    );
  }

  private signedIn(view: AccountView): HTMLElement {
    const name = view.profile?.name?.trim() || "";
    const email = view.profile?.email?.trim() || "";
    return h(
      "section",
      { class: "account-row", "data-state": "signed_in" },
      h("span", { class: "account-badge", "aria-hidden": "true" }, badgeLetter(view.profile)),
      h(
        "div",
        { class: "account-who" },
        h("h3", null, name || email),
        email && email !== name ? h("p", { class: "account-line" }, email) : null
      ),
      h(
        "div",
        { class: "account-actions" },
        h("button", { class: "account-button", type: "button", onclick: () => void this.manage() }, "Manage account"),
        h("button", { class: "account-button", type: "button", onclick: () => void this.act("reduzuv.account_sign_out") }, "Sign out")
      )
    );
  }

  private creditRow(): HTMLElement {
    const amount = this.balance ?? (this.balanceFailed ? "Not available now" : "Checking…");
    return h(
      "section",
      { class: "account-row account-credit" },
      h("div", { class: "account-who" }, h("h3", null, "VOK credit"), h("p", { class: "account-line" }, amount)),
      h(
        "div",
        { class: "account-actions" },
        h("button", { class: "account-button", type: "button", disabled: this.paying, onclick: () => void this.addCredit() }, this.paying ? "Opening…" : "Add credit")
      )
    );
  }

  // The served runtime's code: the QR code and, for typing it in, the address and the code.
  private pairingBox(pairing: PhonePairing): HTMLElement {
    return h(
      "figure",
      { class: "account-code" },
      ...qrPicture(pairing.svg),
      h(
        "p",
        { class: "account-code-note" },
        "Or open ",
        h("span", { class: "account-pair-address" }, pairing.address),
        " on the phone and enter ",
        h("code", { class: "account-pair-code" }, pairing.code),
        " within 10 minutes."
      )
    );
  }

  // The code as a picture; beside it, what a phone paired with it may do.
  private codeBox(code: PhoneQr): HTMLElement {
    return h(
      "figure",
      { class: "account-code" },
      ...qrPicture(code.svg),
      h("p", { class: "account-code-note" }, "A paired phone can switch a chat to run without asking.")
    );
  }
}
