// The canvas of the Agents view: a card per agent of the shown project under the "You" pill,
// the lines of who may hand work to whom (moving while work runs along them), and the person's
// changes to it: a line picked and disconnected, a card's dot dragged onto another card to
// connect them or onto empty canvas to add a helper there, a new agent named on its card, cards
// dragged into places kept in the browser ("vok-reduzuv.layout." and the project id), "Tidy
// up", panning and zooming. It reads the live model (orchestration.ts) and changes agents only
// through its saver ("spawn_agent").
import { h, clear } from "./dom.js";
import { agentFace } from "./agent-face.js";
import { clip } from "./format.js";
import { errorText } from "./extension.js";
import { modelTitle } from "./model-picker.js";
import { cardModelWords, PROGRAM_PREFIX, programTitle } from "./agent-chat-model.js";
import type { Backend, WorkerOffer } from "./wire.js";
import {
  AgentSaver,
  freePet,
  hueOf,
  mayHandWork,
  stateWord,
  tokenCount,
  typedAgentName,
  usageTokens,
  type AgentNode,
  type LiveModel,
  type ShownSchedule,
} from "./orchestration.js";
import {
  CARD,
  DRAFT_KEY,
  YOU,
  YOU_KEY,
  arrange,
  bounds,
  boxOf,
  curve,
  fit,
  lineKey,
  lines,
  liveLines,
  pairShift,
  tidy,
  zoom,
  type Point,
  type Transform,
} from "./agents-layout.js";

export const LAYOUT_PREFIX = "vok-reduzuv.layout.";
// The canvas's height with few cards (the style sheet's).
const CANVAS_HEIGHT = 340;

const SVG = "http://www.w3.org/2000/svg";

// The placed cards of a project as kept in the browser: key → [x, y], rounded; entries that are
// not two finite numbers are ignored.
export function readPlaces(text: string | null): Map<string, Point> {
  const out = new Map<string, Point>();
  if (!text) return out;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return out;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return out;
  for (const [key, at] of Object.entries(value as Record<string, unknown>))
    if (Array.isArray(at) && at.length === 2 && Number.isFinite(at[0]) && Number.isFinite(at[1])) out.set(key, { x: at[0] as number, y: at[1] as number });
  return out;
}

export function writePlaces(places: Map<string, Point>): string | null {
  if (places.size === 0) return null;
  return JSON.stringify(Object.fromEntries([...places].map(([k, p]) => [k, [Math.round(p.x), Math.round(p.y)]])));
}

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>): SVGElementTagNameMap[K] {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

export interface CanvasHooks {
  // The project the canvas shows, for its kept places.
  project(): string | null;
  // A card was opened (a click or Enter).
  openAgent(name: string): void;
  // The example that fills the message box unsent.
  suggest(text: string): void;
  toast(text: string, tone?: "normal" | "error"): void;
  // The model catalog's last answer, for the model picker's names.
  models(): Backend[];
  // The person's chosen model (the shown chat's), as a spec; null when none is known.
  chosen(): string | null;
  // The agent programs the runtime offers ("worker_offers").
  offers(): Promise<WorkerOffer[]>;
}

interface Drag {
  kind: "card" | "pan" | "connect";
  key: string;
  start: Point; // pointer, in the view's pixels
  origin: Point; // the card's slot, or the transform's offset
  moved: boolean;
  to?: Point; // where a connection's line ends, in canvas space
}

export class AgentsCanvas {
  readonly element: HTMLElement;
  private view: HTMLElement;
  private layer: HTMLElement;
  private lineLayer: SVGSVGElement;
  private bar: HTMLElement;
  private note: HTMLElement;
  private t: Transform = { x: 40, y: 40, k: 1 };
  private moved = false;
  private selected: string | null = null;
  private draft: { parent: string | null; name: string; role: string; at: Point | null } | null = null;
  private picked: string | null = null;
  private places = new Map<string, Point>();
  private placesOf: string | null = null;
  private drag: Drag | null = null;
  private showRemoved = false;
  private shownKeys = "";
  private slots = new Map<string, Point>();
  private saver: AgentSaver;
  private off: (() => void) | null = null;
  private fresh = new Set<string>(); // lines that draw themselves once
  private drawn = ""; // what the last drawing showed
  private menu: HTMLElement | null = null;
  // The agent a Shift-release left connecting: each click on a valid agent connects it.
  private chaining: string | null = null;
  // The agent programs offered in the project shown, read once an agent runs with one.
  private programs: { project: string | null; offers: WorkerOffer[] | null } | null = null;

  constructor(
    private readonly model: LiveModel,
    private readonly hooks: CanvasHooks
  ) {
    this.saver = new AgentSaver((kind, input) => model.resource(kind, input));
    this.bar = h("div", { class: "canvas-bar" });
    this.note = h("div", { class: "canvas-note" });
    this.lineLayer = svg("svg", { class: "canvas-lines", width: 1, height: 1 });
    this.layer = h("div", { class: "canvas-layer" });
    this.layer.prepend(this.lineLayer);
    this.view = h("div", { class: "canvas-view", tabindex: 0, role: "application", "aria-label": "Agents and who hands work to whom" }, this.layer);
    this.element = h("div", { class: "agents-canvas", id: "agents-canvas" }, this.bar, this.view, this.note);
    this.listen();
    new ResizeObserver(() => {
      if (!this.moved) this.fitNow();
    }).observe(this.view);
  }

  open(): void {
    // The canvas shows neither streamed text nor running times.
    this.off ??= this.model.subscribe((why) => {
      if (why !== "text" && why !== "tick") this.draw();
    });
    this.draw();
  }

  close(): void {
    this.off?.();
    this.off = null;
  }

  // ---- what is shown ----------------------------------------------------------------------

  private agents(): AgentNode[] {
    return this.model.graph.agents.filter((a) => this.showRemoved || a.state !== "terminated");
  }

  private loadPlaces(): void {
    const project = this.hooks.project();
    if (project === this.placesOf) return;
    this.placesOf = project;
    let text: string | null = null;
    try {
      text = project ? localStorage.getItem(LAYOUT_PREFIX + project) : null;
    } catch {
      text = null;
    }
    this.places = readPlaces(text);
  }

  private savePlaces(): void {
    if (!this.placesOf) return;
    try {
      const text = writePlaces(this.places);
      if (text === null) localStorage.removeItem(LAYOUT_PREFIX + this.placesOf);
      else localStorage.setItem(LAYOUT_PREFIX + this.placesOf, text);
    } catch {
      // Without storage the places last as long as the page.
    }
  }

  draw(): void {
    if (!this.element.isConnected && this.off) {
      this.close();
      return;
    }
    this.loadPlaces();
    const model = this.model;
    const all = model.graph.agents;
    const agents = this.agents();
    this.drawBar(all.filter((a) => a.state === "terminated").length);
    clear(this.note);
    if (!model.loaded) {
      this.view.hidden = true;
      if (model.error) this.note.append(h("p", { class: "canvas-error" }, "Can't reach the runtime"), h("p", { class: "pane-note tone-error" }, model.error), h("button", { type: "button", onclick: () => void model.load() }, "Try again"));
      else this.note.append(h("p", { class: "pane-note" }, "Loading…"));
      return;
    }
    if (agents.length === 0 && !this.draft) {
      this.view.hidden = true;
      const example = "Set up a writer and a reviewer for this project";
      // One empty state for the whole view: the list's New agent below names the first one.
      this.note.append(
        h("p", { class: "canvas-empty" }, "No agents yet"),
        h("p", { class: "pane-note canvas-empty-note" }, "Ask in the chat, or add one yourself."),
        h("button", { type: "button", class: "canvas-example", onclick: () => this.hooks.suggest(example) }, example)
      );
      return;
    }
    this.view.hidden = false;
    if (model.error) this.note.append(h("p", { class: "pane-note tone-error" }, model.error));
    const layout = agents.map((a) => ({ name: a.name, parent: a.parent ?? null, delegates_to: a.delegates_to }));
    const draft = this.draft ? { parent: this.draft.parent } : null;
    // As many cards side by side as the view shows readably.
    const automatic = tidy(layout, draft);
    const keys = [YOU_KEY, ...agents.map((a) => a.name), ...(this.draft ? [DRAFT_KEY] : [])];
    // A draft dropped at a point takes that point; it places no other card.
    const { at, fresh } = arrange(keys, automatic, this.places);
    if (this.draft?.at) {
      at.set(DRAFT_KEY, this.draft.at);
      fresh.delete(DRAFT_KEY);
    }
    // A new card's place is stored, so nothing moves by itself.
    let stored = false;
    for (const [k, p] of fresh)
      if (k !== DRAFT_KEY) {
        this.places.set(k, p);
        stored = true;
      }
    if (stored) this.savePlaces();
    this.slots = at;
    // Drawn anew only when something shown changed, so a card keeps its element (and a
    // draft its fields and focus) while events that change nothing here come and go.
    const drawing = JSON.stringify([agents, agents.map((a) => this.modelWords(a.model)), [...at], this.picked, this.draft && { parent: this.draft.parent }, this.selected, this.model.graph.tasks.map((t) => [t.task, t.owner, t.parent, t.state, !!t.question]), this.model.schedules]);
    // Not under a card or line the person is dragging; the drawing follows the release.
    if (drawing !== this.drawn && !this.drag?.moved) {
      this.drawn = drawing;
      this.drawLines(layout, new Set(agents.map((a) => a.name)), draft);
      this.drawCards(agents);
    }
    const shownKeys = keys.join("\u0000");
    if (shownKeys !== this.shownKeys) {
      this.shownKeys = shownKeys;
      if (!this.moved) this.fitNow();
    }
    this.applyTransform();
  }

  private drawBar(removed: number): void {
    clear(this.bar);
    // Placing a new agent's card is the canvas's once it holds agents; before that the list's
    // New agent is the one way.
    if (this.model.graph.agents.some((a) => a.state !== "terminated") || this.draft)
      this.bar.append(h("button", { type: "button", class: "canvas-new", onclick: () => this.startDraft(null, null) }, "New agent"));
    if (this.moved) this.bar.append(h("button", { type: "button", class: "canvas-fit", onclick: () => this.fitNow() }, "Fit to screen"));
    if (this.places.size > 0) this.bar.append(h("button", { type: "button", class: "canvas-tidy", onclick: () => this.tidyUp() }, "Tidy up"));
    if (removed > 0 || this.showRemoved)
      this.bar.append(
        h(
          "button",
          {
            type: "button",
            class: "canvas-removed",
            onclick: () => {
              this.showRemoved = !this.showRemoved;
              this.draw();
            },
          },
          this.showRemoved ? "Hide removed" : `Show removed (${removed})`
        )
      );
  }

  private drawLines(layout: { name: string; parent: string | null; delegates_to: string[] }[], shown: Set<string>, draft: { parent: string | null } | null): void {
    const all = lines(layout, shown, draft);
    const live = liveLines(this.model.graph.tasks);
    const box = bounds([...this.slots].map(([k, p]) => boxOf(k, p)));
    this.lineLayer.setAttribute("width", String(Math.max(1, box.x + box.w + 200)));
    this.lineLayer.setAttribute("height", String(Math.max(1, box.y + box.h + 200)));
    while (this.lineLayer.firstChild) this.lineLayer.firstChild.remove();
    for (const line of all) {
      const from = this.slots.get(line.from);
      const to = this.slots.get(line.to);
      if (!from || !to) continue;
      const c = curve(boxOf(line.from, from), boxOf(line.to, to), pairShift(line, all), line.to === YOU_KEY);
      const key = lineKey(line.from, line.to);
      const picked = this.picked === key;
      const g = svg("g", { class: `canvas-line${line.top ? " top" : ""}${live.has(key) ? " live" : ""}${picked ? " picked" : ""}${this.fresh.has(key) ? " fresh" : ""}`, "data-line": key });
      g.append(svg("path", { class: "canvas-line-path", d: c.path }), svg("polygon", { class: "canvas-line-head", points: c.head.map((p) => `${p.x},${p.y}`).join(" ") }));
      // Only lines between two agents can be picked; a wider invisible twin takes the click.
      if (!line.top && line.from !== YOU_KEY && line.to !== DRAFT_KEY) {
        const hit = svg("path", { class: "canvas-line-hit", d: c.path });
        hit.addEventListener("pointerdown", (e) => e.stopPropagation());
        hit.addEventListener("click", (e) => {
          e.stopPropagation();
          this.picked = key;
          this.draw();
          this.view.focus();
        });
        g.append(hit);
      }
      this.lineLayer.append(g);
    }
    this.fresh.clear();
  }

  private drawCards(agents: AgentNode[]): void {
    for (const el of [...this.layer.children]) if (el !== this.lineLayer) el.remove();
    const you = this.slots.get(YOU_KEY)!;
    this.layer.append(h("div", { class: "canvas-you", "data-key": YOU_KEY, style: `left: ${you.x}px; top: ${you.y}px; width: ${YOU.w}px; height: ${YOU.h}px` }, "You"));
    const questions = new Map<string, number>();
    for (const t of this.model.graph.tasks) if (t.question && !["done", "failed", "cancelled"].includes(t.state)) questions.set(t.owner, (questions.get(t.owner) ?? 0) + 1);
    for (const a of agents) this.layer.append(this.card(a, questions.get(a.name) ?? 0));
    if (this.draft) this.layer.append(this.draftCard());
    if (this.picked) {
      const [from, to] = this.picked.split(">") as [string, string];
      const a = this.slots.get(from);
      const b = this.slots.get(to);
      if (a && b) {
        const mid = { x: (a.x + b.x + CARD.w) / 2, y: (a.y + b.y + CARD.h) / 2 };
        this.layer.append(h("button", { type: "button", class: "canvas-disconnect", style: `left: ${mid.x}px; top: ${mid.y}px`, onclick: () => void this.disconnect() }, "Disconnect"));
      } else this.picked = null;
    }
  }

  // What an agent runs with, in words; an agent program by its offer's title once the offers
  // are read.
  private modelWords(model: string | null | undefined): string {
    const project = this.hooks.project();
    if (model?.startsWith(PROGRAM_PREFIX) && this.programs?.project !== project) {
      const programs: { project: string | null; offers: WorkerOffer[] | null } = { project, offers: null };
      this.programs = programs;
      const read = (offers: WorkerOffer[]) => {
        programs.offers = offers;
        if (this.programs === programs) this.draw();
      };
      this.hooks.offers().then(read, () => read([]));
    }
    if (model?.startsWith(PROGRAM_PREFIX) && !this.programs?.offers) return programTitle([], model);
    return cardModelWords(model, this.hooks.chosen(), this.programs?.offers ?? [], (spec) => modelTitle(this.hooks.models(), spec));
  }

  private card(a: AgentNode, asking: number): HTMLElement {
    const at = this.slots.get(a.name)!;
    const state = stateWord(a.state);
    const running = a.running.length > 0 || a.state === "running";
    const task = a.current_task ? this.model.task(a.current_task) : undefined;
    const schedules = this.model.schedules.filter((s) => s.agent === a.name);
    const doing = a.doing || (running && task ? task.objective : "") || a.role || "No role yet";
    const removed = a.state === "terminated";
    const card = h(
      "div",
      {
        class: `canvas-card state-${a.state}${this.selected === a.name ? " selected" : ""}${removed ? " removed" : ""}`,
        "data-key": a.name,
        tabindex: 0,
        role: "button",
        "aria-label": `${a.title || a.name}, ${state.word}`,
        style: `left: ${at.x}px; top: ${at.y}px; width: ${CARD.w}px; height: ${CARD.h}px; --hue: ${hueOf(a.name)}`,
      },
      h(
        "div",
        { class: "canvas-card-head" },
        agentFace(a.name, a.look),
        h("span", { class: "canvas-card-name" }, a.title || a.name),
        h("span", { class: `canvas-card-state tone-${state.tone}` }, state.word)
      ),
      h("div", { class: "canvas-card-doing" }, clip(doing, schedules.length > 0 ? 40 : 84)),
      schedules.length > 1 ? h("div", { class: "canvas-card-schedule" }, `${schedules.length} schedules`) : schedules.length === 1 ? this.scheduleLine(a.name, schedules[0]) : null,
      h("div", { class: "canvas-card-meta" }, `${clip(this.modelWords(a.model), 30)} · ${tokenCount(usageTokens(a.usage))} tokens`),
      h(
        "div",
        { class: "canvas-card-badges" },
        asking > 0 ? h("span", { class: "badge badge-asks" }, asking === 1 ? "needs you" : `${asking} questions`) : null,
        a.inbox ? h("span", { class: "badge" }, a.inbox === 1 ? "1 message" : `${a.inbox} messages`) : null
      ),
      removed ? null : h("span", { class: "canvas-card-dot", title: "Drag to another agent to let this one hand it work" })
    );
    card.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        this.openCard(a.name);
      }
    });
    return card;
  }

  // One schedule's wording and status, with its stop.
  private scheduleLine(agent: string, schedule: ShownSchedule): HTMLElement {
    const words = [schedule.says, schedule.status].filter((w) => typeof w === "string" && w !== "").join(" · ");
    const stop = h("button", { type: "button", class: "canvas-schedule-stop", title: "Stop this schedule", "aria-label": "Stop this schedule" }, "×");
    stop.addEventListener("pointerdown", (e) => e.stopPropagation());
    stop.addEventListener("click", (e) => {
      e.stopPropagation();
      this.askStop(agent, schedule);
    });
    return h("div", { class: "canvas-card-schedule" }, h("span", null, clip(words, 48)), stop);
  }

  // "Stop this schedule?" and, confirmed, "unschedule".
  private askStop(agent: string, schedule: ShownSchedule): void {
    this.closeMenu();
    const objective = clip(schedule.objective ?? "", 90);
    const no = h("button", { type: "button", class: "canvas-stop-keep" }, "Keep it");
    const yes = h("button", { type: "button", class: "canvas-stop-yes" }, "Stop schedule");
    const box = h(
      "div",
      { class: "canvas-menu canvas-confirm", role: "alertdialog", "aria-label": "Stop this schedule?", style: "left: 12px; top: 12px" },
      h("p", { class: "canvas-confirm-title" }, "Stop this schedule?"),
      h("p", null, `${agent} will no longer run \u201c${objective}\u201d ${schedule.says ?? ""}. Tasks it already ran stay.`),
      h("div", { class: "canvas-confirm-actions" }, no, yes)
    );
    const close = () => {
      box.remove();
      if (this.menu === box) this.menu = null;
      this.view.focus();
    };
    box.addEventListener("pointerdown", (e) => e.stopPropagation());
    box.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        close();
      }
    });
    no.addEventListener("click", close);
    yes.addEventListener("click", async () => {
      close();
      try {
        await this.model.resource("unschedule", { schedule: schedule.id });
        this.hooks.toast("Schedule stopped");
        await this.model.load();
      } catch (e) {
        this.hooks.toast(errorText(e), "error");
      }
    });
    this.menu = box;
    this.view.append(box);
    yes.focus();
  }

  private draftCard(): HTMLElement {
    const d = this.draft!;
    const at = this.slots.get(DRAFT_KEY)!;
    const name = h("input", { class: "canvas-draft-name", placeholder: "Name it", maxlength: 40, value: d.name, "aria-label": "Name it" });
    const role = h("input", { class: "canvas-draft-role", placeholder: "What does it do?", maxlength: 120, value: d.role, "aria-label": "What does it do?" });
    name.addEventListener("input", () => (d.name = name.value));
    role.addEventListener("input", () => (d.role = role.value));
    const keys = (e: KeyboardEvent, field: "name" | "role") => {
      e.stopPropagation();
      if (e.key === "Escape") {
        e.preventDefault();
        this.draft = null;
        this.draw();
      } else if (e.key === "Enter") {
        e.preventDefault();
        if (field === "name" && role.value.trim() === "") role.focus();
        else void this.createDraft(card);
      }
    };
    name.addEventListener("keydown", (e) => keys(e, "name"));
    role.addEventListener("keydown", (e) => keys(e, "role"));
    const card = h(
      "div",
      { class: "canvas-card canvas-draft", "data-key": DRAFT_KEY, style: `left: ${at.x}px; top: ${at.y}px; width: ${CARD.w}px; height: ${CARD.h}px` },
      name,
      role,
      h("div", { class: "canvas-draft-hint" }, d.parent ? `Works for ${d.parent}` : "Enter to add · Esc to cancel")
    );
    queueMicrotask(() => {
      if (!card.contains(document.activeElement)) name.focus();
    });
    return card;
  }

  // ---- changes ------------------------------------------------------------------------------

  startDraft(parent: string | null, at: Point | null): void {
    this.draft = { parent, name: "", role: "", at };
    this.picked = null;
    this.draw();
  }

  private async createDraft(card: HTMLElement): Promise<void> {
    const d = this.draft;
    if (!d) return;
    const name = typedAgentName(d.name);
    const shake = () => {
      card.classList.remove("shake");
      void card.offsetWidth;
      card.classList.add("shake");
    };
    if (name === "") return shake();
    const slot = this.slots.get(DRAFT_KEY);
    const worn = this.model.graph.agents.map((a) => a.look ?? "").filter(Boolean);
    try {
      await this.saver.create(name, { role: d.role.trim(), parent: d.parent, look: freePet(worn) });
      if (d.parent) await this.saver.link(d.parent, name);
    } catch (e) {
      shake();
      this.hooks.toast(`Could not make an agent: ${errorText(e)}`, "error");
      return;
    }
    if (slot && (d.at || this.places.size > 0)) {
      this.places.set(name, slot);
      this.savePlaces();
    }
    this.draft = null;
    this.selected = name;
    await this.model.load();
  }

  private async connect(from: string, to: string): Promise<void> {
    try {
      await this.saver.link(from, to);
      this.fresh.add(lineKey(from, to));
      await this.model.load();
    } catch (e) {
      this.hooks.toast(errorText(e), "error");
    }
  }

  private async disconnect(): Promise<void> {
    const key = this.picked;
    if (!key) return;
    const [from, to] = key.split(">") as [string, string];
    this.picked = null;
    try {
      await this.saver.unlink(from, to);
      this.hooks.toast(`${from} no longer hands work to ${to}`);
      await this.model.load();
    } catch (e) {
      this.hooks.toast(errorText(e), "error");
      this.draw();
    }
  }

  private openCard(name: string): void {
    this.selected = name;
    this.draw();
    this.hooks.openAgent(name);
  }

  // Forgets the stored places and glides every card to its automatic slot.
  private tidyUp(): void {
    this.places.clear();
    this.savePlaces();
    const reduced = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    if (!reduced) {
      this.layer.classList.add("gliding");
      setTimeout(() => this.layer.classList.remove("gliding"), 320);
    }
    this.draw();
    this.fitNow();
  }

  // Every card's current slot is stored: nothing moves by itself after a drag.
  private freeze(): void {
    for (const [k, p] of this.slots) if (k !== DRAFT_KEY) this.places.set(k, p);
    this.savePlaces();
  }

  private startChain(from: string): void {
    this.chaining = from;
    this.view.classList.add("chaining");
    this.view.dataset.chaining = from;
  }

  private endChain(): void {
    this.chaining = null;
    this.view.classList.remove("chaining");
    delete this.view.dataset.chaining;
  }

  // The menu of a card (Open chat, Add helper) or of the canvas (New agent, Fit to screen,
  // Tidy up, the removed agents shown or hidden), at a point of the view; Escape closes it.
  private openMenu(key: string | null, at: Point): void {
    this.closeMenu();
    const agent = key ? this.model.agent(key) : undefined;
    const items: [string, () => void][] = [];
    if (agent) {
      items.push(["Open chat", () => this.openCard(agent.name)]);
      if (agent.state !== "terminated") {
        const slot = this.slots.get(agent.name);
        items.push(["Add helper", () => this.startDraft(agent.name, slot ? { x: slot.x, y: slot.y + CARD.h + 60 } : null)]);
      }
    } else {
      items.push(["New agent", () => this.startDraft(null, this.toCanvas(at))]);
      items.push(["Fit to screen", () => this.fitNow()]);
      if (this.places.size > 0) items.push(["Tidy up", () => this.tidyUp()]);
      const removed = this.model.graph.agents.filter((a) => a.state === "terminated").length;
      items.push([this.showRemoved ? "Hide removed" : `Show removed (${removed})`, () => {
        this.showRemoved = !this.showRemoved;
        this.draw();
      }]);
    }
    const menu = h(
      "ul",
      { class: "canvas-menu", role: "menu", style: `left: ${at.x}px; top: ${at.y}px` },
      items.map(([label, run]) =>
        h("li", { role: "none" }, h("button", { type: "button", role: "menuitem", onclick: () => {
          this.closeMenu();
          run();
        } }, label))
      )
    );
    menu.addEventListener("keydown", (e) => {
      const buttons = [...menu.querySelectorAll<HTMLButtonElement>("button")];
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        this.closeMenu();
        this.view.focus();
      } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        buttons[(at + (e.key === "ArrowDown" ? 1 : buttons.length - 1)) % buttons.length]?.focus();
      }
    });
    menu.addEventListener("pointerdown", (e) => e.stopPropagation());
    this.menu = menu;
    this.view.append(menu);
    menu.querySelector("button")?.focus();
  }

  private closeMenu(): void {
    this.menu?.remove();
    this.menu = null;
  }

  // ---- the view -----------------------------------------------------------------------------

  private fitNow(): void {
    if (this.slots.size === 0 || this.view.hidden) return;
    const box = bounds([...this.slots].map(([k, p]) => boxOf(k, p)));
    // The canvas grows with its cards (up to most of the window), so they are drawn at a size
    // that reads rather than shrunk into a fixed frame.
    const tall = Math.round(Math.min(window.innerHeight * 0.7, Math.max(CANVAS_HEIGHT, box.h * 0.9 + 120)));
    this.view.style.height = `${tall}px`;
    const rect = this.view.getBoundingClientRect();
    if (rect.width === 0) return;
    this.t = fit(box, rect.width, rect.height);
    this.moved = false;
    this.applyTransform();
    this.drawBar(this.model.graph.agents.filter((a) => a.state === "terminated").length);
  }

  private applyTransform(): void {
    this.layer.style.transform = `translate(${this.t.x}px, ${this.t.y}px) scale(${this.t.k})`;
  }

  private movedView(): void {
    if (!this.moved) {
      this.moved = true;
      this.drawBar(this.model.graph.agents.filter((a) => a.state === "terminated").length);
    }
    this.applyTransform();
  }

  private point(e: PointerEvent | WheelEvent | MouseEvent): Point {
    const rect = this.view.getBoundingClientRect();
    return { x: e.clientX - rect.left, y: e.clientY - rect.top };
  }

  private toCanvas(p: Point): Point {
    return { x: (p.x - this.t.x) / this.t.k, y: (p.y - this.t.y) / this.t.k };
  }

  // The agent card under a canvas point.
  private cardAt(p: Point): string | null {
    for (const [k, at] of this.slots) {
      if (k === YOU_KEY || k === DRAFT_KEY) continue;
      if (p.x >= at.x && p.x <= at.x + CARD.w && p.y >= at.y && p.y <= at.y + CARD.h) return k;
    }
    return null;
  }

  private canConnect(from: string, to: string | null): boolean {
    if (!to || to === from) return false;
    const target = this.model.agent(to);
    return !!target && target.state !== "terminated" && !mayHandWork(this.model.agent(from), to);
  }

  private listen(): void {
    const v = this.view;
    v.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      this.closeMenu();
      const target = e.target as HTMLElement;
      if (target.closest("input, button")) return;
      const card = target.closest<HTMLElement>(".canvas-card:not(.canvas-draft)");
      const key = card?.dataset.key ?? null;
      const p = this.point(e);
      if (key && target.classList.contains("canvas-card-dot")) this.drag = { kind: "connect", key, start: p, origin: this.toCanvas(p), moved: false };
      else if (key) this.drag = { kind: "card", key, start: p, origin: { ...this.slots.get(key)! }, moved: false };
      else {
        if (this.draft && this.draft.name.trim() === "") {
          this.draft = null;
          this.draw();
        }
        this.drag = { kind: "pan", key: "", start: p, origin: { x: this.t.x, y: this.t.y }, moved: false };
      }
      v.setPointerCapture(e.pointerId);
    });
    v.addEventListener("pointermove", (e) => {
      const d = this.drag;
      if (!d) return;
      const p = this.point(e);
      const dx = p.x - d.start.x;
      const dy = p.y - d.start.y;
      const far = Math.hypot(dx, dy);
      if (d.kind === "pan") {
        if (!d.moved && far < 3) return;
        d.moved = true;
        this.t = { ...this.t, x: d.origin.x + dx, y: d.origin.y + dy };
        this.movedView();
      } else if (d.kind === "card") {
        if (!d.moved && far < 4) return;
        d.moved = true;
        const at = { x: d.origin.x + dx / this.t.k, y: d.origin.y + dy / this.t.k };
        this.slots.set(d.key, at);
        const el = this.layer.querySelector<HTMLElement>(`.canvas-card[data-key="${CSS.escape(d.key)}"]`);
        if (el) {
          el.style.left = `${at.x}px`;
          el.style.top = `${at.y}px`;
        }
      } else {
        d.moved = true;
        d.to = this.toCanvas(p);
        this.drawConnecting(d);
      }
    });
    const end = (e: PointerEvent) => {
      const d = this.drag;
      this.drag = null;
      if (!d) return;
      this.layer.querySelector(".canvas-connecting")?.remove();
      for (const el of this.layer.querySelectorAll(".drop-ok, .drop-no")) el.classList.remove("drop-ok", "drop-no");
      if (e.type === "pointercancel") return this.draw();
      if (d.kind === "card" && !d.moved && this.chaining) {
        const from = this.chaining;
        if (!e.shiftKey) this.endChain();
        if (this.canConnect(from, d.key)) void this.connect(from, d.key);
      } else if (d.kind === "card") {
        if (d.moved) {
          this.freeze();
          this.draw();
        } else this.openCard(d.key);
      } else if (d.kind === "pan" && !d.moved && this.chaining) {
        this.endChain();
      } else if (d.kind === "pan" && !d.moved && this.picked) {
        this.picked = null;
        this.draw();
      } else if (d.kind === "connect" && d.to) {
        const over = this.cardAt(d.to);
        if (over && this.canConnect(d.key, over)) {
          if (e.shiftKey) this.startChain(d.key);
          void this.connect(d.key, over);
        } else if (!over && Math.hypot(d.to.x - d.origin.x, d.to.y - d.origin.y) > 24) this.startDraft(d.key, { x: d.to.x - CARD.w / 2, y: d.to.y - 14 });
      }
    };
    v.addEventListener("pointerup", end);
    v.addEventListener("pointercancel", end);
    v.addEventListener(
      "wheel",
      (e) => {
        e.preventDefault();
        if (e.ctrlKey || e.metaKey) this.t = zoom(this.t, e.deltaY, this.point(e));
        else this.t = { ...this.t, x: this.t.x - e.deltaX, y: this.t.y - e.deltaY };
        this.movedView();
      },
      { passive: false }
    );
    v.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      const card = (e.target as HTMLElement).closest<HTMLElement>(".canvas-card:not(.canvas-draft)");
      this.openMenu(card?.dataset.key ?? null, this.point(e));
    });
    v.addEventListener("dblclick", (e) => {
      if (!(e.target as HTMLElement).closest(".canvas-card")) this.fitNow();
    });
    v.addEventListener("keydown", (e) => {
      if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
        e.preventDefault();
        const card = (document.activeElement as HTMLElement | null)?.closest<HTMLElement>(".canvas-card:not(.canvas-draft)");
        const key = card?.dataset.key ?? null;
        const rect = card?.getBoundingClientRect();
        const view = this.view.getBoundingClientRect();
        this.openMenu(key, rect ? { x: rect.left - view.left + 16, y: rect.top - view.top + 16 } : { x: 16, y: 16 });
      } else if (this.picked && (e.key === "Backspace" || e.key === "Delete")) {
        e.preventDefault();
        void this.disconnect();
      } else if (e.key === "Escape" && (this.picked || this.drag || this.chaining)) {
        e.preventDefault();
        e.stopPropagation();
        this.endChain();
        this.picked = null;
        this.drag = null;
        this.layer.querySelector(".canvas-connecting")?.remove();
        this.draw();
      }
    });
  }

  // The line being drawn from a card's dot to the pointer, and whether the card under it takes it.
  private drawConnecting(d: Drag): void {
    this.layer.querySelector(".canvas-connecting")?.remove();
    const from = this.slots.get(d.key);
    if (!from || !d.to) return;
    const start = { x: from.x + CARD.w / 2, y: from.y + CARD.h };
    const path = svg("path", { class: "canvas-connecting", d: `M ${start.x} ${start.y} L ${d.to.x} ${d.to.y}` });
    this.lineLayer.append(path);
    const over = this.cardAt(d.to);
    for (const el of this.layer.querySelectorAll<HTMLElement>(".canvas-card")) {
      el.classList.toggle("drop-ok", el.dataset.key === over && this.canConnect(d.key, over));
      el.classList.toggle("drop-no", el.dataset.key === over && over !== d.key && !this.canConnect(d.key, over));
    }
  }
}
