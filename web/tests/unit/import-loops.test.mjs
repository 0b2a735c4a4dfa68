// The page's modules in layers (tools/import-loops.mjs, run by build.mjs): a module that imports
// another, even for its types only or on first use, is never imported back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { checkImportLoops, describeLoop, importLoops } from "../../tools/import-loops.mjs";

const src = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src");

function folder(files) {
  const dir = mkdtempSync(join(tmpdir(), "vok-import-loops-"));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  return dir;
}

test("modules that import each other, in any form, are a loop named by its imports", () => {
  const cases = [
    [
      "two modules importing each other's types",
      { "a.ts": 'import type { B } from "./b.js";\nexport interface A { b: B }\n', "b.ts": 'import type { A } from "./a.js";\nexport interface B { a?: A }\n' },
      "a.ts import type b.ts, b.ts import type a.ts",
    ],
    [
      "names that are all types, a re-export and a type's import()",
      {
        "a.ts": 'import { type B } from "./b.js";\nexport type A = B;\n',
        "b.ts": 'export type { C } from "./c.js";\nexport type B = 1;\n',
        "c.ts": 'export type C = import("./a.js").A;\n',
      },
      "a.ts import type b.ts, b.ts export type c.ts, c.ts type import() a.ts",
    ],
    [
      "a module loaded on first use that imports its loader's type",
      {
        "pane.ts": 'export type Kept = { view: string };\nexport const open = () => import("./panel.js");\n',
        "panel.ts": 'import type { Kept } from "./pane.js";\nexport const keep = (k: Kept) => k;\n',
      },
      "pane.ts import() panel.ts, panel.ts import type pane.ts",
    ],
    [
      "modules in a folder below importing a module above",
      { "js/a.ts": 'import { b } from "../b.js";\nexport const a = b;\n', "b.ts": 'import type {} from "./js/a.js";\nexport const b = 1;\n' },
      "b.ts import type js/a.ts, js/a.ts import b.ts",
    ],
  ];
  for (const [what, files, named] of cases) {
    const dir = folder(files);
    try {
      const loops = importLoops(dir);
      assert.equal(loops.length, 1, what);
      assert.equal(describeLoop(loops[0]), named, what);
      assert.throws(() => checkImportLoops(dir), (e) => e.message.includes(named), what);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

test("the page's modules import in layers", () => {
  assert.deepEqual(importLoops(src).map(describeLoop), []);
});

test("modules in layers pass, a type kept in the lower one or in records.ts", () => {
  const dir = folder({
    "records.ts": "export interface Approval { id: string }\n",
    "low.ts": 'import type { Approval } from "./records.js";\nexport type Call = (a: Approval) => void;\n',
    "high.ts": 'import type { Call } from "./low.js";\nimport type { Approval } from "./records.js";\nexport const later = () => import("./low.js");\nexport type Both = [Call, Approval];\n',
    "vendor.d.ts": 'import type { Both } from "./high.js";\nexport type V = Both;\n',
  });
  try {
    assert.deepEqual(importLoops(dir), []);
    checkImportLoops(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
