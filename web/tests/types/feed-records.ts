// A turn's inner event as the feed's "event" carries it: its type and, for the kinds that
// have one, its text; nothing else passes the type check.
import type { TurnEventEvent } from "../../src/js/conversation.js";

type Body = TurnEventEvent["event"];

export const written: Body[] = [{ type: "text_delta", text: "Hel" }, { type: "turn_done" }];
// @ts-expect-error an inner event's text is text
export const textAsList: Body = { type: "text_delta", text: ["Hel"] };
// @ts-expect-error "delta" is no member the page reads of an inner event
export const delta: Body = { type: "text_delta", delta: "Hel" };
