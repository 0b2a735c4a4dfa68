// The client page: what a paired phone (or a browser on another computer) opens. It pairs with
// a code the person made on the computer, then shows what waits for them, what works and the
// recent chats, opens a chat to send in it and watch the answer, answers questions, turns
// notifications on and off, opens the project's Terminal and signs the device out. It talks
// only to the client routes ("/client/v1/…") with the device's credential, and to "/rpc" for
// its own notifications; the device's event stream says which views changed, and the page
// reads them again.
//
// The credential, the device's name and the last sequence seen are kept in the browser's
// local storage; the epoch and the next counter of the device's changes come from hello at
// every start, so a change is numbered as the runtime expects even after another tab of the
// same device sent some.
import { h, icon, toast } from "./dom.js";
import { ago } from "./format.js";
import { renderMarkdown } from "./md.js";
import { ClientApi, ClientError, mutation, nextCounter } from "./client-wire.js";
import { EventStreamReader } from "./event-stream.js";
import type { Envelope, Hello, Paired, Receipt } from "./client-wire.js";
import type { PhoneTerminal } from "./phone-terminal.js";
import { PushPresence } from "./push-presence.js";

interface Kept {
  credential: string;
  deviceName: string;
  after: string;
}

interface Choice {
  id: string;
  label: string;
  destructive: boolean;
}
interface Question {
  id: string;
  kind: string;
  title: string;
  detail: string;
  teammate: string;
  project: string;
  choices: Choice[];
}
interface Working {
  id: string;
  title: string;
  step: string;
  teammate: string;
  chatId: string | null;
}
interface ResultItem {
  id: string;
  title: string;
  project: string;
  createdAt: string;
  previewText: string | null;
}
interface ChatItem {
  id: string;
  title: string;
  project: string;
  updatedAt: string;
  preview: string;
}
interface Home {
  sequence: string;
  attention: Question[];
  working: Working[];
  recent: ResultItem[];
  mostRecentChat: ChatItem | null;
}
interface Message {
  id: string;
  role: string;
  author: string;
  body: string;
}
interface Conversation {
  chat: ChatItem;
  messages: Message[];
  approvals: Question[];
  results: ResultItem[];
  activeTurnId: string | null;
}
interface Project {
  id: string;
  name: string;
  hasFolder: boolean;
}

const STORE = "vok-client";
const SIGNED_OUT = "This device is no longer connected. Pair it again.";

function load(): Kept | null {
  try {
    const kept = JSON.parse(localStorage.getItem(STORE) ?? "null") as Kept | null;
    return kept && typeof kept.credential === "string" ? kept : null;
  } catch {
    return null;
  }
}
function save(kept: Kept | null): void {
  if (kept) localStorage.setItem(STORE, JSON.stringify(kept));
  else localStorage.removeItem(STORE);
}

function randomId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// The page's one view at a time, drawn into #phone.
type View = { name: "pair"; notice?: string } | { name: "home" } | { name: "chat"; id: string } | { name: "terminal" };

// Who asks and where, each named once: the chat's own agent shares its name with the program,
// and the project may be named alike ("VOK · VOK" said one thing twice).
function cardMeta(...parts: (string | null | undefined)[]): string {
  const shown: string[] = [];
  for (const part of parts) {
    const text = (part ?? "").trim();
    if (text !== "" && !shown.some((s) => s.toLowerCase() === text.toLowerCase())) shown.push(text);
  }
  return shown.join(" · ");
}

const BLOCKED =
  "Notifications are blocked for this page in the browser. Allow them in the page's site settings (the icon beside the address), then press Turn on notifications again.";

// What a failed subscription means, and what to do: the browser's own words ("Registration
// failed - permission denied") say neither.
function pushFailure(e: unknown): string {
  const name = e instanceof DOMException ? e.name : "";
  const text = errorText(e);
  if (name === "NotAllowedError" || /permission denied/i.test(text)) return BLOCKED;
  if (name === "AbortError" || /push service/i.test(text))
    return "The browser's push service did not answer. Check that this phone is online and try again; a private window has no push service.";
  return text;
}

class ClientPage {
  private readonly root: HTMLElement;
  private readonly api = new ClientApi(location.origin, null);
  private kept: Kept | null = load();
  // Why notifications could not be turned on, shown beside their button until the next try.
  private notifyError = "";
  private epoch = "";
  private counter = "1";
  private view: View = { name: "pair" };
  private stream: AbortController | null = null;
  private streamGeneration = 0;
  private changes: Promise<unknown> = Promise.resolve();
  private refreshing = false;
  private refreshAgain = false;
  private home: Home | null = null;
  private chats: ChatItem[] = [];
  private conversation: Conversation | null = null;
  private terminal: PhoneTerminal | null = null;
  private drafts = new Map<string, string>();
  private composer: { id: string; form: HTMLFormElement } | null = null;
  // Whether notifications are on here: the subscription renewed at every start, and whether the
  // person looks at the page told to the computer while it is on.
  private notifying = false;
  private readonly presence = new PushPresence({
    rpc: (method, params) => this.api.rpc(method, params),
    subscription: async () => {
      if (!("serviceWorker" in navigator) || !("PushManager" in window)) return null;
      const registration = await navigator.serviceWorker.getRegistration("js/phone-worker.js");
      return registration ? registration.pushManager.getSubscription() : null;
    },
    visible: () => document.visibilityState === "visible",
    onVisibility: (handler) => document.addEventListener("visibilitychange", handler),
    onLeave: (handler) => window.addEventListener("pagehide", handler),
    every: (ms, tick) => void window.setInterval(tick, ms),
  });

  constructor(root: HTMLElement) {
    this.root = root;
    document.addEventListener("keydown", (e) => {
      // Escape leaves a chat for home; inside the Terminal it is the shell's.
      const inShell = e.target instanceof Element && e.target.closest(".phone-terminal-host") !== null;
      if (e.key === "Escape" && (this.view.name === "chat" || (this.view.name === "terminal" && !inShell))) {
        e.preventDefault();
        this.show({ name: "home" });
      }
    });
    window.addEventListener("hashchange", () => this.followAddress());
  }

  async start(): Promise<void> {
    if (!this.kept) {
      this.show({ name: "pair" });
      return;
    }
    this.api.setCredential(this.kept.credential);
    if (!(await this.hello())) return;
    this.openStream();
    this.followAddress();
    if (this.view.name === "pair") this.show({ name: "home" });
    if (await this.presence.renew(this.kept.deviceName)) {
      this.notifying = true;
      if (this.view.name === "home") this.draw();
    }
  }

  // A notification opens the page at "#chat=<id>".
  private followAddress(): void {
    const m = /^#chat=(.+)$/.exec(location.hash);
    if (m && this.kept) this.show({ name: "chat", id: decodeURIComponent(m[1]) });
  }

  private async hello(): Promise<boolean> {
    try {
      const hello = await this.api.get<Hello>("/client/v1/hello");
      this.epoch = hello.mutationEpoch;
      this.counter = hello.nextMutationCounter;
      return true;
    } catch (e) {
      if (e instanceof ClientError && e.status === 401) this.signedOut(e.message);
      else this.show({ name: "pair", notice: errorText(e) });
      return false;
    }
  }

  private signedOut(notice: string): void {
    this.presence.stop();
    this.notifying = false;
    this.stream?.abort();
    this.stream = null;
    this.terminal?.close();
    this.terminal = null;
    this.kept = null;
    save(null);
    this.api.setCredential(null);
    this.home = null;
    this.conversation = null;
    this.show({ name: "pair", notice });
  }

  // ---- the device's event stream ----

  private openStream(): void {
    this.stream?.abort();
    const controller = new AbortController();
    this.stream = controller;
    const generation = ++this.streamGeneration;
    void this.readStream(controller, generation, 0);
  }

  private async readStream(controller: AbortController, generation: number, failures: number): Promise<void> {
    let connected = false;
    try {
      const after = this.kept?.after ?? "0";
      const answer = await fetch(`/client/v1/events?after=${encodeURIComponent(after)}`, {
        headers: this.api.headers(false),
        signal: controller.signal,
        cache: "no-store",
      });
      if (answer.status === 401) {
        this.signedOut(SIGNED_OUT);
        return;
      }
      if (!answer.ok || !answer.body) throw new Error(`the stream answered ${answer.status}`);
      const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
      const events = new EventStreamReader(
        (data) => this.onEnvelope(JSON.parse(data) as Envelope),
        (comment) => {
          if (comment === "ready") {
            connected = true;
            this.root.dataset.stream = "open";
          }
        }
      );
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        events.push(value);
      }
    } catch {
      if (controller.signal.aborted) return;
    }
    if (controller.signal.aborted || generation !== this.streamGeneration) return;
    this.root.dataset.stream = "closed";
    // The stream ended: a device signed out elsewhere finds out from hello; any other end is
    // a lost connection, opened again after a pause that grows while it keeps failing.
    try {
      await this.api.get<Hello>("/client/v1/hello");
    } catch (e) {
      if (e instanceof ClientError && e.status === 401) {
        this.signedOut(SIGNED_OUT);
        return;
      }
    }
    const next = connected ? 0 : failures + 1;
    const wait = Math.min(5000, 500 * 2 ** Math.min(next, 4));
    setTimeout(() => {
      if (!controller.signal.aborted && generation === this.streamGeneration) void this.readStream(controller, generation, next);
    }, wait);
  }

  private onEnvelope(envelope: Envelope): void {
    if (this.kept && envelope.type !== "resync") {
      this.kept.after = envelope.sequence;
      save(this.kept);
    }
    if (envelope.type === "terminal" && envelope.terminal) {
      this.terminal?.onEvent(envelope.terminal);
      return;
    }
    const view = this.view;
    if (view.name === "home" && envelope.affects.includes("home")) this.refresh();
    if (view.name === "chat" && (envelope.affects.includes(`chat:${view.id}`) || envelope.type === "resync")) this.refresh();
  }

  // Reads the shown view again: one read at a time, and one more after it when something
  // changed meanwhile.
  private refresh(): void {
    if (this.refreshing) {
      this.refreshAgain = true;
      return;
    }
    this.refreshing = true;
    void (async () => {
      try {
        do {
          this.refreshAgain = false;
          await this.read();
        } while (this.refreshAgain);
      } finally {
        this.refreshing = false;
      }
    })();
  }

  private async read(): Promise<void> {
    const view = this.view;
    try {
      if (view.name === "home") {
        const [home, chats] = await Promise.all([
          this.api.get<Home>("/client/v1/home"),
          this.api.get<{ chats: ChatItem[] }>("/client/v1/chats"),
        ]);
        this.home = home;
        this.chats = chats.chats;
      } else if (view.name === "chat") {
        this.conversation = await this.api.get<Conversation>(`/client/v1/chats/${encodeURIComponent(view.id)}`);
      } else {
        return;
      }
    } catch (e) {
      if (e instanceof ClientError && e.status === 401) this.signedOut(SIGNED_OUT);
      else toast(errorText(e), "error");
      return;
    }
    if (this.view === view) this.draw();
  }

  // ---- numbered changes ----

  // Sends one change: one at a time, numbered with the device's next counter. A request that
  // got no answer is sent again as it was (the runtime answers the receipt it stored);
  // a counter the runtime already has is taken from hello anew and the change numbered again.
  change(operation: string, target: string, input: unknown): Promise<Receipt> {
    const run = async (): Promise<Receipt> => {
      for (let attempt = 0; ; attempt++) {
        const request = mutation(this.epoch, this.counter, operation, target, input);
        try {
          const receipt = await this.send(request);
          this.counter = nextCounter(request.counter);
          return receipt;
        } catch (e) {
          const retry = e instanceof ClientError && (e.code === "already_applied" || e.code === "mutation_epoch");
          if (!retry || attempt > 0) throw e;
          if (!(await this.hello())) throw e;
        }
      }
    };
    const next = this.changes.then(run, run);
    this.changes = next.catch(() => undefined);
    return next;
  }

  private async send(request: ReturnType<typeof mutation>): Promise<Receipt> {
    try {
      return await this.api.post<Receipt>("/client/v1/mutations", request);
    } catch (e) {
      if (!(e instanceof ClientError) || e.status !== 0) throw e;
      return this.api.post<Receipt>("/client/v1/mutations", request);
    }
  }

  // ---- views ----

  show(view: View): void {
    if (this.view.name === "chat") this.keepDraft();
    if (view.name !== "chat" || this.composer?.id !== view.id) this.composer = null;
    this.view = view;
    if (view.name === "chat") {
      if (this.conversation?.chat.id !== view.id) this.conversation = null;
      if (location.hash !== `#chat=${encodeURIComponent(view.id)}`) history.replaceState(null, "", `#chat=${encodeURIComponent(view.id)}`);
    } else if (location.hash) {
      history.replaceState(null, "", location.pathname + location.search);
    }
    this.draw();
    this.focusView();
    if (view.name === "home" || view.name === "chat") this.refresh();
    if (view.name === "terminal") void this.openTerminal();
  }

  private keepDraft(): void {
    const box = this.root.querySelector<HTMLTextAreaElement>(".phone-composer textarea");
    if (box && this.view.name === "chat") this.drafts.set(this.view.id, box.value);
  }

  private focusView(): void {
    const target =
      this.root.querySelector<HTMLElement>("[data-autofocus]") ?? this.root.querySelector<HTMLElement>("main button, main a[href]");
    target?.focus();
  }

  private draw(): void {
    const view = this.view;
    this.root.dataset.view = view.name;
    const active = document.activeElement instanceof HTMLElement && this.root.contains(document.activeElement) ? document.activeElement : null;
    const activeKey = active ? `${active.closest<HTMLElement>("[data-key]")?.dataset.key ?? ""}|${active.className}|${active.textContent}` : null;
    // The message box of a chat read again stays where it is, with its focus and caret.
    const kept = view.name === "chat" && this.composer?.id === view.id && this.composer.form.parentElement === this.root ? this.composer.form : null;
    for (const child of [...this.root.children]) if (child !== kept) child.remove();
    if (view.name === "pair") this.drawPair(view.notice);
    else if (view.name === "home") this.drawHome();
    else if (view.name === "chat") this.drawChat(view.id);
    else this.drawTerminal();
    // The control that had the keyboard keeps it in the new drawing.
    if (activeKey) {
      for (const el of this.root.querySelectorAll<HTMLElement>("button, textarea, input, a[href]")) {
        if (`${el.closest<HTMLElement>("[data-key]")?.dataset.key ?? ""}|${el.className}|${el.textContent}` === activeKey) {
          el.focus();
          break;
        }
      }
    }
  }

  private bar(title: string, back: boolean, ...actions: HTMLElement[]): HTMLElement {
    return h(
      "header",
      { class: "phone-bar" },
      back
        ? h("button", { class: "phone-icon-button phone-back", type: "button", "aria-label": "Back", title: "Back (Escape)", onclick: () => this.show({ name: "home" }) }, "‹")
        : null,
      h("h1", { class: "phone-title" }, title),
      h("div", { class: "phone-actions" }, actions)
    );
  }

  private drawPair(notice?: string): void {
    const code = h("input", {
      id: "pair-code",
      class: "phone-input",
      name: "code",
      autocomplete: "one-time-code",
      autocapitalize: "characters",
      spellcheck: "false",
      placeholder: "ABCD-EFGH",
      required: true,
      "data-autofocus": true,
    });
    const name = h("input", { id: "pair-name", class: "phone-input", name: "name", value: "Phone", maxlength: 80, required: true });
    const status = h("p", { class: "phone-notice", role: "status" }, notice ?? "");
    const button = h("button", { class: "phone-primary", type: "submit" }, "Pair");
    const form = h(
      "form",
      { class: "phone-pair" },
      h("p", { class: "phone-lead" }, "Make a pairing code on the computer, then type it here."),
      h("label", { for: "pair-code" }, "Pairing code"),
      code,
      h("label", { for: "pair-name" }, "This device's name"),
      name,
      button,
      status
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      button.disabled = true;
      status.textContent = "Pairing…";
      void this.pair(code.value, name.value.trim() || "Phone").catch((err: unknown) => {
        button.disabled = false;
        status.textContent = errorText(err);
        code.focus();
      });
    });
    this.root.append(this.bar("VOK", false), h("main", { class: "phone-main" }, form));
  }

  private async pair(code: string, deviceName: string): Promise<void> {
    const paired = await this.api.post<Paired>("/client/v1/pair", { code, deviceName, installationNonce: randomId() });
    this.kept = { credential: paired.credential, deviceName, after: "0" };
    this.api.setCredential(paired.credential);
    this.epoch = paired.mutationEpoch;
    this.counter = paired.nextMutationCounter;
    // Events from now on: nothing that happened before the pairing is replayed.
    try {
      const home = await this.api.get<Home>("/client/v1/home");
      this.kept.after = home.sequence;
    } catch {
      // The stream then starts from its beginning, which costs only reads.
    }
    save(this.kept);
    this.openStream();
    this.show({ name: "home" });
  }

  private drawHome(): void {
    const newChat = h("button", { class: "phone-icon-button", type: "button", id: "phone-new-chat", title: "New chat", "aria-label": "New chat", onclick: () => void this.newChat() }, icon("plus"));
    const terminal = h(
      "button",
      { class: "phone-icon-button", type: "button", id: "phone-terminal", title: "Terminal", "aria-label": "Terminal", onclick: () => this.show({ name: "terminal" }) },
      icon("terminal")
    );
    const main = h("main", { class: "phone-main" });
    const home = this.home;
    if (!home) {
      main.append(h("p", { class: "phone-quiet" }, "Loading…"));
    } else {
      main.append(
        this.section("Waiting for you", "phone-waiting", home.attention.length ? home.attention.map((q) => this.questionCard(q)) : [h("p", { class: "phone-quiet" }, "Nothing waits for you.")]),
        this.section(
          "Working",
          "phone-working",
          home.working.length
            ? home.working.map((w) =>
                this.row(w.id, w.title, cardMeta(w.teammate, w.step), w.chatId ? () => this.show({ name: "chat", id: w.chatId as string }) : null, "phone-working-item")
              )
            : [h("p", { class: "phone-quiet" }, "Nothing is running.")]
        ),
        this.section(
          "Recent chats",
          "phone-chats",
          this.chats.length
            ? [...this.chats]
                .sort((a, b) => b.updatedAt.localeCompare(a.updatedAt))
                .slice(0, 20)
                .map((c) => this.row(c.id, c.title, ago(c.updatedAt), () => this.show({ name: "chat", id: c.id }), "phone-chat-item"))
            : [h("p", { class: "phone-quiet" }, "No chats yet.")]
        )
      );
      if (home.recent.length)
        main.append(this.section("Results", "phone-results", home.recent.map((r) => this.row(r.id, r.title, r.previewText ?? r.project, null, "phone-result-item"))));
      main.append(this.deviceSection());
    }
    this.root.append(this.bar("VOK", false, newChat, terminal), main);
  }

  private section(title: string, id: string, children: HTMLElement[]): HTMLElement {
    return h("section", { class: "phone-section", id, "aria-label": title }, h("h2", { class: "phone-heading" }, title), children);
  }

  private row(key: string, title: string, detail: string, open: (() => void) | null, cls: string): HTMLElement {
    const body = [h("span", { class: "phone-row-title" }, title), h("span", { class: "phone-row-detail" }, detail)];
    if (!open) return h("div", { class: `phone-row ${cls}`, "data-key": key }, body);
    return h("button", { class: `phone-row ${cls}`, type: "button", "data-key": key, onclick: open }, body);
  }

  private questionCard(q: Question): HTMLElement {
    const buttons = q.choices.map((c) =>
      h(
        "button",
        {
          class: c.destructive ? "phone-choice phone-choice-deny" : "phone-choice",
          type: "button",
          "data-choice": c.id,
          onclick: (e: Event) => void this.answer(q, c, e.currentTarget as HTMLButtonElement),
        },
        c.label
      )
    );
    return h(
      "article",
      { class: "phone-card phone-question", "data-key": q.id },
      h("div", { class: "phone-card-title" }, q.title),
      q.detail ? h("div", { class: "phone-card-detail" }, q.detail) : null,
      h("div", { class: "phone-card-meta" }, cardMeta(q.teammate, q.project)),
      h("div", { class: "phone-choices" }, buttons)
    );
  }

  private async answer(q: Question, c: Choice, button: HTMLButtonElement): Promise<void> {
    const card = button.closest<HTMLElement>(".phone-question");
    for (const b of card?.querySelectorAll("button") ?? []) b.disabled = true;
    try {
      const receipt = await this.change("attention.answer", q.id, { choiceId: c.id });
      toast(receipt.status === "completed" ? `${c.label}: ${receipt.display}` : receipt.display);
    } catch (e) {
      toast(errorText(e), "error");
    }
    this.refresh();
  }

  private deviceSection(): HTMLElement {
    const notify = h(
      "button",
      { class: "phone-secondary", type: "button", id: "phone-notify", disabled: this.notifying, onclick: (e: Event) => void this.notifications(e.currentTarget as HTMLButtonElement) },
      this.notifying ? "Notifications are on" : "Turn on notifications"
    );
    const signOut = h("button", { class: "phone-secondary", type: "button", id: "phone-sign-out", onclick: () => void this.signOut() }, "Sign out");
    return h(
      "section",
      { class: "phone-section phone-device", "aria-label": "This device" },
      h("h2", { class: "phone-heading" }, "This device"),
      h("p", { class: "phone-quiet" }, this.kept ? `Paired as ${this.kept.deviceName}.` : ""),
      h("div", { class: "phone-device-actions" }, notify, this.notifying ? h("button", { class: "phone-secondary", type: "button", id: "phone-notify-off", onclick: () => void this.notificationsOff() }, "Turn off notifications") : null, signOut),
      this.notifyError ? h("p", { class: "phone-notify-error", role: "alert" }, this.notifyError) : null
    );
  }

  private async newChat(): Promise<void> {
    try {
      const listed = await this.api.get<{ projects: Project[] }>("/client/v1/projects");
      const project = this.projectOf(listed.projects);
      if (!project) {
        toast("There is no project to start a chat in.", "error");
        return;
      }
      const chat = await this.api.post<ChatItem>("/client/v1/chats", { project: project.id, requestId: randomId() });
      this.show({ name: "chat", id: chat.id });
    } catch (e) {
      toast(errorText(e), "error");
    }
  }

  // The project of the chat the person used last, else the first one.
  private projectOf(projects: Project[]): Project | null {
    const last = this.home?.mostRecentChat?.project;
    return projects.find((p) => p.id === last || p.name === last) ?? projects[0] ?? null;
  }

  private drawChat(id: string): void {
    const conv = this.conversation?.chat.id === id ? this.conversation : null;
    const main = h("main", { class: "phone-main phone-chat", role: "log", "aria-live": "polite" });
    this.drawMessages(main, conv);
    // The message box stays while the chat is read again, with what is being typed in it.
    let form = this.composer?.id === id ? this.composer.form : null;
    if (!form) {
      form = this.composerFor(id);
      this.composer = { id, form };
    }
    if (form.parentElement === this.root) this.root.insertBefore(main, form);
    else this.root.append(main, form);
    this.root.insertBefore(this.bar(conv?.chat.title ?? "Chat", true), main);
    main.scrollTop = main.scrollHeight;
  }

  private drawMessages(main: HTMLElement, conv: Conversation | null): void {
    if (!conv) {
      main.append(h("p", { class: "phone-quiet" }, "Loading…"));
    } else {
      for (const m of conv.messages) {
        const person = m.role === "person";
        const body = h("div", { class: person ? "phone-message-body" : "phone-message-body md" });
        if (person) body.textContent = m.body;
        else body.append(renderMarkdown(m.body));
        main.append(h("div", { class: person ? "phone-message phone-person" : "phone-message phone-answer", "data-key": m.id }, body));
      }
      for (const q of conv.approvals) main.append(this.questionCard(q));
      if (conv.activeTurnId) main.append(h("div", { class: "phone-working-line", role: "status" }, "Working…"));
      if (!conv.messages.length && !conv.activeTurnId) main.append(h("p", { class: "phone-quiet" }, "Send a message to start."));
    }
  }

  private composerFor(id: string): HTMLFormElement {
    const box = h("textarea", { class: "phone-box", rows: 1, placeholder: "Message", "aria-label": "Message", "data-autofocus": true });
    box.value = this.drafts.get(id) ?? "";
    const send = h("button", { class: "phone-send", type: "submit", "aria-label": "Send", title: "Send (Enter)" }, icon("send"));
    const form = h("form", { class: "phone-composer" }, box, send);
    const submit = (): void => {
      const text = box.value;
      if (!text.trim()) return;
      send.disabled = true;
      void this.change("chat.send", id, { body: text })
        .then((receipt) => {
          box.value = "";
          this.drafts.delete(id);
          if (receipt.status === "refused") toast(receipt.display, "error");
        })
        .catch((e: unknown) => toast(errorText(e), "error"))
        .finally(() => {
          send.disabled = false;
          this.refresh();
        });
    };
    box.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        submit();
      }
    });
    box.addEventListener("input", () => this.drafts.set(id, box.value));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      submit();
    });
    return form;
  }

  private drawTerminal(): void {
    const main = h("main", { class: "phone-main phone-terminal-main" });
    if (this.terminal) main.append(this.terminal.element);
    else main.append(h("p", { class: "phone-quiet" }, "Opening the Terminal…"));
    this.root.append(this.bar("Terminal", true), main);
  }

  private async openTerminal(): Promise<void> {
    if (this.terminal) {
      this.terminal.shown();
      return;
    }
    try {
      const [{ PhoneTerminal }, listed] = await Promise.all([
        import("./phone-terminal.js"),
        this.api.get<{ projects: Project[] }>("/client/v1/projects"),
      ]);
      const project = this.projectOf(listed.projects.filter((p) => p.hasFolder)) ?? this.projectOf(listed.projects);
      if (!project) throw new Error("There is no project to open a Terminal in.");
      if (this.view.name !== "terminal") return;
      const terminal = new PhoneTerminal(this.api, project.id);
      this.terminal = terminal;
      this.draw();
      await terminal.open();
    } catch (e) {
      toast(errorText(e), "error");
    }
  }

  // ---- notifications ----

  private async notifications(button: HTMLButtonElement): Promise<void> {
    button.disabled = true;
    this.notifyError = "";
    try {
      if (!("serviceWorker" in navigator) || !("PushManager" in window))
        throw new Error("This browser cannot show notifications from this page. Open the page in the phone's own browser (not an app's built-in one), then turn them on there.");
      const allowed = await Notification.requestPermission();
      if (allowed !== "granted") throw new Error(BLOCKED);
      const registration = await navigator.serviceWorker.register("js/phone-worker.js", { type: "module" });
      const { key: publicKey } = await this.api.rpc<{ key: string | null }>("push_key", {});
      if (!publicKey) throw new Error("The computer has no notification key.");
      const subscription =
        (await registration.pushManager.getSubscription()) ??
        (await registration.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: publicKey }));
      await this.api.rpc("push_add", { subscription: subscription.toJSON(), name: this.kept?.deviceName ?? "Phone", renew: false });
      this.notifying = true;
      this.presence.watch(subscription.endpoint);
      toast("Notifications are on.");
      this.draw();
    } catch (e) {
      button.disabled = false;
      // Said beside the button until the next try: a toast was gone before it was read.
      this.notifyError = pushFailure(e);
      this.draw();
    }
  }

  private async notificationsOff(): Promise<void> {
    try {
      await this.presence.turnOff();
      this.notifying = false;
      toast("Notifications are off.");
    } catch (e) {
      toast(errorText(e), "error");
    }
    this.draw();
  }

  private async signOut(): Promise<void> {
    // The stream's end that follows is this page's own doing.
    this.stream?.abort();
    this.stream = null;
    this.streamGeneration++;
    try {
      await this.api.request("DELETE", "/client/v1/session");
    } catch (e) {
      if (!(e instanceof ClientError && e.status === 401)) {
        toast(errorText(e), "error");
        return;
      }
    }
    this.signedOut("This device is signed out.");
  }
}

const page = new ClientPage(document.getElementById("phone") as HTMLElement);
void page.start();
