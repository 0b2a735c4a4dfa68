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

export class Catalog {
  // The last answer; null until the first one arrives.
  list: Backend[] | null = null;
  loading = false;
  failure = "";
  private listeners: (() => void)[] = [];

  constructor(private readonly call: Call) {}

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
    try {
      const answer = await withinReadLimit(callRow(this.call, "models", {}));
      this.list = Array.isArray(answer) ? answer : [];
      this.failure = "";
    } catch (e) {
      this.failure = e instanceof Error ? e.message : String(e);
    } finally {
      this.loading = false;
      this.notify();
    }
  });

  private notify(): void {
    for (const l of this.listeners) l();
  }
}
