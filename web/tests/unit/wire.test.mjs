// The page's design types as web/tools/wire.mjs writes them from the design's record schemas:
// each schema form as its TypeScript type, a member outside "required" optional, a nullable
// value with null, a tagged union as its variants.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { wireTypes } from "../../tools/wire.mjs";

const written = (design) => wireTypes({ methods: [], design });

test("each design schema is written as its type", () => {
  const cases = [
    [
      "a closed record, its optional and nullable members",
      {
        Page: {
          type: "object",
          additionalProperties: false,
          properties: { name: { type: "string" }, screen_ids: { type: "array", items: { type: "string" } }, note: { type: ["string", "null"] } },
          required: ["name", "screen_ids"],
        },
      },
      "export interface DesignPage {\n  name: string;\n  screen_ids: string[];\n  note?: string | null;\n}",
    ],
    [
      "a tagged union, a reference and a map",
      {
        Sizing: {
          oneOf: [
            { type: "object", properties: { kind: { type: "string", const: "fixed" }, value: { type: "number", format: "double" } }, required: ["kind", "value"] },
            { type: "object", properties: { kind: { type: "string", const: "hug" } }, required: ["kind"] },
          ],
        },
        Box: {
          type: "object",
          additionalProperties: false,
          properties: { width: { $ref: "#/$defs/Sizing" }, parts: { type: "object", additionalProperties: { $ref: "#/$defs/Sizing" } }, fill: { anyOf: [{ $ref: "#/$defs/Sizing" }, { type: "null" }] } },
          required: ["width", "parts"],
        },
      },
      'export type DesignSizing = {\n  kind: "fixed";\n  value: number;\n} | {\n  kind: "hug";\n};\nexport interface DesignBox {\n  width: DesignSizing;\n  parts: Record<string, DesignSizing>;\n  fill?: DesignSizing | null;\n}',
    ],
    [
      "a list of a union, and texts of a fixed set",
      {
        Align: { type: "string", enum: ["start", "end"] },
        Row: { type: "object", additionalProperties: false, properties: { aligns: { type: "array", items: { anyOf: [{ $ref: "#/$defs/Align" }, { type: "null" }] } } }, required: ["aligns"] },
      },
      'export type DesignAlign = "start" | "end";\nexport interface DesignRow {\n  aligns: (DesignAlign | null)[];\n}',
    ],
  ];
  for (const [what, design, expected] of cases) assert.ok(written(design).includes(`\n${expected}\n`), what);
});

test("a design schema the generator does not know fails the generator", () => {
  assert.throws(() => written({ Odd: { type: "object", additionalProperties: false, patternProperties: {} } }), /a design schema this generator does not know/);
  assert.throws(() => written({ Odd: { not: { type: "string" } } }), /a design schema this generator does not know/);
});

// The page's modules by their imports (static, type-only and dynamic), each to the modules it
// names.
function pageImports() {
  const dir = join(import.meta.dirname, "..", "..", "src", "js");
  const files = readdirSync(dir).filter((f) => f.endsWith(".ts"));
  const edges = new Map();
  for (const f of files) {
    const text = readFileSync(join(dir, f), "utf8");
    const named = [...text.matchAll(/(?:\bfrom\s+|\bimport\s*\(\s*)"\.\/([\w.-]+)\.js"/g)].map((m) => `${m[1]}.ts`);
    edges.set(f, new Set(named.filter((n) => files.includes(n))));
  }
  return edges;
}

// The modules that reach `from` and that `from` reaches: its loop, `from` alone when none.
function loopOf(edges, from) {
  const reach = (start, next) => {
    const seen = new Set([start]);
    for (const queue = [start]; queue.length > 0; )
      for (const n of next(queue.pop())) if (!seen.has(n)) seen.add(n), queue.push(n);
    return seen;
  };
  const forward = reach(from, (m) => edges.get(m) ?? []);
  const back = reach(from, (m) => [...edges].filter(([, to]) => to.has(m)).map(([f]) => f));
  return [...forward].filter((m) => back.has(m)).sort();
}

test("the wire types import only the page's records, which import nothing, so no loop runs through them", () => {
  const edges = pageImports();
  assert.deepEqual([...edges.get("wire.ts")], ["records.ts"]);
  assert.deepEqual([...edges.get("records.ts")], []);
  assert.deepEqual(loopOf(edges, "wire.ts"), ["wire.ts"]);
  // Modules that read the host's records (the team, reports, groups) are in no loop through
  // them.
  for (const module of ["orchestration.ts", "report.ts", "agent-chat.ts", "groups.ts"]) assert.deepEqual(loopOf(edges, module), [module], module);
});

test("a record's page type comes from the records module, and the feed's events are written with their union", () => {
  const records = "export interface Approval {\n  id: number;\n}\nexport type Tone = \"normal\";\n";
  const declarations = {
    methods: [{ name: "hello", params: null, returns: [{ name: "approvals", type: "Approval[]", optional: false }] }],
    events: [
      { kind: "approval_closed", numbered: true, record: "ApprovalClosedEvent", shape: [{ name: "id", type: "number | string", optional: false }] },
      { kind: "orch_text", numbered: false, record: "OrchTextEvent", shape: [{ name: "text", type: "string", optional: false }, { name: "tone", type: "Tone", optional: true }] },
    ],
  };
  const written = wireTypes(declarations, records);
  assert.ok(written.includes('import type {\n  Approval,\n  Tone,\n} from "./records.js";'), written);
  assert.ok(written.includes('export interface ApprovalClosedEvent {\n  kind: "approval_closed";\n  id: number | string;\n  seq: number;\n}'), written);
  assert.ok(written.includes('export interface OrchTextEvent {\n  kind: "orch_text";\n  text: string;\n  tone?: Tone;\n}'), written);
  assert.ok(written.includes("export type HostEvent =\n  | ApprovalClosedEvent\n  | OrchTextEvent;"), written);
  // A text of a fixed set names no type.
  declarations.methods[0].returns.push({ name: "phase", type: '"done" | "failed"', optional: false });
  assert.doesNotThrow(() => wireTypes(declarations, records));
  declarations.methods[0].returns.push({ name: "report", type: "Report", optional: false });
  assert.throws(() => wireTypes(declarations, records), /records\.ts exports no type `Report`/);
});
