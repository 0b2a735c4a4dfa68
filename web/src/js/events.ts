// The runtime's feed events as one discriminated union, and the routing of an event to the
// views that follow its kind. Events arrive unchecked: a known kind is read as `Partial` of its
// record, so a view still checks what it reads, and an unknown kind reaches no view (the page
// object's listeners still hear it).
import type { Approval } from "./records.js";
import type { FeedEvent } from "./transport.js";
import type { HostEvent } from "./wire.js";

// Each event record as it may arrive: its kind, any of its members.
type Incoming<E> = E extends { kind: string } ? Partial<E> & { kind: E["kind"] } : never;

export type RuntimeEvent = Incoming<HostEvent>;

export type EventMap = { [E in RuntimeEvent as E["kind"]]: E };
export type EventKind = keyof EventMap;

// What one view does with the kinds it follows.
export type EventHandlers = { [K in EventKind]?: (event: EventMap[K]) => void };

// Every kind of the union, once: a kind added to the union and not here fails to compile.
const KNOWN: Record<EventKind, true> = {
  turn_started: true,
  text: true,
  event: true,
  turn_cleanup: true,
  turn_finished: true,
  tool_output: true,
  approval: true,
  approval_closed: true,
  attention: true,
  summary: true,
  working: true,
  files_changed: true,
  proc: true,
  term: true,
  ext: true,
  orch: true,
  post: true,
  orch_text: true,
  orch_lagged: true,
  sessions: true,
};

// Whether a value from the feed is an event of a known kind. It takes `unknown`, so the
// narrowed type is the union itself rather than its meet with the transport's loose record.
export function isRuntimeEvent(value: unknown): value is RuntimeEvent {
  return typeof value === "object" && value !== null && "kind" in value && typeof value.kind === "string" && Object.hasOwn(KNOWN, value.kind);
}

// The feed event `event` as the union, or null for a kind no view follows.
export function runtimeEvent(event: FeedEvent): RuntimeEvent | null {
  const value: unknown = event;
  return isRuntimeEvent(value) ? value : null;
}

function handleOne<K extends EventKind>(handlers: EventHandlers, kind: K, event: EventMap[K]): void {
  handlers[kind]?.(event);
}

// An approval event as the approval card reads it; null without its id.
export function approvalOf(event: EventMap["approval"]): Approval | null {
  if (event.id === undefined) return null;
  return {
    id: event.id,
    request: event.request ?? null,
    line: event.line ?? null,
    title: event.title ?? null,
    choices: event.choices ?? null,
    session: event.session ?? null,
    chat: event.chat ?? null,
    project: event.project ?? null,
    place: typeof event.place === "string" && event.place !== "" ? event.place : null,
  };
}

// Hands `event` to each view's handler of its kind, in the order of `views`.
export function route(views: readonly EventHandlers[], event: RuntimeEvent): void {
  for (const handlers of views) handleOne(handlers, event.kind, event);
}
