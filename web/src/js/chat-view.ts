// The conversation: each turn as the person's message and the agent's side (its activity
// lines, the answer in markdown, a stop or error line and the footer), the running turn as it
// streams, the questions waiting for the person at the end, and the empty state. It draws
// the state of conversation.ts; only the running turn is redrawn while it streams, at most
// once per frame.
import { h, clear, icon, styleSheet } from "./dom.js";
import { renderMarkdown } from "./md.js";
import { elapsed, errorParts, plainOutput, withWhatToDo } from "./format.js";
import { stepTrouble, troubleLine, type Activity, type Conversation, type Post, type StepTrouble, type TurnView } from "./conversation.js";
import { copyButton, withCodeCopy, withIds } from "./copy.js";
import type { CardPage, ToolCall } from "./design-cards.js";

export type { ToolCall } from "./design-cards.js";

export interface ChatHandlers {
  loadOlder(): Promise<void>;
  trace(index: number | null): void;
  link(url: string): void;
  // Sends a failed turn's message again, as a new turn.
  retry(text: string): void;
  // "Add credit" pressed under a turn out of the product's own credit ("vok"); offered only
  // where this computer's account is (account.ts).
  addCredit?(button: HTMLButtonElement): void;
  // Puts a project file back as a step's call found it (its kept copy `artifact`); answers the
  // copy that undoes the restore in turn.
  restore?(path: string, artifact: string): Promise<{ undo: { path: string; artifact: string } | null }>;
}



type Card = { dispose(): void } | void;
// The cards of finished calls by tool (the page object's toolRenderer): each draws one call
// under its line, once; the chat view releases it when it shows another chat.
export const toolRenderers = new Map<string, (element: HTMLElement, call: ToolCall) => Card | Promise<Card>>();

// The program's own cards of tool calls, drawn with `page`'s calls: Design Studio's cards of a
// made design and of a proposal (design-cards.ts, loaded when one is first shown, with its
// style sheets: a card is drawn once they are in, never unstyled), and the picture a Blender
// render made.
export function registerToolCards(page: CardPage): void {
  const loaded = () => Promise.all([import("./design-cards.js"), styleSheet("design-studio.css"), styleSheet("design-cards.css")]).then(([m]) => m);
  for (const tool of ["design.create", "design.propose"]) toolRenderers.set(tool, (e, c) => loaded().then((m) => m.designCard(e, c, page)));
  toolRenderers.set("blender.render", (e, c) => import("./render-card.js").then((m) => m.renderPicture(e, c, page)));
}


// The cards drawn of finished calls, by the call's work and id: each drawn once by its tool's
// renderer, kept across redraws, released together.
export class CallCards {
  private cards = new Map<string, { el: HTMLElement; gone?: () => void }>();

  // The card of `call`'s line, none when its tool draws no card.
  of(call: ToolCall): HTMLElement | undefined {
    const render = toolRenderers.get(call.tool);
    if (!render) return;
    const key = `${call.work} ${call.call}`;
    let c = this.cards.get(key);
    if (!c) {
      const kept: { el: HTMLElement; gone?: () => void } = (c = { el: h("div", { class: "tool-card" }) });
      this.cards.set(key, kept);
      void (async () => {
        const drawn = await render(kept.el, call);
        // Released before it was drawn: it goes at once.
        if (kept.gone) drawn?.dispose();
        else kept.gone = () => drawn?.dispose();
      })().catch(console.error);
    }
    return c.el;
  }

  drop(): void {
    // One not drawn yet goes as soon as it is.
    for (const c of this.cards.values()) c.gone ? c.gone() : (c.gone = () => undefined);
    this.cards.clear();
  }
}

function activityKey(a: Activity): string | null {
  return a.call ? `${a.call}` : null;
}

// The lines shown of what a running call reported: its last few, as a terminal shows them.
const OUTPUT_LINES = 6;
function outputTail(output: string): string {
  const lines = plainOutput(output).replace(/\n+$/, "").split("\n");
  return lines.slice(-OUTPUT_LINES).join("\n");
}

// How many steps (tool calls) `lines` hold: each call once, by its id where it has one.
function stepsOf(lines: Activity[]): number {
  const calls = new Set<string>();
  let unnamed = 0;
  for (const a of lines) {
    if (a.kind !== "tool" && a.kind !== "result") continue;
    if (a.call) calls.add(a.call);
    else if (a.kind === "tool") unnamed += 1;
  }
  return calls.size + unnamed;
}

// The activity lines of a turn, a tool call's result folded into its call's line. A call of
// the running turn that has no result yet shows how long it has run and what it reports. A
// call that failed or was denied says so in words on its line, beside its colour.
function activityList(lines: Activity[], running: boolean, card: (a: Activity) => HTMLElement | undefined, trouble: StepTrouble, restore?: ChatHandlers["restore"]): HTMLElement {
  // A finished step that changed a file offers to undo that change, once per file.
  const undos = (a: Activity): HTMLElement[] => {
    if (running || !restore || a.kind !== "result") return [];
    const seen = new Set<string>();
    return (a.before ?? [])
      .filter((b) => typeof b?.path === "string" && typeof b.artifact === "string" && !seen.has(b.path) && (seen.add(b.path), true))
      .map((b) => {
        const box = h("span", { class: "activity-undo" });
        void import("./file-undo.js").then((m) => m.stepUndo(box, b.path, b.artifact, restore));
        return box;
      });
  };
  const list = h("ul", { class: "activity" });
  const byCall = new Map<string, HTMLLIElement>();
  for (const a of lines) {
    const key = activityKey(a);
    if (a.kind === "result" && key && byCall.has(key)) {
      const item = byCall.get(key)!;
      item.classList.remove("pending");
      for (const live of item.querySelectorAll(".activity-elapsed, .activity-output")) live.remove();
      item.classList.add(`done`, `tone-${a.tone}`);
      item.append(h("span", { class: `activity-result tone-${a.tone}` }, withIds(a.label)), ...undos(a), card(a) ?? "");
      continue;
    }
    const item = h(
      "li",
      { class: `activity-line kind-${a.kind} tone-${a.tone}${a.kind === "tool" ? " pending" : ""}` },
      h("span", { class: "activity-label" }, withIds(withWhatToDo(a.label)))
    );
    if (a.detail) item.appendChild(h("span", { class: "activity-detail" }, withIds(a.detail)));
    if (a.items && a.items.length > 0) {
      item.appendChild(h("ol", { class: "activity-items" }, a.items.map((s) => h("li", null, s))));
    }
    if (a.files && a.files.length > 0) {
      item.appendChild(h("span", { class: "activity-files" }, a.files.join(", ")));
    }
    if (running && a.kind === "tool" && a.started !== undefined) {
      item.appendChild(h("span", { class: "activity-elapsed", "data-started": String(a.started) }, elapsed(Date.now() - a.started)));
      const shown = a.output ? outputTail(a.output) : "";
      if (shown !== "") item.appendChild(h("pre", { class: "activity-output", "aria-live": "off" }, shown));
    }
    item.append(...undos(a));
    if (a.kind === "tool" && key) byCall.set(key, item);
    list.appendChild(item);
  }
  for (const [call, item] of byCall) {
    const t = trouble.calls.get(call);
    if (!t) continue;
    // A denied call never ran: it is not waiting any more.
    if (t === "denied") item.classList.remove("pending");
    if (!item.classList.contains("tone-error")) item.classList.add(t === "failed" ? "tone-error" : "tone-warning");
    item.classList.add(`step-${t}`);
    item.firstElementChild?.after(h("span", { class: `activity-sign sign-${t}` }, t === "failed" ? "Failed" : "Denied"));
  }
  return list;
}

// The folded steps' heading: how many, and how many of them failed or were denied.
function stepsLabel(label: string, trouble: { failed: number; denied: number }): string {
  const parts = [label];
  if (trouble.failed > 0) parts.push(`${trouble.failed} failed`);
  if (trouble.denied > 0) parts.push(`${trouble.denied} denied`);
  return parts.join(" \u00b7 ");
}

// A post into the conversation: what a task it set up reported (sender, title, the result
// in markdown; a failure marked as one), or a message an agent left.
export function postElement(post: Post): HTMLElement {
  const failed = !post.ok;
  const el = h(
    "section",
    { class: `post${failed ? " failed" : ""}${post.kind === "message" ? " message" : ""}`, "aria-label": `From ${post.from}` },
    h(
      "header",
      { class: "post-head" },
      h("span", { class: "post-from" }, post.from),
      post.title ? h("span", { class: "post-title" }, post.title) : null,
      failed ? h("span", { class: "post-outcome tone-error" }, "failed") : null
    )
  );
  const body = h("div", { class: "post-text md" });
  body.appendChild(withCodeCopy(renderMarkdown(post.text)));
  el.appendChild(body);
  return el;
}

// Puts `nodes` as `parent`'s children in order. A node already there is not taken out: what
// is gone goes first, then the rest is put around what stays, so a card kept across drawings (a
// frame in it would load its document anew) stays where it is.
function placeChildren(parent: HTMLElement, nodes: Node[]): void {
  const wanted = new Set(nodes);
  for (const child of [...parent.childNodes]) if (!wanted.has(child)) child.remove();
  let at = parent.firstChild;
  for (const node of nodes) {
    if (node === at) at = at.nextSibling;
    else parent.insertBefore(node, at);
  }
}

export class ChatView {
  private elements = new Map<string, HTMLElement>();
  // The parts of a turn's agent side drawn last time (its steps' lists and what it said between
  // them) by what they were drawn from, taken again by a drawing of the same.
  private parts = new WeakMap<HTMLElement, Map<string, HTMLElement>>();
  private dirty = new Set<string>();
  private frame = 0;
  private conversation: Conversation | null = null;
  private olderSentinel: HTMLElement;
  private turnsBox: HTMLElement;
  private tail: HTMLElement;
  private emptyBox: HTMLElement;
  private loadingOlder = false;
  private pinned = true;
  // Where the view last put itself at the end.
  private endTop = 0;
  private clock = 0;
  // The shown chat is an automation run's: each turn is one of its steps, begun by the run.
  private runChat = false;
  private cards = new CallCards();

  constructor(
    private readonly root: HTMLElement,
    private readonly scroller: HTMLElement,
    private readonly handlers: ChatHandlers
  ) {
    this.olderSentinel = h("div", { class: "older", "aria-hidden": "true" });
    this.turnsBox = h("div", { class: "turns" });
    this.tail = h("div", { class: "chat-tail" });
    this.emptyBox = h("div", { class: "empty" });
    clear(root);
    root.append(this.emptyBox, this.olderSentinel, this.turnsBox, this.tail);
    // The view follows the end until the person scrolls up from where it put itself: a scroll
    // event that comes after the end moved down (a turn drawn taller, the column narrowed) is
    // no reason to stop following.
    scroller.addEventListener("scroll", () => {
      if (scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 48) this.pinned = true;
      else if (scroller.scrollTop < this.endTop - 2) this.pinned = false;
    });
    // A view kept at its end stays there when what it shows changes size without a scroll:
    // turns drawn lazily take their real height once on screen, and the side pane narrows
    // the column, so the end moves down after the view was put there.
    new ResizeObserver(() => this.stickToEnd()).observe(root);
    new ResizeObserver(() => this.stickToEnd()).observe(scroller);
    new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) void this.older();
      },
      { root: scroller, rootMargin: "600px 0px 0px 0px" }
    ).observe(this.olderSentinel);
    root.addEventListener("click", (e) => {
      const link = (e.target as HTMLElement).closest("a[href]");
      if (link && root.contains(link)) {
        e.preventDefault();
        this.handlers.link((link as HTMLAnchorElement).href);
      }
    });
  }

  // Shows a whole conversation (after a reload or a switch), with the command replies given
  // each after the number of turns it came after.
  show(conversation: Conversation, empty: HTMLElement | null, notes: { after: number; element: HTMLElement }[] = []): void {
    // Another chat is no run's until its work item says so.
    if (conversation.session !== this.conversation?.session) {
      this.runChat = false;
      this.cards.drop();
    }
    this.conversation = conversation;
    this.elements.clear();
    this.dirty.clear();
    clear(this.turnsBox);
    const fragment = document.createDocumentFragment();
    const oldest = conversation.oldestIndex ?? 0;
    // Notes asked before the oldest turn shown wait until older pages are read; those are not
    // drawn again, so they are left out.
    const pending = notes.filter((n) => n.after >= oldest);
    const place = (upTo: number): void => {
      while (pending.length > 0 && pending[0]!.after <= upTo) fragment.appendChild(pending.shift()!.element);
    };
    for (const turn of conversation.turns) {
      place(turn.index ?? 0);
      fragment.appendChild(this.build(turn));
    }
    if (conversation.live) {
      place(conversation.nextIndex - 1);
      fragment.appendChild(this.build(conversation.live));
    }
    for (const n of pending) fragment.appendChild(n.element);
    this.turnsBox.appendChild(fragment);
    this.setEmpty(conversation.isEmpty && notes.length === 0 ? empty : null);
    this.olderSentinel.hidden = !conversation.hasOlder;
    this.pinned = true;
    this.scrollToEnd();
  }

  setEmpty(empty: HTMLElement | null): void {
    clear(this.emptyBox);
    if (empty) this.emptyBox.appendChild(empty);
    this.root.classList.toggle("is-empty", empty !== null);
  }

  // A turn changed (a new one started, text streamed, a line arrived).
  touch(turn: TurnView, added: boolean): void {
    if (added || !this.elements.has(turn.key)) {
      this.setEmpty(null);
      this.turnsBox.appendChild(this.build(turn));
      this.stickToEnd();
      return;
    }
    this.dirty.add(turn.key);
    if (this.frame === 0) this.frame = requestAnimationFrame(() => this.flush());
  }

  // A turn finished: its running element is replaced by the finished turn.
  finished(turn: TurnView, replaced: string | null): void {
    const old = replaced ? this.elements.get(replaced) : undefined;
    if (replaced) {
      this.elements.delete(replaced);
      this.dirty.delete(replaced);
    }
    const existing = this.elements.get(turn.key);
    if (existing && existing !== old) {
      old?.remove();
      existing.replaceWith(this.build(turn));
    } else if (old) {
      old.replaceWith(this.build(turn));
    } else {
      this.turnsBox.appendChild(this.build(turn));
    }
    this.stickToEnd();
  }

  // Older turns were added before the ones shown. They are drawn a few per frame, newest
  // first, keeping what the person looks at in place, so a long page never holds up a frame.
  prepend(turns: TurnView[]): Promise<void> {
    const queue = [...turns];
    return new Promise((resolve) => {
      const step = (): void => {
        const batch = queue.splice(Math.max(0, queue.length - 6));
        if (batch.length > 0) {
          const before = this.scroller.scrollHeight;
          const top = this.scroller.scrollTop;
          const fragment = document.createDocumentFragment();
          for (const turn of batch) fragment.appendChild(this.build(turn));
          this.turnsBox.insertBefore(fragment, this.turnsBox.firstChild);
          this.scroller.scrollTop = top + (this.scroller.scrollHeight - before);
        }
        if (queue.length > 0) {
          requestAnimationFrame(step);
        } else {
          this.olderSentinel.hidden = !(this.conversation?.hasOlder ?? false);
          resolve();
        }
      };
      step();
    });
  }

  // A command's reply, after the turns shown now.
  addNote(element: HTMLElement): void {
    this.setEmpty(null);
    this.turnsBox.appendChild(element);
    this.stickToEnd();
  }

  // A post that came when no turn is shown: after everything shown.
  addPost(post: Post): void {
    this.setEmpty(null);
    this.turnsBox.appendChild(postElement(post));
    this.stickToEnd();
  }

  // Everything after the turns: the waiting questions.
  setTail(items: HTMLElement[]): void {
    clear(this.tail);
    for (const item of items) this.tail.appendChild(item);
    if (items.length > 0) this.setEmpty(null);
    this.stickToEnd();
  }

  clearTurns(): void {
    clear(this.turnsBox);
    this.elements.clear();
    this.cards.drop();
  }

  // The card of a finished call whose tool has one, drawn the first time its line is.
  private card(a: Activity): HTMLElement | undefined {
    if (!a.card || !a.call || !a.action) return;
    return this.cards.of({ call: a.call, tool: a.action, output: a.card.output, work: a.card.work, session: this.conversation?.session });
  }

  private async older(): Promise<void> {
    if (this.loadingOlder || !this.conversation?.hasOlder) return;
    this.loadingOlder = true;
    try {
      await this.handlers.loadOlder();
    } finally {
      this.loadingOlder = false;
    }
  }

  private flush(): void {
    this.frame = 0;
    for (const key of this.dirty) {
      const el = this.elements.get(key);
      const turn = this.find(key);
      if (el && turn) this.fill(el, turn);
    }
    this.dirty.clear();
    this.stickToEnd();
  }

  private find(key: string): TurnView | undefined {
    const c = this.conversation;
    if (!c) return undefined;
    if (c.live?.key === key) return c.live;
    return c.turns.find((t) => t.key === key);
  }

  private stickToEnd(): void {
    if (this.pinned) this.scrollToEnd();
  }

  scrollToEnd(): void {
    this.scroller.scrollTop = this.scroller.scrollHeight;
    this.endTop = this.scroller.scrollTop;
  }

  // Whether the shown chat is an automation run's; its turns are drawn again when it changes.
  setRunChat(run: boolean): void {
    if (run === this.runChat) return;
    this.runChat = run;
    for (const [key, el] of this.elements) {
      const turn = this.conversation?.turns.find((t) => t.key === key);
      if (turn) this.fill(el, turn);
    }
  }

  private build(turn: TurnView): HTMLElement {
    const el = h("article", { class: "turn", "data-key": turn.key });
    this.fill(el, turn);
    this.elements.set(turn.key, el);
    return el;
  }

  // While a call runs, the time it has run moves on every second, in place.
  private keepTime(): void {
    if (this.clock !== 0) return;
    this.clock = window.setInterval(() => {
      const shown = this.root.querySelectorAll<HTMLElement>(".activity-elapsed[data-started]");
      if (shown.length === 0) {
        clearInterval(this.clock);
        this.clock = 0;
        return;
      }
      for (const span of shown) span.textContent = elapsed(Date.now() - Number(span.dataset.started));
    }, 1000);
  }

  private fill(el: HTMLElement, turn: TurnView): void {
    const children: Node[] = [];
    if (turn.running && turn.activity.some((a) => a.kind === "tool" && a.started !== undefined)) this.keepTime();
    el.classList.toggle("running", turn.running);
    if (turn.index !== null) el.dataset.index = String(turn.index);
    if (turn.input !== "" && this.runChat) {
      // The run began this turn for its step: the step's name heads it, not as the person's.
      children.push(h("div", { class: "run-step-mark" }, h("span", { class: "run-step-mark-label" }, "Step"), h("span", { class: "run-step-mark-name" }, turn.input)));
    } else if (turn.input !== "") {
      children.push(h("div", { class: "msg user" }, h("div", { class: "bubble" }, turn.input)));
    }
    for (const s of turn.steered) {
      children.push(h("div", { class: "msg user steered" }, h("div", { class: "bubble" }, s)));
    }
    // The agent's side is drawn anew around the parts whose lines did not change: while the
    // answer streams, the steps above it (and the cards under them) stay as they are.
    const agent = el.querySelector<HTMLElement>(":scope > .msg.agent") ?? h("div", { class: "msg agent" });
    const drawn: Node[] = [];
    const before = this.parts.get(agent) ?? new Map<string, HTMLElement>();
    const now = new Map<string, HTMLElement>();
    const part = (key: string, make: () => HTMLElement): void => {
      const node = (!now.has(key) && before.get(key)) || make();
      if (!now.has(key)) now.set(key, node);
      drawn.push(node);
    };
    // The turn in the order it happened: what the agent wrote between its steps is shown as
    // it was written, the lines between those texts together (folded once the turn ended).
    let lines: Activity[] = [];
    const card = (a: Activity) => this.card(a);
    const trouble = stepTrouble(turn.activity);
    // The turn's steps (its tool calls) in all: a box of some of them says which they are.
    const total = stepsOf(turn.activity);
    let counted = 0;
    const flushLines = (): void => {
      if (lines.length === 0) return;
      const shown = lines;
      const troubleOf = shown.map((a) => (a.call ? (trouble.calls.get(a.call) ?? "") : ""));
      if (turn.running) {
        part(JSON.stringify(["running", shown, troubleOf]), () => activityList(shown, true, card, trouble));
      } else {
        const steps = stepsOf(lines);
        const first = counted + 1;
        counted += steps;
        const label =
          steps === 0 ? "Activity" : steps === total ? `${steps} step${steps === 1 ? "" : "s"}` : steps === 1 ? `Step ${first} of ${total}` : `Steps ${first}–${counted} of ${total}`;
        const here = stepTrouble(lines);
        part(JSON.stringify(["done", label, shown, troubleOf]), () => {
          const list = activityList(shown, false, card, trouble, this.handlers.restore);
          const troubled = here.failed + here.denied > 0;
          const summary = h("summary", { class: troubled ? "steps-troubled" : null }, stepsLabel(label, here));
          // A box that holds a card is open, so the card shows under its call's line.
          return h("details", { class: "activity-box", open: !!list.querySelector(".tool-card") }, summary, list);
        });
      }
      lines = [];
    };
    for (const a of turn.activity) {
      if (a.kind !== "narration") {
        lines.push(a);
        continue;
      }
      flushLines();
      part(JSON.stringify(["said", a.label]), () => {
        const said = h("div", { class: "narration md" });
        said.appendChild(withCodeCopy(renderMarkdown(a.label)));
        return said;
      });
    }
    flushLines();
    if (turn.answer !== "") {
      const answer = h("div", { class: "answer md" });
      answer.appendChild(turn.running ? renderMarkdown(turn.answer) : withCodeCopy(renderMarkdown(turn.answer)));
      drawn.push(answer);
    } else if (turn.running) {
      drawn.push(h("div", { class: "thinking", "aria-label": "working" }, h("span"), h("span"), h("span")));
    }
    // Beside the model's closing words, which may say all went well: what did not.
    const troubled = turn.running ? "" : troubleLine(trouble);
    if (troubled) drawn.push(h("p", { class: "turn-steps-note tone-warning", role: "note" }, troubled));
    if (turn.notice) drawn.push(h("p", { class: "turn-notice tone-warning" }, turn.notice));
    if (turn.cancelled) drawn.push(h("p", { class: "turn-stopped tone-muted" }, "Stopped."));
    if (turn.unfinished) drawn.push(h("p", { class: "turn-unfinished tone-warning" }, turn.unfinished));
    if (turn.error) {
      const { lead, details } = errorParts(turn.error);
      const box = h("div", { class: "turn-error", role: "alert" }, h("p", { class: "turn-error-lead tone-error" }, lead));
      if (details) box.appendChild(h("details", { class: "turn-error-details" }, h("summary", null, "Details"), h("p", null, details)));
      // The newest turn's message can be sent again (only the last turn shows it, app.css).
      if (!turn.running && turn.input !== "") {
        const input = turn.input;
        box.appendChild(h("button", { type: "button", class: "turn-retry", onclick: () => this.handlers.retry(input) }, "Retry"));
      }
      drawn.push(box);
    }
    if (turn.outOfCredit) {
      const o = turn.outOfCredit;
      const notice = h("p", { class: "turn-credit tone-warning" }, [o.message, o.hint].filter(Boolean).join(" "));
      const add = this.handlers.addCredit;
      if (add && o.provider === "vok") notice.append(" ", h("button", { type: "button", class: "link-button turn-add-credit", onclick: (e: Event) => add(e.currentTarget as HTMLButtonElement) }, "Add credit"));
      drawn.push(notice);
    }
    if (turn.undelivered.length > 0) {
      drawn.push(
        h("p", { class: "turn-undelivered tone-muted" }, `Not delivered: ${turn.undelivered.join(" · ")}`)
      );
    }
    if (!turn.running && (turn.footer.length > 0 || turn.hasTrace || turn.answer !== "")) {
      const footer = h("div", { class: "turn-footer" });
      // A step no model answered used nothing: "~0 tokens · 0.0s" says nothing.
      const parts = turn.footer.filter((part) => !/^~?0 tokens$/.test(part) && !/^0\.0s$/.test(part));
      if (parts.length > 0) footer.appendChild(h("span", null, parts.join(" · ")));
      if (turn.answer !== "") {
        const text = turn.answer;
        const copy = copyButton(() => text, "Copy the answer", "Copy");
        copy.classList.add("link-button");
        footer.appendChild(copy);
      }
      if (turn.hasTrace && turn.index !== null) {
        const index = turn.index;
        footer.appendChild(
          h(
            "button",
            { class: "link-button", type: "button", onclick: () => this.handlers.trace(index) },
            icon("trace"),
            "Trace"
          )
        );
      }
      drawn.push(footer);
    }
    this.parts.set(agent, now);
    placeChildren(agent, drawn);
    children.push(agent);
    for (const post of turn.posts) children.push(postElement(post));
    placeChildren(el, children);
  }
}
