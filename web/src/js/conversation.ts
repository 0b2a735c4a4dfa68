// The state of the conversation the window shows, as the runtime describes it: the turns of
// its transcript, the running turn built from the feed, and the questions waiting for the
// person; plus the gate that orders the feed against the page's own reads.
//
// The page opens its event subscription first and reads "hello" second. Every feed event
// carries an increasing "seq"; hello answers the position its snapshot goes with. Events at
// or below that position are already in the snapshot and are dropped; the first event after
// it must be exactly one above, otherwise something was missed and the page reloads its
// state. {"kind":"resync"} (no seq) says the same. No DOM here: the views draw this state.

import type { ActivityLine, HostEvent } from "./wire.js";
import type { ConnectionNotice, FeedEvent } from "./transport.js";
import type { EventMap, RuntimeEvent } from "./events.js";
export type { Tone, Choice, ApprovalRequest, AskedBy, Approval, TurnEventBody, OutOfCredit, Post } from "./records.js";
import type { Approval, OutOfCredit, Post, TurnEventBody } from "./records.js";

// A line of a turn's activity as the host writes it, and the page's own of a tool call of the
// running turn: when the page saw it start, and the newest part of what it reported while it
// ran ("tool_output").
export interface Activity extends ActivityLine {
  started?: number;
  output?: string;
}

export type { TranscriptTurn } from "./wire.js";
import type { TranscriptTurn } from "./wire.js";
import type { OrchEvent } from "./orchestration.js";

// A turn as the chat view draws it: a stored turn, or the running one.
export interface TurnView {
  key: string;
  index: number | null;
  input: string;
  answer: string;
  running: boolean;
  activity: Activity[];
  steered: string[];
  error: string | null;
  cancelled: boolean;
  unfinished: string | null;
  footer: string[];
  outOfCredit: OutOfCredit | null;
  undelivered: string[];
  notice: string | null;
  hasTrace: boolean;
  // The posts that came after this turn, in order.
  posts: Post[];
}

// The feed events the page reads, member for member as the host declares their records (the
// generated wire types), and their union. Events arrive unchecked, so the page reads them as
// `Partial` of these.
export type {
  ApprovalClosedEvent,
  ApprovalEvent,
  AttentionEvent,
  ExtEvent,
  FilesChangedEvent,
  HostEvent,
  OrchFeedEvent,
  OrchLaggedEvent,
  OrchPostEvent,
  OrchTextEvent,
  ProcFeedEvent,
  SessionsEvent,
  SummaryEvent,
  TermFeedEvent,
  ToolOutputEvent,
  TurnCleanupEvent,
  TurnEventEvent,
  TurnFinishedEvent,
  TurnStartedEvent,
  TurnTextEvent,
  WorkingEvent,
  WorkingRow,
} from "./wire.js";

// An orchestrator event as "orch" carries it.
export type OrchEventBody = OrchEvent;

// One message of the feed (transport.ts).
export type { FeedEvent } from "./transport.js";
// What a listener of the page object hears: a feed message under "vok:" and its kind (and
// "vok:resync" when the page reads its state again), or a change of the connection.
export type PageMessage = FeedEvent | ConnectionNotice;

// ---------------------------------------------------------------------------------------
// The feed gate.

export type GateVerdict = "apply" | "drop" | "reload";

export class FeedGate {
  private last: number | null = null;
  private held: FeedEvent[] = [];

  // Holds every event until the next `begin`: the page is reading its state.
  hold(): void {
    this.last = null;
    this.held = [];
  }

  get holding(): boolean {
    return this.last === null;
  }

  // The state was read at feed position `seq`. Answers the held events to apply, in order,
  // or "reload" when one of them shows that events were missed.
  begin(seq: number): FeedEvent[] | "reload" {
    this.last = seq;
    const held = this.held;
    this.held = [];
    const ready: FeedEvent[] = [];
    for (const event of held) {
      const verdict = this.judge(event);
      if (verdict === "reload") return "reload";
      if (verdict === "apply") ready.push(event);
    }
    return ready;
  }

  // Judges one event as it arrives.
  offer(event: FeedEvent): GateVerdict | "held" {
    if (event.kind === "resync") return "reload";
    if (this.last === null) {
      this.held.push(event);
      return "held";
    }
    return this.judge(event);
  }

  private judge(event: FeedEvent): GateVerdict {
    if (event.kind === "resync") return "reload";
    const seq = "seq" in event ? event.seq : undefined;
    if (typeof seq !== "number" || this.last === null) return "drop";
    if (seq <= this.last) return "drop";
    if (seq > this.last + 1) return "reload";
    this.last = seq;
    return "apply";
  }
}

// The steps of a turn that did not do what the model asked of them, by call: a call whose
// result is an error "failed"; one refused (by the person, or by the mode when nobody could be
// asked) "denied". A refusal is the approval line "denied", or the line saying the action needs
// approval and did not run, after its call's line (the latest call still without a result);
// its call may still end with an error result, and stays denied. `denied` also counts
// refusals no call line went before.
export interface StepTrouble {
  calls: Map<string, "failed" | "denied">;
  failed: number;
  denied: number;
}

export function stepTrouble(lines: Activity[]): StepTrouble {
  const calls = new Map<string, "failed" | "denied">();
  const open: string[] = [];
  let loose = 0;
  for (const a of lines) {
    if (a.kind === "tool" && a.call) {
      open.push(a.call);
    } else if ((a.kind === "approval" && a.label === "denied") || (a.kind === "warning" && a.label.endsWith("needs approval; not run"))) {
      const call = open.filter((c) => !calls.has(c)).at(-1);
      if (call) calls.set(call, "denied");
      else loose++;
    } else if (a.kind === "result" && a.call) {
      if (a.tone === "error" && calls.get(a.call) !== "denied") calls.set(a.call, "failed");
      const at = open.indexOf(a.call);
      if (at >= 0) open.splice(at, 1);
    }
  }
  let failed = 0;
  let denied = loose;
  for (const t of calls.values()) t === "failed" ? failed++ : denied++;
  return { calls, failed, denied };
}

// The line beside the model's closing words of a turn with such steps ("" without any):
// "A step failed.", "2 steps failed and a step was denied.".
export function troubleLine(t: { failed: number; denied: number }): string {
  const parts: string[] = [];
  if (t.failed > 0) parts.push(t.failed === 1 ? "a step failed" : `${t.failed} steps failed`);
  if (t.denied > 0) parts.push(t.denied === 1 ? "a step was denied" : `${t.denied} steps were denied`);
  if (parts.length === 0) return "";
  const line = `${parts.join(" and ")}.`;
  return line[0].toUpperCase() + line.slice(1);
}

// ---------------------------------------------------------------------------------------
// The conversation.

// How much of what a running call reports its line keeps, in characters.
export const TOOL_OUTPUT_KEPT = 4096;

// The runtime's words for a stored turn that ended with an error.
const FAILED = "Did not finish: ";

function fromTranscript(turn: TranscriptTurn): TurnView {
  // A turn that failed reads as it did when it ended: its error, drawn as an error.
  const failed = !turn.interrupted && turn.unfinished?.startsWith(FAILED) === true;
  return {
    key: `t${turn.index}`,
    index: turn.index,
    input: turn.input,
    answer: turn.answer,
    running: false,
    activity: turn.activity ?? [],
    steered: turn.steered ?? [],
    error: failed ? turn.unfinished!.slice(FAILED.length) : null,
    cancelled: turn.cancelled,
    unfinished: failed ? null : (turn.unfinished ?? null),
    footer: turn.footer ?? [],
    outOfCredit: null,
    undelivered: [],
    notice: null,
    hasTrace: turn.has_trace,
    posts: Array.isArray(turn.posts) ? turn.posts : [],
  };
}

function liveTurn(input: string, serial: number): TurnView {
  return {
    key: `live${serial}`,
    index: null,
    input,
    answer: "",
    running: true,
    activity: [],
    steered: [],
    error: null,
    cancelled: false,
    unfinished: null,
    footer: [],
    outOfCredit: null,
    undelivered: [],
    notice: null,
    hasTrace: true,
    posts: [],
  };
}

// Moves the text the running turn shows into its lines as narration, unless it is `answer`
// (both compared without surrounding white space, as the stored turn compares them).
function settleNarration(turn: TurnView, answer: string | null): void {
  const said = turn.answer.trim();
  turn.answer = "";
  if (said !== "" && said !== answer?.trim()) turn.activity.push({ kind: "narration", label: said, tone: "normal" });
}

// What a change did, so the view redraws only that.
export type Change =
  | { type: "none" }
  | { type: "turn"; turn: TurnView; added: boolean }
  | { type: "finished"; turn: TurnView; replaced: string | null };

export class Conversation {
  session: string;
  turns: TurnView[] = [];
  live: TurnView | null = null;
  // Whether the store holds turns older than the first one shown.
  hasOlder = false;
  private serial = 0;

  constructor(session: string) {
    this.session = session;
  }

  get oldestIndex(): number | null {
    return this.turns[0]?.index ?? null;
  }

  // The index the next turn gets: turns are numbered from 0, the running one included.
  get nextIndex(): number {
    let last = -1;
    for (const t of this.turns) if ((t.index ?? -1) > last) last = t.index!;
    return last + 1 + (this.live ? 1 : 0);
  }

  get isEmpty(): boolean {
    return this.turns.length === 0 && this.live === null;
  }

  // A post that came live: it belongs after the turn it names (the newest stored turn when
  // that one is not shown). Answers the turn to draw again, or null when no turn is shown
  // (the view then shows the post on its own). A post the turn already has is not added
  // twice: a transcript read beside the feed may hold it.
  addPost(post: Post): { turn: TurnView | null; added: boolean } {
    const turn =
      (post.after !== null && post.after !== undefined ? this.turns.find((t) => t.index === post.after) : undefined) ??
      this.turns[this.turns.length - 1] ??
      null;
    if (!turn) return { turn: null, added: true };
    const same = (p: Post): boolean => p.at === post.at && p.from === post.from && p.text === post.text && p.ok === post.ok;
    if (turn.posts.some(same)) return { turn, added: false };
    turn.posts.push(post);
    return { turn, added: true };
  }

  // A page of stored turns, oldest first. `older` pages go before the ones shown.
  // While a turn runs, a row at or past its place (the newest) is that turn, stored before its
  // end reached the page (a work item's transcript is read whenever its work changes): it is
  // left for the turn's "turn_finished", which folds the running turn into its place.
  addTranscript(page: TranscriptTurn[], older: boolean): TurnView[] {
    const known = new Set(this.turns.map((t) => t.index));
    const at = this.live ? this.nextIndex - 1 : Infinity;
    const fresh = page.filter((t) => !known.has(t.index) && t.index < at).map(fromTranscript);
    this.turns = older ? [...fresh, ...this.turns] : [...this.turns, ...fresh];
    this.turns.sort((a, b) => (a.index ?? 0) - (b.index ?? 0));
    // Turn indexes count from 0, so turns before the oldest one shown exist exactly when its
    // index is above 0.
    this.hasOlder = (this.oldestIndex ?? 0) > 0;
    return fresh;
  }

  // The running turn as hello gives it: its input and the feed events it sent so far.
  restoreLive(input: string | null, events: FeedEvent[]): void {
    this.live = null;
    if (input === null) return;
    this.live = liveTurn(input, ++this.serial);
    for (const event of events) {
      // The turn's start is `input`; its questions are hello's own list.
      if (event.kind === "text" || event.kind === "event" || event.kind === "turn_cleanup" || event.kind === "turn_finished") this.apply(event);
    }
  }

  // One feed event of this conversation's session.
  apply(event: RuntimeEvent): Change {
    switch (event.kind) {
      case "turn_started": {
        this.live = liveTurn(String(event.input ?? ""), ++this.serial);
        return { type: "turn", turn: this.live, added: true };
      }
      case "text": {
        const turn = this.ensureLive();
        turn.answer += String(event.text ?? "");
        return { type: "turn", turn, added: false };
      }
      case "event":
        return this.applyTurnEvent(event);
      case "turn_cleanup": {
        const turn = this.ensureLive();
        turn.notice = String(event.message ?? "");
        return { type: "turn", turn, added: false };
      }
      case "turn_finished":
        return this.finish(event);
      default:
        return { type: "none" };
    }
  }

  private ensureLive(): TurnView {
    if (!this.live) this.live = liveTurn("", ++this.serial);
    return this.live;
  }

  private applyTurnEvent(event: EventMap["event"]): Change {
    const turn = this.ensureLive();
    const inner: Partial<TurnEventBody> = event.event ?? {};
    if (inner.type === "text_withdrawn" && typeof inner.text === "string") {
      // The viewer takes back what was shown of that reply.
      const at = turn.answer.lastIndexOf(inner.text);
      turn.answer = at >= 0 ? turn.answer.slice(0, at) + turn.answer.slice(at + inner.text.length) : "";
    }
    if (inner.type === "steered" && typeof inner.text === "string") turn.steered.push(inner.text);
    const activity = event.activity;
    const line = activity && typeof activity === "object" && typeof activity.label === "string" ? activity : null;
    // What a model step wrote before the next step or a tool line is that step's narration:
    // it stays where it was written, as the stored turn keeps it.
    if (inner.type === "step" || line) settleNarration(turn, null);
    if (line) turn.activity.push(line.kind === "tool" ? { ...line, started: Date.now() } : line);
    return { type: "turn", turn, added: false };
  }

  // What the running turn's call `call` reports as it runs: the newest TOOL_OUTPUT_KEPT
  // characters are kept on its line, until its result comes.
  toolOutput(call: string, text: string): Change {
    const turn = this.live;
    if (!turn) return { type: "none" };
    const done = turn.activity.some((a) => a.kind === "result" && a.call === call);
    const line = turn.activity.find((a) => a.kind === "tool" && a.call === call);
    if (!line || done) return { type: "none" };
    const joined = (line.output ?? "") + text;
    line.output = joined.length > TOOL_OUTPUT_KEPT ? joined.slice(joined.length - TOOL_OUTPUT_KEPT) : joined;
    return { type: "turn", turn, added: false };
  }

  private finish(event: EventMap["turn_finished"]): Change {
    const turn = this.ensureLive();
    const replaced = turn.key;
    turn.running = false;
    const index = typeof event.index === "number" ? event.index : null;
    turn.index = index;
    if (typeof event.answer === "string" && (event.answer !== "" || event.ok === true)) {
      // Text shown that is not the answer (a stopped reply, an answer revised after it
      // streamed) stays as narration.
      settleNarration(turn, event.answer);
      turn.answer = event.answer;
    }
    turn.error = typeof event.error === "string" ? event.error : null;
    turn.cancelled = event.cancelled === true;
    turn.footer = Array.isArray(event.footer) ? event.footer : [];
    turn.outOfCredit = event.out_of_credit ?? null;
    turn.undelivered = Array.isArray(event.undelivered) ? event.undelivered : [];
    turn.notice = null;
    turn.hasTrace = index !== null;
    this.live = null;
    if (index !== null && this.turns.some((t) => t.index === index)) {
      // The transcript read after hello already holds this turn.
      return { type: "finished", turn: this.turns.find((t) => t.index === index)!, replaced };
    }
    if (index !== null) turn.key = `t${index}`;
    this.turns.push(turn);
    return { type: "finished", turn, replaced };
  }
}

// ---------------------------------------------------------------------------------------
// Small readers of the runtime's records.

export type { Summary } from "./wire.js";
import type { Summary } from "./wire.js";

export function sessionOf(summary: Summary | null | undefined): string | null {
  const id = summary?.session?.id;
  return typeof id === "string" && id !== "" ? id : null;
}

// The title a chat is listed and shown under.
export function chatTitle(title: string | undefined | null): string {
  const t = (title ?? "").trim();
  return t === "" ? "New chat" : t;
}
