// What the design editor lends the jobs that run beside its edits (a markup import, an export,
// an inserted image): the design as acknowledged, the selection, the status line, the one job
// slot (while a job is open no other control acts) and the session's prepared commands. Also
// what Studio's modules share without loading the editor: new ids, the page-local recovery
// intents, digests, Base64 and the calls tried again while the project is busy.
import { h } from "./dom.js";
import { errorText, type Location } from "./extension.js";
import type { DesignDocument } from "./design-canvas.js";

export type Call = (method: string, params?: unknown) => Promise<unknown>;

// A design call's refusal while another change of the project is being written.
export const BUSY = /^(Record write rejected: )?Project is busy/;

// A host call tried again while the project is busy: up to `more` more times (7: 0.7 s in all),
// 25 × (attempt + 1) ms apart, while `alive` holds.
export async function busyRetry<T>(run: () => Promise<T>, alive: () => boolean = () => true, more = 7): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await run();
    } catch (e) {
      if (attempt >= more || !BUSY.test(errorText(e)) || !alive()) throw e;
      await new Promise((r) => setTimeout(r, 25 * (attempt + 1)));
    }
  }
}

export interface PreparedCommand {
  command_id: string;
  document_id: string;
  base_revision: number;
  operations: unknown[];
}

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
  theme(): "light" | "dark";
  say(text: string): void;
  // A line kept in the status line beside the session's words until it is cleared.
  notice(text: string): void;
  // Opens the job's panel under the toolbar (one at a time); null closes it. `closing` answers
  // why the editor may not close now, or null.
  job(name: string | null, panel?: HTMLElement, closing?: () => string | null): void;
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

// The page-local recovery intents of one kind and place, kept under "vok.design.intent:".
export function designIntents(location: Location, kind: "create" | "enablement" | "export", storage: Storage = localStorage) {
  const prefix = `${INTENT}${JSON.stringify([location.runtime, location.project, kind])}:`;
  return {
    list(): { id: string; value: Record<string, unknown> }[] {
      const out: { id: string; value: Record<string, unknown> }[] = [];
      for (let i = 0; i < storage.length; i++) {
        const key = storage.key(i);
        if (!key?.startsWith(prefix)) continue;
        try {
          const value = JSON.parse(storage.getItem(key) ?? "null");
          if (value && typeof value === "object") out.push({ id: key.slice(prefix.length), value });
        } catch {
          // A damaged entry is no intent.
        }
      }
      return out;
    },
    retain(id: string, value: Record<string, unknown>): void {
      if (!this.list().some((i) => i.id === id) && this.list().length >= 32) throw new Error("Too many saved design actions");
      storage.setItem(prefix + id, JSON.stringify(value));
    },
    remove(id: string): void {
      storage.removeItem(prefix + id);
    },
  };
}

export const HEX64 = /^[0-9a-f]{64}$/;
export const ID = /^[A-Za-z0-9_-]{1,128}$/;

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
