// Values that arrive unchecked (an answer's loose member, a kept record, a parsed text): read
// as records whose members are unknown until each is checked where it is used.

// The message of a failure, whatever was thrown: an Error's message, else the value as text.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Whether `value` is an object whose members can be read (an array is one too).
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}
