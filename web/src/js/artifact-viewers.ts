// The page's viewers of artifacts an agent produced: "game" ("Game", wide) for a game's
// manifest (a name ending in ".vok-game.json", game-view.ts), "diagram" ("Diagram", wide) for a
// diagram (the kind "diagram", or a name ending in ".mmd" or ".mermaid", diagram-view.ts),
// "produced-png" ("Preview") for a picture whose name ends in ".png" and "produced-glb" ("3D",
// wide) for a model whose name ends in ".glb". Where the page lists what a task produced (the task inspector's "Produced"), an
// artifact a viewer takes gets its button, which opens the viewer in one slot below the list;
// the bytes are read and checked by file-renderers.ts, loaded when a viewer first opens.
import { h } from "./dom.js";
import { errorText } from "./checked.js";
import { resource, type ResourceRef } from "./wire.js";
import type { ArtifactSource, ArtifactViewerApi, ProducedArtifact } from "./file-renderers.js";
import type { GameViewerApi } from "./game-view.js";
export type { ArtifactSummary } from "./records.js";

export type ProducedRef = { id: string; name: string; kind: string };

// One artifact of what "artifacts" answers (newest first), with the reference it is read by;
// and what "artifact" answers: a window of the artifact's bytes ("text" where they are UTF-8,
// "hex" where they are not or where it was asked for), with the artifact's summary, both under
// the reference read; as the host declares them.
export type { ArtifactEntry, ArtifactWindow } from "./wire.js";

// What a viewer may know of where it is shown beside the artifact's source: whether the page
// is this computer's own, the chat's location now, and (in the desktop window, which frames no
// web page) how a page opens outside.
export type ViewerPlace = Pick<GameViewerApi, "local" | "location" | "openOutside">;

export type ArtifactViewer = {
  id: string;
  label: string;
  wide: boolean;
  accepts(artifact: { kind: string; name: string }): boolean;
  show(element: HTMLElement, artifact: ProducedArtifact, viewer: ArtifactViewerApi & ViewerPlace): Promise<{ dispose(): void }>;
};

export const ARTIFACT_VIEWERS: readonly ArtifactViewer[] = [
  {
    id: "game",
    label: "Game",
    wide: true,
    accepts: (a) => /\.vok-game\.json$/i.test(a.name),
    show: async (element, artifact, viewer) => (await import("./game-view.js")).showGame(element, artifact, viewer),
  },
  {
    id: "diagram",
    label: "Diagram",
    wide: true,
    accepts: (a) => a.kind === "diagram" || /\.(mmd|mermaid)$/i.test(a.name),
    show: async (element, artifact, viewer) => (await import("./diagram-view.js")).showDiagram(element, artifact, viewer),
  },
  {
    id: "produced-png",
    label: "Preview",
    wide: false,
    accepts: (a) => a.kind === "image" && /\.png$/i.test(a.name),
    show: async (element, artifact, viewer) => (await import("./file-renderers.js")).showProducedPng(element, artifact, viewer),
  },
  {
    id: "produced-glb",
    label: "3D",
    wide: true,
    accepts: (a) => a.kind === "glb" && /\.glb$/i.test(a.name),
    show: async (element, artifact, viewer) => (await import("./file-renderers.js")).showProducedGlb(element, artifact, viewer),
  },
];

export function viewerFor(artifact: { kind: string; name: string }): ArtifactViewer | undefined {
  return ARTIFACT_VIEWERS.find((v) => v.accepts(artifact));
}

// The artifact's size as the runtime keeps it, from a first slice that must name the same
// artifact.
async function summary(produced: ProducedRef, source: ArtifactSource): Promise<ProducedArtifact> {
  const reply = await resource(source.call, source.ref, "artifact", { offset: 0, length: 1, hex: true });
  const a = reply?.artifact;
  if (!a || a.id !== produced.id || a.kind !== produced.kind || a.name !== produced.name || typeof a.size !== "number")
    throw new Error("Artifact data is incomplete or changed");
  return { id: produced.id, kind: produced.kind, name: produced.name, size: a.size };
}

// What a task produced, as chips; one a viewer takes has its viewer's button, and the slot below
// shows one viewer at a time (Close, or another button, closes it). `source` says where an
// artifact is read, `setFocus` takes the shown viewer's focus. `dispose` closes the slot.
export function producedList(outputs: ProducedRef[], source: (id: string) => ArtifactSource | null, setFocus?: (focus: unknown) => void, place: ViewerPlace = {}) {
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
    slot.classList.toggle("wide", viewer.wide);
    slot.hidden = false;
    try {
      const artifact = await summary(produced, at);
      if (shown !== current) return;
      pane.replaceChildren();
      const view = await viewer.show(pane, artifact, { signal: current.abort.signal, source: at, setFocus, ...place });
      if (shown !== current) view.dispose();
      else current.view = view;
    } catch (e) {
      if (shown === current) pane.replaceChildren(h("p", { class: "artifact-failure", role: "alert" }, errorText(e)));
    }
  };
  const chips = outputs.map((o) => {
    const viewer = viewerFor(o);
    const chip = h("li", { class: "chip", title: o.kind }, o.name);
    if (viewer)
      chip.append(
        h("button", { type: "button", class: "artifact-open", "data-viewer": viewer.id, "aria-label": `${viewer.label} ${o.name}`, onclick: () => void open(o, viewer) }, viewer.label)
      );
    return chip;
  });
  const element = h("div", { class: "artifact-list" }, h("ul", { class: "chips" }, chips), slot);
  return { element, dispose: close };
}
