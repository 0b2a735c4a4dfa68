// Undoing what an agent did to a project file. Every call that replaced a file kept a copy of
// it as it was before (an activity line's "before": the path and the kept copy's artifact);
// putting one back ("file_restore") answers the copy it kept in turn of the version it
// replaced, so a restore is undone the same way. Used by the files view (the copies of the
// shown file the chat's turns kept) and by a work item's view (the copies its conversation
// kept), and by a chat step that changed a file (`stepUndo`); loaded with them, with its style
// sheet.
import { h, clear, styleSheet } from "./dom.js";
import type { Activity } from "./conversation.js";
import { resource, type Kinds, type RestoredCopy } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

export interface Location {
  runtime: string;
  project: string;
  session: string;
}

// A copy of `path` as it was before a call of the turn whose message was `turn` replaced it.
export interface KeptCopy {
  path: string;
  artifact: string;
  turn: string;
}

// What "file_restore" answers: the restored path, and the copy of the version the restore
// replaced (null when nothing was there).
export type { FileRestored, RestoredCopy } from "./wire.js";

interface TurnLike {
  input: string;
  activity: Activity[];
}

// The copies the turns kept (of `path` alone when given), newest first; a copy named twice
// (a call's line and its result's) once.
export function keptCopies(turns: readonly TurnLike[], path?: string): KeptCopy[] {
  const out: KeptCopy[] = [];
  const seen = new Set<string>();
  for (let t = turns.length - 1; t >= 0; t--) {
    const turn = turns[t]!;
    const lines = turn.activity ?? [];
    for (let i = lines.length - 1; i >= 0; i--) {
      const before = lines[i]!.before ?? [];
      for (let b = before.length - 1; b >= 0; b--) {
        const copy = before[b]!;
        if (typeof copy?.path !== "string" || typeof copy.artifact !== "string") continue;
        if (path !== undefined && copy.path !== path) continue;
        if (seen.has(copy.artifact)) continue;
        seen.add(copy.artifact);
        out.push({ path: copy.path, artifact: copy.artifact, turn: turn.input });
      }
    }
  }
  return out;
}

// A turn's message as it names a change: its first line, at most 60 characters.
export function turnWords(input: string): string {
  const line = input.split("\n").find((l) => l.trim() !== "")?.trim() ?? "";
  return line.length > 60 ? `${line.slice(0, 59)}…` : line;
}

export function restoreFile(call: Call, location: Location, path: string, artifact: string): Promise<Kinds["file_restore"]> {
  return resource(call, { location, kind: "file", id: path }, "file_restore", { artifact });
}

// The list of kept copies with their controls: "Undo" puts back the file as it was before the
// newest change, "Restore" an older copy; after a restore the line says what was put back and
// offers to undo that restore (the copy its answer names).
export class FileUndo {
  readonly element: HTMLElement;
  private copies: KeptCopy[] = [];
  private location: Location | null = null;
  // The last restore: what it put back, and the copy that undoes it.
  private last: { text: string; undo: RestoredCopy | null } | null = null;
  private busy = false;
  private key = "";

  constructor(
    private readonly call: Call,
    // A file was written back.
    private readonly restored: (path: string) => void,
    // Whether the list names each copy's file (a work item's changes span files).
    private readonly withPaths = false
  ) {
    void styleSheet("undo.css");
    this.element = h("section", { class: "file-undo", "aria-label": "Changes by agents", hidden: true });
  }

  // Shows the copies of what `key` names (a file, a work item); the last restore's line stays
  // while it names the same.
  show(location: Location | null, copies: KeptCopy[], key: string): void {
    if (key !== this.key) this.last = null;
    this.key = key;
    this.location = location;
    this.copies = copies;
    this.draw();
  }

  private draw(): void {
    const el = this.element;
    clear(el);
    el.hidden = this.copies.length === 0 && this.last === null;
    if (el.hidden) return;
    el.append(h("h4", { class: "file-undo-head" }, this.withPaths ? "Files the agents changed" : "Changes by agents"));
    const list = h("ul", { class: "file-undo-list" });
    const newest = new Set<string>();
    this.copies.forEach((copy) => {
      const first = !newest.has(copy.path);
      newest.add(copy.path);
      const words = turnWords(copy.turn);
      const what = words ? `before “${words}”` : "before an agent's change";
      const label = first ? "Undo" : "Restore";
      list.append(
        h(
          "li",
          { class: "file-undo-copy", "data-artifact": copy.artifact, "data-path": copy.path },
          this.withPaths ? h("span", { class: "file-undo-path" }, copy.path) : null,
          h("span", { class: "file-undo-when" }, `As it was ${what}`),
          h(
            "button",
            {
              type: "button",
              class: "file-undo-restore",
              "aria-label": `${label}: ${copy.path} as it was ${what}`,
              disabled: this.busy,
              onclick: () => void this.restore(copy.path, copy.artifact, `Restored ${copy.path} as it was ${what}.`),
            },
            label
          )
        )
      );
    });
    if (this.copies.length > 0) el.append(list);
    const status = h("p", { class: "file-undo-status", role: "status" });
    if (this.last) {
      status.append(this.last.text);
      const undo = this.last.undo;
      if (undo) {
        status.append(
          " ",
          h(
            "button",
            {
              type: "button",
              class: "file-undo-again",
              disabled: this.busy,
              onclick: () => void this.restore(undo.path, undo.artifact, `Put ${undo.path} back as it was before the restore.`),
            },
            "Undo restore"
          )
        );
      }
    }
    el.append(status);
  }

  private async restore(path: string, artifact: string, done: string): Promise<void> {
    if (!this.location || this.busy) return;
    this.busy = true;
    this.draw();
    try {
      const answer = await restoreFile(this.call, this.location, path, artifact);
      this.last = { text: done, undo: answer?.undo ?? null };
      this.restored(answer?.path ?? path);
    } catch (e) {
      this.last = { text: `Could not restore ${path}: ${e instanceof Error ? e.message : String(e)}`, undo: null };
    } finally {
      this.busy = false;
      this.draw();
    }
  }
}

// A chat step's Undo, drawn into `box` under the step that changed `path`: the file put back
// as the step found it (`restore` with the kept copy `artifact`), then the line says so and
// offers to take that back (Redo, with the copy the restore kept in turn).
export type StepRestore = (path: string, artifact: string) => Promise<{ undo: { path: string; artifact: string } | null }>;
export function stepUndo(box: HTMLElement, path: string, artifact: string, restore: StepRestore): void {
  void styleSheet("undo.css");
  const offer = (copy: string, label: string, name: string, done: string): void => {
    const button = h("button", { type: "button", class: "link-button activity-undo-button", "aria-label": name, title: name }, label);
    button.addEventListener("click", () => {
      button.disabled = true;
      restore(path, copy)
        .then((answer) => {
          const words = h("span", { class: "activity-undo-done tone-muted" }, done);
          box.replaceChildren(words);
          const again = answer?.undo;
          if (again) {
            box.append(" ");
            const back = label === "Undo" ? ["Redo", `Redo the change to ${path}`, `${path} has the change again.`] : ["Undo", `Undo the change to ${path}`, `${path} is as it was before this step.`];
            offer(again.artifact, back[0]!, back[1]!, back[2]!);
          }
        })
        .catch((e: unknown) => {
          button.disabled = false;
          box.querySelector(".activity-undo-error")?.remove();
          box.append(h("span", { class: "activity-undo-error tone-error", role: "alert" }, ` Could not put ${path} back: ${e instanceof Error ? e.message : String(e)}`));
        });
    });
    box.append(button);
  };
  offer(artifact, "Undo", `Undo the change to ${path}`, `${path} is as it was before this step.`);
}
