// The features' page methods: a window handler through the host method "ext", a project
// handler through the resource operation "extension" at a chat's location (the project comes
// from the location, and the runtime that serves it answers).
type Call = (method: string, params?: unknown) => Promise<unknown>;

export interface Location {
  runtime: string;
  project: string;
  session: string;
}

export function windowCall(call: Call, name: string, params: unknown = null): Promise<unknown> {
  return call("ext", { name, params });
}

export function projectCall(call: Call, location: Location, name: string, params: unknown = null): Promise<unknown> {
  return call("resource", {
    ref: { location, kind: "extension", id: name },
    operation: { kind: "extension", input: { name, params } },
  });
}

// The message of a failed call.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
