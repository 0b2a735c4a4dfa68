// The top bar's buttons and the views of the side pane they open: the trace and context
// reports, processes, files, Terminal, browser, the team's views (agents, board, waiting),
// plug-ins, skills, grants, Changes, setup and settings. Each view reads afresh when it opens;
// the views loaded on first use (files, Terminal, browser, plug-ins, skills) are not part of the
// page's first load. The pane's views follow the feed events of their kinds.
import { h, byId, clear, icon } from "./dom.js";
import type { Approval, Choice, Summary } from "./conversation.js";
import type { EventHandlers } from "./events.js";
import { Pane } from "./pane.js";
import { Catalog, SettingsView } from "./settings.js";
import { GrantsView } from "./grants.js";
import { processEvent, ProcessesView, type Location } from "./processes.js";
import type { FilesView } from "./file-viewer.js";
import type { TerminalView } from "./terminal.js";
import type { BrowserView } from "./browser-view.js";
import { jobEvent, SetupView } from "./setup.js";
import { ChangesView } from "./changes.js";
import { itemApproval, WaitingView } from "./waiting.js";
import { AgentsView } from "./agents.js";
import { BoardPane } from "./board.js";
import { contextReport, renderReport, traceReport, type ContextView, type Report, type Trace } from "./report.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// What the pane's views need of the rest of the page.
export interface SidePaneHooks {
  // The shown chat's summary, session and location.
  summary(): Summary | null;
  session(): string | null;
  location(): Location | null;
  // The question `id` of task `task` as hello or the feed gave it.
  approval(task: string, id: string): Approval | null;
  decide(approval: Approval, choice: Choice): Promise<void>;
  openChat(session: string): void;
  openProject(project: string): Promise<void>;
  openLink(url: string): void;
  // A command a report offers (run, or put into the message box).
  reportCommand(command: string): void;
}

// A view of the pane that reads afresh each time it opens.
interface Opened {
  element: HTMLElement;
  open(): Promise<void>;
}

export class SidePane {
  readonly pane: Pane;
  readonly settings: SettingsView;
  readonly grants: GrantsView;
  readonly processes: ProcessesView;
  readonly waiting: WaitingView;
  readonly agents: AgentsView;
  readonly board: BoardPane;
  readonly setup: SetupView;
  readonly changes: ChangesView;
  private files: FilesView | null = null;
  private terminal: TerminalView | null = null;
  private browser: BrowserView | null = null;

  // The view the side pane showed last, opened afresh by Ctrl+\; the trace of the last turn
  // before any other.
  private reopen: () => void = () => void this.showTrace(null);

  constructor(
    private readonly call: Call,
    catalog: Catalog,
    private readonly hooks: SidePaneHooks
  ) {
    this.settings = new SettingsView(call, catalog);
    this.grants = new GrantsView(call);
    this.processes = new ProcessesView(call, (url) => hooks.openLink(url));
    this.waiting = new WaitingView(call, {
      count: (unseen) => {
        this.drawWaitingCount(unseen);
        // The agents view draws the tasks' questions from the list too.
        this.agents.redraw();
      },
      openChat: (session) => hooks.openChat(session),
      current: () => hooks.session(),
      project: () => hooks.summary()?.project?.id ?? null,
    });
    this.agents = new AgentsView(call, {
      question: (task, id) => this.questionOf(task, id),
      decide: (approval, choice) => hooks.decide(approval, choice),
      project: () => hooks.summary()?.project?.id ?? null,
    });
    this.board = new BoardPane(call);
    this.setup = new SetupView(call);
    this.changes = new ChangesView(call, (available) => {
      byId("show-changes").hidden = !available;
    });
    this.pane = new Pane(byId("pane"));
    this.drawTopbar();
  }

  readonly handlers: EventHandlers = {
    turn_finished: (event) => {
      if (event.session !== this.hooks.session()) return;
      this.agents.turnEnded();
      void this.files?.turnEnded();
    },
    approval_closed: (event) => {
      if (typeof event.id !== "string") return;
      this.waiting.closed(event.id);
      this.agents.soon();
    },
    attention: () => {
      this.waiting.soon();
      this.agents.soon();
    },
    orch: (event) => {
      this.agents.onOrch(event);
      const type = event.event?.type;
      if (typeof type === "string") this.board.onEvent(type);
    },
    orch_text: (event) => this.agents.onText(event),
    // Events were lost: what the views show is read again.
    orch_lagged: () => this.readAgain(),
    files_changed: (event) => this.files?.onFilesChanged(event.session, event.paths),
    proc: (event) => {
      const change = processEvent(event.event);
      if (typeof event.session === "string" && change) this.processes.onEvent(event.session, change);
    },
    term: (event) => this.terminal?.onEvent(event),
    ext: (event) => {
      const job = event.name === "reduzuv:job" ? jobEvent(event.payload) : null;
      if (job) this.setup.onEvent(job);
    },
  };

  get open(): boolean {
    return this.pane.open;
  }

  close(): void {
    this.pane.close();
  }

  reopenLast(): void {
    this.reopen();
  }

  // The team's views read again: what they show may have changed while the page was not
  // following the feed.
  readAgain(): void {
    this.agents.soon();
    this.board.soon();
    this.waiting.soon();
  }

  // After the feed was read again: output it did not bring meanwhile.
  caughtUp(): void {
    void this.terminal?.catchUp();
  }

  // The shown chat's summary changed.
  follow(summary: Summary | null): void {
    const location = this.hooks.location();
    if (this.pane.open) this.processes.follow(location);
    void this.changes.probe(location, summary?.project?.workspace ?? "");
  }

  // ---- the top bar ------------------------------------------------------------------------

  private drawTopbar(): void {
    const actions = byId("topbar-actions");
    clear(actions);
    const button = (id: string, title: string, label: string, run: () => void, glyph: string | null, ...more: Node[]) =>
      h(
        "button",
        { class: "tool-button", type: "button", id, title, onclick: run },
        glyph ? icon(glyph) : null,
        h("span", null, label),
        ...more
      );
    actions.append(
      button("show-trace", "Trace of the last turn", "Trace", () => void this.showTrace(null), "trace"),
      button("show-context", "What the model receives", "Context", () => void this.showContext(), "context"),
      button("show-processes", "What agents started in this project", "Processes", () => this.showProcesses(), "processes"),
      button("show-files", "The project's files", "Files", () => void this.showFiles(), "files"),
      button("show-terminal", "The project's Terminal", "Terminal", () => void this.showTerminal(), "terminal"),
      button("show-browser", "This chat's browser", "Browser", () => void this.showBrowser(), "browser"),
      button("show-agents", "The agents and their tasks", "Agents", () => this.showTeam("Agents", this.agents), "agents"),
      button("show-board", "The project's work board", "Board", () => this.showTeam("Board", this.board), "board"),
      button(
        "show-waiting",
        "What waits for you",
        "Waiting",
        () => this.showTeam("Waiting for you", this.waiting),
        "waiting",
        h("span", { class: "waiting-count", id: "waiting-count", hidden: true })
      ),
      button("show-plugins", "MCP plug-ins and the marketplace", "Plug-ins", () => void this.showPlugins(), null),
      button("show-skills", "Skills and skill packages", "Skills", () => void this.showSkills(), null),
      button("show-changes", "The project's Git changes", "Changes", () => this.showChanges(), null),
      button("show-setup", "Agent programs and local models", "Set up", () => this.showSetup(), null),
      button("show-settings", "Models and keys", "Settings", () => this.showSettings(), null)
    );
    byId("show-changes").hidden = true;
  }

  private drawWaitingCount(unseen: number): void {
    const count = byId("waiting-count");
    count.hidden = unseen === 0;
    count.textContent = String(unseen);
    byId("show-waiting").setAttribute("aria-label", unseen === 0 ? "Waiting" : `Waiting, ${unseen} new`);
  }

  // The card of task `task`'s open question `id`: the question as hello or the feed gave it,
  // else as the waiting list has it.
  private questionOf(task: string, id: string): Approval | null {
    const kept = this.hooks.approval(task, id);
    if (kept) return kept;
    const item = this.waiting.list.questionOf(task);
    return item ? itemApproval(item) : null;
  }

  // ---- the views --------------------------------------------------------------------------

  private shown(title: string, content: Node | string, reopen: () => void): void {
    this.reopen = reopen;
    this.pane.show(title, content);
  }

  // A view of the person's controls or of the team, read afresh each time it opens (the team's
  // follow the feed while shown).
  private showOpened(title: string, view: Opened): void {
    this.shown(title, view.element, () => this.showOpened(title, view));
    void view.open();
  }

  private showTeam(title: string, view: Opened): void {
    this.showOpened(title, view);
  }

  showGrants(): void {
    this.showOpened("Grants", this.grants);
  }

  showSettings(): void {
    this.shown("Settings", this.settings.element, () => this.showSettings());
    this.settings.open();
  }

  showSetup(): void {
    this.shown("Set up", this.setup.element, () => this.showSetup());
    this.setup.open(this.hooks.location());
  }

  private showChanges(): void {
    this.shown("Changes", this.changes.element, () => this.showChanges());
    void this.changes.open(this.hooks.location());
  }

  private showProcesses(): void {
    this.shown("Processes", this.processes.element, () => this.showProcesses());
    void this.processes.open(this.hooks.location());
  }

  // The plug-ins and skills views are loaded the first time they open.
  private async showPlugins(): Promise<void> {
    const { PluginsView } = await import("./plugins.js");
    this.showOpened("Plug-ins", new PluginsView(this.call));
  }

  private async showSkills(): Promise<void> {
    const { SkillsView } = await import("./skills.js");
    this.showOpened("Skills", new SkillsView(this.call));
  }

  // The files view is loaded the first time it opens.
  private async showFiles(): Promise<void> {
    this.reopen = () => void this.showFiles();
    if (!this.files) {
      const { FilesView } = await import("./file-viewer.js");
      this.files ??= new FilesView(
        (method, params) => this.call(method, params ?? {}),
        (project) => this.hooks.openProject(project)
      );
    }
    this.pane.show("Files", this.files.element);
    await this.files.open(this.hooks.location());
  }

  // The project's files again (a project was opened).
  async reopenFiles(): Promise<void> {
    await this.files?.open(this.hooks.location());
  }

  // The Terminal view is loaded, with its emulator, the first time it opens.
  private async showTerminal(): Promise<void> {
    this.reopen = () => void this.showTerminal();
    if (!this.terminal) {
      const { TerminalView } = await import("./terminal.js");
      this.terminal ??= new TerminalView((method, params) => this.call(method, params ?? {}));
    }
    this.pane.show("Terminal", this.terminal.element);
    await this.terminal.open(this.hooks.location()?.project ?? null);
  }

  // The browser view is loaded the first time it opens.
  private async showBrowser(): Promise<void> {
    this.reopen = () => void this.showBrowser();
    if (!this.browser) {
      const { BrowserView } = await import("./browser-view.js");
      this.browser ??= new BrowserView((method, params) => this.call(method, params ?? {}));
    }
    this.pane.show("Browser", this.browser.element);
    await this.browser.open(this.hooks.location());
  }

  async showTrace(index: number | null): Promise<void> {
    this.reopen = () => void this.showTrace(index);
    try {
      const trace = (await this.call("trace", index === null ? {} : { index })) as Trace | null;
      if (!trace) {
        this.pane.show("Trace", "No turn to trace yet.");
        return;
      }
      this.pane.show("Trace", this.reportElement(traceReport(trace)));
    } catch (e) {
      this.pane.show("Trace", e instanceof Error ? e.message : String(e));
    }
  }

  private async showContext(): Promise<void> {
    this.reopen = () => void this.showContext();
    try {
      const view = (await this.call("context", {})) as ContextView;
      this.pane.show("Context", this.reportElement(contextReport(view)));
    } catch (e) {
      this.pane.show("Context", e instanceof Error ? e.message : String(e));
    }
  }

  private reportElement(report: Report): Node {
    return renderReport(report, { command: (cmd) => this.hooks.reportCommand(cmd) }) ?? h("p", null, "Nothing to show.");
  }
}
