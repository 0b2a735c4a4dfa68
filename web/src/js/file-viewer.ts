// The project's files in the side pane ("Files"): the folders and files of the shown chat's
// project ("files", which also makes the chat watch every file of the project) and the viewer
// of one file ("file_read"): a workbook's sheets, a document's blocks, text, and a PDF or a
// picture from its bytes ("file_media"). The viewer reads its file again when the runtime
// says the file changed ("files_changed") and, when a turn ends, when the file's probe
// ("file_probe") shows it was touched (an agent's changes send no notice of their own). Files
// from this device are added to the project ("upload_parts", then "upload_add"), and a folder
// becomes a new project ("upload_project_parts", then "upload_project_finish"); a failed
// upload is cancelled. Below a shown file, the copies the chat's recent turns kept of it
// before an agent's change, each put back with "file_restore" (file-undo.ts). This module and
// its style sheet are loaded when the view first opens.
import { h, clear } from "./dom.js";
import { FileUndo, keptCopies } from "./file-undo.js";
import { sheetTable, type PageSheet } from "./sheet.js";
import { documentView, type PageBlock } from "./document.js";
import { renderMarkdown } from "./md.js";
import { counted, jsonBytes, sizeText } from "./format.js";
import { designFileName } from "./design-file.js";
import { errorText, projectCall } from "./extension.js";
import { callRow, resource, type FileEntry, type FileListing, type KindInputs, type Kinds, type TranscriptTurn } from "./wire.js";
import { sendFiles, uploadId, pickedFolder, type Outgoing, type Piece } from "./upload.js";
export type { FilePage } from "./records.js";
import type { FilePage } from "./records.js";
import { fileViewerFor, type FileViewer } from "./viewers.js";
import { checkedConfirm, checkedRead } from "./file-view-checks.js";
import { registerPageViewers } from "./page-viewers.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// What "upload_project_finish" answers: the project made of the upload.
export type { UploadedProject } from "./wire.js";

export interface Location {
  runtime: string;
  project: string;
  session: string;
}

// A folder's listing, as the runtime answers "files": its folder, its entries, and how many
// more it holds; a file's size and change marker, as the runtime answers "file_probe".
export type { FileEntry, FileListing, FileProbe } from "./wire.js";

// A file's bytes for the media views, as the runtime answers "file_media" (and a tool call's
// picture, "picture": its media type and Base64 bytes).
export interface FileMedia {
  media_type: string;
  data: string;
}

// What "file_snapshot_open" answers: the request a large file's view is made under; what
// "file_snapshot_status" answers: the copy being made ("state" its phase, with the bytes copied
// of its size), refused (with why), or ready: the copy to read in chunks, as the spatial viewers
// take it; and one chunk of the view ("file_snapshot_chunk"), as base64. The paths an upload put
// into the project, as the runtime answers "upload_add".
export type { SnapshotChunk, SnapshotOpening, SnapshotReady, SnapshotRefused, SnapshotRequest, UploadAdded } from "./wire.js";

function bytesOf(base64: string): Uint8Array<ArrayBuffer> {
  const text = atob(base64);
  const out = new Uint8Array(new ArrayBuffer(text.length));
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

// How many of the chat's newest turns the view looks through for kept copies of a file.
const RECENT_TURNS = 30;

let styled = false;
function loadStyles(): void {
  if (styled) return;
  styled = true;
  document.head.append(h("link", { rel: "stylesheet", href: "files.css" }));
}

// A design's file as Studio keeps it in the project folder.
const DESIGN_FILE = /^[0-9a-f]{64}\.vokdesign\.json$/;

export class FilesView {
  readonly element: HTMLElement;
  private readonly bar: HTMLElement;
  private readonly body: HTMLElement;
  private location: Location | null = null;
  private folder = "";
  private shown: string | null = null;
  private change: string | null = null;
  private sheet = 0;
  private url: string | null = null;
  private spatialClose: (() => void) | null = null;
  private generation = 0;
  private readonly undo: FileUndo;

  constructor(
    private readonly call: Call,
    // Opens the project an uploaded folder became.
    private readonly opened: (project: string) => Promise<void> = async () => undefined,
    // Opens a design in Studio.
    private readonly openDesign: ((id: string) => void) | null = null
  ) {
    loadStyles();
    registerPageViewers();
    this.bar = h("div", { class: "files-bar" });
    this.body = h("div", { class: "files-body" });
    this.undo = new FileUndo(call, (path) => {
      if (this.shown === path) void this.show(path);
    });
    this.element = h("section", { class: "files", "aria-label": "Files" }, this.bar, this.undo.element, this.body);
  }

  // The shown file's path, or null while a folder is listed.
  get file(): string | null {
    return this.shown;
  }

  // A resource operation on the file at `path` (the folder for the listing and uploads), its
  // answer typed by the kind's row; answers arrive unchecked, as a row's do.
  private op<K extends keyof Kinds>(kind: K, path: string, input: KindInputs[K] | null = null): Promise<Kinds[K]> {
    const location = this.location;
    if (!location) return Promise.reject(new Error("Open a chat to see its project's files."));
    return resource(this.call, { location, kind: "file", id: path }, kind, input);
  }

  async open(location: Location | null): Promise<void> {
    const moved = !this.location || !location || this.location.project !== location.project;
    this.location = location;
    if (moved) {
      this.shown = null;
      this.folder = "";
    }
    if (this.shown) await this.show(this.shown);
    else await this.list(this.folder);
  }

  async list(folder: string): Promise<void> {
    const mine = ++this.generation;
    this.shown = null;
    this.folder = folder;
    this.release();
    this.undo.show(this.location, [], "");
    if (!this.location) return this.note("Open a chat to see its project's files.");
    let answer: FileListing;
    try {
      answer = await this.op("files", "", { path: folder });
    } catch (e) {
      if (mine === this.generation) this.note(e instanceof Error ? e.message : String(e));
      return;
    }
    if (mine !== this.generation) return;
    this.drawBar(
      folder
        ? [this.crumb("Files", ""), ...this.crumbs(folder)]
        : [h("span", { class: "files-here" }, "Files"), ...this.uploadButtons()]
    );
    clear(this.body);
    if (answer.entries.length === 0) {
      this.body.append(h("p", { class: "pane-note" }, folder ? "This folder is empty." : "No files in this project yet."));
      return;
    }
    const designs = await this.designsOf(answer.entries);
    if (mine !== this.generation) return;
    const list = h("ul", { class: "files-list", id: "files-list" });
    for (const e of answer.entries) {
      // A design's file, named by digests, is listed by the design's name and opens in Studio.
      const design = e.dir ? undefined : designs.get(e.path);
      const open = design && this.openDesign ? () => this.openDesign?.(design.id) : () => void (e.dir ? this.list(e.path) : this.show(e.path));
      const button = h(
        "button",
        { type: "button", class: `files-entry${e.dir ? " dir" : ""}`, "data-path": e.path, title: design ? e.path : null, onclick: open },
        h("span", { class: "files-name" }, e.dir ? `${e.name}/` : (design?.name ?? e.name)),
        h("span", { class: "files-meta" }, e.dir ? "folder" : `${design ? "design" : (e.kind ?? "file")} · ${sizeText(e.size)}`)
      );
      list.append(h("li", null, button));
    }
    this.body.append(list);
    if (answer.more > 0) this.body.append(h("p", { class: "pane-note" }, `${answer.more} more not shown.`));
  }

  // The designs whose files `entries` holds, by path: asked of Studio only when a design's
  // file is listed; none when Studio cannot say.
  private async designsOf(entries: FileEntry[]): Promise<Map<string, { id: string; name: string }>> {
    const out = new Map<string, { id: string; name: string }>();
    const location = this.location;
    if (!location || !entries.some((e) => !e.dir && DESIGN_FILE.test(e.name))) return out;
    try {
      const listed = (await projectCall(this.call, location, "reduzuv.design_list", {})) as { designs?: { document_id?: unknown; name?: unknown }[] } | null;
      for (const d of listed?.designs ?? []) {
        if (typeof d.document_id !== "string" || typeof d.name !== "string") continue;
        const file = await designFileName(location.project, d.document_id);
        for (const e of entries) if (!e.dir && e.name === file) out.set(e.path, { id: d.document_id, name: d.name.trim() || "Untitled design" });
      }
    } catch {
      // Studio off or unavailable: the files keep their own names.
    }
    return out;
  }

  async show(path: string): Promise<void> {
    const mine = ++this.generation;
    this.shown = path;
    let page: FilePage;
    try {
      page = await this.op("file_read", path);
      const probe = await this.op("file_probe", path);
      if (mine !== this.generation) return;
      this.change = probe.change;
    } catch (e) {
      if (mine === this.generation) this.note(e instanceof Error ? e.message : String(e));
      return;
    }
    const viewer = fileViewerFor(page.kind);
    if (viewer) return this.showSpatial(page, viewer, mine);
    const content = await this.draw(page).catch((e: unknown) => h("p", { class: "pane-note" }, e instanceof Error ? e.message : String(e)));
    if (mine !== this.generation) return;
    this.drawFileBar(page);
    clear(this.body);
    this.body.append(content);
    await this.showCopies(page.path, mine);
  }

  private drawFileBar(page: FilePage): void {
    const slash = page.path.lastIndexOf("/");
    const parent = slash < 0 ? "" : page.path.slice(0, slash);
    this.drawBar([
      h("button", { type: "button", class: "files-back", onclick: () => void this.list(parent) }, "← Files"),
      h("span", { class: "files-here", id: "files-shown" }, page.name ?? page.path),
      h("span", { class: "files-meta" }, `${page.kind ?? "file"} · ${sizeText(page.size)}`),
    ]);
  }

  // A map or 3D model: the new view is made beside the one shown (hidden until it is ready), so
  // a file opened again after a change replaces its old view only once the new one can be seen.
  private async showSpatial(page: FilePage, viewer: FileViewer, mine: number): Promise<void> {
    const before = this.spatialClose;
    this.spatialClose = null;
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
    const next = h("div", { class: `file-view kind-${page.kind}`, "data-version": page.version ?? "" });
    if (before) next.classList.add("file-model-next");
    else {
      this.drawFileBar(page);
      clear(this.body);
    }
    this.body.append(next);
    await this.spatial(page, viewer, next, mine);
    if (mine !== this.generation) {
      before?.();
      return;
    }
    before?.();
    this.drawFileBar(page);
    for (const child of [...this.body.children]) if (child !== next) child.remove();
    next.classList.remove("file-model-next");
    await this.showCopies(page.path, mine);
  }

  // The copies of the shown file the chat's recent turns kept before they changed it.
  private async showCopies(path: string, mine: number): Promise<void> {
    const location = this.location;
    if (!location) return;
    let turns: TranscriptTurn[] = [];
    try {
      turns = (await callRow(this.call, "transcript", { session: location.session, limit: RECENT_TURNS })) ?? [];
    } catch {
      // Without the turns there is nothing to offer; the file is shown all the same.
    }
    if (mine !== this.generation) return;
    this.undo.show(location, keptCopies(Array.isArray(turns) ? turns : [], path), path);
  }

  // The runtime says files changed: the shown file or folder is read again.
  onFilesChanged(session: unknown, paths: unknown): void {
    if (!this.location || session !== this.location.session) return;
    const changed = Array.isArray(paths) ? paths : [];
    if (this.shown !== null) {
      if (changed.includes(this.shown)) void this.show(this.shown);
    } else {
      void this.list(this.folder);
    }
  }

  // A turn ended: the shown file is read again when it was touched meanwhile.
  async turnEnded(): Promise<void> {
    const path = this.shown;
    if (path === null) return;
    try {
      const probe = await this.op("file_probe", path);
      if (this.shown === path && probe.change !== this.change) await this.show(path);
    } catch {
      // A file that went away shows its error on the next look.
    }
  }

  private async draw(page: FilePage): Promise<HTMLElement> {
    this.release();
    const view = h("div", { class: `file-view kind-${page.kind ?? "none"}`, "data-version": page.version ?? "" });
    if (page.sheets) {
      const sheets = page.sheets;
      if (this.sheet >= sheets.length) this.sheet = 0;
      if (sheets.length > 1) {
        const tabs = h("div", { class: "sheet-tabs", role: "tablist" });
        sheets.forEach((s, i) => {
          tabs.append(
            h(
              "button",
              { type: "button", role: "tab", class: "sheet-tab", "aria-selected": i === this.sheet ? "true" : "false", onclick: () => {
                this.sheet = i;
                void this.show(page.path);
              } },
              s.name
            )
          );
        });
        view.append(tabs);
      }
      const first = sheets[this.sheet];
      if (first) view.append(sheetTable(first));
    } else if (page.blocks) {
      view.append(documentView(page.blocks));
    } else if (page.kind === "pdf" || page.kind === "image") {
      const media = await this.op("file_media", page.path);
      this.url = URL.createObjectURL(new Blob([bytesOf(media.data)], { type: media.media_type }));
      view.append(
        page.kind === "pdf"
          ? h("iframe", { class: "file-pdf", src: this.url, title: page.name ?? page.path, "data-media": media.media_type })
          : h("img", { class: "file-image", src: this.url, alt: page.name ?? page.path })
      );
    } else if (typeof page.text === "string") {
      if (page.kind === "markdown") view.append(h("div", { class: "file-markdown" }, renderMarkdown(page.text)));
      else view.append(h("pre", { class: "file-text" }, page.text));
    } else {
      view.append(h("p", { class: "pane-note" }, page.why ? `Not shown here: ${page.why}.` : "This file is not shown here."));
    }
    return view;
  }

  private crumb(label: string, folder: string): HTMLElement {
    return h("button", { type: "button", class: "files-crumb", onclick: () => void this.list(folder) }, label);
  }

  private crumbs(folder: string): HTMLElement[] {
    const parts = folder.split("/");
    return parts.map((name, i) =>
      i === parts.length - 1 ? h("span", { class: "files-here" }, name) : this.crumb(name, parts.slice(0, i + 1).join("/"))
    );
  }

  // "Add files" into the project, and "New project from a folder".
  private uploadButtons(): HTMLElement[] {
    const files = h("input", { type: "file", multiple: true, hidden: true, id: "files-add-input" }) as HTMLInputElement;
    files.addEventListener("change", () => {
      const picked = Array.from(files.files ?? [], (f): Outgoing => ({ path: f.name, blob: f }));
      if (picked.length > 0) void this.addFiles(picked);
    });
    const folder = h("input", { type: "file", hidden: true, id: "files-folder-input" }) as HTMLInputElement;
    folder.webkitdirectory = true;
    folder.addEventListener("change", () => {
      if (folder.files && folder.files.length > 0) void this.newProject(pickedFolder(folder.files));
    });
    return [
      h("button", { type: "button", class: "files-crumb", id: "files-add", onclick: () => files.click() }, "Add files"),
      h("button", { type: "button", class: "files-crumb", id: "files-new-project", onclick: () => folder.click() }, "New project from a folder"),
      files,
      folder,
      h("span", { class: "files-meta", id: "files-upload-status", role: "status" }, this.statusText),
    ];
  }

  // The last upload's word stays when the bar is drawn again (a listing after a change).
  private statusText = "";
  private uploadStatus(text: string): void {
    this.statusText = text;
    const status = this.bar.querySelector("#files-upload-status");
    if (status) status.textContent = text;
  }

  private progress = (sent: number, total: number): void => {
    this.uploadStatus(`Sending ${sizeText(sent)} of ${sizeText(total)}…`);
  };

  // Sends `files` under a new id with `send`, then `done`; cancels the upload when a step
  // fails, so nothing of it stays.
  private async upload(
    files: Outgoing[],
    send: (id: string, pieces: Piece[]) => Promise<unknown>,
    done: (id: string) => Promise<void>,
    cancel: (id: string) => Promise<unknown>
  ): Promise<void> {
    const id = uploadId();
    try {
      await sendFiles(files, async (pieces) => void (await send(id, pieces)), this.progress);
      await done(id);
    } catch (e) {
      await cancel(id).catch(() => undefined);
      this.uploadStatus(`The upload stopped: ${e instanceof Error ? e.message : String(e)}`);
    }
  }

  private async addFiles(files: Outgoing[]): Promise<void> {
    if (!this.location) return;
    await this.upload(
      files,
      (upload, parts) => this.op("upload_parts", "", { upload, parts }),
      async (upload) => {
        const answer = await this.op("upload_add", "", { upload });
        await this.list(this.folder);
        this.uploadStatus(`Added ${answer.added.join(", ")}`);
      },
      (upload) => this.op("upload_cancel", "", { upload })
    );
  }

  private async newProject(picked: { name: string; files: Outgoing[] }): Promise<void> {
    await this.upload(
      picked.files,
      (upload, parts) => callRow(this.call, "upload_project_parts", { upload, parts }),
      async (upload) => {
        this.uploadStatus(`Making the project ${picked.name}…`);
        const project = await callRow(this.call, "upload_project_finish", { upload, name: picked.name });
        await this.opened(project.id);
        // The sending is over: the bar says what it made, not the last piece's progress.
        this.uploadStatus(`Made the project ${picked.name} from the folder (${counted(picked.files.length, "file")})`);
      },
      (upload) => callRow(this.call, "upload_project_cancel", { upload })
    );
  }

  private drawBar(children: HTMLElement[]): void {
    clear(this.bar);
    this.bar.append(...children);
  }

  private note(text: string): void {
    this.undo.show(this.location, [], "");
    this.drawBar([h("button", { type: "button", class: "files-back", onclick: () => void this.list("") }, "← Files")]);
    clear(this.body);
    this.body.append(h("p", { class: "pane-note" }, text));
  }

  // The map or model view of a file in `into`, or its failure's message in its place. Its picks
  // become the chat's focus on the file (at most 2 KiB of selection); an IFC model is opened only
  // once the person says so.
  private async spatial(page: FilePage, viewer: FileViewer, into: HTMLElement, mine: number): Promise<void> {
    const box = h("div", { class: "file-model" });
    into.append(box);
    const abort = new AbortController();
    let snapshot: string | null = null;
    const close = () => {
      abort.abort();
      if (snapshot) void this.op("file_snapshot_close", page.path, { snapshot }).catch(() => undefined);
      snapshot = null;
    };
    this.spatialClose = close;
    const note = h("p", { class: "pane-note file-model-note", role: "status" });
    const location = this.location;
    const setFocus = (selection: unknown) => {
      note.textContent = "";
      try {
        if (jsonBytes(selection) > 2048) throw new Error("Selection exceeds 2 KiB");
      } catch (e) {
        note.textContent = errorText(e);
        return;
      }
      if (!location) return;
      const focus = { surface: { kind_tag: page.kind, title: page.name ?? page.path, path: page.path }, selection };
      void resource(this.call, { location, kind: "project", id: location.project }, "focus", { focus }).catch((e: unknown) => {
        note.textContent = e instanceof Error ? e.message : String(e);
      });
    };
    // Asks beside Cancel, above whatever is shown now; nothing is remembered.
    const confirm = (label: string) =>
      new Promise<void>((resolve, reject) => {
        const ask = h("div", { class: "file-confirm", role: "group", "aria-label": label });
        const done = (yes: boolean) => {
          ask.remove();
          abort.signal.removeEventListener("abort", gone);
          if (yes) resolve();
          else reject(new Error("Opening cancelled"));
        };
        const gone = () => done(false);
        abort.signal.addEventListener("abort", gone, { once: true });
        const open = h("button", { type: "button", class: "file-confirm-open", onclick: () => done(true) }, label);
        ask.append(open, h("button", { type: "button", class: "file-confirm-cancel", onclick: () => done(false) }, "Cancel"));
        this.body.prepend(ask);
        open.focus();
      });
    try {
      const opened = await this.op("file_snapshot_open", page.path);
      let status: Kinds["file_snapshot_status"] | null = null;
      // Every 100 ms until it is ready or refused, giving up after 30 s.
      for (let i = 0; i < 300; i++) {
        status = await this.op("file_snapshot_status", page.path, { request: opened.request });
        if (status.state === "ready" || status.state === "refused") break;
        await new Promise((r) => setTimeout(r, 100));
      }
      if (!status || status.state !== "ready" || !("snapshot" in status)) throw new Error(status && "why" in status ? status.why : "This file could not be opened");
      const ready = status;
      snapshot = ready.snapshot;
      const file = { kind: ready.kind, format: ready.format, size: ready.size, chunk_size: ready.chunk_size, path: page.path };
      const view = await viewer.render(box, file, {
        signal: abort.signal,
        // Each chunk must be the one asked for, of the view being opened.
        read: checkedRead(async (offset: number) => {
          const asked = snapshot;
          const chunk = await this.op("file_snapshot_chunk", page.path, { snapshot: asked ?? undefined, offset });
          if (asked === null || chunk.snapshot !== asked || chunk.offset !== offset) throw new Error("File view changed while opening");
          return bytesOf(chunk.data);
        }),
        confirm: checkedConfirm(confirm),
        cancel: close,
        setFocus,
        changed: () => {
          if (this.shown === page.path) void this.show(page.path);
        },
      });
      if (mine !== this.generation || abort.signal.aborted) {
        view.dispose();
        close();
        return;
      }
      this.spatialClose = () => {
        view.dispose();
        close();
      };
      box.append(note);
    } catch (e) {
      box.append(h("p", { class: "pane-note file-model-error" }, errorText(e)));
    }
  }

  private release(): void {
    this.spatialClose?.();
    this.spatialClose = null;
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
  }
}
