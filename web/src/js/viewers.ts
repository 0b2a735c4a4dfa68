// The viewers registered with the page object (`window.vok.fileViewer`, `window.vok.artifactViewer`):
// a file viewer draws project files of its kinds ("map", "model") in the Files view, an artifact
// viewer an artifact its `match` takes where the page lists what a task produced. The page's own
// viewers register here like any other (page-viewers.ts), once a view that uses them loads; the
// views ask here which one to use.

export type FileKind = "map" | "model";

// What a file viewer is lent for one opening.
export type FileViewerApi = {
  signal: AbortSignal;
  read: (offset: number) => Promise<Uint8Array>;
  confirm: (label: string) => Promise<void>;
  cancel: () => void;
  setFocus: (selection: unknown) => void;
  changed: () => void;
};

// The file a file viewer draws: the ready status of its large-file view and its path.
export type ViewedFile = { kind: string; format: string; size: number; chunk_size: number; path: string };

export type FileViewer = {
  id: string;
  kinds: FileKind[];
  render: (element: HTMLElement, file: ViewedFile, viewer: FileViewerApi) => Promise<{ dispose(): void }> | { dispose(): void };
};

// What a viewer is given is the caller's to say (artifact-viewers.ts lends the artifact and
// where it is read); the registry checks the shape alone.
export type ArtifactViewer = {
  id: string;
  label: string;
  match: (artifact: { kind: string; name: string }) => unknown;
  render: (element: HTMLElement, artifact: unknown, viewer: unknown) => Promise<{ dispose(): void }>;
  primary?: boolean;
  presents?: string[];
  wide?: boolean;
};

const fileViewers: FileViewer[] = [];
const artifactViewers: ArtifactViewer[] = [];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;
const isKinds = (v: unknown): v is FileKind[] => Array.isArray(v) && v.length > 0 && v.every((k) => k === "map" || k === "model");

function isFileViewer(v: unknown): v is FileViewer {
  return isObject(v) && typeof v.id === "string" && v.id !== "" && isKinds(v.kinds) && typeof v.render === "function";
}

function isArtifactViewer(v: unknown): v is ArtifactViewer {
  return (
    isObject(v) &&
    typeof v.id === "string" &&
    v.id !== "" &&
    typeof v.label === "string" &&
    typeof v.match === "function" &&
    typeof v.render === "function" &&
    (v.primary === undefined || typeof v.primary === "boolean") &&
    (v.wide === undefined || typeof v.wide === "boolean") &&
    (v.presents === undefined || (Array.isArray(v.presents) && v.presents.every((p) => typeof p === "string")))
  );
}

export function registerFileViewer(spec: unknown): void {
  if (!isFileViewer(spec) || fileViewers.some((v) => v.id === spec.id)) throw new Error("Invalid or duplicate file viewer");
  fileViewers.push({ id: spec.id, kinds: [...spec.kinds], render: spec.render });
}

// The first registered viewer of files of `kind`.
export function fileViewerFor(kind: string | null | undefined): FileViewer | undefined {
  return fileViewers.find((v) => v.kinds.some((k) => k === kind));
}

export function registerArtifactViewer(spec: unknown): void {
  if (!isArtifactViewer(spec) || artifactViewers.some((v) => v.id === spec.id)) throw new Error("Invalid or duplicate artifact viewer");
  artifactViewers.push({ ...spec });
}

// Every registered viewer that takes `artifact`, in the order they were registered; a `match`
// that throws takes nothing.
export function artifactViewersFor(artifact: { kind: string; name: string }): ArtifactViewer[] {
  return artifactViewers.filter((v) => {
    try {
      return v.match(artifact) === true;
    } catch {
      return false;
    }
  });
}
