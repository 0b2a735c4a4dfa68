// Makes the page's wire types (web/src/js/wire.ts) from the host's declarations: for every row,
// an interface of each record it declares (params, answer; the empty record for params without
// members) and its entry in `Methods` (`Record<string, unknown>` params and an unknown answer
// where it declares none), and
// `callRow`, the typed call of a row; for every built kind of the method "resource", an
// interface of its input record and of its answer record where it declares them, its input's
// type in `KindInputs` and its answer's type in `Kinds` (unknown where the kind names none),
// and `resource`, the typed call of a kind; and an interface of every record
// the page reads inside answers ("SessionRow"), which the page's modules then take from here;
// every feed event's record ("TurnFinishedEvent") and their union, `HostEvent`; and
// the answer of every feature handler of the program that declares one, by its name, in
// `WindowHandlers` and `ProjectHandlers`; and the design's records (the document, its nodes and
// values, a command and its receipt, a component's resolution, a proposal) from the JSON Schemas
// the design tools describe them with, each as `Design<Name>` ("DesignNode", "DesignPaint"),
// which the design modules read a design by. The file is kept in the tree and the contract test
// holds it to the program's declarations. The page's types a record names (the JSON a codec
// writes: "Approval", "Report") come from one module, records.ts, which imports nothing, so no
// page module's imports make a loop through this file. After a row's or a handler's records
// change, write it again:
//
//   node web/tools/wire.mjs <build>/libs/vok-host/vok_host_declarations \
//     <build>/src/vok_desktop_declarations > web/src/js/wire.ts
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// The one page module the types a row's JSON members name are declared in: it imports
// nothing, so the generated file stands below every other page module.
const PAGE_RECORDS = fileURLToPath(new URL("../src/js/records.ts", import.meta.url));
// "Record<string, never>" is the empty record a kind answers when it has nothing to report.
const BUILT_IN = new Set(["string", "number", "boolean", "unknown", "null", "undefined", "never", "Record", "keyof"]);
// The types this file writes itself, which an answer may name ("ProjectHandlers[keyof
// ProjectHandlers]": the answer of a project handler; "HostEvent[]": the feed's events).
const WRITTEN_HERE = ["Methods", "Kinds", "KindInputs", "WindowHandlers", "ProjectHandlers", "ResourceRef", "HostEvent"];

// The TypeScript type of a design record's JSON Schema: a closed record as an interface body
// (a member outside "required" may be left out), a union of its variants, a map as a Record, a
// nullable value with "| null". A schema this file does not know is a fault of the generator.
function schemaType(schema, indent) {
  if (schema.$ref) return `Design${schema.$ref.replace("#/$defs/", "")}`;
  if (schema.const !== undefined) return JSON.stringify(schema.const);
  if (schema.enum) return schema.enum.map((v) => JSON.stringify(v)).join(" | ");
  const union = schema.oneOf ?? schema.anyOf;
  if (union) return union.map((s) => schemaType(s, indent)).join(" | ");
  const types = Array.isArray(schema.type) ? schema.type : [schema.type];
  const one = (t) => {
    if (t === "null") return "null";
    if (t === "string" || t === "boolean") return t;
    if (t === "number" || t === "integer") return "number";
    if (t === "array") {
      const item = schemaType(schema.items, indent);
      return /[ |]/.test(item) ? `(${item})[]` : `${item}[]`;
    }
    if (t === "object") {
      if (schema.properties) {
        const required = new Set(schema.required ?? []);
        const inner = `${indent}  `;
        const lines = Object.entries(schema.properties).map(([k, v]) => `${inner}${k}${required.has(k) ? "" : "?"}: ${schemaType(v, inner)};`);
        return `{\n${lines.join("\n")}\n${indent}}`;
      }
      if (schema.additionalProperties && typeof schema.additionalProperties === "object") return `Record<string, ${schemaType(schema.additionalProperties, indent)}>`;
    }
    throw new Error(`a design schema this generator does not know: ${JSON.stringify(schema)}`);
  };
  return types.map(one).join(" | ");
}

// The design's records, one type each, in the order the schemas name them.
function designTypes(definitions) {
  const out = [];
  for (const [name, schema] of Object.entries(definitions ?? {})) {
    const type = schemaType(schema, "");
    out.push(schema.type === "object" && schema.properties ? `export interface Design${name} ${type}` : `export type Design${name} = ${type};`);
  }
  return out;
}

// The names of types a type text names ("Summary | null": "Summary"), beside the built-in ones;
// an inline record's member names ("{ original?: DesignDocument }") and texts ("done") are no
// types.
const namesIn = (type) =>
  (
    type
      .replace(/"[^"]*"/g, "")
      .replace(/[A-Za-z_]\w*\??:/g, "")
      .match(/[A-Za-z_]\w*/g) ?? []
  ).filter((name) => !BUILT_IN.has(name));

// The types this file writes from `declarations`, which an answer may name.
function madeHere(declarations) {
  return new Set([
    ...(declarations.records ?? []).map((r) => r.name),
    ...(declarations.events ?? []).filter((e) => e.record).map((e) => e.record),
    ...Object.keys(declarations.design ?? {}).map((name) => `Design${name}`),
    ...WRITTEN_HERE,
  ]);
}

// The answers whose declarations name a type the page writes by hand, each as "row <name>",
// "kind <name>" or "<place> handler <name>".
export function handTypedAnswers(declarations) {
  const made = madeHere(declarations);
  const names = (type) => type !== null && type !== undefined && namesIn(type).some((name) => !made.has(name));
  return [
    ...declarations.methods.filter((r) => names(r.answer_type)).map((r) => `row ${r.name}`),
    ...(declarations.kinds ?? []).filter((k) => names(k.answer_type)).map((k) => `kind ${k.kind}`),
    ...(declarations.handlers ?? []).filter((h) => names(h.answer_type)).map((h) => `${h.place} handler ${h.name}`),
  ];
}

// The `import type` line for the page's types the records name ("Summary", "FeedEvent[]"), all
// from the page's records module; a name it does not export is a fault of the row.
function pageImports(types, made, records = readFileSync(PAGE_RECORDS, "utf8")) {
  const wanted = new Set();
  for (const type of types) for (const name of namesIn(type)) if (!made.has(name)) wanted.add(name);
  if (wanted.size === 0) return [];
  for (const name of wanted)
    if (!new RegExp(`^export (?:interface|type) ${name}\\b`, "m").test(records))
      throw new Error(`web/src/js/records.ts exports no type \`${name}\` a row's record names`);
  return ["import type {", ...[...wanted].sort().map((name) => `  ${name},`), '} from "./records.js";'];
}

function typeName(method) {
  return method
    .split(/[^a-z0-9]+/)
    .filter((part) => part !== "")
    .map((part) => part[0].toUpperCase() + part.slice(1))
    .join("");
}

// A record's members: a params member the caller may leave out, an answer's optional member
// left out or null.
function members(shape, nullable) {
  return shape.map((m) => `  ${m.name}${m.optional ? "?" : ""}: ${m.type}${nullable && m.optional && m.type !== "unknown" ? " | null" : ""};`);
}

// The type of a params record: an interface of its members, or for a record without any the
// empty record, which a call with a member fails to type-check against (an empty interface
// would take any object).
function paramsType(name, shape) {
  if (shape.length === 0) return [`export type ${name} = Record<string, never>;`];
  return [`export interface ${name} {`, ...members(shape, false), "}"];
}

// The TypeScript text of the wire types of `declarations` (as the declarations program prints
// them).
// `recordsText`: the page records module's text, read from the tree when not given.
export function wireTypes(declarations, recordsText) {
  const rows = declarations.methods.filter((r) => !r.prefix);
  const out = [
    "// Generated by web/tools/wire.mjs from the host's declarations: do not edit. The params and",
    "// answers of the rows that declare their records; the contract test checks this file.",
  ];
  const kinds = (declarations.kinds ?? []).filter((k) => k.built);
  const handlers = declarations.handlers ?? [];
  const named = rows
    .flatMap((r) => [...(r.params ?? []), ...(r.returns ?? [])].map((m) => m.type).concat(r.answer_type ?? []))
    .concat(kinds.flatMap((k) => [...(k.params ?? []), ...(k.returns ?? [])].map((m) => m.type).concat(k.answer_type ?? [])))
    .concat(handlers.flatMap((h) => (h.returns ?? []).map((m) => m.type).concat(h.answer_type ?? [])));
  const records = declarations.records ?? [];
  const events = (declarations.events ?? []).filter((e) => e.record);
  const imports = pageImports(
    named.concat(records.flatMap((r) => r.members.map((m) => m.type))).concat(events.flatMap((e) => e.shape.map((m) => m.type))),
    madeHere(declarations),
    recordsText
  );
  if (imports.length > 0) out.push("", ...imports);
  out.push("");
  // The design's records, as its codec writes them.
  out.push(...designTypes(declarations.design));
  // The records the page reads inside answers: a member left out when empty may be missing, and
  // an optional one written as null may be null.
  for (const record of records) out.push(`export interface ${record.name} {`, ...members(record.members, true), "}");
  // The feed's events, each its record told apart by its "kind", numbered ones with their
  // "seq"; the types as the host declares them (a member left out when empty is optional).
  for (const event of events)
    out.push(
      `export interface ${event.record} {`,
      `  kind: ${JSON.stringify(event.kind)};`,
      ...event.shape.map((m) => `  ${m.name}${m.optional ? "?" : ""}: ${m.type};`),
      ...(event.numbered ? ["  seq: number;"] : []),
      "}"
    );
  if (events.length > 0) out.push(`export type HostEvent =\n${events.map((e) => `  | ${e.record}`).join("\n")};`);
  const entries = [];
  for (const row of rows) {
    const name = typeName(row.name);
    let params = "Record<string, unknown>";
    let answer = "unknown";
    if (row.params) {
      params = `${name}Params`;
      out.push(...paramsType(params, row.params));
    }
    if (row.returns) {
      answer = `${name}Answer`;
      out.push(`export interface ${answer} {`, ...members(row.returns, true), "}");
    }
    // An answer that is no record of the host's, or, beside a record, its other form.
    if (row.answer_type) answer = row.returns ? `${row.answer_type} | ${answer}` : row.answer_type;
    entries.push(`  ${row.name}: { params: ${params}; answer: ${answer} };`);
  }
  // A kind's input and answer: its records' interfaces (the input's members may each be left
  // out), else any input and the page's type it names.
  const kindInputs = [];
  const kindAnswers = [];
  for (const kind of kinds) {
    const name = typeName(kind.kind);
    let input = "object";
    let answer = kind.answer_type ?? "unknown";
    if (kind.params) {
      input = `${name}Input`;
      out.push(...paramsType(input, kind.params));
    }
    if (kind.returns) {
      const record = `${name}Answer`;
      out.push(`export interface ${record} {`, ...members(kind.returns, true), "}");
      answer = kind.answer_type ? `${kind.answer_type} | ${record}` : record;
    }
    kindInputs.push(`  ${kind.kind}: ${input};`);
    kindAnswers.push(`  ${kind.kind}: ${answer};`);
  }
  // A feature handler's answer: its record's interface, else the page's type it names.
  const handlerEntries = { window: [], project: [] };
  for (const handler of handlers) {
    let answer = handler.answer_type ?? "unknown";
    if (handler.returns) {
      answer = `${typeName(handler.name)}Answer`;
      out.push(`export interface ${answer} {`, ...members(handler.returns, true), "}");
    }
    handlerEntries[handler.place].push(`  "${handler.name}": ${answer};`);
  }
  out.push(
    "",
    "export interface Methods {",
    ...entries,
    "}",
    "",
    "// The answer of each built resource operation kind, by the kind's JSON name: its answer record",
    "// or the page's type its row names, else unknown. A view that calls the kinds types its call",
    "// with it.",
    "export interface Kinds {",
    ...kindAnswers,
    "}",
    "",
    "// The input of each built kind: its input record, else any object.",
    "export interface KindInputs {",
    ...kindInputs,
    "}",
    "",
    "// The answer of each feature handler of the program that declares it, by its name: the window's",
    '// (called with "ext") and the projects\' (the resource operation "extension").',
    "export interface WindowHandlers {",
    ...handlerEntries.window,
    "}",
    "export interface ProjectHandlers {",
    ...handlerEntries.project,
    "}",
    "",
    "type RawCall = (method: string, params?: unknown) => Promise<unknown>;",
    "",
    "// The call of a declared row, its params and answer typed by the row's records. Answers arrive",
    "// unchecked, as the feed's events do: what a member holds is still checked where it is read.",
    "export function callRow<M extends keyof Methods>(",
    "  call: RawCall,",
    "  method: M,",
    '  params: Methods[M]["params"]',
    '): Promise<Methods[M]["answer"]> {',
    '  return call(method, params) as Promise<Methods[M]["answer"]>;',
    "}",
    "",
    "// The reference of a resource a kind acts on.",
    "export interface ResourceRef {",
    "  location: ResourceLocation;",
    "  kind: string;",
    "  id: string;",
    "  authority?: unknown;",
    "}",
    "",
    "// The call of a resource operation kind on `ref`: its input (null or left out: none) and answer",
    "// typed by the kind's row. Answers arrive unchecked, as a row's do.",
    "export function resource<K extends keyof Kinds>(",
    "  call: RawCall,",
    "  ref: ResourceRef,",
    "  kind: K,",
    "  input?: KindInputs[K] | null",
    "): Promise<Kinds[K]> {",
    '  return call("resource", { ref, operation: { kind, input } }) as Promise<Kinds[K]>;',
    "}",
    "",
    "// The kinds' typed call at one reference, for a view that runs several kinds on one resource.",
    "export type KindCall = <K extends keyof Kinds>(kind: K, input?: KindInputs[K] | null) => Promise<Kinds[K]>;",
    "",
    "export function kindsAt(call: RawCall, ref: ResourceRef): KindCall {",
    "  return (kind, input) => resource(call, ref, kind, input);",
    "}",
    ""
  );
  return out.join("\n");
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [program, handlers] = process.argv.slice(2);
  if (!program || !handlers) throw new Error("usage: node web/tools/wire.mjs <vok_host_declarations> <vok_desktop_declarations>");
  const declarations = JSON.parse(execFileSync(program, { encoding: "utf8" }));
  const desktop = JSON.parse(execFileSync(handlers, { encoding: "utf8" }));
  declarations.handlers = desktop.handlers;
  declarations.records = [...(declarations.records ?? []), ...(desktop.records ?? [])];
  declarations.design = desktop.design;
  process.stdout.write(wireTypes(declarations));
}
