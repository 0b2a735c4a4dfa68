// The computer's feed events as the page reads them: who holds the computer ("computer") and
// the message an agent left in another app ("computer_hazard"), for the computer-use view
// (computer-use.ts) and for the page, which keeps them for a view opened later. They arrive
// unchecked: a member of another form reads as none.
import { isRecord } from "./checked.js";
import type { ComputerUser } from "./records.js";
import type { MessageHazard } from "./wire.js";

// The program refused its own record of such messages (its permissions, version or text):
// agents cannot use the computer until it is put right.
export interface RefusedSafety {
  error: string;
}

export type ComputerHazard = MessageHazard | RefusedSafety;

// The holder a "computer" event names, or null while no agent holds the computer.
export function computerUserOf(event: unknown): ComputerUser | null {
  const user = isRecord(event) ? event.user : null;
  if (!isRecord(user) || typeof user.owner !== "string" || typeof user.who !== "string") return null;
  const session = typeof user.session === "string" ? user.session : null;
  return { owner: user.owner, who: user.who, session };
}

// The hazard a "computer_hazard" event names, or null when there is none.
export function computerHazardOf(event: unknown): ComputerHazard | null {
  const hazard = isRecord(event) ? event.hazard : null;
  if (!isRecord(hazard)) return null;
  if (typeof hazard.error === "string") return { error: hazard.error };
  if ((hazard.kind === "draft_present" || hazard.kind === "submitted_unconfirmed") && typeof hazard.app === "string") return { kind: hazard.kind, app: hazard.app };
  return null;
}
