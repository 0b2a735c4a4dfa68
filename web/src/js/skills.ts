// The skills view in the side pane: the skills the chat and the agents can read, the
// person's own ones (by where they live) apart from those an installed package brings, each
// marked when the chat reads it; read from the reply of "/skills", whose data holds each
// skill's view. Below them, the skill packages (marketplace-skills.ts).
import { h, clear } from "./dom.js";
import { SkillPackagesView, dataOf, lineOf } from "./marketplace-skills.js";
import type { Reply } from "./report.js";
import { callRow, type SkillView } from "./wire.js";
export type { SkillScope } from "./records.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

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

  constructor(private readonly call: Call) {
    this.list = h("div", { class: "skill-groups", id: "skill-list" });
    this.line = h("p", { class: "manage-line" });
    this.packages = new SkillPackagesView(call, () => void this.load());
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
    let reply: Reply | undefined;
    try {
      reply = await callRow(this.call, "command", { line: "/skills" });
    } catch (e) {
      this.line.textContent = e instanceof Error ? e.message : String(e);
      this.line.className = "manage-line tone-error";
      return;
    }
    const views = dataOf<SkillView[]>(reply, "skills");
    clear(this.list);
    this.line.textContent = "";
    if (!views || views.length === 0) {
      // The report says where a skill goes.
      const said = lineOf(reply);
      this.line.textContent = said?.text ?? "";
      this.line.className = `manage-line tone-${said?.tone ?? "muted"}`;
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
