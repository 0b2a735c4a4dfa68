// Turning Design Studio on and off for a project, as the plug-ins view's Design Studio card
// does it: whether it is on ("reduzuv.design_status"), "Enable" or "Disable" (an enablement
// intent kept under "vok.design.intent:" first, then "reduzuv.design_set_enabled" with it,
// whose receipt must echo the change), and an intent left from before ("A saved action needs
// review") sent again unchanged or forgotten. One state per runtime and project, shared by
// every card drawn for it: a change under way is still under way in the card of the next
// opening of the plug-ins view.
import { isRecord } from "./checked.js";
import { projectCall, errorText, type Location } from "./extension.js";
import { busyRetry, designIntents, newDesignId, type Call } from "./design-jobs.js";
import { readStatus, type DesignStatus } from "./design-gallery.js";

// A change of Studio's availability, kept as an intent before it is sent.
export interface Enablement {
  action_id: string;
  enabled: boolean;
  expected_owner: string;
  expected_generation: number;
}

// Whether `r` is the receipt of `intent`: its action id, the owner as its project, the switch
// asked for ({"kind": "set_enabled", "enabled"}), the generation it expected and a whole one
// it reached, and whether it was the last; a receipt of the opposite switch, of another owner
// or of another generation is not this change's.
function receiptOf(r: unknown, intent: Enablement): boolean {
  if (!isRecord(r) || !isRecord(r.action)) return false;
  return (
    r.action_id === intent.action_id &&
    r.project_id === intent.expected_owner &&
    r.action.kind === "set_enabled" &&
    r.action.enabled === intent.enabled &&
    r.expected_generation === intent.expected_generation &&
    typeof r.generation === "number" &&
    Number.isSafeInteger(r.generation) &&
    r.generation >= intent.expected_generation &&
    typeof r.terminal === "boolean"
  );
}

// A kept enablement intent read back: its four members as `send` kept them, or null for an
// entry it did not write.
function keptEnablement(v: Record<string, unknown>): Enablement | null {
  const { action_id, enabled, expected_owner, expected_generation } = v;
  if (typeof action_id !== "string" || typeof enabled !== "boolean" || typeof expected_owner !== "string" || typeof expected_generation !== "number") return null;
  return { action_id, enabled, expected_owner, expected_generation };
}

// What a card draws: the status as last read (or being read, or why it could not be), the
// change under way ("Enabling…", "Disabling…"), and the words of the last change that failed,
// kept until the next change.
export interface SwitchState {
  read: { phase: "checking" } | { phase: "read"; status: DesignStatus } | { phase: "failed"; error: string };
  busy: string;
  said: string;
}

// An intent left from before: `kept` is null when this page did not write it (it can only be
// discarded).
export interface LeftChange {
  id: string;
  value: Record<string, unknown>;
  kept: Enablement | null;
}

export class StudioSwitch {
  private current: SwitchState = { read: { phase: "checking" }, busy: "", said: "" };
  private readonly watchers = new Set<() => void>();
  private reads = 0;

  // The chat shown of this project, through which the calls go (the latest card's).
  private location: Location;

  constructor(
    private call: Call,
    location: Location
  ) {
    this.location = { ...location };
  }

  // The calls go through `call` and the chat of `location` from now on.
  through(call: Call, location: Location): this {
    this.call = call;
    this.location = { ...location };
    return this;
  }

  state(): SwitchState {
    return this.current;
  }

  // `changed` is called after each change of the state; the answer stops it.
  watch(changed: () => void): () => void {
    this.watchers.add(changed);
    return () => void this.watchers.delete(changed);
  }

  private set(next: Partial<SwitchState>): void {
    this.current = { ...this.current, ...next };
    for (const w of [...this.watchers]) w();
  }

  // The intent left from before, if any; throws when the kept intents cannot be read.
  left(): LeftChange | null {
    const first = designIntents(this.location, "enablement").list()[0];
    if (!first) return null;
    return { id: first.id, value: first.value, kept: keptEnablement(first.value) };
  }

  // Reads the status again (a status read before stays shown meanwhile); a read begun later
  // wins.
  async read(): Promise<void> {
    const reading = ++this.reads;
    if (this.current.read.phase !== "read") this.set({ read: { phase: "checking" } });
    let read: SwitchState["read"];
    try {
      read = { phase: "read", status: await readStatus(this.call, this.location) };
    } catch (e) {
      read = { phase: "failed", error: errorText(e) };
    }
    if (reading === this.reads) this.set({ read });
  }

  // "Enable" or "Disable": a new intent on the status read.
  change(enabled: boolean): Promise<void> {
    const r = this.current.read;
    if (r.phase !== "read" || this.current.busy) return Promise.resolve();
    return this.send({ action_id: newDesignId(), enabled, expected_owner: r.status.owner, expected_generation: r.status.generation });
  }

  // "Retry": the intent left from before, sent again unchanged.
  retry(left: LeftChange): Promise<void> {
    return left.kept ? this.send(left.kept) : Promise.resolve();
  }

  // "Discard": the intent left from before forgotten, while it still holds what was offered.
  discard(left: LeftChange): void {
    try {
      designIntents(this.location, "enablement").remove(left.id, left.value);
      this.set({ said: "" });
    } catch (e) {
      this.set({ said: errorText(e) });
    }
  }

  // The intent kept first (nothing is sent that could not be kept), then sent; the receipt
  // must be this change's before the intent goes; then the status is read again.
  private async send(intent: Enablement): Promise<void> {
    if (this.current.busy) return;
    const { call, location } = this;
    const intents = designIntents(location, "enablement");
    this.set({ said: "" });
    let said = "";
    try {
      intents.retain(intent.action_id, { ...intent });
      this.set({ busy: intent.enabled ? "Enabling…" : "Disabling…" });
      const answer = await busyRetry(() => projectCall(call, location, "reduzuv.design_set_enabled", intent));
      if (!receiptOf(answer?.receipt, intent)) throw new Error("Design Studio change could not be verified");
      intents.remove(intent.action_id);
      if (answer.unavailable) throw new Error(answer.unavailable);
    } catch (e) {
      said = errorText(e);
    }
    this.set({ busy: "", said });
    await this.read();
  }
}

// The one switch of a runtime's project.
const switches = new Map<string, StudioSwitch>();

export function studioSwitch(call: Call, location: Location): StudioSwitch {
  const key = JSON.stringify([location.runtime, location.project]);
  const s = switches.get(key);
  if (s) return s.through(call, location);
  const made = new StudioSwitch(call, location);
  switches.set(key, made);
  return made;
}
