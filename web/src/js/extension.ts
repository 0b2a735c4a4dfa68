// The features' page methods: a window handler through the host method "ext", a project
// handler through the resource operation "extension" at a chat's location (the project comes
// from the location, and the runtime that serves it answers). A handler that declares its answer
// (wire.ts's `WindowHandlers` and `ProjectHandlers`) answers its type; any other, unknown. Answers
// arrive unchecked, as the rows' do: a member is still checked where it is read.
import { callRow, resource, type ProjectHandlers, type WindowHandlers } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;
type Answer<Declared, N extends string> = N extends keyof Declared ? Declared[N] : unknown;

export interface Location {
  runtime: string;
  project: string;
  session: string;
}

export function windowCall<N extends string>(call: Call, name: N, params: unknown = null): Promise<Answer<WindowHandlers, N>> {
  return callRow(call, "ext", { name, params }) as Promise<Answer<WindowHandlers, N>>;
}

export function projectCall<N extends string>(call: Call, location: Location, name: N, params: unknown = null): Promise<Answer<ProjectHandlers, N>> {
  return resource(call, { location, kind: "extension", id: name }, "extension", { name, params }) as Promise<Answer<ProjectHandlers, N>>;
}

// The message of a failed call.
export { errorText } from "./checked.js";
