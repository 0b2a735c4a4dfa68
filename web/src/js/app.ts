// The page: opens the feed subscription, reads "hello", draws the window (the chats, the
// conversation with its running turn and waiting questions, the message box, the side pane) and
// keeps it current from the feed. Everything the page learns comes from host methods and the
// feed; everything it does goes through host methods (transport.ts). Each view is its own module
// with its own state and the handlers of the feed events it follows (events.ts routes them);
// this module starts them, reads the state again when the feed says so, and offers the page
// object window.vok to the scripts of the application's features.
import { h, byId, icon, styleSheet, toast } from "./dom.js";
import { placeOf } from "./format.js";
import { isRecord } from "./checked.js";
import { FeedGate, sessionOf, type FeedEvent, type PageMessage, type TranscriptTurn } from "./conversation.js";
import { BridgeTransport, OWN_PAGE, pickTransport, sessionState, SignedOut, visitingInWindow, type ConnectionState, type Transport } from "./transport.js";
import { route, runtimeEvent, type EventHandlers } from "./events.js";
import { ChatList } from "./chat-list.js";
import { ChatPage } from "./chat-page.js";
import { registerToolCards, toolRenderers } from "./chat-view.js";
import { registerFileViewer, registerArtifactViewer } from "./viewers.js";
import { keptView, SidePane, type KeptView } from "./side-pane.js";
import { Catalog } from "./catalog.js";
import { installKeys } from "./keys.js";
import { renderMarkdown } from "./md.js";
import { leftTab, unreachable } from "./signin.js";
import { callRow } from "./wire.js";
import { errorText, windowCall } from "./extension.js";
import { hasPins, moveKeptAgents } from "./contacts.js";
import type { PaletteAction } from "./composer.js";
import { ProjectsMenu } from "./projects-menu.js";
import type { NewChatPlace } from "./new-chat-place.js";
import type { Place } from "./agent-chat-model.js";

type Listener = (event: PageMessage) => void;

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

// The person's time zone, as the runtime's hello takes it. Where the engine has Temporal its
// name is read straight away; a date formatter, the other way to learn it, loads the locale's
// calendar data first, which costs a page's start tens of milliseconds.
function timeZone(): string {
  const temporal = (globalThis as { Temporal?: { Now?: { timeZoneId?: () => string } } }).Temporal;
  return temporal?.Now?.timeZoneId?.() ?? Intl.DateTimeFormat().resolvedOptions().timeZone;
}

class Page {
  private transport: Transport;
  private gate = new FeedGate();
  private listeners = new Map<string, Set<Listener>>();
  private reloading: Promise<void> | null = null;
  private reloadAgain = false;
  // The conversation the next reload will most likely show, so its transcript is read
  // beside hello instead of after it.
  private expected: string | null = null;

  readonly catalog: Catalog;
  readonly chats: ChatList;
  readonly chat: ChatPage;
  readonly side: SidePane;
  // The project switcher above the chats.
  private projects!: ProjectsMenu;
  // The question under New chat, with its module, made the first time other computers answer.
  private placeMenu: Promise<NewChatPlace> | null = null;
  private places: { here: string; places: Place[] } | null = null;
  private projectName = "";
  // The place switch above it and the project's actions beside it (place.ts), made once the
  // account is found to have a cloud, or on the cloud's page in the window.
  private place?: Promise<import("./place.js").PlaceSwitch>;
  // The views that follow the feed, in the order an event reaches them.
  private readonly views: readonly EventHandlers[];
  // This window's chat tabs (chat-tabs.ts), loaded when a second chat opens here or tabs were kept.
  private tabs?: Promise<import("./chat-tabs.js").ChatTabs>;
  private readonly windowId = new URLSearchParams(location.search).get("window") ?? "main";
  // Set while this window shows a new chat that has no conversation yet.
  private readonly draftKey = `vok.draft.${this.windowId}`;
  ready: Promise<void>;
  private markReady!: () => void;
  // The product account of this computer as last read or told: whether the palette offers its
  // sign-in (signed out, with signing in offered).
  private account: { signedOut: boolean; soon: boolean } | null = null;

  constructor() {
    this.transport = pickTransport();
    // Only the window runs updates, so only the window loads what follows them; the page's
    // own release is confirmed once its first frame is drawn. A release whose module cannot
    // load confirms nothing, so the program puts the previous one back.
    if (this.transport instanceof BridgeTransport) {
      const bridge = this.transport;
      void import("./page-update.js").then((m) => m.followPageUpdate(bridge)).catch(() => undefined);
    }
    this.ready = new Promise((resolve) => (this.markReady = resolve));
    // The model list is of the runtime and project of the chat shown.
    this.catalog = new Catalog(this.caller, () => this.chat?.location());
    this.chats = new ChatList(this.caller, {
      open: (id, newTab) => void this.openSession(id, newTab),
      beside: (id) => void this.side.showChat(id),
      renamed: (id, title) => this.chat.renamed(id, title),
    });
    this.chat = new ChatPage(this.transport, this.catalog, {
      summaryChanged: (summary) => {
        this.chats.follow(sessionOf(summary), summary);
        void this.tabs?.then((t) => t.shown(sessionOf(summary), summary?.session?.title ?? ""));
        this.side.follow(summary);
        void this.ambient?.then((a) => a.summaryChanged());
        // Another runtime or project: its own models are read.
        if (this.catalog.stale) void this.catalog.load();
      },
      showGrants: () => this.side.showGrants(),
      showHistory: (words) => this.side.showHistory(words),
      showTask: (id) => void this.side.showTask(id),
      showTrace: (index) => void this.side.showTrace(index),
      left: async () => {
        await this.transport.leave();
        if (this.transport.kind === "http") leftTab();
      },
      open: (id) => this.openSession(id),
      newChat: () => this.newChat(),
      actions: () => this.paletteActions(),
      // Where this computer's account is: a turn out of the product's credit offers more.
      addCredit: this.visiting ? undefined : (button) => void import("./account.js").then((m) => m.addCredit(this.caller, button)),
      projectNamed: (name) => {
        this.projectName = name;
        this.projects.setName(name);
        void this.place?.then((p) => p.projectChanged());
      },
    });
    this.chat.waitingIn = (sessions) => this.chats.sidebar.setWaiting(sessions);
    this.chat.moved = () => void this.reload();
    this.side = new SidePane(this.caller, this.catalog, {
      summary: () => this.chat.current,
      session: () => this.chat.session,
      location: () => this.chat.location(),
      approval: (task, id) => this.chat.approval(task, id),
      decide: (approval, choice) => this.chat.decide(approval, choice),
      openChat: (session) => void this.openSession(session),
      openProject: (project) => this.openProject(project),
      openLink: (url) => this.transport.openLink(url),
      reportCommand: (command) => this.chat.runReportCommand(command),
      fill: (text) => this.chat.composer.fill(text),
      on: (name, listener) => this.on(name, listener),
      detach: this.transport instanceof BridgeTransport ? this.transport.invoke.bind(this.transport, "vok_detach_chat") : undefined,
      visits: this.transport instanceof BridgeTransport,
      local: !this.visiting,
      browserView: this.transport.browserView,
      pickFolder: this.transport.pickFolder?.bind(this.transport),
      agentChatFiles: () => this.chat.agentChatFiles,
      computerUser: () => this.chat.computerUser,
      computerHazard: () => this.chat.computerHazard,
      kept: (view) => this.keptPane(view),
    });
    this.views = [this.chat.handlers, this.side.handlers, this.chats.handlers];
    // The computer's holder and message hazard as the feed tells them, for a Computer use view
    // opened later.
    this.on("vok:computer", (event) => {
      this.chat.computerUser = isRecord(event) ? event.user : null;
    });
    this.on("vok:ext", (event) => {
      const { name, payload }: Record<string, unknown> = isRecord(event) ? event : {};
      if (name === "reduzuv:cloud_copy") void this.place?.then((p) => p.onEvent(name, payload));
      else if (name === "reduzuv:account" || name === "reduzuv:cloud") void this.askPlace();
      if (name === "reduzuv:account") this.account = accountOf(payload) ?? this.account;
    });
    this.on("vok:computer_hazard", (event) => {
      this.chat.computerHazard = isRecord(event) ? event.hazard : null;
    });
    // The sidebar's "Designs" (the project's designs, each opening in Studio), loaded after the
    // first paint.
    setTimeout(() => void import("./design-gallery.js").then((m) => m.mountDesignSection(byId("sidebar"), this.caller, () => this.chat.location(), this.side, this.on.bind(this))), 1e3);
    this.projects = new ProjectsMenu(byId<HTMLButtonElement>("project"), this.caller, (id) => this.openProject(id).catch((e: unknown) => toast(e instanceof Error ? e.message : String(e), "error")));
    const toggle = byId("toggle-sidebar");
    toggle.appendChild(icon("menu"));
    toggle.addEventListener("click", () => document.body.classList.toggle("sidebar-open"));
    byId("new-chat").addEventListener("click", () => void this.newChat());
    // The window tells the page its form at every load and every change.
    window.addEventListener("vok:ambient", (e) => void this.ambientForm((e as CustomEvent<{ active?: unknown }>).detail?.active === true));
    const composer = this.chat.composer;
    installKeys({
      newChat: () => void this.newChat(),
      focusComposer: () => composer.focus(),
      openCommands: () => composer.openCommands(),
      toggleSidebar: () => this.toggleSidebar(),
      togglePane: () => {
        if (this.side.open) this.side.close();
        else this.side.reopenLast();
      },
      stop: () => {
        if (!this.chat.running) return false;
        void this.chat.stop().catch((e: unknown) => composer.showError(e));
        return true;
      },
      closePane: () => {
        if (this.side.open) {
          this.side.close();
          return true;
        }
        // In a narrow window the chats drawer is the other thing Escape closes.
        if (!document.body.classList.contains("sidebar-open")) return false;
        document.body.classList.remove("sidebar-open");
        return true;
      },
      renameCurrent: () => {
        const id = this.chat.session;
        if (id) this.chats.sidebar.startRename(id);
      },
      nextChat: (step) => {
        const ids = this.chats.sidebar.ids();
        const at = ids.indexOf(this.chat.session ?? "");
        const next = ids[at + step];
        if (next) void this.openSession(next);
      },
    });
  }

  private readonly caller = (method: string, params?: unknown) => this.transport.call(method, params);
  // This page is another runtime's, shown in the window instead of this computer's.
  private get visiting(): boolean {
    return visitingInWindow(this.transport);
  }
  // The way back to this computer's page, for such a page that this computer's window opened
  // (the cloud's: its address names an item, or none): the window refuses the address and
  // shows its own page. The window onto another computer has none of this computer behind it.
  private get back(): (() => void) | undefined {
    return this.visiting && location.hash.startsWith("#item=") ? () => location.assign(OWN_PAGE) : undefined;
  }
  // Compact chat's header (ambient.ts), loaded the first time the window goes compact.
  private ambient: Promise<import("./ambient.js").AmbientHeader> | null = null;
  // The side pane shows another view: the window's layout keeps it (keepLayout).
  private keptPane: (view: KeptView) => void = () => undefined;

  // ---- start-up -------------------------------------------------------------------------

  // The window's form, as it tells the page: compact shows the compact header, full hides it.
  private async ambientForm(active: boolean): Promise<void> {
    if (!active && !this.ambient) return;
    this.ambient ??= import("./ambient.js").then((m) =>
      m.mountAmbient({ call: this.caller, on: this.on.bind(this), summary: () => this.chat.current, location: () => this.chat.location(), live: () => this.side.liveModel(), local: !this.visiting })
    );
    await (await this.ambient).setActive(active);
  }

  async start(): Promise<void> {
    // Agents kept per folder by an older page become the runtimes' pins, once; the sidebar
    // shows this runtime's, with their module loaded only when there are any.
    moveKeptAgents();
    if (hasPins("local"))
      void import("./sidebar-pins.js").then((m) =>
        m.mountPins(byId("sidebar"), { project: () => this.chat.current?.project ?? null, open: (name) => void this.side.showAgent(name), model: () => this.side.liveModel() }, this.on.bind(this))
      );
    const reopenPane = this.keepLayout();
    try {
      // The subscription first: every event after it reaches the page, so "hello" plus the
      // events after its position is the whole story.
      await this.transport.subscribe({
        event: (message) => this.onFeed(message),
        reopened: () => void this.reload(),
        state: (state) => this.connection(state),
      });
      await this.reload();
      // A window left on a new chat shows a new chat again.
      if (localStorage.getItem(this.draftKey)) this.chat.startDraft();
      this.markReady();
      // New chat starts from what the runtime said: until then it cannot be pressed.
      byId<HTMLButtonElement>("new-chat").disabled = false;
      if (localStorage.getItem(`vok.tabs.${this.windowId}`)) this.chatTabs();
      reopenPane();
      this.emit("vok:connected", {});
      // The catalog probes every back end, which can take seconds: it loads beside the chat,
      // and the model menu shows its last answer.
      void this.catalog.load();
      void this.askPlace();
      if (!this.visiting) void this.accountHere();
      // The CAD tool's status in the top bar while it is busy, after the first paint.
      setTimeout(() => void import("./cad.js").then((m) => m.mountCadStatus(this.caller, this.on.bind(this))), 1500);
    } catch (e) {
      if (e instanceof SignedOut) await (await import("./signin-form.js")).signInForm();
      else unreachable(e);
    }
  }

  // This computer's account, checked unless the page is served behind a control plane (the
  // runtime's "/session" names the entry it was reached through): such a page keeps no account
  // of the computer and offers no Account view. None where the runtime has no account.
  private async accountHere(): Promise<void> {
    if (this.transport.kind === "http") {
      let entry: unknown = null;
      try {
        entry = (await sessionState()).entry;
      } catch {
        entry = null;
      }
      if (typeof entry === "string" && entry !== "") {
        this.side.hideAccount();
        return;
      }
    }
    this.account = accountOf(await this.side.checkAccount().catch(() => null));
  }

  // The place switch, read again; made (with its module) only once the account has a cloud.
  // The cloud's page in the window asks nothing: its switch leads back to this computer.
  private async askPlace(): Promise<void> {
    if (!this.place && !this.back) {
      try {
        if ((await windowCall(this.caller, "reduzuv.cloud_place", {}))?.available !== true) return;
      } catch {
        return;  // no cloud handlers here: another computer's runtime
      }
    }
    this.place ??= Promise.all([import("./place.js"), styleSheet("setup.css")]).then(([m]) =>
      m.mountPlace(
        this.caller,
        () => {
          const project = this.chat.location()?.project;
          return project && this.projectName ? { id: project, name: this.projectName } : null;
        },
        this.back
      )
    );
    await (await this.place).read();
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
            await (await import("./signin-form.js")).signInForm();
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
    const tz = timeZone();
    const expected = this.expected ?? this.chat.session;
    this.expected = null;
    const early: Promise<TranscriptTurn[]> | null = expected ? this.chat.readTranscript(expected) : null;
    early?.catch(() => undefined);
    const hello = await callRow((method, params) => this.transport.call(method, params), "hello", { tz });
    await this.chat.show(hello, early, expected);
    this.chats.setWorking(hello.working);
    const ready = this.gate.begin(hello.seq);
    if (ready === "reload") {
      this.reloadAgain = true;
      return;
    }
    for (const event of ready) this.dispatch(event);
    // The team's views read again too: what they show may have changed while the page was
    // not following the feed.
    this.side.readAgain();
    this.side.caughtUp();
    await this.chats.load();
  }

  // ---- the feed -------------------------------------------------------------------------

  private onFeed(message: FeedEvent): void {
    // What the feed neither numbers nor keeps (what a running call reports, what an agent
    // streams) has no place in the gate's order, which would drop it: it goes to its views and
    // the page's listeners as it comes.
    if (message.kind === "tool_output" || message.kind === "orch_text") {
      const known = runtimeEvent(message);
      if (known) route(this.views, known);
      if (message.kind === "orch_text") this.emit("vok:orch_text", message);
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
    const known = runtimeEvent(event);
    if (known && known.kind !== "tool_output") route(this.views, known);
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

  // ---- moving between chats ---------------------------------------------------------------

  // The sidebar beside the chat, or in a narrow window the chats drawer over it.
  private toggleSidebar(): void {
    if (window.matchMedia("(max-width: 820px)").matches) document.body.classList.toggle("sidebar-open");
    else document.body.classList.toggle("sidebar-hidden");
  }

  // This window's layout, kept under "vok.layout." and its identity: whether the chats list is
  // hidden and which view of the side pane is open, however it was opened (the top bar, a chat
  // opened beside, a typed command, a turn's trace), with what it showed. The chats list is
  // put back at once, before the page connects, so that what the person changes meanwhile
  // (Ctrl+B while the chat loads) is theirs and kept; the side pane's view, which reads the
  // runtime, is opened by the function this answers, once connected.
  private keepLayout(): () => void {
    const key = `vok.layout.${this.windowId}`;
    let kept: { sidebar?: unknown; pane?: unknown } = {};
    try {
      kept = JSON.parse(localStorage.getItem(key) ?? "{}") ?? {};
    } catch {
      kept = {};
    }
    const layout = { sidebar: kept.sidebar === "hidden" ? "hidden" : "shown", pane: keptView(kept.pane) };
    const save = () => localStorage.setItem(key, JSON.stringify(layout));
    document.body.classList.toggle("sidebar-hidden", layout.sidebar === "hidden");
    // Until the kept view is open again, a closed side pane does not forget it.
    let reopened = false;
    new MutationObserver(() => {
      layout.sidebar = document.body.classList.contains("sidebar-hidden") ? "hidden" : "shown";
      if (reopened && !this.side.open) layout.pane = null;
      save();
    }).observe(document.body, { attributes: true, attributeFilter: ["class"] });
    this.keptPane = (view) => {
      layout.pane = view;
      save();
    };
    const keptPane = layout.pane;
    return () => {
      // Not when the person opened a view of their own meantime.
      if (keptPane && layout.pane === keptPane && !this.side.open) this.side.restore(keptPane);
      reopened = true;
    };
  }

  private chatTabs(): void {
    const summary = this.chat.current;
    this.tabs ??= import("./chat-tabs.js").then((m) => {
      const tabs = new m.ChatTabs({ open: (id) => this.openSession(id, true) }, this.windowId);
      if (summary) tabs.shown(sessionOf(summary), summary.session?.title ?? "");
      return tabs;
    });
  }

  // Opens the chat `id` in this window: in the shown tab, or with `newTab` in a tab of its own
  // (a tab of the strip shows its own chat either way).
  private async openSession(id: string, newTab = false): Promise<void> {
    document.body.classList.remove("sidebar-open");
    if (id === this.chat.session) return;
    this.chatTabs();
    if (!newTab) void this.tabs?.then((t) => t.replaceShown());
    const from = document.activeElement;
    try {
      await callRow(this.caller, "open_session", { id });
      this.leaveDraft();
      await this.reload(id);
      this.chat.focusUnlessMoved(from);
      // The person looks at the chat now: its results and failures are seen.
      void callRow(this.caller, "attention_seen", { session: id }).catch(() => undefined);
    } catch (e) {
      toast(e instanceof Error ? e.message : String(e), "error");
    }
  }

  private async newChat(): Promise<void> {
    const from = document.activeElement;
    // A shortcut pressed while the page is still reading the runtime waits for it, so the new
    // chat starts from the project and chat the runtime gave.
    await this.ready;
    // With other computers answering, the chat may run on one of them (held there); the
    // question shows under New chat, in the sidebar. Without, the chat starts at once. The
    // computers are read at each press, so one added or removed since counts at once.
    await this.readPlaces();
    const asked = this.newChatPlace();
    const place = asked ? await asked : null;
    if (place === undefined) return;
    document.body.classList.remove("sidebar-open");
    this.chatTabs();
    if (place !== null) return this.startSession({ place }, from);
    // A chat held on another computer is shown: "This computer" leaves it for a new chat here
    // (a draft would be the other computer's, in that chat's project there).
    if (placeOf(this.chat.current)) return this.startSession({}, from);
    // A chat of a project stays in the page until its first message makes its conversation.
    if (this.chat.startDraft()) {
      localStorage.setItem(this.draftKey, "1");
      this.chat.focusUnlessMoved(from);
      return;
    }
    return this.startSession({}, from);
  }

  // A new conversation made by the runtime ("new_session"), here or at `place`, then shown. A
  // large first copy of the project to `place` is asked under New chat first (the chats drawer
  // of a narrow window open over the chat while it asks); Cancel leaves everything as it was.
  private async startSession(params: { place?: string }, from: Element | null): Promise<void> {
    try {
      const answer = await callRow(this.caller, "new_session", params);
      if (params.place !== undefined && "ask" in answer) {
        if (window.matchMedia("(max-width: 820px)").matches) document.body.classList.add("sidebar-open");
        if (!(await (await this.placeChooser()).confirmCopy(params.place, answer.ask))) return;
        document.body.classList.remove("sidebar-open");
        await callRow(this.caller, "new_session", { place: params.place, big: true });
      }
      this.leaveDraft();
      await this.reload();
      this.chat.focusUnlessMoved(from);
    } catch (e) {
      toast(e instanceof Error ? e.message : String(e), "error");
    }
  }

  // Where a new chat runs, asked when other computers answered at the reading: the place,
  // null for this computer, undefined when the person left the question; no question: null.
  private newChatPlace(): Promise<string | null | undefined> | null {
    const known = this.places;
    if (!known || !known.places.some((p) => p.state === "ok")) return null;
    return this.placeChooser().then((menu) => menu.choose(known.here, known.places));
  }

  private placeChooser(): Promise<NewChatPlace> {
    this.placeMenu ??= import("./new-chat-place.js").then((m) => new m.NewChatPlace(byId("new-chat")));
    return this.placeMenu;
  }

  // The other computers, read at each New chat.
  private async readPlaces(): Promise<void> {
    try {
      const answer = await callRow(this.caller, "places", {});
      this.places = { here: answer.here, places: answer.places ?? [] };
    } catch {
      this.places = null;
    }
  }

  // The page's own actions in the palette: a new agent, and this computer's account's sign-in
  // while no one is signed in and signing in is offered.
  private paletteActions(): PaletteAction[] {
    const actions: PaletteAction[] = [{ id: "new-agent", label: "New agent", run: () => void this.side.newAgent() }];
    if (!this.visiting && this.account?.signedOut && !this.account.soon) actions.push({ id: "account-sign-in", label: "Sign in to VOK", run: () => void this.signIn() });
    return actions;
  }

  private async signIn(): Promise<void> {
    try {
      this.account = accountOf(await windowCall(this.caller, "reduzuv.account_sign_in", {})) ?? this.account;
      toast("Finish signing in in your browser");
    } catch (e) {
      toast(errorText(e), "error");
    }
  }

  // A conversation is shown in place of the new chat.
  private leaveDraft(): void {
    this.chat.endDraft();
    localStorage.removeItem(this.draftKey);
  }

  // Opens the project (an uploaded folder's), its chat and its files.
  private async openProject(id: string): Promise<void> {
    await callRow(this.caller, "open_project", { id });
    this.leaveDraft();
    await this.reload();
    await this.side.reopenFiles();
  }

  // ---- the page object ------------------------------------------------------------------------

  on(name: string, listener: Listener): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(listener);
    return () => set!.delete(listener);
  }

  private emit(name: string, event: PageMessage): void {
    for (const listener of this.listeners.get(name) ?? []) {
      try {
        listener(event);
      } catch (e) {
        console.error(e);
      }
    }
  }

  api() {
    const extensions = new Map<string, string[]>();
    const self = this;
    return {
      call: (method: string, params?: unknown) => this.transport.call(method, params ?? {}),
      ext: (name: string, params?: unknown) => callRow(this.caller, "ext", { name, params: params ?? null }),
      on: (name: string, listener: Listener) => this.on(name, listener),
      ready: this.ready,
      get summary() {
        return self.chat.current;
      },
      get project() {
        return self.chat.current?.project ?? null;
      },
      // Another runtime's page shown in the window is not this computer's; the cloud's offers
      // the way back to it.
      isLocal: !this.visiting,
      ...(this.back ? { openLocal: this.back } : {}),
      extensionReady: (name: string, surfaces: string[]) => extensions.set(name, surfaces),
      markdown: (text: string) => renderMarkdown(text),
      h,
      icon,
      toast,
      openSession: (id: string) => this.openSession(id),
      // Draws a tool's finished calls in the chat as cards of its own (chat-view.ts).
      toolRenderer: (tool: string, render: typeof toolRenderers extends Map<string, infer R> ? R : never) => toolRenderers.set(tool, render),
      // Viewers of project files ({"id", "kinds", "render"}) for the Files view and of artifacts
      // ({"id", "label", "match", "render", "primary", "presents", "wide"}) where what a task
      // produced is listed (viewers.ts).
      fileViewer: (spec: unknown) => registerFileViewer(spec),
      artifactViewer: (spec: unknown) => registerArtifactViewer(spec),
      // Opens Design Studio on one design of the shown project ("Invalid design" for an id that is none).
      openDesign: (id: string) => this.side.showStudio(id),
      // The tray's "Manage accounts…": the settings, where the model accounts are.
      openSettings: (_section?: string) => this.side.showSettings(),
      refreshSidebar: () => this.chats.load(),
    };
  }
}

// The product account's state in an answer or event of "reduzuv.account", or null.
function accountOf(value: unknown): { signedOut: boolean; soon: boolean } | null {
  if (typeof value !== "object" || value === null || !("state" in value)) return null;
  const v = value as { state?: unknown; soon?: unknown };
  if (v.state !== "signed_in" && v.state !== "signed_out") return null;
  return { signedOut: v.state === "signed_out", soon: v.soon === true };
}

// A chat in a window of its own shows that chat alone (detached.ts, loaded only there).
const detached = new URLSearchParams(location.search).get("detached");
if (detached) {
  void import("./detached.js").then((m) => m.startDetached(pickTransport(), detached)).catch(unreachable);
} else {
  const page = new Page();
  const api = Object.freeze(page.api());
  Object.defineProperty(window, "vok", { value: api, writable: false, configurable: false });
  registerToolCards(api);
  window.dispatchEvent(new CustomEvent("vok:api-ready", { detail: api }));
  void page.start();
}
