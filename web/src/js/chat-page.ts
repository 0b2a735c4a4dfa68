// The conversation shown: its summary (title, model, project, mode), its turns read from the
// transcript and kept current from the feed, the questions waiting on it, the replies to typed
// commands, and the message box with what it does (send, steer, stop, mode and model).
import { placeNameOf, placeOf, placeWords } from "./format.js";
import { h, byId, clear, toast } from "./dom.js";
import {
  Conversation,
  chatTitle,
  sessionOf,
  type Approval,
  type Choice,
  type Summary,
  type TranscriptTurn,
} from "./conversation.js";
import { approvalOf, type EventHandlers, type EventMap } from "./events.js";
import type { Transport } from "./transport.js";
import { ChatView } from "./chat-view.js";
import { Dictation } from "./dictation.js";
import { Composer, type CommandInfo, type PaletteAction } from "./composer.js";
import { approvalCard } from "./waiting.js";
import { greeting, type Welcome } from "./greeting.js";
import type { Catalog } from "./catalog.js";
import { modelTitle, specOfSummary } from "./model-picker.js";
import type { Location } from "./processes.js";
import type { ModelChoice } from "./model-state.js";
import { commandFor, inBrowserTab, renderReport, type Report } from "./report.js";
import { routeLine } from "./typed-line.js";
import { clearNotes, loadNotes, saveNote } from "./notes.js";
import { callRow, kindsAt, type HelloAnswer } from "./wire.js";
import type { WorkQuestions } from "./run-questions.js";
import { ChatDraft } from "./chat-draft.js";
export type { UiInfo } from "./records.js";
import type { UiInfo } from "./records.js";

const FIRST_PAGE = 40;
// "/history" and the words after it, which the page's history panel filters by.
const HISTORY = /^\/history(?:\s+(.*))?$/s;
const OLDER_PAGE = 40;

// What "hello" answers, as its row declares it.
export type Hello = HelloAnswer;

// What the conversation needs of the rest of the page.
export interface ChatPageHooks {
  // The summary changed: the chats list and the pane follow it.
  summaryChanged(summary: Summary | null): void;
  showGrants(): void;
  // The history panel filtered by the words typed after "/history".
  showHistory(words: string): void;
  // Opens the task inspector on a task.
  showTask(id: string): void;
  showTrace(index: number | null): void;
  // The person left with /exit; fails when the window could not quit.
  left(): Promise<void>;
  // A new chat with the agent in view ("/new"), as the New chat button opens one.
  newChat?(): Promise<void>;
  // Shows the conversation `session` (a new chat's, once its first message made it).
  open(session: string): Promise<void>;
  // The shown project's name, for the switcher above the chats.
  projectNamed?(name: string): void;
  // "Add credit" under a turn out of the product's credit, where this computer's account is.
  addCredit?(button: HTMLButtonElement): void;
  // The page's own actions the palette offers now.
  actions?(): PaletteAction[];
}

export class ChatPage {
  private summary: Summary | null = null;
  // The runtime's commands, as hello lists them.
  private commands: CommandInfo[] = [];
  // Whether the runtime keeps an agent chat's files in the agent's folder (hello says).
  agentChatFiles = false;
  // Who holds the computer (hello says; the feed's "computer" events follow), as it came: the
  // computer-use view reads it.
  computerUser: unknown = null;
  // The message hazard the computer keeps (hello says; the feed's "computer_hazard" follows),
  // as it came.
  computerHazard: unknown = null;
  private conversation: Conversation | null = null;
  private approvals = new Map<string, Approval>();
  private welcome: Welcome | null = null;
  readonly chat: ChatView;
  readonly composer: Composer;
  // The chats whose questions wait, marked in the chats list.
  waitingIn: (sessions: Set<string>) => void = () => undefined;
  // The model remembered for the next start, loaded when first needed: a model is chosen, or a
  // summary changes the shown chat's model, the project's name or the runtime. Until then the
  // last summary is kept, to be followed first.
  private choice: ModelChoice | null = null;
  private choiceLoading: Promise<ModelChoice> | null = null;
  private choiceSeen: Summary | null = null;
  // The questions of the shown chat's work item (an automation run's), loaded with the first
  // chat of a work item.
  private work: WorkQuestions | null = null;
  // The new chat shown, kept in the page alone until its first message admits its work, which
  // makes its conversation.
  private draft: ChatDraft | null = null;

  // The transport's call, for the rows' typed calls.
  private readonly rawCall = (method: string, params?: unknown): Promise<unknown> => this.transport.call(method, params);
  // The message box's dictation, whose availability is asked once the page has said hello.
  private readonly dictation: Dictation;
  private dictationAsked = false;

  constructor(
    private readonly transport: Transport,
    private readonly catalog: Catalog,
    private readonly hooks: ChatPageHooks
  ) {
    this.chat = new ChatView(byId("chat"), byId("scroller"), {
      loadOlder: () => this.loadOlder(),
      trace: (index) => hooks.showTrace(index),
      link: (url) => this.transport.openLink(url),
      retry: (text) => void this.submit(text).catch((e: unknown) => this.composer.showError(e)),
      addCredit: hooks.addCredit,
      restore: async (path, artifact) => {
        const location = this.location();
        if (!location) throw new Error("This chat is not open");
        const { restoreFile } = await import("./file-undo.js");
        return restoreFile(this.call, location, path, artifact);
      },
    });
    this.composer = new Composer(
      byId("composer"),
      {
        submit: (text) => this.submit(text),
        steer: (text) => this.steer(text),
        shownHere: (text) => this.shownHere(text),
        stop: () => this.stop(),
        mode: (mode) => this.setMode(mode),
        model: async (spec) => (await this.modelChoice()).choose(spec, modelTitle(this.catalog.list ?? [], spec), (s) => this.setModel(s)),
        connect: { call: this.call, link: (url) => this.transport.openLink(url), location: () => this.location() },
        actions: () => hooks.actions?.() ?? [],
      },
      this.catalog
    );
    this.dictation = new Dictation(this.call, () => this.placeName(), (text) => this.composer.insert(text), (e) => this.composer.showError(e));
    this.composer.addTool(this.dictation.button, this.dictation.line);
    this.catalog.changed(() => this.drawModel());
  }

  private readonly call = (method: string, params?: unknown) => this.transport.call(method, params);

  get current(): Summary | null {
    return this.summary;
  }

  get session(): string | null {
    return sessionOf(this.summary);
  }

  get running(): boolean {
    return this.conversation?.live != null;
  }

  location(): Location | null {
    const location = this.summary?.location;
    return location && typeof location === "object" ? (location as Location) : null;
  }

  // The question `id` (or task `task`'s) as hello or the feed gave it.
  approval(task: string, id: string): Approval | null {
    return this.approvals.get(id) ?? [...this.approvals.values()].find((a) => a.request?.task === task) ?? null;
  }

  // ---- reading the state ------------------------------------------------------------------

  // Hello read: its summary, questions and the conversation with its transcript. Answers the
  // feed position hello was read at.
  async show(hello: Hello, early: Promise<TranscriptTurn[]> | null, expected: string | null): Promise<void> {
    // Whether the runtime offers dictation is asked after the first hello.
    if (!this.dictationAsked) {
      this.dictationAsked = true;
      void this.dictation.check();
    }
    this.agentChatFiles = hello.agent_chat_files === true;
    this.computerUser = hello.computer ?? null;
    this.computerHazard = hello.computer_hazard ?? null;
    this.applyUi(hello.ui);
    this.commands = Array.isArray(hello.commands) ? hello.commands : [];
    this.composer.setCommands(this.commands);
    this.approvals.clear();
    for (const a of hello.approvals ?? []) this.approvals.set(String(a.id), a);
    // A new chat's draft stays shown until a conversation is opened in its place.
    if (this.draft) {
      this.drawWaiting();
      return;
    }
    this.summary = hello.summary;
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
  }

  async readTranscript(session: string): Promise<TranscriptTurn[]> {
    const page = await callRow(this.rawCall, "transcript", { session, limit: FIRST_PAGE });
    return Array.isArray(page) ? page : [];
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

  private async loadOlder(): Promise<void> {
    const c = this.conversation;
    const before = c?.oldestIndex;
    if (!c || before === null || before === undefined || before <= 0) return;
    const page = await callRow(this.rawCall, "transcript", { session: c.session, before, limit: OLDER_PAGE });
    if (this.conversation !== c) return;
    await this.chat.prepend(c.addTranscript(page, true));
  }

  // ---- the feed ---------------------------------------------------------------------------

  // The feed moved the window to another conversation: the page reads its state again.
  moved: () => void = () => undefined;

  private turnEvent(event: EventMap["turn_started" | "text" | "event" | "turn_cleanup"]): void {
    if (event.session !== this.session || !this.conversation) return;
    const change = this.conversation.apply(event);
    if (change.type === "turn") this.chat.touch(change.turn, change.added);
    this.composer.setRunning(this.conversation.live !== null);
  }

  readonly handlers: EventHandlers = {
    turn_started: (event) => this.turnEvent(event),
    text: (event) => this.turnEvent(event),
    event: (event) => this.turnEvent(event),
    turn_cleanup: (event) => this.turnEvent(event),
    turn_finished: (event) => {
      if (event.session !== this.session || !this.conversation) return;
      const change = this.conversation.apply(event);
      if (change.type === "finished") this.chat.finished(change.turn, change.replaced);
      this.composer.setRunning(false);
      if (event.summary && typeof event.summary === "object") {
        this.summary = event.summary;
        this.drawSummary();
      }
    },
    // What a running call reports is not numbered nor kept: its line shows it as it comes.
    tool_output: (event) => {
      if (event.session !== this.session || !this.conversation) return;
      if (typeof event.call !== "string" || typeof event.text !== "string") return;
      const change = this.conversation.toolOutput(event.call, event.text);
      if (change.type === "turn") this.chat.touch(change.turn, false);
    },
    approval: (event) => {
      const approval = approvalOf(event);
      if (!approval) return;
      this.approvals.set(String(approval.id), approval);
      // A question for this chat comes first: the chats drawer of a narrow window would
      // lie over its card.
      if (!approval.session || approval.session === this.session) document.body.classList.remove("sidebar-open");
      this.drawWaiting();
    },
    approval_closed: (event) => {
      if (this.approvals.delete(String(event.id))) this.drawWaiting();
    },
    post: (event) => {
      const post = event.post;
      if (event.session !== this.session || !this.conversation || !post || typeof post !== "object") return;
      const change = this.conversation.addPost(post);
      if (change.turn) {
        if (change.added) this.chat.touch(change.turn, false);
      } else {
        this.chat.addPost(post);
      }
    },
    orch: (event) => this.work?.onOrch(event.event?.type),
    summary: (event) => {
      const next = event.summary;
      if (this.draft) return;
      if (next && sessionOf(next) !== this.session) {
        // The window moved to another conversation (here or in another window).
        this.moved();
      } else if (next) {
        this.summary = next;
        this.drawSummary();
      }
    },
  };

  // ---- drawing ----------------------------------------------------------------------------

  // The chat's model in the top bar, named as the model picker names it.
  private drawModel(): void {
    const model = typeof this.summary?.model === "string" ? this.summary.model : "";
    const spec = specOfSummary(model);
    const named = spec ? modelTitle(this.catalog.list ?? [], spec) : model;
    const shown = byId("chat-model");
    shown.textContent = named;
    shown.title = named;
  }

  drawSummary(): void {
    const s = this.summary;
    const title = byId("chat-title");
    title.textContent = chatTitle(s?.session?.title);
    // A title cut short at the edge is read whole in its tooltip.
    title.title = title.textContent;
    this.drawModel();
    // A chat held on another computer is marked with where it runs.
    const place = byId("chat-place");
    place.textContent = placeWords(placeOf(s));
    place.hidden = place.textContent === "";
    this.hooks.projectNamed?.(s?.project?.name ?? "");
    this.composer.setSession(sessionOf(s));
    this.composer.setPlaced(this.placed());
    this.composer.setMode(s?.execution_mode);
    this.composer.setModel(s?.model);
    this.followChoice(s);
    this.composer.setRunning(this.conversation?.live != null);
    this.followWork(s?.work ?? null);
    this.hooks.summaryChanged(s);
  }

  // A work item's chat shows what its run waits on, and the turns the run adds to it.
  private followWork(work: string | null): void {
    if (work === null && !this.work) return;
    void import("./run-questions.js").then(({ WorkQuestions }) => {
      this.work ??= new WorkQuestions(this.call, () => this.location(), (session, page, run) => {
        const c = this.conversation;
        if (c && session === c.session) {
          // An automation run's chat: its turns are the run's steps, not the person's messages.
          this.chat.setRunChat(run !== null);
          for (const turn of c.addTranscript(page, false)) this.chat.touch(turn, true);
        }
        this.drawWaiting();
      });
      this.work.follow(work);
    });
  }

  // The chat `id` was renamed in the chats list.
  renamed(id: string, title: string): void {
    if (id === this.session && this.summary?.session) {
      this.summary.session.title = title;
      this.drawSummary();
    }
  }

  private emptyState(): HTMLElement {
    return greeting(this.welcome, (text) => this.composer.fill(text));
  }

  // The cards of the questions that concern this conversation (or no conversation).
  private drawWaiting(): void {
    const current = this.session;
    const cards: HTMLElement[] = [];
    const waiting = new Set<string>();
    for (const a of this.approvals.values()) {
      if (a.session && a.session !== current) {
        waiting.add(a.session);
        continue;
      }
      cards.push(approvalCard(a, (approval, choice) => this.decide(approval, choice)));
    }
    if (this.work) cards.push(...this.work.cards());
    this.chat.setTail(cards);
    this.waitingIn(waiting);
    const c = this.conversation;
    if (c?.isEmpty && cards.length === 0 && loadNotes(c.session).length === 0) this.chat.setEmpty(this.emptyState());
  }

  private noteElement(report: Report): HTMLElement | null {
    const shown = this.transport.kind === "http" ? inBrowserTab(report) : report;
    const drawn = renderReport(shown, { command: (cmd) => this.runReportCommand(cmd) });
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

  // ---- a new chat ---------------------------------------------------------------------------

  // Shows a new, empty chat of the shown chat's project, kept in the page until its first
  // message. False where there is no project to admit its work to.
  startDraft(): boolean {
    const base = this.summary;
    const location = this.location();
    if (!base || !location) return false;
    this.draft = new ChatDraft(kindsAt(this.call, { location, kind: "project", id: location.project }));
    this.summary = { ...base, session: { ...base.session, id: "", short: "", title: "", turns: 0, tokens: 0 }, work: null, running: false };
    this.conversation = new Conversation("");
    this.chat.show(this.conversation, this.emptyState(), []);
    this.drawSummary();
    this.drawWaiting();
    return true;
  }

  // A conversation is shown in the draft's place.
  endDraft(): void {
    this.draft = null;
  }

  // The first message of the new chat, whose first turn runs in the mode the message box shows
  // as it is sent: that mode is set on the admitted conversation before its work starts,
  // whatever mode the runtime gives a new conversation.
  private async sendDraft(draft: ChatDraft, text: string): Promise<void> {
    const shown = this.summary?.execution_mode;
    if (typeof shown === "string") draft.beforeStart = (receipt) => this.modeOfNewChat(receipt.conversation, shown);
    const receipt = await draft.send(text);
    if (this.draft !== draft) return;
    await this.hooks.open(receipt.conversation);
  }

  // Sets `mode` on the new chat's conversation, read first for its revision.
  private async modeOfNewChat(session: string, mode: string): Promise<void> {
    const { summary } = await callRow(this.rawCall, "chat_read", { session, limit: 0 });
    if (summary.execution_mode === mode) return;
    await callRow(this.rawCall, "chat_execution_mode", { session, mode, revision: summary.execution_mode_revision ?? 0 });
  }

  // ---- acting -----------------------------------------------------------------------------

  runReportCommand(command: string): void {
    const action = commandFor(command);
    if ("fill" in action) this.composer.fill(action.fill);
    else void this.composer.runLine(action.run).catch((e: unknown) => this.composer.failed(action.run, e));
  }

  // Whether the page acts on a typed line itself: its own view of what agents may do without
  // asking ("/grants"), the history panel ("/history" with optional words), and "/new".
  private shownHere(text: string): boolean {
    const line = text.trim();
    return /^\/grants\s*$/.test(line) || HISTORY.test(line) || (line === "/new" && this.hooks.newChat !== undefined);
  }

  // Whether the chat shown runs on another computer.
  // The name of the computer the shown chat is held on; "" for a chat of this computer.
  private placeName(): string {
    return placeNameOf(this.summary);
  }

  private placed(): boolean {
    return placeWords(placeOf(this.summary)) !== "";
  }

  private async submit(text: string): Promise<void> {
    if (/^\/grants\s*$/.test(text.trim())) {
      this.hooks.showGrants();
      return;
    }
    const history = HISTORY.exec(text.trim());
    if (history) {
      this.hooks.showHistory(history[1] ?? "");
      return;
    }
    const route = routeLine(text, this.commands, this.placed());
    if (route.kind === "nothing") return;
    if (route.kind === "new" && this.hooks.newChat) return this.hooks.newChat();
    if (route.kind !== "message") {
      await this.command(text);
      return;
    }
    text = route.text;
    // A project without a folder gets one before its first message (project-folder.ts).
    const project = this.summary?.project;
    if (project && !project.workspace) await (await import("./project-folder.js")).giveFolder(this.rawCall, project, this.location());
    if (this.draft) return this.sendDraft(this.draft, text);
    // "@name text" to an agent of the project is that agent's task, reporting here.
    const location = this.location();
    if (text.startsWith("@") && location && location.session !== "") {
      const { submitAddressed } = await import("./orchestration.js");
      const given = await submitAddressed(this.call, location, text);
      if (given) {
        toast(`${given.agent} is on it`);
        this.hooks.showTask(given.task);
        return;
      }
    }
    const s = this.summary;
    const params: Record<string, unknown> = { text, ask: true };
    if (typeof s?.execution_mode === "string") {
      params.execution_mode = s.execution_mode;
      params.execution_mode_revision = s.execution_mode_revision ?? 0;
    }
    try {
      await callRow(this.rawCall, "send", params);
    } catch (e) {
      // A mode changed elsewhere: show the current one so the person can look again.
      if (e instanceof Error && e.message.includes("execution mode changed")) void this.refreshSummary();
      throw e;
    }
  }


  private async command(line: string): Promise<void> {
    const asked = this.conversation;
    const reply = await callRow(this.rawCall, "command", { line });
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
        try {
          await this.hooks.left();
        } catch {
          toast("Close the window to leave. The session is saved.");
        }
        break;
      default:
        break;
    }
  }

  async stop(): Promise<void> {
    if (this.draft) return;
    const session = this.session;
    await callRow(this.rawCall, "cancel", session ? { session } : {});
  }

  // The person's message into the running turn of the chat shown; false once no turn runs.
  private async steer(typed: string): Promise<boolean> {
    const text = typed.trim();
    const session = this.session;
    try {
      await callRow(this.rawCall, "steer", session ? { text, session } : { text });
      return true;
    } catch (e) {
      if (e instanceof Error && e.message === "no turn is running") return false;
      throw e;
    }
  }

  private async setMode(mode: string): Promise<void> {
    if (this.draft && this.summary) {
      this.summary = { ...this.summary, execution_mode: mode };
      this.drawSummary();
      return;
    }
    try {
      this.summary = await callRow(this.rawCall, "execution_mode", {
        mode,
        revision: this.summary?.execution_mode_revision ?? 0,
      });
    } catch (e) {
      // Refused (a chat held on another computer takes no mode from here; a mode changed in
      // another window, whose summary the feed brings): the box shows the mode the chat is in,
      // not the one chosen.
      this.composer.setMode(this.summary?.execution_mode);
      throw e;
    }
    this.drawSummary();
  }

  private modelChoice(): Promise<ModelChoice> {
    this.choiceLoading ??= import("./model-state.js").then(({ ModelChoice }) => {
      const choice: ModelChoice = new ModelChoice(this.call, (notice) =>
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
    const key = (x: Summary) => JSON.stringify([x.model, x.project?.name, x.location?.runtime]);
    if (seen && key(seen) !== key(s)) void this.modelChoice().then((choice) => choice.follow(s));
    else if (!this.choiceLoading) this.choiceSeen = s;
  }

  private async setModel(spec: string): Promise<void> {
    if (this.draft && this.summary) {
      this.draft.model = spec;
      this.summary = { ...this.summary, model: spec };
      this.drawSummary();
      return;
    }
    this.summary = await callRow(this.rawCall, "model", { spec });
    this.drawSummary();
  }

  private async refreshSummary(): Promise<void> {
    this.summary = await callRow(this.rawCall, "summary", {});
    this.drawSummary();
  }

  async decide(approval: Approval, choice: Choice): Promise<void> {
    await callRow(this.rawCall, "approve", { id: approval.id, decision: choice.decision });
  }

  // A chat that opened takes the keyboard to its message box, unless the person went on to
  // another control while it loaded (the side pane's, say).
  focusUnlessMoved(from: Element | null): void {
    const now = document.activeElement;
    if (now === from || now === null || now === document.body) this.composer.focus();
  }
}

