// The message box. Enter sends, Shift+Enter starts a new line; a line that starts with "/"
// is a slash command (the list of commands opens as it is typed, or with Ctrl+K: arrows
// choose, Tab completes). The list "/" opens (the palette) also holds the page's own actions,
// which run as they are picked and send nothing. While the agent works the send button becomes Stop, Enter sends the
// message into the running turn and Ctrl+Enter (the command key where there is one) queues it
// for after the turn: the queue is sent a message at a time, each once the chat is idle again,
// and a queue the chat cannot take (the chat changed, or the send failed) goes back into the
// box, so nothing typed is lost. The execution mode of the
// conversation sits beside it, and the model picker (model-picker.ts): the chat's model and
// the models of the catalog's ready back ends; choosing one switches the chat's model.
import { h, clear, icon, toast } from "./dom.js";
import { withWhatToDo } from "./format.js";
import type { Catalog } from "./catalog.js";
import { ModelPicker, type PickerHandlers } from "./model-picker.js";
export type { CommandInfo } from "./records.js";
import type { CommandInfo } from "./records.js";
import { commandAvailable, completions } from "./typed-line.js";

// One of the page's own actions in the palette: its id, its label and what it does.
export interface PaletteAction {
  id: string;
  label: string;
  run(): void;
}

type Entry = CommandInfo | PaletteAction;
const isAction = (entry: Entry): entry is PaletteAction => "run" in entry;

// The actions that `word` (typed after "/") names: all for none, else those whose id or a word
// of whose label begins with it.
function actionsFor(actions: readonly PaletteAction[], word: string): PaletteAction[] {
  const typed = word.toLowerCase();
  return actions.filter((a) => typed === "" || a.id.startsWith(typed) || a.label.toLowerCase().split(/\s+/).some((w) => w.startsWith(typed)));
}

export interface ComposerHandlers {
  submit(text: string): Promise<void>;
  // Sends the text into the running turn; false when no turn was running any more.
  steer(text: string): Promise<boolean>;
  // Whether the page itself acts on the line, without the runtime (a view of its own, a new
  // chat): such a line goes even while a turn runs.
  shownHere?(text: string): boolean;
  stop(): Promise<void>;
  mode(mode: string): Promise<void>;
  model(spec: string): Promise<void>;
  // Connecting a provider from the model menu.
  connect?: PickerHandlers["connect"];
  // The page's own actions the palette offers now.
  actions?(): PaletteAction[];
}

const MODES: [string, string][] = [
  ["manual", "Ask first"],
  ["plan", "Plan"],
  ["auto", "Auto"],
];

export class Composer {
  readonly input: HTMLTextAreaElement;
  private button: HTMLButtonElement;
  private modeSelect: HTMLSelectElement;
  private error: HTMLElement;
  private menu: HTMLElement;
  private running = false;
  private busy = false;
  // Enter was pressed again while the line before was on its way: the box's line goes once
  // that one has been taken (not when it failed: its error shows and its text stays).
  private pressed = false;
  private commands: CommandInfo[] = [];
  private placed = false;
  private matches: Entry[] = [];
  // The word after "/" that the list was made for.
  private word = "";
  private chosen = 0;
  private picker: ModelPicker;
  private queue: string[] = [];
  private queueList: HTMLElement;
  private bar: HTMLElement;
  private above: HTMLElement;
  // The conversation the box writes to, as the page last said.
  private session: string | null = null;
  private flushing = false;

  constructor(
    root: HTMLElement,
    private readonly handlers: ComposerHandlers,
    private readonly catalog: Catalog
  ) {
    this.input = h("textarea", {
      id: "message",
      class: "message",
      rows: 1,
      placeholder: "Message the agent, or / for commands",
      "aria-label": "Message",
      autocomplete: "off",
      spellcheck: "true",
    });
    this.button = h("button", { id: "send", class: "send", type: "button", "aria-label": "Send" }, icon("send"));
    this.modeSelect = h(
      "select",
      { id: "mode", class: "mode", "aria-label": "Execution mode", title: "Execution mode" },
      MODES.map(([value, label]) => h("option", { value }, label))
    );
    this.picker = new ModelPicker(catalog, { choose: (spec) => this.chooseModel(spec), connect: handlers.connect });
    this.error = h("p", { class: "composer-error tone-error", role: "alert" });
    this.menu = h("ul", { class: "command-menu", role: "listbox", hidden: true });
    this.queueList = h("ul", { id: "queued", class: "composer-queue", "aria-label": "Queued for after the turn", hidden: true });
    this.bar = h("div", { class: "composer-bar" }, this.picker.button, this.modeSelect, this.button);
    this.above = h("div", { class: "composer-above" });
    clear(root);
    root.appendChild(
      h(
        "div",
        { class: "composer" },
        this.menu,
        this.picker.menu,
        this.queueList,
        this.above,
        h("div", { class: "composer-box" }, this.input, this.bar),
        this.error
      )
    );
    this.input.addEventListener("input", () => {
      this.autosize();
      this.error.textContent = "";
      this.updateMenu();
    });
    this.input.addEventListener("keydown", (e) => this.keydown(e));
    this.button.addEventListener("click", () => void (this.running ? this.stop() : this.send()));
    this.modeSelect.addEventListener("change", () => {
      void this.handlers.mode(this.modeSelect.value).catch((e: unknown) => this.showError(e));
    });
  }

  // A control of another feature in the bar, before the send button, with its line above the
  // box (dictation's).
  addTool(button: HTMLElement, line?: HTMLElement): void {
    this.bar.insertBefore(button, this.button);
    if (line) this.above.appendChild(line);
  }

  // Puts `text` into the box after what is typed there, as if typed.
  insert(text: string): void {
    const typed = this.input.value;
    this.input.value = typed && !/\s$/.test(typed) ? `${typed} ${text}` : typed + text;
    this.autosize();
    this.input.focus();
  }

  // Called on every streamed piece: the button is redrawn only when the state changes, since
  // a click whose press landed on an icon that was replaced before the release is lost.
  setRunning(running: boolean): void {
    if (running === this.running) return;
    this.running = running;
    if (!running) void this.flushQueue();
    clear(this.button);
    this.button.appendChild(icon(running ? "stop" : "send"));
    this.button.setAttribute("aria-label", running ? "Stop" : "Send");
    this.button.title = running ? "Stop" : "Send (Enter)";
    this.button.classList.toggle("stop", running);
  }

  // The conversation shown. A queue kept for another one goes back into the box.
  setSession(session: string | null): void {
    if (session === this.session) return;
    this.session = session;
    if (this.queue.length > 0) this.returnQueue();
  }

  setMode(mode: string | undefined): void {
    if (mode && this.modeSelect.value !== mode) this.modeSelect.value = mode;
  }

  // The chat's model as its summary names it.
  setModel(model: string | undefined): void {
    this.picker.setModel(model);
  }

  private async chooseModel(spec: string): Promise<void> {
    this.error.textContent = "";
    try {
      await this.handlers.model(spec);
    } catch (e) {
      this.showError(e);
    }
  }

  setCommands(commands: CommandInfo[]): void {
    this.commands = Array.isArray(commands) ? commands : [];
  }

  // Whether the chat shown runs on another computer, which takes only some commands from here.
  setPlaced(placed: boolean): void {
    if (this.placed === placed) return;
    this.placed = placed;
    this.updateMenu();
  }

  fill(text: string): void {
    this.input.value = text;
    this.autosize();
    this.updateMenu();
    this.focus();
    this.input.setSelectionRange(text.length, text.length);
  }

  focus(): void {
    this.input.focus();
  }

  // Opens the list of commands: an empty box gets the "/" that starts one. A message being
  // written is left as it is.
  openCommands(): void {
    if (this.input.value === "") this.input.value = "/";
    this.focus();
    this.input.setSelectionRange(this.input.value.length, this.input.value.length);
    this.updateMenu();
  }

  showError(e: unknown): void {
    this.error.textContent = withWhatToDo(e instanceof Error ? e.message : String(e));
  }

  // A line under the box ("" clears it), with a button that acts on it.
  showNotice(text: string, action?: { label: string; run: () => void }): void {
    clear(this.error);
    this.error.append(text);
    if (action)
      this.error.append(" ", h("button", { type: "button", class: "choice", id: "composer-action", onclick: action.run }, action.label));
  }

  private autosize(): void {
    this.input.style.height = "auto";
    this.input.style.height = `${Math.min(this.input.scrollHeight, 240)}px`;
  }

  private async send(): Promise<void> {
    const text = this.input.value;
    if (text.trim() === "") return;
    if (this.busy) {
      this.pressed = true;
      return;
    }
    this.busy = true;
    this.error.textContent = "";
    let sent = false;
    try {
      await this.handlers.submit(text);
      sent = true;
      if (this.input.value === text) {
        this.input.value = "";
        this.autosize();
        this.updateMenu();
      }
    } catch (e) {
      this.failed(text, e);
    } finally {
      this.busy = false;
    }
    await this.afterSent(sent);
  }

  // A line that did not go: a command the runtime refused (its "command" call failed) is told
  // in a toast with the runtime's words, a message's failure under the box; either way the line
  // stays in the box to be sent again.
  failed(text: string, e: unknown): void {
    if (commandAvailable(text, this.commands, this.placed) && !this.handlers.shownHere?.(text)) toast(e instanceof Error ? e.message : String(e), "error");
    else this.showError(e);
  }

  // The Enter pressed while a line was on its way, now that it has been taken: the line the box
  // holds goes as that Enter would have sent it (into the running turn, or as a message).
  private async afterSent(sent: boolean): Promise<void> {
    const again = this.pressed && sent;
    this.pressed = false;
    if (!again) return;
    if (this.running) await this.steer();
    else await this.send();
  }

  // While a turn runs: the text goes into it, or, when the turn has just ended, out as a
  // message of its own. A line the page shows itself goes at once; a command waits in the
  // queue for the turn's end, as the runtime takes none while a turn runs.
  private async steer(): Promise<void> {
    const text = this.input.value;
    if (text.trim() === "") return;
    if (this.busy) {
      this.pressed = true;
      return;
    }
    if (this.handlers.shownHere?.(text)) return this.send();
    if (commandAvailable(text, this.commands, this.placed)) return this.enqueue();
    this.busy = true;
    this.error.textContent = "";
    let ended = false;
    let sent = false;
    try {
      if (await this.handlers.steer(text)) {
        this.clearIf(text);
        sent = true;
      } else ended = true;
    } catch (e) {
      this.showError(e);
    } finally {
      this.busy = false;
    }
    if (ended) return this.send();
    await this.afterSent(sent);
  }

  // Runs a line as if it were typed and sent (a command chosen in a report): while a turn runs
  // the page's own lines go at once and a command waits in the queue, as at Enter; any other
  // line goes into the running turn, or out as a message of its own when the turn has ended.
  async runLine(text: string): Promise<void> {
    if (!this.running || this.handlers.shownHere?.(text)) return this.handlers.submit(text);
    if (commandAvailable(text, this.commands, this.placed)) {
      this.queue.push(text);
      this.drawQueue();
      return;
    }
    if (!(await this.handlers.steer(text))) await this.handlers.submit(text);
  }

  private clearIf(text: string): void {
    if (this.input.value !== text) return;
    this.input.value = "";
    this.autosize();
    this.updateMenu();
  }

  private enqueue(): void {
    const text = this.input.value;
    if (text.trim() === "") return;
    this.queue.push(text);
    this.clearIf(text);
    this.drawQueue();
    if (!this.running) void this.flushQueue();
  }

  // Sends the first queued message once nothing runs; the turn it starts holds back the rest.
  private async flushQueue(): Promise<void> {
    if (this.flushing || this.running || this.queue.length === 0) return;
    this.flushing = true;
    const text = this.queue.shift()!;
    this.drawQueue();
    let next = false;
    try {
      await this.handlers.submit(text);
      // A command starts no turn of its own: the next line goes once it answered.
      next = commandAvailable(text, this.commands, this.placed);
    } catch (e) {
      this.queue.unshift(text);
      this.returnQueue();
      this.failed(text, e);
    } finally {
      this.flushing = false;
    }
    if (next) await this.flushQueue();
  }

  private returnQueue(): void {
    const back = [...this.queue, ...(this.input.value.trim() === "" ? [] : [this.input.value])];
    this.queue = [];
    this.drawQueue();
    this.input.value = back.join("\n\n");
    this.autosize();
    this.updateMenu();
  }

  private drawQueue(): void {
    clear(this.queueList);
    this.queueList.hidden = this.queue.length === 0;
    for (const text of this.queue)
      this.queueList.appendChild(h("li", { class: "queued" }, h("span", { class: "queued-label" }, "After this turn"), h("span", { class: "queued-text" }, text)));
  }

  private async stop(): Promise<void> {
    try {
      await this.handlers.stop();
    } catch (e) {
      this.showError(e);
    }
  }

  private keydown(e: KeyboardEvent): void {
    if (!this.menu.hidden && this.matches.length > 0) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const n = this.matches.length;
        this.chosen = (this.chosen + (e.key === "ArrowDown" ? 1 : n - 1)) % n;
        this.drawMenu();
        return;
      }
      const chosen = this.matches[this.chosen]!;
      if (e.key === "Tab" || (e.key === "Enter" && isAction(chosen) && !e.shiftKey && !e.isComposing)) {
        e.preventDefault();
        this.complete(chosen);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        this.menu.hidden = true;
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey && !e.altKey && !e.isComposing) {
      e.preventDefault();
      if (e.ctrlKey || e.metaKey) {
        if (this.running) this.enqueue();
        else void this.send();
      } else if (this.running) void this.steer();
      else void this.send();
    }
  }

  // A command picked from the list opened for "/" alone (the palette) runs at once when it
  // takes no argument or only optional ones ("[...]"); otherwise, and when completing a typed
  // word, the box gets its name to go on typing.
  private pick(command: Entry): void {
    if (isAction(command)) return this.act(command);
    const usage = command.usage ?? "";
    if (this.word !== "" || (usage !== "" && !usage.startsWith("["))) return this.complete(command);
    this.input.value = `/${command.name}`;
    this.menu.hidden = true;
    void (this.running ? this.steer() : this.send());
  }

  private complete(command: Entry): void {
    if (isAction(command)) return this.act(command);
    this.input.value = `/${command.name} `;
    this.menu.hidden = true;
    this.autosize();
    this.input.setSelectionRange(this.input.value.length, this.input.value.length);
  }

  // An action picked: the box is emptied and the action runs.
  private act(action: PaletteAction): void {
    this.input.value = "";
    this.menu.hidden = true;
    this.autosize();
    action.run();
  }

  private updateMenu(): void {
    const text = this.input.value;
    const m = /^\/(\S*)$/.exec(text);
    const actions = this.handlers.actions?.() ?? [];
    if (!m || (this.commands.length === 0 && actions.length === 0)) {
      this.menu.hidden = true;
      this.matches = [];
      return;
    }
    // The commands whose name or an alias begins with the word, at most 12 (every one for "/"
    // alone, the palette: typed-line.ts).
    this.word = m[1]!.toLowerCase();
    this.matches = [...actionsFor(actions, this.word), ...completions(this.commands, this.word, this.placed)];
    this.chosen = 0;
    this.drawMenu();
  }

  private drawMenu(): void {
    clear(this.menu);
    this.menu.hidden = this.matches.length === 0;
    let group: string | undefined;
    this.matches.forEach((c, i) => {
      // The whole list is headed by the commands' groups, as /help groups them, the page's
      // actions first.
      const heading = isAction(c) ? "Actions" : c.group;
      if (this.word === "" && heading && heading !== group) {
        group = heading;
        this.menu.appendChild(h("li", { class: "command-group", role: "presentation" }, heading));
      }
      const chosen = { role: "option", "aria-selected": i === this.chosen ? "true" : "false" };
      const item = isAction(c)
        ? h("li", { ...chosen, class: `command command-action${i === this.chosen ? " chosen" : ""}`, "data-action": c.id }, h("span", { class: "command-label" }, c.label))
        : h(
            "li",
            { ...chosen, class: `command${i === this.chosen ? " chosen" : ""}` },
            h("span", { class: "command-name" }, `/${c.name}`),
            c.usage ? h("span", { class: "command-usage" }, c.usage) : null,
            c.summary ? h("span", { class: "command-summary" }, c.summary) : null
          );
      item.addEventListener("mousedown", (e) => {
        e.preventDefault();
        this.pick(c);
        this.input.focus();
      });
      this.menu.appendChild(item);
    });
    this.menu.querySelector(".command.chosen")?.scrollIntoView({ block: "nearest" });
  }
}
