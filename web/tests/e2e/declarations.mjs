// The host's declared methods and feed events, as the program prints them
// (libs/vok-host/tools/declarations.cpp, named by VOK_HOST_DECLARATIONS, which CTest sets):
// the contract test checks the runtime against them and the fake runtime writes its events
// from them, so neither keeps a copy of its own. Null when the variable is not set (the fake
// started by hand).
import { execFileSync } from "node:child_process";
import { readFileSync, statSync } from "node:fs";

// What `program` prints: the build keeps it beside the program at each link (<program>.json,
// vok_output_beside), read when it is at least as new as the program, else the program's run.
function printed(program) {
  const kept = `${program}.json`;
  try {
    if (statSync(kept).mtimeMs >= statSync(program).mtimeMs) return JSON.parse(readFileSync(kept, "utf8"));
  } catch (e) {
    if (e.code !== "ENOENT") throw e;
  }
  return JSON.parse(execFileSync(program, { encoding: "utf8" }));
}

function load() {
  const program = process.env.VOK_HOST_DECLARATIONS;
  if (!program) return null;
  const declared = printed(program);
  // The program's own feature handlers' answers (src/tools/declarations.cpp), named by
  // VOK_DESKTOP_DECLARATIONS.
  const handlers = process.env.VOK_DESKTOP_DECLARATIONS;
  const desktop = handlers ? printed(handlers) : { handlers: [] };
  declared.handlers = desktop.handlers;
  // The records the program's handlers' answers hold, beside the host's.
  declared.records = [...(declared.records ?? []), ...(desktop.records ?? [])];
  declared.design = desktop.design;
  return declared;
}

export const declarations = load();

// The members of the event `kind` in order, without "kind" and "seq"; undefined for a kind
// no record declares.
export function eventMembers(kind) {
  return declarations?.events.find((e) => e.kind === kind)?.members;
}

// The members of the event `kind` written only when they hold something, after the others.
export function optionalMembers(kind) {
  return declarations?.events.find((e) => e.kind === kind)?.optional ?? [];
}

// The members of the event `kind` in its record's order, those written only at times among
// them, without "kind" and "seq"; undefined for a kind no record declares.
export function recordMembers(kind) {
  return declarations?.events.find((e) => e.kind === kind)?.shape.map((m) => m.name);
}

// Whether the feed numbers the events of `kind` (those it hands on as they come carry no "seq").
export function numbered(kind) {
  return declarations?.events.find((e) => e.kind === kind)?.numbered ?? true;
}

// The row of `method`: the one of that name, else the prefix family it starts with.
// Whether `answer` has a form the page's type `type` allows: a list where it names one, null
// where it allows it, a text, number or flag where it names that, an object where it names an
// object type (or a record stands beside it).
function fitsPageType(type, answer, record) {
  const forms = type.split(" | ");
  return (
    (Array.isArray(answer) && forms.some((f) => f.endsWith("[]"))) ||
    (answer === null && forms.includes("null")) ||
    (["string", "number", "boolean"].includes(typeof answer) && forms.includes(typeof answer)) ||
    (answer !== null && typeof answer === "object" && !Array.isArray(answer) && (record || forms.some((f) => /^[A-Z]/.test(f) && !f.endsWith("[]"))))
  );
}

// The row of a resource operation kind by its JSON name ("file_read"), as the program declares it.
export function kindRow(kind) {
  return (declarations?.kinds ?? []).find((k) => k.kind === kind);
}

// The answer of the resource operation `kind` held to the page's type its row names: another
// form is a fault of the writer; one with an answer record is written from it, as a row's is; a
// kind that names neither answers as written.
export function kindAnswer(kind, answer) {
  const row = kindRow(kind);
  const type = row?.answer_type;
  if (type && !fitsPageType(type, answer, Boolean(row?.returns))) throw new Error(`the answer of the kind "${kind}" is not its declared ${type}`);
  if (type && (Array.isArray(answer) || answer === null || !row?.returns)) return writtenAsPageType(`resource ${kind}`, type, answer);
  return writtenFromRecord(`resource ${kind}`, row?.returns, answer);
}

// The input of a call of the kind `kind` held to the members its row reads: a member the row
// does not declare is a fault of the caller. Null when they hold, else the fault's words; a kind
// that reads its input by hand takes anything.
export function kindInputFault(kind, input) {
  const takes = kindRow(kind)?.params;
  if (!takes || input === null || typeof input !== "object" || Array.isArray(input)) return null;
  const names = takes.map((m) => m.name);
  const extra = Object.keys(input).filter((k) => !names.includes(k));
  return extra.length > 0 ? `the input of the kind "${kind}" holds members its row does not read: [${extra}]` : null;
}

export function methodRow(method) {
  const rows = declarations?.methods ?? [];
  return rows.find((r) => !r.prefix && r.name === method) ?? rows.find((r) => r.prefix && method.startsWith(r.name));
}

// `event` written from its record: "kind", the members it has in the record's order, the rest
// ("seq") after. A member more or less than the record's is a fault of the writer.
export function fromRecord(event) {
  const members = eventMembers(event.kind);
  if (members === undefined) return event;
  const optional = optionalMembers(event.kind);
  const { kind, seq, ...rest } = event;
  const extra = Object.keys(rest).filter((k) => !members.includes(k) && !optional.includes(k));
  const missing = members.filter((m) => !(m in rest));
  if (extra.length > 0 || missing.length > 0)
    throw new Error(`a "${kind}" event differs from its record: extra [${extra}], missing [${missing}]`);
  const out = { kind };
  for (const m of recordMembers(kind)) if (m in rest) out[m] = rest[m];
  if (seq !== undefined) out.seq = seq;
  return out;
}

// The params `params` of a call of `method` held to the members its row takes: a member the row
// does not declare (but the private "_" ones the host sets) is a fault of the caller, and so is
// a member of a "resource" operation's input its kind does not read. Null when they hold, else
// the fault's words; a row that declares no params takes anything.
export function paramsFault(method, params) {
  if (method === "resource" && params !== null && typeof params === "object") {
    const operation = params.operation;
    if (operation !== null && typeof operation === "object") {
      const fault = kindInputFault(operation.kind, operation.input);
      if (fault) return fault;
    }
  }
  const takes = methodRow(method)?.params;
  if (!takes || params === null || typeof params !== "object" || Array.isArray(params)) return null;
  const names = takes.map((m) => m.name);
  const extra = Object.keys(params).filter((k) => !k.startsWith("_") && !names.includes(k));
  return extra.length > 0 ? `the params of "${method}" hold members its row does not take: [${extra}]` : null;
}

// The answer `answer` of `method` written from its row's answer record: its members in their
// order, an optional one only when it is there. A member more or less than the record's is a
// fault of the writer; a row without an answer record answers as written. A row that names the
// page's type of its answer ("TranscriptTurn[]", "Trace | null") answers a list, null or an
// object as that type allows, and nothing else.
export function answerFromRecord(method, answer) {
  const row = methodRow(method);
  const returns = row?.returns;
  // An answer of the page's own type: a list where it names one, null where it allows it.
  const type = row?.answer_type;
  if (type) {
    if (!fitsPageType(type, answer, Boolean(returns))) throw new Error(`the answer of "${method}" is not its declared ${type}`);
    if (Array.isArray(answer) || answer === null || !returns) return writtenAsPageType(method, type, answer);
  }
  return writtenFromRecord(method, returns, answer);
}

// The members of the record the page reads inside answers that `form` names ("AgentRow",
// "AgentRow[]"), with whether the form is a list of them; undefined for a form that names no
// declared record (a page type of its own, a text).
function declaredRecord(form) {
  const list = form.endsWith("[]");
  const name = list ? form.slice(0, -2) : form;
  const record = (declarations?.records ?? []).find((r) => r.name === name);
  return record ? { members: record.members, list } : undefined;
}

// Whether `value` is an object with the members of a record of `members`: none it lacks, none
// more.
function holdsRecord(members, value) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const names = members.map((m) => m.name);
  return Object.keys(value).every((k) => names.includes(k)) && members.every((m) => m.optional || m.name in value);
}

// `value` of the page type `type` ("OpenTerminal[] | null"), written from the declared record a
// form of it names: a list element by element, an object as the record; anything else as it is.
// Beside another list form ("AgentRecord[] | AgentRow[]"), a list whose elements are not the
// record's is of that other form: written from its record when it names one, else as it is. Of
// several records ("SnapshotOpening | SnapshotReady"), an object is written from the one whose
// members it holds (the first when it holds none's), and beside the empty record the empty
// object is that.
function writtenAsPageType(name, type, value) {
  const forms = type.split(" | ");
  const object = value !== null && typeof value === "object" && !Array.isArray(value);
  if (object && Object.keys(value).length === 0 && forms.includes("Record<string, never>")) return value;
  for (const form of forms) {
    const record = declaredRecord(form);
    if (!record) continue;
    const otherList = forms.some((f) => f !== form && f.endsWith("[]"));
    if (record.list && Array.isArray(value) && otherList && !value.every((v) => holdsRecord(record.members, v))) continue;
    if (record.list && Array.isArray(value)) return value.map((v, i) => writtenFromRecord(`${name}[${i}]`, record.members, v));
    if (!record.list && object) {
      const held = forms.map(declaredRecord).find((r) => r && !r.list && holdsRecord(r.members, value));
      return writtenFromRecord(name, (held ?? record).members, value);
    }
  }
  // A list that none of its declared list forms holds is written from the first of them, whose
  // fault names the members more or less.
  const lists = forms.map(declaredRecord).filter((r) => r?.list);
  if (Array.isArray(value) && value.length > 0 && lists.length > 1) return value.map((v, i) => writtenFromRecord(`${name}[${i}]`, lists[0].members, v));
  return value;
}

// `answer` written from the answer record `returns` of `name`: as answerFromRecord does, and
// each member that a declared record types written from that record in turn.
function writtenFromRecord(name, returns, answer) {
  if (!returns || answer === null || typeof answer !== "object" || Array.isArray(answer)) return answer;
  const names = returns.map((m) => m.name);
  const extra = Object.keys(answer).filter((k) => !names.includes(k));
  const missing = returns.filter((m) => !m.optional && !(m.name in answer)).map((m) => m.name);
  if (extra.length > 0 || missing.length > 0)
    throw new Error(`the answer of "${name}" differs from its record: extra [${extra}], missing [${missing}]`);
  const out = {};
  for (const m of returns) if (m.name in answer) out[m.name] = writtenAsPageType(`${name}.${m.name}`, m.type, answer[m.name]);
  return out;
}

// The declaration of the program's feature handler `name` at `place` ("window" or "project");
// undefined for one that declares no answer.
export function handlerDeclaration(name, place) {
  return declarations?.handlers?.find((h) => h.name === name && h.place === place);
}

// The answer `answer` of the feature handler `name` at `place` written from its declared
// record, as answerFromRecord writes a row's; a handler that names the page's type of its
// answer answers an object, and one that declares nothing answers as written.
export function handlerAnswer(name, place, answer) {
  const declared = handlerDeclaration(name, place);
  if (!declared) return answer;
  // A declared type that allows null ("PhoneQr | null") takes null as its answer.
  if (answer === null && declared.answer_type?.split(" | ").includes("null")) return answer;
  if (declared.answer_type && (answer === null || typeof answer !== "object" || Array.isArray(answer)))
    throw new Error(`the answer of "${name}" is not its declared ${declared.answer_type}`);
  return writtenFromRecord(name, declared.returns, answer);
}

// The empty form of the answer record of `method`: each member that is always there at the
// empty value of its type, the optional ones left out. A row that names the page's type of its
// answer instead answers an empty list where that type is a list, null where it allows null,
// the empty form of the page record it names; undefined for any other row.
export function emptyAnswer(method) {
  const row = methodRow(method);
  const returns = row?.returns;
  if (!returns) {
    const forms = row?.answer_type?.split(" | ") ?? [];
    if (forms.some((f) => f.endsWith("[]"))) return [];
    if (forms.includes("null")) return null;
    // A page record the page reads: its empty form.
    const record = forms.map(declaredRecord).find((r) => r && !r.list);
    return record ? emptyRecord(record.members) : undefined;
  }
  return emptyRecord(returns);
}

// The empty form of the answer of the resource operation `kind`, as emptyAnswer makes a row's:
// null where its row declares null, an empty list where it names a list, the empty form of its
// answer record; undefined for a kind that declares neither.
export function emptyKindAnswer(kind) {
  const row = kindRow(kind);
  const forms = row?.answer_type?.split(" | ") ?? [];
  if (forms.some((f) => f.endsWith("[]"))) return [];
  if (forms.includes("null")) return null;
  return row?.returns ? emptyRecord(row.returns) : undefined;
}

// The empty form of a record of `members`: each member that is always there at the empty value
// of its type (an empty list for a list of any type, the empty form of a declared record), the
// optional ones left out.
function emptyRecord(members) {
  const empty = { string: "", number: 0, boolean: false };
  const out = {};
  for (const m of members) {
    if (m.optional) continue;
    const record = declaredRecord(m.type);
    if (m.type.endsWith("[]")) out[m.name] = [];
    else if (m.type in empty) out[m.name] = empty[m.type];
    else out[m.name] = record ? emptyRecord(record.members) : null;
  }
  return out;
}
