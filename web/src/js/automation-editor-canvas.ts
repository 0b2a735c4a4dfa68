// An automation's steps on its canvas, in its view: each step a box where its layout puts it
// (a column, top to bottom, for a step never moved), moved with the arrow keys (Shift: by a
// larger stride) or by dragging it. A move is saved soon after ("automation_layout") with the
// layout version the view read; when another window moved the steps meanwhile the runtime
// refuses it ("the canvas changed; reload before moving its steps"), the refusal is shown and
// the view reads the layout again.
import { h } from "./dom.js";
import type { AutomationEntry, KindCall } from "./wire.js";

type Op = KindCall;

// A step's place on the canvas and the canvas's places by step, as the host keeps them.
export type { Layout, Position } from "./wire.js";
import type { Layout, Position } from "./wire.js";

const STEP = 10;
const STRIDE = 50;
const LIMIT = 100_000;
const SAVE_DELAY_MS = 300;

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const clamp = (v: number) => Math.max(-LIMIT, Math.min(LIMIT, Math.round(v)));

export class StepCanvas {
  private automation: string | null = null;
  // The layout as last read or saved, and the positions as the person has moved them.
  private base: Layout = { version: 0, positions: {} };
  private moved: Record<string, Position> | null = null;
  private timer = 0;
  private saving = false;
  private said: string | null = null;

  constructor(
    private readonly op: Op,
    // Reads the automation again (its layout included) and draws the view.
    private readonly reload: () => Promise<void>
  ) {}

  // The layout the view read for `automation`: it replaces what is shown, unless this
  // window's moves of the same version wait to be saved.
  read(automation: string, layout: Layout): void {
    if (automation !== this.automation) {
      this.automation = automation;
      this.moved = null;
      this.said = null;
      clearTimeout(this.timer);
    }
    const other = layout.version !== this.base.version;
    if (this.moved === null || other) {
      this.base = { version: layout.version, positions: { ...layout.positions } };
      this.moved = null;
    }
  }

  private positions(entry: AutomationEntry): Record<string, Position> {
    const shown = this.moved ?? this.base.positions;
    const out: Record<string, Position> = {};
    entry.revision.draft.steps.forEach((s, i) => (out[s.id] = shown[s.id] ?? { x: 12, y: 12 + i * 48 }));
    return out;
  }

  private move(entry: AutomationEntry, step: string, dx: number, dy: number, box: HTMLElement): void {
    const all = this.positions(entry);
    all[step] = { x: clamp(all[step].x + dx), y: clamp(all[step].y + dy) };
    this.moved = all;
    box.style.left = `${all[step].x}px`;
    box.style.top = `${all[step].y}px`;
    box.dataset.x = String(all[step].x);
    box.dataset.y = String(all[step].y);
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => void this.save(entry.definition.id), SAVE_DELAY_MS);
  }

  private async save(automation: string): Promise<void> {
    if (this.saving || this.moved === null || automation !== this.automation) return;
    const positions = this.moved;
    this.saving = true;
    try {
      const stored = await this.op("automation_layout", { automation, expected: this.base.version, layout: { version: this.base.version, positions } });
      if (automation !== this.automation) return;
      this.base = { version: stored.version, positions: { ...stored.positions } };
      if (this.moved === positions) this.moved = null;
      this.said = null;
    } catch (e) {
      // Moved elsewhere meanwhile (or refused): the layout as stored is shown again.
      this.said = errorText(e);
      this.moved = null;
      this.base = { version: -1, positions: {} };
    } finally {
      this.saving = false;
    }
    if (this.moved !== null) this.timer = window.setTimeout(() => void this.save(automation), SAVE_DELAY_MS);
    else await this.reload();
  }

  draw(entry: AutomationEntry): HTMLElement {
    const positions = this.positions(entry);
    const boxes = entry.revision.draft.steps.map((s) => {
      const p = positions[s.id];
      const box = h(
        "button",
        { type: "button", class: `canvas-step kind-${s.action.kind}`, "data-key": `canvas:${s.id}`, "data-step": s.id, "data-x": p.x, "data-y": p.y, "aria-label": `${s.name}: arrow keys move it` },
        s.name
      );
      box.style.left = `${p.x}px`;
      box.style.top = `${p.y}px`;
      box.addEventListener("keydown", (e) => {
        const by = e.shiftKey ? STRIDE : STEP;
        const d = ({ ArrowLeft: [-by, 0], ArrowRight: [by, 0], ArrowUp: [0, -by], ArrowDown: [0, by] } as Record<string, [number, number]>)[e.key];
        if (!d) return;
        e.preventDefault();
        this.move(entry, s.id, d[0], d[1], box);
      });
      box.addEventListener("pointerdown", (e) => {
        if (e.button !== 0) return;
        let last = { x: e.clientX, y: e.clientY };
        box.setPointerCapture(e.pointerId);
        const onMove = (m: PointerEvent) => {
          const dx = m.clientX - last.x;
          const dy = m.clientY - last.y;
          if (dx === 0 && dy === 0) return;
          last = { x: m.clientX, y: m.clientY };
          this.move(entry, s.id, dx, dy, box);
        };
        box.addEventListener("pointermove", onMove);
        box.addEventListener("pointerup", () => box.removeEventListener("pointermove", onMove), { once: true });
      });
      return box;
    });
    return h(
      "section",
      { class: "automation-canvas-section", "aria-label": "Canvas" },
      h("div", { class: "automation-canvas", "data-version": this.base.version }, boxes),
      this.said ? h("p", { class: "canvas-said automation-said tone-error", role: "alert" }, this.said) : null
    );
  }
}
