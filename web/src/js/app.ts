// The page: opens the feed subscription, reads "hello", draws the window (the chats, the
// conversation with its running turn and waiting questions, the message box) and keeps it
// current from the feed. Everything the page learns comes from host methods and the feed;
// everything it does goes through host methods (transport.ts). It also offers the page
// object window.vok to the scripts of the application's features.
import { h, byId, clear, icon, toast } from "./dom.js";
import {
  Conversation,
  FeedGate,
  chatTitle,
  sessionOf,
  type Approval,
  type Choice,
  type FeedEvent,
  type Summary,
  type ToolOutputEvent,
  type TranscriptTurn,
} from "./conversation.js";
import { pickTransport, sessionState, signIn, SignedOut, type ConnectionState, type Transport } from "./transport.js";
import { Sidebar, type SessionRow } from "./sidebar.js";
import { ChatView } from "./chat-view.js";
import { Composer, type CommandInfo } from "./composer.js";
import { approvalCard, itemApproval, WaitingView } from "./waiting.js";
import { AgentsView, type OrchTextEvent } from "./agents.js";
import { BoardPane } from "./board.js";
import type { Post } from "./conversation.js";
import { greeting, type Welcome } from "./greeting.js";
import { Pane } from "./pane.js";
import { Catalog, SettingsView } from "./settings.js";
import { modelTitle, specOfSummary } from "./model-picker.js";
import { GrantsView } from "./grants.js";
import { ProcessesView, type Location, type ProcessEvent } from "./processes.js";
import type { FilesView } from "./file-viewer.js";
import type { TerminalView, TermEvent } from "./terminal.js";
import type { BrowserView } from "./browser-view.js";
import { SetupView, type JobEvent } from "./setup.js";
import type { ModelChoice } from "./model-state.js";
import { ChangesView } from "./changes.js";
import { installKeys } from "./keys.js";
import { commandFor, contextReport, renderReport, traceReport, type ContextView, type Report, type Trace } from "./report.js";
import { renderMarkdown } from "./md.js";
import { clearNotes, loadNotes, saveNote } from "./notes.js";

const FIRST_PAGE = 40;
const OLDER_PAGE = 40;
// The newest chats the list asks for: one page of the runtime's listing.
const SESSIONS_PAGE = 200;

interface UiInfo {
  accent: string | null;
  theme: "light" | "dark" | "system";
  logo: string | null;
  welcome: Welcome;
  scripts: string[];
  styles: string[];
}

interface Hello {
  summary: Summary;
  ui: UiInfo;
  commands: CommandInfo[];
  running: string | null;
  live: FeedEvent[];
  seq: number;
  approvals: Approval[];
  working: { session?: string }[];
}

interface Reply {
  report?: Report;
  effect?: { type: string; text?: string };
}

type Listener = (event: FeedEvent) => void;

function connectionText(state: ConnectionState): string {
  switch (state) {
    case "reconnecting":
      return "Connection lost. Reconnecting…";
    case "gone":
      return "The program does not answer here. Still trying; if it was started again at another address, open the address it printed.";
    case "expired":
      return "The program was started again with a new access token: open the address it printed.";
    default:
      return "Disconnected from the runtime.";
  }
}

class Page {
  private transport: Transport;
  private gate = new FeedGate();
  private summary: Summary | null = null;
  private conversation: Conversation | null = null;
  private approvals = new Map<string, Approval>();
  private welcome: Welcome | null = null;
  private listeners = new Map<string, Set<Listener>>();
  private reloading: Promise<void> | null = null;
  private reloadAgain = false;
  private sessionsTimer = 0;
  // The conversation the next reload will most likely show, so its transcript is read
  // beside hello instead of after it.
  private expected: string | null = null;

  readonly sidebar: Sidebar;
  readonly chat: ChatView;
  readonly composer: Composer;
  readonly pane: Pane;
  readonly catalog: Catalog;
  readonly settings: SettingsView;
  readonly grants: GrantsView;
  readonly processes: ProcessesView;
  readonly waiting: WaitingView;
  readonly agents: AgentsView;
  readonly board: BoardPane;
  readonly setup: SetupView;
  // The model remembered for the next start, loaded when first needed: a model is chosen, or a
  // summary changes the shown chat's model, the project's name or the runtime. Until then the
  // last summary is kept, to be followed first.
  private choice: ModelChoice | null = null;
  private choiceLoading: Promise<ModelChoice> | null = null;
  private choiceSeen: Summary | null = null;
  readonly changes: ChangesView;
  ready: Promise<void>;
  private markReady!: () => void;

  constructor() {
    this.transport = pickTransport();
    this.ready = new Promise((resolve) => (this.markReady = resolve));
    this.sidebar = new Sidebar(byId("sessions"), {
      open: (id) => void this.openSession(id),
      rename: (id, title) => this.rename(id, title),
    });
    this.chat = new ChatView(byId("chat"), byId("scroller"), {
      loadOlder: () => this.loadOlder(),
      trace: (index) => void this.showTrace(index),
      link: (url) => this.transport.openLink(url),
      retry: (text) => void this.submit(text).catch((e: unknown) => this.composer.showError(e)),
    });
    this.catalog = new Catalog((method, params) => this.transport.call(method, params));
    this.composer = new Composer(
      byId("composer"),
      {
        submit: (text) => this.submit(text),
        steer: (text) => this.steer(text),
        stop: () => this.stop(),
        mode: (mode) => this.setMode(mode),
        model: async (spec) => (await this.modelChoice()).choose(spec, modelTitle(this.catalog.list ?? [], spec), (s) => this.setModel(s)),
        connect: { call: this.caller, link: (url) => this.transport.openLink(url), setup: (account) => this.showSetup(account) },
      },
      this.catalog
    );
    this.settings = new SettingsView((method, params) => this.transport.call(method, params), this.catalog);
    this.catalog.changed(() => this.drawModel());
    this.grants = new GrantsView((method, params) => this.transport.call(method, params));
    this.processes = new ProcessesView(
      (method, params) => this.transport.call(method, params),
      (url) => this.transport.openLink(url)
    );
    this.waiting = new WaitingView(this.caller, {
      count: (unseen) => {
        this.drawWaitingCount(unseen);
        // The agents view draws the tasks' questions from the list too.
        this.agents.redraw();
      },
      openChat: (session) => void this.openSession(session),
      current: () => sessionOf(this.summary),
      project: () => this.summary?.project?.id ?? null,
    });
    this.agents = new AgentsView(this.caller, {
      question: (task, id) => this.questionOf(task, id),
      decide: (approval, choice) => this.decide(approval, choice),
      project: () => this.summary?.project?.id ?? null,
    });
    this.board = new BoardPane(this.caller);
    this.setup = new SetupView(this.caller);
    this.changes = new ChangesView(this.caller, (available) => {
      byId("show-changes").hidden = !available;
    });
    this.pane = new Pane(byId("pane"));
    this.drawTopbar();
    byId("new-chat").addEventListener("click", () => void this.newChat());
    installKeys({
      newChat: () => void this.newChat(),
      focusComposer: () => this.composer.focus(),
      openCommands: () => this.composer.openCommands(),
      toggleSidebar: () => this.toggleSidebar(),
      togglePane: () => {
        if (this.pane.open) this.pane.close();
        else this.reopenPane();
      },
      stop: () => {
        if (this.conversation?.live == null) return false;
        void this.stop().catch((e: unknown) => this.composer.showError(e));
        return true;
      },
      closePane: () => {
        if (this.pane.open) {
          this.pane.close();
          return true;
        }
        // In a narrow window the chats drawer is the other thing Escape closes.
        if (!document.body.classList.contains("sidebar-open")) return false;
        document.body.classList.remove("sidebar-open");
        return true;
      },
      renameCurrent: () => {
        const id = sessionOf(this.summary);
        if (id) this.sidebar.startRename(id);
      },
      nextChat: (step) => {
        const ids = this.sidebar.ids();
        const at = ids.indexOf(sessionOf(this.summary) ?? "");
        const next = ids[at + step];
        if (next) void this.openSession(next);
      },
    });
  }

  // ---- start-up -------------------------------------------------------------------------

  async start(): Promise<void> {
    try {
      // The subscription first: every event after it reaches the page, so "hello" plus the
      // events after its position is the whole story.
      await this.transport.subscribe({
        event: (message) => this.onFeed(message),
        reopened: () => void this.reload(),
        state: (state) => this.connection(state),
      });
      await this.reload();
      this.markReady();
      this.emit("vok:connected", {});
      // The catalog probes every back end, which can take seconds: it loads beside the chat,
      // and the model menu shows its last answer.
      void this.catalog.load();
    } catch (e) {
      if (e instanceof SignedOut) await this.signInForm();
      else this.fatal(e);
    }
  }

  // Reads the whole state again: hello, the conversation's transcript, the chats. Feed
  // events meanwhile wait in the gate and are applied after, the ones hello already holds
  // dropped.
  reload(expected: string | null = null): Promise<void> {
    if (expected !== null) this.expected = expected;
    if (this.reloading) {
      this.reloadAgain = true;
      return this.reloading;
    }
    this.reloading = (async () => {
      do {
        this.reloadAgain = false;
        this.gate.hold();
        try {
          await this.readState();
        } catch (e) {
          if (e instanceof SignedOut) {
            this.reloading = null;
            await this.signInForm();
            return;
          }
          toast(`Could not load the conversation: ${e instanceof Error ? e.message : String(e)}`, "error");
        }
      } while (this.reloadAgain);
      this.reloading = null;
    })();
    return this.reloading;
  }

  private async readState(): Promise<void> {
    const tz = Intl.DateTimeFormat().resolvedOptions().timeZone;
    const expected = this.expected ?? sessionOf(this.summary);
    this.expected = null;
    const early = expected ? this.readTranscript(expected) : null;
    early?.catch(() => undefined);
    const hello = (await this.transport.call("hello", { tz })) as Hello;
    this.applyUi(hello.ui);
    this.composer.setCommands(hello.commands);
    this.summary = hello.summary;
    this.approvals.clear();
    for (const a of hello.approvals ?? []) this.approvals.set(String(a.id), a);
    const session = sessionOf(hello.summary);
    const conversation = new Conversation(session ?? "");
    // A conversation without stored turns has no transcript to read.
    const stored = hello.summary?.session?.turns;
    if (session && stored !== 0) {
      let page = await (session === expected && early ? early : this.readTranscript(session));
      // Read before hello, the page may miss a turn that ended in between: hello's count of
      // stored turns tells.
      const newest = page.length > 0 ? page[page.length - 1]!.index + 1 : 0;
      if (typeof stored === "number" && newest < stored) page = await this.readTranscript(session);
      conversation.addTranscript(page, false);
    }
    conversation.restoreLive(hello.running, hello.live ?? []);
    this.conversation = conversation;
    this.chat.show(conversation, this.emptyState(), this.storedNotes(conversation.session));
    this.drawSummary();
    this.drawWaiting();
    this.setWorking(hello.working);
    const ready = this.gate.begin(hello.seq);
    if (ready === "reload") {
      this.reloadAgain = true;
      return;
    }
    for (const event of ready) this.dispatch(event);
    // The team's views read again too: what they show may have changed while the page was
    // not following the feed.
    this.waiting.soon();
    this.agents.soon();
    this.board.soon();
    // Output the feed did not bring while it was read again.
    void this.terminal?.catchUp();
    await this.loadSessions();
  }

  private async readTranscript(session: string): Promise<TranscriptTurn[]> {
    const page = await this.transport.call("transcript", { session, limit: FIRST_PAGE });
    return Array.isArray(page) ? (page as TranscriptTurn[]) : [];
  }

  private applyUi(ui: UiInfo): void {
    const root = document.documentElement;
    if (ui.theme) root.dataset.themePreference = ui.theme;
    if (ui.accent && CSS.supports("color", ui.accent)) root.style.setProperty("--accent", ui.accent);
    this.welcome = ui.welcome ?? null;
    const brand = byId("brand");
    clear(brand);
    if (ui.logo) brand.appendChild(h("img", { class: "logo", src: ui.logo, alt: "" }));
    brand.appendChild(h("span", { class: "brand-name" }, document.title || "VOK"));
  }

  // ---- the feed -------------------------------------------------------------------------

  private onFeed(message: FeedEvent): void {
    // What a running call reports is not numbered nor kept: its line shows it as it comes.
    if (message.kind === "tool_output" && message.seq === undefined) {
      const e = message as Partial<ToolOutputEvent>;
      if (e.session === sessionOf(this.summary) && this.conversation && typeof e.call === "string" && typeof e.text === "string") {
        const change = this.conversation.toolOutput(e.call, e.text);
        if (change.type === "turn") this.chat.touch(change.turn, false);
      }
      return;
    }
    // What an agent streams is not numbered nor kept: it goes to the view as it comes.
    if (message.kind === "orch_text" && message.seq === undefined) {
      this.agents.onText(message as Partial<OrchTextEvent>);
      this.emit("vok:orch_text", message);
      return;
    }
    const verdict = this.gate.offer(message);
    if (verdict === "reload") {
      this.emit("vok:resync", message);
      void this.reload();
    } else if (verdict === "apply") {
      this.dispatch(message);
    }
  }

  private dispatch(event: FeedEvent): void {
    const current = sessionOf(this.summary);
    switch (event.kind) {
      case "turn_started":
      case "text":
      case "event":
      case "turn_cleanup":
        if (event.session === current && this.conversation) {
          const change = this.conversation.apply(event);
          if (change.type === "turn") this.chat.touch(change.turn, change.added);
          this.composer.setRunning(this.conversation.live !== null);
        }
        break;
      case "turn_finished":
        if (event.session === current && this.conversation) {
          const change = this.conversation.apply(event);
          if (change.type === "finished") this.chat.finished(change.turn, change.replaced);
          this.composer.setRunning(false);
          if (event.summary && typeof event.summary === "object") {
            this.summary = event.summary as Summary;
            this.drawSummary();
          }
          this.agents.turnEnded();
          void this.files?.turnEnded();
        }
        this.soonSessions();
        break;
      case "approval": {
        const a = event as unknown as Approval;
        this.approvals.set(String(a.id), a);
        // A question for this chat comes first: the chats drawer of a narrow window would
        // lie over its card.
        if (!a.session || a.session === current) document.body.classList.remove("sidebar-open");
        this.drawWaiting();
        break;
      }
      case "approval_closed":
        if (this.approvals.delete(String(event.id))) this.drawWaiting();
        if (typeof event.id === "string") {
          this.waiting.closed(event.id);
          this.agents.soon();
        }
        break;
      case "attention":
        this.waiting.soon();
        this.agents.soon();
        break;
      case "orch": {
        this.agents.onOrch(event);
        const type = (event.event as { type?: unknown } | undefined)?.type;
        if (typeof type === "string") this.board.onEvent(type);
        break;
      }
      case "orch_lagged":
        // Events were lost: what the views show is read again.
        this.agents.soon();
        this.board.soon();
        this.waiting.soon();
        break;
      case "post":
        if (event.session === current && this.conversation && event.post && typeof event.post === "object") {
          const post = event.post as Post;
          const change = this.conversation.addPost(post);
          if (change.turn) {
            if (change.added) this.chat.touch(change.turn, false);
          } else {
            this.chat.addPost(post);
          }
        }
        break;
      case "working":
        this.setWorking(event.working as { session?: string }[]);
        break;
      case "summary": {
        const next = event.summary as Summary | null;
        if (next && sessionOf(next) !== current) {
          // The window moved to another conversation (here or in another window).
          void this.reload();
        } else if (next) {
          this.summary = next;
          this.drawSummary();
        }
        this.soonSessions();
        break;
      }
      case "sessions":
        this.soonSessions();
        break;
      case "files_changed":
        this.files?.onFilesChanged(event.session, event.paths);
        break;
      case "proc":
        if (typeof event.session === "string" && event.event && typeof event.event === "object")
          this.processes.onEvent(event.session, event.event as ProcessEvent);
        break;
      case "term":
        this.terminal?.onEvent(event as TermEvent);
        break;
      case "ext":
        if (event.name === "reduzuv:job" && event.payload && typeof event.payload === "object")
          this.setup.onEvent(event.payload as JobEvent);
        break;
      default:
        break;
    }
    if (typeof event.kind === "string") this.emit(`vok:${event.kind}`, event);
  }

  private connection(state: ConnectionState): void {
    const bar = byId("connection");
    if (state === "connected") {
      bar.hidden = true;
    } else {
      bar.hidden = false;
      bar.textContent = connectionText(state);
    }
    this.emit(`vok:${state}`, {});
  }

  // ---- drawing --------------------------------------------------------------------------

  private drawTopbar(): void {
    const actions = byId("topbar-actions");
    clear(actions);
    actions.append(
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-trace", title: "Trace of the last turn", onclick: () => void this.showTrace(null) },
        icon("trace"),
        h("span", null, "Trace")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-context", title: "What the model receives", onclick: () => void this.showContext() },
        icon("context"),
        h("span", null, "Context")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-processes", title: "What agents started in this project", onclick: () => this.showProcesses() },
        icon("processes"),
        h("span", null, "Processes")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-files", title: "The project's files", onclick: () => void this.showFiles() },
        icon("files"),
        h("span", null, "Files")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-terminal", title: "The project's Terminal", onclick: () => void this.showTerminal() },
        icon("terminal"),
        h("span", null, "Terminal")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-browser", title: "This chat's browser", onclick: () => void this.showBrowser() },
        icon("browser"),
        h("span", null, "Browser")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-agents", title: "The agents and their tasks", onclick: () => this.showTeam("Agents", this.agents) },
        icon("agents"),
        h("span", null, "Agents")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-board", title: "The project's work board", onclick: () => this.showTeam("Board", this.board) },
        icon("board"),
        h("span", null, "Board")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-waiting", title: "What waits for you", onclick: () => this.showTeam("Waiting for you", this.waiting) },
        icon("waiting"),
        h("span", null, "Waiting"),
        h("span", { class: "waiting-count", id: "waiting-count", hidden: true })
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-plugins", title: "MCP plug-ins and the marketplace", onclick: () => void this.showPlugins() },
        h("span", null, "Plug-ins")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-skills", title: "Skills and skill packages", onclick: () => void this.showSkills() },
        h("span", null, "Skills")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-changes", title: "The project's Git changes", hidden: true, onclick: () => this.showChanges() },
        h("span", null, "Changes")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-setup", title: "Agent programs and local models", onclick: () => this.showSetup() },
        h("span", null, "Set up")
      ),
      h(
        "button",
        { class: "tool-button", type: "button", id: "show-settings", title: "Models and keys", onclick: () => this.showSettings() },
        h("span", null, "Settings")
      )
    );
    const toggle = byId("toggle-sidebar");
    toggle.appendChild(icon("menu"));
    toggle.addEventListener("click", () => document.body.classList.toggle("sidebar-open"));
  }

  // The chat's model in the top bar, named as the model picker names it.
  private drawModel(): void {
    const model = typeof this.summary?.model === "string" ? this.summary.model : "";
    const spec = specOfSummary(model);
    byId("chat-model").textContent = spec ? modelTitle(this.catalog.list ?? [], spec) : model;
  }

  private drawSummary(): void {
    const s = this.summary;
    const title = chatTitle(s?.session?.title);
    byId("chat-title").textContent = title;
    this.drawModel();
    byId("project").textContent = s?.project?.name ?? "";
    const id = sessionOf(s);
    this.sidebar.setCurrent(id);
    if (id && s?.session?.title !== undefined) this.sidebar.retitle(id, s.session.title);
    this.composer.setSession(id);
    this.composer.setMode(s?.execution_mode);
    this.composer.setModel(s?.model);
    this.followChoice(s);
    this.composer.setRunning(this.conversation?.live != null);
    if (this.pane.open) this.processes.follow(this.location());
    void this.changes.probe(this.location(), s?.project?.workspace ?? "");
  }

  private location(): Location | null {
    const location = this.summary?.location;
    return location && typeof location === "object" ? (location as Location) : null;
  }

  private emptyState(): HTMLElement {
    return greeting(this.welcome, (text) => this.composer.fill(text));
  }

  // The cards of the questions that concern this conversation (or no conversation).
  private drawWaiting(): void {
    const current = sessionOf(this.summary);
    const cards: HTMLElement[] = [];
    const waiting = new Set<string>();
    for (const a of this.approvals.values()) {
      if (a.session && a.session !== current) {
        waiting.add(a.session);
        continue;
      }
      cards.push(approvalCard(a, (approval, choice) => this.decide(approval, choice)));
    }
    this.chat.setTail(cards);
    this.sidebar.setWaiting(waiting);
    const c = this.conversation;
    if (c?.isEmpty && cards.length === 0 && loadNotes(c.session).length === 0) this.chat.setEmpty(this.emptyState());
  }

  private setWorking(entries: { session?: string }[] | undefined): void {
    const ids = new Set<string>();
    for (const e of entries ?? []) if (typeof e.session === "string") ids.add(e.session);
    this.sidebar.setWorking(ids);
  }

  private soonSessions(): void {
    clearTimeout(this.sessionsTimer);
    this.sessionsTimer = window.setTimeout(() => void this.loadSessions(), 150);
  }

  private async loadSessions(): Promise<void> {
    try {
      const answer = (await this.transport.call("sessions", { limit: SESSIONS_PAGE })) as
        | SessionRow[]
        | { sessions?: SessionRow[] };
      const rows = Array.isArray(answer) ? answer : answer?.sessions;
      this.sidebar.setRows(Array.isArray(rows) ? rows : []);
    } catch (e) {
      if (!(e instanceof SignedOut)) toast(`Could not list the chats: ${e instanceof Error ? e.message : String(e)}`, "error");
    }
  }

  private async loadOlder(): Promise<void> {
    const c = this.conversation;
    const before = c?.oldestIndex;
    if (!c || before === null || before === undefined || before <= 0) return;
    const page = (await this.transport.call("transcript", { session: c.session, before, limit: OLDER_PAGE })) as TranscriptTurn[];
    if (this.conversation !== c) return;
    await this.chat.prepend(c.addTranscript(page, true));
  }

  // ---- acting -----------------------------------------------------------------------------

  private async submit(text: string): Promise<void> {
    // The page's own view of what agents may do without asking.
    if (/^\/grants\s*$/.test(text.trim())) {
      this.showGrants();
      return;
    }
    if (text.startsWith("/")) {
      await this.command(text);
      return;
    }
    const s = this.summary;
    const params: Record<string, unknown> = { text, ask: true };
    if (typeof s?.execution_mode === "string") {
      params.execution_mode = s.execution_mode;
      params.execution_mode_revision = s.execution_mode_revision ?? 0;
    }
    try {
      await this.transport.call("send", params);
    } catch (e) {
      // A mode changed elsewhere: show the current one so the person can look again.
      if (e instanceof Error && e.message.includes("execution mode changed")) void this.refreshSummary();
      throw e;
    }
  }

  private async command(line: string): Promise<void> {
    const asked = this.conversation;
    const reply = (await this.transport.call("command", { line })) as Reply;
    const note = reply?.report ? this.noteElement(reply.report) : null;
    // The reply sits after the turns there were when it was asked, in the conversation it
    // was asked in.
    if (note && reply.report && asked) {
      if (asked.session !== "") saveNote(asked.session, { after: asked.nextIndex, report: reply.report });
      if (this.conversation === asked) this.chat.addNote(note);
    }
    switch (reply?.effect?.type) {
      case "clear_view":
        if (asked && asked.session !== "") clearNotes(asked.session);
        this.chat.clearTurns();
        this.drawWaiting();
        break;
      case "exit":
        await this.transport.leave();
        if (this.transport.kind === "http") this.leftTab();
        break;
      default:
        break;
    }
  }

  private noteElement(report: Report): HTMLElement | null {
    const drawn = renderReport(report, { command: (cmd) => this.runReportCommand(cmd) });
    return drawn ? h("div", { class: "note" }, drawn) : null;
  }

  private storedNotes(session: string): { after: number; element: HTMLElement }[] {
    if (session === "") return [];
    const out: { after: number; element: HTMLElement }[] = [];
    for (const n of loadNotes(session)) {
      const element = this.noteElement(n.report);
      if (element) out.push({ after: n.after, element });
    }
    return out;
  }

  private runReportCommand(command: string): void {
    const action = commandFor(command);
    if ("fill" in action) this.composer.fill(action.fill);
    else void this.command(action.run).catch((e: unknown) => this.composer.showError(e));
  }

  private async stop(): Promise<void> {
    const session = sessionOf(this.summary);
    await this.transport.call("cancel", session ? { session } : {});
  }

  // The person's message into the running turn of the chat shown; false once no turn runs.
  private async steer(text: string): Promise<boolean> {
    const session = sessionOf(this.summary);
    try {
      await this.transport.call("steer", session ? { text, session } : { text });
      return true;
    } catch (e) {
      if (e instanceof Error && e.message === "no turn is running") return false;
      throw e;
    }
  }

  private async setMode(mode: string): Promise<void> {
    const s = (await this.transport.call("execution_mode", {
      mode,
      revision: this.summary?.execution_mode_revision ?? 0,
    })) as Summary;
    this.summary = s;
    this.drawSummary();
  }

  private modelChoice(): Promise<ModelChoice> {
    this.choiceLoading ??= import("./model-state.js").then(({ ModelChoice }) => {
      const choice: ModelChoice = new ModelChoice(this.caller, (notice) =>
        this.composer.showNotice(
          notice?.text ?? "",
          notice?.retry ? { label: "Save again", run: () => void choice.remember(notice.retry!) } : undefined
        )
      );
      choice.follow(this.choiceSeen);
      return (this.choice = choice);
    });
    return this.choiceLoading;
  }

  private followChoice(s: Summary | null): void {
    if (!s) return;
    if (this.choice) return this.choice.follow(s);
    const seen = this.choiceSeen;
    const key = (x: Summary) => JSON.stringify([x.model, x.project?.name, (x.location as Location | undefined)?.runtime]);
    if (seen && key(seen) !== key(s)) void this.modelChoice().then((choice) => choice.follow(s));
    else if (!this.choiceLoading) this.choiceSeen = s;
  }

  private async setModel(spec: string): Promise<void> {
    this.summary = (await this.transport.call("model", { spec })) as Summary;
    this.drawSummary();
  }

  // The view the side pane showed last, opened afresh by Ctrl+\; the trace of the last turn
  // before any other.
  private reopenPane: () => void = () => void this.showTrace(null);

  // The sidebar beside the chat, or in a narrow window the chats drawer over it.
  private toggleSidebar(): void {
    if (window.matchMedia("(max-width: 820px)").matches) document.body.classList.toggle("sidebar-open");
    else document.body.classList.toggle("sidebar-hidden");
  }

  private showGrants(): void {
    this.reopenPane = () => this.showGrants();
    this.pane.show("Grants", this.grants.element);
    void this.grants.open();
  }

  private readonly caller = (method: string, params?: unknown) => this.transport.call(method, params);

  // The plug-ins and skills views are loaded the first time they open.
  private async showPlugins(): Promise<void> {
    const { PluginsView } = await import("./plugins.js");
    this.showManaged("Plug-ins", new PluginsView(this.caller));
  }
  private async showSkills(): Promise<void> {
    const { SkillsView } = await import("./skills.js");
    this.showManaged("Skills", new SkillsView(this.caller));
  }

  // A view of the person's controls in the side pane, read afresh each time it opens.
  private showManaged(title: string, view: { element: HTMLElement; open(): Promise<void> }): void {
    this.reopenPane = () => this.showManaged(title, view);
    this.pane.show(title, view.element);
    void view.open();
  }

  // The team's views in the side pane: each reads afresh when it opens and follows the feed
  // while it is shown.
  private showTeam(title: string, view: { element: HTMLElement; open(): Promise<void> }): void {
    this.reopenPane = () => this.showTeam(title, view);
    this.pane.show(title, view.element);
    void view.open();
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
    const kept = this.approvals.get(id) ?? [...this.approvals.values()].find((a) => a.request?.task === task);
    if (kept) return kept;
    const item = this.waiting.list.questionOf(task);
    return item ? itemApproval(item) : null;
  }

  private showSettings(): void {
    this.reopenPane = () => this.showSettings();
    this.pane.show("Settings", this.settings.element);
    this.settings.open();
  }

  // The files view is loaded the first time it opens.
  private files: FilesView | null = null;
  private async showFiles(): Promise<void> {
    this.reopenPane = () => void this.showFiles();
    if (!this.files) {
      const { FilesView } = await import("./file-viewer.js");
      this.files ??= new FilesView(
        (method, params) => this.transport.call(method, params ?? {}),
        (project) => this.openProject(project)
      );
    }
    this.pane.show("Files", this.files.element);
    await this.files.open(this.location());
  }

  // The Terminal view is loaded, with its emulator, the first time it opens.
  private terminal: TerminalView | null = null;
  private async showTerminal(): Promise<void> {
    this.reopenPane = () => void this.showTerminal();
    if (!this.terminal) {
      const { TerminalView } = await import("./terminal.js");
      this.terminal ??= new TerminalView((method, params) => this.transport.call(method, params ?? {}));
    }
    this.pane.show("Terminal", this.terminal.element);
    await this.terminal.open(this.location()?.project ?? null);
  }

  // The browser view is loaded the first time it opens.
  private browser: BrowserView | null = null;
  private async showBrowser(): Promise<void> {
    this.reopenPane = () => void this.showBrowser();
    if (!this.browser) {
      const { BrowserView } = await import("./browser-view.js");
      this.browser ??= new BrowserView((method, params) => this.transport.call(method, params ?? {}));
    }
    this.pane.show("Browser", this.browser.element);
    await this.browser.open(this.location());
  }

  private showSetup(account?: string): void {
    this.reopenPane = () => this.showSetup();
    this.pane.show("Set up", this.setup.element);
    this.setup.open(this.location(), account);
  }

  private showChanges(): void {
    this.reopenPane = () => this.showChanges();
    this.pane.show("Changes", this.changes.element);
    void this.changes.open(this.location());
  }

  private showProcesses(): void {
    this.reopenPane = () => this.showProcesses();
    this.pane.show("Processes", this.processes.element);
    void this.processes.open(this.location());
  }

  private async refreshSummary(): Promise<void> {
    this.summary = (await this.transport.call("summary", {})) as Summary;
    this.drawSummary();
  }

  private async decide(approval: Approval, choice: Choice): Promise<void> {
    await this.transport.call("approve", { id: approval.id, decision: choice.decision });
  }

  private async openSession(id: string): Promise<void> {
    document.body.classList.remove("sidebar-open");
    if (id === sessionOf(this.summary)) return;
    const from = document.activeElement;
    try {
      await this.transport.call("open_session", { id });
      await this.reload(id);
      this.focusComposerUnlessMoved(from);
      // The person looks at the chat now: its results and failures are seen.
      void this.transport.call("attention_seen", { session: id }).catch(() => undefined);
    } catch (e) {
      toast(e instanceof Error ? e.message : String(e), "error");
    }
  }

  // A chat that opened takes the keyboard to its message box, unless the person went on to
  // another control while it loaded (the side pane's, say).
  private focusComposerUnlessMoved(from: Element | null): void {
    const now = document.activeElement;
    if (now === from || now === null || now === document.body) this.composer.focus();
  }

  private async newChat(): Promise<void> {
    document.body.classList.remove("sidebar-open");
    const from = document.activeElement;
    try {
      await this.transport.call("new_session", {});
      await this.reload();
      this.focusComposerUnlessMoved(from);
    } catch (e) {
      toast(e instanceof Error ? e.message : String(e), "error");
    }
  }

  // Opens the project (an uploaded folder's), its chat and its files.
  private async openProject(id: string): Promise<void> {
    await this.transport.call("open_project", { id });
    await this.reload();
    await this.files?.open(this.location());
  }

  private async rename(id: string, title: string): Promise<void> {
    try {
      await this.transport.call("rename_session", { id, title });
      if (id === sessionOf(this.summary) && this.summary?.session) {
        this.summary.session.title = title;
        this.drawSummary();
      }
      this.soonSessions();
    } catch (e) {
      toast(e instanceof Error ? e.message : String(e), "error");
      this.soonSessions();
    }
  }

  private async showTrace(index: number | null): Promise<void> {
    this.reopenPane = () => void this.showTrace(index);
    try {
      const trace = (await this.transport.call("trace", index === null ? {} : { index })) as Trace | null;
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
    this.reopenPane = () => void this.showContext();
    try {
      const view = (await this.transport.call("context", {})) as ContextView;
      this.pane.show("Context", this.reportElement(contextReport(view)));
    } catch (e) {
      this.pane.show("Context", e instanceof Error ? e.message : String(e));
    }
  }

  private reportElement(report: Report): Node {
    return renderReport(report, { command: (cmd) => this.runReportCommand(cmd) }) ?? h("p", null, "Nothing to show.");
  }

  // ---- sign-in in a browser ----------------------------------------------------------------

  private async signInForm(): Promise<void> {
    let pairing = false;
    try {
      pairing = (await sessionState()).pairing;
    } catch {
      pairing = false;
    }
    const input = h("input", { id: "link-code", type: "text", autocomplete: "one-time-code", "aria-label": "Link code" });
    const status = h("p", { class: "signin-status tone-error", role: "alert" });
    const form = h(
      "form",
      { class: "signin" },
      h("h2", null, "Connect this browser"),
      pairing
        ? h("p", null, "Enter a link code from VOK to use this runtime here.")
        : h("p", null, "Open this page with the address VOK gives you; it carries the access token."),
      pairing ? input : null,
      pairing ? h("button", { type: "submit", class: "primary" }, "Connect") : null,
      status
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void (async () => {
        const ok = await signIn(input.value.trim(), "Browser").catch(() => false);
        if (ok) window.location.reload();
        else status.textContent = "That link code is no longer valid. Make a new one in VOK.";
      })();
    });
    const overlay = h("div", { class: "overlay" }, form);
    document.body.appendChild(overlay);
    input.focus();
  }

  // A browser tab the person left with /exit: it follows the runtime no more and holds no
  // token; what is left says how to come back.
  private leftTab(): void {
    byId("connection").hidden = true;
    const overlay = h(
      "div",
      { class: "overlay left", role: "dialog", "aria-label": "You left VOK" },
      h(
        "div",
        { class: "signin" },
        h("h2", null, "You left VOK in this tab"),
        h("p", null, "You can close it. To come back, open the address VOK printed, or connect this browser again with a link code.")
      )
    );
    document.body.appendChild(overlay);
  }

  private fatal(e: unknown): void {
    const bar = byId("connection");
    bar.hidden = false;
    bar.textContent = `Could not reach the runtime: ${e instanceof Error ? e.message : String(e)}`;
  }

  // ---- the page object ------------------------------------------------------------------------

  on(name: string, listener: Listener): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(listener);
    return () => set!.delete(listener);
  }

  private emit(name: string, event: FeedEvent): void {
    for (const listener of this.listeners.get(name) ?? []) {
      try {
        listener(event);
      } catch (e) {
        console.error(e);
      }
    }
  }

  api(): Record<string, unknown> {
    const extensions = new Map<string, string[]>();
    const self = this;
    return {
      call: (method: string, params?: unknown) => this.transport.call(method, params ?? {}),
      ext: (name: string, params?: unknown) => this.transport.call("ext", { name, params: params ?? null }),
      on: (name: string, listener: Listener) => this.on(name, listener),
      ready: this.ready,
      get summary() {
        return self.summary;
      },
      get project() {
        return self.summary?.project ?? null;
      },
      isLocal: true,
      extensionReady: (name: string, surfaces: string[]) => extensions.set(name, surfaces),
      markdown: (text: string) => renderMarkdown(text),
      h,
      icon,
      toast,
      openSession: (id: string) => this.openSession(id),
      // The tray's "Manage accounts…": the settings, where the model accounts are.
      openSettings: (_section?: string) => this.showSettings(),
      refreshSidebar: () => this.loadSessions(),
    };
  }
}

const page = new Page();
const api = Object.freeze(page.api());
Object.defineProperty(window, "vok", { value: api, writable: false, configurable: false });
window.dispatchEvent(new CustomEvent("vok:api-ready", { detail: api }));
void page.start();
