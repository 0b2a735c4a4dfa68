// The project's designs, as the sidebar's section "Designs" and Studio's gallery list them:
// whether Studio is on ("reduzuv.design_status", asked again while the project is busy), the
// designs a page of 100 at a time ("reduzuv.design_list", "More" continuing after the last),
// and "New design" under one creation state per runtime and project: an unresolved create
// intent is offered first, else a new one is kept before "reduzuv.design_create", and a failed
// call is confirmed by opening the same id. The sidebar's section loads after the first paint.
import { h, clear } from "./dom.js";
import { isRecord } from "./checked.js";
import { projectCall, errorText, type Location } from "./extension.js";
import type { DesignDocument } from "./design-canvas.js";
import { ID, designIntents, newDesignId, presentedDesign, type Call } from "./design-jobs.js";
export type { DesignSummary } from "./records.js";
import type { DesignSummary } from "./records.js";

type Listen = (name: string, listener: (event: unknown) => void) => () => void;

const BUSY = /^(Record write rejected: )?Project is busy/;
// The section's look, brought with it (the first load carries none of it).
const SECTION_STYLE = `
.design-section { display: flex; flex-direction: column; gap: 2px; min-width: 0; }
.design-section-list { list-style: none; margin: 0; padding: 0 0 0 12px; display: flex; flex-direction: column; gap: 1px; max-height: 240px; overflow: auto; }
.design-section-list:empty, .design-section-actions:empty { display: none; }
.design-section-actions { display: flex; flex-direction: column; gap: 2px; padding-left: 12px; }
.design-section-item { font: inherit; font-size: 13px; color: var(--text-soft); background: transparent; border: 0; border-radius: 6px; padding: 3px 8px; width: 100%; text-align: left; cursor: pointer; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.design-section-item:hover { background: var(--bg-hover); color: var(--text); }
.design-section-item:focus-visible { outline: 2px solid var(--accent); outline-offset: -2px; }
.design-section-note { margin: 0; padding: 2px 8px; font-size: 12px; color: var(--text-muted); overflow-wrap: anywhere; }
.design-section-note:empty { display: none; }
.design-section .studio-none { padding: 3px 8px; font-size: 13px; color: var(--text-muted); }
`;
const PAGE = 100;

export interface DesignStatus {
  enabled: boolean;
  generation: number;
  owner: string;
}

const whole = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;

// A call tried again while the project is busy: up to 10 times, 25 ms apart.
async function patient<T>(run: () => Promise<T>): Promise<T> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await run();
    } catch (e) {
      if (attempt >= 10 || !BUSY.test(errorText(e))) throw e;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

export async function readStatus(call: Call, location: Location): Promise<DesignStatus> {
  const st = await patient(() => projectCall(call, location, "reduzuv.design_status", {}));
  if (typeof st?.enabled !== "boolean" || !whole(st.generation) || typeof st.owner !== "string" || !ID.test(st.owner))
    throw new Error("Design Studio availability could not be verified");
  return { enabled: st.enabled, generation: st.generation, owner: st.owner };
}

// One page of designs after `after`: at most 100, each with a valid id, a name and a whole
// revision; a full page may have more.
export async function readDesigns(call: Call, location: Location, after?: string): Promise<{ designs: DesignSummary[]; more: boolean }> {
  const answer = await patient(() => projectCall(call, location, "reduzuv.design_list", after === undefined ? { limit: PAGE } : { limit: PAGE, after }));
  // Arrives unchecked: each design is checked here.
  const designs = answer?.designs;
  if (!Array.isArray(designs) || designs.length > PAGE || designs.some((d) => !d || !ID.test(d.document_id) || typeof d.name !== "string" || !whole(d.revision)))
    throw new Error("Design list could not be verified");
  return { designs, more: designs.length === PAGE };
}

// The designs of the project into `list`, each opening with `open`; "More" reads the next page.
export async function fillDesigns(list: HTMLElement, call: Call, location: Location, open: (id: string) => void, itemClass = "studio-design"): Promise<void> {
  const page = async (after?: string) => {
    const { designs, more } = await readDesigns(call, location, after);
    if (designs.length === 0 && after === undefined) list.append(h("li", { class: "studio-none" }, "No designs yet."));
    for (const d of designs) list.append(h("li", null, h("button", { type: "button", class: itemClass, title: d.name, onclick: () => open(d.document_id) }, d.name || "Untitled")));
    if (!more) return;
    const last = designs[designs.length - 1].document_id;
    const item = h("li", { class: "design-more" });
    item.append(
      h(
        "button",
        {
          type: "button",
          class: `${itemClass} design-more-button`,
          onclick: async () => {
            item.remove();
            try {
              await page(last);
            } catch (e) {
              list.append(h("li", { class: "studio-none", role: "alert" }, errorText(e)));
            }
          },
        },
        "More"
      )
    );
    list.append(item);
  };
  await page();
}

// The one creation of each runtime and project at a time, shared by the sidebar and Studio.
const creating = new Map<string, Promise<string>>();

// "New design": an unresolved create intent is retried first, else a new one is kept, then
// made; a failed call is confirmed by opening the same id. Answers the design's id.
export function createDesign(call: Call, location: Location): Promise<string> {
  const key = JSON.stringify([location.runtime, location.project]);
  const running = creating.get(key);
  if (running) return running;
  const made = (async () => {
    const intents = designIntents(location, "create");
    const left = intents.list()[0];
    const intent = left ? (left.value as { document_id: string; name: string }) : { document_id: newDesignId(), name: "Untitled" };
    if (!left) intents.retain(intent.document_id, intent);
    const host = <N extends string>(name: N, params: unknown) => patient(() => projectCall(call, location, name, params));
    let confirmed = false;
    let doc: DesignDocument | undefined;
    try {
      doc = (await host("reduzuv.design_create", intent))?.document;
    } catch {
      try {
        doc = (await host("reduzuv.design_open", { document_id: intent.document_id }))?.document;
        confirmed = true;
      } catch {
        throw new Error("New design could not be confirmed");
      }
    }
    const d = doc;
    if (!d || d.document_id !== intent.document_id || (!confirmed && (d.name !== "Untitled" || d.revision !== 0))) throw new Error("New design could not be verified");
    intents.remove(intent.document_id, intent);
    return intent.document_id;
  })();
  creating.set(key, made);
  const done = () => creating.delete(key);
  made.then(done, done);
  return made;
}

// Whether a creation waits to be retried in this place.
export const creationWaits = (location: Location): boolean => designIntents(location, "create").list().length > 0;

// The readings of the sidebar's sections mounted, and all of them begun again (after a design
// an agent showed opened: the agent may have made it).
const sections = new Set<() => Promise<void>>();
export function reloadDesignSections(): void {
  for (const reload of sections) void reload();
}

// The sidebar's section "Designs": its heading (the button that opens Studio) and under it the
// designs of the shown project while Studio is on, "More", and "New design". Read again when
// a design or Studio's availability changes and when another project is shown. It takes the
// shown chat's presentations of a design to Studio.
export function mountDesignSection(
  sidebar: HTMLElement,
  call: Call,
  location: () => Location | null,
  studio: { showStudio(design?: string, presented?: boolean): void },
  listen: Listen
): { reload(): Promise<void>; dispose(): void } {
  const open = (design?: string) => studio.showStudio(design);
  const heading = h("button", { id: "designs", class: "project-name", type: "button", title: "Design Studio", onclick: () => open() }, "Designs");
  const newList = () => h("ul", { class: "design-section-list", id: "design-section-list", "aria-label": "Designs" });
  let list = newList();
  const actions = h("div", { class: "design-section-actions" });
  const box = h("section", { class: "design-section", id: "design-section", "aria-label": "Designs" }, heading, list, actions);
  // Above the chats' own heading, so no chat is listed under "Designs".
  sidebar.insertBefore(box, sidebar.querySelector("#sessions-heading") ?? sidebar.querySelector("#sessions"));
  if (!document.getElementById("design-section-style")) document.head.append(h("style", { id: "design-section-style" }, SECTION_STYLE));
  let shown = "";
  let turn = 0;
  const reload = async () => {
    const at = location();
    const mine = ++turn;
    shown = JSON.stringify([at?.runtime, at?.project]);
    clear(list);
    clear(actions);
    if (!at?.project) return;
    let st: DesignStatus;
    try {
      st = await readStatus(call, at);
    } catch {
      // Studio's own view says why; the section stays quiet.
      return;
    }
    if (mine !== turn) return;
    if (!st.enabled) {
      if (creationWaits(at)) actions.append(h("p", { class: "design-section-note" }, "Enable Design Studio to retry creating this design"));
      return;
    }
    // Read into a list of its own, shown only when no later reading began meanwhile.
    const items = newList();
    try {
      await fillDesigns(items, call, at, (id) => open(id), "design-section-item");
    } catch (e) {
      if (mine === turn) list.append(h("li", { class: "design-section-note", role: "alert" }, errorText(e)));
      return;
    }
    if (mine !== turn) return;
    list.replaceWith(items);
    list = items;
    const note = h("p", { class: "design-section-note", role: "status" });
    actions.append(
      h(
        "button",
        {
          type: "button",
          id: "design-section-new",
          class: "design-section-item",
          onclick: async () => {
            note.textContent = "";
            try {
              open(await createDesign(call, at));
            } catch (e) {
              note.textContent = `${errorText(e)} · A saved design needs review`;
            }
          },
        },
        creationWaits(at) ? "Retry new design" : "New design"
      ),
      note
    );
  };
  // A burst of changes (each saved edit tells one) is read once, 200 ms after its last.
  let soon: ReturnType<typeof setTimeout> | null = null;
  const offs = [
    // The shown chat's agent shows one of its project's designs beside the chat.
    listen("vok:event", (event) => {
      const design = presentedDesign(event);
      if (design !== null && isRecord(event) && event.session === location()?.session) studio.showStudio(design, true);
    }),
    listen("vok:ext", (event) => {
      const name = isRecord(event) ? event.name : undefined;
      if (name !== "reduzuv:design" && name !== "reduzuv:design_changed") return;
      // Only the shown project's designs are listed here.
      const payload = isRecord(event) ? event.payload : undefined;
      if (!isRecord(payload) || payload.project !== location()?.project) return;
      if (soon) clearTimeout(soon);
      soon = setTimeout(() => ((soon = null), void reload()), 200);
    }),
  ];
  // Another project shown: its name changes in the sidebar's project button.
  const project = document.getElementById("project");
  const watch = new MutationObserver(() => {
    const at = location();
    if (JSON.stringify([at?.runtime, at?.project]) !== shown) void reload();
  });
  if (project) watch.observe(project, { childList: true, characterData: true, subtree: true });
  void reload();
  sections.add(reload);
  return {
    reload,
    dispose() {
      sections.delete(reload);
      if (soon) clearTimeout(soon);
      for (const off of offs) off();
      watch.disconnect();
      box.remove();
    },
  };
}
