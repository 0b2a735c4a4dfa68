// The computers view in the side pane ("Computers"): the person's other computers that this
// runtime follows ("computers"), each with its name, how it is reached and whether it answers;
// one added by its ssh name ("computer_add" with "target"; the hosts of the person's ssh
// configuration offered from "computer_hosts"), its setup's steps shown as they arrive (the
// feed's "computer_setup" events), or by its https address and a pairing code made there
// ("computer_add" with "target" and "code"; where the code is made is said beside it, and
// nothing is sent before one is typed); a step that needs the person offers its terminal
// command ("computer_terminal"); one removed with a second press ("computer_remove"), or here
// only when the other computer does not answer. A runtime that adds no computers ("can_add"
// false: one that serves others) says so, and that they are added from VOK's window on a
// desktop. Read again on the feed's "attention" events
// that say a linked runtime changed. Everything another computer sends is shown as text.
import { h, clear } from "./dom.js";
import { errorText } from "./checked.js";
import { callRow, type ComputerHost } from "./wire.js";
import { oneAtATime } from "./one-at-a-time.js";
export type { ComputerRow } from "./records.js";
import type { ComputerRow } from "./records.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;
type Listen = (kind: string, listener: (event: unknown) => void) => void;

// One computer of the person's SSH configuration, as "computer_hosts" lists it (the host's
// record).
export type { ComputerHost } from "./wire.js";

interface SetupEvent {
  kind: "computer_setup";
  target: string;
  step?: string;
  done?: boolean;
  name?: string;
  failure?: { step: string; words: string; terminal: boolean };
}

const STEP_WORDS: Record<string, string> = {
  connect: "Connecting",
  look: "Looking at the computer",
  install: "Installing VOK there",
  start: "Starting VOK there",
  pair: "Pairing with this computer",
  tunnel: "Opening the tunnel",
  remove: "Removing",
};

// A link state in words.
export function stateWords(state: string | null): string {
  switch (state) {
    case "ok":
      return "Connected";
    case "starting":
      return "Connecting…";
    case "down":
      return "Not answering";
    case "refused":
      return "Signed this computer out: pair again";
    case "too_old":
      return "Runs an older version";
    default:
      return "Not connected";
  }
}

// The hosts of the ssh configuration still worth offering: one already added by its ssh name
// (alone or as user@name) is not offered again.
export function suggestedHosts(hosts: ComputerHost[], rows: ComputerRow[]): ComputerHost[] {
  const added = new Set(rows.filter((r) => !r.address).map((r) => r.target.trim()));
  return hosts.filter((host) => !added.has(host.name) && !added.has(`${host.user}@${host.name}`));
}

// Whether the typed target is an address (its code is asked for) rather than an ssh name.
export function isAddress(target: string): boolean {
  return target.startsWith("http");
}

// Why a runtime that serves other computers adds none: only VOK's window adds them.
export const ADD_ELSEWHERE = "This VOK serves other computers: computers are added from VOK's window on a desktop.";

export class ComputersView {
  readonly element: HTMLElement;
  private readonly list: HTMLUListElement;
  private readonly status: HTMLParagraphElement;
  private readonly target: HTMLInputElement;
  private readonly code: HTMLInputElement;
  private readonly codeHelp: HTMLParagraphElement;
  private readonly addButton: HTMLButtonElement;
  private readonly addNote: HTMLParagraphElement;
  private readonly hosts: HTMLDivElement;
  private readonly progress = new Map<string, string>(); // target -> the last step's words
  private confirming: string | null = null; // the computer whose Remove was pressed once
  private failed = new Map<string, string>(); // name -> why its removal failed
  // The ssh configuration's hosts as last read, and the computers as last listed.
  private sshHosts: ComputerHost[] = [];
  private rows: ComputerRow[] = [];

  constructor(private readonly call: Call, listen: Listen) {
    this.list = h("ul", { class: "computer-list", id: "computer-list" });
    this.status = h("p", { class: "computers-status", id: "computers-status", role: "status" });
    this.target = h("input", {
      class: "computer-target",
      id: "computer-target",
      placeholder: "host, user@host or https://address",
      "aria-label": "Computer",
      oninput: () => this.showCode(),
      onkeydown: (e: Event) => {
        if ((e as KeyboardEvent).key === "Enter") void this.add();
      },
    });
    this.code = h("input", {
      class: "computer-code",
      id: "computer-code",
      placeholder: "Pairing code",
      "aria-label": "Pairing code",
      hidden: true,
      onkeydown: (e: Event) => {
        if ((e as KeyboardEvent).key === "Enter") void this.add();
      },
    });
    this.codeHelp = h(
      "p",
      { class: "computers-note computer-code-help", id: "computer-code-help", hidden: true },
      "Make the code on that computer with ",
      h("code", null, "vok-desktop token pair"),
      ". VOK there must serve with its saved tokens (",
      h("code", null, "vok-desktop --serve ADDRESS --tokens"),
      "), or it pairs nothing."
    );
    this.hosts = h("div", { class: "computer-hosts", id: "computer-hosts" });
    const add = h("button", { class: "computer-add", id: "computer-add", type: "button", onclick: () => void this.add() }, "Add") as HTMLButtonElement;
    this.addButton = add;
    // Why the form takes nothing on a runtime that adds no computers.
    this.addNote = h("p", { class: "computers-note", id: "computers-add-note", hidden: true }, ADD_ELSEWHERE);
    this.element = h(
      "section",
      { class: "computers", id: "computers" },
      h("p", { class: "computers-note" }, "Your other computers that run VOK. Their questions wait here too."),
      this.list,
      h("div", { class: "computer-form" }, this.target, this.code, add),
      this.addNote,
      this.codeHelp,
      this.hosts,
      this.status
    );
    listen("computer_setup", (event) => this.onSetup(event as SetupEvent));
  }

  async open(): Promise<void> {
    await this.read();
    await this.readHosts();
  }

  // A linked runtime changed: the list is read again (once more when a read is under way).
  soon(): void {
    if (!this.element.isConnected) return;
    void this.read();
  }

  private showCode(): void {
    this.code.hidden = !isAddress(this.target.value);
    this.codeHelp.hidden = this.code.hidden;
  }

  // A read asked for while one is under way is done after it (a link that became connected
  // meanwhile is shown).
  private readonly read = oneAtATime(async () => {
    try {
      const answer = await callRow(this.call, "computers", {});
      this.draw(answer.computers ?? [], answer.can_add);
    } catch (e) {
      this.say(errorText(e));
    }
  });

  private async readHosts(): Promise<void> {
    try {
      this.sshHosts = await callRow(this.call, "computer_hosts", {});
    } catch {
      // No hosts to suggest: the form still takes a typed name.
      this.sshHosts = [];
    }
    this.drawHosts();
  }

  // The suggestions, drawn again whenever the hosts or the computers were read.
  private drawHosts(): void {
    clear(this.hosts);
    const hosts = suggestedHosts(this.sshHosts, this.rows);
    if (!hosts.length) return;
    this.hosts.append(
      h("span", { class: "computers-note" }, "From your ssh configuration:"),
      ...hosts.map((host) =>
        h(
          "button",
          {
            class: "computer-host",
            type: "button",
            title: `${host.user}@${host.hostname}`,
            onclick: () => {
              this.target.value = host.name;
              this.showCode();
              this.target.focus();
            },
          },
          host.name
        )
      )
    );
  }

  private draw(rows: ComputerRow[], canAdd: boolean): void {
    this.rows = rows;
    this.drawHosts();
    clear(this.list);
    if (!rows.length) this.list.append(h("li", { class: "computers-note" }, "No other computer yet."));
    for (const row of rows) {
      const confirm = this.confirming === row.name;
      const failed = this.failed.get(row.name);
      const reach = row.address ? row.target : `ssh ${row.target}`;
      const state = row.busy ? this.progress.get(row.target) ?? "Setting up…" : stateWords(row.state);
      this.list.append(
        h(
          "li",
          { class: `computer state-${row.state ?? "none"}`, "data-name": row.name },
          h("span", { class: "computer-name" }, row.name),
          h("span", { class: "computer-reach" }, reach),
          h("span", { class: "computer-state" }, state),
          h(
            "button",
            {
              class: "computer-remove",
              type: "button",
              onclick: () => void this.remove(row.name, false),
            },
            confirm ? `Remove ${row.name}?` : "Remove"
          ),
          failed
            ? h(
                "span",
                { class: "computer-failed" },
                h("span", null, failed),
                h("button", { class: "computer-here-only", type: "button", onclick: () => void this.remove(row.name, true) }, "Remove here only")
              )
            : null
        )
      );
    }
    this.target.disabled = !canAdd;
    this.code.disabled = !canAdd;
    this.addButton.disabled = !canAdd;
    this.addNote.hidden = canAdd;
  }

  private say(text: string): void {
    this.status.textContent = text;
  }

  private async add(): Promise<void> {
    const target = this.target.value;
    if (!target.trim()) {
      this.say("Type a computer: host or user@host");
      return;
    }
    const params: Record<string, string> = { target };
    if (isAddress(target)) {
      // No code yet: nothing to send; the code is asked for where it is typed.
      if (!this.code.value.trim()) {
        this.say("Type the pairing code made on that computer.");
        this.code.focus();
        return;
      }
      params.code = this.code.value;
    }
    this.say(isAddress(target) ? "Pairing…" : "Setting up…");
    try {
      const answer = await callRow(this.call, "computer_add", params);
      if (answer.name) this.say(`${answer.name} is added.`);
      this.target.value = "";
      this.code.value = "";
      this.showCode();
    } catch (e) {
      this.say(errorText(e));
    }
    await this.read();
  }

  private async remove(name: string, hereOnly: boolean): Promise<void> {
    if (!hereOnly && this.confirming !== name) {
      this.confirming = name;
      await this.read();
      return;
    }
    this.confirming = null;
    try {
      await callRow(this.call, "computer_remove", { name, here_only: hereOnly });
      this.failed.delete(name);
      this.say(`${name} is removed.`);
    } catch (e) {
      this.failed.set(name, errorText(e));
    }
    await this.read();
  }

  private onSetup(event: SetupEvent): void {
    if (event.kind !== "computer_setup" || typeof event.target !== "string") return;
    if (typeof event.step === "string") {
      this.progress.set(event.target, STEP_WORDS[event.step] ?? event.step);
      this.say(`${event.target}: ${STEP_WORDS[event.step] ?? event.step}…`);
    } else if (event.done) {
      this.progress.delete(event.target);
      this.say(`${event.name ?? event.target} is added.`);
    } else if (event.failure) {
      this.progress.delete(event.target);
      this.say(`${event.target}: ${event.failure.words}`);
      if (event.failure.terminal) this.offerTerminal(event.target);
    }
    void this.read();
  }

  private offerTerminal(target: string): void {
    this.status.append(
      " ",
      h(
        "button",
        {
          class: "computer-terminal",
          type: "button",
          onclick: async () => {
            try {
              await callRow(this.call, "computer_terminal", { target });
              this.say(`A Terminal for ${target} is open. Finish the step there, then add it again.`);
            } catch (e) {
              this.say(errorText(e));
            }
          },
        },
        "Finish in a Terminal"
      )
    );
  }
}
