// The fake runtime's schedules: rules at a time of day on chosen weekdays in a zone, each
// with its executions. It answers the project's resource kinds "schedules" (the list, or the
// calendar of a period) and "schedule" (one schedule with its executions) with records shaped
// as the runtime writes them (every key, in order), and the /schedules
// controls (run, pause, resume, stop) as the runtime's replies word them, sending the "orch"
// events the orchestrator would ("scheduled", "schedule_changed", "unscheduled",
// "task_finished").
import { randomBytes } from "node:crypto";

const DAY = 86_400_000;
const WEEKDAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];

// The offset of `zone` from UTC at instant `ms`, in milliseconds.
function offsetAt(zone, ms) {
  const name = new Intl.DateTimeFormat("en-US", { timeZone: zone, timeZoneName: "longOffset" })
    .formatToParts(new Date(ms))
    .find((p) => p.type === "timeZoneName").value;
  const m = /GMT([+-])(\d\d):(\d\d)/.exec(name);
  return m ? (m[1] === "-" ? -1 : 1) * (Number(m[2]) * 3_600_000 + Number(m[3]) * 60_000) : 0;
}

// The instant of local `hour`:`minute` on the local day that holds `ms` in `zone`.
function localAt(zone, ms, hour, minute) {
  const local = ms + offsetAt(zone, ms);
  const midnight = local - (((local % DAY) + DAY) % DAY);
  const wanted = midnight + hour * 3_600_000 + minute * 60_000;
  return wanted - offsetAt(zone, wanted - offsetAt(zone, wanted));
}

function label(zone, ms) {
  const parts = new Intl.DateTimeFormat("en-GB", { timeZone: zone, weekday: "short", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).formatToParts(new Date(ms));
  const get = (type) => parts.find((p) => p.type === type).value;
  return `${get("weekday")} ${get("hour")}:${get("minute")}`;
}

function stamp(ms) {
  return new Date(ms).toISOString().replace(".000Z", "Z");
}

export class FakeSchedules {
  constructor(host) {
    this.host = host;
    this.list = []; // {id, agent, objective, says, zone, hour, minute, days, paused, tasks: [], target, version}
    // The time now as the schedules read it; a test fixes it together with the page's clock.
    this.now = () => Date.now();
  }

  get project() {
    return this.host.project.id;
  }

  // A schedule for the test: `days` are weekday words ("mon" …), `tasks` its past executions
  // as {state, at_ms, result?, error?}.
  add({ agent = "writer", objective, says, zone = "UTC", hour = 9, minute = 0, days = ["mon", "tue", "wed", "thu", "fri"], tasks = [] }) {
    const id = `s-${randomBytes(4).toString("hex")}`;
    // `target`: the automation that took the schedule over (none: an older task schedule).
    const s = { id, agent, objective, says, zone, hour, minute, days, paused: false, created_ms: this.now(), tasks: [], target: null, version: 1 };
    for (const t of tasks) this.addTask(s, t);
    this.list.push(s);
    this.orch("scheduled", { schedule: id, agent, objective, says });
    return s;
  }

  addTask(s, { state, at_ms, result = null, error = null }) {
    const task = { id: `t-${randomBytes(4).toString("hex")}`, state, at_ms, result, error, slot: at_ms };
    s.tasks.push(task);
    return task;
  }

  orch(type, fields) {
    this.host.team.orch(type, fields);
  }

  // The starts of a schedule strictly after `after`, before `before`.
  starts(s, after, before) {
    const out = [];
    for (let day = after - DAY; day < before + DAY; day += DAY) {
      const t = localAt(s.zone, day, s.hour, s.minute);
      const weekday = WEEKDAYS[new Date(t + offsetAt(s.zone, t)).getUTCDay()];
      if (t > after && t < before && s.days.includes(weekday) && !out.includes(t)) out.push(t);
    }
    return out.sort((a, b) => a - b);
  }

  nextOf(s) {
    return s.paused ? null : (this.starts(s, this.now(), this.now() + 8 * DAY)[0] ?? null);
  }

  view(s) {
    const next = this.nextOf(s);
    const latest = s.tasks.at(-1) ?? null;
    const last = latest && (latest.state === "done" || latest.state === "failed") ? `${latest.state === "done" ? "ran" : "did not finish"} ${label(s.zone, latest.at_ms)}` : null;
    const state = s.paused ? "paused" : latest?.state === "running" ? "running" : latest?.state === "failed" ? "failed" : latest ? "succeeded" : "scheduled";
    const status = state === "paused" ? "paused" : state === "running" ? "running now" : state === "failed" ? last ?? "" : next !== null ? `next ${label(s.zone, next)}` : last ?? "";
    return {
      target: s.target,
      version: s.version,
      admission_error: null,
      admission_retry_ms: null,
      id: s.id,
      agent: s.agent,
      objective: s.objective,
      context: "",
      says: s.says,
      tz: s.zone,
      next_ms: next,
      next: next === null ? null : label(s.zone, next),
      paused: s.paused,
      state,
      status,
      last,
      chat: null,
      runs: s.tasks.length,
      missed: 0,
      skipped: 0,
      last_task: latest?.id ?? null,
    };
  }

  calendar(from, to, timezone) {
    if (!Number.isInteger(from) || !Number.isInteger(to) || to <= from || to - from > 62 * DAY) throw new Error("Calendar range must be at most 62 days");
    try {
      new Intl.DateTimeFormat("en", { timeZone: timezone });
    } catch {
      throw new Error("Invalid calendar timezone");
    }
    const events = [];
    for (const s of this.list) {
      const recorded = new Set(s.tasks.map((t) => t.slot));
      if (!s.paused) {
        const next = this.nextOf(s);
        for (const t of next === null ? [] : this.starts(s, Math.max(from, next) - 1, to)) {
          if (recorded.has(t)) continue;
          events.push({ id: `${s.id}-${t}`, title: s.objective, start: stamp(t), end: stamp(t + 60_000), all_day: false, end_known: false, state: "planned", delivery: "agent_run", source_record: s.id, source_revision: "0".repeat(64), next_action: "Scheduled start. Duration is not known. A run does not prove publication." });
        }
      }
      for (const t of s.tasks) {
        if (t.at_ms < from || t.at_ms >= to) continue;
        const state = { done: "completed", failed: "failed", running: "running", cancelled: "cancelled" }[t.state] ?? "planned";
        events.push({ id: `run-${t.id}`, title: s.objective, start: stamp(t.at_ms), end: stamp(t.at_ms + 60_000), all_day: false, end_known: t.state !== "running", state, delivery: "agent_run", source_record: s.id, source_revision: "1".repeat(64), next_action: "Recorded run. An open run has no recorded finish time." });
      }
    }
    events.sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    return { type: "vok.calendar", version: 1, title: "Scheduled work", timezone, generated_at: stamp(this.now()), events };
  }

  // The project's resource kinds of schedules; undefined for any other kind.
  resource(kind, input) {
    if (kind !== "schedules" && kind !== "schedule") return undefined;
    const p = input && typeof input === "object" ? input : {};
    if (kind === "schedules") {
      if (p.calendar === undefined) return this.list.map((s) => this.view(s));
      const c = p.calendar ?? {};
      if (!Number.isSafeInteger(c.from_ms)) throw new Error("invalid type: expected u64 for `from_ms`");
      if (!Number.isSafeInteger(c.to_ms)) throw new Error("invalid type: expected u64 for `to_ms`");
      if (typeof c.timezone !== "string") throw new Error("invalid type: expected a string for `timezone`");
      return this.calendar(c.from_ms, c.to_ms, c.timezone);
    }
    const s = this.list.find((x) => x.id === p.schedule);
    if (!s) throw new Error(`no schedule \`${p.schedule ?? ""}\``);
    const limit = Math.min(Number.isSafeInteger(p.limit) && p.limit >= 0 ? p.limit : 20, 50);
    const runs = s.tasks
      .slice()
      .reverse()
      .slice(0, limit)
      .map((t) => ({ task: t.id, state: t.state, at: label(s.zone, t.at_ms), at_ms: t.at_ms, result: t.result, error: t.error, outputs: [], attempts: 1, waiting_on: null }));
    return { schedule: this.view(s), runs };
  }

  // The /schedules controls; null for any other command.
  command(name, args) {
    if (name !== "schedules") return null;
    const reply = (text, tone) => ({ report: { blocks: [{ type: "text", text, tone }] } });
    const [verb, id] = args.trim().split(/\s+/);
    if (!verb) return { report: { title: "Scheduled", blocks: [{ type: "text", text: "Nothing is scheduled.", tone: "muted" }] } };
    const s = this.list.find((x) => x.id === id);
    if (!s) return reply(`no schedule \`${id ?? ""}\``, "warning");
    if (verb === "pause" || verb === "resume") {
      s.paused = verb === "pause";
      this.orch("schedule_changed", { schedule: s.id, agent: s.agent, says: s.says, paused: s.paused });
      return reply(`${verb === "pause" ? "paused" : "resumed"} ${s.id}`, "success");
    }
    if (verb === "run") {
      const task = this.addTask(s, { state: "done", at_ms: this.now(), result: "Three notes changed." });
      this.orch("task_finished", { task: task.id, agent: s.agent, state: "done" });
      return reply(`started task ${task.id}`, "success");
    }
    if (verb === "stop") {
      this.list = this.list.filter((x) => x !== s);
      this.orch("unscheduled", { schedule: s.id, agent: s.agent, says: s.says });
      return reply(`stopped ${s.id}`, "success");
    }
    return reply("usage: /schedules [run|pause|resume|stop <schedule>]", "warning");
  }
}
