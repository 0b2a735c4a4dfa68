// The computer's feed events as the computer-use view (computer-use.ts) reads them: who holds
// the computer (the "computer" event's "user", or hello's "computer") and the message an agent
// left in another app (the "computer_hazard" event's "hazard", or hello's "computer_hazard").
// The page keeps those members as they came for a view opened later. They arrive unchecked: a
// member of another form reads as none.
import { isRecord } from "./checked.js";
import type { ComputerUser } from "./records.js";
import type { MessageHazard } from "./wire.js";

// The program refused its own record of such messages (its permissions, version or text):
// agents cannot use the computer until it is put right.
export interface RefusedSafety {
  error: string;
}

export type ComputerHazard = MessageHazard | RefusedSafety;

// The holder of the computer, or null while no agent holds it.
export function computerUserOf(user: unknown): ComputerUser | null {
  if (!isRecord(user) || typeof user.owner !== "string" || typeof user.who !== "string") return null;
  const session = typeof user.session === "string" ? user.session : null;
  return { owner: user.owner, who: user.who, session };
}

// The message hazard, or null when there is none.
export function computerHazardOf(hazard: unknown): ComputerHazard | null {
  if (!isRecord(hazard)) return null;
  if (typeof hazard.error === "string") return { error: hazard.error };
  if ((hazard.kind === "draft_present" || hazard.kind === "submitted_unconfirmed") && typeof hazard.app === "string") return { kind: hazard.kind, app: hazard.app };
  return null;
}
