// The groups view in the side pane ("Groups"): named groups of agents of every project
// the person writes to on one channel. The list ("groups") opens a group's conversation, the
// pane's view "group-chat" ("Group"): the group's tile (its face, the first two members' pets
// overlapped, its name, Rename and Delete), its messages ("group_messages"), each agent's with
// its writer's name and pet, each member's answer as it arrives, a working row for each member
// still working, and the message box ("group_send"; Enter sends, Shift+Enter is a new line). A
// new group is named and given two or more agents from the agents of every project ("agents"
// with all, "group_create"); a group is deleted with a second press ("group_delete"). Every
// change reaches the page as the "vok:group" event, on which the open list or conversation is
// read again.
import { h, clear, toast } from "./dom.js";
import { agentFace } from "./agent-face.js";
import { errorText, isRecord } from "./checked.js";
import { callRow } from "./wire.js";
import type { AgentRow, GroupMessagesAnswer, GroupRow, GroupSendAnswer } from "./wire.js";
export type { GroupMember, GroupMessage, GroupRoute } from "./records.js";
import type { GroupMember, GroupMessage } from "./records.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// A group as "groups" lists it (its live members and its newest message), a channel's messages
// ("group_messages") and a message sent ("group_send"), as the host declares them.
export type { GroupLast, GroupRow } from "./wire.js";
type GroupMessages = GroupMessagesAnswer;
type GroupSent = GroupSendAnswer;

// An agent the new group form offers.
// An agent a group may be given: its row of "agents".
type Offered = AgentRow;

// The person's messages still being sent: those the runtime does not yet hold as a message of
// the person with the same text, stamped no more than 5 seconds before it was sent.
export function stillSending<P extends { text: string; sent_ms: number }>(sending: P[], held: GroupMessage[]): P[] {
  const mine = held.filter((m) => m.from === null);
  const taken = new Set<GroupMessage>();
  return sending.filter((p) => {
    const match = mine.find((m) => !taken.has(m) && m.text === p.text && m.at_ms >= p.sent_ms - 5000);
    if (match) taken.add(match);
    return !match;
  });
}

export function memberKey(m: GroupMember): string {
  return `${m.project}/${m.agent}`;
}

// What the groups view asks of the pane as it shows: the view the pane keeps (the list "groups",
// a group's conversation "group-chat" with its id), shown under its title.
export type GroupsShown = (view: { view: string; id?: string }, title: string, element: HTMLElement) => void;

export class GroupsView {
  readonly element: HTMLElement;
  private open_: string | null = null; // the group whose channel shows
  private titles = new Map<string, string>(); // member key -> the agent's title
  private looks = new Map<string, string>(); // member key -> what the agent wears (its pet)
  private names = new Map<string, string>(); // group id -> its name
  private members = new Map<string, GroupMember[]>(); // group id -> its live members
  // Whom the person's last message in a group reached, when not every member: said under it.
  private routed: { group: string; text: string } | null = null;
  private deleting = false;
  private loading: Promise<void> | null = null;
  private again = false;
  // Reads in order: an answer of an older read is dropped.
  private reads = 0;
  // The person's messages being sent to the open group, shown until the runtime holds them.
  private sending: { text: string; sent_ms: number }[] = [];

  constructor(
    private readonly call: Call,
    private readonly shown: GroupsShown = () => {}
  ) {
    this.element = h("section", { class: "groups", id: "groups" });
  }

  async open(): Promise<void> {
    this.open_ = null;
    if (this.element.isConnected) this.shown({ view: "groups" }, "Groups", this.element);
    await this.read();
  }

  // A group changed: what shows is read again (once more when a read is under way).
  onEvent(payload: unknown): void {
    const id = isRecord(payload) ? payload.id : undefined;
    if (this.open_ !== null && id !== this.open_) return;
    if (this.loading) {
      this.again = true;
      return;
    }
    this.loading = this.read().finally(() => {
      this.loading = null;
      if (this.again) {
        this.again = false;
        this.onEvent({ id: this.open_ });
      }
    });
  }

  private async read(): Promise<void> {
    const read = ++this.reads;
    const open = this.open_;
    try {
      const titles = this.readTitles();
      if (open === null) {
        const [, rows] = await Promise.all([titles, callRow(this.call, "groups", {})]);
        if (read === this.reads) this.drawList(rows);
      } else {
        // The agents, the groups and the conversation together: the group's name and members
        // come with it, also where the conversation opened without the list (the kept layout).
        const [, rows, answer] = await Promise.all([titles, callRow(this.call, "groups", {}), callRow(this.call, "group_messages", { id: open })]);
        if (read !== this.reads) return;
        for (const row of rows) this.learn(row);
        this.drawChannel(open, answer);
      }
    } catch (e) {
      if (read !== this.reads) return;
      const text = e instanceof Error ? e.message : String(e);
      if (open === null) return this.note(text);
      // The conversation shown stays as it was drawn; one not drawn yet says why beside the way
      // back to the list.
      toast(text, "error");
      if (this.element.querySelector(`.group-head[data-group="${CSS.escape(open)}"]`)) return;
      this.note(text);
      this.element.prepend(this.backButton());
    }
  }

  private learn(row: GroupRow): void {
    this.names.set(row.id, row.name);
    this.members.set(row.id, row.members);
  }

  private backButton(): HTMLElement {
    return h("button", { class: "group-back", type: "button", onclick: () => void this.open() }, "All groups");
  }

  private async offered(): Promise<Offered[]> {
    const rows = await callRow(this.call, "agents", { all: true });
    return Array.isArray(rows) ? rows : [];
  }

  private async readTitles(): Promise<void> {
    for (const a of await this.offered()) {
      this.titles.set(`${a.project}/${a.name}`, a.title || a.name);
      this.looks.set(`${a.project}/${a.name}`, a.look ?? "");
    }
  }

  // A member's pet (or the face its name picks when it wears none).
  private pet(m: GroupMember): HTMLImageElement {
    return agentFace(m.agent, this.looks.get(memberKey(m)));
  }

  // The group's face: its first two members' pets overlapped, each at 70% of the face's size.
  private face(id: string): HTMLElement {
    const first = (this.members.get(id) ?? []).slice(0, 2);
    return h("span", { class: `group-face${first.length === 2 ? " pair" : ""}`, "aria-hidden": "true" }, ...first.map((m) => this.pet(m)));
  }

  // Whom a message reached, said when it was not every member: "" when all were asked.
  private reached(group: string, sent: GroupSent): string {
    const members = this.members.get(group) ?? [];
    const to = Array.isArray(sent.to) ? sent.to : [];
    // Named with @: the person chose whom to ask.
    if (to.length === 0 || to.length >= members.length || sent.by === "mention") return "";
    const asked = to.map((m) => this.title(m)).join(" and ");
    const left = members.filter((m) => !to.some((t) => t.project === m.project && t.agent === m.agent)).map((m) => `@${m.agent}`);
    const why = sent.by === "router" ? "the group chose who answers" : "nobody was chosen, so the first member took it";
    return `Sent to ${asked} only: ${why}. To ask the others too, write ${left.join(" and ")} in the message.`;
  }

  private title(m: GroupMember | null): string {
    if (m === null) return "You";
    return this.titles.get(memberKey(m)) ?? m.agent;
  }

  private note(text: string): void {
    clear(this.element);
    this.element.append(h("p", { class: "groups-note" }, text));
  }

  // ---- the list ----

  private drawList(rows: GroupRow[]): void {
    clear(this.element);
    const make = h("button", { class: "groups-new", type: "button", onclick: () => void this.drawForm() }, "New group");
    this.element.append(make);
    if (rows.length === 0) {
      this.element.append(h("p", { class: "groups-note" }, "No groups yet. A group lets you talk to several agents at once."));
      return;
    }
    const list = h("ul", { class: "group-list" });
    for (const row of rows) {
      this.learn(row);
      const members = row.members.map((m) => this.title(m)).join(", ");
      const last = row.last ? `${this.title(row.last.from ?? null)}: ${row.last.text}` : "No messages yet";
      list.append(
        h(
          "li",
          { class: "group-row", "data-group": row.id },
          h(
            "button",
            { class: "group-open", type: "button", onclick: () => void this.show(row.id) },
            this.face(row.id),
            h("span", { class: "group-name" }, row.name),
            h("span", { class: "group-members" }, members),
            h("span", { class: "group-last" }, last)
          )
        )
      );
    }
    this.element.append(list);
  }

  private async drawForm(): Promise<void> {
    const agents = (await this.offered()).filter((a) => a.state !== "terminated");
    clear(this.element);
    const name = h("input", { class: "group-name-input", type: "text", placeholder: "Name", "aria-label": "Group name", maxlength: "200" });
    const choices = h("fieldset", { class: "group-choices" }, h("legend", null, "Members"));
    for (const a of agents) {
      const box = h("input", { type: "checkbox", value: `${a.project}/${a.name}` });
      (box as HTMLInputElement).dataset.project = a.project;
      (box as HTMLInputElement).dataset.agent = a.name;
      choices.append(h("label", { class: "group-choice" }, box, h("span", null, a.title || a.name), h("span", { class: "group-choice-project" }, a.project_name)));
    }
    const status = h("p", { class: "groups-status", role: "status" });
    // A group is two or more agents: Make group waits until two are picked, and says so.
    const make = h("button", { type: "submit", class: "group-make", disabled: true, "aria-describedby": "group-needs" }, "Make group") as HTMLButtonElement;
    const needs = h("p", { class: "groups-note", id: "group-needs" });
    const count = () => {
      const picked = choices.querySelectorAll("input:checked").length;
      make.disabled = picked < 2;
      needs.textContent = picked >= 2 ? "" : picked === 1 ? "Pick one more agent: a group has two or more." : "Pick two or more agents.";
    };
    choices.addEventListener("change", count);
    count();
    const create = async () => {
      if (make.disabled) return;
      const members = [...choices.querySelectorAll<HTMLInputElement>("input:checked")].map((b) => ({
        project: b.dataset.project ?? "",
        agent: b.dataset.agent ?? "",
      }));
      try {
        const row = await callRow(this.call, "group_create", { name: (name as HTMLInputElement).value, members });
        this.learn(row);
        await this.show(row.id);
      } catch (e) {
        // Named as typed; a group without a name yet is "a group".
        const title = (name as HTMLInputElement).value.trim() || "a group";
        status.textContent = `Could not make ${title}: ${errorText(e)}`;
      }
    };
    const form = h(
      "form",
      {
        class: "group-form",
        onsubmit: (e: Event) => {
          e.preventDefault();
          void create();
        },
      },
      name,
      agents.length >= 2
        ? [choices, needs]
        : h("p", { class: "groups-note" }, agents.length === 1 ? "A group needs two or more agents, and there is one: make another in Agents first." : "A group needs two or more agents: make them in Agents first."),
      h(
        "div",
        { class: "group-form-actions" },
        make,
        h("button", { type: "button", onclick: () => void this.open() }, "Cancel")
      ),
      status
    );
    this.element.append(form);
    (name as HTMLInputElement).focus();
  }

  // The group's name becomes a field; Enter renames it ("group_update"), Escape keeps it.
  private startRename(id: string, title: HTMLElement): void {
    const field = h("input", { class: "group-rename-input", type: "text", value: this.names.get(id) ?? "", "aria-label": "Group name", maxlength: "200" }) as HTMLInputElement;
    title.replaceChildren(field);
    field.focus();
    field.select();
    field.addEventListener("keydown", async (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        title.textContent = this.names.get(id) ?? "";
      } else if (e.key === "Enter") {
        e.preventDefault();
        try {
          const row = await callRow(this.call, "group_update", { id, name: field.value });
          if (row && typeof row === "object" && typeof row.name === "string") this.names.set(id, row.name);
          else this.names.set(id, field.value.trim());
          await this.read();
        } catch (err) {
          toast(err instanceof Error ? err.message : String(err), "error");
        }
      }
    });
  }

  // ---- one group's conversation ----

  // Group `id`'s conversation, read afresh; `bring`: shown in the pane even where the pane shows
  // another view (the window's layout opening it again).
  async show(id: string, bring = false): Promise<void> {
    if (this.open_ !== id) {
      this.deleting = false;
      this.sending = [];
    }
    this.open_ = id;
    if (bring || this.element.isConnected) this.shown({ view: "group-chat", id }, "Group", this.element);
    await this.read();
    this.element.querySelector<HTMLTextAreaElement>(".group-message-box")?.focus();
  }

  private drawChannel(id: string, answer: GroupMessages): void {
    // What the person was writing stays while the channel is drawn anew.
    const typed = this.element.querySelector<HTMLTextAreaElement>(".group-message-box");
    const draft = typed?.value ?? "";
    const focused = typed !== null && document.activeElement === typed;
    clear(this.element);
    const back = this.backButton();
    const name = this.names.get(id) ?? "";
    const remove = h("button", { class: "group-delete", type: "button", "aria-label": `Delete ${name}` }, this.deleting ? `Delete ${name}` : "Delete");
    const confirm = h("p", { class: "group-confirm", role: "alert", hidden: !this.deleting }, `Delete ${name}? `, h("span", null, "Its messages go too. Its agents stay."));
    const failed = h("p", { class: "group-failed tone-error", role: "alert" });
    remove.addEventListener("click", async () => {
      if (!this.deleting) {
        this.deleting = true;
        confirm.hidden = false;
        remove.textContent = `Delete ${name}`;
        return;
      }
      try {
        await callRow(this.call, "group_delete", { id });
      } catch (e) {
        failed.textContent = `Could not delete ${name}: ${e instanceof Error ? e.message : String(e)}`;
        return;
      }
      await this.open();
    });
    const rename = h("button", { class: "group-rename", type: "button", onclick: () => this.startRename(id, title) }, "Rename");
    const title = h("h3", { class: "group-title" }, name);
    // The group's tile: its face and name, with what can be done to the group.
    this.element.append(h("div", { class: "group-head", "data-group": id }, back, h("div", { class: "group-tile" }, this.face(id), title, rename, remove)), confirm, failed);

    const list = h("ol", { class: "group-messages", "aria-live": "polite" });
    for (const m of answer.messages) {
      list.append(
        h(
          "li",
          { class: `group-message${m.from === null ? " mine" : ""}${m.failed ? " failed" : ""}`, "data-message": m.id },
          // An agent's message by its writer's name and pet.
          h(
            "span",
            { class: "group-byline" },
            m.from !== null ? this.pet(m.from) : null,
            h("span", { class: "group-from" }, this.title(m.from)),
            m.failed && m.from !== null ? h("span", { class: "group-unfinished" }, "unfinished") : null
          ),
          h("span", { class: "group-text" }, m.text)
        )
      );
    }
    // A message being sent shows until the runtime holds one of the person's with its text.
    this.sending = stillSending(this.sending, answer.messages);
    for (const p of this.sending) list.append(h("li", { class: "group-message mine sending" }, h("span", { class: "group-from" }, "You"), h("span", { class: "group-text" }, p.text)));
    if (answer.messages.length === 0 && this.sending.length === 0) list.append(h("li", { class: "groups-note" }, "Write to the group: @Name asks one member."));
    this.element.append(list);

    // A working row for each member still working.
    if (answer.working.length > 0) {
      const rows = answer.working.map((m) => h("p", { class: "group-working", "data-member": memberKey(m) }, this.pet(m), h("span", null, `Waiting for ${this.title(m)}`)));
      this.element.append(h("div", { class: "group-workers", role: "status" }, ...rows));
    }

    if (this.routed?.group === id && this.routed.text !== "") this.element.append(h("p", { class: "group-routed", role: "status" }, this.routed.text));
    const status = h("p", { class: "groups-status", role: "status" });
    const box = h("textarea", { class: "group-message-box", rows: "2", placeholder: `Message ${name}`, "aria-label": `Message ${name}`, disabled: name === "" }) as HTMLTextAreaElement;
    box.value = draft;
    const send = async () => {
      const text = box.value.trim();
      if (text === "") return;
      // Shown at once; a failure gives it back to the message box.
      const pending = { text, sent_ms: Date.now() };
      this.sending.push(pending);
      box.value = "";
      list.append(h("li", { class: "group-message mine sending" }, h("span", { class: "group-from" }, "You"), h("span", { class: "group-text" }, text)));
      try {
        const sent = await callRow(this.call, "group_send", { id, text });
        this.routed = { group: id, text: this.reached(id, sent) };
        if (this.open_ === id) void this.read();
      } catch (e) {
        this.sending = this.sending.filter((p) => p !== pending);
        const now = this.element.querySelector<HTMLTextAreaElement>(".group-message-box");
        if (now) now.value = now.value === "" ? text : `${text}\n${now.value}`;
        toast(e instanceof Error ? e.message : String(e), "error");
        if (this.open_ === id) void this.read();
      }
    };
    box.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        void send();
      }
    });
    this.element.append(h("div", { class: "group-compose" }, box, h("button", { type: "button", class: "group-send", onclick: () => void send() }, "Send")), status);
    if (focused) box.focus();
    list.lastElementChild?.scrollIntoView({ block: "nearest" });
  }
}
