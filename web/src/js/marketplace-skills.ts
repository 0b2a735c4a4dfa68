// The skill packages in the skills view: the reviewed packages this app offers and the ones
// installed on this computer, read from the reply of "/skills available" (its data holds the
// packages whole), installed with "/skills install <id>" and taken out of the active skills
// with "/skills remove <id>" (their files stay). A package installs only as reviewed: the
// runtime refuses one whose files changed since, and the view shows its words.
import { h, clear } from "./dom.js";
import type { Reply } from "./report.js";
import { callRow, type SkillPackage } from "./wire.js";
import { copyButton } from "./copy.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// A listed or installed package ("SkillPackage"), a package whole as exported or reviewed, each
// skill's files by path ("PackageContents"), and what "skill_packages" answers for a package's
// text: the digest an install must name and the package read from it ("PackageReview"), as the
// host declares them.
export type { SkillPackage, PackageContents, PackagedSkill, PackageReview } from "./wire.js";

// The data of a reply whose report carries the view `view`; null when it carries none.
export function dataOf<T>(reply: Reply | undefined, view: string): T | null {
  const data = reply?.report?.data;
  return data && data.view === view ? (data.value as T) : null;
}

// The first line of a reply's report with its tone: what a command did or why it refused.
export function lineOf(reply: Reply | undefined): { text: string; tone: string } | null {
  for (const b of reply?.report?.blocks ?? []) if (b.type === "text") return { text: b.text, tone: b.tone ?? "normal" };
  return null;
}

// Who made a package and which version, in words: "From VOK, version 0.1.0 (preview 1)".
export function madeBy(p: { publisher: string; version: string }): string {
  const m = /^(\d+(?:\.\d+)*)-([a-z]+)\.?(\d+)?$/.exec(p.version);
  const version = m ? `${m[1]} (${m[2]}${m[3] ? ` ${m[3]}` : ""})` : p.version;
  const from = p.publisher ? `From ${p.publisher}` : "";
  if (!version) return from;
  return from ? `${from}, version ${version}` : `Version ${version}`;
}

export function packageState(p: SkillPackage): string {
  if (p.error) return p.error;
  if (p.installed) return p.update_available ? "Installed; a newer reviewed version is offered" : "Installed";
  return "Available";
}

export class SkillPackagesView {
  readonly element: HTMLElement;
  private list: HTMLElement;
  private line: HTMLElement;

  constructor(
    private readonly call: Call,
    private readonly changed: () => void
  ) {
    this.list = h("ul", { class: "manage-list", id: "skill-packages" });
    this.line = h("p", { class: "manage-line", role: "status" });
    this.element = h("section", { class: "skill-packages" }, h("h3", null, "Skill packages"), this.list, this.line);
  }

  async open(): Promise<void> {
    const reply = await this.run("/skills available");
    this.draw(dataOf<SkillPackage[]>(reply, "skill_packages") ?? []);
  }

  private async run(line: string): Promise<Reply | undefined> {
    try {
      return await callRow(this.call, "command", { line });
    } catch (e) {
      this.say(e instanceof Error ? e.message : String(e), "error");
      return undefined;
    }
  }

  private say(text: string, tone: string): void {
    this.line.textContent = text;
    this.line.className = `manage-line tone-${tone}`;
  }

  private draw(packages: SkillPackage[]): void {
    clear(this.list);
    if (packages.length === 0) this.list.appendChild(h("li", { class: "pane-note" }, "No reviewed skill packages."));
    for (const p of packages) {
      const buttons: HTMLElement[] = [];
      if (p.available) {
        const install = h("button", { type: "button", class: "package-install", "aria-label": `Install ${p.name}` }, p.installed ? "Install again" : "Install");
        install.addEventListener("click", () => void this.act(`/skills install ${p.id}`));
        buttons.push(install);
      }
      if (p.installed) {
        const remove = h("button", { type: "button", class: "manage-remove", "aria-label": `Remove ${p.name}` }, "Remove");
        remove.addEventListener("click", () => void this.act(`/skills remove ${p.id}`));
        buttons.push(remove);
      }
      this.list.appendChild(
        h(
          "li",
          { class: `manage-item skill-package${p.installed ? " installed" : ""}`, "data-id": p.id },
          h(
            "div",
            { class: "manage-text" },
            h("span", { class: "manage-name" }, p.name),
            h("span", { class: "manage-detail package-made" }, madeBy(p)),
            p.summary ? h("span", { class: "manage-detail" }, p.summary) : null,
            h("span", { class: "manage-detail" }, `Skills: ${p.skills.join(", ")}`),
            h("span", { class: `manage-detail package-state${p.error ? " tone-warning" : ""}` }, packageState(p)),
            h("span", { class: "manage-detail package-digest" }, "Reviewed ", copyButton(() => p.digest, "Copy the digest of the reviewed package", "digest"))
          ),
          h("div", { class: "manage-buttons" }, buttons)
        )
      );
    }
  }

  private async act(line: string): Promise<void> {
    const reply = await this.run(line);
    const said = lineOf(reply);
    if (said) this.say(said.text, said.tone);
    await this.open();
    this.changed();
  }
}
