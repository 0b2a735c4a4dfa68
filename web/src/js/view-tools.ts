// What the file views share, in the framed file page and in a model's shadow root alike: the
// theme colours handed to a drawing surface (read from the page, applied as custom properties
// of the view's root) and the toolbar menus, of which one is open at a time, each placed inside
// the view below its button.

// The page's colours as a drawing surface gets them, with whether the system asks for reduced
// motion.
export type ThemeColors = { bg: string; fg: string; muted: string; line: string; scheme: string; reduced: boolean };

export const DEFAULT_COLORS: ThemeColors = { bg: "#fafaf7", fg: "#0f1115", muted: "#6b7280", line: "#ddd", scheme: "light", reduced: false };

// The page's colours now: its tokens --bg, --text, --text-muted and --line, its colour scheme
// and the system's reduced-motion preference.
export function pageColors(root: HTMLElement = document.documentElement): ThemeColors {
  const style = getComputedStyle(root);
  const token = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  const scheme = style.colorScheme && style.colorScheme !== "normal" ? style.colorScheme : DEFAULT_COLORS.scheme;
  return {
    bg: token("--bg", DEFAULT_COLORS.bg),
    fg: token("--text", DEFAULT_COLORS.fg),
    muted: token("--text-muted", DEFAULT_COLORS.muted),
    line: token("--line", DEFAULT_COLORS.line),
    scheme: scheme.includes("dark") ? "dark" : "light",
    reduced: Boolean(globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches),
  };
}

// Colours that came in a message: each a short text, else the default.
export function colorsFrom(value: unknown): ThemeColors {
  const given = value && typeof value === "object" ? (value as Record<string, unknown>) : {};
  const text = (name: "bg" | "fg" | "muted" | "line" | "scheme") => {
    const v = given[name];
    return typeof v === "string" && v.length > 0 && v.length <= 64 ? v : DEFAULT_COLORS[name];
  };
  return { bg: text("bg"), fg: text("fg"), muted: text("muted"), line: text("line"), scheme: text("scheme") === "dark" ? "dark" : "light", reduced: given.reduced === true };
}

// The colours on a view's root: the custom properties file-frame.css draws with, the scheme and
// whether motion is reduced.
export function applyColors(root: HTMLElement, colors: ThemeColors): void {
  root.style.setProperty("--file-bg", colors.bg);
  root.style.setProperty("--file-fg", colors.fg);
  root.style.setProperty("--file-muted", colors.muted);
  root.style.setProperty("--file-line", colors.line);
  root.style.colorScheme = colors.scheme;
  root.dataset.scheme = colors.scheme;
  root.toggleAttribute("data-reduced", colors.reduced);
}

// Calls `changed` with fresh colours whenever the page's theme attributes ("data-theme",
// "data-color-scheme", "style") or the reduced-motion preference change; answers the stop.
export function watchPageColors(changed: (colors: ThemeColors) => void): () => void {
  const root = document.documentElement;
  const observer = new MutationObserver(() => changed(pageColors(root)));
  observer.observe(root, { attributes: true, attributeFilter: ["data-theme", "data-color-scheme", "style"] });
  const motion = globalThis.matchMedia?.("(prefers-reduced-motion: reduce)");
  const moved = () => changed(pageColors(root));
  motion?.addEventListener("change", moved);
  return () => {
    observer.disconnect();
    motion?.removeEventListener("change", moved);
  };
}

export type ToolMenu = { button: HTMLButtonElement; panel: HTMLElement; open(): void; close(): void; isOpen(): boolean };

// The toolbar menus of one view: a menu's button opens its panel and closes the other; Escape
// closes both. An open panel is placed inside `view`: min(320, view width − 24) pixels wide,
// 8 pixels from the view's edges, below its button and no taller than the room beneath.
export function toolMenus(view: HTMLElement) {
  const menus: ToolMenu[] = [];
  const place = (menu: ToolMenu) => {
    const box = view.getBoundingClientRect();
    const under = menu.button.getBoundingClientRect();
    const width = Math.max(0, Math.min(320, box.width - 24));
    const left = Math.min(Math.max(8, under.left - box.left), Math.max(8, box.width - width - 8));
    const top = under.bottom - box.top + 4;
    menu.panel.style.width = `${width}px`;
    menu.panel.style.left = `${left}px`;
    menu.panel.style.top = `${top}px`;
    menu.panel.style.maxHeight = `${Math.max(0, box.height - top - 8)}px`;
  };
  const closeAll = () => {
    for (const m of menus) m.close();
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== "Escape" || !menus.some((m) => m.isOpen())) return;
    const open = menus.find((m) => m.isOpen());
    event.stopPropagation();
    closeAll();
    open?.button.focus();
  };
  view.addEventListener("keydown", onKey);
  return {
    add(label: string, panel: HTMLElement, opened?: () => void): ToolMenu {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = label;
      button.setAttribute("aria-expanded", "false");
      panel.classList.add("tool-panel");
      panel.hidden = true;
      panel.setAttribute("aria-label", label);
      const menu: ToolMenu = {
        button,
        panel,
        isOpen: () => !panel.hidden,
        open() {
          for (const m of menus) if (m !== menu) m.close();
          panel.hidden = false;
          button.setAttribute("aria-expanded", "true");
          place(menu);
          opened?.();
        },
        close() {
          panel.hidden = true;
          button.setAttribute("aria-expanded", "false");
        },
      };
      button.onclick = () => (menu.isOpen() ? menu.close() : menu.open());
      menus.push(menu);
      view.append(panel);
      return menu;
    },
    closeAll,
    // Places the open menu again (after the view changed size).
    relayout() {
      for (const m of menus) if (m.isOpen()) place(m);
    },
    dispose() {
      view.removeEventListener("keydown", onKey);
      for (const m of menus) {
        m.button.remove();
        m.panel.remove();
      }
      menus.length = 0;
    },
  };
}
