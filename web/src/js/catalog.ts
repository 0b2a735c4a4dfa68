// The model catalog ("models"): every back end the computer can reach, each with whether it is
// ready, a detail and what fixes it. Probing takes up to a few seconds, so it loads beside the
// chat and its last answer is kept for the composer's model menu and the settings view.
import { callRow, type Backend } from "./wire.js";
import { oneAtATime } from "./one-at-a-time.js";
export type { BackendKind } from "./records.js";

// One back end, as the host's catalog record writes it, with its model choices and the way its
// last call failed.
export type { Backend, LastFailure, ModelOption } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// How long a list or usage read may take before the runtime counts as not answering.
const READ_LIMIT_MS = 10000;

// `call` answered within the read limit, else "That computer did not answer".
export function withinReadLimit<T>(call: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error("That computer did not answer")), READ_LIMIT_MS);
  });
  return Promise.race([call, late]).finally(() => clearTimeout(timer));
}

// Where the chat shown runs: the list is held per runtime and project.
export type CatalogPlace = () => { runtime?: string; project?: string } | null | undefined;

export class Catalog {
  loading = false;
  failure = "";
  private listeners: (() => void)[] = [];
  // The last answer, and the runtime and project it is of.
  private answer: Backend[] | null = null;
  private answerOf = "";

  constructor(
    private readonly call: Call,
    private readonly place: CatalogPlace = () => null
  ) {}

  private key(): string {
    const at = this.place();
    return JSON.stringify([at?.runtime ?? "", at?.project ?? ""]);
  }

  // The last answer for the runtime and project shown; null until one arrives there.
  get list(): Backend[] | null {
    return this.answerOf === this.key() ? this.answer : null;
  }

  // Whether the list held is of another runtime or project than the one shown.
  get stale(): boolean {
    return this.answer !== null && this.answerOf !== this.key();
  }

  changed(listener: () => void): void {
    this.listeners.push(listener);
  }

  // Asks the host again; an ask while one is under way is answered by one more after it (a
  // model added meanwhile is listed).
  load(): Promise<void> {
    return this.reload();
  }

  private readonly reload = oneAtATime(async () => {
    this.loading = true;
    this.notify();
    const asked = this.key();
    try {
      const answer = await withinReadLimit(callRow(this.call, "models", {}));
      // Asked for a runtime or project no longer shown: not this one's list.
      if (asked === this.key()) {
        this.answer = Array.isArray(answer) ? answer : [];
        this.answerOf = asked;
        this.failure = "";
      }
    } catch (e) {
      if (asked === this.key()) this.failure = e instanceof Error ? e.message : String(e);
    } finally {
      this.loading = false;
      this.notify();
    }
  });

  private notify(): void {
    for (const l of this.listeners) l();
  }
}
