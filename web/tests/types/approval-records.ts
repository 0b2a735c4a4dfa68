// An approval's request as the page reads it: the call the host asks about, or who asks a
// question of the waiting list; nothing else passes the type check.
import type { Approval } from "../../src/js/conversation.js";

type Request = NonNullable<Approval["request"]>;

export const written: Request[] = [
  { action: "files.write", input: { path: "a.txt", text: "hi" } },
  { action: "shell.run", input: null, agent: "writer", task: "t1" },
  { agent: "writer", task: "t1" },
  { agent: "writer" },
];

// @ts-expect-error the task a request is asked for is its id
export const taskAsNumber: Request = { action: "files.write", input: {}, task: 7 };
// @ts-expect-error a request names its call's action
export const withoutAction: Request = { input: {}, task: "t1" };
// @ts-expect-error "tool" is no member of a request
export const otherMember: Request = { action: "files.write", input: {}, tool: "files" };
