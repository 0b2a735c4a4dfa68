// The sidebar's pins: the agents pinned on this page's runtime ("vok.pins.local", which
// contacts.ts fills) that belong to the shown chat's project, by its id or its name, in their
// order, each with its face and name under "Pinned". Pressing one opens the agent's chat in the
// side pane. The faces come from the live model once it has the project's agents (a pet is
// drawn as the pet); until then, and for a pinned agent the project does not have, the face its
// name picks. Loaded only when the runtime has pins, so the first load carries none of it.
import { clear, h } from "./dom.js";
import { agentFace } from "./agent-face.js";
import { readPins } from "./contacts.js";
import type { LiveModel } from "./orchestration.js";

type Listen = (name: string, listener: (event: unknown) => void) => () => void;

export interface PinsHooks {
  // The shown chat's project.
  project(): { id: string; name: string } | null;
  // Opens the agent's chat in the side pane.
  open(name: string): void;
  model(): Promise<LiveModel>;
}

const STYLE = `
.pins { display: flex; flex-direction: column; gap: 1px; padding: 4px 8px 0; min-width: 0; }
.pins[hidden] { display: none; }
.pins-heading { margin: 0; padding: 4px 10px 2px; font-size: 12px; font-weight: 600; color: var(--text-muted); }
.pins-list { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: column; gap: 1px; max-height: 200px; overflow: auto; }
.pin { display: flex; align-items: center; gap: 8px; width: 100%; font: inherit; font-size: 14px; color: var(--text-soft); background: transparent; border: 0; border-radius: 8px; padding: 4px 10px; text-align: left; cursor: pointer; min-width: 0; }
.pin:hover { background: var(--bg-hover); color: var(--text); }
.pin:focus-visible { outline: 2px solid var(--accent); outline-offset: -2px; }
.pin .agent-face { width: 20px; height: 20px; flex: none; }
.pin-name { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
`;

export function mountPins(sidebar: HTMLElement, hooks: PinsHooks, listen: Listen, storage: Storage = localStorage): { draw(): void } {
  const list = h("ul", { class: "pins-list", "aria-label": "Pinned agents" });
  const box = h("section", { class: "pins", id: "pins", "aria-label": "Pinned", hidden: true }, h("p", { class: "pins-heading" }, "Pinned"), list);
  sidebar.insertBefore(box, sidebar.querySelector("#sessions"));
  if (!document.getElementById("pins-style")) document.head.append(h("style", { id: "pins-style" }, STYLE));
  let model: LiveModel | null = null;
  // What was drawn: the list is drawn again only when a pin, a title or a pet changed.
  let drawn = "";
  const draw = () => {
    const project = hooks.project();
    const names = [...new Set(project ? readPins("local", storage).filter(([p]) => p === project.id || p === project.name).map(([, name]) => name) : [])];
    const shown = JSON.stringify(names.map((name) => [name, model?.agent(name)?.title ?? "", model?.agent(name)?.look ?? ""]));
    box.hidden = names.length === 0;
    if (shown === drawn) return;
    drawn = shown;
    clear(list);
    for (const name of names) {
      const agent = model?.agent(name);
      list.append(
        h(
          "li",
          null,
          h("button", { class: "pin", type: "button", "data-agent": name, title: `Open ${agent?.title || name}'s chat`, onclick: () => hooks.open(name) }, agentFace(name, agent?.look), h("span", { class: "pin-name" }, agent?.title || name))
        )
      );
    }
  };
  listen("vok:summary", () => draw());
  window.addEventListener("storage", (e) => {
    if (e.key === "vok.pins.local") draw();
  });
  draw();
  void hooks.model().then(
    (live) => {
      model = live;
      live.subscribe(() => draw());
      draw();
    },
    () => undefined // the faces stay those the names pick
  );
  return { draw };
}
