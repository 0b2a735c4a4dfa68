// The questions an automation run waits on, as approval cards: read from its work item
// ("work_get" on the project: the item's questions whose id names a run), each answered with
// "work_answer" and the id as the runtime gave it. The chat of a work item shows them in its
// tail, and the automations view under the run; both read again on the orchestrator's events
// of automations and work. Loaded when a work item's chat or the automations view first
// needs it.
import { approvalCard } from "./waiting.js";
import type { Approval } from "./conversation.js";
import type { Location } from "./processes.js";
import { resource, type TranscriptTurn } from "./wire.js";
export type { RunQuestionRef } from "./records.js";
import type { RunQuestionRef } from "./records.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// An approval card's question with what answers it.
export interface RunApproval extends Approval {
  ref: RunQuestionRef;
}

export const WORK_EVENTS = new Set(["automation", "work"]);

function isRunRef(id: unknown): id is RunQuestionRef {
  const r = id as RunQuestionRef | null;
  return typeof r === "object" && r !== null && typeof r.run === "string" && typeof r.question === "string" && typeof r.digest === "string";
}

function projectRef(location: Location) {
  return { location, kind: "project", id: location.project };
}

// What "work_get" says of work item `work`: its runs' open questions and its transcript.
export async function readWork(call: Call, location: Location, work: string): Promise<{ approvals: RunApproval[]; conversation: string | null; transcript: TranscriptTurn[]; run: string | null }> {
  const detail = await resource(call, projectRef(location), "work_get", { work });
  const approvals: RunApproval[] = [];
  for (const q of detail.item.questions) {
    if (!isRunRef(q.id)) continue;
    approvals.push({
      id: `run:${q.id.run}:${q.id.question}`,
      ref: q.id,
      request: null,
      line: q.detail || null,
      title: q.title,
      choices: q.choices,
      session: null,
      chat: null,
      project: null,
    });
  }
  return { approvals, conversation: detail.item.conversation ?? null, transcript: detail.transcript, run: detail.item.run ?? null };
}

// The person's answer to a run's question.
export async function answerRun(call: Call, location: Location, work: string, ref: RunQuestionRef, decision: string): Promise<void> {
  await resource(call, projectRef(location), "work_answer", { work, id: ref, decision });
}

// The cards of `approvals`, each answering as `answered` says once its answer is in.
export function runCards(call: Call, location: Location, work: string, approvals: readonly RunApproval[], answered: () => void): HTMLElement[] {
  return approvals.map((a) =>
    approvalCard(a, async (_approval, choice) => {
      await answerRun(call, location, work, a.ref, choice.decision);
      answered();
    })
  );
}

// The open questions of the shown chat's work item, kept current; `changed` hears each new
// reading (its transcript, for the turns the run published meanwhile).
export class WorkQuestions {
  private work: string | null = null;
  private approvals: RunApproval[] = [];
  private loading = 0;
  private timer = 0;

  constructor(
    private readonly call: Call,
    private readonly location: () => Location | null,
    private readonly changed: (conversation: string | null, transcript: TranscriptTurn[], run: string | null) => void
  ) {}

  // The chat shows work item `work` (null: a chat of no work item).
  follow(work: string | null): void {
    if (work === this.work) return;
    this.work = work;
    this.approvals = [];
    void this.load();
  }

  // An orchestrator event: a run or work item may have moved on.
  onOrch(type: unknown): void {
    if (this.work === null || typeof type !== "string" || !WORK_EVENTS.has(type)) return;
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => void this.load(), 120);
  }

  cards(): HTMLElement[] {
    const location = this.location();
    if (this.work === null || location === null) return [];
    return runCards(this.call, location, this.work, this.approvals, () => void this.load());
  }

  private async load(): Promise<void> {
    const mine = ++this.loading;
    const work = this.work;
    const location = this.location();
    if (work === null || location === null) {
      this.changed(null, [], null);
      return;
    }
    try {
      const read = await readWork(this.call, location, work);
      if (mine !== this.loading) return;
      this.approvals = read.approvals;
      this.changed(read.conversation, read.transcript, read.run);
    } catch {
      // The item is gone or unreadable here: nothing waits in this chat.
      if (mine !== this.loading) return;
      this.approvals = [];
      this.changed(null, [], null);
    }
  }
}
