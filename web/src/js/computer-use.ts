// The computer-use view in the side pane ("Computer use"): whether agents may use the apps on
// this computer (the switch: "capability_turn" with the id "computer"), which agent holds the
// computer and what it does now (the feed's "computer" and "computer_action" events, and
// "hello"'s "computer" at the start), Take back ("computer_stop") while an agent holds it, and
// when the desktop cannot be reached yet, what to switch on ("computer_context"'s
// "permission_help", the runtime's own words with the exact command). Everything the runtime
// sends is shown as text.
import { h, clear } from "./dom.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;
type Listen = (kind: string, listener: (event: unknown) => void) => void;

export interface ComputerContext {
  on: boolean;
  app?: string;
  permission: "allowed" | "not_yet";
  permission_help?: string;
  sample_failed: boolean;
}

export interface ComputerUser {
  owner: string;
  who: string;
  session: string | null;
}

export interface ComputerActivity {
  sequence: number;
  app: string;
  action: string;
  phase: string;
}

// Who holds the computer, in words.
export function holderWords(user: ComputerUser | null): string {
  if (!user) return "No agent is using the computer.";
  return `${user.who || user.owner} is using the computer.`;
}

export class ComputerUseView {
  readonly element: HTMLElement;
  private readonly toggle: HTMLInputElement;
  private readonly holder: HTMLParagraphElement;
  private readonly line: HTMLParagraphElement;
  private readonly takeBack: HTMLButtonElement;
  private readonly guide: HTMLDivElement;
  private readonly status: HTMLParagraphElement;
  private user: ComputerUser | null = null;

  constructor(
    private readonly call: Call,
    listen: Listen,
    first: ComputerUser | null = null
  ) {
    this.user = first;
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
        "Each step still asks you first. Take the computer back at any moment, also from the keyboard: Tab to Take back, then Enter."
      ),
      this.holder,
      this.line,
      this.takeBack,
      this.guide,
      this.status
    );
    listen("computer", (event) => {
      this.user = ((event as { user?: ComputerUser | null }).user ?? null) as ComputerUser | null;
      this.drawHolder();
    });
    listen("computer_action", (event) => {
      const line = (event as { line?: unknown }).line;
      this.line.textContent = typeof line === "string" ? line : "";
    });
    this.drawHolder();
  }

  async open(): Promise<void> {
    await this.read();
  }

  private drawHolder(): void {
    this.holder.textContent = holderWords(this.user);
    this.takeBack.hidden = this.user === null;
  }

  private async read(): Promise<void> {
    try {
      const context = (await this.call("computer_context")) as ComputerContext | null;
      this.draw(context);
    } catch (e) {
      this.status.textContent = String((e as Error).message ?? e);
    }
  }

  private draw(context: ComputerContext | null): void {
    clear(this.guide);
    if (!context) {
      this.toggle.checked = false;
      this.toggle.disabled = true;
      this.status.textContent = "This app does not use the computer.";
      this.guide.hidden = true;
      return;
    }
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
      await this.call("capability_turn", { id: "computer", on });
    } catch (e) {
      this.status.textContent = String((e as Error).message ?? e);
    }
    await this.read();
  }

  private async stop(): Promise<void> {
    try {
      await this.call("computer_stop");
      this.user = null;
      this.drawHolder();
      this.status.textContent = "You took the computer back.";
    } catch (e) {
      this.status.textContent = String((e as Error).message ?? e);
    }
  }
}
