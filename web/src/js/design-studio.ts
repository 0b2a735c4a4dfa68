// Design Studio in the side pane ("Studio"), loaded with its style sheet when it first opens:
// the project's designs ("reduzuv.design_status", "reduzuv.design_list"), a new one made under
// an id kept first as a recovery intent ("reduzuv.design_create", confirmed by
// "reduzuv.design_open" when the call failed), and the editor of one design (`DesignEditor`).
// Every edit is kept on the host as a saved edit before it is sent ("reduzuv.design_draft_save",
// then "reduzuv.design_command" or "reduzuv.design_history", then "reduzuv.design_draft_remove"),
// so a reload finds the unsent edit ("Open edit {n}") and sends it again unchanged.
import { h, clear } from "./dom.js";
import { isRecord } from "./checked.js";
import { projectCall, errorText, type Location } from "./extension.js";
import { BUNDLED_FONTS, canvasColor, fixedValue, canvasDocument, drawDesign, drawGuides, snapPosition, type DesignDocument, type DesignNode, type Guides } from "./design-canvas.js";
import { openPaint } from "./design-paint.js";
import type { DesignStyle } from "./wire.js";
import { mountDesignReview, type ReviewDetail } from "./design-review.js";
import {
  BUSY,
  busyRetry,
  designIntents,
  draftAsset,
  draftOrigin,
  newDesignId,
  ofProject,
  openDraft,
  recordAssets,
  retainDraft,
  validAssetPath,
  type EditorApi,
  type PreparedCommand,
  type SavedEdit,
} from "./design-jobs.js";
import { importTools, openImport } from "./design-import.js";
import { exportTools } from "./design-export.js";
import { DesignImages, imageTools, insertImage, resumeStagedImage } from "./design-images.js";
import { createDesign, creationWaits, fillDesigns, readStatus, reloadDesignSections } from "./design-gallery.js";
import { EditTools } from "./design-edit.js";
import { DesignOutline } from "./design-outline.js";
import * as cmd from "./design-commands.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;
type Listen = (name: string, listener: (event: unknown) => void) => () => void;

export { BUNDLED_FONTS, busyRetry, mountDesignReview, designIntents, newDesignId, draftAsset, openDraft, validAssetPath };
export type { ReviewDetail };

const ID = /^[A-Za-z0-9_-]{1,128}$/;
const HEX64 = /^[0-9a-f]{64}$/;

const whole = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;

interface Command {
  command_id: string;
  document_id: string;
  base_revision: number;
  operations?: unknown[];
  target_id?: string;
  direction?: "undo" | "redo";
}

export interface Version {
  document: DesignDocument;
  editable: boolean;
  undo: string | null;
  redo: string | null;
}

const sameDocument = (a: DesignDocument | null | undefined, b: DesignDocument | null | undefined) => !!a && !!b && JSON.stringify(a) === JSON.stringify(b);

export interface SessionState {
  document: DesignDocument | null;
  editable: boolean;
  phase: "opening" | "saved" | "saving" | "read-only" | "error" | "conflict" | "unavailable";
  error: string;
  pending: Command | null;
  // The newer version the host holds, during a conflict.
  remote: Version | null;
  // Up to 4 other versions seen during a conflict.
  alternates: Version[];
  // The saved-edit id "Keep versions" keeps this conflict under, one per conflict.
  conflictDraft: string | null;
  // Up to 7 saved edits that hold assets this session may still need.
  assetCheckpoints: string[];
  recoveryJournal: string | null;
  journalWarning: string;
  undo: string | null;
  redo: string | null;
}

function isDocument(v: unknown, id: string): v is DesignDocument {
  return isRecord(v) && v.document_id === id && whole(v.revision) && typeof v.nodes === "object" && v.nodes !== null;
}

// A saved edit's command of the design `id`, as far as a restore reads it.
function isCommand(v: unknown, id: string): v is Command {
  return isRecord(v) && v.document_id === id && typeof v.command_id === "string" && ID.test(v.command_id) && typeof v.base_revision === "number";
}

const targetOf = (v: unknown): string | null => (typeof v === "string" && ID.test(v) ? v : null);

// One editing session of one design: the acknowledged document from the host, one command at a
// time, each protected by a saved edit on the host until its receipt came back.
export class DesignSession {
  state: SessionState = {
    document: null,
    editable: false,
    phase: "opening",
    error: "",
    pending: null,
    remote: null,
    alternates: [],
    conflictDraft: null,
    assetCheckpoints: [],
    recoveryJournal: null,
    journalWarning: "",
    undo: null,
    redo: null,
  };
  // The assets each of the asset checkpoints covers.
  private sourceAssets = new Map<string, Set<string>>();
  // The sources this session kept itself, removed from the host once no longer named.
  private ownSources = new Set<string>();
  private dropped: string[] = [];
  // The saved edit restored into the session, as it was opened.
  private restored: { id: string; text: string } | null = null;
  private checkpointing = false;
  // Whether the saved edit protecting the session holds assets.
  private journalAssets = new Set<string>();
  // A conflict being kept as a saved edit, and a refresh in flight.
  private retaining: Promise<void> | null = null;
  private refreshing = false;
  private refreshAgain = false;
  private closing = false;
  private listeners = new Set<(s: SessionState) => void>();
  private closed = false;
  private sending = false;
  // Raised by each change of Studio's availability: an answer to a request begun before it is
  // not editable.
  private generation = 0;

  constructor(
    private readonly call: Call,
    private readonly location: Location,
    readonly designId: string
  ) {
    if (!location.runtime || !location.project) throw new Error("A project-scoped runtime is required");
    if (!ID.test(designId)) throw new Error("Invalid design");
  }

  subscribe(fn: (s: SessionState) => void): () => void {
    this.listeners.add(fn);
    fn(this.snapshot());
    return () => this.listeners.delete(fn);
  }

  snapshot(): SessionState & { busy: boolean } {
    return { ...structuredClone(this.state), busy: this.sending };
  }

  private set(change: Partial<SessionState>): void {
    this.state = { ...this.state, ...change };
    for (const fn of this.listeners) fn(this.snapshot());
  }

  // A busy project is asked again only while the session is open and Studio's availability
  // stayed as it was when the call began.
  private host<N extends string>(name: N, params: unknown) {
    const generation = this.generation;
    return busyRetry(() => projectCall(this.call, this.location, name, params), () => !this.closed && generation === this.generation);
  }

  async open(): Promise<void> {
    if (this.state.pending || this.state.phase === "conflict") throw new Error("Resolve the pending edit or conflict before reloading");
    const generation = this.generation;
    try {
      const answer = await this.host("reduzuv.design_open", { document_id: this.designId });
      const doc = answer?.document;
      // Never older than a version this session holds.
      const s = this.state;
      const held = [s.document, s.remote?.document, ...s.alternates.map((a) => a.document)];
      if (!isDocument(doc, this.designId) || held.some((d) => d && doc.revision < d.revision)) throw new Error("Invalid design response");
      const editable = answer.editable === true && generation === this.generation;
      this.set({
        document: doc,
        editable,
        phase: editable ? "saved" : "read-only",
        error: editable ? "" : (answer.read_only_reason ?? ""),
        undo: targetOf(answer.undo),
        redo: targetOf(answer.redo),
      });
    } catch (e) {
      this.set({ phase: this.state.document ? "error" : "unavailable", error: errorText(e) });
    }
  }

  private ready(): DesignDocument {
    const doc = this.state.document;
    if (this.closed || !doc || !this.state.editable || this.state.phase !== "saved" || this.state.pending || this.sending)
      throw new Error("The design is no longer editable");
    return doc;
  }

  async submit(operations: cmd.Operation[]): Promise<void> {
    if (operations.length === 0) return;
    const doc = this.ready();
    // Every component the change reaches has its version raised in the same command.
    const raised = cmd.withComponentVersions(doc, operations);
    await this.send({ command_id: newDesignId(), document_id: this.designId, base_revision: doc.revision, operations: raised });
  }

  async history(direction: "undo" | "redo"): Promise<void> {
    const doc = this.ready();
    const target = direction === "undo" ? this.state.undo : this.state.redo;
    if (!target) throw new Error(direction === "undo" ? "Nothing to undo" : "Nothing to redo");
    await this.send({ command_id: newDesignId(), document_id: this.designId, base_revision: doc.revision, target_id: target, direction });
  }

  // Sends a command prepared elsewhere (an import, an image): exactly its four members, for
  // this design on the current revision.
  async submitPrepared(command: PreparedCommand): Promise<void> {
    const doc = this.ready();
    const keys = Object.keys(command).sort().join();
    if (keys !== "base_revision,command_id,document_id,operations" || !ID.test(command.command_id) || command.document_id !== this.designId || !Array.isArray(command.operations))
      throw new Error("Invalid design command");
    if (command.base_revision !== doc.revision) throw new Error("The design changed. Try again.");
    if (command.operations.length === 0) return;
    // A change reaching a component's definition raises its version here too.
    await this.send({ ...command, operations: cmd.withComponentVersions(doc, command.operations) });
  }

  // Sends the pending command again, unchanged.
  async retry(): Promise<void> {
    if (this.sending) throw new Error("Wait for the current save to finish");
    if (!this.state.pending) return this.open();
    await this.send(this.state.pending);
  }

  // The recovery record the host keeps: the document, the pending command, and every version
  // a conflict holds.
  private record(command: Command | null): Record<string, unknown> {
    const history = command?.direction !== undefined;
    return {
      location: { runtime: this.location.runtime, project: this.location.project, session: this.location.session },
      document: this.state.document,
      command: command && !history ? command : null,
      ...(command && history ? { history_command: command } : {}),
      remote: this.state.remote,
      alternates: this.state.alternates,
      ...(this.state.assetCheckpoints.length > 0 ? { asset_checkpoints: [...this.state.assetCheckpoints] } : {}),
    };
  }

  // The asset sources after saved edit `id` kept `record`: a source whose assets it all covers
  // is dropped, and it joins them when it holds assets and `join` says so. A source this session
  // kept itself that is dropped goes from the host too (`removeDropped`): every saved edit that
  // named it keeps its own copies of the assets.
  private compactSources(id: string, held: Set<string>, join: boolean): void {
    const next = this.compacted(id, held, join);
    for (const c of this.sourceAssets.keys()) if (!next.has(c) && c !== id && this.ownSources.delete(c)) this.dropped.push(c);
    this.sourceAssets = next;
    this.set({ assetCheckpoints: [...next.keys()] });
  }

  // Removes the sources let go, once the step that let them go is over.
  private async removeDropped(): Promise<void> {
    for (const c of this.dropped.splice(0)) await this.removeJournal(c);
  }

  private compacted(id: string, held: Set<string>, join: boolean): Map<string, Set<string>> {
    const next = new Map<string, Set<string>>();
    for (const [source, assets] of this.sourceAssets) {
      if (source === id || [...assets].every((a) => held.has(a))) continue;
      next.set(source, assets);
    }
    if (join && held.size > 0) next.set(id, held);
    if (next.size > 7) throw new Error("Too many asset sources; retain the saved edit");
    return next;
  }

  // The saved edit `journal` protected a command that is now saved, and it holds assets the
  // session may still need: a checkpoint holding only them takes its place (on the saved
  // document, or on the one the command was made on when only that one holds them all), so it is
  // never offered again as unsaved work, and the saved edit goes. When no checkpoint can be
  // kept, the saved edit itself stays as the source.
  private async keepAsCheckpoint(journal: string, held: Set<string>, documents: (DesignDocument | null)[]): Promise<void> {
    const alternates: Version[] = [];
    const base = { ...this.record(null), remote: null, alternates, checkpoint: true };
    const named = [...new Set([journal, ...this.state.assetCheckpoints])];
    const document = documents.find((d) => d && [...held].every((a) => recordAssets({ document: d }).has(a)));
    if (document && named.length <= 7) {
      const id = newDesignId();
      const record = { ...base, document, asset_checkpoints: named };
      try {
        this.compacted(id, recordAssets(record), true);
        await retainDraft(this.call, this.location, id, record, () => !this.closed);
        this.ownSources.add(id);
        this.compactSources(id, recordAssets(record), true);
        return await this.removeJournal(journal);
      } catch (e) {
        this.set({ journalWarning: `The asset checkpoint was not kept: ${errorText(e)}` });
      }
    }
    try {
      this.ownSources.add(journal);
      this.compactSources(journal, held, true);
    } catch (e) {
      this.set({ journalWarning: errorText(e) });
    }
  }

  // A restored saved edit goes once its command is saved only when it is still the one that was
  // restored.
  private async restoredUnchanged(journal: string): Promise<boolean> {
    const restored = this.restored;
    if (restored?.id !== journal) return true;
    this.restored = null;
    try {
      const now = await busyRetry(() => openDraft(this.call, this.location, journal), () => !this.closed);
      return JSON.stringify(now) === restored.text;
    } catch {
      return false;
    }
  }

  // A source whose saved edit was removed is no longer named.
  forgetAssetSource(id: string): void {
    if (!this.sourceAssets.delete(id)) return;
    this.set({ assetCheckpoints: [...this.sourceAssets.keys()] });
  }

  // Keeps the current state as a checkpoint saved edit that the session's later saved edits
  // name as a source of its assets.
  async captureAssetCheckpoint(id: string): Promise<void> {
    if (this.closed || this.closing) throw new Error("The design is no longer editable");
    if (this.checkpointing) throw new Error("Wait for the asset checkpoint to finish");
    this.checkpointing = true;
    try {
      const record = { ...this.record(this.state.pending), checkpoint: true };
      this.compacted(id, recordAssets(record), true);
      await retainDraft(this.call, this.location, id, record, () => !this.closed);
      this.compactSources(id, recordAssets(record), true);
      await this.removeDropped();
    } finally {
      this.checkpointing = false;
    }
  }

  // Keeps the conflict as a new saved edit before it is shown; it then protects the session in
  // place of the one before it.
  private async keepConflict(id: string = newDesignId()): Promise<void> {
    if (this.retaining) throw new Error("A conflict is awaiting retention");
    const journal = this.state.recoveryJournal;
    const sources = this.state.assetCheckpoints.length + (journal && this.journalAssets.size > 0 && !this.sourceAssets.has(journal) ? 1 : 0);
    if (sources > 7) throw new Error("Too many asset sources; retain the saved edit");
    const run = (async () => {
      const record = this.record(this.state.pending);
      await retainDraft(this.call, this.location, id, record, () => !this.closed);
      this.journalAssets = recordAssets(record);
      this.compactSources(id, this.journalAssets, false);
      const old = this.state.recoveryJournal;
      this.set({ recoveryJournal: id });
      if (old && old !== id) await this.removeJournal(old);
      await this.removeDropped();
    })();
    this.retaining = run;
    try {
      await run;
    } finally {
      this.retaining = null;
    }
  }

  // Enters a conflict with a newer version: the remote version it replaces joins the
  // alternates when it is new; the conflict is kept on the host before it is shown.
  private async enterConflict(latest: Version, error: string): Promise<void> {
    const alternates = this.state.alternates.filter((a) => !sameDocument(a.document, latest.document));
    const old = this.state.remote;
    if (old && !sameDocument(old.document, latest.document) && !sameDocument(old.document, this.state.document) && !alternates.some((a) => sameDocument(a.document, old.document)))
      alternates.push(old);
    if (alternates.length > 4) {
      this.set({ phase: "error", error: "Too many conflicting versions; retain the saved edit" });
      return;
    }
    this.set({ remote: latest, alternates, conflictDraft: this.state.conflictDraft ?? newDesignId() });
    try {
      await this.keepConflict();
    } catch (e) {
      this.set({ journalWarning: `The conflict was not retained: ${errorText(e)}` });
    }
    this.set({ phase: "conflict", error });
  }

  // Studio's availability changed (switched on or off, a proposal discarded): the session is
  // read-only until the design is read again.
  async availabilityChanged(): Promise<void> {
    this.generation++;
    this.set({ editable: false, ...(this.state.phase === "saved" ? { phase: "read-only" as const } : {}) });
    await this.refresh();
  }

  private async send(command: Command): Promise<void> {
    const generation = this.generation;
    this.sending = true;
    this.set({ pending: command, phase: "saving", error: "" });
    try {
      // A conflict being kept finishes first: its saved edit then protects the command.
      await this.retaining?.catch(() => {});
      let journal = this.state.recoveryJournal;
      if (!journal) {
        journal = newDesignId();
        const id = journal;
        const record = this.record(command);
        try {
          await retainDraft(this.call, this.location, id, record, () => !this.closed);
        } catch (e) {
          this.set({ phase: "error", error: `The edit could not be retained: ${errorText(e)}` });
          return;
        }
        this.journalAssets = recordAssets(record);
        this.set({ recoveryJournal: id });
        try {
          this.compactSources(id, this.journalAssets, false);
        } catch (e) {
          this.set({ phase: "error", error: errorText(e) });
          return;
        }
      }
      if (this.closed || !this.state.editable || generation !== this.generation) {
        this.set({ phase: "error", error: "The design is no longer editable" });
        return;
      }
      const history = command.direction !== undefined;
      let answer;
      try {
        answer = history ? await this.host("reduzuv.design_history", command) : await this.host("reduzuv.design_command", command);
      } catch (e) {
        this.set({ phase: "error", error: errorText(e) });
        return;
      }
      const doc = answer?.document;
      // Arrives unchecked: the receipt and the design are checked here.
      const receipt = answer?.receipt;
      if (
        !isDocument(doc, this.designId) ||
        !receipt ||
        receipt.command_id !== command.command_id ||
        receipt.document_id !== this.designId ||
        receipt.revision !== command.base_revision + 1 ||
        receipt.revision > doc.revision
      ) {
        this.set({ phase: "error", error: "Save acknowledgement could not be verified" });
        return;
      }
      const editable = this.state.editable && generation === this.generation;
      const latest: Version = { document: doc, editable, undo: targetOf(answer.undo), redo: targetOf(answer.redo) };
      const remote = this.state.remote;
      if (doc.revision > receipt.revision || (remote && !sameDocument(remote.document, doc)) || this.state.alternates.length > 0) {
        // Saved, but someone else saved too (or other versions wait): the newer version waits
        // for the person, and a saved edit keeps every version until they chose.
        this.set({ pending: null });
        await this.enterConflict(latest, "The design changed in another window");
        return;
      }
      // Saved once the saved edit that protected it is let go (the editor is idle again).
      const sent = this.state.document;
      this.set({
        document: doc,
        pending: null,
        remote: null,
        conflictDraft: null,
        undo: targetOf(answer.undo),
        redo: targetOf(answer.redo),
        recoveryJournal: null,
      });
      // A saved edit holding assets stays as a source of them, rewritten as a checkpoint that
      // holds only the assets once its command is saved; any other goes.
      const kept = this.journalAssets;
      this.journalAssets = new Set();
      if (!(await this.restoredUnchanged(journal))) this.set({ journalWarning: "Saved edit changed" });
      else if (kept.size > 0) await this.keepAsCheckpoint(journal, kept, [doc, sent]);
      else await this.removeJournal(journal);
      this.set({ phase: editable ? "saved" : "read-only" });
    } finally {
      await this.removeDropped();
      this.sending = false;
      this.set({});
      this.again();
    }
  }

  // Gives the pending command up: the host says whether it was committed after all (then the
  // saved version is read on Retry) or is now abandoned. The session is read-only until it
  // reads the design again; while other versions wait (a conflict), it stays in the conflict
  // for the person to review them, its saved edit kept. Answers the recovery record as it was,
  // for the caller to keep.
  async abandonPending(): Promise<Record<string, unknown> | null> {
    const command = this.state.pending;
    if (!command) return null;
    if (this.sending) throw new Error("Wait for the current save to finish");
    // A conflict being kept finishes first, so no saved edit keeps the command once given up.
    await this.retaining?.catch(() => {});
    if (this.state.pending !== command) throw new Error("Wait for the current save to finish");
    // Never kept, so never sent: it is only forgotten.
    if (!this.state.recoveryJournal) {
      const record = this.record(command);
      this.discardPending();
      return record;
    }
    const history = command.direction !== undefined;
    const answer: unknown = await this.host(history ? "reduzuv.design_abandon_history" : "reduzuv.design_abandon_manual", command);
    const receipt = isRecord(answer) ? answer.receipt : undefined;
    let message = "";
    if (isRecord(answer) && answer.status === "committed" && isRecord(receipt) && receipt.command_id === command.command_id && receipt.document_id === this.designId) {
      message = "This edit was saved. Retry to load the saved version.";
    } else if (!isRecord(answer) || answer.status !== "abandoned" || answer.command_id !== command.command_id || answer.document_id !== this.designId) {
      throw new Error("Discard acknowledgement could not be verified");
    }
    const record = this.record(command);
    if (this.state.remote || this.state.alternates.length > 0) {
      this.set({ pending: null, editable: false, phase: "conflict", error: "Review the newer design" });
      return record;
    }
    const journal = this.state.recoveryJournal;
    // Either way the design is read again: at once when the edit is gone, on Retry when it was
    // saved after all, so the person sees why the edit is there.
    this.set({ pending: null, recoveryJournal: null, editable: false, phase: "opening", error: message });
    if (journal) await this.removeJournal(journal);
    if (!message) await this.open();
    return record;
  }

  // Forgets a pending command that no saved edit kept, so it was never sent.
  discardPending(): void {
    if (this.state.recoveryJournal) throw new Error("Resolve the pending save before discarding it");
    if (this.sending) throw new Error("Wait for the current save to finish");
    if (this.retaining || this.state.phase === "conflict") throw new Error("Retain the conflict before discarding");
    this.set({ pending: null, phase: this.state.editable ? "saved" : "read-only", error: "" });
  }

  // "Check latest" and a change event: without a pending command or conflict it simply opens;
  // otherwise the latest version is read, and when it differs from the document it becomes the
  // remote version of a conflict (the one it replaces kept among the alternates).
  async refresh(): Promise<void> {
    const s = this.state;
    // A change heard while a save or a read runs is read once that ends.
    if (this.sending || this.refreshing) return void (this.refreshAgain = true);
    if (!s.pending && s.phase !== "conflict") return this.open();
    if (s.alternates.length >= 4) {
      this.set({ editable: false, error: "Save the conflicting versions before checking for more changes" });
      return;
    }
    this.refreshing = true;
    const generation = this.generation;
    try {
      const answer = await this.host("reduzuv.design_open", { document_id: this.designId });
      const doc = answer?.document;
      const newest = Math.max(s.document?.revision ?? 0, s.remote?.document.revision ?? 0, ...s.alternates.map((a) => a.document.revision));
      if (!isDocument(doc, this.designId) || doc.revision < newest) throw new Error("Invalid design response");
      const latest: Version = { document: doc, editable: answer.editable === true && generation === this.generation, undo: targetOf(answer.undo), redo: targetOf(answer.redo) };
      if (sameDocument(doc, this.state.document)) {
        // The design is as this session holds it: only whether it may be edited is taken.
        this.set({ editable: latest.editable, alternates: this.state.alternates.filter((a) => !sameDocument(a.document, doc)) });
        return;
      }
      await this.enterConflict(latest, "The design changed in another window");
    } finally {
      this.refreshing = false;
      this.set({});
      this.again();
    }
  }

  private again(): void {
    if (!this.refreshAgain || this.closed) return;
    this.refreshAgain = false;
    // With nothing pending and no conflict, the change is simply read.
    void this.refresh().catch((e) => this.set({ journalWarning: errorText(e) }));
  }

  async inspectConflict(): Promise<void> {
    await this.refresh();
  }

  // "Keep versions": the whole recovery record kept under this conflict's saved-edit id, then
  // the alternates are let go.
  async preserveConflicts(): Promise<void> {
    if (this.state.alternates.length === 0) return;
    const id = this.state.conflictDraft ?? newDesignId();
    try {
      await this.retaining;
      await this.keepConflict(id);
    } catch (e) {
      throw new Error(`The conflicting versions were not retained: ${errorText(e)}`);
    }
    // The saved edit now belongs to the person's kept versions: taking the latest leaves it.
    this.set({ alternates: [], recoveryJournal: null, error: "The other versions are kept as a saved edit", conflictDraft: null });
  }

  // "Use latest": the newer version becomes the document, and the saved edit that kept the
  // conflict goes.
  async acknowledgeConflict(): Promise<void> {
    const remote = this.state.remote;
    if (this.state.phase !== "conflict" || this.state.pending || !remote) throw new Error("There is no newer version to use");
    if (this.state.alternates.length > 0) throw new Error("Check and keep the other versions first.");
    if (this.refreshing || this.retaining) throw new Error("Wait for the latest version to be read");
    const journal = this.state.recoveryJournal;
    this.set({
      document: remote.document,
      editable: remote.editable,
      undo: remote.undo,
      redo: remote.redo,
      remote: null,
      alternates: [],
      conflictDraft: null,
      recoveryJournal: null,
      phase: remote.editable ? "saved" : "read-only",
      error: "",
    });
    if (journal) await this.removeJournal(journal);
  }

  private async removeJournal(id: string): Promise<void> {
    try {
      const removed = await this.host("reduzuv.design_draft_remove", { draft_id: id });
      if (typeof removed?.removed !== "boolean") throw new Error("Saved edit removal could not be verified");
      this.set({ journalWarning: "" });
    } catch (e) {
      this.set({ journalWarning: `A saved edit was not removed: ${errorText(e)}` });
    }
  }

  // Reopens a saved edit: its pending command becomes this session's, protected by that saved
  // edit, to be sent again with `retry`.
  restoreDraft(id: string, draft: SavedEdit): void {
    if (this.sending || this.checkpointing) throw new Error("Wait for the current save to finish");
    if (this.state.pending || this.state.phase === "conflict" || this.retaining || this.refreshing || this.closing || this.closed)
      throw new Error("Resolve the pending edit or conflict before reloading");
    if (!ofProject(draft, this.location)) throw new Error("Saved edit belongs to another project");
    const doc = draft.document;
    const manual = draft.command ?? null;
    const history = draft.history_command ?? null;
    const command = manual ?? history;
    if (command !== null && !isCommand(command, this.designId)) throw new Error("Invalid saved edit");
    const version = (v: unknown): v is Version => isRecord(v) && isDocument(v.document, this.designId);
    const alternates: unknown[] | null = Array.isArray(draft.alternates) ? draft.alternates : null;
    const sources: unknown = draft.asset_checkpoints === undefined ? [] : draft.asset_checkpoints;
    if (
      !Array.isArray(sources) ||
      sources.length > 7 ||
      new Set(sources).size !== sources.length ||
      !sources.every((c) => typeof c === "string" && ID.test(c))
    )
      throw new Error("Invalid saved edit");
    if (
      !isDocument(doc, this.designId) ||
      (manual && history) ||
      (command !== null && command.base_revision !== doc.revision) ||
      !alternates ||
      alternates.length > 4 ||
      !alternates.every(version) ||
      (draft.remote != null && !version(draft.remote))
    )
      throw new Error("Invalid saved edit");
    const sourceIds = sources.filter((c): c is string => typeof c === "string");
    const from = draftOrigin(draft);
    if (sources.length > 0 && (from?.runtime !== this.location.runtime || from?.project !== this.location.project || from?.id !== id)) throw new Error("Invalid saved asset source");
    const current = this.state.document;
    if (current && doc.revision > current.revision) throw new Error("Saved edit is newer than the opened design");
    // Versions equal to the saved document, the current one or each other are dropped.
    const versions: Version[] = [];
    for (const v of [draft.remote, ...alternates].filter(version)) {
      if (!v || sameDocument(v.document, doc) || sameDocument(v.document, current) || versions.some((k) => sameDocument(k.document, v.document))) continue;
      versions.push({ document: v.document, editable: v.editable === true, undo: targetOf(v.undo), redo: targetOf(v.redo) });
    }
    // The restored edit's asset sources stay until a newer saved edit covers what they hold,
    // which the session learns only from the sources themselves.
    for (const c of this.ownSources) if (!sourceIds.includes(c)) this.dropped.push(c);
    this.ownSources.clear();
    this.sourceAssets = new Map(sourceIds.map((c) => [c, new Set([`source\n${c}`])]));
    this.journalAssets = recordAssets(draft);
    this.set({ assetCheckpoints: [...sourceIds] });
    this.restored = { id, text: JSON.stringify(draft) };
    const differs = !!current && !sameDocument(current, doc);
    if (differs || versions.length > 0) {
      const latest: Version = current
        ? { document: current, editable: this.state.editable, undo: this.state.undo, redo: this.state.redo }
        : versions.pop()!;
      this.set({ document: doc, pending: command, recoveryJournal: id, remote: latest, alternates: versions, phase: "conflict", error: "The design changed since this edit", conflictDraft: newDesignId() });
      return;
    }
    this.set({ document: doc, pending: command, recoveryJournal: id, phase: "error", error: "This edit is not saved" });
  }

  // Closes the session: a pending command or an open conflict is kept first under the saved
  // edit the caller names, which then covers the session's older one; without one it stays open.
  async close(draftId: string): Promise<void> {
    if (this.checkpointing) throw new Error("Wait for the asset checkpoint to finish");
    if (this.sending) throw new Error("Wait for the current save to finish");
    if (this.closing) throw new Error("The design is already closing");
    this.closing = true;
    try {
      await this.retaining?.catch(() => {});
      const s = this.state;
      if (s.pending || s.phase === "conflict") {
        if (!draftId) throw new Error("Keep or discard the unsaved edit before closing");
        try {
          await retainDraft(this.call, this.location, draftId, this.record(s.pending), () => true);
        } catch {
          throw new Error("The unsaved edit was not retained");
        }
        const old = s.recoveryJournal;
        this.set({ recoveryJournal: draftId });
        // The new saved edit covers the older one, unless that one holds assets.
        if (old && old !== draftId && this.journalAssets.size === 0) await this.removeJournal(old);
      } else {
        // Nothing is left unsaved: the checkpoints this session kept are needed no longer.
        for (const c of [...this.ownSources]) if (this.sourceAssets.delete(c) && this.ownSources.delete(c)) this.dropped.push(c);
        await this.removeDropped();
      }
      this.dispose();
    } finally {
      this.closing = false;
    }
  }

  dispose(): void {
    this.closed = true;
    this.listeners.clear();
  }
}

// The saved edits of this project: listed, opened and removed.
async function listDrafts(call: Call, location: Location, after?: string): Promise<{ drafts: { id: string; document_id: string; status: string; bytes: number }[]; next: string | null }> {
  if (after !== undefined && !HEX64.test(after)) throw new Error("Invalid saved edit page");
  const answer = await projectCall(call, location, "reduzuv.design_draft_list", { limit: 50, ...(after !== undefined ? { after } : {}) });
  const drafts = answer?.drafts;
  if (!Array.isArray(drafts) || drafts.length > 50 || (answer.next != null && !HEX64.test(answer.next))) throw new Error("Saved edit page is invalid");
  for (const d of drafts) {
    if (!d || !ID.test(d.id) || !ID.test(d.document_id) || !["writing", "ready", "deleting"].includes(d.status) || !whole(d.bytes))
      throw new Error("Saved edit page is invalid");
  }
  return { drafts, next: answer.next ?? null };
}

// The colour a paint shows in the inspector's swatch.
function fillOf(node: DesignNode, styles?: Record<string, DesignStyle>): string {
  const fill = node.appearance.fill;
  if (fill?.kind !== "solid") return "#ffffff";
  if (fill.color.kind === "literal") return fill.color.value;
  // A named colour shows the colour it stands for.
  try {
    return canvasColor(fill.color, styles, "light");
  } catch {
    return "#ffffff";
  }
}

// The editor of one design: header, toolbar, the canvas with selection, move and resize, the
// colour editor, and the saved edits of this design.
export class DesignEditor {
  readonly element: HTMLElement;
  private readonly session: DesignSession;
  private readonly status: HTMLElement;
  private readonly name: HTMLButtonElement;
  private readonly toolbar: HTMLElement;
  private readonly drafts: HTMLElement;
  private readonly frame: HTMLIFrameElement;
  private readonly overlay: HTMLElement;
  private readonly inspector: HTMLElement;
  private selection: string | null = null;
  // Further objects selected with Shift and a click, besides `selection`.
  private also: string[] = [];
  private readonly tools: EditTools;
  // The field being sent, and the saved-edit id this editor's close keeps its unsaved edit under.
  private flushing: Promise<boolean> | null = null;
  private readonly closeId = newDesignId();
  // The Hand tool, or Space held, drags the camera instead of objects.
  private hand = false;
  private spaceHeld = false;
  private middleAt = 0;
  private theme: "light" | "dark";
  private zoom = 1;
  private camera = { x: 0, y: 0 };
  private drawnRevision = -1;
  private frameLoading = false;
  private inspected = "";
  private inspectorFocus = "";
  private paint: HTMLElement | null = null;
  private preview: { id: string; x?: number; y?: number; width?: number; height?: number } | null = null;
  // The job open beside the edits (an import, an export, an image) and its panel.
  private jobName: string | null = null;
  private jobClosing: (() => string | null) | null = null;
  private jobAwaited: (() => Promise<void> | null) | null = null;
  private jobNotice = "";
  private readonly jobSlot: HTMLElement;
  readonly api: EditorApi;
  private readonly images: DesignImages;
  private readonly outline: DesignOutline;

  private readonly unlisten: () => void;

  constructor(
    private readonly call: Call,
    private readonly location: Location,
    designId: string,
    private readonly back: () => void,
    listen: Listen = () => () => {}
  ) {
    this.session = new DesignSession(call, location, designId);
    // The design changed elsewhere (an agent's kept proposal, another window): the session reads
    // it again, after the save or read running now.
    this.unlisten = listen("vok:ext", (event) => {
      const name = isRecord(event) ? event.name : undefined;
      const payload = isRecord(event) ? event.payload : undefined;
      if (name !== "reduzuv:design_changed" && name !== "reduzuv:design") return;
      // Another project's designs and availability are none of this editor's.
      if (!isRecord(payload) || payload.project !== location.project) return;
      if (name === "reduzuv:design_changed" && payload.document_id !== designId) return;
      if (name === "reduzuv:design") return void this.session.availabilityChanged().catch((e) => this.say(errorText(e)));
      void this.refresh();
    });
    this.theme = document.documentElement.dataset.theme === "dark" ? "dark" : "light";
    this.status = h("p", { class: "design-status", id: "design-status", role: "status" });
    this.name = h("button", { type: "button", class: "design-name", id: "design-name", title: "Rename", onclick: () => this.rename() });
    this.toolbar = h("div", { class: "design-toolbar", role: "toolbar", "aria-label": "Design tools" });
    // The editor's "Saved edits": the saved edits of this design to open again.
    this.drafts = h("div", { class: "design-drafts", id: "design-drafts", role: "group", "aria-labelledby": "design-drafts-label", hidden: true });
    this.frame = h("iframe", {
      class: "design-frame",
      id: "design-frame",
      title: "Design canvas",
      sandbox: "allow-same-origin",
      referrerpolicy: "no-referrer",
    });
    this.overlay = h("div", {
      class: "design-overlay",
      id: "design-overlay",
      tabindex: "0",
      "aria-label": "Canvas",
      onpointerdown: (e: Event) => this.pointerDown(e as PointerEvent),
      onkeydown: (e: Event) => this.canvasKey(e as KeyboardEvent),
      onkeyup: (e: Event) => (e as KeyboardEvent).key === " " && (this.spaceHeld = false),
      ondblclick: () => this.editSelected(),
    });
    this.overlay.addEventListener("wheel", (e) => this.wheel(e), { passive: false });
    // The middle button drags the camera and pastes nothing (as it would on Linux).
    for (const name of ["mousedown", "mouseup", "auxclick"])
      this.overlay.addEventListener(name, (e) => {
        if ((e as MouseEvent).button !== 1) return;
        e.preventDefault();
        this.middleAt = Date.now();
      });
    this.inspector = h("div", { class: "design-inspector", id: "design-inspector" });
    this.jobSlot = h("div", { class: "design-job-slot" });
    this.api = this.editorApi(call, location, designId);
    this.images = new DesignImages(this.api, () => ((this.drawnRevision = -1), this.draw()));
    this.outline = new DesignOutline({
      document: () => this.session.state.document,
      selected: () => (this.selection ? [this.selection, ...this.also] : []),
      // What is picked in the outline is brought into view.
      select: (id, also) => (also ? this.toggle(id) : this.select(id), this.reveal(id)),
    });
    this.element = h(
      "section",
      { class: "design-editor", id: "design-editor", "aria-label": "Design editor", onkeydown: (e: Event) => this.keys(e as KeyboardEvent) },
      h("header", { class: "design-head" }, h("button", { class: "design-back", id: "design-back", type: "button", onclick: () => void this.close() }, "Back to Studio"), this.name),
      this.status,
      this.toolbar,
      this.jobSlot,
      this.drafts,
      h("div", { class: "design-stage" }, this.frame, this.overlay),
      this.inspector,
      this.outline.element
    );
    this.tools = new EditTools({
      call,
      location,
      session: this.session,
      element: this.element,
      selected: () => (this.selection ? [this.selection, ...this.also] : []),
      select: (ids) => {
        this.also = ids.slice(1, 50);
        this.select(ids[0] ?? null, true);
      },
      say: (text) => this.say(text),
      usable: () => this.usable,
      button: (id, label, act, enabled) => this.button(id, label, act, enabled),
      zoom: () => this.zoom,
      setZoom: (z) => this.setZoom(z),
      fit: () => this.fit(),
      theme: () => this.theme,
      toggleTheme: () => {
        this.theme = this.theme === "light" ? "dark" : "light";
        this.drawnRevision = -1;
        this.draw();
      },
      camera: () => ({ ...this.camera }),
      setCamera: (x, y) => this.setCamera(x, y),
      redraw: () => {
        this.drawnRevision = -1;
        this.draw();
      },
      redrawInspector: () => {
        this.inspected = "";
        this.drawInspector();
      },
    });
    this.element.addEventListener(
      "paste",
      (e) => {
        if (Date.now() - this.middleAt < 1000) (e.preventDefault(), e.stopImmediatePropagation());
      },
      { capture: true }
    );
    this.tools.onMarkup = (format, markup) => openImport(this.api, format, format === "svg" ? markup.trimStart() : markup);
    this.tools.onImage = () => insertImage(this.api);
    this.session.subscribe(() => this.draw());
  }

  private editorApi(call: Call, location: Location, designId: string): EditorApi {
    return {
      call,
      location,
      designId,
      document: () => this.session.state.document,
      editable: () => this.session.state.editable,
      usable: () => this.usable,
      selection: () => this.selection,
      select: (id) => this.select(id),
      viewport: (id) => this.tools.viewport(id),
      theme: () => this.theme,
      say: (text) => this.say(text),
      notice: (text) => ((this.jobNotice = text), this.draw()),
      job: (name, panel, closing, awaited) => {
        this.jobName = name;
        this.jobClosing = name ? (closing ?? null) : null;
        this.jobAwaited = name ? (awaited ?? null) : null;
        this.jobSlot.replaceChildren(...(name && panel ? [panel] : []));
        this.draw();
        if (!name) this.overlay.focus();
      },
      jobName: () => this.jobName,
      submitPrepared: (command) => this.session.submitPrepared(command),
      captureAssetCheckpoint: async (id) => (await this.session.captureAssetCheckpoint(id), [...this.session.state.assetCheckpoints]),
      forgetAssetSource: (id) => this.session.forgetAssetSource(id),
      savedEdits: () => {
        const s = this.session.state;
        return [...new Set([...(s.recoveryJournal ? [s.recoveryJournal] : []), ...s.assetCheckpoints])];
      },
      outcome: () => ({ phase: this.session.state.phase, error: this.session.state.error }),
      redraw: () => ((this.drawnRevision = -1), this.draw()),
    };
  }

  // The focus the editor reports: the design and its selection.
  focus(): Record<string, unknown> | null {
    return this.tools.focus();
  }

  async open(): Promise<void> {
    for (let i = 0; i < 10; i++) {
      await this.session.open();
      if (!BUSY.test(this.session.state.error)) break;
      await new Promise((r) => setTimeout(r, 25));
    }
    await this.offerDrafts();
  }

  // The saved edits of this design the page left behind, each offered as "Open edit {n}" under
  // "Saved edits". 50 at a time: "More saved edits" reads the next page.
  private async offerDrafts(after?: string): Promise<void> {
    if (after === undefined) this.clearDrafts();
    this.drafts.querySelector("#design-more-drafts")?.remove();
    let page;
    try {
      page = await listDrafts(this.call, this.location, after);
    } catch (e) {
      this.drafts.append(h("p", { class: "design-error" }, errorText(e)));
      this.drafts.hidden = false;
      return;
    }
    let n = this.drafts.querySelectorAll(".design-draft").length;
    for (const d of page.drafts.filter((d) => d.document_id === this.session.designId && d.status === "ready")) {
      this.drafts.append(h("button", { type: "button", class: "design-draft", onclick: () => void this.openDraft(d.id) }, `Open edit ${++n}`));
    }
    const next = page.next;
    if (next) this.drafts.append(h("button", { type: "button", class: "design-draft", id: "design-more-drafts", onclick: () => void this.offerDrafts(next) }, "More saved edits"));
    this.drafts.hidden = this.drafts.querySelector(".design-draft, .design-error") === null;
  }

  // "Saved edits" empty, and out of sight until it offers something.
  private clearDrafts(): void {
    this.drafts.replaceChildren(h("p", { class: "design-drafts-label", id: "design-drafts-label" }, "Saved edits"));
    this.drafts.hidden = true;
  }

  private async openDraft(id: string): Promise<void> {
    try {
      const draft = await openDraft(this.call, this.location, id);
      // A staged image goes on to be inserted; a checkpoint alone holds no unsaved change.
      if (draft.pending_image) return void (this.clearDrafts(), resumeStagedImage(this.api, id, draft));
      if (draft.checkpoint === true && !draft.command && !draft.history_command) {
        // One this session still names as a source of its assets stays.
        if (this.session.state.assetCheckpoints.includes(id)) return this.say("That saved edit held no unsaved change");
        await projectCall(this.call, this.location, "reduzuv.design_draft_remove", { draft_id: id });
        await this.offerDrafts();
        return this.say("That saved edit held no unsaved change");
      }
      this.session.restoreDraft(id, draft);
      this.clearDrafts();
    } catch (e) {
      this.say(errorText(e));
    }
  }

  private say(text: string): void {
    this.status.textContent = text;
  }

  private get usable(): boolean {
    const s = this.session.state;
    return s.editable && s.phase === "saved" && !s.pending && !this.paint && !this.jobName && !this.tools?.busy();
  }

  // Select or Hand: a pressed tool of the dock.
  private toolButton(id: string, label: string, pressed: boolean, choose: () => void): HTMLButtonElement {
    return h("button", { type: "button", id, class: "design-tool", "aria-pressed": String(pressed), onclick: () => (choose(), this.draw()) }, label);
  }

  // A button that acts only on the revision it was drawn for.
  private button(id: string, label: string, act: () => Promise<void> | void, enabled = true): HTMLButtonElement {
    const drawnFor = this.session.state.document?.revision ?? -1;
    return h(
      "button",
      {
        type: "button",
        id,
        class: "design-tool",
        disabled: !enabled,
        onclick: async () => {
          if ((this.session.state.document?.revision ?? -1) !== drawnFor) {
            this.draw();
            this.say("The design changed. Try again.");
            return;
          }
          try {
            await act();
          } catch (e) {
            this.say(errorText(e));
          }
        },
      },
      label
    );
  }

  private draw(): void {
    const s = this.session.state;
    const doc = s.document;
    this.name.textContent = doc?.name ?? "Design";
    const words: Record<string, string> = {
      opening: "Opening…",
      saved: doc ? `Saved · revision ${doc.revision}` : "Saved",
      saving: "Saving…",
      "read-only": "Read only",
      error: "",
      conflict: "",
      unavailable: "",
    };
    this.say([s.error || words[s.phase], s.journalWarning, this.jobNotice].filter(Boolean).join(" · "));
    clear(this.toolbar);
    const usable = this.usable;
    const screen = this.screenOf(this.selection) ?? this.screens()[0] ?? null;
    this.toolbar.append(
      this.toolButton("design-tool-select", "Select", !this.hand, () => (this.hand = false)),
      this.toolButton("design-tool-hand", "Hand", this.hand, () => (this.hand = true)),
      this.button("design-new-screen", "New screen", () => this.newScreen(), usable),
      this.button("design-insert-shape", "Insert shape", () => this.insertObject("shape"), usable && screen !== null),
      this.button("design-insert-text", "Insert text", () => this.insertObject("text"), usable && screen !== null),
      this.button("design-undo", "Undo", () => this.session.history("undo"), usable && s.undo !== null),
      this.button("design-redo", "Redo", () => this.session.history("redo"), usable && s.redo !== null),
      this.button("design-fit", "Fit", () => this.fit(), this.screens().length > 0),
      this.button("design-zoom", `${Math.round(this.zoom * 100)}%`, () => this.setZoom(1)),
      this.button("design-theme", `Theme: ${this.theme}`, () => {
        this.theme = this.theme === "light" ? "dark" : "light";
        this.drawnRevision = -1;
        this.draw();
      }),
      ...importTools(this.api, (id, label, act, enabled) => this.button(id, label, act, enabled)),
      ...exportTools(this.api, (id, label, act, enabled) => this.button(id, label, act, enabled)),
      ...imageTools(this.api, this.images, (id, label, act, enabled) => this.button(id, label, act, enabled)),
      ...this.tools.toolbar()
    );
    if (s.pending) {
      const idle = !this.session.snapshot().busy;
      this.toolbar.append(
        this.button("design-retry", "Retry", () => this.session.retry(), idle),
        this.button("design-discard-edit", "Discard edit", async () => void (await this.session.abandonPending()), idle)
      );
    } else if (s.phase === "conflict") {
      this.toolbar.append(
        this.button("design-check-latest", "Check latest", () => this.session.inspectConflict()),
        ...(s.alternates.length > 0 ? [this.button("design-keep-versions", "Keep versions", () => this.session.preserveConflicts())] : []),
        this.button("design-use-latest", "Use latest", () => this.session.acknowledgeConflict(), s.remote !== null)
      );
    } else if (s.phase === "error" || (s.phase === "opening" && s.error)) {
      this.toolbar.append(this.button("design-retry", "Retry", () => this.session.open()));
    }
    if (doc && (doc.revision !== this.drawnRevision || this.preview)) this.drawCanvas(doc);
    this.outline.draw();
    this.drawInspector();
    this.tools.afterDraw();
  }

  private screens(): string[] {
    const doc = this.session.state.document;
    if (!doc) return [];
    return Object.entries(doc.nodes)
      .filter(([, n]) => n.kind?.kind === "screen" && (n.parent_id ?? null) === null)
      .map(([id]) => id);
  }

  private screenOf(id: string | null): string | null {
    const doc = this.session.state.document;
    let at = id;
    for (let i = 0; at && doc && i < 128; i++) {
      const n = doc.nodes[at];
      if (!n) return null;
      if (n.kind?.kind === "screen") return at;
      at = n.parent_id ?? null;
    }
    return null;
  }

  private drawCanvas(doc: DesignDocument): void {
    this.drawnRevision = doc.revision;
    const fdoc = this.frame.contentDocument;
    if (!fdoc || fdoc.readyState !== "complete" || !fdoc.getElementById("design-root")) {
      this.drawnRevision = -1;
      if (this.frameLoading) return;
      this.frameLoading = true;
      this.frame.onload = () => {
        this.frameLoading = false;
        if (!this.frame.contentDocument?.getElementById("design-root")) return this.say("The canvas could not open");
        this.draw();
      };
      this.frame.srcdoc = canvasDocument();
      return;
    }
    try {
      this.images.reconcile(doc);
      drawDesign(fdoc, doc, { theme: this.theme, zoom: this.zoom, camera: this.camera, selection: this.selection, preview: this.preview, also: this.also, ...this.tools.canvasOptions(), ...this.images.canvasOptions(doc) });
    } catch (e) {
      this.say(errorText(e));
    }
  }

  private setZoom(z: number): void {
    this.zoom = Math.min(2, Math.max(0.25, Math.round(z * 4) / 4));
    this.drawnRevision = -1;
    this.draw();
  }

  // "New screen": a Mobile screen in the design's first page.
  private async newScreen(): Promise<void> {
    const doc = this.session.state.document!;
    const id = newDesignId();
    await this.session.submit(cmd.createScreen(doc, id, newDesignId(), "Mobile"));
    if (this.session.state.document && this.session.state.document.revision > doc.revision) (this.select(id), this.reveal(id));
  }

  // A shape or a text where new objects go, selected once saved.
  private async insertObject(type: "shape" | "text"): Promise<void> {
    const doc = this.session.state.document!;
    const parent = cmd.targetParent(doc, this.selection);
    const id = newDesignId();
    await this.session.submit(cmd.createObject(doc, parent, id, type, { x: 40, y: 40 }, this.tools.viewport(parent)));
    if (this.session.state.document?.nodes[id]) (this.select(id), this.reveal(id));
  }

  // Shift and a click (on the canvas or in the outline) adds an object to the selection, or
  // takes it out.
  private toggle(id: string): void {
    if (!this.selection) return this.select(id);
    const all = [this.selection, ...this.also];
    const next = all.includes(id) ? all.filter((x) => x !== id) : [...all, id];
    if (next.length > 50) return this.say("Select up to 50 objects");
    this.also = next.slice(1);
    this.select(next[0] ?? null, true);
  }

  private select(id: string | null, keepAlso = false): void {
    if (!keepAlso) this.also = [];
    this.selection = id;
    this.drawnRevision = -1;
    this.draw();
  }

  private hit(e: PointerEvent): string | null {
    const fdoc = this.frame.contentDocument;
    if (!fdoc) return null;
    const box = this.frame.getBoundingClientRect();
    for (const el of fdoc.elementsFromPoint(e.clientX - box.left, e.clientY - box.top)) {
      const id = (el as HTMLElement).dataset?.node;
      if (id) return id;
    }
    return null;
  }

  // A press on the canvas: selects what it hit, then moves it (or resizes it from its handle)
  // once the pointer travelled 2 pixels; released, one geometry change is sent.
  private pointerDown(e: PointerEvent): void {
    // The middle button, Space held or the Hand tool drags the camera.
    if (e.button === 1 || (e.button === 0 && (this.spaceHeld || this.hand))) return this.pan(e);
    if (e.button !== 0) return;
    // Without scrolling: a pane scrolled to show the canvas would move it under the pointer.
    this.overlay.focus({ preventScroll: true });
    const fdoc = this.frame.contentDocument;
    const handle = fdoc?.getElementById("design-handle");
    const box = this.frame.getBoundingClientRect();
    let resizing = false;
    if (handle && this.selection) {
      const r = handle.getBoundingClientRect();
      const x = e.clientX - box.left;
      const y = e.clientY - box.top;
      resizing = x >= r.left - 2 && x <= r.right + 2 && y >= r.top - 2 && y <= r.bottom + 2;
    }
    const id = resizing ? this.selection : this.hit(e);
    // Testing links: a click follows the link of what it hit.
    if (this.tools.testingLinks()) return this.tools.followLink(id);
    // Shift and a click adds an object to the selection, or takes it out.
    if (e.shiftKey && id && this.selection && !resizing) return this.toggle(id);
    if (id !== this.selection || this.also.length > 0) this.select(id);
    if (!id || !this.usable) return;
    const doc = this.session.state.document!;
    const node = doc.nodes[id];
    if (!node || (node.kind?.kind === "screen" && !resizing)) return;
    if (node.locked) {
      this.say("This object is locked");
      return;
    }
    // An object a row or stack places is arranged there, not dragged.
    const parent = node.parent_id ? doc.nodes[node.parent_id] : null;
    if (!resizing && parent && cmd.effective(parent, this.tools.viewport(id)).layout.kind !== "free") {
      this.say("Arrange this object in its layout");
      return;
    }
    const g = node.geometry;
    const fixed = g.width?.kind === "fixed" && g.height?.kind === "fixed";
    if (resizing && !fixed) {
      this.say("Choose fixed dimensions before resizing");
      return;
    }
    const start = { x: e.clientX, y: e.clientY };
    let moved = false;
    const revision = doc.revision;
    const target = this.overlay;
    target.setPointerCapture?.(e.pointerId);
    const move = (ev: PointerEvent) => {
      const dx = (ev.clientX - start.x) / this.zoom;
      const dy = (ev.clientY - start.y) / this.zoom;
      if (!moved && Math.hypot(ev.clientX - start.x, ev.clientY - start.y) < 2) return;
      moved = true;
      let guides: Guides | null = null;
      if (resizing) {
        this.preview = { id, width: cmd.draggedSize(node, "width", fixedValue(g.width) ?? 0, dx), height: cmd.draggedSize(node, "height", fixedValue(g.height) ?? 0, dy) };
      } else {
        // Snapped unless Alt is held.
        const snapped = ev.altKey ? { x: g.x + dx, y: g.y + dy, guides: null } : snapPosition(doc, id, g.x + dx, g.y + dy, this.zoom);
        guides = snapped.guides;
        this.preview = { id, x: cmd.draggedPosition(snapped.x), y: cmd.draggedPosition(snapped.y) };
      }
      this.drawnRevision = -1;
      this.draw();
      if (this.frame.contentDocument) drawGuides(this.frame.contentDocument, guides, this.zoom);
    };
    let over = false;
    const end = async (cancelled: boolean) => {
      if (over) return;
      over = true;
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
      target.removeEventListener("pointercancel", cancel);
      target.removeEventListener("lostpointercapture", cancel);
      target.removeEventListener("keydown", escape, { capture: true });
      const p = this.preview;
      // The object drawn where the document has it, without guides.
      const putBack = () => {
        this.preview = null;
        this.drawnRevision = -1;
        this.draw();
        if (this.frame.contentDocument) drawGuides(this.frame.contentDocument, null, this.zoom);
      };
      if (cancelled || !moved || !p) return putBack();
      if (this.session.state.document?.revision !== revision) {
        putBack();
        this.say(resizing ? "The design changed during the resize" : "The design changed during the move");
        return;
      }
      // Only what changed is sent.
      const change: { x?: number; y?: number; width?: number; height?: number } = {};
      if (p.x !== undefined && p.x !== g.x) change.x = p.x;
      if (p.y !== undefined && p.y !== g.y) change.y = p.y;
      if (p.width !== undefined && p.width !== fixedValue(g.width)) change.width = p.width;
      if (p.height !== undefined && p.height !== fixedValue(g.height)) change.height = p.height;
      if (Object.keys(change).length === 0) return putBack();
      // While the change is saved, the object is shown at its new place; once it settled, where
      // the document has it.
      if (this.frame.contentDocument) drawGuides(this.frame.contentDocument, null, this.zoom);
      let saved = true;
      try {
        await this.session.submit(cmd.changeGeometry(doc, id, change, this.tools.viewport(id)));
      } catch {
        saved = false;
      }
      putBack();
      if (!saved) this.say(resizing ? "The resize could not be saved" : "The move could not be saved");
    };
    const up = () => void end(false);
    // Losing the pointer (its capture taken away, the press cancelled) or Escape puts the
    // object back; Escape then selects nothing else.
    const cancel = () => void end(true);
    const escape = (ev: KeyboardEvent) => ev.key === "Escape" && (ev.stopImmediatePropagation(), ev.preventDefault(), void end(true));
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
    target.addEventListener("pointercancel", cancel);
    target.addEventListener("lostpointercapture", cancel);
    target.addEventListener("keydown", escape, { capture: true });
  }

  // Keys on the canvas: arrows move the selection by one pixel (ten with Shift), "+", "=" and
  // "-" zoom, Escape selects the parent (during a move or a resize it cancels that instead).
  private canvasKey(e: KeyboardEvent): void {
    const doc = this.session.state.document;
    if (e.key === " ") return void (e.preventDefault(), (this.spaceHeld = true));
    if (e.key === "Enter") return void (e.preventDefault(), this.editSelected());
    if (e.key === "+" || e.key === "=") return void (e.preventDefault(), this.setZoom(this.zoom + 0.25));
    if (e.key === "-") return void (e.preventDefault(), this.setZoom(this.zoom - 0.25));
    // Escape selects the parent and stays on the canvas (the pane does not close under it).
    if (e.key === "Escape" && this.selection && doc) return void (e.stopPropagation(), this.select(doc.nodes[this.selection]?.parent_id ?? null));
    const pan: Record<string, [number, number]> = { ArrowLeft: [-40, 0], ArrowRight: [40, 0], ArrowUp: [0, -40], ArrowDown: [0, 40] };
    const d = pan[e.key];
    if (!d) return;
    e.preventDefault();
    this.setCamera(this.camera.x + d[0], this.camera.y + d[1]);
  }

  // A drag of the camera; Escape or losing the pointer puts it back.
  private pan(e: PointerEvent): void {
    e.preventDefault();
    this.overlay.focus();
    const start = { x: e.clientX, y: e.clientY, camera: { ...this.camera } };
    const target = this.overlay;
    target.setPointerCapture?.(e.pointerId);
    const move = (ev: PointerEvent) => this.setCamera(start.camera.x - (ev.clientX - start.x), start.camera.y - (ev.clientY - start.y));
    const end = (cancelled: boolean) => {
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
      target.removeEventListener("pointercancel", cancel);
      target.removeEventListener("keydown", escape, { capture: true });
      if (cancelled) this.setCamera(start.camera.x, start.camera.y);
    };
    const up = () => end(false);
    const cancel = () => end(true);
    const escape = (ev: KeyboardEvent) => ev.key === "Escape" && (ev.stopImmediatePropagation(), end(true));
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
    target.addEventListener("pointercancel", cancel);
    target.addEventListener("keydown", escape, { capture: true });
  }

  // Enter or a double click edits the selection: a text's field, else its first child.
  private editSelected(): void {
    const doc = this.session.state.document;
    const node = doc && this.selection ? doc.nodes[this.selection] : null;
    if (!node) return;
    if (node.kind.kind === "text") return void (this.inspector.querySelector("#design-field-text") as HTMLElement | null)?.focus();
    if (node.child_ids.length > 0) this.select(node.child_ids[0]);
  }

  // Brings object `id` into view with a margin of 16 pixels: the camera moves by the least that
  // leaves the object's box 16 pixels inside each edge of the frame, or, for a box larger than
  // that, 16 pixels from its left and top edges.
  private reveal(id: string): void {
    const el = this.frame.contentDocument?.querySelector<HTMLElement>(`[data-node="${CSS.escape(id)}"]`);
    if (!el) return;
    const box = el.getBoundingClientRect();
    const shift = (start: number, end: number, size: number): number => {
      if (start < 16) return start - 16;
      if (end > size - 16) return Math.min(end - (size - 16), start - 16);
      return 0;
    };
    const dx = shift(box.left, box.right, this.frame.clientWidth);
    const dy = shift(box.top, box.bottom, this.frame.clientHeight);
    if (dx !== 0 || dy !== 0) this.setCamera(this.camera.x + dx, this.camera.y + dy);
  }

  private setCamera(x: number, y: number): void {
    const keep = (v: number) => Math.min(10_000_000, Math.max(-10_000_000, v));
    this.camera = { x: keep(x), y: keep(y) };
    this.drawnRevision = -1;
    this.draw();
  }

  // The wheel pans (a line is 16 pixels, a page the frame's height); with Control or Command it
  // zooms by e^(-0.005 × delta), the delta kept within ±80, about the pointer.
  private wheel(e: WheelEvent): void {
    e.preventDefault();
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? this.frame.clientHeight : 1;
    if (e.ctrlKey || e.metaKey) {
      const delta = Math.max(-80, Math.min(80, e.deltaY * unit));
      const box = this.frame.getBoundingClientRect();
      const px = e.clientX - box.left - 16;
      const py = e.clientY - box.top - 16;
      const next = Math.min(2, Math.max(0.25, this.zoom * Math.exp(-0.005 * delta)));
      const ax = (px + this.camera.x) / this.zoom;
      const ay = (py + this.camera.y) / this.zoom;
      this.zoom = next;
      return this.setCamera(ax * next - px, ay * next - py);
    }
    this.setCamera(this.camera.x + e.deltaX * unit, this.camera.y + e.deltaY * unit);
  }

  // Fit: the screens in view at the largest zoom up to 2 that shows them whole.
  private fit(): void {
    const doc = this.session.state.document;
    if (!doc) return;
    const boxes = this.screens()
      .map((id) => doc.nodes[id].geometry)
      .filter((g) => g.width.kind === "fixed" && g.height.kind === "fixed")
      .map((g) => [g.x, g.y, g.x + (fixedValue(g.width) ?? 0), g.y + (fixedValue(g.height) ?? 0)]);
    if (boxes.length === 0) return;
    const left = Math.min(...boxes.map((b) => b[0]));
    const top = Math.min(...boxes.map((b) => b[1]));
    const width = Math.max(...boxes.map((b) => b[2])) - left;
    const height = Math.max(...boxes.map((b) => b[3])) - top;
    const zoom = Math.min(2, (this.frame.clientWidth - 32) / width, (this.frame.clientHeight - 32) / height);
    if (!(zoom >= 0.25)) throw new Error("The screens are too large to fit");
    const before = { zoom: this.zoom, camera: this.camera };
    this.zoom = zoom;
    this.setCamera(left * zoom, top * zoom);
    // The camera keeps within its bounds: where that moved it, the screens are not all in view.
    if (this.camera.x !== left * zoom || this.camera.y !== top * zoom) {
      this.zoom = before.zoom;
      this.setCamera(before.camera.x, before.camera.y);
      throw new Error("The screens cannot be fitted at this size");
    }
  }

  // Keys of the editor outside text fields: Control or Command with Z undoes, with Shift redoes;
  // with D duplicates the selected object; Delete or Backspace removes it.
  private keys(e: KeyboardEvent): void {
    const t = e.target as HTMLElement;
    if (t.closest("input, textarea, [contenteditable], [role=dialog]")) return;
    const mod = e.ctrlKey || e.metaKey;
    const fail = (err: unknown) => this.say(errorText(err));
    if (mod && e.key.toLowerCase() === "z") {
      e.preventDefault();
      const direction = e.shiftKey ? "redo" : "undo";
      if (this.usable && (direction === "undo" ? this.session.state.undo : this.session.state.redo)) void this.session.history(direction).catch(fail);
    } else if (mod && e.key.toLowerCase() === "d") {
      e.preventDefault();
      if (this.usable && this.selection) void this.duplicate(this.selection).catch(fail);
    } else if ((e.key === "Delete" || e.key === "Backspace") && !mod && this.usable && this.selection) {
      e.preventDefault();
      const id = this.selection;
      if (this.session.state.document && cmd.isComponentRoot(this.session.state.document, id)) return this.say("A component's root cannot be deleted");
      void this.session
        .submit([{ kind: "remove_node", id }])
        .then(() => {
          if (!this.session.state.document?.nodes[id]) this.select(null);
        })
        .catch(fail);
    }
  }

  // A copy of the object and everything in it right after it; the copy is selected once saved.
  private async duplicate(id: string): Promise<void> {
    const doc = this.session.state.document!;
    if (cmd.isComponentRoot(doc, id)) throw new Error("A component's root cannot be duplicated");
    const made = cmd.duplicateObject(doc, id, newDesignId);
    await this.session.submit(made.operations);
    if (this.session.state.document?.nodes[made.id]) this.select(made.id);
  }

  // The name in the header becomes a field: Enter or leaving it renames (at most 200
  // characters, an empty name is "Untitled"), Escape keeps the name.
  private rename(): void {
    const doc = this.session.state.document;
    if (!doc || !this.usable) return;
    const field = h("input", { class: "design-name-field", id: "design-name-field", value: doc.name, maxlength: "200", "aria-label": "Design name" });
    let done = false;
    const finish = (send: boolean) => {
      if (done) return;
      done = true;
      field.replaceWith(this.name);
      this.name.focus();
      const name = field.value.trim().slice(0, 200) || "Untitled";
      if (send && name !== doc.name) void this.session.submit([{ kind: "rename", name }]).catch((err) => this.say(errorText(err)));
    };
    field.addEventListener("keydown", (e) => {
      if (e.key === "Enter") finish(true);
      if (e.key === "Escape") (e.stopPropagation(), finish(false));
    });
    field.addEventListener("blur", () => finish(true));
    this.name.replaceWith(field);
    field.focus();
    field.select();
  }

  private drawInspector(): void {
    const doc = this.session.state.document;
    // A field being typed in stays as it is while its object and revision do.
    // (A change of the design meanwhile is told when the field is sent.)
    const key = `${this.selection}|${this.also.join()}|${this.tools.testingLinks()}`;
    const typing = document.activeElement?.matches(".design-field-input") && this.inspector.contains(document.activeElement);
    if (key === this.inspected && typing) return;
    this.inspected = key;
    // The control that had the focus gets it back once drawn again.
    // (A control disabled while its save runs loses the focus to the page; it takes it back.)
    const active = document.activeElement;
    const focused = this.inspector.contains(active) ? (active?.id ?? "") : active === document.body || active === null ? this.inspectorFocus : "";
    this.inspectorFocus = focused;
    this.drawInspectorBody();
    if (focused) (this.inspector.querySelector(`#${CSS.escape(focused)}`) as HTMLElement | null)?.focus();
  }

  private drawInspectorBody(): void {
    const doc = this.session.state.document;
    clear(this.inspector);
    if (this.tools.inspector(this.inspector)) return;
    const node = doc && this.selection ? doc.nodes[this.selection] : null;
    if (!node) {
      this.inspector.append(h("p", { class: "design-hint" }, doc && this.screens().length === 0 ? "Make a screen to start." : "Select an object."));
      return;
    }
    const g = node.geometry;
    const size = (s: { kind: string; value?: number }) => (s.kind === "fixed" ? String(s.value) : s.kind);
    const colour = fillOf(node, doc!.styles);
    const id = this.selection!;
    const revision = doc!.revision;
    const field = (name: string, label: string, value: string, send: (text: string) => cmd.Operation[] | string, multiline = false) => {
      const input = multiline
        ? h("textarea", { id: `design-field-${name}`, class: "design-field-input", rows: "3", "aria-label": label, disabled: !this.usable })
        : h("input", { id: `design-field-${name}`, class: "design-field-input", value, "aria-label": label, disabled: !this.usable, spellcheck: "false" });
      if (multiline) input.value = value;
      // Sent when it changed (Enter or leaving it), as one command on the revision it began on.
      input.addEventListener("change", () => {
        if (this.session.state.document?.revision !== revision) return this.say("The design changed while this field was being edited. Copy the value before continuing.");
        if (this.session.snapshot().busy) return this.say("Wait for the current save to finish.");
        const made = send(input.value);
        if (typeof made === "string") return this.say(made);
        // Closing waits for this, and stays open when it failed.
        const sent = this.session.submit(made).then(
          () => this.session.state.phase === "saved" && !this.session.state.pending,
          (e) => (this.say(errorText(e)), false)
        );
        this.flushing = sent;
        void sent.then((ok) => {
          if (this.flushing === sent) this.flushing = null;
          if (!ok) return;
          // Drawn again on the new revision, the focus kept in the same field.
          this.inspected = "";
          this.drawInspector();
          (this.inspector.querySelector(`#design-field-${name}`) as HTMLElement | null)?.focus();
        });
      });
      input.dataset.drawn = value;
      return h("label", { class: `design-field design-field-${name}` }, h("span", null, label), input);
    };
    const number = (text: string, low: number, high: number): number | null => {
      const v = Number(text.trim());
      return text.trim() !== "" && Number.isFinite(v) && v >= low && v <= high ? v : null;
    };
    // A field's operations, or the words of why they cannot be made.
    const prepared = (make: () => cmd.Operation[]): cmd.Operation[] | string => {
      try {
        return make();
      } catch (e) {
        return errorText(e);
      }
    };
    const geometryField = (name: "x" | "y" | "width" | "height", label: string, value: string) =>
      field(name, label, value, (text) => {
        const position = name === "x" || name === "y";
        const v = position ? number(text, -1_000_000, 1_000_000) : number(text, 0.01, 1_000_000);
        if (v === null) return position ? "Enter a position from -1,000,000 to 1,000,000" : "Enter a size from 0.01 to 1,000,000";
        return prepared(() => cmd.changeGeometry(doc!, id, { [name]: v }, this.tools.viewport(id)));
      });
    const fields = h(
      "div",
      { class: "design-fields" },
      field("name", "Name", node.name, (text) => {
        const name = text.trim();
        if (name === "" || name.length > 200) return "Enter a name of 1 to 200 characters";
        return [{ kind: "replace_node", id, node: { ...node, name } }];
      }),
      geometryField("x", "X", String(g.x)),
      geometryField("y", "Y", String(g.y)),
      geometryField("width", "W", size(g.width)),
      geometryField("height", "H", size(g.height)),
      node.kind.kind === "text"
        ? field("text", "Text", node.kind.text ?? "", (text) => prepared(() => cmd.changeText(doc!, id, text, this.tools.viewport(id))), true)
        : null
    );
    // Object actions: Lock or Unlock, Hide or Show, Move backward, Move forward, Delete.
    const act = (name: string, label: string, operations: () => cmd.Operation[], enabled = true) =>
      this.button(`design-action-${name}`, label, async () => {
        await this.session.submit(operations());
        if (name === "delete" && !this.session.state.document?.nodes[id]) this.select(null);
      }, this.usable && enabled);
    const actions = h(
      "div",
      { class: "design-actions", role: "group", "aria-label": "Object actions" },
      act("lock", node.locked ? "Unlock" : "Lock", () => [{ kind: "set_locked", id, locked: !node.locked }]),
      act("hide", cmd.visibleAt(node, this.tools.viewport(id)) ? "Hide" : "Show", () => cmd.toggleVisibility(doc!, id, this.tools.viewport(id))),
      act("backward", "Move backward", () => cmd.reorderObject(doc!, id, "backward"), cmd.canReorder(doc!, id, "backward")),
      act("forward", "Move forward", () => cmd.reorderObject(doc!, id, "forward"), cmd.canReorder(doc!, id, "forward")),
      act("delete", "Delete", () => [{ kind: "remove_node", id }], !cmd.isComponentRoot(doc!, id))
    );
    this.inspector.append(
      h("p", { class: "design-selected", id: "design-selected" }, node.name),
      actions,
      h("p", { class: "design-geometry", id: "design-geometry" }, `X ${g.x} · Y ${g.y} · W ${size(g.width)} · H ${size(g.height)}`),
      fields,
      h(
        "button",
        {
          type: "button",
          class: "design-fill",
          id: "design-fill",
          disabled: !this.usable,
          "aria-label": `Fill ${colour}`,
          onclick: (e: Event) => this.openPaint(e.currentTarget as HTMLElement, this.selection!, node),
        },
        h("span", { class: "design-swatch", style: `background:${colour}` }),
        `Fill ${colour}`
      )
    );
    this.tools.inspectorFor(this.inspector, id);
  }

  // The colour editor (design-paint.ts): a modal dialog "Fill editor" whose Apply sends one
  // replace-node operation with the new paint and opacity.
  private openPaint(anchor: HTMLElement, id: string, node: DesignNode): void {
    const revision = this.session.state.document?.revision;
    const close = () => {
      editor.dispose();
      this.paint = null;
      this.draw();
      anchor.isConnected ? anchor.focus() : this.overlay.focus();
    };
    const editor = openPaint({
      label: "Fill",
      paint: node.appearance.fill ?? null,
      opacity: node.appearance?.opacity ?? 1,
      styles: this.session.state.document?.styles,
      gradient: true,
      close,
      apply: async (paint, opacity) => {
        if (this.session.state.document?.revision !== revision) return "The design changed. Close this color and reopen it.";
        this.paint = null;
        try {
          await this.session.submit([{ kind: "replace_node", id, node: { ...node, appearance: { ...node.appearance, fill: paint, opacity } } }]);
          if (this.session.state.phase !== "saved") throw new Error(this.session.state.error);
          return null;
        } catch {
          this.paint = editor.element;
          return "The change could not be saved. Your color is still here.";
        }
      },
    });
    this.paint = editor.element;
    this.element.append(editor.element);
    this.draw();
    editor.focus();
  }

  // The closing checks, which "Back to Studio" and an opening of another design both pass
  // first: the field being typed is sent (as leaving it would), then the session closes with its
  // unsaved edit or conflict kept under this close's saved-edit id. False, having said why, when
  // the editor stays.
  async beforeRemove(): Promise<boolean> {
    const refuse = (text: string) => (this.say(text), false);
    if (this.paint) return refuse("Save or cancel the style before closing");
    // A job's steps that closing waits for (an image being kept, checked and inserted) end
    // first, however they end; what they leave is then checked as any job's.
    for (let steps = this.jobAwaited?.(); steps; steps = this.jobAwaited?.()) await steps;
    if (this.paint) return refuse("Save or cancel the style before closing");
    const refusal = this.jobClosing?.();
    if (refusal) return refuse(refusal);
    const held = this.tools.beforeClose();
    if (held) return refuse(held);
    const typed = () => [...this.inspector.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>(".design-field-input")].filter((f) => f.value !== (f.dataset.drawn ?? f.value));
    // An opening that is not the person's own leaves no field: what was typed goes first.
    let sent = this.flushing;
    if (!sent && typed().length > 0) {
      typed()[0].dispatchEvent(new Event("change"));
      sent = this.flushing;
      if (!sent) return refuse("Finish or copy the current field before closing");
    }
    if (sent && !(await sent)) return refuse("Finish or copy the current field before closing");
    if (typed().length > 0) return refuse("Finish or copy the current field before closing");
    if (this.session.snapshot().busy) return refuse("Wait for the current save to finish");
    try {
      await this.session.close(this.closeId);
    } catch (e) {
      return refuse(errorText(e));
    }
    return true;
  }

  // "Back to Studio": the closing checks, then the gallery.
  private async close(): Promise<void> {
    if (await this.beforeRemove()) this.back();
  }

  // The design this editor edits.
  get designId(): string {
    return this.session.designId;
  }

  // The session reads the change: at once, or once the save or read running now ends; over a
  // pending edit or a conflict, a newer version joins the conflict.
  private async refresh(): Promise<void> {
    await this.session.refresh().catch((e) => this.say(errorText(e)));
  }

  dispose(): void {
    this.unlisten();
    this.images.dispose();
    this.tools.dispose();
    this.session.dispose();
  }
}

// The Studio view: whether Design Studio is on for the project, its designs, and one editor.
export class StudioView {
  readonly element: HTMLElement;
  private readonly body: HTMLElement;
  private location: Location | null = null;
  private editor: DesignEditor | null = null;
  // Counts what drew the body: a gallery still reading when another drawing began stops there
  // (availability and design events come in bursts, and each draws the gallery again).
  private drawing = 0;

  // Openings wait their turn: each begins once the one before it settled.
  private opening: Promise<unknown> = Promise.resolve();

  // `pane` opens the plug-ins view, whose Design Studio card switches Studio on and off.
  constructor(
    private readonly call: Call,
    private readonly kept: (design: string | null) => void = () => {},
    private readonly listen: Listen = () => () => {},
    private readonly pane: { showPlugins(): unknown } = { showPlugins: () => undefined }
  ) {
    this.body = h("div", { class: "studio-body" });
    this.element = h("section", { class: "studio", id: "studio", "aria-label": "Studio" }, this.body);
    // The gallery shown is read again when a design or Studio's availability changed.
    listen("vok:ext", (event) => {
      const name = isRecord(event) ? event.name : undefined;
      const project = isRecord(event) && isRecord(event.payload) ? event.payload.project : undefined;
      if ((name === "reduzuv:design" || name === "reduzuv:design_changed") && !this.editor && this.location?.project && project === this.location.project && this.element.isConnected) void this.gallery();
    });
  }

  // `presented`: the opening is an agent's presentation of the design.
  async open(location: Location | null, designId?: string, presented = false): Promise<void> {
    const moved = JSON.stringify(location) !== JSON.stringify(this.location);
    this.location = location;
    if (!location || !location.project) {
      this.drawing += 1;
      clear(this.body);
      this.body.append(h("p", { class: "studio-empty" }, "Choose a project to enable Design Studio."));
      return;
    }
    if (designId) return void (await this.openDesign(designId, presented));
    if (this.editor && !moved) return;
    await this.gallery();
  }

  private host<N extends string>(name: N, params: unknown = {}) {
    return busyRetry(() => projectCall(this.call, this.location!, name, params));
  }

  private async gallery(): Promise<void> {
    const drawing = ++this.drawing;
    this.kept(null);
    this.editor?.dispose();
    this.editor = null;
    clear(this.body);
    // The pane's heading names the view.
    const status = h("p", { class: "studio-status", id: "studio-status", role: "status" }, "Checking…");
    const list = h("ul", { class: "studio-designs", id: "studio-designs" });
    this.body.append(status, list);
    let st;
    try {
      st = await readStatus(this.call, this.location!);
    } catch (e) {
      if (drawing === this.drawing) status.textContent = errorText(e);
      return;
    }
    if (drawing !== this.drawing) return;
    if (!st.enabled) {
      status.textContent = "Disabled for this project";
      // A design whose making waits cannot be made while Studio is off.
      if (creationWaits(this.location!)) this.body.append(h("p", { class: "studio-intent", id: "studio-intent" }, "Enable Design Studio to retry creating this design"));
      // Studio is switched on in the plug-ins view's Design Studio card.
      this.body.append(h("button", { type: "button", id: "studio-enable", class: "primary", onclick: () => void this.pane.showPlugins() }, "Enable Studio"));
      return;
    }
    status.textContent = "Enabled for this project";
    const create = h("button", { type: "button", id: "studio-new", class: "primary", onclick: () => void this.create(status) }, "New design");
    this.body.insertBefore(create, list);
    // A design whose making was never confirmed is offered again before any other.
    if (designIntents(this.location!, "create").list().length > 0) {
      this.body.insertBefore(
        h(
          "p",
          { class: "studio-intent", id: "studio-intent" },
          "A saved design needs review ",
          h("button", { type: "button", id: "studio-retry-create", onclick: () => void this.create(status) }, "Retry")
        ),
        list
      );
    }
    try {
      await fillDesigns(list, this.call, this.location!, (id) => void this.openDesign(id));
    } catch (e) {
      status.textContent = errorText(e);
    }
  }

  // "New design": an unresolved create intent is offered again first; otherwise a new one is
  // kept, then made; a failed call is confirmed by opening the same id.
  private async create(status: HTMLElement): Promise<void> {
    try {
      await this.openDesign(await createDesign(this.call, this.location!));
    } catch (e) {
      status.textContent = `${errorText(e)} · A saved design needs review`;
      if (!this.body.querySelector("#studio-intent")) {
        this.body.insertBefore(
          h("p", { class: "studio-intent", id: "studio-intent" }, h("button", { type: "button", id: "studio-retry-create", onclick: () => void this.create(status) }, "Retry")),
          this.body.querySelector("#studio-designs")
        );
      }
    }
  }

  // The design whose editor is on the screen, or null (the gallery, or the view not shown).
  shows(): string | null {
    if (!this.editor || !this.element.isConnected || this.element.closest("[hidden]")) return null;
    return this.editor.designId;
  }

  // Whether the view takes an agent's presentation of design `id`: while it shows a design it
  // takes one only for that design.
  accepts(id: string): boolean {
    const shown = this.shows();
    return shown === null || shown === id;
  }

  // Opens design `id` once the openings before it settled and the editor shown passed its
  // closing checks; true when it opened.
  private openDesign(id: string, presented = false): Promise<boolean> {
    const next = this.opening.then(() => this.openNow(id, presented));
    this.opening = next.catch(() => {});
    return next;
  }

  private async openNow(id: string, presented: boolean): Promise<boolean> {
    if (!this.location) return false;
    const location = this.location;
    // The agent shows the design already on the screen: nothing to open.
    if (presented && this.shows() === id) return false;
    if (this.editor && !(await this.editor.beforeRemove())) {
      this.kept(this.editor.designId);
      return false;
    }
    // Another project was shown meanwhile: its own opening follows.
    if (JSON.stringify(this.location) !== JSON.stringify(location)) return false;
    this.drawing += 1;
    this.kept(id);
    this.editor?.dispose();
    this.editor = null;
    clear(this.body);
    let editor: DesignEditor;
    try {
      editor = new DesignEditor(this.call, location, id, () => void this.gallery(), this.listen);
    } catch (e) {
      this.body.append(h("p", { class: "studio-empty" }, errorText(e)));
      return false;
    }
    this.editor = editor;
    // Shown by an agent: the editor fades in (the style sheet leaves it still under reduced
    // motion), and the designs lists learn of a design the agent may have made.
    editor.element.classList.toggle("design-presented", presented);
    this.body.append(editor.element);
    if (presented) reloadDesignSections();
    await editor.open();
    return true;
  }

  // An agent's proposal reviewed in the view: the review card above the gallery.
  review(detail: ReviewDetail): HTMLElement {
    const box = h("div", { class: "studio-review" });
    this.body.prepend(box);
    mountDesignReview(box, detail, this.call);
    return box;
  }
}
