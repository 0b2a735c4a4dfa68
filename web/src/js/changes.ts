// The Changes view in the pane ("Changes", offered for projects whose folder is a Git
// repository): the branch and how far it is from its upstream, the changed files grouped by
// kind (each one opens its diff), a commit of the chosen files, pull and push, the pull request
// of the branch on GitHub, and the recent commits. It calls the Git handlers of the runtime
// that owns the project ("reduzuv.git_state", "git_diff", "git_commit", "git_pull", "git_push",
// "pr_create") at the location it was opened for; each change answers the new state, so the
// view redraws at once. Changes run one at a time; a failure is told in a toast, stays in the
// view with what to do, and the state is read again.
import { copyButton } from "./copy.js";
import { h, clear, redrawKeepingFocus, toast } from "./dom.js";
import { errorText, projectCall, type Location } from "./extension.js";
import type { GitFile, ReduzuvGitStateAnswer } from "./wire.js";
export type { PullRequest } from "./records.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// A changed file (its kind: "conflict", "modified", "untracked", "added", "renamed" or
// "deleted"), a recent commit, the forge of the origin and the repository's state: the program's
// records, which every Git handler but the diff answers.
export type { GitCommit, GitFile, GitForge } from "./wire.js";
export type GitState = ReduzuvGitStateAnswer;

export const GROUPS: [GitFile["kind"], string][] = [
  ["conflict", "Conflicts"],
  ["modified", "Changed"],
  ["untracked", "New"],
  ["added", "Added"],
  ["renamed", "Renamed"],
  ["deleted", "Deleted"],
];

export function clip(text: string, most: number): string {
  return text.length > most ? `${text.slice(0, most - 1)}…` : text;
}

// How long ago an ISO time was, as the commit list says it.
export function ago(time: string, now = Date.now()): string {
  const then = Date.parse(time);
  if (Number.isNaN(then)) return "";
  const seconds = Math.floor((now - then) / 1000);
  if (seconds < 10) return "now";
  if (seconds < 60) return `${seconds}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return new Date(then).toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

// Why a pull request cannot be created now, or "Create pull request".
export function pullRequestHint(state: GitState): string {
  const forge = state.forge;
  if (forge?.cli === false) return "Install GitHub CLI first";
  if (!forge?.authenticated) return "Sign in to GitHub first";
  if (!state.upstream) return "Push this branch first";
  if ((state.ahead ?? 0) > 0) return "Push local commits first";
  if (state.branch && state.branch === forge.default_branch) return "Create a branch first";
  return "Create pull request";
}

const ACTIONS = {
  "reduzuv.git_commit": "Commit",
  "reduzuv.git_pull": "Pull",
  "reduzuv.git_push": "Push",
  "reduzuv.pr_create": "The pull request",
} as const;

// What to do after Git refused with `text` (its last line of errors).
export function gitHint(text: string): string {
  if (/\[rejected\]|fast-forward|fetch first|Updates were rejected|failed to push some refs/i.test(text)) return "The remote has commits this branch has not. Bring them in first (in the Terminal: git pull --rebase), then push again.";
  if (/would be overwritten|local changes/i.test(text)) return "Changes not committed yet would be overwritten: commit them first, then pull.";
  if (/conflict/i.test(text)) return "Some files changed on both sides: mend them (the Terminal's git status lists them), then commit.";
  if (/authentication|could not read (username|password)|permission denied|403|401/i.test(text)) return "Git could not sign in to the remote: set up its key or token in the Terminal (git push there asks), then try again.";
  if (/could not resolve host|unable to access|connection (refused|timed out)|network/i.test(text)) return "The remote could not be reached: check that this computer is online, then try again.";
  if (/tell me who you are|user\.email|user\.name/i.test(text)) return "Git does not know who commits: set user.name and user.email in the Terminal (git config), then commit again.";
  if (/no upstream|has no upstream/i.test(text)) return "This branch has no remote branch yet: push it once in the Terminal (git push -u origin HEAD).";
  if (/nothing to commit/i.test(text)) return "There is nothing to commit.";
  if (/took too long/i.test(text)) return "Git took too long: check the remote, then try again.";
  return "Git's own words are below; the same command in the Terminal says more.";
}

export class ChangesView {
  readonly element: HTMLElement;
  private location: Location | null = null;
  private state: GitState | null = null;
  private failure = "";
  private chosen = new Set<string>();
  private message = "";
  private busy = false;
  private diff: { path: string; text: string | null; failed: boolean } | null = null;
  // The last action's failure: what failed, what to do, and Git's own words.
  private said: { lead: string; hint: string; text: string } | null = null;

  constructor(private readonly call: Call) {
    this.element = h("div", { id: "changes", class: "changes" });
  }

  async open(location: Location | null): Promise<void> {
    this.location = location;
    this.state = null;
    this.failure = "";
    this.diff = null;
    this.draw();
    await this.load();
  }

  private async load(): Promise<void> {
    if (!this.location) return;
    try {
      this.adopt(await projectCall(this.call, this.location, "reduzuv.git_state"));
    } catch (e) {
      this.failure = errorText(e);
      this.draw();
    }
  }

  private adopt(state: GitState): void {
    this.state = state;
    this.failure = "";
    const listed = new Set((state.files ?? []).map((f) => f.path));
    for (const path of [...this.chosen]) if (!listed.has(path)) this.chosen.delete(path);
    this.draw();
  }

  private async change(name: "reduzuv.git_commit" | "reduzuv.git_pull" | "reduzuv.git_push" | "reduzuv.pr_create", params: unknown = null): Promise<boolean> {
    if (this.busy || !this.location) return false;
    this.busy = true;
    this.said = null;
    this.draw();
    try {
      this.adopt(await projectCall(this.call, this.location, name, params));
      return true;
    } catch (e) {
      // Told in a toast, and said in the view until the next action, with what to do and Git's
      // own words.
      const text = errorText(e);
      this.said = { lead: `${ACTIONS[name]} did not finish.`, hint: gitHint(text), text };
      toast(`${this.said.lead} ${this.said.hint}`, "error");
      await this.load();
      return false;
    } finally {
      this.busy = false;
      this.draw();
    }
  }

  private async commit(field: HTMLInputElement): Promise<void> {
    const message = field.value.trim();
    if (this.chosen.size === 0 || !message) {
      field.focus();
      return;
    }
    if (await this.change("reduzuv.git_commit", { message, paths: [...this.chosen] })) {
      this.message = "";
      this.chosen.clear();
      this.draw();
    }
  }

  private async openDiff(file: GitFile): Promise<void> {
    if (!this.location) return;
    this.diff = { path: file.path, text: null, failed: false };
    this.draw();
    try {
      const answer = await projectCall(this.call, this.location, "reduzuv.git_diff", {
        path: file.path,
        staged: file.staged,
      });
      if (this.diff?.path === file.path) this.diff.text = answer.text;
    } catch {
      if (this.diff?.path === file.path) this.diff.failed = true;
    }
    this.draw();
  }

  private draw(): void {
    redrawKeepingFocus(this.element, () => {
      clear(this.element);
      if (this.failure) {
        this.element.append(
          h("p", { class: "changes-error" }, "Changes are not available"),
          h("p", { class: "pane-note" }, this.failure),
          h("button", { type: "button", class: "changes-button", onclick: () => void this.load() }, "Try again")
        );
        return;
      }
      const s = this.state;
      if (!s) {
        this.element.append(h("p", { class: "pane-note" }, "Reading changes…"));
        return;
      }
      if (!s.available) {
        this.element.append(
          h("p", { class: "changes-title" }, "No Git repository"),
          h("p", { class: "pane-note" }, "Choose a project folder that uses Git.")
        );
        return;
      }
      if (this.diff) {
        this.element.append(this.diffView(this.diff));
        return;
      }
      const parts = [this.header(s), this.failed(), this.fileList(s), this.commitBox(), this.pullRequest(s), this.recent(s)];
      for (const part of parts) if (part) this.element.append(part);
    });
  }

  private failed(): HTMLElement | null {
    const said = this.said;
    if (!said) return null;
    return h(
      "div",
      { class: "changes-failed", role: "alert" },
      h("p", { class: "changes-error" }, said.lead),
      h("p", { class: "changes-hint" }, said.hint),
      h("details", { class: "changes-git-said" }, h("summary", null, "What Git said"), h("pre", null, said.text)),
      h("button", { type: "button", class: "changes-dismiss link-button", onclick: () => ((this.said = null), this.draw()) }, "Dismiss")
    );
  }

  private header(s: GitState): HTMLElement {
    const branch = s.detached ? "Detached HEAD" : s.branch || "Repository";
    const where = s.upstream ? [`${s.ahead ?? 0} ahead`, `${s.behind ?? 0} behind`].join(" · ") : "No upstream";
    const canPull = !!s.upstream && s.clean === true && (s.ahead ?? 0) === 0;
    const canPush = !!s.upstream && s.detached === false && s.conflicted === false;
    return h(
      "div",
      { class: "changes-head" },
      h("span", { class: "changes-branch" }, branch),
      h("span", { class: "changes-where" }, where),
      h(
        "div",
        { class: "changes-actions" },
        s.upstream
          ? h("button", { type: "button", id: "git-pull", class: "changes-button", disabled: this.busy || !canPull, onclick: () => void this.change("reduzuv.git_pull") }, "Pull")
          : null,
        s.upstream
          ? h("button", { type: "button", id: "git-push", class: "changes-button", disabled: this.busy || !canPush, onclick: () => void this.change("reduzuv.git_push") }, "Push")
          : null,
        h("button", { type: "button", id: "git-refresh", class: "changes-button", disabled: this.busy, onclick: () => void this.load() }, "Refresh")
      )
    );
  }

  private fileList(s: GitState): HTMLElement {
    const files = s.files ?? [];
    if (files.length === 0) return h("p", { class: "pane-note", id: "git-clean" }, "Working tree clean");
    const list = h("div", { class: "changes-files" });
    for (const [kind, title] of GROUPS) {
      const group = files.filter((f) => f.kind === kind);
      if (group.length === 0) continue;
      list.append(h("h3", { class: "changes-group" }, title));
      for (const file of group) {
        const box = h("input", {
          type: "checkbox",
          "aria-label": `Include ${file.path}`,
          checked: this.chosen.has(file.path),
          onchange: () => {
            if (box.checked) this.chosen.add(file.path);
            else this.chosen.delete(file.path);
            this.draw();
          },
        });
        list.append(
          h(
            "div",
            { class: "changes-file", "data-path": file.path },
            box,
            h("button", { type: "button", class: "changes-path", onclick: () => void this.openDiff(file) }, file.path),
            file.staged ? h("span", { class: "changes-staged" }, "Staged") : null
          )
        );
      }
    }
    return list;
  }

  private commitBox(): HTMLElement {
    const n = this.chosen.size;
    const field = h("input", {
      type: "text",
      id: "git-message",
      class: "changes-message",
      placeholder: n === 0 ? "Select files to commit" : `Commit ${n} selected file${n === 1 ? "" : "s"}`,
      value: this.message,
      oninput: () => (this.message = field.value),
      onkeydown: (e: Event) => {
        if ((e as KeyboardEvent).key === "Enter") void this.commit(field);
      },
    });
    return h(
      "div",
      { class: "changes-commit" },
      field,
      h("button", { type: "button", id: "git-commit", class: "changes-button", disabled: this.busy || n === 0, onclick: () => void this.commit(field) }, "Commit")
    );
  }

  private pullRequest(s: GitState): HTMLElement | null {
    const forge = s.forge;
    if (!forge || forge.kind !== "github") return null;
    const pr = forge.pull_request;
    if (pr) {
      return h(
        "p",
        { class: "changes-pr" },
        h("a", { href: pr.url, target: "_blank", rel: "noopener noreferrer" }, `#${pr.number} ${clip(pr.title, 72)}`),
        " ",
        h("span", { class: "changes-pr-state" }, pr.isDraft ? "Draft" : pr.state)
      );
    }
    const line = forge.cli === false ? "GitHub CLI is not installed" : forge.authenticated ? "No pull request for this branch" : "GitHub is not connected";
    return h(
      "div",
      { class: "changes-pr" },
      h("span", null, line),
      h(
        "button",
        {
          type: "button",
          id: "git-pr",
          class: "changes-button",
          title: pullRequestHint(s),
          disabled: this.busy || forge.can_create !== true,
          onclick: () => void this.change("reduzuv.pr_create"),
        },
        "Create pull request"
      )
    );
  }

  private recent(s: GitState): HTMLElement {
    const list = h("ol", { class: "changes-commits" });
    // Subject · short hash · author · age; the short hash, in its place, is a Copy control.
    for (const c of s.commits ?? []) {
      const parts: (string | HTMLElement)[] = [];
      const words = [clip(c.subject, 72), c.short, c.author, ago(c.time)].filter(Boolean);
      for (const word of words) {
        if (parts.length) parts.push(" · ");
        parts.push(word === c.short ? copyButton(() => c.short, `Copy the commit ${c.short}`, c.short) : word);
      }
      list.append(h("li", null, parts));
    }
    return h("div", null, h("h3", { class: "changes-group" }, "Recent commits"), list);
  }

  private diffView(diff: { path: string; text: string | null; failed: boolean }): HTMLElement {
    const body =
      diff.failed ? h("p", { class: "changes-error" }, "Diff is not available")
      : diff.text === null ? h("p", { class: "pane-note" }, "Reading the diff…")
      : diff.text === "" ? h("p", { class: "pane-note" }, "No textual diff")
      : h("pre", { class: "changes-diff" }, diff.text);
    return h(
      "div",
      null,
      h("button", { type: "button", class: "changes-button", id: "git-back", onclick: () => { this.diff = null; this.draw(); } }, "Back"),
      h("h3", { class: "changes-group" }, diff.path),
      body
    );
  }
}
