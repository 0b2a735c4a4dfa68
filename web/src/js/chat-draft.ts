// A new chat before its first message is sent: a draft kept in the page only. Its first
// message goes out through work admission, so the chat becomes work of its own: "work_admit"
// under the draft's id as the request key, then "work_execute" of the receipt it answers.
// A failure keeps the attempt: sending again admits under the same key (admission answers the
// receipt it already made) or executes the same receipt, so a message is never admitted twice.
// What the chat must be before its first turn (the mode the page shows) is set on the admitted
// conversation between the two (`beforeStart`), so the turn never starts in another.

import type { KindCall } from "./wire.js";

export type DraftPhase = "draft" | "admitting" | "starting" | "sent" | "uncertain_admit" | "uncertain_execute";

// What work admission answers ("work_admit", "work_receipt", "work_execute"): the receipt of
// the admitted work as the orchestrator keeps it, as the host declares it.
export type { WorkReceipt } from "./wire.js";

// What admission answered: the execution, its conversation and its work item.
export interface DraftReceipt {
  id: string;
  conversation: string;
  work: string;
}

export interface DraftTask {
  objective: string;
  images?: string[];
  context?: string;
  item?: string;
}

export interface DraftAttempt {
  text: string;
  target: { kind: "general"; model: string | null };
  images: string[];
  task: DraftTask;
  receipt: DraftReceipt | null;
}

// What the first message may carry beside its text.
export interface DraftExtras {
  uploading?: boolean;
  images?: string[];
  context?: string;
  item?: string;
}

// A resource operation on the draft's project.
export type DraftOp = KindCall;

export const CONTEXT_LIMIT = 8192;
export const TITLE_LIMIT = 60;
export const DESCRIPTION_LIMIT = 240;

const encoder = new TextEncoder();

function draftId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

function receiptOf(answer: unknown): DraftReceipt | null {
  if (!answer || typeof answer !== "object") return null;
  const { id, conversation, work } = answer as Record<string, unknown>;
  if (typeof id !== "string" || typeof conversation !== "string" || typeof work !== "string") return null;
  return { id, conversation, work };
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export class ChatDraft {
  readonly id: string;
  phase: DraftPhase = "draft";
  attempt: DraftAttempt | null = null;
  error: string | null = null;
  private pending: Promise<DraftReceipt> | null = null;
  // Run on the admitted conversation before its work is started, at every start tried; a
  // failure leaves the work admitted and not started, as a failed start does.
  beforeStart: ((receipt: DraftReceipt) => Promise<unknown>) | null = null;

  constructor(
    private readonly op: DraftOp,
    public model: string | null = null,
    id: string = draftId()
  ) {
    this.id = id;
  }

  // Sends the first message (or, after a failure, the attempt kept); resolves with the receipt
  // once its work has started. A send while one runs answers that one.
  send(text: string, extras: DraftExtras = {}): Promise<DraftReceipt> {
    if (this.pending) return this.pending;
    if (extras.uploading) return Promise.reject(new Error("Wait for the files to finish uploading"));
    if (this.phase === "sent" && this.attempt?.receipt) return Promise.resolve(this.attempt.receipt);
    if (!this.attempt) {
      if (text.trim() === "") return Promise.reject(new Error("Write a message first"));
      if (extras.context !== undefined && encoder.encode(extras.context).length > CONTEXT_LIMIT) {
        return Promise.reject(new Error("The selected work exceeds the context limit"));
      }
      const images = extras.images ?? [];
      const task: DraftTask = { objective: text };
      if (images.length > 0) task.images = images;
      if (extras.context !== undefined && extras.context !== "") task.context = extras.context;
      if (extras.item !== undefined) task.item = extras.item;
      this.attempt = { text, target: { kind: "general", model: this.model }, images, task, receipt: null };
    }
    const running = this.run(this.attempt);
    this.pending = running;
    const done = () => {
      this.pending = null;
    };
    running.then(done, done);
    return running;
  }

  private async run(attempt: DraftAttempt): Promise<DraftReceipt> {
    this.error = null;
    if (!attempt.receipt) {
      this.phase = "admitting";
      try {
        const receipt = receiptOf(await this.op("work_admit", { request_id: this.id, target: attempt.target, task: attempt.task }));
        if (!receipt) throw new Error("The message did not return a receipt. Retry to check it.");
        attempt.receipt = receipt;
      } catch (e) {
        this.phase = "uncertain_admit";
        this.error = messageOf(e);
        throw e;
      }
    }
    this.phase = "starting";
    try {
      if (this.beforeStart) await this.beforeStart(attempt.receipt);
      await this.op("work_execute", { receipt: attempt.receipt.id });
    } catch (e) {
      this.phase = "uncertain_execute";
      this.error = messageOf(e);
      throw e;
    }
    this.phase = "sent";
    return attempt.receipt;
  }
}

// Cuts `text` to at most `limit` characters, ending with "…": at its last blank within the limit
// when that lies beyond half of it, else at the limit.
export function clipText(text: string, limit: number): string {
  const chars = [...text];
  if (chars.length <= limit) return text;
  const shown = chars.slice(0, limit);
  const blank = shown.lastIndexOf(" ");
  const cut = blank > limit / 2 ? shown.slice(0, blank) : shown.slice(0, limit - 1);
  return `${cut.join("").trimEnd()}…`;
}

// The chat's title: its first line that is not blank.
export function draftTitle(text: string): string {
  const line = text.split(/\r?\n/).find((l) => l.trim() !== "") ?? "";
  return clipText(line.trim(), TITLE_LIMIT);
}

// The chat's description: the whole text with its white space collapsed.
export function draftDescription(text: string): string {
  return clipText(text.replace(/\s+/g, " ").trim(), DESCRIPTION_LIMIT);
}
