// Pictures in a design. "Insert image" takes a PNG, JPEG or WebP file: a checkpoint of the
// design is kept first as a saved edit, then the image itself in a saved edit with the
// insertion it is for, so a lost page keeps it; the host inspects the staged image
// ("reduzuv.design_inspect_staged_image"), publishes it as a project asset
// ("reduzuv.design_publish_staged_image"), and the command that sets the asset and inserts the
// image object goes as one command; then both saved edits go. "Discard image" gives the
// insertion up instead. The canvas shows an image object's picture once read from the host
// ("reduzuv.design_image_read", two at a time), proven by its size and digest.
import { h } from "./dom.js";
import { isRecord } from "./checked.js";
import { projectCall, errorText } from "./extension.js";
import { ensureEditable, withComponentVersions } from "./design-commands.js";
import type { DesignAsset, DesignDocument, DesignNode } from "./wire.js";
import { HEX64, ID, base64Of, bytesOf, draftAsset, jobPanel, newDesignId, newObjectParent, retainDraft, sha256Hex, type EditorApi, type PreparedCommand } from "./design-jobs.js";

const IMAGE_MOST = 20 * 1024 * 1024;
const TYPES = ["image/png", "image/jpeg", "image/webp"];
const WAIT = 15_000;
const RETRY = /^(Record write rejected: )?Project is busy|^Design publication needs recovery/;

export interface ImageAsset {
  path: string;
  digest: string;
  byte_count: number;
  media_type: string;
  width: number;
  height: number;
  source: null;
  attribution: null;
  license: null;
  embedding_allowed: null;
}

interface Intent {
  command_id: string;
  asset_id: string;
  node_id: string;
  parent_id: string;
  x: number;
  y: number;
}

function within<T>(ms: number, what: Promise<T>, message: string): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    what.then(
      (v) => (clearTimeout(timer), resolve(v)),
      (e) => (clearTimeout(timer), reject(e))
    );
  });
}

// A size in pixels as the host's inspection gives it.
const isDimension = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v > 0;

async function retried<T>(run: () => Promise<T>): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await run();
    } catch (e) {
      if (attempt >= 7 || !RETRY.test(errorText(e))) throw e;
      await new Promise((r) => setTimeout(r, 25 * (attempt + 1)));
    }
  }
}

// The image object's size: the picture scaled to fit 320 pixels, never enlarged, at least 1.
export function imageSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, 320 / width, 320 / height);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// The parent an image goes into: a screen or container that exists, with it and every one of
// its ancestors unlocked and shown at the viewport.
function imageParent(doc: DesignDocument, id: string, viewport: number | undefined): DesignNode {
  const message = "Select an editable screen or group";
  if (!doc.nodes[id]) throw new Error(message);
  const parent = ensureEditable(doc, id, viewport, message);
  if (!["screen", "container"].includes(parent.kind?.kind ?? "")) throw new Error(message);
  return parent;
}

// The command of an insertion: the asset set, then the image object inserted at the point of
// its parent, as that parent is seen at `viewport`.
export function imageCommand(doc: DesignDocument, intent: Intent, asset: ImageAsset, viewport?: number): PreparedCommand {
  const pixels = asset.width * asset.height;
  if (
    asset.path !== `.vokdesign-asset-${asset.digest}` ||
    !HEX64.test(asset.digest) ||
    !TYPES.includes(asset.media_type) ||
    !(asset.byte_count >= 1 && asset.byte_count <= IMAGE_MOST) ||
    ![asset.width, asset.height].every((v) => Number.isInteger(v) && v >= 1 && v <= 4096) ||
    pixels > 16_777_216
  )
    throw new Error("Invalid image asset");
  if (doc.assets[intent.asset_id]) throw new Error("Invalid image asset");
  const parent = imageParent(doc, intent.parent_id, viewport);
  const size = imageSize(asset.width, asset.height);
  const node: DesignNode = {
    name: "Image",
    parent_id: intent.parent_id,
    child_ids: [],
    geometry: { x: intent.x, y: intent.y, width: { kind: "fixed", value: size.width }, height: { kind: "fixed", value: size.height }, min_width: null, max_width: null, min_height: null, max_height: null },
    layout: { kind: "free" },
    appearance: { fill: null, text_color: null, stroke: null, radius: 0, opacity: 1, shadows: [], clip: false, text_style: null },
    breakpoints: [],
    visible: true,
    locked: false,
    kind: { kind: "image", asset_id: intent.asset_id },
  };
  return {
    command_id: intent.command_id,
    document_id: doc.document_id,
    base_revision: doc.revision,
    operations: [
      { kind: "set_asset", id: intent.asset_id, asset },
      { kind: "insert_node", id: intent.node_id, node, parent_id: intent.parent_id, index: parent.child_ids?.length ?? 0 },
    ],
  };
}

// "Insert image": the file input the toolbar's button opens.
export function insertImage(api: EditorApi): void {
  const doc = api.document();
  if (!doc || !api.usable()) return;
  const revision = doc.revision;
  const input = h("input", { type: "file", accept: TYPES.join(","), hidden: true, id: "design-image-file" });
  input.addEventListener("change", () => {
    const file = input.files?.[0];
    input.remove();
    if (!file) return;
    void place(api, { file, revision });
  });
  document.body.querySelector("#design-image-file")?.remove();
  document.body.append(input);
  input.click();
}

// An image left staged in a saved edit (the page went away before it was saved) taken up
// again from "Open edit {n}": inspected, published and inserted as it was meant to be.
export function resumeStagedImage(api: EditorApi, draftId: string, draft: Record<string, unknown>): void {
  void place(api, { draftId, draft });
}

// An image's insertion as a saved edit keeps it: its ids and where it goes.
function isIntent(i: unknown): i is Intent {
  return isRecord(i) && [i.command_id, i.asset_id, i.node_id, i.parent_id].every((v) => typeof v === "string" && ID.test(v)) && i.x === 40 && i.y === 40;
}

function stagedIntent(draft: Record<string, unknown>): { intent: Intent; digest: string; revision: number; checkpoints: string[] } {
  const image = draft.pending_image;
  const i = isRecord(image) ? image.intent : undefined;
  const digest = isRecord(image) ? image.digest : undefined;
  const doc = draft.document;
  const checkpoints: unknown[] = Array.isArray(draft.asset_checkpoints) ? draft.asset_checkpoints : [];
  if (
    !isIntent(i) ||
    typeof digest !== "string" ||
    !HEX64.test(digest) ||
    !isRecord(doc) ||
    typeof doc.revision !== "number" ||
    !Number.isInteger(doc.revision) ||
    checkpoints.length > 7 ||
    checkpoints.some((c) => typeof c !== "string" || !ID.test(c))
  )
    throw new Error("Invalid saved edit");
  return { intent: i, digest, revision: doc.revision, checkpoints: checkpoints.filter((c): c is string => typeof c === "string") };
}

async function place(api: EditorApi, from: { file: File; revision: number } | { draftId: string; draft: Record<string, unknown> }): Promise<void> {
  const file = "file" in from ? from.file : null;
  let revision: number;
  let intent: Intent;
  let draftId: string;
  let staged: { digest: string; checkpoints: string[] } | null = null;
  if ("file" in from) {
    const { file } = from;
    revision = from.revision;
    if (!TYPES.includes(file.type) || file.size < 1 || file.size > IMAGE_MOST) return api.say("Choose an image under 20 MB");
    const doc = api.document();
    if (!doc || doc.revision !== revision || !api.usable()) return api.say("The design changed. Choose the image again.");
    const parent = newObjectParent(doc, api.selection());
    if (!parent) return api.say("Make a screen to start.");
    try {
      imageParent(doc, parent, api.viewport(parent));
    } catch (e) {
      return api.say(errorText(e));
    }
    draftId = newDesignId();
    intent = { command_id: newDesignId(), asset_id: newDesignId(), node_id: newDesignId(), parent_id: parent, x: 40, y: 40 };
  } else {
    let taken;
    try {
      taken = stagedIntent(from.draft);
    } catch (e) {
      return api.say(errorText(e));
    }
    if (!api.usable()) return api.say("The design is no longer editable");
    ({ intent, revision } = taken);
    draftId = from.draftId;
    staged = { digest: taken.digest, checkpoints: taken.checkpoints };
  }
  const location = api.location;
  const checkpointId = newDesignId();
  const discard = h("button", { type: "button", id: "design-image-discard", disabled: true }, "Discard image");
  const { panel, message } = jobPanel("design-image", "Insert image", h("p", { class: "design-job-note" }, file ? file.name : "A staged image"), h("div", { class: "design-job-actions" }, discard));
  // Whether the image's steps run (its Discard's included), and the closing that waits for
  // them to end.
  let running = true;
  let ended: (() => void) | null = null;
  let ending: Promise<void> | null = null;
  const setRunning = (now: boolean) => {
    running = now;
    if (now || !ended) return;
    ended();
    ended = ending = null;
  };
  const steps = () => (running ? (ending ??= new Promise<void>((resolve) => (ended = resolve))) : null);
  let command: PreparedCommand | null = null;
  const kept: string[] = staged ? [...staged.checkpoints, draftId] : [];
  const host = <N extends string>(name: N, params: unknown) => retried(() => projectCall(api.call, location, name, params));
  // The image's saved edits removed; one whose removal failed stays listed to be removed again.
  const removeKept = async () => {
    const failed: string[] = [];
    for (const id of kept.splice(0)) {
      const answer = await host("reduzuv.design_draft_remove", { draft_id: id }).catch(() => null);
      if (typeof answer?.removed !== "boolean") failed.push(id);
      else api.forgetAssetSource(id);
    }
    kept.push(...failed);
    return failed.length === 0;
  };
  // The host's answer to Discard image, once given, is not asked for again.
  let acknowledged = false;
  const stop = (text: string) => {
    setRunning(false);
    message.textContent = text;
    discard.disabled = false;
    discard.focus();
  };
  discard.addEventListener("click", async () => {
    if (running) return;
    setRunning(true);
    discard.disabled = true;
    try {
      if (command && !acknowledged) {
        // A command that may have gone is given up on the host: saved after all, or abandoned.
        const answer: unknown = await host("reduzuv.design_abandon_manual", command);
        const receipt = isRecord(answer) ? answer.receipt : undefined;
        const saved = isRecord(answer) && answer.status === "committed" && isRecord(receipt) && receipt.command_id === command.command_id && receipt.document_id === api.designId;
        const abandoned = isRecord(answer) && answer.status === "abandoned" && answer.command_id === command.command_id && answer.document_id === api.designId;
        if (!saved && !abandoned) throw new Error("Discard acknowledgement could not be verified");
        acknowledged = true;
      }
      if (!(await removeKept())) throw new Error("Saved edit removal could not be verified");
      setRunning(false);
      api.job(null);
    } catch (e) {
      stop(errorText(e));
    }
  });
  // Closing waits for the image's steps; a staged image left stays kept in its saved edit.
  api.job("image", panel, () => null, steps);
  const record = (extra: Record<string, unknown>) => ({
    location: { runtime: location.runtime, project: location.project, session: location.session },
    document: api.document(),
    command: null,
    remote: null,
    alternates: [],
    checkpoint: true,
    ...extra,
  });
  try {
    let digest: string;
    if (file) {
      message.textContent = "Keeping the image…";
      const sources = await api.captureAssetCheckpoint(checkpointId);
      kept.push(checkpointId);
      const named = sources.includes(checkpointId) ? sources : [...sources, checkpointId];
      if (named.length > 7) throw new Error("Too many asset sources; retain the saved edit");
      if (api.document()?.revision !== revision) throw new Error("The design changed before the image was retained");
      const bytes = new Uint8Array(await file.arrayBuffer());
      if (bytes.length !== file.size) throw new Error("The selected file changed");
      digest = await sha256Hex(bytes);
      try {
        await retainDraft(api.call, location, draftId, record({ pending_image: { digest, data: base64Of(bytes), intent }, asset_checkpoints: named }));
      } catch {
        throw new Error("The image could not be retained");
      }
      kept.push(draftId);
    } else {
      digest = staged!.digest;
      if (api.document()?.revision !== revision) throw new Error("The design changed before the image was retained");
    }

    // The host's look at the staged image.
    message.textContent = "Checking the image…";
    const seen: unknown = await host("reduzuv.design_inspect_staged_image", { draft_id: draftId });
    if (!isRecord(seen) || seen.draft_id !== draftId || seen.document_id !== api.designId || seen.revision !== revision || seen.digest !== digest || typeof seen.supported !== "boolean")
      throw new Error("Image inspection could not be verified");
    if (!seen.supported) throw new Error(typeof seen.reason === "string" && seen.reason ? seen.reason : "This image cannot be inserted");
    const { media_type: mediaType, width, height } = seen;
    if (typeof mediaType !== "string" || !TYPES.includes(mediaType) || !isDimension(width) || !isDimension(height)) throw new Error("Image inspection could not be verified");

    // The command, made from the image as the saved edit keeps it.
    const opened = await host("reduzuv.design_draft_open", { draft_id: draftId });
    const keptDraft = opened?.draft;
    const pending = isRecord(keptDraft) ? keptDraft.pending_image : undefined;
    const stagedData = isRecord(pending) ? pending.data : undefined;
    const keptImage = bytesOf(stagedData, IMAGE_MOST);
    if (!keptImage || keptImage.length < 1 || keptImage.length > IMAGE_MOST) throw new Error("Staged image exceeds its size limit");
    if ((await sha256Hex(keptImage)) !== digest) throw new Error("Staged image content changed");
    const asset: ImageAsset = {
      path: `.vokdesign-asset-${digest}`,
      digest,
      byte_count: keptImage.length,
      media_type: mediaType,
      width,
      height,
      source: null,
      attribution: null,
      license: null,
      embedding_allowed: null,
    };
    const current = api.document();
    if (!current || current.revision !== revision) throw new Error("The design changed before the image was retained");
    // As the session sends it (an image inside a component's definition raises its version), so
    // that Discard image gives up that very command.
    const inserted = imageCommand(current, intent, asset, api.viewport(intent.parent_id));
    const made = { ...inserted, operations: withComponentVersions(current, inserted.operations) };

    message.textContent = "Publishing the image…";
    const published = await host("reduzuv.design_publish_staged_image", { draft_id: draftId });
    if (
      !published ||
      published.draft_id !== draftId ||
      published.document_id !== api.designId ||
      published.revision !== revision ||
      published.digest !== digest ||
      published.path !== asset.path ||
      published.media_type !== asset.media_type ||
      published.width !== asset.width ||
      published.height !== asset.height
    )
      throw new Error("Image publication could not be verified");

    command = made;
    message.textContent = "Inserting the image…";
    await api.submitPrepared(made);
    const after = api.document();
    if (api.outcome().phase !== "saved" || !after?.nodes[intent.node_id]) throw new Error(api.outcome().error || "Image save could not be verified");
    await removeKept();
    setRunning(false);
    api.job(null);
    api.select(intent.node_id);
  } catch (e) {
    stop(errorText(e));
  }
}

// The pictures of a design's image objects, read from the host at most two at a time.
export class DesignImages {
  private readonly entries = new Map<string, { asset: string; state: "waiting" | "loading" | "ready" | "error"; url: string; error: string; revision: number }>();
  private loading = 0;
  private document: DesignDocument | null = null;
  private disposed = false;

  constructor(
    private readonly api: EditorApi,
    private readonly changed: () => void
  ) {}

  private static key(id: string, a: DesignAsset): string {
    return JSON.stringify([id, a.path, a.digest, a.byte_count, a.media_type, a.width, a.height]);
  }

  // The wanted pictures of `doc`: new ones wait to be read, ones no longer wanted go.
  reconcile(doc: DesignDocument): void {
    this.document = doc;
    const assets = doc.assets;
    const wanted = new Set<string>();
    for (const node of Object.values(doc.nodes)) {
      if (node.kind.kind !== "image" || !ID.test(node.kind.asset_id)) continue;
      const id = node.kind.asset_id;
      const a = assets[id];
      if (!a || !HEX64.test(a.digest ?? "") || !(a.byte_count >= 1 && a.byte_count <= IMAGE_MOST) || !TYPES.includes(a.media_type)) continue;
      const key = DesignImages.key(id, a);
      wanted.add(key);
      const entry = this.entries.get(key);
      if (!entry) this.entries.set(key, { asset: id, state: "waiting", url: "", error: "", revision: doc.revision });
      else if (entry.state === "ready" || entry.state === "loading") entry.revision = doc.revision;
    }
    for (const [key, entry] of this.entries) {
      if (wanted.has(key)) continue;
      if (entry.url) URL.revokeObjectURL(entry.url);
      this.entries.delete(key);
    }
    this.pump();
  }

  private pump(): void {
    const doc = this.document;
    if (!doc || this.disposed) return;
    for (const [key, entry] of this.entries) {
      if (this.loading >= 2) return;
      if (entry.state !== "waiting") continue;
      entry.state = "loading";
      entry.revision = doc.revision;
      this.loading++;
      void this.read(key, entry, doc).finally(() => {
        this.loading--;
        this.pump();
      });
    }
  }

  // The picture's bytes as the host reads them for the design's current revision.
  private async fromHost(asset: string, a: DesignAsset, doc: DesignDocument): Promise<Uint8Array<ArrayBuffer>> {
    const answer = await within(
      WAIT,
      retried(() => projectCall(this.api.call, this.api.location, "reduzuv.design_image_read", { document_id: this.api.designId, revision: doc.revision, asset_id: asset })),
      "Image request timed out"
    );
    if (
      !answer ||
      answer.document_id !== this.api.designId ||
      answer.revision !== doc.revision ||
      answer.asset_id !== asset ||
      answer.digest !== a.digest ||
      answer.media_type !== a.media_type ||
      (a.width != null && answer.width !== a.width) ||
      (a.height != null && answer.height !== a.height)
    )
      throw new Error("Image response could not be verified");
    const bytes = bytesOf(answer.data, a.byte_count);
    if (!bytes) throw new Error("Image response could not be verified");
    if (bytes.length !== a.byte_count) throw new Error("Image size changed");
    if ((await sha256Hex(bytes)) !== a.digest) throw new Error("Image content changed");
    return bytes;
  }

  // A version the host no longer holds as the design's current one (a restored saved edit, a
  // conflict's own version): its pictures are the copies the saved edits keeping it retain,
  // proven by size and digest.
  private async fromSavedEdits(a: DesignAsset, unavailable: unknown): Promise<Uint8Array<ArrayBuffer>> {
    for (const id of this.api.savedEdits()) {
      try {
        return await within(WAIT, draftAsset(this.api.call, this.api.location, id, { path: a.path, digest: a.digest, byteCount: a.byte_count }), "Image request timed out");
      } catch {
        // The next saved edit may keep it.
      }
    }
    throw unavailable;
  }

  private async read(key: string, entry: { asset: string; state: string; url: string; error: string; revision: number }, doc: DesignDocument): Promise<void> {
    const a = doc.assets[entry.asset];
    try {
      let bytes: Uint8Array<ArrayBuffer>;
      try {
        bytes = await this.fromHost(entry.asset, a, doc);
      } catch (e) {
        if (!/^Design changed; reload the image/.test(errorText(e))) throw e;
        // Read for a revision no longer shown: read again for the one that is.
        if (this.entries.get(key) !== entry) return;
        if (this.document && this.document.revision !== doc.revision) return void (entry.state = "waiting");
        bytes = await this.fromSavedEdits(a, e);
      }
      const url = URL.createObjectURL(new Blob([bytes], { type: a.media_type }));
      try {
        const picture = new Image();
        picture.src = url;
        await within(WAIT, picture.decode(), "Image could not be displayed");
      } catch {
        URL.revokeObjectURL(url);
        throw new Error("Image could not be displayed");
      }
      if (this.disposed || this.entries.get(key) !== entry) return URL.revokeObjectURL(url);
      // Read for a revision no longer shown: read again for the one that is.
      if (this.document && this.document.revision !== doc.revision && this.document.assets[entry.asset]?.digest !== a.digest) {
        URL.revokeObjectURL(url);
        entry.state = "waiting";
        return;
      }
      entry.url = url;
      entry.state = "ready";
    } catch (e) {
      if (this.entries.get(key) !== entry) return;
      entry.state = "error";
      entry.error = errorText(e);
    }
    if (!this.disposed) this.changed();
  }

  hasErrors(): boolean {
    return [...this.entries.values()].some((e) => e.state === "error");
  }

  // "Retry images": every failed picture waits to be read again.
  retry(): void {
    for (const e of this.entries.values()) if (e.state === "error") e.state = "waiting";
    this.pump();
    this.changed();
  }

  // What the canvas draws image objects with: the pictures read and proven, by asset, and for
  // the others "Loading image…" or "Image unavailable".
  canvasOptions(doc: DesignDocument): { images: Map<string, string>; imageNote: (asset: string) => string } {
    const assets = doc.assets;
    const entryOf = (asset: string) => (assets[asset] ? this.entries.get(DesignImages.key(asset, assets[asset])) : undefined);
    const images = new Map<string, string>();
    for (const asset of Object.keys(assets)) {
      const entry = entryOf(asset);
      if (entry?.state === "ready") images.set(asset, entry.url);
    }
    const imageNote = (asset: string) => {
      const entry = entryOf(asset);
      return entry?.state === "error" || !entry ? "Image unavailable" : "Loading image…";
    };
    return { images, imageNote };
  }

  dispose(): void {
    this.disposed = true;
    for (const e of this.entries.values()) if (e.url) URL.revokeObjectURL(e.url);
    this.entries.clear();
  }
}

export function imageTools(api: EditorApi, images: DesignImages, button: (id: string, label: string, act: () => Promise<void> | void, enabled: boolean) => HTMLButtonElement): HTMLButtonElement[] {
  const doc = api.document();
  const out = [button("design-insert-image", "Insert image", () => insertImage(api), api.usable() && !!doc && newObjectParent(doc, api.selection()) !== null)];
  if (images.hasErrors()) out.push(button("design-retry-images", "Retry images", () => images.retry(), true));
  return out;
}
