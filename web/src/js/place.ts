// The place switch above the projects: this computer or the account's cloud runtime, and the
// copy of the shown project to the cloud. It shows only when the account has a cloud. Every
// control is a window handler of this computer's program:
//
//   "reduzuv.cloud_place"       {"available", "state", "copy"}: whether to show, the cloud
//                               runtime's state, the last copy; read at start, after each
//                               account or cloud event and after a copy
//   "reduzuv.cloud_open"        {"project"?}: the window moves to the cloud's page
//   "reduzuv.cloud_copy"        {"project"}: answers when the copy is over; "reduzuv:cloud_copy"
//                               events report it meanwhile
//   "reduzuv.cloud_copy_stop"   asks the running copy to stop
//   "reduzuv.cloud_copy_clear"  forgets the finished copy's line
//
// "Copy to Cloud" is the project action "cloud-copy" (`copyAction`, in the project's actions
// menu), offered while the account has a cloud and no copy runs; its line (the copy's progress,
// Stop, Open, dismiss) shows here. A copy event older (by "seq") than the shown one changes
// nothing, nor does one whose line the person dismissed or opened.
//
// On the cloud's own page shown in the window the switch has no handler to ask: "Cloud" is where
// the page is, and "This computer" takes the window back to this computer's page (`back`, the
// page object's `openLocal`).
import { h, byId, clear, redrawKeepingFocus } from "./dom.js";
import { errorText, windowCall } from "./extension.js";
import { ProjectActions, type ProjectAction, type ShownProject } from "./project-actions.js";
import type { CloudCopy, UploadedProject } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

export type CloudState = "none" | "creating" | "started" | "stopped";

// A project the copy made on the cloud runtime, as its upload's finish answers it.
export type CloudProject = UploadedProject;

// A copy's progress, as "reduzuv:cloud_copy" reports it (the host's record).
export type { CloudCopy } from "./wire.js";

// A size: bytes below 1,024, else KB, MB or GB (steps of 1,024), with one decimal below 10.
export function copySize(bytes: number): string {
  if (bytes < 1024) return `${bytes} bytes`;
  let value = bytes / 1024;
  let unit = "KB";
  for (const next of ["MB", "GB"]) {
    if (value < 1024) break;
    value /= 1024;
    unit = next;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${unit}`;
}

// The counts of a copy under way: "1 file", else "3 of 4 files", then the sizes when known.
export function copyCounts(copy: CloudCopy): string {
  const total = copy.total_files ?? 0;
  let out = total === 1 ? "1 file" : `${copy.files ?? 0} of ${total} files`;
  if (typeof copy.total_bytes === "number") out += ` · ${copySize(copy.bytes ?? 0)} of ${copySize(copy.total_bytes)}`;
  return out;
}

const quoted = (name: string | null | undefined): string => `\u201c${name ?? ""}\u201d`;

// The copy's line (without its counts, which `copyCounts` gives while copying).
export function copyLine(copy: CloudCopy, state: string | null): string {
  switch (copy.phase) {
    case "starting":
      return state === "none" ? `Setting up your cloud to copy ${quoted(copy.name)}. The first time takes a minute.` : `Getting ready to copy ${quoted(copy.name)}\u2026`;
    case "copying":
      return `Copying ${quoted(copy.name)} to the cloud \u00b7 ${copyCounts(copy)}`;
    case "done":
      return `${quoted(copy.cloud?.name || copy.name)} is in your cloud. Its chats stay on this computer.`;
    case "stopped":
      return "Copy stopped. Nothing was added to your cloud.";
    case "failed":
      return copy.error || "The copy stopped.";
  }
}

// What the line says while the cloud opens.
export function openingLine(state: string | null): string {
  if (state === "none") return "Setting up your cloud. The first time takes a minute.";
  if (state === "stopped") return "Starting your cloud\u2026";
  return "Opening your cloud\u2026";
}

function copyOf(value: unknown): CloudCopy | null {
  if (typeof value !== "object" || value === null || !("phase" in value)) return null;
  const phase = (value as { phase: unknown }).phase;
  return ["starting", "copying", "done", "stopped", "failed"].includes(phase as string) ? (value as CloudCopy) : null;
}

export class PlaceSwitch {
  readonly element: HTMLElement;
  private available = false;
  private state: string | null = null;
  private copy: CloudCopy | null = null;
  // The newest copy event seen, and the newest one the person forgot (its line dismissed or
  // opened): the program's answers still name it, and it stays forgotten.
  private seen = 0;
  private forgotten = 0;
  private opening = false;
  private error = "";

  constructor(
    private readonly call: Call,
    private readonly options: {
      // The cloud's page in the window: the way back to this computer's page.
      back?: () => void;
      // What the switch offers changed (the project's actions follow).
      changed?: () => void;
    } = {}
  ) {
    this.element = h("section", { id: "place", class: "place", "aria-label": "Where you work", hidden: true });
  }

  // "Copy to Cloud", for the project's actions menu: while the account has a cloud, on this
  // computer, with no copy running.
  copyAction(): ProjectAction {
    return {
      id: "cloud-copy",
      label: "Copy to Cloud",
      offered: () => this.available && !this.options.back && !this.running(),
      run: (project) => void this.copyShown(project),
    };
  }

  // The shown project changed: its actions follow.
  projectChanged(): void {
    this.options.changed?.();
  }

  // Reads the place again; a copy in the answer replaces the shown one unless it is older.
  async read(): Promise<void> {
    if (this.options.back) return this.draw();  // the cloud's page: nothing to ask
    try {
      const place = await windowCall(this.call, "reduzuv.cloud_place", {});
      this.available = place?.available === true;
      this.state = typeof place?.state === "string" ? place.state : null;
      const copy = copyOf(place?.copy);
      if (copy) this.take(copy);
    } catch {
      this.available = false;  // another computer's runtime, or a page without this window
    }
    this.draw();
  }

  // "reduzuv:cloud_copy" reports a copy; the account's and the cloud's events read the place.
  onEvent(name: string, payload: unknown): void {
    if (name === "reduzuv:cloud_copy") {
      const copy = copyOf(payload);
      if (copy && this.take(copy)) this.draw();
    } else if (name === "reduzuv:account" || name === "reduzuv:cloud") {
      void this.read();
    }
  }

  // Shows `copy` unless it is older than the shown one or was forgotten.
  private take(copy: CloudCopy): boolean {
    if (typeof copy.seq === "number") {
      if (copy.seq <= this.forgotten) return false;
      if (typeof this.copy?.seq === "number" && copy.seq < this.copy.seq) return false;
      this.seen = Math.max(this.seen, copy.seq);
    }
    this.copy = copy;
    return true;
  }

  private forget(): void {
    this.forgotten = Math.max(this.forgotten, this.copy?.seq ?? this.seen);
    this.copy = null;
  }

  private running(): boolean {
    return this.copy?.phase === "starting" || this.copy?.phase === "copying";
  }

  private async open(project?: string): Promise<void> {
    this.opening = true;
    this.error = "";
    this.draw();
    try {
      await windowCall(this.call, "reduzuv.cloud_open", project ? { project } : {});
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.opening = false;
      this.draw();
    }
  }

  private async copyShown(project: ShownProject): Promise<void> {
    // Between the events seen and this copy's first: its events replace the line, the copy
    // shown before does not.
    const starting: CloudCopy = { phase: "starting", name: project.name, seq: this.seen + 0.5 };
    this.copy = starting;
    this.error = "";
    this.draw();
    try {
      await windowCall(this.call, "reduzuv.cloud_copy", { project: project.id });
    } catch (e) {
      // Refused before any event came: the line says why.
      if (this.copy === starting) this.copy = { ...starting, phase: "failed", error: errorText(e) };
    }
    this.draw();
    await this.read();
  }

  private async stop(): Promise<void> {
    try {
      await windowCall(this.call, "reduzuv.cloud_copy_stop", {});
    } catch (e) {
      this.error = errorText(e);
      this.draw();
    }
  }

  private async dismiss(): Promise<void> {
    this.forget();
    this.draw();
    try {
      await windowCall(this.call, "reduzuv.cloud_copy_clear", {});
    } catch {
      // The line is gone here; the program forgets it at its next copy.
    }
  }

  private async openCopied(project: CloudProject | null | undefined): Promise<void> {
    this.forget();
    this.draw();
    await this.open(project?.id);
  }

  private draw(): void {
    const back = this.options.back;
    this.element.hidden = !this.available && !back;
    redrawKeepingFocus(this.element, () => {
      clear(this.element);
      const button = (label: string, cls: string, action: () => void, attrs: Record<string, string | boolean> = {}) =>
        h("button", { type: "button", class: `place-button ${cls}`, onclick: action, ...attrs }, label);
      if (back) {
        this.element.append(
          h(
            "div",
            { class: "place-switch", role: "group", "aria-label": "Place" },
            button("This computer", "place-local", back, { title: "Back to this computer's page" }),
            h("span", { class: "place-button place-here", "aria-current": "true" }, "Cloud")
          )
        );
        return;
      }
      if (!this.available) return;
      this.element.append(
        h(
          "div",
          { class: "place-switch", role: "group", "aria-label": "Place" },
          h("span", { class: "place-button place-here", "aria-current": "true" }, "This computer"),
          button("Cloud", "place-cloud", () => void this.open(), { disabled: this.opening })
        )
      );
      if (this.opening) this.element.append(h("p", { class: "place-line", role: "status" }, openingLine(this.state)));
      if (this.copy) this.element.append(this.copyRow(this.copy));
      if (this.error) this.element.append(h("p", { class: "place-line place-error", role: "alert" }, this.error));
    });
    this.options.changed?.();
  }

  private copyRow(copy: CloudCopy): HTMLElement {
    const actions: HTMLElement[] = [];
    const button = (label: string, cls: string, action: () => void, aria?: string) =>
      h("button", { type: "button", class: `place-button ${cls}`, onclick: action, ...(aria ? { "aria-label": aria } : {}) }, label);
    if (this.running()) actions.push(button("Stop", "place-stop", () => void this.stop()));
    else {
      if (copy.phase === "done") actions.push(button("Open", "place-open", () => void this.openCopied(copy.cloud)));
      actions.push(button("\u00d7", "place-dismiss", () => void this.dismiss(), "Dismiss"));
    }
    const tone = copy.phase === "failed" ? " place-error" : "";
    return h(
      "div",
      { class: "place-copy-row", "data-phase": copy.phase },
      h("p", { class: `place-line${tone}`, role: "status" }, copyLine(copy, this.state)),
      h("div", { class: "place-actions" }, ...actions)
    );
  }
}

// The place switch above the project switcher (#project), and the project's actions beside the
// switcher with "Copy to Cloud" among them. `back`: the cloud's page in the window.
export function mountPlace(call: Call, shown: () => ShownProject | null, back?: () => void): PlaceSwitch {
  const actions = new ProjectActions(shown);
  const place = new PlaceSwitch(call, { back, changed: () => actions.refresh() });
  const switcher = byId("project");
  switcher.before(place.element);
  const row = h("div", { class: "project-row" });
  switcher.before(row);
  row.append(switcher, actions.element);
  actions.add(place.copyAction());
  return place;
}
