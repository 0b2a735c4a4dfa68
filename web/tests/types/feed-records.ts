// A turn's inner event as the feed's "event" carries it: its type and, for the kinds that
// have one, its text; nothing else passes the type check.
import type { FeedEvent, TurnEventEvent } from "../../src/js/conversation.js";

type Body = TurnEventEvent["event"];

export const written: Body[] = [{ type: "text_delta", text: "Hel" }, { type: "turn_done" }];
// @ts-expect-error an inner event's text is text
export const textAsList: Body = { type: "text_delta", text: ["Hel"] };
// @ts-expect-error "delta" is no member the page reads of an inner event
export const delta: Body = { type: "text_delta", delta: "Hel" };

// A feed message is one of the events the host declares, told apart by its kind, with every
// member its record has, or the bridge's word to read the state again.
export const fed: FeedEvent[] = [
  { kind: "turn_started", input: "hi", session: "s1", seq: 4 },
  { kind: "event", event: { type: "step" }, activity: null, session: "s1", seq: 5 },
  { kind: "tool_output", session: "s1", call: "c1", text: "12%" },
  { kind: "approval_closed", id: 3, seq: 6 },
  { kind: "sessions", seq: 7 },
  { kind: "sessions", session: "agent:writer", seq: 8 },
  { kind: "resync" },
];
// @ts-expect-error a text event's member is "text"
export const misspelled: FeedEvent = { kind: "text", txt: "Hel", session: "s1", seq: 5 };
// @ts-expect-error a text event names its chat
export const noSession: FeedEvent = { kind: "text", text: "Hel", seq: 5 };
// @ts-expect-error a cleanup's message is text
export const okAsText: FeedEvent = { kind: "turn_cleanup", session: "s1", message: 4, seq: 5 };
// @ts-expect-error what a running call reports is handed on without a number
export const numberedOutput: FeedEvent = { kind: "tool_output", session: "s1", call: "c1", text: "12%", seq: 5 };
// @ts-expect-error no event of the host's has this kind
export const unknownKind: FeedEvent = { kind: "turn_paused", session: "s1", seq: 5 };
