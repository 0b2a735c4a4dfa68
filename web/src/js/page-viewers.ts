// The page's own viewers, registered like any other (`registerPageViewers`, once, by the first
// view that shows files or what a task produced: file-viewer.ts, artifact-viewers.ts): the file viewer "spatial-files" for maps and models
// (file-renderers.ts), and the artifact viewers "game" ("Game", wide) for a game's manifest (a
// name ending in ".vok-game.json", game-view.ts), "diagram" ("Diagram", wide) for a diagram (the
// kind "diagram", or a name ending in ".mmd" or ".mermaid", diagram-view.ts), "produced-png"
// ("Preview") for a picture whose name ends in ".png" and "produced-glb" ("3D", wide) for a
// model whose name ends in ".glb". Each loads what draws it the first time it opens.
import type { ArtifactViewerApi, ProducedArtifact, SpatialFile, ViewerApi } from "./file-renderers.js";
import type { GameViewerApi } from "./game-view.js";
import { registerArtifactViewer, registerFileViewer } from "./viewers.js";

// What a viewer may know of where it is shown beside the artifact's source: whether the page
// is this computer's own, the chat's location now, and (in the desktop window, which frames no
// web page) how a page opens outside.
export type ViewerPlace = Pick<GameViewerApi, "local" | "location" | "openOutside">;

type Show = (element: HTMLElement, artifact: ProducedArtifact, viewer: ArtifactViewerApi & ViewerPlace) => Promise<{ dispose(): void }>;

const ARTIFACT_VIEWERS: { id: string; label: string; wide: boolean; match: (a: { kind: string; name: string }) => boolean; render: Show }[] = [
  {
    id: "game",
    label: "Game",
    wide: true,
    match: (a) => /\.vok-game\.json$/i.test(a.name),
    render: async (element, artifact, viewer) => (await import("./game-view.js")).showGame(element, artifact, viewer),
  },
  {
    id: "diagram",
    label: "Diagram",
    wide: true,
    match: (a) => a.kind === "diagram" || /\.(mmd|mermaid)$/i.test(a.name),
    render: async (element, artifact, viewer) => (await import("./diagram-view.js")).showDiagram(element, artifact, viewer),
  },
  {
    id: "produced-png",
    label: "Preview",
    wide: false,
    match: (a) => a.kind === "image" && /\.png$/i.test(a.name),
    render: async (element, artifact, viewer) => (await import("./file-renderers.js")).showProducedPng(element, artifact, viewer),
  },
  {
    id: "produced-glb",
    label: "3D",
    wide: true,
    match: (a) => a.kind === "glb" && /\.glb$/i.test(a.name),
    render: async (element, artifact, viewer) => (await import("./file-renderers.js")).showProducedGlb(element, artifact, viewer),
  },
];

const SPATIAL_FILES = {
  id: "spatial-files",
  kinds: ["map", "model"],
  render: async (element: HTMLElement, file: SpatialFile, viewer: ViewerApi) => (await import("./file-renderers.js")).renderSpatialFile(element, file, viewer),
};

let registered = false;

export function registerPageViewers(): void {
  if (registered) return;
  registered = true;
  // An id a viewer of the page object took first keeps that viewer.
  const add = (register: (spec: unknown) => void, spec: unknown) => {
    try {
      register(spec);
    } catch {
      // taken
    }
  };
  add(registerFileViewer, SPATIAL_FILES);
  for (const viewer of ARTIFACT_VIEWERS) add(registerArtifactViewer, viewer);
}
