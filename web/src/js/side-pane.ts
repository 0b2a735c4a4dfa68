// The top bar's buttons and the views of the side pane they open: the trace and context
// reports, processes, files, Terminal, browser, the team's views (agents, board, waiting),
// plug-ins, skills, grants, Changes, setup and settings. Each view reads afresh when it opens.
// Only the waiting list (whose count the top bar shows from the start) is part of the page's
// first load: every other view, with its style sheet, is loaded the first time it opens, and until then the feed events it follows are not read. The pane's views
// follow the feed events of their kinds.
import { h, byId, clear, icon, styleSheet, toast } from "./dom.js";
import { placeOf } from "./format.js";
import { isRecord } from "./checked.js";
import type { Approval, Choice, PageMessage, Summary } from "./conversation.js";
import type { ChatPanel } from "./chat-panel.js";
import type { EventHandlers } from "./events.js";
import { projectCall, windowCall } from "./extension.js";
import { Pane } from "./pane.js";
import { withinReadLimit, type Catalog } from "./catalog.js";
import { specOfSummary } from "./model-picker.js";
import type { SettingsView } from "./settings.js";
import type { GrantsView } from "./grants.js";
import type { HistoryView } from "./history.js";
import type { Location, ProcessesView } from "./processes.js";
import type { FilesView } from "./file-viewer.js";
import type { TerminalView } from "./terminal.js";
import type { BrowserViewCommands } from "./transport.js";
import type { SetupView } from "./setup.js";
import type { AccountPane } from "./account.js";
import type { ChangesView } from "./changes.js";
import type { PlaceChangesView } from "./place-changes.js";
import type { StudioView } from "./design-studio.js";
import { itemApproval, WaitingView } from "./waiting.js";
import type { AgentsView } from "./agents.js";
import type { BoardPane } from "./board.js";
import type { GroupsView } from "./groups.js";
import type { ComputerUseView } from "./computer-use.js";
import type { ComputersView } from "./computers.js";
import type { SchedulesView } from "./calendar.js";
import type { AutomationsView } from "./automations.js";
import type { LiveModel } from "./orchestration.js";
import type { TaskInspector } from "./inspect.js";
import type { AgentChatView } from "./agent-chat.js";
import { contextReport, renderReport, traceReport, type Report, type Trace } from "./report.js";
import { callRow } from "./wire.js";
import { ViewsMenu, type ViewGroup } from "./views-menu.js";

// The page object the page puts on the window (app.ts), as the views beside it listen to it:
// `on` answers the call that stops the listening.
declare global {
  interface Window {
    readonly vok?: { on(name: string, listener: (event: PageMessage) => void): () => void };
  }
}

type Call = (method: string, params?: unknown) => Promise<unknown>;

// The views that are work of their own: they take the chat's place, not the narrow pane.
const WIDE_VIEWS = new Set(["Board"]);

// The text members of a kept view, each with the form it must have, and the member a view
// cannot be opened again without. A task's and a group's ids are of one form.
const KEPT_ID = /^[A-Za-z0-9._:-]{1,128}$/;
const KEPT_TEXTS: [keyof KeptView & ("session" | "task" | "agent" | "chat" | "design" | "id"), RegExp][] = [
  ["session", /^[^]{1,256}$/],
  ["task", KEPT_ID],
  ["agent", /^[a-z0-9._-]{1,64}$/],
  ["chat", /^[^]{1,128}$/],
  ["design", /^[A-Za-z0-9_-]{1,128}$/],
  ["id", KEPT_ID],
];
const KEPT_NEEDS: Record<string, keyof KeptView> = { chat: "session", task: "task", agent: "agent", "group-chat": "id" };

// A kept view as the window's layout wrote it, or null when it names none: an object of the
// form above, or a top-bar button's id ("show-files").
export function keptView(value: unknown): KeptView | null {
  if (typeof value === "string") return /^show-[a-z]+$/.test(value) ? { view: value.slice(5) } : null;
  if (typeof value !== "object" || value === null) return null;
  const given = value as Record<string, unknown>;
  const { view, index, url } = given;
  if (typeof view !== "string" || !/^[a-z_-]+$/.test(view)) return null;
  const kept: KeptView = { view };
  for (const [name, form] of KEPT_TEXTS) {
    const text = given[name];
    if (typeof text === "string" && form.test(text)) kept[name] = text;
  }
  if (Number.isSafeInteger(index) && (index as number) >= 0) kept.index = index as number;
  if (typeof url === "string" && url.length <= 8192 && /^https?:\/\//i.test(url)) kept.url = url;
  if (given.web === true) kept.web = true;
  // A view named like a member every object has ("constructor") needs a member no kept view
  // holds, and is refused: no view has such a name.
  const needs = KEPT_NEEDS[view];
  return needs && kept[needs] === undefined ? null : kept;
}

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
  // Puts a text into the message box, unsent.
  fill(text: string): void;
  // The page's feed events by name, for a chat shown beside the window's.
  on(name: string, listener: (event: PageMessage) => void): () => void;
  // Opens a chat in a window of its own, at the screen point it was dropped at (0 for a
  // coordinate the page does not have); absent in a browser tab.
  detach?: (args: { session: string; x: number; y: number }) => Promise<unknown>;
  // In this computer's window: a linked runtime's item opens its page here.
  visits?: boolean;
  // False on another runtime's page shown in the window (the cloud's): this computer's
  // account is not that page's, so Account is not offered there.
  local?: boolean;
  // The pane shows another view (or the window's browser another address).
  kept?(view: KeptView): void;
  // The window's own web view for the Browser panel; absent in a browser tab.
  browserView?: BrowserViewCommands;
  // This computer's folder chooser (the window's); absent in a browser tab.
  pickFolder?: (title: string) => Promise<string | null>;
  // Whether the runtime keeps an agent chat's files in the agent's folder (hello says).
  agentChatFiles?(): boolean;
  // Who holds the computer as hello said.
  computerUser?(): unknown;
  computerHazard?(): unknown;
}

// The Browser panel: the chat's browser seen as pictures; in the window, that or the window's
// own web view.
interface BrowserPanel {
  element: HTMLElement;
  open(location: Location | null, kept?: KeptView): Promise<void>;
  // Which of the two the window's panel shows, and the web view's address.
  kept?(): KeptView;
}

// A view of the pane as the window's layout keeps it, however it was opened: its name (a
// top-bar view's is its button's id without "show-"), and the chat beside's session, the
// traced turn's index, the inspected task, or whether the window's Browser panel shows its own
// web view and on which address.
export interface KeptView {
  view: string;
  session?: string;
  task?: string;
  agent?: string;
  chat?: string;
  index?: number;
  url?: string;
  web?: boolean;
  // Studio's open design.
  design?: string;
  // The group whose conversation shows ("group-chat").
  id?: string;
}

// A view of the pane that reads afresh each time it opens.
interface Opened {
  element: HTMLElement;
  open(): Promise<void>;
}

// A view loaded the first time it opens; `value` is null until then.
class Later<T> {
  value: T | null = null;
  private loading: Promise<T> | null = null;

  constructor(private readonly load: () => Promise<T>) {}

  get(): Promise<T> {
    this.loading ??= this.load().then((value) => (this.value = value));
    return this.loading;
  }
}

export class SidePane {
  readonly pane: Pane;
  private readonly settings: Later<SettingsView>;
  readonly waiting: WaitingView;
  private readonly grants: Later<GrantsView>;
  private readonly history: Later<HistoryView>;
  private readonly processes: Later<ProcessesView>;
  private readonly agents: Later<AgentsView>;
  private readonly board: Later<BoardPane>;
  private readonly groups: Later<GroupsView>;
  private readonly computers: Later<ComputersView>;
  private readonly computerUse: Later<ComputerUseView>;
  private readonly schedules: Later<SchedulesView>;
  private readonly automations: Later<AutomationsView>;
  private readonly setup: Later<SetupView>;
  private readonly account: Later<AccountPane>;
  // The launch's check of this computer's account, once the page sent it.
  private checking?: Promise<unknown>;
  private readonly changes: Later<ChangesView>;
  private readonly placeChanges: Later<PlaceChangesView>;
  private readonly studio: Later<StudioView>;
  private readonly files: Later<FilesView>;
  private readonly terminal: Later<TerminalView>;
  private readonly browser: Later<BrowserPanel>;
  // The live model of the shown project's orchestration the team's views share, and the task
  // inspector on it.
  private readonly live: Later<LiveModel>;
  private readonly inspector: Later<TaskInspector>;
  private readonly agentChat: Later<AgentChatView>;
  // Which (runtime, project, folder) hold a repository, as last probed.
  private readonly repositories = new Map<string, boolean>();
  private beside: ChatPanel | null = null;
  // The top bar's views: the menu and the buttons kept in reach.
  private views!: ViewsMenu;

  // The view the side pane showed last, opened afresh by Ctrl+\; the trace of the last turn
  // before any other.
  private last: KeptView = { view: "trace" };

  constructor(
    private readonly call: Call,
    catalog: Catalog,
    private readonly hooks: SidePaneHooks
  ) {
    this.settings = new Later(async () => new (await import("./settings.js")).SettingsView(call, catalog));
    this.waiting = new WaitingView(call, {
      count: (unseen) => {
        this.drawWaitingCount(unseen);
        // The agents view and an agent's chat draw the tasks' questions from the list too.
        this.agents.value?.redraw();
        this.agentChat.value?.redraw();
      },
      openChat: (session) => hooks.openChat(session),
      current: () => hooks.session(),
      project: () => hooks.summary()?.project?.id ?? null,
      visits: hooks.visits === true,
    });
    const withCall = (method: string, params?: unknown) => call(method, params ?? {});
    this.grants = new Later(async () => new (await import("./grants.js")).GrantsView(call));
    this.history = new Later(async () => new (await import("./history.js")).HistoryView(call, (session) => hooks.openChat(session)));
    this.processes = new Later(async () => {
      const [{ ProcessesView }] = await Promise.all([import("./processes.js"), styleSheet("processes.css")]);
      return new ProcessesView(call, (url) => hooks.openLink(url));
    });
    this.live = new Later(async () => {
      const { LiveModel } = await import("./orchestration.js");
      return new LiveModel({
        call,
        location: () => hooks.location(),
        // The page has read its state once a summary came.
        ready: () =>
          new Promise<void>((resolve) => {
            const off = hooks.on("vok:summary", () => {
              off();
              resolve();
            });
          }),
        on: (name, listener) => hooks.on(name, (event) => listener(event)),
      });
    });
    this.inspector = new Later(async () => {
      const [{ TaskInspector }, live] = await Promise.all([import("./inspect.js"), this.live.get(), styleSheet("orchestration.css")]);
      return new TaskInspector(live, {
        local: hooks.local !== false,
        openOutside: hooks.browserView ? (url) => hooks.openLink(url) : undefined,
        openTask: (id) => void this.showTask(id),
        titled: (title) => {
          if (this.inspector.value?.element.isConnected) this.pane.retitle(title);
        },
      });
    });
    this.agentChat = new Later(async () => {
      const [{ AgentChatView }, live] = await Promise.all([import("./agent-chat.js"), this.live.get(), styleSheet("orchestration.css")]);
      return new AgentChatView(live, call, catalog, {
        titled: (title) => {
          if (this.agentChat.value?.element.isConnected) this.pane.retitle(title);
        },
        selection: () => this.board.value?.selected() ?? null,
        pickFolder: hooks.pickFolder,
        openChat: (session) => hooks.openChat(session),
        openSettings: () => this.showSettings(),
        agentChatFiles: () => hooks.agentChatFiles?.() === true,
        question: (task, id) => this.questionOf(task, id),
        decide: (approval, choice) => hooks.decide(approval, choice),
      });
    });
    this.agents = new Later(async () => {
      const [{ AgentsView }, { AgentsCanvas }, live] = await Promise.all([import("./agents.js"), import("./agents-canvas.js"), this.live.get(), styleSheet("orchestration.css")]);
      const canvas = new AgentsCanvas(live, {
        project: () => hooks.location()?.project ?? null,
        openAgent: (name) => void this.showAgent(name),
        suggest: (text) => hooks.fill(text),
        toast: (text, tone) => toast(text, tone),
        models: () => catalog.list ?? [],
        chosen: () => specOfSummary(hooks.summary()?.model),
        offers: async () => {
          const answer = await withinReadLimit(callRow(call, "worker_offers", {}));
          return Array.isArray(answer) ? answer.filter((o) => o && typeof o.spec === "string" && typeof o.title === "string") : [];
        },
      });
      return new AgentsView(call, {
        canvas,
        question: (task, id) => this.questionOf(task, id),
        decide: (approval, choice) => hooks.decide(approval, choice),
        project: () => hooks.summary()?.project?.id ?? null,
        openTask: (id) => void this.showTask(id),
        models: () => catalog.list ?? [],
      });
    });
    this.board = new Later(async () => new (await import("./board.js")).BoardPane(call, () => hooks.location()));
    this.groups = new Later(async () => {
      const [{ GroupsView }] = await Promise.all([import("./groups.js"), styleSheet("team-views.css")]);
      // The list ("Groups") or a group's conversation ("Group"), shown and kept as the pane's view.
      return new GroupsView(call, (view, title, element) => (this.keep(view), this.shown(title, element)));
    });
    this.computers = new Later(async () => {
      const vok = window.vok;
      const [{ ComputersView }] = await Promise.all([import("./computers.js"), styleSheet("team-views.css")]);
      return new ComputersView(call, (kind, fn) => vok?.on(`vok:${kind}`, fn));
    });
    this.computerUse = new Later(async () => {
      const vok = window.vok;
      const [{ ComputerUseView }] = await Promise.all([import("./computer-use.js"), styleSheet("computer-use.css")]);
      return new ComputerUseView(
        call,
        (kind, fn) => vok?.on(`vok:${kind}`, fn),
        hooks.computerUser?.() ?? null,
        hooks.computerHazard?.() ?? null,
        () => hooks.summary()
      );
    });
    this.schedules = new Later(async () => {
      const [{ SchedulesView }] = await Promise.all([import("./calendar.js"), styleSheet("calendar.css")]);
      return new SchedulesView(
        call,
        () => hooks.location(),
        async (schedule) => {
          const automations = await this.automations.get();
          await automations.adopt(schedule);
          this.keep({ view: "automations" });
          this.shown("Automations", automations.element);
          automations.focusEditor();
        }
      );
    });
    this.automations = new Later(async () => {
      const [{ AutomationsView }] = await Promise.all([import("./automations.js"), styleSheet("automations.css")]);
      return new AutomationsView(call, () => hooks.location(), (session) => {
        hooks.openChat(session);
        // A narrow window's pane lies over the chat it opens.
        if (matchMedia("(max-width: 820px)").matches) this.pane.close();
      });
    });
    this.setup = new Later(async () => {
      const [{ SetupView }] = await Promise.all([import("./setup.js"), styleSheet("setup.css")]);
      return new SetupView(
        call,
        (url) => hooks.openLink(url),
        () => void catalog.load()
      );
    });
    this.account = new Later(async () => {
      const [{ AccountPane }] = await Promise.all([import("./account.js"), styleSheet("setup.css")]);
      const view = new AccountPane(call);
      void view.checked(this.checking);
      return view;
    });
    this.placeChanges = new Later(async () => {
      const [{ PlaceChangesView }] = await Promise.all([import("./place-changes.js"), styleSheet("place-changes.css")]);
      return new PlaceChangesView(call);
    });
    this.changes = new Later(async () => {
      const [{ ChangesView }] = await Promise.all([import("./changes.js"), styleSheet("setup.css")]);
      return new ChangesView(call);
    });
    // Design Studio loads with its style sheet the first time it opens.
    this.studio = new Later(async () => {
      const [{ StudioView }] = await Promise.all([import("./design-studio.js"), styleSheet("design-studio.css")]);
      const vok = window.vok;
      return new StudioView(
        call,
        (design) => this.keep(design ? { view: "studio", design } : { view: "studio" }),
        (name, fn) => vok?.on(name, fn) ?? (() => {}),
        this
      );
    });
    this.files = new Later(async () => {
      const { FilesView } = await import("./file-viewer.js");
      return new FilesView(withCall, (project) => hooks.openProject(project), (design) => this.showStudio(design));
    });
    this.terminal = new Later(async () => new (await import("./terminal.js")).TerminalView(withCall));
    this.browser = new Later(async (): Promise<BrowserPanel> => {
      const commands = hooks.browserView;
      const { BrowserView } = await import("./browser-view.js");
      if (!commands) return new BrowserView(withCall);
      const [{ BrowserPanels }] = await Promise.all([import("./browser-window.js"), styleSheet("browser-view.css")]);
      return new BrowserPanels(new BrowserView(withCall), commands, (kept) => {
        if (this.last.view === "browser" && this.pane.open) this.keep(kept);
      });
    });
    this.pane = new Pane(byId("pane"));
    this.drawTopbar();
  }

  readonly handlers: EventHandlers = {
    turn_finished: (event) => {
      if (event.session !== this.hooks.session()) return;
      this.agents.value?.turnEnded();
      void this.files.value?.turnEnded();
    },
    // A question an agent's chat may show arrived or closed.
    approval: () => this.agentChat.value?.redraw(),
    approval_closed: (event) => {
      this.agentChat.value?.redraw();
      if (typeof event.id !== "string") return;
      this.waiting.closed(event.id);
      this.agents.value?.soon();
    },
    attention: () => {
      this.computers.value?.soon();
      this.waiting.soon();
      this.agents.value?.soon();
    },
    orch: (event) => {
      this.agents.value?.onOrch(event);
      const type = event.event?.type;
      if (typeof type === "string") this.board.value?.onEvent(type);
      if (typeof type === "string") this.schedules.value?.onEvent(type);
      if (typeof type === "string") this.automations.value?.onEvent(type);
    },
    orch_text: (event) => this.agents.value?.onText(event),
    // Events were lost: what the views show is read again.
    orch_lagged: () => this.readAgain(),
    files_changed: (event) => this.files.value?.onFilesChanged(event.session, event.paths),
    proc: (event) => {
      if (typeof event.session === "string") this.processes.value?.onEvent(event.session, event.event);
    },
    term: (event) => {
      this.terminal.value?.onEvent(event);
      this.agentChat.value?.onTerm(event);
    },
    ext: (event) => {
      if (event.name === "reduzuv:account" || event.name === "reduzuv:cloud") this.account.value?.onEvent(event.name, event.payload);
      if (event.name === "vok:group") this.groups.value?.onEvent(event.payload);
    },
  };

  get open(): boolean {
    return this.pane.open;
  }

  close(): void {
    this.pane.close();
  }

  reopenLast(): void {
    this.restore(this.last);
  }

  // Opens a view as it was kept; false when no view has that name.
  restore(kept: KeptView): boolean {
    const views: Record<string, () => unknown> = {
      trace: () => this.showTrace(kept.index ?? null),
      context: () => this.showContext(),
      processes: () => this.showProcesses(),
      files: () => this.showFiles(),
      terminal: () => this.showTerminal(),
      browser: () => this.showBrowser(kept),
      agents: () => this.showTeam("agents", "Agents", this.agents),
      board: () => this.showTeam("board", "Board", this.board),
      groups: () => this.showTeam("groups", "Groups", this.groups),
      "group-chat": () => this.groups.get().then((view) => view.show(kept.id ?? "", true)),
      computers: () => this.showTeam("computers", "Computers", this.computers),
      computer_use: () => this.showTeam("computer_use", "Computer use", this.computerUse),
      schedules: () => this.showTeam("schedules", "Schedules", this.schedules),
      automations: () => this.showTeam("automations", "Automations", this.automations),
      waiting: () => this.showWaiting(),
      plugins: () => this.showPlugins(),
      skills: () => this.showSkills(),
      changes: () => this.showChanges(),
      studio: () => this.showStudio(kept.design),
      setup: () => this.showSetup(),
      account: () => this.showAccount(),
      settings: () => this.showSettings(),
      grants: () => this.showGrants(),
      history: () => this.showHistory(""),
      chat: () => kept.session && this.showChat(kept.session),
      task: () => kept.task && this.showTask(kept.task),
      agent: () => kept.agent && this.showAgent(kept.agent, kept.chat ?? null),
    };
    const open = Object.hasOwn(views, kept.view) ? views[kept.view] : undefined;
    if (!open) return false;
    void open();
    return true;
  }

  private keep(view: KeptView): void {
    this.last = view;
    this.hooks.kept?.(view);
  }

  // The team's views read again: what they show may have changed while the page was not
  // following the feed.
  readAgain(): void {
    this.agents.value?.soon();
    this.board.value?.soon();
    this.schedules.value?.soon();
    this.automations.value?.soon();
    this.waiting.soon();
  }

  // After the feed was read again: output it did not bring meanwhile.
  caughtUp(): void {
    void this.terminal.value?.catchUp();
  }

  // The shown chat's summary changed.
  follow(summary: Summary | null): void {
    this.drawPlaceChanges(summary);
    this.computerUse.value?.follow();
    const location = this.hooks.location();
    if (this.pane.open) this.processes.value?.follow(location);
    const folder = summary?.project?.workspace ?? "";
    // The project's folder changed (/folder, another window): the open files view shows the
    // new one.
    const where = `${location?.runtime ?? ""}\u0000${location?.project ?? ""}\u0000${folder}`;
    if (this.shownFolder !== null && where !== this.shownFolder && this.pane.open && this.files.value?.element.isConnected) void this.reopenFiles();
    this.shownFolder = where;
    void this.probeRepository(location, folder);
  }
  // The runtime, project and folder of the last summary followed.
  private shownFolder: string | null = null;

  // Asks once per runtime, project and folder whether the folder is a repository; the Changes
  // entry is offered only then. A failed probe is asked again next time.
  private async probeRepository(location: Location | null, folder: string): Promise<void> {
    const offer = (available: boolean) => this.offerChanges(available);
    if (!location) return offer(false);
    const key = `${location.runtime}\u0000${location.project}\u0000${folder}`;
    const known = this.repositories.get(key);
    if (known !== undefined) return offer(known);
    try {
      const state = await projectCall(this.call, location, "reduzuv.git_state");
      this.repositories.set(key, state.available === true);
      offer(state.available === true);
    } catch {
      offer(false);
    }
  }

  // ---- the top bar ------------------------------------------------------------------------

  private drawTopbar(): void {
    const actions = byId("topbar-actions");
    clear(actions);
    const team = (name: string, title: string, later: Later<Opened>) => () => this.showTeam(name, title, later);
    const groups: ViewGroup[] = [
      {
        label: "Team",
        views: [
          { name: "waiting", label: "Waiting", about: "What waits for you", glyph: "waiting", open: () => this.showWaiting(), inReach: true },
          { name: "agents", label: "Agents", about: "The agents and their tasks", glyph: "agents", open: team("agents", "Agents", this.agents), inReach: true },
          { name: "board", label: "Board", about: "The project's work board", glyph: "board", open: team("board", "Board", this.board) },
          { name: "groups", label: "Groups", about: "Talk to several agents at once", glyph: "groups", open: team("groups", "Groups", this.groups) },
          { name: "schedules", label: "Schedules", about: "Schedules and the calendar of their runs", glyph: "calendar", open: team("schedules", "Schedules", this.schedules) },
          { name: "automations", label: "Automations", about: "Automations and their runs", glyph: "automations", open: team("automations", "Automations", this.automations) },
          { name: "computers", label: "Computers", about: "Your other computers", glyph: "computers", open: team("computers", "Computers", this.computers) },
          { name: "computer_use", label: "Computer use", about: "Agents using the apps on this computer", glyph: "computers", open: team("computer_use", "Computer use", this.computerUse) },
        ],
      },
      {
        label: "Project",
        views: [
          { name: "files", label: "Files", about: "The project's files", glyph: "files", open: () => void this.showFiles(), inReach: true },
          { name: "terminal", label: "Terminal", about: "The project's Terminal", glyph: "terminal", open: () => void this.showTerminal() },
          { name: "processes", label: "Processes", about: "What agents started in this project", glyph: "processes", open: () => this.showProcesses() },
          { name: "changes", label: "Changes", about: "The project's Git changes", glyph: "changes", open: () => this.showChanges() },
          { name: "studio", label: "Studio", about: "Design screens and interfaces in your project", glyph: "studio", open: () => this.showStudio() },
        ],
      },
      {
        label: "This chat",
        views: [
          { name: "trace", label: "Trace", about: "What the last turn did, step by step", glyph: "trace", open: () => void this.showTrace(null) },
          { name: "context", label: "Context", about: "What the model receives", glyph: "context", open: () => void this.showContext() },
          { name: "browser", label: "Browser", about: "This chat's browser", glyph: "browser", open: () => void this.showBrowser() },
        ],
      },
      {
        label: "Add-ons and settings",
        views: [
          { name: "plugins", label: "Plug-ins", about: "MCP plug-ins and the marketplace", glyph: "plugins", open: () => void this.showPlugins() },
          { name: "skills", label: "Skills", about: "Skills and skill packages", glyph: "skills", open: () => void this.showSkills() },
          { name: "setup", label: "Set up", about: "Agent programs and local models", glyph: "setup", open: () => this.showSetup() },
          { name: "grants", label: "Grants", about: "What agents may do without asking", glyph: "grants", open: () => this.showGrants() },
          { name: "account", label: "Account", about: "VOK Account, credit and your phone", glyph: "account", open: () => this.showAccount() },
          { name: "settings", label: "Settings", about: "Models and keys", glyph: "settings", open: () => this.showSettings() },
        ],
      },
    ];
    this.views = new ViewsMenu(groups, { waiting: h("span", { class: "waiting-count", id: "waiting-count", hidden: true }) });
    actions.append(this.views.element);
    this.offerChanges(false);
    if (this.hooks.local === false) this.hideAccount();
  }

  // Once per launch, quietly: this computer's account checked with the service. The Account
  // view, made before or after, takes the answer too.
  checkAccount(): Promise<unknown> {
    const answer = (this.checking = windowCall(this.call, "reduzuv.account", { check: true }));
    void this.account.value?.checked(answer);
    return answer;
  }

  // A page that keeps no account of this computer offers no Account view.
  hideAccount(): void {
    const account = this.views.item("account");
    if (account) account.hidden = true;
  }

  // The Changes view is offered only for a project folder that is a repository.
  private offerChanges(available: boolean): void {
    const item = this.views.item("changes");
    if (item) item.hidden = !available;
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

  // A chat held on another computer offers its changes to bring back, with how many it made.
  private drawPlaceChanges(summary: Summary | null): void {
    const held = placeOf(summary);
    const place = isRecord(held) ? held.name : undefined;
    const changes = isRecord(summary) ? summary.changes : undefined;
    const button = byId<HTMLButtonElement>("place-changes");
    button.hidden = typeof place !== "string";
    const count = typeof changes === "number" ? changes : 0;
    button.textContent = count > 0 ? `Changes ${count}` : "Changes";
    button.onclick = typeof place === "string" ? () => this.showPlaceChanges(place) : null;
  }

  private showPlaceChanges(place: string): void {
    const session = this.hooks.session();
    if (!session) return;
    void this.placeChanges.get().then((view) => {
      this.shown(`Changes on ${place}`, view.element);
      void view.open(session, place);
    });
  }

  // ---- the views --------------------------------------------------------------------------

  private shown(title: string, content: Node | string, wide = false): void {
    this.pane.show(title, content, wide);
  }

  // A view of the person's controls or of the team, read afresh each time it opens (the team's
  // follow the feed while shown).
  private showOpened(title: string, view: Opened): void {
    this.shown(title, view.element, WIDE_VIEWS.has(title));
    void view.open();
  }

  // A view loaded on first use, then shown as `show` shows it.
  private async showLater<T>(later: Later<T>, kept: KeptView, show: (view: T) => void | Promise<void>): Promise<void> {
    this.keep(kept);
    const view = await later.get();
    await show(view);
  }

  private showTeam(name: string, title: string, later: Later<Opened>): void {
    void this.showLater(later, { view: name }, (view) => this.showOpened(title, view));
  }

  // The Agents view ready to make an agent: its new agent's name takes the keys.
  async newAgent(): Promise<void> {
    await this.showLater(this.agents, { view: "agents" }, (view) => this.showOpened("Agents", view));
    (await this.agents.get()).element.querySelector<HTMLInputElement>("#agent-new-name")?.focus();
  }

  private showWaiting(): void {
    this.keep({ view: "waiting" });
    this.showOpened("Waiting for you", this.waiting);
  }

  showGrants(): void {
    void this.showLater(this.grants, { view: "grants" }, (view) => this.showOpened("Grants", view));
  }

  // The history panel filtered by `words` ("/history" with them).
  showHistory(words: string): void {
    void this.showLater(this.history, { view: "history" }, (view) => {
      view.filter(words);
      this.showOpened("History", view);
    });
  }

  showSettings(): void {
    void this.showLater(this.settings, { view: "settings" }, (view) => {
      this.shown("Settings", view.element);
      view.open();
    });
  }

  showSetup(): void {
    void this.showLater(this.setup, { view: "setup" }, (view) => {
      this.shown("Set up", view.element);
      view.open(this.hooks.location());
    });
  }

  showAccount(): void {
    if (this.hooks.local === false) return;
    void this.showLater(this.account, { view: "account" }, (view) => {
      this.shown("Account", view.element);
      void view.open();
    });
  }

  // Design Studio: the gallery of the project's designs, or the editor of `design`; `presented`
  // when an agent shows it, which Studio takes only for the design it shows, if it shows one.
  showStudio(design?: string, presented = false): void {
    if (presented && design && this.studio.value?.accepts(design) === false) return;
    void this.showLater(this.studio, design ? { view: "studio", design } : { view: "studio" }, (view) => {
      this.shown("Studio", view.element, true);
      void view.open(this.hooks.location(), design, presented);
    });
  }

  private showChanges(): void {
    void this.showLater(this.changes, { view: "changes" }, (view) => {
      this.shown("Changes", view.element);
      void view.open(this.hooks.location());
    });
  }

  private showProcesses(): void {
    void this.showLater(this.processes, { view: "processes" }, (view) => {
      this.shown("Processes", view.element);
      void view.open(this.hooks.location());
    });
  }

  // The plug-ins and skills views are loaded the first time they open, and made afresh each
  // time. Studio opens the plug-ins view too, where its card switches Studio on.
  async showPlugins(): Promise<void> {
    this.keep({ view: "plugins" });
    const [{ PluginsView }] = await Promise.all([import("./plugins.js"), styleSheet("manage.css")]);
    this.showOpened("Plug-ins", new PluginsView(this.call, { location: () => this.hooks.location(), openStudio: () => this.showStudio() }));
  }

  private async showSkills(): Promise<void> {
    this.keep({ view: "skills" });
    const [{ SkillsView }] = await Promise.all([import("./skills.js"), styleSheet("manage.css")]);
    this.showOpened("Skills", new SkillsView(this.call, () => this.hooks.location()));
  }

  private async showFiles(): Promise<void> {
    await this.showLater(this.files, { view: "files" }, async (view) => {
      this.pane.show("Files", view.element);
      await view.open(this.hooks.location());
    });
  }

  // The project's files again (a project was opened).
  async reopenFiles(): Promise<void> {
    await this.files.value?.open(this.hooks.location());
  }

  private async showTerminal(): Promise<void> {
    await this.showLater(this.terminal, { view: "terminal" }, async (view) => {
      this.pane.show("Terminal", view.element);
      await view.open(this.hooks.location()?.project ?? null);
    });
  }

  // With `kept`: what the window's Browser panel showed when it was kept.
  private async showBrowser(kept?: KeptView): Promise<void> {
    const shows = this.hooks.browserView ? (kept ?? this.browser.value?.kept?.() ?? { view: "browser" }) : { view: "browser" };
    await this.showLater(this.browser, shows, async (view) => {
      this.pane.show("Browser", view.element);
      await view.open(this.hooks.location(), kept);
    });
  }

  // The shown project's live model, loaded with its module on first use.
  liveModel(): Promise<LiveModel> {
    return this.live.get();
  }

  // The task inspector on task `id`, loaded with the live model the first time it opens.
  async showTask(id: string): Promise<void> {
    await this.showLater(this.inspector, { view: "task", task: id }, async (view) => {
      this.pane.show("Task", view.element);
      await view.open(id);
    });
  }

  // The chat `chat` of agent `name` (its first chat when null), loaded the first time one opens.
  async showAgent(name: string, chat: string | null = null): Promise<void> {
    const kept: KeptView = chat === null || chat === "new" ? { view: "agent", agent: name } : { view: "agent", agent: name, chat };
    await this.showLater(this.agentChat, kept, async (view) => {
      this.pane.show(name, view.element);
      await view.show(name, chat);
      view.focus();
    });
  }

  // A chat beside the window's own, loaded the first time one opens.
  async showChat(session: string): Promise<void> {
    this.keep({ view: "chat", session });
    if (!this.beside) {
      const { ChatPanel } = await import("./chat-panel.js");
      const detach = this.hooks.detach;
      this.beside ??= new ChatPanel({
        call: this.call,
        on: (name, listener) => this.hooks.on(name, listener),
        link: (url) => this.hooks.openLink(url),
        // A button, not a drop: no screen point, so the window cascades from this one.
        detach: detach && (async (session) => void (await detach({ session, x: 0, y: 0 }))),
        titled: (title) => {
          if (this.beside?.element.isConnected) this.pane.retitle(title);
        },
      });
    }
    this.pane.show("Chat", this.beside.element);
    await this.beside.open(session);
    this.beside.focus();
  }

  async showTrace(index: number | null): Promise<void> {
    this.keep(index === null ? { view: "trace" } : { view: "trace", index });
    try {
      const trace = await callRow(this.call, "trace", index === null ? {} : { index });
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
    this.keep({ view: "context" });
    try {
      const view = await callRow(this.call, "context", {});
      this.pane.show("Context", this.reportElement(contextReport(view)));
    } catch (e) {
      this.pane.show("Context", e instanceof Error ? e.message : String(e));
    }
  }

  private reportElement(report: Report): Node {
    return renderReport(report, { command: (cmd) => this.hooks.reportCommand(cmd) }) ?? h("p", null, "Nothing to show.");
  }
}
