// What an agent said with the others: its exchange lines ("exchange_lines": one line per
// agent or group it talked with, with how many messages and when the last was), and, when a
// line is chosen, the whole talk between the two ("exchange_talk": each message with its
// author, text and time; failed and pending ones marked).
import { h, clear } from "./dom.js";
import { ago } from "./format.js";
import { callRow, type ExchangeLine, type Talk } from "./wire.js";

// An exchange line, who it was with, the talk and its messages, and an agent of the project as
// "agent_contacts" lists it (ended ones too), as the host declares them.
export type { AgentContact, ExchangeLine, ExchangeWho, Talk, TalkMessage } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// The other side of a line: the name of the agent (the first that is not `agent` when the
// line names both).
export function otherSide(line: Pick<ExchangeLine, "with">, agent: string): string {
  return (line.with.find((w) => w.agent !== agent) ?? line.with[0])?.agent ?? "";
}

function when(ms: number): string {
  return ms > 0 ? ago(new Date(ms).toISOString()) : "";
}

export class ExchangeView {
  readonly element: HTMLElement;
  private lines: HTMLElement;
  private talk: HTMLElement;
  private note: HTMLElement;
  private loading = 0;

  constructor(private readonly call: Call) {
    this.note = h("p", { class: "pane-note exchange-note" });
    this.lines = h("ul", { class: "exchange-lines" });
    this.talk = h("div", { class: "exchange-talk" });
    this.element = h("div", { class: "exchange-view" }, this.note, this.lines, this.talk);
  }

  async open(project: string, agent: string): Promise<void> {
    const load = ++this.loading;
    clear(this.lines);
    clear(this.talk);
    this.note.textContent = "Loading…";
    let lines: ExchangeLine[];
    try {
      const answer = await callRow(this.call, "exchange_lines", { project, agent });
      lines = Array.isArray(answer) ? answer : [];
    } catch (e) {
      if (load === this.loading) this.note.textContent = e instanceof Error ? e.message : String(e);
      return;
    }
    if (load !== this.loading) return;
    this.note.textContent = lines.length === 0 ? `${agent} has not talked with another agent yet.` : "";
    for (const line of lines) {
      const other = otherSide(line, agent);
      const meta = [`${line.count} message${line.count === 1 ? "" : "s"}`, when(line.last_ms)].filter(Boolean).join(" · ");
      this.lines.appendChild(
        h(
          "li",
          null,
          h(
            "button",
            { type: "button", class: `exchange-line${line.failed ? " failed" : ""}`, "data-with": other, onclick: () => void this.show(project, agent, other, load) },
            h("span", { class: "exchange-with" }, line.label || other),
            h("span", { class: "exchange-meta" }, meta)
          )
        )
      );
    }
  }

  private async show(project: string, a: string, b: string, load: number): Promise<void> {
    clear(this.talk);
    let talk: Talk;
    try {
      talk = await callRow(this.call, "exchange_talk", { project, a, b });
    } catch (e) {
      if (load === this.loading) this.talk.appendChild(h("p", { class: "tone-error" }, e instanceof Error ? e.message : String(e)));
      return;
    }
    if (load !== this.loading) return;
    const messages = Array.isArray(talk?.messages) ? talk.messages : [];
    this.talk.appendChild(h("h3", { class: "exchange-head" }, `${a} and ${b}`));
    if (messages.length === 0) this.talk.appendChild(h("p", { class: "pane-note" }, "Nothing said yet."));
    for (const m of messages) {
      this.talk.appendChild(
        h(
          "div",
          { class: `exchange-message${m.author === a ? " mine" : ""}${m.failed ? " failed" : ""}${m.pending ? " pending" : ""}` },
          h("div", { class: "exchange-author" }, m.author, h("span", { class: "exchange-when" }, when(m.at_ms))),
          h("div", { class: "exchange-text" }, m.text),
          m.failed ? h("div", { class: "exchange-flag tone-error" }, "not delivered") : m.pending ? h("div", { class: "exchange-flag tone-muted" }, "waiting to be read") : null
        )
      );
    }
  }
}
