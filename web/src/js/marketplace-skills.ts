// The skill packages in the skills view: the reviewed packages this app offers and the ones
// installed on this computer, read with the resource operation "skill_packages" on the shown
// chat's project, installed with "skill_package_install" (the package's id and the digest the
// listing showed) and taken out of the active skills with "skill_package_remove" (their files
// stay). A package installs only as reviewed: the runtime refuses one whose files changed
// since, and the view shows its words.
import { h, clear } from "./dom.js";
import { resource, type KindInputs, type Kinds, type SkillPackage } from "./wire.js";
import type { Location } from "./file-undo.js";
import { copyButton } from "./copy.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// The location of the chat the pane shows, or null.
export type ShownAt = () => Location | null;

// A resource operation on the shown chat's project, its answer typed by the kind's row.
export function projectOp<K extends keyof Kinds>(call: Call, location: ShownAt, kind: K, input: KindInputs[K] | null = null): Promise<Kinds[K]> {
  const at = location();
  if (!at) return Promise.reject(new Error("Open a chat to see the skills of its project."));
  return resource(call, { location: at, kind: "project", id: at.project }, kind, input);
}

// A listed or installed package ("SkillPackage"), a package whole as exported or reviewed, each
// skill's files by path ("PackageContents"), and what "skill_packages" answers for a package's
// text: the digest an install must name and the package read from it ("PackageReview"), as the
// host declares them.
export type { SkillPackage, PackageContents, PackagedSkill, PackageReview } from "./wire.js";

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
    private readonly location: ShownAt,
    private readonly changed: () => void
  ) {
    this.list = h("ul", { class: "manage-list", id: "skill-packages" });
    this.line = h("p", { class: "manage-line", role: "status" });
    this.element = h("section", { class: "skill-packages" }, h("h3", null, "Skill packages"), this.list, this.line);
  }

  async open(): Promise<void> {
    let answer: Kinds["skill_packages"];
    try {
      answer = await projectOp(this.call, this.location, "skill_packages");
    } catch (e) {
      this.say(e instanceof Error ? e.message : String(e), "error");
      answer = [];
    }
    this.draw(Array.isArray(answer) ? answer : []);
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
        install.addEventListener("click", () => void this.act(async () => `Installed ${(await projectOp(this.call, this.location, "skill_package_install", { id: p.id, digest: p.digest })).name} on this computer.`));
        buttons.push(install);
      }
      if (p.installed) {
        const remove = h("button", { type: "button", class: "manage-remove", "aria-label": `Remove ${p.name}` }, "Remove");
        remove.addEventListener(
          "click",
          () =>
            void this.act(async () => {
              await projectOp(this.call, this.location, "skill_package_remove", { id: p.id });
              return "Removed from active skills. Local files were kept.";
            })
        );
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

  // An install or a removal: what it did, or why not, then the lists read anew.
  private async act(change: () => Promise<string>): Promise<void> {
    try {
      this.say(await change(), "muted");
    } catch (e) {
      this.say(e instanceof Error ? e.message : String(e), "error");
    }
    await this.open();
    this.changed();
  }
}
