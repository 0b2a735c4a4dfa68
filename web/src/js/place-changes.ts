// The changes a chat held on another computer made to its copy of the project, shown before
// they come back here ("place_changes"): the files changed, added, removed or whose mode
// changed there, and the files changed on both computers since the last copy, each with the
// person's choice: take the other computer's version or keep this one's. "Bring back" brings
// the changes with the choices made ("place_bring"); a file left without a choice stays as it
// is here and waits. A large change comes back only once the person confirms its size.
import { h, clear } from "./dom.js";
import { counted, sizeText } from "./format.js";
import { callRow, type PlaceChangesAnswer } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

export interface Changes {
  changed: string[];
  added: string[];
  deleted: string[];
  modes: string[];
  bytes: number;
}

export interface Preview {
  count: number;
  changes: Changes;
  both: string[];
  too_big: boolean;
}

export interface Brought {
  written: string[];
  deleted: string[];
  refused: [string, string][];
  kept_mine: string[];
  waiting: string[];
}

type Choice = "theirs" | "mine";

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((p): p is string => typeof p === "string") : []);

// The preview as the runtime answered it (unchecked); anything missing or of another kind reads
// as nothing changed.
export function previewOf(answer: PlaceChangesAnswer | null | undefined): Preview {
  const c = answer?.changes;
  return {
    count: typeof answer?.count === "number" ? answer.count : 0,
    changes: { changed: texts(c?.changed), added: texts(c?.added), deleted: texts(c?.deleted), modes: texts(c?.modes), bytes: typeof c?.bytes === "number" ? c.bytes : 0 },
    both: texts(answer?.both),
    too_big: answer?.too_big === true,
  };
}

// Each file of the other side's changes once, with what happened to it there, in path order.
export function changedFiles(changes: Changes): { path: string; kind: string }[] {
  const kinds = new Map<string, string>();
  for (const [list, kind] of [
    [changes.modes, "mode changed"],
    [changes.changed, "changed"],
    [changes.added, "added"],
    [changes.deleted, "removed"],
  ] as const)
    for (const path of list) kinds.set(path, kind);
  return [...kinds].map(([path, kind]) => ({ path, kind })).sort((x, y) => (x.path < y.path ? -1 : x.path > y.path ? 1 : 0));
}

// What a bring did, in words.
export function broughtWords(b: Brought): string[] {
  const out: string[] = [];
  const taken = [b.written.length ? `brought back ${counted(b.written.length, "file")}` : "", b.deleted.length ? `removed ${counted(b.deleted.length, "file")}` : ""].filter((t) => t !== "").join(", ");
  out.push(taken === "" ? "Nothing came back." : `${taken[0].toUpperCase()}${taken.slice(1)}.`);
  if (b.kept_mine.length) out.push(`Kept this computer's version of ${counted(b.kept_mine.length, "file")}.`);
  if (b.waiting.length) out.push(`${counted(b.waiting.length, "file")} changed on both computers ${b.waiting.length === 1 ? "waits" : "wait"} for your choice.`);
  return out;
}

export class PlaceChangesView {
  readonly element: HTMLElement = h("section", { class: "place-changes", "aria-label": "Changes to bring back" });
  private session = "";
  private place = "";
  private preview: Preview | null = null;
  private choices = new Map<string, Choice>();
  private busy = false;

  constructor(private readonly call: Call) {}

  // Reads the held chat's changes afresh; the choices made so far are kept for the files still
  // changed on both computers.
  async open(session: string, place: string): Promise<void> {
    if (session !== this.session) this.choices.clear();
    this.session = session;
    this.place = place;
    this.note("Reading the changes…");
    try {
      this.preview = previewOf(await callRow(this.call, "place_changes", { session }));
    } catch (e) {
      this.preview = null;
      this.draw(null, e instanceof Error ? e.message : String(e));
      return;
    }
    this.keepChoices();
    this.draw();
  }

  // Only the files still changed on both computers keep a choice.
  private keepChoices(): void {
    const both = new Set(this.preview?.both ?? []);
    for (const path of [...this.choices.keys()]) if (!both.has(path)) this.choices.delete(path);
  }

  private note(text: string): void {
    clear(this.element);
    this.element.append(h("p", { class: "pane-note" }, text));
  }

  private draw(result: Brought | null = null, error: string | null = null, ask: { bytes: number; files: number } | null = null): void {
    clear(this.element);
    const p = this.preview;
    if (error) this.element.append(h("p", { class: "place-changes-said tone-error", role: "alert" }, error));
    if (result) this.element.append(h("div", { class: "place-changes-done", role: "status" }, ...broughtWords(result).map((line) => h("p", {}, line)), ...result.refused.map(([path, why]) => h("p", { class: "place-changes-refused tone-error" }, `${path}: ${why}`))));
    if (!p) {
      this.element.append(this.actions(false));
      return;
    }
    if (p.count === 0) {
      this.element.append(h("p", { class: "pane-note place-changes-none" }, `Nothing changed on ${this.place} since the last copy.`));
      this.element.append(this.actions(false));
      return;
    }
    this.element.append(h("p", { class: "place-changes-summary" }, `${counted(p.count, "file")} changed on ${this.place} · ${sizeText(p.changes.bytes)}`));
    if (p.too_big || ask) this.element.append(this.confirm(ask ?? { bytes: p.changes.bytes, files: p.count }));
    if (p.both.length) this.element.append(this.conflicts(p.both));
    const both = new Set(p.both);
    const list = h("ul", { class: "place-changes-files" });
    for (const { path, kind } of changedFiles(p.changes))
      if (!both.has(path)) list.append(h("li", { class: "place-changes-file" }, h("span", { class: "place-changes-path", title: path }, path), h("span", { class: "place-changes-kind" }, kind)));
    if (list.childElementCount) this.element.append(h("h3", { class: "place-changes-heading" }, `From ${this.place}`), list);
    if (!ask) this.element.append(this.actions(true));
  }

  // The files changed on both computers, each with its choice; none chosen: it waits.
  private conflicts(paths: string[]): HTMLElement {
    const box = h("div", { class: "place-changes-both" }, h("h3", { class: "place-changes-heading" }, "Changed on both computers"), h("p", { class: "pane-note" }, "Choose the version to keep. A file without a choice stays as it is here."));
    paths.forEach((path, i) => {
      const name = `place-choice-${i}`;
      const option = (value: Choice, label: string) =>
        h(
          "label",
          { class: "place-changes-option" },
          h("input", {
            type: "radio",
            name,
            value,
            checked: this.choices.get(path) === value,
            onchange: () => this.choices.set(path, value),
          }),
          label
        );
      box.append(
        h(
          "fieldset",
          { class: "place-changes-choice", "data-path": path },
          h("legend", { class: "place-changes-path", title: path }, path),
          option("theirs", `Take ${this.place}'s`),
          option("mine", "Keep this computer's")
        )
      );
    });
    return box;
  }

  // A large change, said before it comes: brought only when the person says so.
  private confirm(ask: { bytes: number; files: number }): HTMLElement {
    return h(
      "div",
      { class: "place-changes-ask", role: "alert" },
      h("p", {}, `This change is large: ${sizeText(ask.bytes)} in ${counted(ask.files, "file")}.`),
      h(
        "div",
        { class: "place-changes-actions" },
        h("button", { type: "button", class: "primary place-changes-big", onclick: () => void this.bring(true) }, "Bring it back"),
        h("button", { type: "button", class: "place-changes-later", onclick: () => this.draw() }, "Not now")
      )
    );
  }

  private actions(canBring: boolean): HTMLElement {
    const row = h("div", { class: "place-changes-actions" });
    if (canBring) row.append(h("button", { type: "button", class: "primary place-changes-bring", onclick: () => void this.bring(false) }, "Bring back"));
    row.append(h("button", { type: "button", class: "place-changes-again", onclick: () => void this.open(this.session, this.place) }, "Read again"));
    return row;
  }

  private async bring(big: boolean): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    for (const b of this.element.querySelectorAll("button")) b.disabled = true;
    const choices = Object.fromEntries(this.choices);
    try {
      const answer = await callRow(this.call, "place_bring", big ? { session: this.session, choices, big: true } : { session: this.session, choices });
      const ask = answer?.ask;
      if (ask && typeof ask === "object") {
        this.draw(null, null, { bytes: Number(ask.bytes) || 0, files: Number(ask.files) || 0 });
        this.element.querySelector<HTMLButtonElement>(".place-changes-big")?.focus();
        return;
      }
      const result: Brought = {
        written: texts(answer?.written),
        deleted: texts(answer?.deleted),
        refused: Array.isArray(answer?.refused) ? answer.refused.filter((r): r is [string, string] => Array.isArray(r) && typeof r[0] === "string").map((r) => [r[0], String(r[1] ?? "")]) : [],
        kept_mine: texts(answer?.kept_mine),
        waiting: texts(answer?.waiting),
      };
      this.preview = previewOf(await callRow(this.call, "place_changes", { session: this.session }));
      this.keepChoices();
      this.draw(result);
    } catch (e) {
      this.draw(null, e instanceof Error ? e.message : String(e));
    } finally {
      this.busy = false;
    }
  }
}
