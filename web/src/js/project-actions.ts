// The shown project's actions: a button beside the project switcher ("Project actions") whose
// menu lists what can be done with the project now. A feature adds its action once; the action
// says when it is offered, and the button shows only while one is. Keyboard first: Enter, Space
// or the Down arrow on the button opens the menu on its first action (the Up arrow on its
// last), the arrows, Home and End move in it, Enter chooses, Escape closes it back onto the
// button, Tab or a click elsewhere closes it.
import { h, icon } from "./dom.js";
import { menuKey } from "./views-menu.js";

export interface ShownProject {
  id: string;
  name: string;
}

export interface ProjectAction {
  // "project-action-{id}" is its menu item.
  id: string;
  label: string;
  // Whether it is offered for the shown project now.
  offered: (project: ShownProject) => boolean;
  run: (project: ShownProject) => void;
}

export class ProjectActions {
  readonly element: HTMLElement;
  private readonly button: HTMLButtonElement;
  private readonly menu: HTMLElement;
  private readonly actions: ProjectAction[] = [];

  constructor(private readonly shown: () => ShownProject | null) {
    this.button = h(
      "button",
      {
        type: "button",
        class: "project-actions-button",
        id: "project-actions",
        title: "What to do with this project",
        "aria-label": "Project actions",
        "aria-haspopup": "menu",
        "aria-expanded": "false",
        "aria-controls": "project-actions-menu",
        onclick: () => (this.isOpen ? this.close(false) : this.open("first")),
        onkeydown: (e: Event) => this.onButtonKey(e as KeyboardEvent),
      },
      h("span", { class: "project-actions-dots", "aria-hidden": "true" }, "\u22ef")
    );
    this.menu = h("div", { class: "projects-menu project-actions-menu", id: "project-actions-menu", role: "menu", "aria-label": "Project actions", hidden: true, onkeydown: (e: Event) => this.onMenuKey(e as KeyboardEvent) });
    this.element = h("div", { class: "project-actions", hidden: true }, this.button, this.menu);
    document.addEventListener("pointerdown", (e) => {
      if (this.isOpen && !this.element.contains(e.target as Node)) this.close(false);
    });
  }

  get isOpen(): boolean {
    return !this.menu.hidden;
  }

  add(action: ProjectAction): void {
    this.actions.push(action);
    this.refresh();
  }

  // What is offered may have changed (the project, a feature's state): the button follows, and
  // an open menu closes when nothing is left in it.
  refresh(): void {
    const offered = this.offered();
    this.element.hidden = offered.length === 0;
    if (this.isOpen) {
      if (offered.length === 0) this.close(false);
      else this.fill(offered);
    }
  }

  private offered(): { action: ProjectAction; project: ShownProject }[] {
    const project = this.shown();
    if (!project) return [];
    return this.actions.filter((a) => a.offered(project)).map((action) => ({ action, project }));
  }

  private fill(offered: { action: ProjectAction; project: ShownProject }[]): void {
    const focused = (document.activeElement as HTMLElement | null)?.id;
    this.menu.replaceChildren(
      ...offered.map(({ action, project }) =>
        h(
          "button",
          {
            type: "button",
            role: "menuitem",
            class: "project-choice project-action",
            id: `project-action-${action.id}`,
            tabindex: "-1",
            onclick: () => {
              this.close(true);
              action.run(project);
            },
          },
          action.label
        )
      )
    );
    if (focused) document.getElementById(focused)?.focus();
  }

  private open(focus: "first" | "last"): void {
    const offered = this.offered();
    if (offered.length === 0) return;
    this.fill(offered);
    this.menu.hidden = false;
    this.button.setAttribute("aria-expanded", "true");
    const items = this.items();
    (focus === "first" ? items[0] : items[items.length - 1])?.focus();
  }

  // Closed; the keyboard goes back to the button when it was in the menu (or `refocus`).
  private close(refocus: boolean): void {
    if (!this.isOpen) return;
    const inside = this.menu.contains(document.activeElement);
    this.menu.hidden = true;
    this.button.setAttribute("aria-expanded", "false");
    if ((refocus || inside) && !this.element.hidden) this.button.focus();
  }

  private items(): HTMLElement[] {
    return [...this.menu.querySelectorAll<HTMLElement>(".project-action")];
  }

  private onButtonKey(e: KeyboardEvent): void {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    this.open(e.key === "ArrowDown" ? "first" : "last");
  }

  private onMenuKey(e: KeyboardEvent): void {
    menuKey(e, this.items(), (refocus) => this.close(refocus));
  }
}
