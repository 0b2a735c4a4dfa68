// Building the page's elements. Every text goes in as a text node, never as markup: the
// page never assigns innerHTML from anything that came from the runtime or the model (the
// one place that turns text into markup is md.ts, behind its sanitizer).

type Child = Node | string | number | null | undefined | false;
type Attrs = Record<string, string | number | boolean | null | undefined | EventListener>;

// h("button", {class: "x", onclick: fn, "aria-label": "Stop"}, "Stop")
export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs | null = null,
  ...children: (Child | Child[])[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [name, value] of Object.entries(attrs)) {
      if (value === null || value === undefined || value === false) continue;
      if (typeof value === "function") {
        el.addEventListener(name.replace(/^on/, ""), value);
      } else if (value === true) {
        el.setAttribute(name, "");
      } else {
        el.setAttribute(name, String(value));
      }
    }
  }
  append(el, children);
  return el;
}

export function append(el: Node, children: (Child | Child[])[]): void {
  for (const child of children) {
    if (Array.isArray(child)) append(el, child);
    else if (child === null || child === undefined || child === false) continue;
    else if (child instanceof Node) el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }
}

export function clear(el: Element): void {
  while (el.firstChild) el.removeChild(el.firstChild);
}

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`the page has no #${id}`);
  return el as T;
}

// Icons drawn as SVG elements (no markup strings).
const SVG = "http://www.w3.org/2000/svg";
const PATHS: Record<string, string[]> = {
  plus: ["M12 5v14", "M5 12h14"],
  send: ["M5 12h14", "M13 6l6 6-6 6"],
  stop: ["M7 7h10v10H7z"],
  mic: ["M12 4a3 3 0 0 1 3 3v5a3 3 0 0 1-6 0V7a3 3 0 0 1 3-3z", "M6 11a6 6 0 0 0 12 0", "M12 17v3"],
  pencil: ["M4 20h4L19 9l-4-4L4 16v4z", "M14 6l4 4"],
  trace: ["M4 6h16", "M4 12h10", "M4 18h6"],
  context: ["M4 5h16v14H4z", "M4 10h16", "M10 10v9"],
  close: ["M6 6l12 12", "M18 6L6 18"],
  chat: ["M5 5h14v10H9l-4 4V5z"],
  menu: ["M4 7h16", "M4 12h16", "M4 17h16"],
  processes: ["M3 12h4l2-6 4 12 2-6h6"],
  files: ["M6 3h8l4 4v14H6z", "M14 3v4h4", "M9 12h6", "M9 16h6"],
  agents: ["M9 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6z", "M3 19c0-3 3-5 6-5s6 2 6 5", "M16 5a3 3 0 0 1 0 6", "M18 14c2 .6 3 2.3 3 5"],
  board: ["M4 5h16v14H4z", "M9.5 5v14", "M14.5 5v14"],
  calendar: ["M4 6h16v14H4z", "M4 10h16", "M8 3v5", "M16 3v5"],
  waiting: ["M12 7v5l3 2", "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z"],
  terminal: ["M4 5h16v14H4z", "M7 9l3 3-3 3", "M12 16h5"],
  grid: ["M4 4h6v6H4z", "M14 4h6v6h-6z", "M4 14h6v6H4z", "M14 14h6v6h-6z"],
  groups: ["M4 5h11v8H8l-4 3V5z", "M18 9h2v10l-3-2.5h-6V16"],
  automations: ["M13 3L5 13h6l-1 8 8-10h-6l1-8z"],
  plugins: ["M9 3v5", "M15 3v5", "M6 8h12v4a6 6 0 0 1-12 0V8z", "M12 18v3"],
  skills: ["M12 3l2.6 5.4 5.9.8-4.3 4.1 1 5.9L12 16.4 6.8 19.2l1-5.9-4.3-4.1 5.9-.8L12 3z"],
  changes: ["M6 3v12", "M6 21a2 2 0 1 0 0-4 2 2 0 0 0 0 4z", "M18 9a2 2 0 1 0 0-4 2 2 0 0 0 0 4z", "M18 9c0 5-6 4-12 8"],
  setup: ["M12 3v12", "M7 10l5 5 5-5", "M4 20h16"],
  account: ["M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8z", "M4 21a8 8 0 0 1 16 0"],
  grants: ["M12 3l7 3v6c0 4-3 7-7 9-4-2-7-5-7-9V6l7-3z", "M9 12l2 2 4-4"],
  settings: ["M4 7h10", "M18 7h2", "M16 5v4", "M4 17h4", "M12 17h8", "M10 15v4"],
  copy: ["M9 9h11v11H9z", "M5 15H4V4h11v1"],
  chevron: ["M7 10l5 5 5-5"],
  computers: ["M3 5h18v11H3z", "M8 20h8", "M12 16v4"],
  check: ["M5 12l5 5 9-10"],
  studio: ["M4 4h16v16H4z", "M4 9h16", "M9 9v11"],
  browser: ["M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z", "M3 12h18", "M12 3c2.5 2.7 3.5 5.7 3.5 9s-1 6.3-3.5 9", "M12 3c-2.5 2.7-3.5 5.7-3.5 9s1 6.3 3.5 9"],
};

export function icon(name: string, label?: string): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", `icon icon-${name}`);
  if (label) {
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", label);
  } else {
    svg.setAttribute("aria-hidden", "true");
  }
  for (const d of PATHS[name] ?? []) {
    const path = document.createElementNS(SVG, "path");
    path.setAttribute("d", d);
    svg.appendChild(path);
  }
  return svg;
}

// A short message at the bottom of the window that goes away by itself.
export function toast(text: string, tone: "normal" | "error" = "normal"): void {
  let host = document.getElementById("toasts");
  if (!host) {
    host = h("div", { id: "toasts", role: "status", "aria-live": "polite" });
    document.body.appendChild(host);
  }
  const item = h("div", { class: `toast toast-${tone}` }, text);
  host.appendChild(item);
  setTimeout(() => item.remove(), tone === "error" ? 6000 : 3500);
}

// What a control is within a view that draws itself anew: the item it belongs to (its
// nearest data-key or data-id) and the control itself (its tag, decision, classes and name).
function controlKey(el: HTMLElement): string {
  const holder = el.closest<HTMLElement>("[data-key],[data-id]");
  const where = holder ? (holder.dataset.key ?? holder.dataset.id ?? "") : "";
  return [where, el.tagName, el.dataset.decision ?? "", el.className, el.getAttribute("name") ?? ""].join("\u0000");
}

// A field the person types text in.
function textField(el: Element | null): el is HTMLInputElement | HTMLTextAreaElement {
  return el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && /^(text|search|url|email|tel|password|number)$/.test(el.type));
}

// A press of the pointer inside a root that draws itself anew: while it lasts, a new drawing
// waits (the last one asked for is made once the press ends), or the button pressed would be
// replaced between its pointer going down and up, and its click would be lost.
interface Press {
  down: boolean;
  waiting: (() => void) | null;
}
const presses = new WeakMap<HTMLElement, Press>();

function pressOf(root: HTMLElement): Press {
  let press = presses.get(root);
  if (press) return press;
  const made: Press = { down: false, waiting: null };
  presses.set(root, made);
  root.addEventListener("pointerdown", () => (made.down = true));
  const end = () => {
    if (!made.down) return;
    made.down = false;
    // After the click this press makes, whose handler may draw the root itself.
    setTimeout(() => {
      const draw = made.waiting;
      made.waiting = null;
      if (draw) redrawKeepingFocus(root, draw);
    }, 0);
  };
  window.addEventListener("pointerup", end, true);
  window.addEventListener("pointercancel", end, true);
  return made;
}

// Draws `root` anew keeping the keyboard's place: the control that had the focus gets it
// back when the new drawing has the same control. A text field being typed in keeps what was
// typed (unless the drawing gave the field another value) and its caret. While the pointer is
// pressed inside `root`, the drawing waits for the press to end.
export function redrawKeepingFocus(root: HTMLElement, draw: () => void): void {
  const press = pressOf(root);
  if (press.down) {
    press.waiting = draw;
    return;
  }
  press.waiting = null;
  const active = document.activeElement;
  const key = active instanceof HTMLElement && root.contains(active) ? controlKey(active) : null;
  const typed = textField(active) ? { value: active.value, drawn: active.defaultValue, start: active.selectionStart, end: active.selectionEnd, direction: active.selectionDirection ?? undefined } : null;
  draw();
  // Still there, or put somewhere in the new drawing by the drawing itself.
  const now = document.activeElement;
  if (key === null || now === active || (now instanceof HTMLElement && now !== document.body && root.contains(now))) return;
  for (const el of root.querySelectorAll<HTMLElement>("button, a[href], [tabindex], input, textarea, select")) {
    if (controlKey(el) !== key) continue;
    el.focus();
    if (typed && textField(el)) {
      // Drawn as it was before the typing: the typing stays.
      if (el.value === el.defaultValue && el.defaultValue === typed.drawn) el.value = typed.value;
      if (el.value === typed.value && typed.start !== null && typed.end !== null) el.setSelectionRange(typed.start, typed.end, typed.direction);
    }
    return;
  }
}

const sheets = new Map<string, Promise<void>>();

// The page's style sheet `href`, added to the document once, the first time a view that needs
// it opens; settles when it has loaded (or failed to).
export function styleSheet(href: string): Promise<void> {
  let loading = sheets.get(href);
  if (!loading) {
    const link = h("link", { rel: "stylesheet", href });
    loading = new Promise<void>((resolve) => {
      link.addEventListener("load", () => resolve(), { once: true });
      link.addEventListener("error", () => resolve(), { once: true });
    });
    sheets.set(href, loading);
    document.head.append(link);
  }
  return loading;
}
