// What the design editor lends the jobs that run beside its edits (a markup import, an export,
// an inserted image): the design as acknowledged, the selection, the status line, the one job
// slot (while a job is open no other control acts) and the session's prepared commands. Also
// what Studio's modules share without loading the editor: new ids, the page-local recovery
// intents, digests, Base64, the calls tried again while the project is busy, and the saved-edit
// store (kept, opened, its assets read).
import { h } from "./dom.js";
import { errorText, projectCall, type Location } from "./extension.js";
import { isRecord } from "./checked.js";
import type { DesignCommand, DesignDocument } from "./wire.js";

export type Call = (method: string, params?: unknown) => Promise<unknown>;

// A design call's refusal while another change of the project is being written.
export const BUSY = /^(Record write rejected: )?Project is busy/;

// A host call tried again while the project is busy (or while it answers what `busy` matches):
// up to `more` more times (7: 0.7 s in all), 25 × (attempt + 1) ms apart, while `alive` holds.
export async function busyRetry<T>(run: () => Promise<T>, alive: () => boolean = () => true, more = 7, busy: RegExp = BUSY): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await run();
    } catch (e) {
      if (attempt >= more || !busy.test(errorText(e)) || !alive()) throw e;
      await new Promise((r) => setTimeout(r, 25 * (attempt + 1)));
    }
  }
}

// A command the editor sends, as the host reads it.
export type PreparedCommand = DesignCommand;

export interface EditorApi {
  readonly call: Call;
  readonly location: Location;
  readonly designId: string;
  document(): DesignDocument | null;
  editable(): boolean;
  // Editable, saved, idle, nothing pending and no job open.
  usable(): boolean;
  selection(): string | null;
  select(id: string | null): void;
  // The width the screen holding `id` is edited at, when it has one.
  viewport(id: string | null): number | undefined;
  theme(): "light" | "dark";
  say(text: string): void;
  // A line kept in the status line beside the session's words until it is cleared.
  notice(text: string): void;
  // Opens the job's panel under the toolbar (one at a time); null closes it. `closing` answers
  // why the editor may not close now, or null; `awaited` answers the job's steps running now,
  // which closing waits for before it asks `closing`, or null when none runs.
  job(name: string | null, panel?: HTMLElement, closing?: () => string | null, awaited?: () => Promise<void> | null): void;
  jobName(): string | null;
  submitPrepared(command: PreparedCommand): Promise<void>;
  // Keeps the design as a checkpoint saved edit under `id`; answers the session's asset sources.
  captureAssetCheckpoint(id: string): Promise<string[]>;
  forgetAssetSource(id: string): void;
  // The saved edits that keep the version shown: the one protecting the session, then the
  // session's asset sources.
  savedEdits(): string[];
  // The phase and error the session shows once a command went.
  outcome(): { phase: string; error: string };
  redraw(): void;
}

// Where new objects go: the selected screen or container, else the selected object's parent,
// else the first screen.
export function newObjectParent(doc: DesignDocument, selection: string | null): string | null {
  const sel = selection ? doc.nodes[selection] : null;
  if (sel && ["screen", "container"].includes(sel.kind?.kind ?? "")) return selection;
  if (sel?.parent_id && doc.nodes[sel.parent_id]) return sel.parent_id;
  const first = Object.entries(doc.nodes).find(([, n]) => n.kind?.kind === "screen" && (n.parent_id ?? null) === null);
  return first ? first[0] : null;
}

// The screen an object is in (itself when it is one).
export function screenOf(doc: DesignDocument, id: string | null): string | null {
  let at = id;
  for (let i = 0; at && i < 128; i++) {
    const n = doc.nodes[at];
    if (!n) return null;
    if (n.kind?.kind === "screen") return at;
    at = n.parent_id ?? null;
  }
  return null;
}

// A job's panel: a titled group with its message line.
export function jobPanel(id: string, title: string, ...children: (Node | null)[]): { panel: HTMLElement; message: HTMLElement } {
  const message = h("p", { class: "design-job-message", id: `${id}-message`, role: "status" });
  const panel = h("section", { class: "design-job", id, "aria-label": title }, h("h4", null, title), ...children, message);
  return { panel, message };
}

const INTENT = "vok.design.intent:";

// A new design, node, command or saved-edit id: a random UUID version 4.
export function newDesignId(): string {
  if (typeof crypto?.randomUUID === "function") return crypto.randomUUID();
  if (typeof crypto?.getRandomValues !== "function") throw new Error("Secure design identities are unavailable");
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const x = [...b].map((v) => v.toString(16).padStart(2, "0")).join("");
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

type IntentKind = "create" | "enablement" | "export";
type IntentValue = Record<string, unknown>;

const INTENTS_MOST = 32;
const STORAGE_KEYS_MOST = 100_000;

const exactly = (v: unknown, members: string[]): v is IntentValue =>
  !!v && typeof v === "object" && !Array.isArray(v) && Object.keys(v).length === members.length && members.every((m) => Object.hasOwn(v, m));

// An intent's value has exactly the members of its kind, and its id is the value's own.
function validIntent(kind: IntentKind, id: string, v: unknown): boolean {
  if (kind === "create") return exactly(v, ["document_id", "name"]) && v.document_id === id && v.name === "Untitled";
  if (kind === "enablement")
    return (
      exactly(v, ["action_id", "enabled", "expected_owner", "expected_generation"]) &&
      v.action_id === id &&
      typeof v.enabled === "boolean"
    );
  if (!exactly(v, ["export_id", "inspection"]) || v.export_id !== id) return false;
  const i = v.inspection;
  return (
    exactly(i, ["document_id", "revision", "document_digest", "theme", "warnings"]) &&
    typeof i.document_id === "string" &&
    Number.isSafeInteger(i.revision) &&
    (i.revision as number) >= 0 &&
    typeof i.document_digest === "string" &&
    /^[0-9a-f]{64}$/.test(i.document_digest) &&
    (i.theme === "light" || i.theme === "dark") &&
    Array.isArray(i.warnings) &&
    i.warnings.length <= 100 &&
    i.warnings.every((w) => typeof w === "string" && w.length <= 1000)
  );
}

// The page-local recovery intents of one kind and place, kept under "vok.design.intent:": at
// most 32, each under its own id, read back when kept and checked when cleared, so that an
// action whose answer never came is offered again exactly as it was sent.
export function designIntents(location: Location, kind: IntentKind, storage: Storage = localStorage) {
  const usable =
    !!storage &&
    typeof storage.getItem === "function" &&
    typeof storage.setItem === "function" &&
    typeof storage.removeItem === "function" &&
    typeof storage.key === "function" &&
    typeof storage.length === "number";
  const ready = () => {
    if (!usable) throw new Error("Design recovery storage is unavailable");
    if (storage.length > STORAGE_KEYS_MOST) throw new Error("Design recovery storage exceeds its limit");
  };
  const prefix = `${INTENT}${JSON.stringify([location.runtime, location.project, kind])}:`;
  const read = (id: string): { found: boolean; value: unknown } => {
    const text = storage.getItem(prefix + id);
    if (text === null) return { found: false, value: null };
    try {
      return { found: true, value: JSON.parse(text) };
    } catch {
      throw new Error("Invalid design recovery action");
    }
  };
  const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
  return {
    // The intents of this kind and place, sorted by id; a damaged one is said, not skipped.
    list(): { id: string; value: IntentValue }[] {
      ready();
      const out: { id: string; value: IntentValue }[] = [];
      for (let i = 0; i < storage.length; i++) {
        const key = storage.key(i);
        if (!key?.startsWith(prefix)) continue;
        const id = key.slice(prefix.length);
        const { value } = read(id);
        if (!validIntent(kind, id, value)) throw new Error("Invalid design recovery action");
        out.push({ id, value: value as IntentValue });
      }
      if (out.length > INTENTS_MOST) throw new Error("Too many unresolved design actions");
      return out.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    },
    retain(id: string, value: IntentValue): void {
      if (!validIntent(kind, id, value)) throw new Error("Invalid design recovery action");
      const kept = this.list();
      const held = kept.find((i) => i.id === id);
      if (held) {
        if (!same(held.value, value)) throw new Error("Design action identity was already used");
        return;
      }
      if (kept.length >= INTENTS_MOST) throw new Error("Too many unresolved design actions");
      const text = JSON.stringify(value);
      try {
        storage.setItem(prefix + id, text);
      } catch {
        throw new Error("Design action could not be retained");
      }
      if (storage.getItem(prefix + id) !== text) throw new Error("Design action could not be retained");
    },
    // Clears the intent; `expected`, when given, is the value it must still hold.
    remove(id: string, expected?: IntentValue): void {
      ready();
      const { found, value } = read(id);
      if (!found) return;
      if (expected !== undefined && !same(value, expected)) throw new Error("Design action identity changed");
      storage.removeItem(prefix + id);
      if (storage.getItem(prefix + id) !== null) throw new Error("Design action could not be cleared");
    },
  };
}

export const HEX64 = /^[0-9a-f]{64}$/;
export const ID = /^[A-Za-z0-9_-]{1,128}$/;

// The design a turn's feed event asks to show beside the chat: the id of a presentation of the
// view "design" at the locator "design:{id}" (whatever the id, which the editor checks), else
// null.
export function presentedDesign(event: unknown): string | null {
  const body = isRecord(event) ? event.event : undefined;
  if (!isRecord(body) || body.type !== "present" || !isRecord(body.directive)) return null;
  const { view, locator } = body.directive;
  if (view !== "design" || typeof locator !== "string") return null;
  if (locator.startsWith("design:")) return locator.slice("design:".length);
  // A bare identity too: a new design's own next step ("next_action" of design.create) presents
  // it so, and an agent following that step would otherwise open nothing.
  return locator !== "" && !locator.includes(":") ? locator : null;
}

export async function sha256Hex(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export function base64Of(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// Standard Base64 decoded, or null when it is not; `most` bounds the bytes before decoding.
export function bytesOf(data: unknown, most: number): Uint8Array<ArrayBuffer> | null {
  if (typeof data !== "string" || data.length > Math.ceil(most / 3) * 4 || !/^[A-Za-z0-9+/]*={0,2}$/.test(data) || data.length % 4 !== 0) return null;
  try {
    const text = atob(data);
    const out = new Uint8Array(new ArrayBuffer(text.length));
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

// Saves bytes under a name, as the browser downloads a file.
export function download(bytes: Uint8Array<ArrayBuffer>, name: string, type = "application/zip"): void {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = h("a", { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// ---- the saved-edit store ----

const whole = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;
const WHOLE_LIMIT = 24 * 1024 * 1024;
const DRAFT_LIMIT = 128 * 1024 * 1024;
const CHUNK = 1024 * 1024;

// A saved edit as the host keeps it: the page's own record (its project, document, command,
// versions and asset sources), each member checked where it is read.
export type SavedEdit = Record<string, unknown>;

// Whether a saved edit names `location`'s project as its own.
export function ofProject(draft: SavedEdit, location: Location): boolean {
  const owner = draft.location;
  return isRecord(owner) && owner.runtime === location.runtime && owner.project === location.project;
}

// Keeps a saved edit on the host: whole up to 24 MiB, above that as an upload in 1 MiB chunks
// whose every receipt must echo the id (and the chunk's index).
export async function retainDraft(call: Call, location: Location, id: string, draft: SavedEdit, alive: () => boolean = () => true): Promise<void> {
  if (!ID.test(id)) throw new Error("Invalid saved edit identity");
  if (!ofProject(draft, location)) throw new Error("Saved edit belongs to another project");
  const bytes = new TextEncoder().encode(JSON.stringify(draft));
  if (bytes.length > DRAFT_LIMIT) throw new Error("Saved edit exceeds its size limit");
  const host = <N extends string>(name: N, params: unknown) => busyRetry(() => projectCall(call, location, name, params), alive);
  if (bytes.length <= WHOLE_LIMIT) {
    const kept = await host("reduzuv.design_draft_save", { draft_id: id, draft });
    if (kept?.draft_id !== id) throw new Error("Saved edit acknowledgement could not be verified");
    return;
  }
  const sha256 = await sha256Hex(bytes);
  const documentId = isRecord(draft.document) ? draft.document.document_id : undefined;
  const begun = await host("reduzuv.design_draft_upload_begin", {
    draft_id: id,
    document_id: documentId ?? "",
    bytes: bytes.length,
    sha256,
  });
  if (begun?.draft_id !== id || !["uploading", "finishing", "ready"].includes(begun.status)) throw new Error("Saved edit upload could not be verified");
  if (begun.status === "uploading") {
    for (let index = 0; index * CHUNK < bytes.length; index++) {
      const receipt = await host("reduzuv.design_draft_upload_chunk", { draft_id: id, index, data: base64Of(bytes.subarray(index * CHUNK, (index + 1) * CHUNK)) });
      if (receipt?.draft_id !== id || receipt.index !== index) throw new Error("Saved edit chunk could not be verified");
    }
  }
  const finished = await host("reduzuv.design_draft_upload_finish", { draft_id: id });
  if (finished?.draft_id !== id) throw new Error("Saved edit upload could not be verified");
}

const ASSET_MOST = 20 * 1024 * 1024;

// A file a saved edit keeps, by its relative path inside the saved edit, its digest and size.
export function validAssetPath(path: unknown): path is string {
  if (typeof path !== "string" || path.length === 0 || path.length > 240 || /[\\:\0]/.test(path)) return false;
  return path.split("/").every((part) => part !== "" && part !== "." && part !== "..");
}

// Reads one image or font file a saved edit keeps ("reduzuv.design_draft_asset"), proven by
// its size and SHA-256 digest.
export async function draftAsset(call: Call, location: Location, draftId: string, asset: { path: string; digest: string; byteCount: number }): Promise<Uint8Array<ArrayBuffer>> {
  if (!ID.test(draftId)) throw new Error("Invalid saved edit identity");
  const { path, digest, byteCount } = asset;
  if (!validAssetPath(path) || typeof digest !== "string" || !HEX64.test(digest) || !whole(byteCount) || byteCount > ASSET_MOST) throw new Error("Invalid saved asset");
  const answer = await busyRetry(() => projectCall(call, location, "reduzuv.design_draft_asset", { draft_id: draftId, path, digest }));
  // Arrives unchecked: its text is checked as it is read.
  const bytes = bytesOf(answer?.data, byteCount);
  if (!bytes) throw new Error("Saved asset is invalid");
  if (bytes.length !== byteCount) throw new Error("Saved asset size changed");
  if ((await sha256Hex(bytes)) !== digest) throw new Error("Saved asset digest changed");
  return bytes;
}

// The assets a recovery record holds, each as its id and digest: every version's document
// assets and those its command sets.
export function recordAssets(record: SavedEdit): Set<string> {
  const held = new Set<string>();
  const add = (id: string, a: unknown) => held.add(`${id}\n${(isRecord(a) ? a.digest : undefined) ?? ""}`);
  const fromDocument = (d: unknown) => {
    const assets = isRecord(d) ? d.assets : undefined;
    if (isRecord(assets)) for (const [id, a] of Object.entries(assets)) add(id, a);
  };
  fromDocument(record.document);
  for (const v of [record.remote, ...(Array.isArray(record.alternates) ? record.alternates : [])]) fromDocument(isRecord(v) ? v.document : undefined);
  for (const c of [record.command, record.history_command]) {
    const ops = isRecord(c) ? c.operations : undefined;
    if (Array.isArray(ops)) for (const op of ops) if (op?.kind === "set_asset" && typeof op.id === "string") add(op.id, op.asset);
  }
  return held;
}

// The saved edits opened here, each with the store (runtime, project and id) it came from.
const openedFrom = new WeakMap<object, { runtime: string; project: string; id: string }>();

// The store a saved edit was opened from by `openDraft`, if it was.
export function draftOrigin(draft: SavedEdit): { runtime: string; project: string; id: string } | undefined {
  return openedFrom.get(draft);
}

// `value` and everything it holds frozen.
function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const member of Object.values(value)) deepFreeze(member);
  }
  return value;
}

// Opens a saved edit of this project, frozen deeply; only one opened here can name sources of
// its assets.
export async function openDraft(call: Call, location: Location, id: string): Promise<SavedEdit> {
  if (!ID.test(id)) throw new Error("Invalid saved edit identity");
  const answer = await projectCall(call, location, "reduzuv.design_draft_open", { draft_id: id });
  const draft = answer?.draft;
  if (!isRecord(draft)) throw new Error("Saved edit could not be verified");
  if (!ofProject(draft, location)) throw new Error("Saved edit belongs to another project");
  openedFrom.set(draft, { runtime: location.runtime, project: location.project, id });
  return deepFreeze(draft);
}
