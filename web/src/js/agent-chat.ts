// An agent's chat in the side pane: one agent of the shown project and one of its chats (its
// first chat, a chat by id, or a new one that starts with its first message). Its chats are
// read with "agent_conversations" and a new one starts with "agent_conversation_start"; the
// chat's tasks (the graph's tasks of the agent in that thread) are its turns, each the task's
// objective, the question it waits on (answered here as in the waiting list), its tool calls
// (each opened to what it was given and answered: "task_call"), its answer ("task" reads an
// answer the graph cut) and what it produced. A message is added to the
// chat's running work ("message_agent") or given as a new task ("submit_task" with a request id
// kept until it succeeds, so a message sent again unchanged makes no second task); Stop asks
// "cancel_task"; a paused agent is resumed ("resume_agent"), a removed one restored through the
// live model's agent saving. What the agent runs with (the chat's model, a model of a ready
// back end, or an agent program of "worker_offers") is chosen with the page's model picker and
// saved in its spec; a program that is not ready offers what sets it up.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { clip } from "./format.js";
import { renderMarkdown } from "./md.js";
import { errorText } from "./extension.js";
import { AgentSaver, isFinal, SaveRefused, stateWord, type Change, type LiveModel, type TaskNode } from "./orchestration.js";
import { ModelPicker, modelGroups, modelTitle } from "./model-picker.js";
import { withinReadLimit, type Catalog } from "./catalog.js";
import type { TermEvent, TerminalView } from "./terminal.js";
import { sendFiles, uploadId } from "./upload.js";
import { approvalCard } from "./waiting.js";
import { producedList } from "./artifact-viewers.js";
import { callDetail } from "./task-call.js";
import type { Approval, Choice } from "./conversation.js";
import {
  chatTasks,
  composerState,
  messageSignature,
  PROGRAM_PREFIX,
  RequestIds,
  runsWithGroups,
  runsWithTitle,
  workContext,
  type AgentThread,
  type ChatChoice,
  type Place,
  type WorkerOffer,
  type WorkSelection,
} from "./agent-chat-model.js";
import { callRow, kindsAt } from "./wire.js";

// How long a result is kept in the graph before it is cut and ends with "…".
const RESULT_CUT = 600;

// What the agent chat needs of the page around it.
export interface AgentChatHooks {
  titled(title: string): void;
  // The project work the person has selected in view (the item the board shows open).
  selection?(): WorkSelection | null;
  // This computer's folder chooser (the window's); absent where the page cannot show one.
  pickFolder?(title: string): Promise<string | null>;
  // Opens a chat of the window (the agent's chat on the computer it moved to).
  openChat?(session: string): void;
  // Opens the settings, where computers are added.
  openSettings?(): void;
  // Whether the runtime keeps an agent chat's files in the agent's folder.
  agentChatFiles?(): boolean;
  // The card of the open question `id` of task `task`, when the page has it, and its answer.
  question?(task: string, id: string): Approval | null;
  decide?(approval: Approval, choice: Choice): Promise<void>;
}

// A picture attached to the message: uploaded as soon as it is chosen; its path in the folder
// the agent reads it from once that is done.
interface Picture {
  name: string;
  path: string | null;
  failed?: string;
}

// What waits with a chat the person left while its message was being sent and failed.
interface Draft {
  text: string;
  pictures: Picture[];
}

export class AgentChatView {
  readonly element: HTMLElement;
  private head: HTMLElement;
  private chats: HTMLSelectElement;
  private turns: HTMLElement;
  private said: HTMLElement;
  private box: HTMLTextAreaElement;
  private stop: HTMLButtonElement;
  private fix: HTMLButtonElement;
  private agent = "";
  private chat: ChatChoice = null;
  // The agent's chats as listed, and the ones this view started since (the list's next read
  // brings the rest of their rows).
  private threads: Pick<AgentThread, "id" | "title" | "default">[] = [];
  private submitted = false; // a task was just submitted from this view
  private sending = false;
  private starting: Promise<string> | null = null;
  private full = new Map<string, string | "loading" | "failed">();
  // The turns whose steps are open, the call whose detail shows under its step, and what each
  // task produced with its viewers, kept across the redraws while its outputs stay the same.
  private openSteps = new Map<string, boolean>();
  // The question cards drawn, by task and question, kept while they are open so that a redraw
  // keeps a card being answered as it is.
  private cards = new Map<string, HTMLElement>();
  private cardsDrawn = new Set<string>();
  private callShown: { task: string; call: string; body: HTMLElement } | null = null;
  private produced = new Map<string, { key: string; list: ReturnType<typeof producedList> }>();
  private ids = new RequestIds();
  private saver: AgentSaver;
  private off: (() => void) | null = null;
  private shown = "";
  // The box was given the keyboard while it could not take it (disabled until the agent is
  // read): it takes it once it can, unless the person has put the keyboard elsewhere since.
  private focusOwed = false;

  private folderLine: HTMLElement;
  private folder: { folder: string | null; own: boolean; project: string; place: string | null } | null = null;
  // The computers the agent may run on ("places"), and its line.
  private placeLine: HTMLElement;
  private places: { here: string; places: Place[]; can_add: boolean } | null = null;

  // The message's pictures and the selected work it carries, and what waits with chats left
  // while their message failed.
  private pictures: Picture[] = [];
  private pictureLine: HTMLElement;
  private contextLine: HTMLElement;
  private pictureInput: HTMLInputElement;
  private dismissed: string | null = null;
  private drafts = new Map<string, Draft>();
  // Counts the chats shown (another agent, chat, runtime or project), so a read or send that
  // ends after the person moved on knows it.
  private generation = 0;
  // The runtime and project the view shows its agent in.
  private place = "";
  // Counts the reads of the agent programs: only the latest one's answer is taken.
  private offersRead = 0;

  // What the agent runs with: the offered agent programs (null while they load) and the picker.
  private offers: WorkerOffer[] | null = null;
  private offersFailure = "";
  private picker: ModelPicker;
  private runsNote: HTMLElement;
  private setupAction: WorkerOffer | null = null;
  // The setup Terminal of an agent program, while its sheet is open.
  private sheet: TerminalView | null = null;

  constructor(
    private readonly model: LiveModel,
    private readonly call: (method: string, params?: unknown) => Promise<unknown>,
    private readonly catalog: Catalog,
    private readonly hooks: AgentChatHooks
  ) {
    this.folderLine = h("div", { class: "agent-chat-folder" });
    this.placeLine = h("div", { class: "agent-chat-place" });
    this.pictureLine = h("ul", { class: "agent-chat-pictures", "aria-label": "Pictures" });
    this.contextLine = h("div", { class: "agent-chat-context" });
    this.pictureInput = h("input", { type: "file", accept: "image/*", multiple: true, hidden: true, class: "agent-chat-picture-input" });
    this.pictureInput.addEventListener("change", () => {
      const files = [...(this.pictureInput.files ?? [])];
      this.pictureInput.value = "";
      void this.attach(files);
    });
    this.picker = new ModelPicker(catalog, { choose: (spec) => this.runWith(spec) }, "agent-model", {
      groups: (list, current) =>
        runsWithGroups(modelGroups(list, null), this.offers ?? [], current ?? "", (offer) => void this.setUp(offer), (spec) => modelTitle(list, spec)),
      title: (list, current) => runsWithTitle(this.offers ?? [], current ?? "", (spec) => modelTitle(list, spec)),
    });
    this.picker.button.setAttribute("aria-label", "What the agent runs with");
    this.runsNote = h("span", { class: "agent-chat-runs-note" });
    catalog.changed(() => {
      if (this.element.isConnected) this.drawRuns();
    });
    this.saver = new AgentSaver((kind, input) => model.resource(kind, input));
    this.head = h("div", { class: "agent-chat-head" });
    this.chats = h("select", { class: "agent-chat-chats", "aria-label": "The agent's chats" });
    this.chats.addEventListener("change", () => void this.show(this.agent, this.chats.value === "" ? null : this.chats.value));
    this.turns = h("ol", { class: "agent-chat-turns", "aria-live": "polite" });
    this.said = h("p", { class: "agent-chat-said", role: "status" });
    this.box = h("textarea", { class: "agent-chat-box", rows: 2, "aria-label": "Message" });
    this.box.addEventListener("paste", (e) => {
      const files = [...(e.clipboardData?.files ?? [])].filter((f) => f.type.startsWith("image/"));
      if (files.length === 0) return;
      e.preventDefault();
      void this.attach(files);
    });
    this.box.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        void this.send();
      }
    });
    this.stop = h("button", { type: "button", class: "agent-chat-stop", onclick: () => void this.cancel() }, "Stop");
    this.fix = h("button", { type: "button", class: "agent-chat-fix", onclick: () => void this.fixAgent() });
    this.element = h(
      "div",
      { class: "agent-chat", id: "agent-chat" },
      this.head,
      h("div", { class: "agent-chat-runs" }, h("span", { class: "agent-chat-runs-label" }, "Runs with"), this.picker.button, this.runsNote, this.picker.menu),
      this.placeLine,
      this.folderLine,
      h("div", { class: "agent-chat-bar" }, this.chats, this.stop),
      this.turns,
      this.said,
      this.contextLine,
      this.pictureLine,
      h(
        "div",
        { class: "agent-chat-compose" },
        this.box,
        this.fix,
        this.pictureInput,
        h("button", { type: "button", class: "agent-chat-add-picture", "aria-label": "Add a picture", title: "Add a picture", onclick: () => this.pictureInput.click() }, "Picture…"),
        h("button", { type: "button", class: "agent-chat-send", onclick: () => void this.send() }, "Send")
      )
    );
  }

  // Shows chat `chat` of agent `agent` of the shown project.
  async show(agent: string, chat: ChatChoice): Promise<void> {
    const place = this.placeOf();
    if (agent !== this.agent || chat !== this.chat || place !== this.place) {
      this.generation += 1;
      this.said.textContent = "";
      this.submitted = false;
      this.starting = null;
      // Pictures are files of the agent's folder: another agent's chat starts without them.
      if (agent !== this.agent || place !== this.place) this.pictures = [];
      this.callShown = null;
      for (const { list } of this.produced.values()) list.dispose();
      this.produced.clear();
    }
    // A message that failed once the person had moved on comes back when its chat is shown.
    const waiting = this.drafts.get(JSON.stringify([place, agent, chat]));
    if (waiting) {
      this.drafts.delete(JSON.stringify([place, agent, chat]));
      this.box.value = this.box.value === "" ? waiting.text : `${waiting.text}\n${this.box.value}`;
      this.pictures = [...waiting.pictures, ...this.pictures];
    }
    this.drawPictures();
    this.agent = agent;
    this.chat = chat;
    this.place = place;
    this.off ??= this.model.subscribe((why) => this.changed(why));
    this.draw();
    if (!this.catalog.list && !this.catalog.loading) void this.catalog.load();
    await Promise.all([this.readChats(), this.readFolder(), this.readOffers()]);
  }

  // The runtime and project of the chat shown, as a key.
  private placeOf(): string {
    const at = this.model.shownLocation();
    return JSON.stringify([at?.runtime ?? null, at?.project ?? null]);
  }

  // Whether the view still shows what it showed when this was asked: the same agent and chat
  // in the same runtime and project. A late answer of another is dropped.
  private still(): () => boolean {
    const shown = this.generation;
    const place = this.placeOf();
    return () => shown === this.generation && place === this.placeOf();
  }

  // ---- pictures and the selected work ----

  // Uploads pictures into the folder the agent reads them from: its own (through its chat,
  // which a chat without an id gets first) where the runtime keeps an agent chat's files
  // there, else the project's.
  private async attach(files: File[]): Promise<void> {
    const images = files.filter((f) => f.type.startsWith("image/"));
    if (images.length === 0) return;
    const agent = this.agent;
    const chat = this.chat;
    const added: Picture[] = images.map((f) => ({ name: f.name || "picture.png", path: null }));
    this.pictures.push(...added);
    this.drawPictures();
    const fail = (e: unknown) => {
      for (const p of added) p.failed = errorText(e);
    };
    try {
      const location = await this.filesLocation();
      const upload = uploadId();
      const op = kindsAt(this.call, { location, kind: "file", id: "" });
      try {
        await sendFiles(
          images.map((f, i) => ({ path: added[i]!.name, blob: f })),
          async (parts) => void (await op("upload_parts", { upload, parts }))
        );
        const answer = await op("upload_add", { upload });
        for (const p of added) {
          const as = answer?.as?.[p.name];
          p.path = typeof as === "string" ? as : p.name;
        }
      } catch (e) {
        await op("upload_cancel", { upload }).catch(() => undefined);
        throw e;
      }
    } catch (e) {
      fail(e);
    }
    if (agent === this.agent && chat === this.chat) this.drawPictures();
  }

  // Where an agent chat's files go: the chat's own location where the runtime keeps them in
  // the agent's folder, else the shown project's.
  private async filesLocation(): Promise<{ runtime: string; project: string; session: string }> {
    const location = this.model.location;
    if (!location) throw new Error("Open a chat of the project first.");
    if (!this.hooks.agentChatFiles?.()) return location;
    let id = this.thread() ?? this.threads.find((t) => t.default)?.id ?? null;
    if (id === null) {
      id = await this.start();
      // An empty chat that no list shows keeps the files of a chat that has none yet; a new
      // chat takes it as its own.
      if (this.chat === "new") {
        this.chat = id;
        this.threads.push({ id, title: "New chat", default: false });
        this.drawChats();
      }
    }
    return { ...location, session: id };
  }

  private drawPictures(): void {
    clear(this.pictureLine);
    this.pictures.forEach((p, i) => {
      const state = p.failed ? `Could not add it: ${p.failed}` : p.path === null ? "Adding…" : "";
      this.pictureLine.append(
        h(
          "li",
          { class: `agent-chat-picture${p.failed ? " failed" : ""}`, "data-path": p.path ?? "" },
          h("span", { class: "agent-chat-picture-name" }, p.name),
          state ? h("span", { class: `agent-chat-picture-state${p.failed ? " tone-error" : ""}` }, state) : null,
          h(
            "button",
            {
              type: "button",
              class: "agent-chat-picture-remove",
              "aria-label": `Remove ${p.name}`,
              onclick: () => {
                this.pictures.splice(i, 1);
                this.drawPictures();
                this.box.focus();
              },
            },
            "×"
          )
        )
      );
    });
  }

  // The selected work the message carries, unless the person took it off.
  private selection(): WorkSelection | null {
    const s = this.hooks.selection?.() ?? null;
    return s && s.id !== this.dismissed ? s : null;
  }

  // Drawn again with every change of the chat: the keyboard stays on the remove button it
  // replaces, or goes to the box when the line goes, so a key pressed on it is not lost.
  private drawContext(): void {
    const focused = this.contextLine.contains(document.activeElement);
    clear(this.contextLine);
    const s = this.selection();
    if (!s) {
      if (focused) this.box.focus();
      return;
    }
    const remove = h(
        "button",
        {
          type: "button",
          class: "agent-chat-context-remove",
          "aria-label": `Send without ${s.title || s.id}`,
          onclick: () => {
            this.dismissed = s.id;
            this.drawContext();
            this.box.focus();
          },
        },
        "×"
      );
    this.contextLine.append(h("span", { class: "agent-chat-context-text" }, `With ${s.title || s.id}`), remove);
    if (focused) remove.focus();
  }

  // The agent programs the runtime offers, read afresh.
  private async readOffers(): Promise<void> {
    const still = this.still();
    const read = ++this.offersRead;
    const current = () => read === this.offersRead && still();
    this.offers = null;
    this.offersFailure = "";
    this.draw();
    try {
      // Like the model list, within the read limit, else "That computer did not answer".
      const answer = await withinReadLimit(callRow(this.call, "worker_offers", {}));
      if (!current()) return;
      this.offers = Array.isArray(answer) ? (answer as WorkerOffer[]).filter((o) => o && typeof o.spec === "string" && typeof o.title === "string") : [];
    } catch (e) {
      if (!current()) return;
      this.offers = [];
      this.offersFailure = errorText(e);
    }
    this.draw();
  }

  // The picker's line: the agent's choice, and why it cannot change now.
  private drawRuns(): void {
    const agent = this.model.agent(this.agent);
    this.picker.setSpec(agent ? agent.model ?? "" : "");
    clear(this.runsNote);
    let note = "";
    if (!agent) note = "";
    else if (agent.state === "running" || agent.state === "waiting" || this.current()) note = "Available when this work finishes";
    // A fresh read of a list already shown keeps the choice open.
    else if ((this.catalog.loading && !this.catalog.list) || this.offers === null) note = "Checking…";
    this.picker.button.disabled = !agent || note !== "";
    if (note) this.picker.close();
    this.runsNote.textContent = note;
    if (!note && this.catalog.failure) {
      this.runsNote.append(
        h("span", { class: "tone-error" }, `Could not check the models: ${this.catalog.failure} `),
        h("button", { type: "button", class: "link agent-chat-runs-retry", onclick: () => void this.catalog.load() }, "Try again")
      );
    } else if (!note && this.offersFailure) this.runsNote.append(h("span", { class: "tone-error" }, this.offersFailure));
  }

  // Saves what the agent runs with in its spec.
  private async runWith(spec: string): Promise<void> {
    const agent = this.model.agent(this.agent);
    if (!agent || spec === (agent.model ?? "")) return;
    const list = this.catalog.list ?? [];
    const choice = spec === "" ? "the chat" : runsWithTitle(this.offers ?? [], spec, (s) => modelTitle(list, s));
    try {
      await this.saver.change(agent.name, { model: spec });
      this.said.textContent = `${agent.name} now runs with ${choice}`;
    } catch (e) {
      this.said.textContent = e instanceof SaveRefused ? e.message : errorText(e);
    }
    await this.model.load();
  }

  // What sets an agent program up: a check reads the offers afresh; the other actions run in
  // the runtime's setup Terminal.
  private async setUp(offer: WorkerOffer): Promise<void> {
    const action = offer.action;
    if (!action) return;
    if (action.kind === "check") {
      await this.readOffers();
      return;
    }
    if (this.sheet) return;
    const doing = action.kind === "sign_in" ? "Signing in…" : action.kind === "update" ? "Updating…" : "Installing…";
    const location = this.model.location;
    const { TerminalView } = await import("./terminal.js");
    let finished = false;
    const status = h("p", { class: "agent-chat-sheet-status", role: "status" }, doing);
    const finish = async () => {
      if (finished) return;
      finished = true;
      await view.close();
      sheet.remove();
      if (this.sheet === view) this.sheet = null;
      await this.readOffers();
      const now = this.offers?.find((o) => o.spec === offer.spec);
      if (now?.state === "ready") this.said.textContent = `${offer.title} is ready`;
      else this.said.textContent = action.kind === "sign_in" ? "That sign-in expired" : `Could not confirm ${offer.title}`;
      this.box.focus();
    };
    const view = new TerminalView(
      (method, params) => this.call(method, params ?? {}),
      (cols, rows) => callRow(this.call, "worker_setup", { spec: offer.spec, action: action.id, cols, rows }),
      () => void finish()
    );
    const close = h("button", { type: "button", class: "agent-chat-sheet-close", onclick: () => void finish() }, "Done");
    const sheet = h(
      "div",
      { class: "agent-chat-sheet", role: "dialog", "aria-label": action.label },
      h("div", { class: "agent-chat-sheet-head" }, h("span", { class: "agent-chat-sheet-title" }, action.label), close),
      status,
      view.element
    );
    this.sheet = view;
    this.element.append(sheet);
    await view.open(location?.project ?? null);
    view.focus();
  }

  // A Terminal's output or end from the feed, for the setup sheet.
  onTerm(event: TermEvent): void {
    this.sheet?.onEvent(event);
  }

  // The folder the agent works in and the computer it runs on, from its row of "agents" (all
  // projects), beside the computers it may run on ("places").
  private async readFolder(): Promise<void> {
    const agent = this.agent;
    const still = this.still();
    const project = this.model.shownLocation()?.project ?? "";
    const [rows, places] = await Promise.allSettled([callRow(this.call, "agents", { all: true }), callRow(this.call, "places", {})]);
    if (!still()) return;
    type Row = { name: string; project: string; folder?: string | null; own_folder?: boolean; place?: string | null; location?: { project?: string } | null };
    const listed = rows.status === "fulfilled" && Array.isArray(rows.value) ? (rows.value as Row[]) : [];
    const row = listed.find((r) => r.name === agent && (r.project === project || r.location?.project === project));
    this.folder = row ? { folder: row.folder ?? null, own: row.own_folder === true, project: row.project, place: typeof row.place === "string" ? row.place : null } : null;
    const answer = places.status === "fulfilled" ? (places.value as { here?: unknown; places?: unknown; can_add?: unknown } | null) : null;
    this.places =
      answer && typeof answer.here === "string" && Array.isArray(answer.places)
        ? { here: answer.here, places: (answer.places as Place[]).filter((p) => p && typeof p.name === "string"), can_add: answer.can_add === true }
        : null;
    this.drawFolder();
    this.drawPlace();
  }

  // The computer the agent runs on, offered when there is another to choose or to add.
  private drawPlace(said = ""): void {
    clear(this.placeLine);
    const f = this.folder;
    const p = this.places;
    if (!f || !p || (p.places.length === 0 && !p.can_add && f.place === null)) return;
    const select = h("select", { class: "agent-chat-place-choice", "aria-label": "The computer the agent runs on" });
    select.append(h("option", { value: "" }, p.here));
    for (const place of p.places) {
      const ok = place.state === "ok";
      select.append(h("option", { value: place.name, disabled: !ok }, ok ? place.name : `${place.name} · Not answering`));
    }
    if (f.place !== null && !p.places.some((x) => x.name === f.place)) select.append(h("option", { value: f.place, disabled: true }, `${f.place} · Not answering`));
    select.value = f.place ?? "";
    select.addEventListener("change", () => void this.move(select.value === "" ? null : select.value));
    this.placeLine.append(h("span", { class: "agent-chat-place-label" }, "Runs on"), select);
    const settings = this.hooks.openSettings;
    if (p.can_add && settings) this.placeLine.append(h("button", { type: "button", class: "agent-chat-place-add", onclick: () => settings() }, "Add a computer"));
    if (said) this.placeLine.append(h("p", { class: "agent-chat-place-said tone-error", role: "alert" }, said));
  }

  // Moves the agent to another computer ("agent_move"; null is this one) and opens its chat
  // there.
  private async move(place: string | null): Promise<void> {
    const f = this.folder;
    if (!f) return;
    const agent = this.agent;
    const still = this.still();
    try {
      const answer = await callRow(this.call, "agent_move", { agent, project: f.project, place });
      if (!still()) return;
      this.said.textContent = `${agent} now runs on ${place ?? this.places?.here ?? "this computer"}`;
      await this.readFolder();
      if (typeof answer?.session === "string") this.hooks.openChat?.(answer.session);
    } catch (e) {
      if (still()) this.drawPlace(errorText(e));
    }
  }

  // "Change folder…": this computer's folder chooser where the page has one and the agent runs
  // here, else a typed full path.
  private async changeFolder(): Promise<void> {
    const f = this.folder;
    const pick = this.hooks.pickFolder;
    if (!f || !pick || f.place !== null) {
      this.drawFolder(true);
      return;
    }
    let path: string | null;
    try {
      path = await pick(`The folder ${this.agent} works in`);
    } catch (e) {
      this.drawFolder(false, errorText(e));
      return;
    }
    if (path !== null) await this.setFolder(path);
  }

  private drawFolder(editing = false, said = ""): void {
    const f = this.folder;
    clear(this.folderLine);
    if (!f) return;
    if (editing) {
      const field = h("input", { class: "agent-chat-folder-path", type: "text", value: f.folder ?? "", "aria-label": "The folder's full path", placeholder: "/path/to/folder" });
      const save = async () => {
        const path = field.value.trim();
        if (path === "") return this.drawFolder(true, "Type the folder's path");
        if (!path.startsWith("/")) return this.drawFolder(true, "Use the full path, starting with /");
        await this.setFolder(path);
      };
      field.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          void save();
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          this.drawFolder();
        }
      });
      this.folderLine.append(field, h("button", { type: "button", class: "agent-chat-folder-save", onclick: () => void save() }, "Use this folder"));
      if (said) this.folderLine.append(h("p", { class: "agent-chat-folder-said tone-error", role: "alert" }, said));
      queueMicrotask(() => field.focus());
      return;
    }
    this.folderLine.append(
      // The project's own folder is named as one (its path, a store folder named by an id, is
      // its tooltip and what Copy path copies); a folder the person chose is named by its path.
      h("span", { class: "agent-chat-folder-text", title: f.folder ?? null }, f.folder && f.own ? `Works in ${f.folder}` : "Works in the project's folder"),
      h("button", { type: "button", class: "agent-chat-folder-change", onclick: () => void this.changeFolder() }, "Change folder…")
    );
    if (f.own) this.folderLine.append(h("button", { type: "button", class: "agent-chat-folder-reset", onclick: () => void this.setFolder(null) }, "Use the project's folder"));
    const folder = f.folder;
    if (folder) this.folderLine.append(h("button", { type: "button", class: "agent-chat-folder-copy", onclick: () => void navigator.clipboard?.writeText(folder).catch(() => undefined) }, "Copy path"));
    if (said) this.folderLine.append(h("p", { class: "agent-chat-folder-said tone-error", role: "alert" }, said));
  }

  // "agent_folder" with a full path, or null for the project's folder.
  private async setFolder(path: string | null): Promise<void> {
    const f = this.folder;
    if (!f) return;
    const still = this.still();
    try {
      const answer = await callRow(this.call, "agent_folder", { agent: this.agent, project: f.project, path });
      if (!still()) return;
      this.folder = { ...f, folder: typeof answer?.folder === "string" ? answer.folder : null, own: answer?.own_folder === true };
      this.drawFolder();
    } catch (e) {
      if (still()) this.drawFolder(path !== null, errorText(e));
    }
  }

  focus(): void {
    this.box.focus();
    this.focusOwed = document.activeElement !== this.box;
  }

  private changed(why: Change): void {
    if (!this.element.isConnected) {
      this.off?.();
      this.off = null;
      return;
    }
    if (why === "graph" || why === "error") this.draw();
  }

  private async readChats(): Promise<void> {
    const agent = this.agent;
    const still = this.still();
    try {
      const rows = await this.model.resource("agent_conversations", { agent });
      if (!still()) return;
      this.threads = Array.isArray(rows) ? rows.filter((r) => r && typeof r.id === "string") : [];
    } catch (e) {
      if (!still()) return;
      this.threads = [];
      this.said.textContent = errorText(e);
    }
    this.drawChats();
  }

  private drawChats(): void {
    clear(this.chats);
    const first = this.threads.find((t) => t.default);
    this.chats.append(h("option", { value: "" }, first?.title || "First chat"));
    for (const t of this.threads) if (!t.default) this.chats.append(h("option", { value: t.id }, t.title || "Untitled"));
    this.chats.append(h("option", { value: "new" }, "New chat"));
    this.chats.value = this.chat === null ? "" : this.chat;
    if (this.chats.value !== (this.chat ?? "")) {
      this.chats.append(h("option", { value: this.chat ?? "" }, "This chat"));
      this.chats.value = this.chat ?? "";
    }
  }

  // The thread the chat's messages carry: none for the first chat; a new chat's once started.
  private thread(): string | null {
    return this.chat === null || this.chat === "new" ? null : this.chat;
  }

  private tasks(): TaskNode[] {
    if (this.chat === "new") return [];
    const first = this.threads.find((t) => t.default);
    const isDefault = this.chat === null || (first !== undefined && this.chat === first.id);
    return chatTasks(this.model.graph.tasks, this.agent, this.thread(), isDefault);
  }

  private current(): TaskNode | undefined {
    return this.tasks().find((t) => !isFinal(t.state));
  }

  private busy(): boolean {
    return this.current() !== undefined || (this.submitted && this.sending);
  }

  private draw(): void {
    const agent = this.model.agent(this.agent);
    const title = agent?.title || this.agent;
    this.hooks.titled(title);
    const word = agent ? stateWord(agent.state) : null;
    this.head.replaceChildren(h("span", { class: "agent-chat-name" }, title));
    if (word) this.head.append(h("span", { class: `agent-chat-state tone-${word.tone}` }, word.word));
    const state = this.composer();
    const typing = document.activeElement === this.box;
    const owed = this.focusOwed && (document.activeElement === null || document.activeElement === document.body);
    this.box.disabled = state.disabled;
    this.box.placeholder = state.placeholder;
    this.fix.hidden = !state.action;
    this.setupAction = state.action === "setup" && agent ? (this.offers?.find((o) => o.spec === agent.model || (o.models ?? []).some((m) => m.spec === agent.model)) ?? null) : null;
    this.fix.textContent = state.action === "restore" ? "Restore" : state.action === "resume" ? "Resume" : (this.setupAction?.action?.label ?? "");
    if (state.note) this.said.textContent = state.note;
    this.stop.hidden = !this.current();
    // Drawn again as the task runs: the keyboard keeps its place, a card its state.
    const shownTasks = this.tasks();
    redrawKeepingFocus(this.turns, () => {
      this.cardsDrawn.clear();
      clear(this.turns);
      for (const t of shownTasks) this.turns.append(this.turn(t, title));
      for (const key of [...this.cards.keys()]) if (!this.cardsDrawn.has(key)) this.cards.delete(key);
    });
    for (const [task, { list }] of this.produced)
      if (!shownTasks.some((t) => t.task === task)) {
        list.dispose();
        this.produced.delete(task);
      }
    if ((typing || owed) && !this.box.disabled) this.box.focus();
    if (!owed || !this.box.disabled) this.focusOwed = false;
    this.drawRuns();
    this.drawContext();
    this.shown = this.agent;
  }

  private composer() {
    const agent = this.model.agent(this.agent);
    const spec = agent?.model ?? "";
    return composerState(agent, this.busy(), spec.startsWith(PROGRAM_PREFIX) ? { spec, offers: this.offers } : null);
  }

  // What the page has of the task's open question: its card from the feed or the waiting list,
  // else the question as the graph holds it, which no choice answers here.
  // A question of the task's own calls is one of the approval gate, which the page knows by
  // the task; an orchestrator's question the graph names by its id.
  private question(t: TaskNode, title: string): HTMLElement | null {
    if (isFinal(t.state)) return null;
    const q = t.question;
    const decide = this.hooks.decide;
    const card = this.hooks.question?.(t.task, q?.id ?? "") ?? null;
    if (!card && !q) return null;
    const key = JSON.stringify([t.task, card ? String(card.id) : q?.id, card !== null && decide !== undefined]);
    let drawn = this.cards.get(key);
    if (!drawn) {
      drawn =
        card && decide
          ? approvalCard(card, async (approval, choice) => {
              await decide(approval, choice);
              void this.model.load();
            })
          : approvalCard({ id: q!.id, request: q!.request, line: null, title: `${title} is waiting for your answer`, choices: null, session: null, chat: null, project: null }, async () => undefined);
      this.cards.set(key, drawn);
    }
    this.cardsDrawn.add(key);
    return drawn;
  }

  // The task's tool calls, folded once it ended; a call with an id opens to its detail.
  private steps(t: TaskNode): HTMLElement | null {
    const calls = t.tool_calls ?? [];
    if (calls.length === 0) return null;
    // Open while the task runs, folded once it ended, unless the person chose otherwise.
    const open = this.openSteps.get(t.task) ?? !isFinal(t.state);
    const box = h(
      "details",
      { class: "agent-chat-steps", open },
      h("summary", null, `Steps (${calls.length})`),
      h(
        "ol",
        null,
        calls.map((c) => {
          const shown = this.callShown?.task === t.task && this.callShown.call === c.id ? this.callShown.body : null;
          const words = c.summary || c.action;
          return h(
            "li",
            { class: `agent-chat-step${c.ok === false ? " tone-error" : ""}`, "data-call": c.id },
            c.id
              ? h("button", { type: "button", class: "link agent-chat-call-open", "aria-expanded": String(shown !== null), onclick: () => void this.showCall(t.task, c.id) }, words)
              : h("span", null, words),
            shown
          );
        })
      )
    );
    box.addEventListener("toggle", () => {
      if (box.open !== open) this.openSteps.set(t.task, box.open);
    });
    return box;
  }

  // A tool call's detail, read with "task_call"; a second press folds it.
  private async showCall(task: string, call: string): Promise<void> {
    if (this.callShown?.task === task && this.callShown.call === call) {
      this.callShown = null;
      this.draw();
      return;
    }
    const shown = { task, call, body: h("div", { class: "agent-chat-call-detail" }, h("p", { class: "pane-note" }, "Loading…")) };
    this.callShown = shown;
    this.openSteps.set(task, true);
    this.draw();
    let body: HTMLElement[];
    try {
      body = callDetail(await this.model.resource("task_call", { task, call }));
    } catch (e) {
      body = [h("p", { class: "tone-error" }, errorText(e))];
    }
    if (this.callShown !== shown) return;
    shown.body.replaceChildren(...body);
  }

  // What the task produced, as chips with their viewers; the list (and the viewer open in it)
  // stays while the outputs do.
  private producedOf(t: TaskNode): HTMLElement | null {
    const outputs = t.outputs ?? [];
    if (outputs.length === 0) return null;
    const key = JSON.stringify(outputs.map((o) => [o.id, o.name, o.kind]));
    let kept = this.produced.get(t.task);
    if (kept?.key !== key) {
      kept?.list.dispose();
      kept = { key, list: producedList(outputs, (id) => this.model.artifactSource(id), (focus) => this.model.setFocus(focus)) };
      this.produced.set(t.task, kept);
    }
    return h("section", { class: "agent-chat-produced", "aria-label": "Produced" }, kept.list.element);
  }

  private turn(t: TaskNode, title: string): HTMLElement {
    const li = h("li", { class: `agent-chat-turn task-${t.state}`, "data-task": t.task }, h("p", { class: "agent-chat-input" }, t.objective));
    const state = stateWord(t.state);
    if (!isFinal(t.state)) li.append(h("p", { class: `agent-chat-working tone-${state.tone}` }, state.word));
    const question = this.question(t, title);
    if (question) li.append(question);
    const steps = this.steps(t);
    if (steps) li.append(steps);
    if (t.error) li.append(h("p", { class: "agent-chat-error tone-error" }, t.error));
    const result = t.result ?? null;
    if (result !== null) {
      const whole = this.full.get(t.task);
      const cut = result.length >= RESULT_CUT && result.endsWith("…");
      const text = typeof whole === "string" && whole !== "loading" && whole !== "failed" ? whole : result;
      li.append(h("div", { class: "agent-chat-answer markdown" }, renderMarkdown(text)));
      if (cut && whole === "loading") li.append(h("p", { class: "pane-note" }, "Loading full response…"));
      else if (cut && whole === "failed") li.append(h("p", { class: "tone-error" }, "Could not load the full response. ", h("button", { type: "button", class: "link", onclick: () => void this.loadFull(t.task) }, "Load full response")));
      else if (cut && whole === undefined) void this.loadFull(t.task);
    }
    const produced = this.producedOf(t);
    if (produced) li.append(produced);
    return li;
  }

  // What the page knows of the tasks' questions changed: their cards are drawn anew.
  redraw(): void {
    if (this.element.isConnected && this.agent !== "") this.draw();
  }

  // A result the graph cut is read whole with "task".
  private async loadFull(task: string): Promise<void> {
    this.full.set(task, "loading");
    try {
      const answer = await this.model.resource("task", { task });
      this.full.set(task, answer?.task?.result ?? "");
    } catch {
      this.full.set(task, "failed");
    }
    if (this.shown === this.agent) this.draw();
  }

  // A new chat starts once: its first message and its first file share the start.
  private start(): Promise<string> {
    this.starting ??= (async () => {
      const answer = await this.model.resource("agent_conversation_start", { agent: this.agent });
      if (typeof answer?.conversation !== "string") throw new Error("The chat did not start.");
      return answer.conversation;
    })();
    const started = this.starting;
    started.catch(() => {
      if (this.starting === started) this.starting = null;
    });
    return started;
  }

  async send(): Promise<void> {
    const text = this.box.value.trim();
    const agent = this.model.agent(this.agent);
    const state = this.composer();
    if (text === "" || state.disabled || this.sending || !agent || !this.model.location) return;
    if (this.pictures.some((p) => p.path === null && !p.failed)) return;
    const location = this.model.location;
    const name = agent.name;
    const title = agent.title || agent.name;
    const busy = this.busy();
    const pictures = this.pictures.filter((p) => p.path !== null && !p.failed);
    if (busy && pictures.length > 0) {
      this.said.textContent = `${title} is working. Your picture is still here; send it when they finish.`;
      return;
    }
    let context: string | null;
    try {
      const s = this.selection();
      context = workContext(s ? [s] : []);
    } catch (e) {
      this.said.textContent = errorText(e);
      return;
    }
    this.sending = true;
    const typed = this.box.value;
    // The pictures that go leave the composer; one that could not be added stays with its
    // words until the person takes it off.
    const kept = pictures;
    const still = this.still();
    const place = this.placeOf();
    let chat = this.chat;
    this.box.value = "";
    this.pictures = this.pictures.filter((p) => p.failed);
    this.drawPictures();
    try {
      if (chat === "new") {
        const id = await this.start();
        chat = id;
        if (still()) {
          this.chat = id;
          this.threads.push({ id, title: clip(text, 60), default: false });
          this.drawChats();
        }
      }
      const thread = chat === null || chat === "new" ? null : chat;
      if (busy) {
        const input: Record<string, unknown> = { agent: name, text };
        if (thread) input.thread = thread;
        if (context) input.context = context;
        const answer = await this.model.resource("message_agent", input);
        if (still()) this.said.textContent = answer?.delivered === true ? `Added to ${name}'s current work` : `Saved for ${name}'s next task`;
      } else {
        const key = RequestIds.key(location, name, thread);
        const paths = pictures.map((p) => p.path as string);
        const request_id = this.ids.idFor(key, messageSignature(text, context, paths));
        const task: Record<string, unknown> = { objective: text };
        if (paths.length > 0) task.images = paths;
        if (thread) task.thread = thread;
        if (context) task.context = context;
        this.submitted = true;
        await this.model.resource("submit_task", { agent: name, request_id, task });
        this.ids.forget(key);
        if (still()) this.said.textContent = `${name} is on it`;
      }
      void this.model.load();
    } catch (e) {
      this.submitted = false;
      if (!still()) {
        // The person moved on: the message waits with its chat, in its runtime and project.
        this.drafts.set(JSON.stringify([place, name, chat]), { text: typed, pictures: kept });
      } else {
        this.said.textContent = errorText(e);
        // The words come back, with anything typed since, and so do the pictures.
        this.box.value = this.box.value === "" ? typed : `${typed}\n${this.box.value}`;
        this.pictures = [...kept, ...this.pictures];
        this.drawPictures();
      }
    } finally {
      this.sending = false;
      this.draw();
    }
  }

  private async cancel(): Promise<void> {
    const task = this.current();
    const agent = this.model.agent(this.agent);
    if (!task || !agent) return;
    const title = agent.title || agent.name;
    this.said.textContent = `Stopping ${title}…`;
    try {
      const answer = await this.model.resource("cancel_task", { task: task.task });
      this.said.textContent = answer?.stopping === true ? `Stopping ${title}. It ends when its current step does.` : `Stopped ${agent.name}'s work`;
    } catch (e) {
      this.said.textContent = errorText(e);
    }
    void this.model.load();
  }

  private async fixAgent(): Promise<void> {
    const agent = this.model.agent(this.agent);
    if (!agent) return;
    if (this.setupAction && agent.state !== "terminated" && agent.state !== "suspended") {
      await this.setUp(this.setupAction);
      return;
    }
    try {
      if (agent.state === "terminated") {
        try {
          await this.saver.change(agent.name, {}, true);
        } catch {
          this.said.textContent = `Could not restore ${agent.name}`;
          return;
        }
      } else await this.model.resource("resume_agent", { agent: agent.name });
      this.said.textContent = "";
    } catch (e) {
      this.said.textContent = errorText(e);
    }
    await this.model.load();
  }
}
