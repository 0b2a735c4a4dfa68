// The skills view in the side pane: the skills the chat and the agents can read, the
// person's own ones (by where they live) apart from those an installed package brings, each
// marked when the chat reads it; read with the resource operation "skills" on the shown chat's
// project. Below them, the skill packages (marketplace-skills.ts).
import { h, clear } from "./dom.js";
import { SkillPackagesView, projectOp, type ShownAt } from "./marketplace-skills.js";
import type { SkillView } from "./wire.js";
export type { SkillScope } from "./records.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// Where a skill goes, when there is none yet.
const NONE = "No skills yet. A skill is a folder with a SKILL.md (a name, a description, then the instructions).";

// A skill as the project sees it, as the host declares it.
export type { SkillView } from "./wire.js";

const WHERE: Record<SkillView["scope"], string> = {
  project: "this project",
  store: "all projects",
  builtin: "built in",
};

// The skills by who brings them: the person's own first (key ""), then each package's.
export function groupSkills(views: SkillView[]): Map<string, SkillView[]> {
  const groups = new Map<string, SkillView[]>([["", []]]);
  for (const v of views) {
    const key = v.package ?? "";
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key)!.push(v);
  }
  return groups;
}

export class SkillsView {
  readonly element: HTMLElement;
  private list: HTMLElement;
  private line: HTMLElement;
  private packages: SkillPackagesView;

  constructor(
    private readonly call: Call,
    private readonly location: ShownAt
  ) {
    this.list = h("div", { class: "skill-groups", id: "skill-list" });
    this.line = h("p", { class: "manage-line" });
    this.packages = new SkillPackagesView(call, location, () => void this.load());
    this.element = h(
      "div",
      { class: "manage", id: "skills" },
      h("h3", null, "Skills"),
      this.list,
      this.line,
      this.packages.element
    );
  }

  async open(): Promise<void> {
    await Promise.all([this.load(), this.packages.open()]);
  }

  private async load(): Promise<void> {
    let views: SkillView[];
    try {
      const answer = await projectOp(this.call, this.location, "skills");
      views = Array.isArray(answer) ? answer : [];
    } catch (e) {
      this.line.textContent = e instanceof Error ? e.message : String(e);
      this.line.className = "manage-line tone-error";
      return;
    }
    clear(this.list);
    this.line.textContent = "";
    if (views.length === 0) {
      this.line.textContent = NONE;
      this.line.className = "manage-line tone-muted";
      return;
    }
    for (const [owner, skills] of groupSkills(views)) {
      if (skills.length === 0) continue;
      this.list.appendChild(
        h(
          "section",
          { class: "skill-group", "data-package": owner },
          h("h4", null, owner === "" ? "Your skills" : `From ${owner}`),
          h(
            "ul",
            { class: "manage-list" },
            skills.map((s) =>
              h(
                "li",
                { class: "manage-item skill", "data-skill": s.name },
                h(
                  "div",
                  { class: "manage-text" },
                  h("code", { class: "manage-name" }, s.name),
                  h("span", { class: "manage-detail" }, s.description),
                  h("span", { class: "manage-detail skill-where" }, `${WHERE[s.scope] ?? s.scope}${s.chat ? " · the chat reads it" : ""}`)
                )
              )
            )
          )
        )
      );
    }
  }
}
