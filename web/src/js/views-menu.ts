// The top bar's views: the few a person opens most kept in reach as buttons beside the chat's
// title, and every view of the side pane in one menu ("Views"), grouped by what it is about.
// Each control has its name as its accessible name and a tooltip saying what it opens; the
// buttons in reach show only their icon when the chat's column is narrow, and go into the menu
// alone when it is narrower still, so the title keeps its room.
import { h, icon } from "./dom.js";

export interface ViewEntry {
  // The view's name: "show-{name}" is its button in the bar, "menu-{name}" its menu item.
  name: string;
  label: string;
  // What it opens, in a few words: the tooltip and the menu item's second line.
  about: string;
  glyph: string;
  open: () => void;
  // Kept in reach in the bar beside the menu.
  inReach?: boolean;
}

export interface ViewGroup {
  label: string;
  views: ViewEntry[];
}

export class ViewsMenu {
  readonly element: HTMLElement;
  private readonly button: HTMLButtonElement;
  private readonly menu: HTMLElement;

  constructor(groups: readonly ViewGroup[], extra: Partial<Record<string, Node>> = {}) {
    const reach = groups.flatMap((g) => g.views.filter((v) => v.inReach === true));
    this.button = h(
      "button",
      {
        class: "tool-button views-button",
        type: "button",
        id: "views",
        title: "All views: the team, the project, add-ons and settings",
        "aria-label": "Views",
        "aria-haspopup": "menu",
        "aria-expanded": "false",
        "aria-controls": "views-menu",
        onclick: () => (this.isOpen ? this.close(false) : this.open("first")),
        onkeydown: (e: Event) => this.onButtonKey(e as KeyboardEvent),
      },
      icon("grid"),
      h("span", { class: "tool-label" }, "Views")
    );
    this.menu = h(
      "div",
      { class: "views-menu", id: "views-menu", role: "menu", "aria-label": "Views", hidden: true, onkeydown: (e: Event) => this.onMenuKey(e as KeyboardEvent) },
      groups.map((group) =>
        h(
          "div",
          { class: "views-group", role: "group", "aria-label": group.label },
          h("div", { class: "views-group-label", "aria-hidden": "true" }, group.label),
          group.views.map((view) =>
            h(
              "button",
              {
                class: "views-item",
                type: "button",
                role: "menuitem",
                id: `menu-${view.name}`,
                title: view.about,
                tabindex: "-1",
                onclick: () => {
                  this.close(false);
                  view.open();
                },
              },
              icon(view.glyph),
              h("span", { class: "views-item-label" }, view.label),
              h("span", { class: "views-item-about" }, view.about)
            )
          )
        )
      )
    );
    this.element = h(
      "div",
      { class: "topbar-views" },
      reach.map((view) =>
        h(
          "button",
          {
            class: "tool-button in-reach",
            type: "button",
            id: `show-${view.name}`,
            title: `${view.label}: ${view.about}`,
            "aria-label": view.label,
            onclick: () => view.open(),
          },
          icon(view.glyph),
          h("span", { class: "tool-label" }, view.label),
          extra[view.name] ?? null
        )
      ),
      h("div", { class: "views-anchor" }, this.button, this.menu)
    );
    document.addEventListener("pointerdown", (e) => {
      if (this.isOpen && !this.element.querySelector(".views-anchor")?.contains(e.target as Node)) this.close(false);
    });
  }

  get isOpen(): boolean {
    return !this.menu.hidden;
  }

  // The menu item of view `name` (hidden where the view is not offered).
  item(name: string): HTMLElement | null {
    return this.menu.querySelector<HTMLElement>(`#menu-${name}`);
  }

  open(focus: "first" | "last"): void {
    this.menu.hidden = false;
    this.button.setAttribute("aria-expanded", "true");
    const items = this.items();
    (focus === "first" ? items[0] : items[items.length - 1])?.focus();
  }

  // Closed; the keyboard goes back to the menu's button when it was in the menu.
  close(refocus: boolean): void {
    if (!this.isOpen) return;
    const inside = this.menu.contains(document.activeElement);
    this.menu.hidden = true;
    this.button.setAttribute("aria-expanded", "false");
    if (refocus || inside) this.button.focus();
  }

  private items(): HTMLElement[] {
    return [...this.menu.querySelectorAll<HTMLElement>(".views-item")].filter((el) => !el.hidden);
  }

  private onButtonKey(e: KeyboardEvent): void {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      this.open(e.key === "ArrowDown" ? "first" : "last");
    }
  }

  private onMenuKey(e: KeyboardEvent): void {
    menuKey(e, this.items(), (refocus) => this.close(refocus));
  }
}

// The keys of a menu of buttons (the project's actions use them too): the arrows move (round), Home and End go to the ends, Escape
// closes it back onto its button, Tab closes it and moves on. A key the menu takes goes no
// further (Escape closes the menu, not the pane or the running turn behind it).
export function menuKey(e: KeyboardEvent, items: HTMLElement[], close: (refocus: boolean) => void): void {
  const at = items.indexOf(document.activeElement as HTMLElement);
  const move = (to: number) => items[(to + items.length) % items.length]?.focus();
  switch (e.key) {
    case "ArrowDown":
      move(at + 1);
      break;
    case "ArrowUp":
      move(at - 1);
      break;
    case "Home":
      move(0);
      break;
    case "End":
      move(items.length - 1);
      break;
    case "Escape":
      close(true);
      break;
    case "Tab":
      close(false);
      return;
    default:
      return;
  }
  e.preventDefault();
  e.stopPropagation();
}
