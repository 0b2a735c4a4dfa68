// The page's design types as web/tools/wire.mjs writes them from the design's record schemas:
// each schema form as its TypeScript type, a member outside "required" optional, a nullable
// value with null, a tagged union as its variants.
import { test } from "node:test";
import assert from "node:assert/strict";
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
