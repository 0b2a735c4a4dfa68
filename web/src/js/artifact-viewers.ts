// Where the page lists what a task produced (the task inspector's "Produced", an agent's chat):
// an artifact gets the button of every registered viewer that takes it (viewers.ts; the page's
// own are in page-viewers.ts), which opens that viewer in one slot below the list.
import { h } from "./dom.js";
import { errorText } from "./checked.js";
import { resource } from "./wire.js";
import type { ArtifactSource, ProducedArtifact } from "./file-renderers.js";
import { artifactViewersFor, type ArtifactViewer } from "./viewers.js";
import { registerPageViewers, type ViewerPlace } from "./page-viewers.js";
export type { ArtifactSummary } from "./records.js";

export type ProducedRef = { id: string; name: string; kind: string };

// One artifact of what "artifacts" answers (newest first), with the reference it is read by;
// and what "artifact" answers: a window of the artifact's bytes ("text" where they are UTF-8,
// "hex" where they are not or where it was asked for), with the artifact's summary, both under
// the reference read; as the host declares them.
export type { ArtifactEntry, ArtifactWindow } from "./wire.js";

export type { ViewerPlace } from "./page-viewers.js";

// The artifact's size as the runtime keeps it, from a first slice that must name the same
// artifact.
async function summary(produced: ProducedRef, source: ArtifactSource): Promise<ProducedArtifact> {
  const reply = await resource(source.call, source.ref, "artifact", { offset: 0, length: 1, hex: true });
  const a = reply?.artifact;
  if (!a || a.id !== produced.id || a.kind !== produced.kind || a.name !== produced.name || typeof a.size !== "number")
    throw new Error("Artifact data is incomplete or changed");
  return { id: produced.id, kind: produced.kind, name: produced.name, size: a.size };
}

// What a task produced, as chips; one a viewer takes has a button per viewer, and the slot below
// shows one viewer at a time (Close, or another button, closes it). `source` says where an
// artifact is read, `setFocus` takes the shown viewer's focus. `dispose` closes the slot.
export function producedList(outputs: ProducedRef[], source: (id: string) => ArtifactSource | null, setFocus?: (focus: unknown) => void, place: ViewerPlace = {}) {
  registerPageViewers();
  const slot = h("div", { class: "artifact-slot", hidden: true });
  let shown: { abort: AbortController; view: { dispose(): void } | null; id: string } | null = null;
  const close = () => {
    if (!shown) return;
    shown.abort.abort();
    shown.view?.dispose();
    shown = null;
    slot.replaceChildren();
    slot.hidden = true;
    slot.classList.remove("wide");
  };
  const open = async (produced: ProducedRef, viewer: ArtifactViewer) => {
    const again = shown?.id === produced.id;
    close();
    if (again) return;
    const at = source(produced.id);
    if (!at) return;
    const current = { abort: new AbortController(), view: null as { dispose(): void } | null, id: produced.id };
    shown = current;
    const pane = h("div", { class: "artifact-pane" }, h("p", { class: "pane-note" }, "Loading…"));
    slot.append(
      h("div", { class: "artifact-head" }, h("span", { class: "artifact-name" }, produced.name), h("button", { type: "button", class: "artifact-close", onclick: close }, "Close")),
      pane
    );
    slot.classList.toggle("wide", viewer.wide === true);
    slot.hidden = false;
    try {
      const artifact = await summary(produced, at);
      if (shown !== current) return;
      pane.replaceChildren();
      const view = await viewer.render(pane, artifact, { signal: current.abort.signal, source: at, setFocus, ...place });
      if (shown !== current) view.dispose();
      else current.view = view;
    } catch (e) {
      if (shown === current) pane.replaceChildren(h("p", { class: "artifact-failure", role: "alert" }, errorText(e)));
    }
  };
  const chips = outputs.map((o) => {
    const chip = h("li", { class: "chip", title: o.kind }, o.name);
    for (const viewer of artifactViewersFor(o))
      chip.append(
        h("button", { type: "button", class: "artifact-open", "data-viewer": viewer.id, "aria-label": `${viewer.label} ${o.name}`, onclick: () => void open(o, viewer) }, viewer.label)
      );
    return chip;
  });
  const element = h("div", { class: "artifact-list" }, h("ul", { class: "chips" }, chips), slot);
  return { element, dispose: close };
}
