// The review of an agent's design proposal: the current and the proposed design side by side,
// "Keep" ("reduzuv.design_keep" with the reviewed patch digest) offered only once both were
// drawn, and "Discard" ("reduzuv.design_discard" under an action id made from the proposal id,
// so a repeated discard names the same action). The proposal is read, kept and discarded again
// while the project is busy (the agent's turn still holds it when the card is first drawn), and
// read again while that turn puts its preview off.
// A change is reviewed only in the chat it came from (its own turn, or a task of its project
// and conversation), and only once every image of both versions was read and decoded.
import { h, clear } from "./dom.js";
import { projectCall, errorText, type Location } from "./extension.js";
import { resource } from "./wire.js";
import { canvasDocument, drawDesign, type DesignDocument } from "./design-canvas.js";
import { BUSY, busyRetry, bytesOf } from "./design-jobs.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// What the card is given: the tool call's output, the work it ran in ("session:{session}/…", or
// a task's) and the chat it is shown in.
export interface ReviewDetail {
  output: { proposal_id?: unknown; document_id?: unknown; patch_digest?: unknown };
  work: string;
  location: Location | null;
}

const HEX64 = /^[0-9a-f]{64}$/;
const ID = /^[A-Za-z0-9_-]{1,128}$/;

// A preview's words when the proposal changed while it was made: made again, it comes.
const PUT_OFF = /^(Record write rejected: )?Proposal changed; retry$/;

// The host reads two images at a time in the whole program and refuses another read at once
// ("Image reading is busy"): the card reads two at a time, and a read refused as busy (the
// project held, or both reads taken by another view) is asked again as the editor asks.
const READS_AT_ONCE = 2;
const IMAGE_BUSY = /^(Record write rejected: )?Project is busy|^Image reading is busy|^Design publication needs recovery/;
const IMAGE_MOST = 20 * 1024 * 1024;

const STATES: Record<string, string> = {
  accepted: "Kept",
  discarded: "Discarded",
  stale: "Out of date",
  cancelled: "Stopped",
  revoked: "Unavailable",
};

async function sha256(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export async function discardActionId(proposalId: string): Promise<string> {
  return `discard-${await sha256(new TextEncoder().encode(proposalId))}`;
}

// Rejects with `text` when `work` has not settled within `ms`.
function within<T>(work: Promise<T>, ms: number, text: string): Promise<T> {
  let timer = 0;
  return Promise.race([work, new Promise<never>((_, reject) => (timer = window.setTimeout(() => reject(new Error(text)), ms)))]).finally(() => clearTimeout(timer));
}

// Where the call came from, checked before anything is read: this chat's own turn, else a task
// of this chat's project and conversation (the conversation it runs in, else the chat it
// reports to: a task the chat handed on). A refusal's words, or null.
async function originRefusal(call: Call, work: string, location: Location): Promise<string | null> {
  if (work.startsWith(`session:${location.session}/`)) return null;
  // Another chat's own turn is reviewed in that chat.
  if (work.startsWith("session:")) return "This design change cannot be reviewed here.";
  const task = work.replace(/^task:/, "");
  if (!/^[A-Za-z0-9._:-]{1,128}$/.test(task)) return "This design change has no verified origin.";
  let record: { id?: unknown; project?: unknown; conversation?: unknown; report_to?: unknown } | undefined;
  try {
    record = (await resource(call, { location, kind: "project", id: location.project }, "task", { task }))?.task;
  } catch {
    return "This design change has no verified origin.";
  }
  if (record?.id !== task) return "This design change has no verified origin.";
  return record.project === location.project && (record.conversation ?? record.report_to) === location.session ? null : "This design change belongs to another conversation";
}

const imageAssets = (doc: DesignDocument): string[] =>
  Object.values(doc.nodes ?? {}).flatMap((n) => (n?.kind?.kind === "image" ? [n.kind.asset_id] : []));

// The pictures of both versions: every image the same asset as in the original, read at the
// original's revision (two at a time, each asked again while the host is busy, its data no
// longer than its size allows before it is decoded) within 30 s and decoded within 15 s.
// Answers their addresses by asset, each also put in `urls`, which the caller releases.
async function loadImages(call: Call, location: Location, original: DesignDocument, proposed: DesignDocument, urls: string[], alive: () => boolean): Promise<Map<string, string>> {
  const known = original.assets;
  const offered = proposed.assets;
  const ids = new Set([...imageAssets(original), ...imageAssets(proposed)]);
  for (const id of imageAssets(proposed))
    if (!known[id] || JSON.stringify(offered[id]) !== JSON.stringify(known[id])) throw new Error("An image is not available in this preview");
  const pictures = new Map<string, string>();
  // Set once the pictures are read, one failed or the time is up: nothing more is asked.
  let over = false;
  const read = async (id: string): Promise<void> => {
    const asset = known[id];
    if (!asset || !Number.isInteger(asset.byte_count) || asset.byte_count < 1 || asset.byte_count > IMAGE_MOST) throw new Error("An image is not available in this preview");
    // Arrives unchecked: every member is checked here.
    const answer = await busyRetry(
      () => projectCall(call, location, "reduzuv.design_image_read", { document_id: original.document_id, revision: original.revision, asset_id: id }),
      () => alive() && !over,
      7,
      IMAGE_BUSY
    );
    const data = bytesOf(answer?.data, asset.byte_count);
    if (
      !answer ||
      !data ||
      answer.document_id !== original.document_id ||
      answer.revision !== original.revision ||
      answer.asset_id !== id ||
      answer.digest !== asset.digest ||
      answer.media_type !== asset.media_type ||
      answer.width !== asset.width ||
      answer.height !== asset.height ||
      data.length !== asset.byte_count ||
      (await sha256(data)) !== asset.digest
    )
      throw new Error("An image is not available in this preview");
    const url = URL.createObjectURL(new Blob([data], { type: String(asset.media_type) }));
    urls.push(url);
    const picture = new Image();
    picture.src = url;
    await within(picture.decode(), 15_000, "Image preview timed out");
    pictures.set(id, url);
  };
  // Two readers take the images in turn; once one failed, or the time is up, no more is read.
  const left = [...ids];
  const reader = async (): Promise<void> => {
    for (let id = left.shift(); id !== undefined && !over; id = left.shift()) await read(id);
  };
  try {
    await within(Promise.all(Array.from({ length: Math.min(READS_AT_ONCE, left.length) }, reader)), 30_000, "Image preview timed out");
  } finally {
    over = true;
  }
  return pictures;
}

// A framed canvas for one version; `draw` draws it with its pictures once the frame is ready
// and resolves when every picture in it decoded. A frame put back into the page loads its
// document anew: what was drawn is drawn again at each load, and a draw whose document was
// replaced while its pictures decoded waits for the new one and draws there.
function versionCanvas(label: string): { element: HTMLElement; draw(doc: DesignDocument, theme: "light" | "dark", pictures: ReadonlyMap<string, string>): Promise<void> } {
  const frame = h("iframe", { class: "design-review-frame", title: `${label} design`, sandbox: "allow-same-origin", referrerpolicy: "no-referrer" });
  let shown: (() => void) | null = null;
  let loads = 0;
  let waiting: Array<() => void> = [];
  const loadedAfter = (seen: number): Promise<void> => (loads > seen ? Promise.resolve() : new Promise<void>((resolve) => waiting.push(resolve)));
  frame.onload = () => {
    loads += 1;
    const woken = waiting;
    waiting = [];
    for (const wake of woken) wake();
    shown?.();
  };
  frame.srcdoc = canvasDocument();
  return {
    element: h("figure", { class: "design-review-version" }, h("figcaption", null, label), frame),
    async draw(doc, theme, pictures) {
      shown = () => drawDesign(frame.contentDocument!, doc, { theme, zoom: 0.25, selection: null, preview: null, images: pictures });
      await loadedAfter(0);
      for (;;) {
        const seen = loads;
        const page = frame.contentDocument!;
        shown();
        try {
          await Promise.all([...page.images].map((i) => i.decode()));
          if (loads === seen && frame.contentDocument === page) return;
        } catch (e) {
          // A picture of a document the frame let go cannot decode; one of the document shown can't either.
          if (loads === seen && frame.isConnected && frame.contentDocument === page) throw e;
        }
        await loadedAfter(seen);
      }
    },
  };
}

export function mountDesignReview(element: HTMLElement, detail: ReviewDetail, call: Call): { dispose(): void } {
  let alive = true;
  // The addresses of the pictures read, released with the card.
  const urls: string[] = [];
  const card = h("section", { class: "design-review", "aria-label": "Design change" });
  element.append(card);
  const theme = document.documentElement.dataset.theme === "dark" ? "dark" : "light";

  const say = (text: string) => {
    clear(card);
    card.append(h("p", { class: "design-review-message", role: "status" }, text));
  };

  const load = async (): Promise<void> => {
    for (const url of urls.splice(0)) URL.revokeObjectURL(url);
    const { proposal_id: id, document_id: design, patch_digest: digest } = detail.output ?? {};
    const location = detail.location;
    if (typeof id !== "string" || !ID.test(id) || typeof design !== "string" || !ID.test(design) || typeof digest !== "string" || !HEX64.test(digest) || !location?.session)
      return say("This design change cannot be reviewed here.");
    const refused = await originRefusal(call, typeof detail.work === "string" ? detail.work : "", location);
    if (!alive) return;
    if (refused) return say(refused);
    let answer;
    // The last answer read, when its preview was put off by the agent's turn.
    let putOff;
    try {
      // The card is drawn as the call's result arrives, while the agent's turn still holds the
      // project: read again while it is busy, for up to some 20 s. The preview is made after the
      // proposal was read, under holds of the project of its own: it can still find the project
      // busy, or the turn's record changed as the turn ends ("Proposal changed; retry"), and is
      // read again as well; once the reads are spent its words stand.
      answer = await busyRetry(
        async () => {
          putOff = undefined;
          const read = await projectCall(call, location, "reduzuv.design_proposal", { proposal_id: id });
          const unavailable = read?.preview?.unavailable;
          if (read?.proposal?.state?.kind !== "pending" || typeof unavailable !== "string" || !(BUSY.test(unavailable) || PUT_OFF.test(unavailable))) return read;
          putOff = read;
          // Read again as a busy call is.
          throw new Error("Project is busy");
        },
        () => alive,
        40
      );
    } catch (e) {
      if (!putOff) return failed(errorText(e), id, location, true);
      answer = putOff;
    }
    if (!alive) return;
    // The host's proposal record: what the agent drafted under `draft`, its state by `kind`.
    // Arrives unchecked: what the review reads is checked here.
    const p = answer?.proposal;
    const draft = p?.draft;
    if (
      !p ||
      !draft ||
      p.proposal_id !== id ||
      p.patch_digest !== digest ||
      draft.document_id !== design ||
      typeof draft.base_revision !== "number" ||
      !Number.isInteger(draft.base_revision) ||
      typeof draft.summary !== "string" ||
      typeof p.state?.kind !== "string"
    )
      return say("The change could not be verified");
    clear(card);
    const title = h("h4", { class: "design-review-title" }, draft.summary);
    const state = h("p", { class: "design-review-state", role: "status" });
    card.append(title, state);
    if (p.state.kind !== "pending") {
      state.textContent = Object.hasOwn(STATES, p.state.kind) ? STATES[p.state.kind] : "Unavailable";
      return;
    }
    const preview = answer.preview;
    if (!preview?.original || !preview.proposed || preview.original.document_id !== design || preview.proposed.document_id !== design || preview.original.revision !== draft.base_revision) {
      state.textContent = preview?.unavailable ?? "The preview is unavailable";
      card.append(h("div", { class: "design-review-actions" }, discardButton(id, location), checkAgain()));
      return;
    }
    state.textContent = "Review the change";
    const current = versionCanvas("Current");
    const proposed = versionCanvas("Proposed");
    const keep = h(
      "button",
      {
        type: "button",
        class: "primary design-review-keep",
        disabled: true,
        onclick: async () => {
          keep.disabled = true;
          try {
            await busyRetry(() => projectCall(call, location, "reduzuv.design_keep", { proposal_id: id, patch_digest: digest }));
            await load();
          } catch (e) {
            failed(errorText(e), id, location, true);
          }
        },
      },
      "Keep"
    );
    const actions = h("div", { class: "design-review-actions" }, keep, discardButton(id, location));
    card.append(h("div", { class: "design-review-versions" }, current.element, proposed.element), actions);
    try {
      const pictures = await loadImages(call, location, preview.original, preview.proposed, urls, () => alive);
      if (!alive) return;
      await within(Promise.all([current.draw(preview.original, theme, pictures), proposed.draw(preview.proposed, theme, pictures)]), 15_000, "Image preview timed out");
      if (alive) keep.disabled = false;
    } catch (e) {
      // A preview that failed is read again on asking.
      state.textContent = errorText(e);
      actions.append(checkAgain());
    }
  };

  const discardButton = (id: string, location: Location) =>
    h(
      "button",
      {
        type: "button",
        class: "design-review-discard",
        onclick: async () => {
          try {
            const action_id = await discardActionId(id);
            await busyRetry(() => projectCall(call, location, "reduzuv.design_discard", { proposal_id: id, action_id }));
            await load();
          } catch (e) {
            failed(errorText(e), id, location, true);
          }
        },
      },
      "Discard"
    );
  const checkAgain = () => h("button", { type: "button", class: "design-review-again", onclick: () => void load() }, "Check again");

  const failed = (text: string, id: string, location: Location, pending: boolean) => {
    say(text);
    card.append(h("div", { class: "design-review-actions" }, pending ? discardButton(id, location) : null, checkAgain()));
  };

  void load();
  return {
    dispose() {
      alive = false;
      card.remove();
      for (const url of urls.splice(0)) URL.revokeObjectURL(url);
    },
  };
}
