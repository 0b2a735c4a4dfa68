// The page's type assertions (tools/assertions.mjs): a value gets its type at its source, so
// their number only goes down.
import { test } from "node:test";
import assert from "node:assert/strict";
import { assertionsIn, pageAssertions } from "../../tools/assertions.mjs";

// The most the page's modules hold: lower it when assertions go, never raise it.
const MOST = 149;

test("an assertion is counted unless it is `as const` or a DOM cast", () => {
  const text = [
    "const a = [1, 2] as const;",
    'const b = document.getElementById("x") as HTMLInputElement | null;',
    'const c = e as CustomEvent<{ active?: unknown }>;',
    "const d = value as Partial<Graph>;",
    "const e = <Row[]>rows;",
    "const f = (answer as { ok?: boolean }).ok as boolean;",
    "const g = list as HTMLElement[];",
  ].join("\n");
  assert.deepEqual(
    assertionsIn("m.ts", text).map((a) => [a.line, a.text]),
    [
      [4, "value as Partial<Graph>"],
      [5, "<Row[]>rows"],
      [6, "(answer as { ok?: boolean }).ok as boolean"],
      [6, "answer as { ok?: boolean }"],
    ]
  );
});

test("the page's modules hold no more assertions than they did", () => {
  const found = [...pageAssertions()].flatMap(([name, list]) => list.map((a) => `${name}:${a.line}: ${a.text}`));
  assert.ok(found.length <= MOST, `${found.length} assertions (at most ${MOST}); give the values their types where they come from:\n${found.join("\n")}`);
});
