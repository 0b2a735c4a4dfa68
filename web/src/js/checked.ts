// Values that arrive unchecked (an answer's loose member, a kept record, a parsed text): read
// as records whose members are unknown until each is checked where it is used.

// Whether `value` is an object whose members can be read (an array is one too).
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}
