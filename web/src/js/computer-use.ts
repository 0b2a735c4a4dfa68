// The computer-use view in the side pane ("Computer use"): whether agents may use the apps on
// this computer (the switch: "capability_turn" with the id "computer"), which agent holds the
// computer and what it does now (the feed's "computer" and "computer_action" events, and
// "hello"'s "computer" at the start), Take back ("computer_stop") while an agent holds it, and
// when the desktop cannot be reached yet, what to switch on ("computer_context"'s
// "permission_help", the runtime's own words with the exact command). "computer_context" is of
// the shown chat: read when the view opens and, while it is open, again when another chat is
// shown. Everything the runtime sends is shown as text.
import { h, clear } from "./dom.js";
import { placeNameOf } from "./format.js";
import { errorText, isRecord } from "./checked.js";
import { computerHazardOf, computerUserOf, type ComputerHazard } from "./computer-events.js";
import { callRow, type ComputerContext, type MessageHazard } from "./wire.js";
export type { ComputerUser, HazardKind } from "./records.js";
import type { ComputerUser } from "./records.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;
type Listen = (kind: string, listener: (event: unknown) => void) => void;

// Whether agents may use the computer, the app in front, the desktop's permission ("allowed" or
// "not_yet") with what to switch on and whether the screen could not be sampled:
// "computer_context"'s answer (the host's record).
export type { ComputerContext, MessageHazard } from "./wire.js";

export type { ComputerHazard, RefusedSafety } from "./computer-events.js";

export interface ComputerActivity {
  sequence: number;
  app: string;
  action: string;
  phase: string;
}

// What a message hazard asks of the person, in words.
export function hazardWords(hazard: ComputerHazard): string {
  if ("error" in hazard)
    return `Agents cannot use the computer: ${hazard.error}. This is VOK's record of messages agents left in other apps (computer-hazard.json in its store folder); once it is whole and readable by you alone, choose Check again.`;
  return hazard.kind === "submitted_unconfirmed"
    ? `A message may already have sent in ${hazard.app}. Check it there; VOK will not send it again.`
    : `A message draft an agent left in ${hazard.app} needs you. Clear it there, then choose Check again.`;
}

// When agents ask before they use an app: the actions in apps share one approval a turn.
export const ASKS =
  "In a chat on Ask first, an agent asks once a turn, at its first step in an app; once you allow it, its other steps in that turn (looking, clicking, typing) run without asking again. On Auto they click and type without asking. Take the computer back at any moment, also from the keyboard: Tab to Take back, then Enter.";

// Why the view has no switch, and what to do: the runtime answered no computer use for the
// shown chat. A served runtime leaves computer use out (only the window uses the computer); a
// chat held on another computer (`place`, its name) runs on such a runtime.
export function noComputerWords(place: string | null): string {
  return place
    ? `This chat runs on ${place}, in a VOK that serves other computers: its agents cannot use the apps there. To let agents use that desktop's apps, chat in VOK's window on that desktop.`
    : "This VOK serves other computers, so its agents cannot use the apps of the computer it runs on. To let agents use a desktop's apps, chat in VOK's window on that desktop.";
}

// Who holds the computer, in words.
export function holderWords(user: ComputerUser | null): string {
  if (!user) return "No agent is using the computer.";
  return `${user.who || user.owner} is using the computer.`;
}

// Which chat a summary shows, as the view tells chats apart: its session and where it is held.
function chatOf(summary: object | null): string {
  const session = summary && "session" in summary ? summary.session : null;
  const id = session && typeof session === "object" && "id" in session && typeof session.id === "string" ? session.id : "";
  return JSON.stringify([id, placeNameOf(summary)]);
}

export class ComputerUseView {
  readonly element: HTMLElement;
  private readonly toggle: HTMLInputElement;
  private readonly holder: HTMLParagraphElement;
  private readonly line: HTMLParagraphElement;
  private readonly takeBack: HTMLButtonElement;
  private readonly guide: HTMLDivElement;
  private readonly status: HTMLParagraphElement;
  private readonly hazardBox: HTMLDivElement;
  private readonly hazardText: HTMLParagraphElement;
  private readonly confirmBox: HTMLDivElement;
  private readonly review_: HTMLButtonElement;
  private user: ComputerUser | null = null;
  private hazard: ComputerHazard | null = null;
  private token = "";
  // The words shown for a chat with no computer use, cleared once a chat with it is drawn.
  private absentWords = "";
  // The chat the view last read for (its session and the computer it is held on), and the
  // newest read: an answer for a chat no longer shown is not drawn.
  private readFor: string | null = null;
  private reads = 0;

  constructor(
    private readonly call: Call,
    listen: Listen,
    // The holder and the hazard the page kept, as they came (computer-events.ts reads them).
    first: unknown = null,
    firstHazard: unknown = null,
    // The shown chat's summary, which names the computer it runs on when it is held there.
    private readonly summary: () => object | null = () => null
  ) {
    this.user = computerUserOf(first);
    this.hazard = computerHazardOf(firstHazard);
    this.hazardText = h("p", { class: "computer-use-hazard-text", id: "computer-use-hazard-text" });
    this.confirmBox = h(
      "div",
      { class: "computer-use-confirm", id: "computer-use-confirm", hidden: true },
      h("p", { class: "computer-use-confirm-text", id: "computer-use-confirm-text" }),
      h(
        "button",
        { class: "computer-use-check", id: "computer-use-acknowledge", type: "button", onclick: () => void this.acknowledge() },
        "I checked it"
      )
    ) as HTMLDivElement;
    this.review_ = h(
      "button",
      { class: "computer-use-check", id: "computer-use-review", type: "button", onclick: () => void this.review() },
      "Review"
    ) as HTMLButtonElement;
    this.hazardBox = h(
      "div",
      { class: "computer-use-hazard", id: "computer-use-hazard", role: "alert", hidden: true },
      this.hazardText,
      h(
        "div",
        { class: "computer-use-hazard-actions" },
        h("button", { class: "computer-use-check", id: "computer-use-check-again", type: "button", onclick: () => void this.checkAgain() }, "Check again"),
        this.review_
      ),
      this.confirmBox
    ) as HTMLDivElement;
    this.toggle = h("input", {
      type: "checkbox",
      id: "computer-use-switch",
      role: "switch",
      "aria-label": "Let agents use the apps on this computer",
      onchange: () => void this.turn(this.toggle.checked),
    }) as HTMLInputElement;
    this.holder = h("p", { class: "computer-use-holder", id: "computer-use-holder", "aria-live": "polite" });
    this.line = h("p", { class: "computer-use-line", id: "computer-use-line", "aria-live": "polite" });
    this.takeBack = h(
      "button",
      { class: "computer-use-take-back", id: "computer-use-take-back", type: "button", onclick: () => void this.stop() },
      "Take back"
    ) as HTMLButtonElement;
    this.guide = h("div", { class: "computer-use-guide", id: "computer-use-guide", hidden: true });
    this.status = h("p", { class: "computer-use-status", id: "computer-use-status", role: "status" });
    this.element = h(
      "section",
      { class: "computer-use", id: "computer-use" },
      h(
        "label",
        { class: "computer-use-toggle" },
        this.toggle,
        h("span", {}, "Let agents use the apps on this computer")
      ),
      h(
        "p",
        { class: "computer-use-note" },
        ASKS
      ),
      this.holder,
      this.line,
      this.takeBack,
      this.hazardBox,
      this.guide,
      this.status
    );
    listen("computer", (event) => {
      this.user = computerUserOf(isRecord(event) ? event.user : null);
      this.drawHolder();
    });
    listen("computer_action", (event) => {
      const line = isRecord(event) ? event.line : undefined;
      this.line.textContent = typeof line === "string" ? line : "";
    });
    listen("computer_hazard", (event) => {
      this.hazard = computerHazardOf(isRecord(event) ? event.hazard : null);
      this.drawHazard();
    });
    this.drawHolder();
    this.drawHazard();
  }

  async open(): Promise<void> {
    await this.read();
  }

  // The shown chat changed: an open view reads that chat's computer use again (a closed one
  // reads it when it opens).
  follow(): void {
    if (this.element.isConnected && this.readFor !== null && chatOf(this.summary()) !== this.readFor) void this.read();
  }

  private drawHolder(): void {
    this.holder.textContent = holderWords(this.user);
    this.takeBack.hidden = this.user === null;
  }

  private drawHazard(): void {
    this.hazardBox.hidden = this.hazard === null;
    this.confirmBox.hidden = true;
    this.token = "";
    this.hazardText.textContent = this.hazard ? hazardWords(this.hazard) : "";
    // A refused record has nothing to review in another app.
    this.review_.hidden = this.hazard !== null && "error" in this.hazard;
  }

  // The person's "Check again": the program looks at the app itself.
  private async checkAgain(): Promise<void> {
    this.status.textContent = "";
    try {
      await callRow(this.call, "computer_check", {});
      this.hazard = null;
      this.drawHazard();
      this.status.textContent = "The draft is gone; agents may use the computer again.";
    } catch (e) {
      this.status.textContent = errorText(e);
    }
  }

  // A review names the app and asks the person to confirm having checked it there.
  private async review(): Promise<void> {
    this.status.textContent = "";
    try {
      const review = await callRow(this.call, "computer_review", {});
      this.token = review.token;
      const text = this.confirmBox.querySelector(".computer-use-confirm-text");
      if (text)
        text.textContent =
          review.kind === "submitted_unconfirmed"
            ? `Did you check in ${review.app} whether the message was sent?`
            : `Did you clear the draft in ${review.app} yourself?`;
      this.confirmBox.hidden = false;
      (this.confirmBox.querySelector("button") as HTMLButtonElement | null)?.focus();
    } catch (e) {
      this.status.textContent = errorText(e);
    }
  }

  private async acknowledge(): Promise<void> {
    try {
      await callRow(this.call, "computer_acknowledge", { accepted_unverified: true, token: this.token });
      this.hazard = null;
      this.drawHazard();
      this.status.textContent = "Agents may use the computer again.";
    } catch (e) {
      this.confirmBox.hidden = true;
      this.status.textContent = errorText(e);
    }
  }

  private async read(): Promise<void> {
    const mine = ++this.reads;
    this.readFor = chatOf(this.summary());
    try {
      const context = await callRow(this.call, "computer_context", {});
      if (mine === this.reads) this.draw(context);
    } catch (e) {
      if (mine === this.reads) this.status.textContent = errorText(e);
    }
  }

  private draw(context: ComputerContext | null): void {
    clear(this.guide);
    if (!context) {
      this.toggle.checked = false;
      this.toggle.disabled = true;
      const place = placeNameOf(this.summary());
      this.absentWords = noComputerWords(place !== "" ? place : null);
      this.status.textContent = this.absentWords;
      this.guide.hidden = true;
      return;
    }
    // Why another chat had no switch is no longer true here; what the person did here stays.
    if (this.absentWords !== "" && this.status.textContent === this.absentWords) this.status.textContent = "";
    this.absentWords = "";
    this.toggle.disabled = false;
    this.toggle.checked = context.on;
    const help = context.permission === "not_yet" ? (context.permission_help ?? "") : "";
    this.guide.hidden = help === "";
    if (help !== "") {
      this.guide.append(
        h("p", { class: "computer-use-guide-title" }, "Before agents can use your apps"),
        h("p", { class: "computer-use-guide-text" }, help),
        h("button", { class: "computer-use-check", type: "button", onclick: () => void this.read() }, "Check again")
      );
    }
  }

  private async turn(on: boolean): Promise<void> {
    this.status.textContent = "";
    try {
      await callRow(this.call, "capability_turn", { id: "computer", on });
    } catch (e) {
      this.status.textContent = errorText(e);
    }
    await this.read();
  }

  private async stop(): Promise<void> {
    try {
      await callRow(this.call, "computer_stop", {});
      this.user = null;
      this.drawHolder();
      this.status.textContent = "You took the computer back.";
    } catch (e) {
      this.status.textContent = errorText(e);
    }
  }
}
