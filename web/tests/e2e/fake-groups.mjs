// The fake runtime's group conversations: groups of the fake team's live agents, the person's
// messages routed as the program routes them (members named with @, the only member, else the
// first), and each recipient's answer stored on the channel a moment later, with
// "vok:group" {"id"} after every change, as the program does. An agent named in GROUPS.stuck
// never answers: the channel shows that the delivery waits for it until the group goes.

import { emptyAnswer } from "./declarations.mjs";

export const GROUPS = {
  name: "Reviewers",
  renamed: "Proofreaders",
  message: "@writer compare these files",
  // What a member answers (the program's scripted model answers every call of a member's
  // turn with it: `rule`).
  answer: "The two files match; only the dates differ.",
  rule: { content: "The two files match; only the dates differ.", tool_calls: [], when: { words: ["bring another member in"] } },
  stuck: "editor",
};

let counter = 0;
function sortableId(prefix) {
  counter += 1;
  return `${prefix}${String(Date.now()).padStart(13, "0")}-${String(counter % 1000000).padStart(6, "0")}`;
}

export class FakeGroups {
  constructor(host) {
    this.host = host;
    this.groups = new Map(); // id -> {id, name, members, updated_ms, created_ms}
    this.messages = new Map(); // id -> [message]
    this.working = new Map(); // id -> [member]
    this.delay = 30;
  }

  get team() {
    return this.host.team;
  }

  live(m) {
    const a = this.team.agents.get(m.agent);
    return m.project === this.host.project.id && a !== undefined && a.state !== "terminated";
  }

  title(m) {
    const a = this.team.agents.get(m.agent);
    return a?.title || m.agent;
  }

  changed(id) {
    this.host.emit({ kind: "ext", name: "vok:group", payload: { id } });
  }

  get(id) {
    const g = this.groups.get(id);
    if (!g) throw new Error(`there is no group \`${id}\``);
    return g;
  }

  row(g) {
    const row = { id: g.id, name: g.name, members: g.members.filter((m) => this.live(m)), updated_ms: g.updated_ms };
    const all = this.messages.get(g.id);
    if (all.length > 0) row.last = { from: all.at(-1).from, text: all.at(-1).text };
    return row;
  }

  liveMembers(raw) {
    if (!Array.isArray(raw) || !raw.every((m) => m && typeof m.project === "string" && typeof m.agent === "string"))
      throw new Error("members is a list of {project, agent}");
    const once = [];
    for (const m of raw) if (!once.some((o) => o.project === m.project && o.agent === m.agent)) once.push({ project: m.project, agent: m.agent });
    if (once.length < 2 || !once.every((m) => this.live(m))) throw new Error("a group needs two or more live agents");
    return once;
  }

  store(id, from, text, failed = false) {
    const at = Date.now();
    const m = { id: sortableId("m-"), group: id, from, text, at_ms: at };
    if (failed) m.failed = true;
    this.messages.get(id).push(m);
    this.get(id).updated_ms = at;
    return m;
  }

  setWorking(id, member, on) {
    const list = (this.working.get(id) ?? []).filter((m) => m.agent !== member.agent);
    if (on) list.push(member);
    this.working.set(id, list);
    this.changed(id);
  }

  // Each recipient in turn: its answer, or, for the stuck one, a wait until the group goes.
  async deliver(id, to) {
    for (const member of to) {
      if (!this.groups.has(id)) return;
      this.setWorking(id, member, true);
      if (member.agent === GROUPS.stuck) {
        await new Promise((resolve) => (this.stopper = resolve));
        this.stopper = null;
        this.setWorking(id, member, false);
        this.store(id, member, "stopped before answering", true);
        this.changed(id);
        return;
      }
      await new Promise((r) => setTimeout(r, this.delay));
      this.setWorking(id, member, false);
      this.store(id, member, GROUPS.answer);
      this.changed(id);
    }
  }

  // The group methods, or undefined for another method.
  call(method, p) {
    const text = (v) => (typeof v === "string" ? v.trim() : "");
    switch (method) {
      case "groups":
        return [...this.groups.values()].map((g) => this.row(g)).sort((a, b) => b.updated_ms - a.updated_ms);
      case "group_create": {
        const name = text(p.name);
        if (name === "") throw new Error("a group needs a name");
        const members = this.liveMembers(p.members ?? null);
        const now = Date.now();
        const g = { id: sortableId("g-"), name, members, threads: {}, cursors: {}, created_ms: now, updated_ms: now };
        this.groups.set(g.id, g);
        this.messages.set(g.id, []);
        return this.row(g);
      }
      case "group_update": {
        const g = this.get(text(p.id));
        const name = text(p.name);
        if (name === "") throw new Error("a group needs a name");
        g.name = name;
        g.updated_ms = Date.now();
        this.changed(g.id);
        return this.row(g);
      }
      case "group_delete": {
        const g = this.get(text(p.id));
        this.stopper?.();
        this.groups.delete(g.id);
        this.messages.delete(g.id);
        this.changed(g.id);
        return emptyAnswer(method);
      }
      case "group_messages": {
        const g = this.get(text(p.id));
        return { messages: this.messages.get(g.id).slice(-200), working: [...(this.working.get(g.id) ?? [])] };
      }
      case "group_send": {
        const t = text(p.text);
        if (t === "") throw new Error("a message needs text");
        const g = this.get(text(p.id));
        const roster = g.members.filter((m) => this.live(m));
        if (roster.length === 0) throw new Error("this group has no live agents");
        const message = this.store(g.id, null, t);
        this.changed(g.id);
        let to = roster.filter((m) => new RegExp(`@(${m.agent}|${this.title(m)})\\b`, "i").test(t));
        let by = "mention";
        if (to.length === 0 && roster.length === 1) [to, by] = [roster, "single"];
        if (to.length === 0) [to, by] = [[roster[0]], "fallback"];
        void this.deliver(g.id, to);
        return { message, to, by };
      }
      default:
        return undefined;
    }
  }
}
