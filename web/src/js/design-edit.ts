// The design editor's menus and arranging tools, beside the editor of design-studio.ts: the
// Insert menu (screen presets, text, shape, row, stack, components), the arranging of several
// selected objects (group, the six alignments, the two distributions), the Styles menu, the
// View menu, components (their projection, an instance's texts, Create, Edit and Detach
// component, Review changes), interaction links and "Test links", and the focus the editor
// reports. Every change goes through the session as one command.
import { h } from "./dom.js";
import { projectCall, errorText, type Location } from "./extension.js";
import { BUNDLED_FONTS, findResolved, type DesignDocument, type DesignNode, type Resolution, type ResolvedNode } from "./design-canvas.js";
import * as cmd from "./design-commands.js";
import { resource, type DesignAsset } from "./wire.js";
import { busyRetry, newDesignId } from "./design-jobs.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// The editing session as the tools use it (design-studio.ts's `DesignSession`): the design as
// acknowledged, whether a save is under way, and a change sent as one command.
export interface EditSession {
  readonly state: { readonly document: DesignDocument | null; readonly phase: string; readonly error: string };
  snapshot(): { busy: boolean };
  submit(operations: cmd.Operation[]): Promise<void>;
}

// What the editor lends its tools.
export interface EditorApi {
  readonly call: Call;
  readonly location: Location;
  readonly session: EditSession;
  selected(): string[];
  select(ids: string[]): void;
  say(text: string): void;
  usable(): boolean;
  button(id: string, label: string, act: () => Promise<void> | void, enabled?: boolean): HTMLButtonElement;
  zoom(): number;
  setZoom(zoom: number): void;
  fit(): void;
  theme(): "light" | "dark";
  toggleTheme(): void;
  camera(): { x: number; y: number };
  setCamera(x: number, y: number): void;
  redraw(): void;
  // Draws the inspector again on the new revision, the focus kept where it was.
  redrawInspector(): void;
  readonly element: HTMLElement;
}

const ID = /^[A-Za-z0-9_-]{1,128}$/;

// A menu button with its list: arrows move through the items, Escape closes it.
function menu(id: string, label: string, items: HTMLButtonElement[]): HTMLElement {
  const list = h("div", { class: "design-menu-list", id: `${id}-list`, role: "menu", "aria-label": label, hidden: true });
  const toggle = h("button", { type: "button", class: "design-tool design-menu-button", id, "aria-haspopup": "menu", "aria-expanded": "false" }, label);
  const show = (open: boolean) => {
    list.hidden = !open;
    toggle.setAttribute("aria-expanded", String(open));
  };
  for (const item of items) {
    item.setAttribute("role", "menuitem");
    item.classList.add("design-menu-item");
    list.append(item);
  }
  toggle.addEventListener("click", () => {
    show(list.hidden);
    if (!list.hidden) (list.querySelector("button:not([disabled])") as HTMLElement | null)?.focus();
  });
  list.addEventListener("keydown", (e) => {
    const all = [...list.querySelectorAll("button:not([disabled])")] as HTMLElement[];
    const at = all.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      all[(at + (e.key === "ArrowDown" ? 1 : all.length - 1)) % all.length]?.focus();
    } else if (e.key === "Escape") {
      e.stopPropagation();
      show(false);
      toggle.focus();
    }
  });
  list.addEventListener("click", () => show(false));
  return h("div", { class: "design-menu" }, toggle, list);
}

// Screens told apart by a count after the name when names repeat.
function screenNames(doc: DesignDocument): Map<string, string> {
  const screens = cmd.screensOf(doc);
  const count = new Map<string, number>();
  for (const s of screens) count.set(doc.nodes[s].name, (count.get(doc.nodes[s].name) ?? 0) + 1);
  const seen = new Map<string, number>();
  const out = new Map<string, string>();
  for (const s of screens) {
    const name = doc.nodes[s].name;
    if ((count.get(name) ?? 0) < 2) out.set(s, name);
    else {
      const n = (seen.get(name) ?? 0) + 1;
      seen.set(name, n);
      out.set(s, `${name} ${n}`);
    }
  }
  return out;
}

export class EditTools {
  // The viewport chosen per screen (Mobile 390 or Reduzuv 1440).
  private readonly viewports = new Map<string, number>();
  private projection: { revision: number; component: string | null; resolutions: Resolution[] } | null = null;
  private projecting = "";
  private projectionError = "";
  private editing: string | null = null;
  private testing: { screen: string; camera: { x: number; y: number }; zoom: number } | null = null;
  private style: { element: HTMLElement; changed: boolean } | null = null;
  private job = "";
  private lastFocus: Record<string, unknown> | null = null;
  private focusKey = "";

  // Where pasted HTML and SVG go (the markup import), when the editor has one.
  onMarkup: ((format: "html" | "svg", markup: string) => void) | null = null;
  // "Image" of the Insert menu: the picture's job (design-images.ts), set by the editor.
  onImage: (() => void) | null = null;

  constructor(private readonly api: EditorApi) {
    // Copy, cut and paste outside text fields: the selected object with everything in it.
    const outside = (e: Event) => !(e.target as HTMLElement).closest?.("input, textarea, [contenteditable], [role=dialog]");
    api.element.addEventListener("copy", (e) => outside(e) && this.copy(e as ClipboardEvent, false));
    api.element.addEventListener("cut", (e) => outside(e) && this.copy(e as ClipboardEvent, true));
    api.element.addEventListener("paste", (e) => outside(e) && this.paste(e as ClipboardEvent));
  }

  private copy(e: ClipboardEvent, cut: boolean): void {
    const doc = this.doc;
    const id = this.api.selected()[0];
    if (!doc || !id || !e.clipboardData) return;
    e.preventDefault();
    try {
      if (cut && !this.api.usable()) throw new Error("The design is no longer editable");
      const text = cmd.copyObjects(doc, id, this.api.location);
      e.clipboardData.setData(cmd.CLIPBOARD_TYPE, text);
      e.clipboardData.setData("text/plain", text);
      if (cut) {
        if (cmd.isComponentRoot(doc, id)) throw new Error("A component's root cannot be deleted");
        void this.api.session
          .submit([{ kind: "remove_node", id }])
          .then(() => !this.doc?.nodes[id] && this.api.select([]))
          .catch((err) => this.api.say(errorText(err)));
      }
    } catch (err) {
      this.api.say(errorText(err));
    }
  }

  private paste(e: ClipboardEvent): void {
    const doc = this.doc;
    if (!doc || !e.clipboardData) return;
    e.preventDefault();
    const objects = e.clipboardData.getData(cmd.CLIPBOARD_TYPE);
    const html = e.clipboardData.getData("text/html");
    const text = e.clipboardData.getData("text/plain");
    try {
      if (!this.api.usable() || this.busy()) throw new Error("The design is no longer editable");
      const parent = cmd.targetParent(doc, this.api.selected()[0] ?? null);
      const viewport = this.viewport(parent);
      let made: { id: string; operations: cmd.Operation[] };
      if (objects || text.startsWith('{"kind":"vok-design-objects"')) made = cmd.pasteObjects(doc, objects || text, parent, newDesignId, this.api.location, viewport);
      else if (html || text.trimStart().startsWith("<svg")) {
        if (!this.onMarkup) throw new Error("Paste HTML or SVG from the Insert menu");
        return this.onMarkup(html ? "html" : "svg", html || text);
      } else {
        if (text === "") return;
        const id = newDesignId();
        made = { id, operations: cmd.pasteText(doc, text, parent, id, viewport) };
      }
      void this.submit(made.operations, made.id).catch((err) => this.api.say(errorText(err)));
    } catch (err) {
      this.api.say(errorText(err));
    }
  }

  private get doc(): DesignDocument | null {
    return this.api.session.state.document;
  }

  // A job of these tools holds every other control while it runs.
  busy(): boolean {
    return this.style !== null || this.job !== "";
  }

  // The width a screen is drawn and edited at: the one chosen, else its fixed width.
  viewport(id: string | null | undefined): number | undefined {
    const doc = this.doc;
    if (!doc || !id) return undefined;
    const screen = cmd.screenOf(doc, id);
    if (!screen) return undefined;
    const chosen = this.viewports.get(screen);
    if (chosen !== undefined) return chosen;
    const w = doc.nodes[screen].geometry.width;
    return w.kind === "fixed" && typeof w.value === "number" ? Math.round(w.value) : undefined;
  }

  canvasOptions(): { rootId: string | null; viewportOf: (screen: string) => number | undefined; projection: Resolution[] | null } {
    const doc = this.doc;
    const root = this.testing?.screen ?? (this.editing && doc ? (cmd.componentsOf(doc)[this.editing]?.root_id ?? null) : null);
    // A projection that could not be read draws as one that lacks every instance.
    const failed = doc !== null && this.projectionError === `${doc.revision}:${this.editing}`;
    return { rootId: root, viewportOf: (s) => this.viewport(s), projection: this.projection?.resolutions ?? (failed ? [] : null) };
  }

  testingLinks(): boolean {
    return this.testing !== null;
  }

  private async submit(operations: cmd.Operation[], select?: string): Promise<void> {
    const before = this.doc?.revision ?? -1;
    await this.api.session.submit(operations);
    const doc = this.doc;
    if (select && doc && doc.revision > before && doc.nodes[select]) this.api.select([select]);
  }

  // The toolbar's menus.
  toolbar(): HTMLElement[] {
    const doc = this.doc;
    if (!doc) return [];
    const api = this.api;
    const usable = api.usable() && !this.busy();
    const selected = api.selected()[0] ?? null;
    const parent = cmd.targetParent(doc, selected);
    const items: HTMLButtonElement[] = [];
    // A picture and markup first, each opening its job's panel under the toolbar.
    const onImage = this.onImage;
    const onMarkup = this.onMarkup;
    if (onImage) items.push(api.button("design-menu-insert-image", "Image", () => onImage(), usable && parent !== null && !this.editing));
    if (onMarkup) {
      items.push(api.button("design-menu-paste-html", "Paste HTML", () => onMarkup("html", ""), usable && !this.editing));
      items.push(api.button("design-menu-paste-svg", "Paste SVG", () => onMarkup("svg", ""), usable && !this.editing));
    }
    for (const p of cmd.SCREEN_PRESETS) {
      const name = p.name === "Reduzuv" ? "Screen" : p.name;
      items.push(
        api.button(`design-insert-screen-${p.name.toLowerCase()}`, `${name} ${p.width} × ${p.height}`, async () => {
          const id = newDesignId();
          await this.submit(cmd.createScreen(doc, id, newDesignId(), p.name), id);
        }, usable && !this.editing)
      );
    }
    for (const [type, label] of [["text", "Text"], ["shape", "Shape"], ["row", "Row"], ["stack", "Stack"]] as const) {
      items.push(
        api.button(`design-menu-insert-${type}`, label, async () => {
          const id = newDesignId();
          await this.submit(cmd.createObject(doc, parent, id, type, { x: 40, y: 40 }, this.viewport(parent)), id);
        }, usable && parent !== null)
      );
    }
    for (const [cid, c] of Object.entries(cmd.componentsOf(doc))) {
      items.push(api.button(`design-edit-component-${cid}`, `Edit ${c.name}`, () => this.editComponent(cid), usable));
      items.push(
        api.button(`design-insert-component-${cid}`, `Insert ${c.name}`, async () => {
          const id = newDesignId();
          await this.submit(cmd.insertComponent(doc, parent, cid, id, this.viewport(parent)), id);
        }, usable && parent !== null && !this.editing)
      );
    }
    const out: HTMLElement[] = [menu("design-insert", "Insert", items)];
    const styles = [
      api.button("design-style-new-spacing", "New spacing", () => this.openStyle("spacing", null), usable),
      api.button("design-style-new-radius", "New radius", () => this.openStyle("radius", null), usable),
      api.button("design-style-new-text", "New text style", () => this.openStyle("text", null), usable),
      api.button("design-style-new-color", "New color", () => this.openStyle("color", null), usable),
      ...cmd.namedStyles(doc).map((id) => api.button(`design-style-edit-${id}`, `Edit ${id}`, () => this.openStyle(null, id), usable)),
    ];
    out.push(menu("design-styles", "Styles", styles));
    const screen = selected ? cmd.screenOf(doc, selected) : null;
    const view = [
      api.button("design-zoom-out", "Zoom out", () => api.setZoom(api.zoom() - 0.25), api.zoom() > 0.25),
      api.button("design-zoom-in", "Zoom in", () => api.setZoom(api.zoom() + 0.25), api.zoom() < 2),
      api.button("design-zoom-reset", "Zoom to 100%", () => api.setZoom(1)),
      api.button("design-view-fit", "Fit", () => api.fit(), cmd.screensOf(doc).length > 0),
      api.button("design-viewport-mobile", "Mobile · 390", () => this.setViewport(screen, 390), screen !== null),
      api.button("design-viewport-reduzuv", "Reduzuv · 1440", () => this.setViewport(screen, 1440), screen !== null),
      api.button("design-view-theme", `Theme: ${api.theme()}`, () => api.toggleTheme()),
    ];
    out.push(menu("design-view", "View", view));
    const review = this.reviewItems(doc, usable);
    if (review.length > 0) out.push(menu("design-review-changes", "Review changes", review));
    if (this.testing) out.push(api.button("design-test-edit", "Edit", () => this.stopTesting()));
    else out.push(api.button("design-test-links", "Test links", () => this.startTesting(), cmd.screensOf(doc).length > 0 && !this.editing));
    if (this.editing) out.push(api.button("design-component-done", "Back to screens", () => this.editComponent(null)));
    return out;
  }

  private setViewport(screen: string | null, width: number): void {
    if (!screen) return;
    this.viewports.set(screen, width);
    this.api.redraw();
  }

  // Editing a component: its root alone on the canvas, drawn from its own projection.
  private editComponent(id: string | null): void {
    this.editing = id;
    this.projection = null;
    this.api.select(id && this.doc ? [cmd.componentsOf(this.doc)[id].root_id] : []);
    this.api.redraw();
  }

  // The fixes "Review changes" offers from the projection: detached parts whose place is gone,
  // and overrides whose target is gone.
  private reviewItems(doc: DesignDocument, usable: boolean): HTMLButtonElement[] {
    const p = this.projection;
    if (!p || p.revision !== doc.revision) return [];
    const items: HTMLButtonElement[] = [];
    p.resolutions.forEach((r, ri) => {
      r.orphaned_detachments.forEach((d, i) => {
        const screen = cmd.screenOf(doc, d.owner_instance_id);
        const name = doc.nodes[d.root_id]?.name ?? d.root_id;
        items.push(
          this.api.button(`design-recover-${ri}-${i}`, `Recover ${name}`, async () => {
            if (screen === null) return;
            await this.submit([
              {
                kind: "recover_detachment",
                owner_instance_id: d.owner_instance_id,
                instance_chain: d.instance_chain,
                definition_node_id: d.definition_node_id,
                parent_id: screen,
                index: doc.nodes[screen].child_ids.length,
              },
            ]);
          }, usable && screen !== null)
        );
      });
      r.orphans.forEach((o, i) => {
        const value = o.value;
        const carrier = o.instance.definition_node_id;
        items.push(
          this.api.button(`design-unused-${ri}-${i}`, `Remove unused override ${value.definition_node_id}`, () =>
            this.submit(cmd.removeOverride(doc, carrier, value)), usable)
        );
      });
    });
    return items;
  }

  // After every drawing: the projection the design needs, and the focus it reports.
  afterDraw(): void {
    const doc = this.doc;
    if (!doc) return;
    void this.ensureProjection(doc);
    const ids = this.testing ? [this.testing.screen] : this.api.selected().filter((id) => doc.nodes[id]);
    const key = `${doc.revision}:${ids.join()}`;
    if (key !== this.focusKey) {
      this.focusKey = key;
      try {
        this.lastFocus = cmd.designFocus(doc, ids);
        this.report(this.lastFocus);
      } catch (e) {
        this.api.say(errorText(e));
      }
    }
  }

  focus(): Record<string, unknown> | null {
    return this.lastFocus;
  }

  // Tells the host what the person looks at, for the agents' next turn; the latest wins.
  private report(focus: Record<string, unknown>): void {
    const location = this.api.location;
    void resource(this.api.call, { location, kind: "project", id: location.project }, "focus", { focus }).catch((e: unknown) => {
      if (this.lastFocus === focus) this.api.say(errorText(e));
    });
  }

  private async ensureProjection(doc: DesignDocument): Promise<void> {
    const component = this.editing;
    const needs = component !== null || Object.values(doc.nodes).some((n) => n.kind.kind === "instance");
    if (!needs) return void (this.projection = null);
    const key = `${doc.revision}:${component}`;
    if (this.projection && this.projection.revision === doc.revision && this.projection.component === component) return;
    if (this.projecting === key || this.projectionError === key) return;
    this.projecting = key;
    this.api.say("Opening components…");
    try {
      // Arrives unchecked: its members are checked here.
      const answer = await busyRetry(() =>
        projectCall(this.api.call, this.api.location, "reduzuv.design_projection", {
          document_id: doc.document_id,
          revision: doc.revision,
          ...(component ? { component_id: component } : {}),
        })
      );
      if (answer?.document_id !== doc.document_id || answer.revision !== doc.revision || !Array.isArray(answer.resolutions) || answer.resolutions.some((r) => !r || typeof r !== "object" || !r.root))
        throw new Error("Component projection could not be verified");
      if (this.projecting !== key) return;
      this.projection = { revision: doc.revision, component, resolutions: answer.resolutions };
      this.projecting = "";
      this.api.redraw();
    } catch (e) {
      if (this.projecting !== key) return;
      this.projecting = "";
      this.projectionError = key;
      this.api.say(errorText(e));
    }
  }

  // The inspector's arranging of several objects; answers whether it drew the inspector.
  inspector(element: HTMLElement): boolean {
    const doc = this.doc;
    if (!doc) return false;
    if (this.testing) {
      this.drawLinks(element, doc);
      return true;
    }
    const ids = this.api.selected().filter((id) => doc.nodes[id]);
    if (ids.length < 2) return false;
    const api = this.api;
    const usable = api.usable() && !this.busy();
    const viewport = this.viewport(ids[0]);
    const arrange = (id: string, label: string, made: () => cmd.Operation[], enabled = true, select?: string) =>
      api.button(id, label, () => this.submit(made(), select), usable && enabled);
    const group = newDesignId();
    element.append(
      h("p", { class: "design-selected", id: "design-selected" }, `${ids.length} objects selected`),
      h(
        "div",
        { class: "design-actions", role: "group", "aria-label": "Arrange" },
        arrange("design-group", "Group", () => cmd.groupObjects(doc, ids, group, viewport), true, group),
        ...cmd.ALIGNMENTS.map((a) => arrange(`design-align-${a}`, `Align ${a}`, () => cmd.alignObjects(doc, ids, a, viewport))),
        ...(ids.length >= 3
          ? [
              arrange("design-distribute-horizontal", "Distribute horizontally", () => cmd.distributeObjects(doc, ids, "horizontal", viewport)),
              arrange("design-distribute-vertical", "Distribute vertically", () => cmd.distributeObjects(doc, ids, "vertical", viewport)),
            ]
          : [])
      )
    );
    return true;
  }

  // The object actions these tools add for one object: Duplicate, the component actions, its
  // link to a screen, and an instance's inner texts.
  inspectorFor(element: HTMLElement, id: string): void {
    const doc = this.doc;
    const node = doc?.nodes[id];
    if (!doc || !node) return;
    const api = this.api;
    const usable = api.usable() && !this.busy();
    const viewport = this.viewport(id);
    const actions = element.querySelector(".design-actions");
    const inScreen = cmd.screenOf(doc, id) !== null && node.kind.kind !== "screen";
    const buttons: HTMLButtonElement[] = [
      api.button("design-action-duplicate", "Duplicate", async () => {
        const made = cmd.duplicateObject(doc, id, newDesignId);
        await this.submit(made.operations, made.id);
      }, usable && !cmd.isComponentRoot(doc, id)),
    ];
    if (node.kind.kind === "instance") {
      const cid = node.kind.component_id;
      buttons.push(api.button("design-action-edit-component", "Edit component", () => this.editComponent(cid), usable && !!cmd.componentsOf(doc)[cid]));
      buttons.push(api.button("design-action-detach", "Detach component", () => this.detach(doc, id), usable && inScreen));
    } else if (inScreen) {
      const cid = newDesignId();
      const instance = newDesignId();
      buttons.push(api.button("design-action-create-component", "Create component", () => this.submit(cmd.createComponent(doc, id, cid, instance, viewport), instance), usable));
    }
    actions?.append(...buttons);
    if (node.kind.kind === "instance") {
      this.drawInstanceTexts(element, doc, id, usable, viewport);
      this.drawInstanceParts(element, doc, id, usable, viewport);
    }
    if (inScreen) this.drawLinkField(element, doc, id, usable);
    this.drawLookFields(element, doc, id, usable, viewport);
  }

  // Sends one field's change as one command on the revision it began on.
  private sendField(revision: number, made: () => cmd.Operation[] | Promise<cmd.Operation[]>): void {
    if (this.doc?.revision !== revision) return this.api.say("The design changed while this field was being edited. Copy the value before continuing.");
    if (this.api.session.snapshot().busy) return this.api.say("Wait for the current save to finish.");
    void (async () => {
      try {
        await this.submit(await made());
        if (this.api.session.state.phase === "saved") this.api.redrawInspector();
      } catch (e) {
        this.api.say(errorText(e));
      }
    })();
  }

  // Appearance, sizing, layout and typography, each field sent on its own.
  private drawLookFields(element: HTMLElement, doc: DesignDocument, id: string, usable: boolean, viewport?: number): void {
    const node = doc.nodes[id];
    const revision = doc.revision;
    const a = node.appearance;
    const number = (text: string) => (text.trim() === "" ? NaN : Number(text));
    const field = (key: string, label: string, value: string, made: (text: string) => cmd.Operation[] | Promise<cmd.Operation[]>) => {
      const input = h("input", { id: `design-field-${key}`, class: "design-field-input", value, "aria-label": label, disabled: !usable, spellcheck: "false" });
      input.dataset.drawn = value;
      input.addEventListener("change", () => this.sendField(revision, () => made(input.value)));
      return h("label", { class: `design-field design-field-${key}` }, h("span", null, label), input);
    };
    const choice = (key: string, label: string, value: string, options: [string, string][], made: (v: string) => cmd.Operation[]) => {
      const select = h("select", { id: `design-field-${key}`, "aria-label": label, disabled: !usable }, options.map(([v, t]) => h("option", { value: v }, t)));
      select.value = value;
      select.addEventListener("change", () => this.sendField(revision, () => made(select.value)));
      return h("label", { class: `design-field design-field-${key}` }, h("span", null, label), select);
    };
    const check = (key: string, label: string, value: boolean, made: (v: boolean) => cmd.Operation[]) => {
      const box = h("input", { type: "checkbox", id: `design-field-${key}`, "aria-label": label, checked: value, disabled: !usable });
      box.addEventListener("change", () => this.sendField(revision, () => made(box.checked)));
      return h("label", { class: `design-field design-check design-field-${key}` }, box, h("span", null, label));
    };
    const look = (property: string) => (text: string) => cmd.changeAppearance(doc, id, property, number(text), viewport);
    const hex = (property: string) => (text: string) => cmd.changeAppearance(doc, id, property, text, viewport);
    const stroke = a.stroke;
    const shadow = a.shadows[0];
    const seen = cmd.effective(node, viewport);
    const sizes: [string, string][] = [["fixed", "Fixed"], ["fill", "Fill"], ["hug", "Fit content"]];
    const fill = a.fill;
    const fillKind = fill?.kind ?? "none";
    const fills: [string, string][] = [["none", "None"], ["solid", "Solid"], ["linear_gradient", "Gradient"]];
    const fields: HTMLElement[] = [
      choice("width-kind", "Width", seen.width.kind, sizes, (v) => cmd.changeSizing(doc, id, "width", v as "fixed", viewport)),
      choice("height-kind", "Height", seen.height.kind, sizes, (v) => cmd.changeSizing(doc, id, "height", v as "fixed", viewport)),
      choice("fill-kind", "Fill", fillKind, fills, (v) => cmd.changeAppearance(doc, id, "fill_kind", v, viewport)),
      ...(fill?.kind === "solid" ? [field("fill-color", "Fill color", fill.color.value, hex("fill"))] : []),
      ...(fill?.kind === "linear_gradient"
        ? [
            field("gradient-start", "Gradient start", fill.stops[0]?.color.value ?? "", hex("gradient_start")),
            field("gradient-end", "Gradient end", fill.stops[fill.stops.length - 1]?.color.value ?? "", hex("gradient_end")),
            field("gradient-angle", "Gradient angle", String(fill.angle), look("gradient_angle")),
          ]
        : []),
      field("radius", "Radius", String(a.radius ?? 0), look("radius")),
      field("opacity", "Opacity %", String(Math.round(a.opacity * 100)), look("opacity")),
      field("stroke-width", "Border", String(stroke?.width ?? 0), look("stroke_width")),
      field("stroke-color", "Border color", stroke?.color.value ?? "", hex("stroke_color")),
      check("clip", "Clip content", a.clip === true, (v) => cmd.changeAppearance(doc, id, "clip", v, viewport)),
      check("shadow", "Shadow", !!shadow, (v) => cmd.changeAppearance(doc, id, "shadow_enabled", v, viewport)),
    ];
    if (shadow) {
      fields.push(
        field("shadow-x", "Shadow X", String(shadow.x), look("shadow_x")),
        field("shadow-y", "Shadow Y", String(shadow.y), look("shadow_y")),
        field("shadow-blur", "Blur", String(shadow.blur), look("shadow_blur")),
        field("shadow-spread", "Spread", String(shadow.spread), look("shadow_spread")),
        field("shadow-color", "Shadow color", shadow.color.value, hex("shadow_color"))
      );
    }
    const colours = cmd.namedStyles(doc).filter((sid) => {
      try {
        cmd.bindColorStyle(doc, id, "fill", sid, viewport);
        return true;
      } catch {
        return false;
      }
    });
    const bound: Record<string, string> = { ...node.scalar_styles };
    const scalar = (slot: string, key: string, label: string) => {
      const named = cmd.scalarStyles(doc, slot);
      if (named.length === 0) return null;
      return choice(key, label, bound[slot] ?? "", [["", "None"], ...named.map((n): [string, string] => [n, n])], (v) => cmd.bindScalarStyle(doc, id, slot, v, viewport));
    };
    const radiusStyle = scalar("radius", "radius-style", "Radius style");
    if (radiusStyle) fields.push(radiusStyle);
    if (colours.length > 0) {
      const bound = (fill?.kind === "solid" && fill.color.kind === "style" && fill.color.value) || "";
      fields.push(choice("fill-style", "Fill style", bound, [["", "None"], ...colours.map((c): [string, string] => [c, c])], (v) => (v ? cmd.bindColorStyle(doc, id, "fill", v, viewport) : [])));
    }
    if (node.kind.kind === "screen" || node.kind.kind === "container") {
      const layout = seen.layout;
      const lay = (property: string) => (text: string) => cmd.changeLayout(doc, id, property, number(text), viewport);
      fields.push(
        choice("layout", "Layout", layout.kind, [["free", "Free"], ["row", "Row"], ["stack", "Stack"]], (v) => cmd.changeLayout(doc, id, "kind", v, viewport))
      );
      if (layout.kind !== "free") {
        const pad = layout.padding;
        fields.push(
          field("gap", "Gap", String(layout.gap), lay("gap")),
          ...(["top", "right", "bottom", "left"] as const).map((side) => field(`padding-${side}`, `Padding ${side}`, String(pad[side]), lay(`padding_${side}`))),
          choice("align", "Align", layout.align, [["start", "Start"], ["center", "Center"], ["end", "End"], ["stretch", "Stretch"]], (v) => cmd.changeLayout(doc, id, "align", v, viewport))
        );
        if (layout.kind === "row") fields.push(check("wrap", "Wrap", layout.wrap === true, (v) => cmd.changeLayout(doc, id, "wrap", v, viewport)));
        const gapStyle = scalar("gap", "gap-style", "Gap style");
        if (gapStyle) fields.push(gapStyle);
        for (const side of ["top", "right", "bottom", "left"]) {
          const padStyle = scalar(`padding_${side}`, `padding-${side}-style`, `Padding ${side} style`);
          if (padStyle) fields.push(padStyle);
        }
      }
    }
    if (node.kind.kind === "text") {
      const type = cmd.textStyleOf(doc, node) ?? { size: 16, weight: 400, line_height: 1.5, digest: null };
      // Text without a font takes Inter first.
      const typo = (key: "size" | "weight" | "line_height") => async (text: string) => {
        const font = cmd.textStyleOf(doc, node) ? null : { family: "Inter", ...(await this.font("Inter")) };
        return cmd.changeTypography(doc, id, { [key]: number(text) }, font as never, viewport);
      };
      fields.push(
        field("font-size", "Font size", String(type.size), typo("size")),
        field("font-weight", "Weight", String(type.weight), typo("weight")),
        field("line-height", "Line height", String(type.line_height), typo("line_height"))
      );
    }
    element.append(h("div", { class: "design-fields design-look", role: "group", "aria-label": "Appearance and layout" }, fields));
    if (node.kind.kind === "screen" || node.kind.kind === "container") {
      element.querySelector(".design-actions")?.append(
        this.api.button("design-action-responsive", "Add responsive layout", () => this.submit(cmd.addResponsiveLayout(doc, id, viewport)), usable)
      );
    }
  }

  private async detach(doc: DesignDocument, id: string): Promise<void> {
    const screen = cmd.screenOf(doc, id);
    // Arrives unchecked: its members are checked here, its operations by the host's command.
    const answer = await busyRetry(() =>
      projectCall(this.api.call, this.api.location, "reduzuv.design_prepare_detach", { document_id: doc.document_id, revision: doc.revision, screen_id: screen, instance_id: id })
    );
    if (answer?.document_id !== doc.document_id || answer.revision !== doc.revision || answer.instance_id !== id || !Array.isArray(answer.operations) || answer.operations.length === 0)
      throw new Error("Detach plan could not be verified");
    await this.submit(answer.operations);
  }

  // An instance's inner texts (up to 50), each edited as an override.
  private drawInstanceTexts(element: HTMLElement, doc: DesignDocument, id: string, usable: boolean, viewport?: number): void {
    const p = this.projection;
    if (!p || p.revision !== doc.revision) return;
    let resolved: ResolvedNode | null = null;
    for (const r of p.resolutions) resolved ??= findResolved(r.root, id);
    if (!resolved) return;
    const texts: ResolvedNode[] = [];
    const walk = (r: ResolvedNode, depth: number) => {
      if (texts.length >= 50 || depth > 130) return;
      if (r.node.kind.kind === "text" && r.address.instance_chain.length > 0) texts.push(r);
      for (const c of r.children ?? []) walk(c, depth + 1);
    };
    walk(resolved, 0);
    if (texts.length === 0) return;
    const revision = doc.revision;
    const list = h("div", { class: "design-fields design-overrides", role: "group", "aria-label": "Component texts" });
    texts.forEach((t, i) => {
      const input = h("input", { id: `design-override-${i}`, class: "design-field-input", value: t.node.kind.kind === "text" ? t.node.kind.text : "", "aria-label": t.node.name, disabled: !usable, spellcheck: "false" });
      input.dataset.drawn = input.value;
      const address = { instance_chain: t.address.instance_chain.slice(1), definition_node_id: t.address.definition_node_id };
      input.addEventListener("change", () => this.sendField(revision, () => cmd.changeInstanceText(doc, id, address, input.value, viewport)));
      list.append(h("label", { class: "design-field" }, h("span", null, t.node.name), input));
    });
    element.append(list);
  }

  // An instance's inner parts (up to 50), each hidden or shown as a visibility override.
  private drawInstanceParts(element: HTMLElement, doc: DesignDocument, id: string, usable: boolean, viewport?: number): void {
    const p = this.projection;
    if (!p || p.revision !== doc.revision) return;
    let resolved: ResolvedNode | null = null;
    for (const r of p.resolutions) resolved ??= findResolved(r.root, id);
    const root = resolved?.children?.[0];
    if (!root) return;
    const parts: ResolvedNode[] = [];
    const walk = (r: ResolvedNode, depth: number) => {
      if (parts.length >= 50 || depth > 130) return;
      if (r !== root && r.address.instance_chain.length > 0) parts.push(r);
      for (const c of r.children ?? []) walk(c, depth + 1);
    };
    walk(root, 0);
    if (parts.length === 0) return;
    const list = h("div", { class: "design-parts", role: "group", "aria-label": "Component parts" });
    parts.forEach((part, i) => {
      const shown = part.node.visible !== false;
      const address = { instance_chain: part.address.instance_chain.slice(1), definition_node_id: part.address.definition_node_id };
      const toggle = this.api.button(
        `design-part-${i}`,
        shown ? "Hide" : "Show",
        () => this.submit(cmd.changeInstanceVisibility(doc, id, address, !shown, viewport)),
        usable
      );
      toggle.setAttribute("aria-label", `${shown ? "Hide" : "Show"} ${part.node.name}`);
      list.append(h("div", { class: "design-part" }, h("span", { class: shown ? "" : "design-part-hidden" }, part.node.name), toggle));
    });
    element.append(list);
  }

  // The object's link to a screen ("None" takes it away).
  private drawLinkField(element: HTMLElement, doc: DesignDocument, id: string, usable: boolean): void {
    const names = screenNames(doc);
    const current = cmd.linksOf(doc).find((l) => l.source_id === id)?.destination_screen_id ?? "";
    const select = h(
      "select",
      { id: "design-link", "aria-label": "Link to screen", disabled: !usable },
      h("option", { value: "" }, "None"),
      [...names].map(([sid, name]) => h("option", { value: sid }, name))
    );
    select.value = current;
    const revision = doc.revision;
    select.addEventListener("change", () => this.sendField(revision, () => cmd.changeLink(doc, id, select.value)));
    element.append(h("label", { class: "design-field design-field-link" }, h("span", null, "Link to"), select));
  }

  // "Test links": the selected object's screen alone; a click on a linked object goes to its
  // destination; "Edit" goes back to the camera and zoom from before.
  private startTesting(): void {
    const doc = this.doc;
    if (!doc) return;
    const screen = cmd.screenOf(doc, this.api.selected()[0] ?? null) ?? cmd.screensOf(doc)[0];
    if (!screen) return;
    this.testing = { screen, camera: this.api.camera(), zoom: this.api.zoom() };
    this.api.setCamera(0, 0);
    this.api.select([]);
  }

  private stopTesting(): void {
    const t = this.testing;
    if (!t) return;
    this.testing = null;
    this.api.setZoom(t.zoom);
    this.api.setCamera(t.camera.x, t.camera.y);
  }

  // A click while testing links: the link of the object or of the nearest object around it.
  followLink(id: string | null): void {
    const doc = this.doc;
    if (!doc || !this.testing) return;
    const links = cmd.linksOf(doc);
    for (let at = id, i = 0; at && i < 130; i++) {
      const link = links.find((l) => l.source_id === at);
      if (link && doc.nodes[link.destination_screen_id]) {
        this.testing.screen = link.destination_screen_id;
        this.api.redraw();
        return;
      }
      at = doc.nodes[at]?.parent_id ?? null;
    }
  }

  private drawLinks(element: HTMLElement, doc: DesignDocument): void {
    const screen = this.testing!.screen;
    const names = screenNames(doc);
    const visible = (id: string) => {
      for (let at: string | null = id, i = 0; at && i < 130; i++) {
        const n: DesignNode | undefined = doc.nodes[at];
        if (!n || !cmd.visibleAt(n, this.viewport(screen))) return false;
        at = n.parent_id ?? null;
      }
      return true;
    };
    const links = cmd.linksOf(doc).filter((l) => cmd.screenOf(doc, l.source_id) === screen && visible(l.source_id));
    element.append(
      h("p", { class: "design-selected", id: "design-selected" }, `Testing ${names.get(screen) ?? ""}`),
      links.length === 0
        ? h("p", { class: "design-hint" }, "No links on this screen.")
        : h(
            "ul",
            { class: "design-links", id: "design-links" },
            links.map((l) => h("li", null, `${doc.nodes[l.source_id].name} → ${names.get(l.destination_screen_id) ?? ""}`))
          )
    );
  }

  // The Styles menu's editor of one style: a new one of a kind, or an existing one by id.
  private openStyle(kind: cmd.StyleKind | null, existing: string | null): void {
    const doc = this.doc;
    if (!doc || this.style) return;
    const given = existing ? cmd.stylesOf(doc)[existing] : null;
    const k = (given?.kind ?? kind) as cmd.StyleKind;
    if (!["spacing", "radius", "text", "color"].includes(k)) return this.api.say("This style cannot be edited here");
    const revision = doc.revision;
    const message = h("p", { class: "design-color-message", id: "design-style-message", role: "alert" });
    const input = (id: string, label: string, value: string, attrs: Record<string, string> = {}) => {
      const el = h("input", { id, value, "aria-label": label, spellcheck: "false", ...attrs });
      return { el, row: h("label", { class: "design-field" }, h("span", null, label), el) };
    };
    const name = input("design-style-name", "Name", existing ?? "", existing ? { readonly: "" } : {});
    const rows: HTMLElement[] = [name.row];
    let read: () => { style: cmd.Style; family?: string };
    if (k === "spacing" || k === "radius") {
      const v = input("design-style-value", "Value", String(given && "value" in given ? given.value : cmd.STYLE_DEFAULTS[k].value), { type: "number" });
      rows.push(v.row);
      read = () => ({ style: { kind: k, value: v.el.value.trim() === "" ? NaN : Number(v.el.value) } });
    } else if (k === "text") {
      const t = given?.kind === "text" ? given : null;
      const digest = t ? doc.assets[t.font_asset_id]?.digest : undefined;
      const family = h("select", { id: "design-style-family", "aria-label": "Font" }, BUNDLED_FONTS.map((f) => h("option", { value: f.family }, f.family)));
      family.value = BUNDLED_FONTS.find((f) => f.sha256 === digest)?.family ?? "Inter";
      const size = input("design-style-size", "Size", String(t?.size ?? cmd.STYLE_DEFAULTS.text.size), { type: "number" });
      const weight = input("design-style-weight", "Weight", String(t?.weight ?? cmd.STYLE_DEFAULTS.text.weight), { type: "number" });
      const line = input("design-style-line", "Line height", String(t?.line_height ?? cmd.STYLE_DEFAULTS.text.line_height), { type: "number", step: "0.1" });
      rows.push(h("label", { class: "design-field" }, h("span", null, "Font"), family), size.row, weight.row, line.row);
      const num = (el: HTMLInputElement) => (el.value.trim() === "" ? NaN : Number(el.value));
      read = () => ({ style: { kind: "text", font_asset_id: "", size: num(size.el), weight: num(weight.el), line_height: num(line.el) }, family: family.value });
    } else {
      const c = given?.kind === "color" ? given : null;
      const light = input("design-style-light", "Light", c?.light ?? cmd.STYLE_DEFAULTS.color.light);
      const dark = input("design-style-dark", "Dark", c?.dark ?? "");
      rows.push(light.row, dark.row);
      read = () => ({ style: { kind: "color", light: light.el.value.trim(), dark: dark.el.value.trim() === "" ? null : dark.el.value.trim() } });
    }
    const close = () => {
      this.style?.element.remove();
      this.style = null;
      this.api.redraw();
    };
    const save = async () => {
      const current = this.doc;
      if (!current || current.revision !== revision) return void (message.textContent = "The design changed. Close this style and reopen it.");
      const id = name.el.value.trim();
      const { style, family } = read();
      const ops: cmd.Operation[] = [];
      try {
        if (style.kind === "text") {
          // Checked before the font is fetched, then again with it.
          cmd.setStyle(current, id, { ...style, font_asset_id: "font" }, !existing, family);
          const font = await this.font(family!);
          if (!current.assets[font.asset_id]) ops.push({ kind: "set_asset", id: font.asset_id, asset: font.asset });
          style.font_asset_id = font.asset_id;
        }
        ops.push(cmd.setStyle(current, id, style, !existing, family));
      } catch (e) {
        message.textContent = errorText(e);
        return;
      }
      const element = this.style!.element;
      this.style = null;
      try {
        await this.api.session.submit(ops);
        if (this.api.session.state.phase !== "saved") throw new Error(this.api.session.state.error);
        element.remove();
        this.api.redraw();
      } catch (e) {
        this.style = { element, changed: true };
        message.textContent = `The style could not be saved: ${errorText(e)}`;
      }
    };
    const title = existing ? `Edit ${existing}` : { spacing: "New spacing", radius: "New radius", text: "New text style", color: "New color" }[k];
    const dialog = h(
      "div",
      {
        class: "design-paint design-style",
        id: "design-style",
        role: "dialog",
        "aria-modal": "true",
        "aria-label": title,
        onkeydown: (ev: Event) => {
          const e = ev as KeyboardEvent;
          if (e.key === "Escape") (e.stopPropagation(), close());
          if (e.key === "Enter" && (e.target as HTMLElement).tagName === "INPUT") void save();
        },
        oninput: () => this.style && (this.style.changed = true),
      },
      h("h4", null, title),
      rows,
      message,
      h(
        "div",
        { class: "design-paint-actions" },
        h("button", { type: "button", id: "design-style-save", class: "primary", onclick: () => void save() }, "Save"),
        h("button", { type: "button", id: "design-style-cancel", onclick: close }, "Cancel")
      )
    );
    this.style = { element: dialog, changed: false };
    this.api.element.append(dialog);
    this.api.redraw();
    (existing ? (rows[1]?.querySelector("input, select") as HTMLElement | null) : name.el)?.focus();
  }

  // A built-in font installed into the project ("reduzuv.design_font").
  private async font(family: string): Promise<{ asset_id: string; asset: DesignAsset }> {
    this.job = "font";
    try {
      // Arrives unchecked: its members are checked here, the asset's where it is used.
      const answer = await busyRetry(() => projectCall(this.api.call, this.api.location, "reduzuv.design_font", { family }));
      if (answer?.family !== family || typeof answer.asset_id !== "string" || !ID.test(answer.asset_id) || !answer.asset || typeof answer.asset !== "object")
        throw new Error("Font could not be verified");
      return { asset_id: answer.asset_id, asset: answer.asset };
    } finally {
      this.job = "";
    }
  }

  // Why the editor may not close now, or nothing.
  beforeClose(): string | null {
    if (this.style?.changed) return "Save or cancel the style before closing";
    if (this.job === "font") return "Wait for the font change to finish";
    if (this.job) return "Wait for the edit to finish";
    return null;
  }

  dispose(): void {
    this.style?.element.remove();
    this.style = null;
  }
}

