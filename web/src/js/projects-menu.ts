// The project switcher above the chats: the shown project's name is a button whose menu lists
// the runtime's projects ("projects"), the shown one marked; choosing another opens it
// ("open_project", through the page), and its chats fill the list. The arrow keys move in the
// menu, Enter chooses, Escape closes it.
import { h, clear, icon } from "./dom.js";
import { callRow } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

interface ProjectRow {
  id: string;
  name: string;
  current: boolean;
}

function rows(value: unknown): ProjectRow[] {
  if (!Array.isArray(value)) return [];
  return value.filter((r): r is ProjectRow => typeof r === "object" && r !== null && typeof r.id === "string" && typeof r.name === "string").map((r) => ({ id: r.id, name: r.name, current: r.current === true }));
}

export class ProjectsMenu {
  private readonly label: HTMLElement;
  private readonly menu: HTMLElement;

  constructor(
    private readonly button: HTMLButtonElement,
    private readonly call: Call,
    private readonly open: (project: string) => Promise<void>
  ) {
    this.label = h("span", { class: "project-label", id: "project-label" });
    this.menu = h("ul", { class: "projects-menu", id: "projects-menu", role: "menu", "aria-label": "Projects", hidden: true, onkeydown: (e: Event) => this.onKey(e as KeyboardEvent) });
    clear(button);
    button.append(this.label, icon("chevron"));
    button.setAttribute("aria-haspopup", "menu");
    button.setAttribute("aria-expanded", "false");
    button.setAttribute("aria-controls", "projects-menu");
    button.title = "Switch project";
    button.addEventListener("click", () => void (this.isOpen ? this.close() : this.show()));
    button.after(this.menu);
    document.addEventListener("pointerdown", (e) => {
      if (this.isOpen && !this.menu.contains(e.target as Node) && !button.contains(e.target as Node)) this.close();
    });
  }

  get isOpen(): boolean {
    return !this.menu.hidden;
  }

  // The shown project's name ("" hides the switcher).
  setName(name: string): void {
    this.label.textContent = name;
    this.button.hidden = name === "";
    this.button.setAttribute("aria-label", name === "" ? "Projects" : `Project ${name}: switch project`);
  }

  private async show(): Promise<void> {
    clear(this.menu);
    this.menu.append(h("li", { class: "projects-note", role: "none" }, "Reading the projects…"));
    this.menu.hidden = false;
    this.button.setAttribute("aria-expanded", "true");
    let listed: ProjectRow[];
    try {
      listed = rows(await callRow(this.call, "projects", {}));
    } catch (e) {
      clear(this.menu);
      this.menu.append(h("li", { class: "projects-note tone-error", role: "none" }, `Could not list the projects: ${e instanceof Error ? e.message : String(e)}`));
      return;
    }
    clear(this.menu);
    for (const p of listed)
      this.menu.append(
        h(
          "li",
          { role: "none" },
          h(
            "button",
            {
              type: "button",
              role: "menuitemradio",
              class: `project-choice${p.current ? " current" : ""}`,
              "aria-checked": p.current ? "true" : "false",
              "data-project": p.id,
              tabindex: "-1",
              onclick: () => void this.choose(p),
            },
            p.name
          )
        )
      );
    if (listed.length === 0) this.menu.append(h("li", { class: "projects-note", role: "none" }, "No projects yet."));
    (this.menu.querySelector<HTMLElement>(".project-choice.current") ?? this.menu.querySelector<HTMLElement>(".project-choice"))?.focus();
  }

  private close(): void {
    const inside = this.menu.contains(document.activeElement);
    this.menu.hidden = true;
    this.button.setAttribute("aria-expanded", "false");
    if (inside) this.button.focus();
  }

  private async choose(p: ProjectRow): Promise<void> {
    this.close();
    if (!p.current) await this.open(p.id);
  }

  private onKey(e: KeyboardEvent): void {
    const items = [...this.menu.querySelectorAll<HTMLElement>(".project-choice")];
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown") items[(at + 1) % items.length]?.focus();
    else if (e.key === "ArrowUp") items[(at - 1 + items.length) % items.length]?.focus();
    else if (e.key === "Escape") this.close();
    else return;
    e.preventDefault();
    e.stopPropagation();
  }
}
