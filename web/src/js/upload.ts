// Files and folders sent from this device to the runtime, which cannot read a path here: each
// file's bytes go in pieces at their offsets, at most 2 MiB and 200 pieces a call, then one
// call adds them to the project or makes the folder a new project. A failed or stopped upload
// is cancelled, so nothing of it stays. The calls themselves are the caller's (`send`), so
// the same sending serves the files view ("upload_parts" on a file resource) and a new
// project ("upload_project_parts").

export const CALL_BYTES = 2 * 1024 * 1024;
export const CALL_PIECES = 200;

export interface Piece {
  path: string;
  offset: number;
  data: string;
}

// One file to send: where it goes inside the upload, and its bytes.
export interface Outgoing {
  path: string;
  blob: Blob;
}

// Where a piece of a call begins and ends in its file.
interface Span {
  file: number;
  start: number;
  end: number;
}

// The calls of an upload, as spans of its files: every file at least once (an empty file as
// one empty piece, so it is made), none over the limits.
export function planCalls(sizes: number[], callBytes = CALL_BYTES, callPieces = CALL_PIECES): Span[][] {
  const calls: Span[][] = [];
  let current: Span[] = [];
  let bytes = 0;
  const close = () => {
    if (current.length > 0) calls.push(current);
    current = [];
    bytes = 0;
  };
  sizes.forEach((size, file) => {
    let start = 0;
    do {
      if (current.length === callPieces || bytes === callBytes) close();
      const end = Math.min(size, start + (callBytes - bytes));
      current.push({ file, start, end });
      bytes += end - start;
      start = end;
    } while (start < size);
  });
  close();
  return calls;
}

function base64Of(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// A new upload's id: "drop-" and 24 hexadecimal digits.
export function uploadId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return "drop-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Sends every file's pieces, call after call; `progress` hears the bytes sent so far. An
// empty first call makes the upload before its pieces arrive.
export async function sendFiles(
  files: Outgoing[],
  send: (pieces: Piece[]) => Promise<void>,
  progress: (sent: number, total: number) => void = () => undefined
): Promise<void> {
  const total = files.reduce((sum, f) => sum + f.blob.size, 0);
  let sent = 0;
  await send([]);
  for (const call of planCalls(files.map((f) => f.blob.size))) {
    const pieces: Piece[] = [];
    for (const span of call) {
      const file = files[span.file];
      const bytes = new Uint8Array(await file.blob.slice(span.start, span.end).arrayBuffer());
      pieces.push({ path: file.path, offset: span.start, data: base64Of(bytes) });
      sent += span.end - span.start;
    }
    await send(pieces);
    progress(sent, total);
  }
}

// A picked folder's files with their paths inside it, and the folder's name.
export function pickedFolder(list: FileList): { name: string; files: Outgoing[] } {
  const files: Outgoing[] = [];
  let name = "";
  for (const file of Array.from(list)) {
    const whole = file.webkitRelativePath || file.name;
    const slash = whole.indexOf("/");
    if (!name) name = slash > 0 ? whole.slice(0, slash) : "Upload";
    files.push({ path: slash > 0 ? whole.slice(slash + 1) : whole, blob: file });
  }
  return { name: name || "Upload", files };
}
