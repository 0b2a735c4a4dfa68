// The schedules view in the pane ("Schedules"): the project's schedules (the project's
// resource kind "schedules"), each with its rule in words, its state and status line, and its
// controls — Run now, Pause or Resume, Runs (its past executions, kind "schedule") and Stop,
// confirmed by a second press;
// the controls are the typed command's lines ("/schedules run|pause|resume|stop <schedule>"
// through "command"), so a control and its command do one thing. Below them the week's
// calendar of past and planned runs ("schedules" with a period, in the page's own time zone), a
// day at a time from Monday, moved a week back or on with its buttons or the Left and Right
// keys (Home: this week). A schedule no automation runs offers Make an automation: the
// automation proposed for it opens in the automations' editor. Read again when the orchestrator reports a change of a schedule or
// of a task.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { replyText } from "./agents.js";
import { callRow, resource, type CalendarDocument, type CalendarEvent, type Kinds, type KindInputs, type RunView, type ScheduleView } from "./wire.js";
import type { Location } from "./file-undo.js";
import { idChip } from "./copy.js";
export type { ArtifactRef } from "./records.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// What "schedule_run" answers with a request key (the task or the automation run it started,
// with the receipt that keeps the request to one execution), one schedule as the runtime shows
// it, one past execution of a schedule, and the "vok.calendar" document of one period with its
// events: the host's records.
export type { CalendarDocument, CalendarEvent, RunView, ScheduleRunStarted, ScheduleView } from "./wire.js";

const EVENT_STATES: Record<string, string> = {
  planned: "Planned",
  running: "Running",
  needs_you: "Needs you",
  completed: "Done",
  failed: "Failed",
  cancelled: "Cancelled",
};

const SCHEDULE_STATES: Record<string, string> = {
  scheduled: "scheduled",
  running: "running",
  asking: "waits for you",
  retrying: "trying again",
  succeeded: "scheduled",
  failed: "failed",
  paused: "paused",
};

// The orchestrator events after which the view reads again.
const SCHEDULE_EVENTS = new Set(["scheduled", "schedule_changed", "unscheduled", "task_created", "task_started", "task_finished", "automation"]);

const DAY_MS = 86_400_000;

// The Monday that begins the week `offset` weeks from the one holding `now`, at local
// midnight, and the Monday after it (the clocks may change in between: days are counted in
// the calendar, not in milliseconds).
export function weekOf(now: Date, offset: number): { from: Date; to: Date } {
  const from = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  from.setDate(from.getDate() - ((from.getDay() + 6) % 7) + 7 * offset);
  const to = new Date(from);
  to.setDate(to.getDate() + 7);
  return { from, to };
}

// "YYYY-MM-DD" of a local day.
function dayKey(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The events of a document by the local day each starts on, for the seven days of `from`.
export function eventsByDay(doc: CalendarDocument, from: Date): { day: Date; events: CalendarEvent[] }[] {
  const days: { day: Date; events: CalendarEvent[] }[] = [];
  const index = new Map<string, CalendarEvent[]>();
  for (let i = 0; i < 7; i++) {
    const day = new Date(from);
    day.setDate(day.getDate() + i);
    const events: CalendarEvent[] = [];
    days.push({ day, events });
    index.set(dayKey(day), events);
  }
  for (const event of doc.events) index.get(dayKey(new Date(event.start)))?.push(event);
  return days;
}

const time = (d: Date) => d.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
const dayTitle = (d: Date) => d.toLocaleDateString("en-GB", { weekday: "short", day: "numeric", month: "short" });

// The time an event is shown at: its start, or the span of a day's folded starts.
function eventTime(event: CalendarEvent): string {
  const start = new Date(event.start);
  const end = new Date(event.end);
  const folded = !event.end_known && event.state === "planned" && end.getTime() - start.getTime() > 60_000;
  return folded ? `${time(start)}–${time(new Date(end.getTime() - 60_000))}` : time(start);
}

// What a folded series says of itself ("every 30 minutes, 48 times"), else nothing.
function foldedWords(event: CalendarEvent): string | null {
  const m = /^Scheduled starts: (.*)\. Duration is not known\./.exec(event.next_action);
  return m ? m[1] : null;
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export class SchedulesView {
  readonly element: HTMLElement;
  private note: HTMLElement;
  private list: HTMLElement;
  private calendar: HTMLElement;
  private schedules: ScheduleView[] = [];
  private runs = new Map<string, RunView[] | string>(); // the open runs lists, or their failure
  private said = new Map<string, { text: string; tone: string }>();
  private stopping: string | null = null; // the schedule whose Stop asks to be confirmed
  private week = 0; // weeks from this one
  private doc: CalendarDocument | null = null;
  private docFailure: string | null = null;
  private loading = 0;
  private timer = 0;

  constructor(
    private readonly call: Call,
    // The shown chat's location: the schedules are its project's.
    private readonly location: () => Location | null,
    // Opens the automation editor on the one proposed for a schedule; rejects when it cannot.
    private readonly adopt: ((schedule: string) => Promise<void>) | null = null
  ) {
    this.note = h("p", { class: "pane-note schedules-note", role: "status" });
    this.list = h("ul", { class: "schedules", id: "schedules", "aria-label": "Schedules" });
    this.calendar = h("section", { class: "calendar", id: "calendar", "aria-label": "Calendar of runs" });
    this.calendar.addEventListener("keydown", (e) => {
      const move = e.key === "ArrowLeft" ? -1 : e.key === "ArrowRight" ? 1 : 0;
      if (move === 0 && e.key !== "Home") return;
      if (e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement) return;
      e.preventDefault();
      this.week = move === 0 ? 0 : this.week + move;
      void this.load();
    });
    this.element = h("div", { class: "schedules-view" }, this.note, this.list, this.calendar);
  }

  get shown(): boolean {
    return this.element.isConnected;
  }

  async open(): Promise<void> {
    if (this.schedules.length === 0 && this.doc === null) this.note.textContent = "Loading…";
    await this.load();
  }

  // An orchestrator event of `type` arrived.
  onEvent(type: string): void {
    if (SCHEDULE_EVENTS.has(type)) this.soon();
  }

  // Reads again soon while shown (several changes, one read).
  soon(): void {
    if (!this.shown) return;
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => void this.load(), 150);
  }

  // A resource operation on the project of `location`, its answer typed by the kind's row.
  private op<K extends keyof Kinds>(location: Location, kind: K, input: KindInputs[K]): Promise<Kinds[K]> {
    return resource(this.call, { location, kind: "project", id: location.project }, kind, input);
  }

  private async load(): Promise<void> {
    const load = ++this.loading;
    const location = this.location();
    if (location === null) {
      this.note.textContent = "Open a chat of a project to see its schedules.";
      return;
    }
    const { from, to } = weekOf(new Date(), this.week);
    const timezone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    const [listed, calendar] = await Promise.allSettled([
      this.op(location, "schedules", {}),
      this.op(location, "schedules", { calendar: { from_ms: from.getTime(), to_ms: to.getTime(), timezone } }),
    ]);
    const open = [...this.runs.keys()];
    const runs = await Promise.all(open.map((id) => this.readRuns(location, id)));
    if (load !== this.loading) return;
    open.forEach((id, i) => this.runs.set(id, runs[i]));
    if (listed.status === "fulfilled") {
      // Without a period the kind answers the list; with one, the period's document.
      this.schedules = Array.isArray(listed.value) ? listed.value : [];
      this.note.textContent = this.schedules.length === 0 ? 'Nothing is scheduled. Ask in words: "every weekday at 09:00, summarise what changed in notes/".' : "";
    } else {
      this.note.textContent = errorText(listed.reason);
    }
    this.doc = calendar.status === "fulfilled" && !Array.isArray(calendar.value) ? calendar.value : null;
    this.docFailure = calendar.status === "rejected" ? errorText(calendar.reason) : null;
    redrawKeepingFocus(this.element, () => this.draw(from));
  }

  private async readRuns(location: Location, schedule: string): Promise<RunView[] | string> {
    try {
      return (await this.op(location, "schedule", { schedule, limit: 10 })).runs;
    } catch (e) {
      return errorText(e);
    }
  }

  // Runs one of the /schedules controls and shows what it said under the schedule.
  private async control(schedule: string, verb: "run" | "pause" | "resume" | "stop"): Promise<void> {
    try {
      const said = replyText(await callRow(this.call, "command", { line: `/schedules ${verb} ${schedule}` }));
      this.said.set(schedule, said);
    } catch (e) {
      this.said.set(schedule, { text: errorText(e), tone: "error" });
    }
    if (verb === "run" && !this.runs.has(schedule)) this.runs.set(schedule, []);
    await this.load();
  }

  private async makeAutomation(schedule: string): Promise<void> {
    if (!this.adopt) return;
    this.said.delete(schedule);
    try {
      await this.adopt(schedule);
    } catch (e) {
      this.said.set(schedule, { text: errorText(e), tone: "error" });
      redrawKeepingFocus(this.element, () => this.draw(weekOf(new Date(), this.week).from));
    }
  }

  private draw(from: Date): void {
    clear(this.list);
    for (const s of this.schedules) this.list.appendChild(this.schedule(s));
    this.drawCalendar(from);
    this.element.querySelector<HTMLButtonElement>(".schedule-stop.confirm")?.focus();
  }

  private schedule(s: ScheduleView): HTMLElement {
    const confirming = this.stopping === s.id;
    const runsOpen = this.runs.has(s.id);
    const button = (cls: string, label: string, run: () => void, more: Record<string, string> = {}) =>
      h("button", { type: "button", class: cls, onclick: run, ...more }, label);
    const actions = h(
      "div",
      { class: "schedule-actions" },
      button("schedule-run", "Run now", () => void this.control(s.id, "run")),
      s.paused
        ? button("schedule-resume", "Resume", () => void this.control(s.id, "resume"))
        : button("schedule-pause", "Pause", () => void this.control(s.id, "pause")),
      button(
        "schedule-runs-toggle",
        runsOpen ? "Hide runs" : "Runs",
        () => {
          if (runsOpen) {
            this.runs.delete(s.id);
            redrawKeepingFocus(this.element, () => this.draw(weekOf(new Date(), this.week).from));
          } else {
            this.runs.set(s.id, []);
            void this.load();
          }
        },
        { "aria-expanded": runsOpen ? "true" : "false" }
      ),
      button(`schedule-stop${confirming ? " confirm" : ""}`, confirming ? "Stop this schedule?" : "Stop", () => {
        if (!confirming) {
          this.stopping = s.id;
          redrawKeepingFocus(this.element, () => this.draw(weekOf(new Date(), this.week).from));
          return;
        }
        this.stopping = null;
        this.runs.delete(s.id);
        void this.control(s.id, "stop");
      }),
      s.target === null && this.adopt ? button("schedule-adopt", "Make an automation", () => void this.makeAutomation(s.id), { title: "Open an automation that takes this schedule over" }) : null
    );
    const said = this.said.get(s.id);
    const li = h(
      "li",
      { class: `schedule state-${s.state}`, "data-schedule": s.id },
      h(
        "div",
        { class: "schedule-head" },
        h("span", { class: "schedule-says" }, s.says),
        h("span", { class: `schedule-state state-${s.state}` }, SCHEDULE_STATES[s.state] ?? s.state)
      ),
      h("div", { class: "schedule-objective" }, s.objective),
      h("div", { class: "schedule-meta" }, h("span", { class: "schedule-status" }, s.status), s.agent ? h("span", { class: "schedule-agent" }, s.agent) : null, idChip(s.id)),
      s.admission_error ? h("p", { class: "schedule-admission tone-warning" }, s.admission_error) : null,
      actions,
      said ? h("p", { class: `schedule-said tone-${said.tone}`, role: "status" }, said.text) : null
    );
    if (runsOpen) li.appendChild(this.runsList(this.runs.get(s.id)!));
    return li;
  }

  private runsList(runs: RunView[] | string): HTMLElement {
    if (typeof runs === "string") return h("p", { class: "schedule-runs-error tone-error" }, runs);
    if (runs.length === 0) return h("p", { class: "schedule-runs-empty tone-muted" }, "No runs yet.");
    return h(
      "ul",
      { class: "schedule-runs" },
      runs.map((r) =>
        h(
          "li",
          { class: `schedule-run-row task-${r.state}`, "data-task": r.task },
          h("span", { class: "schedule-run-at" }, r.at),
          h("span", { class: `schedule-run-state task-${r.state}` }, r.state),
          h("span", { class: "schedule-run-text" }, r.error ?? r.result ?? r.waiting_on ?? "")
        )
      )
    );
  }

  private drawCalendar(from: Date): void {
    clear(this.calendar);
    const last = new Date(from.getTime() + 6 * DAY_MS + DAY_MS / 2);
    const bar = h(
      "div",
      { class: "calendar-bar" },
      h("button", { type: "button", class: "calendar-prev", "aria-label": "Previous week", title: "Previous week (Left)", onclick: () => this.move(-1) }, "‹"),
      h("h3", { class: "calendar-week" }, `${dayTitle(from)} – ${dayTitle(last)}`),
      h("button", { type: "button", class: "calendar-today", title: "This week (Home)", disabled: this.week === 0, onclick: () => this.move(0) }, "This week"),
      h("button", { type: "button", class: "calendar-next", "aria-label": "Next week", title: "Next week (Right)", onclick: () => this.move(1) }, "›")
    );
    this.calendar.appendChild(bar);
    if (this.docFailure !== null || this.doc === null) {
      this.calendar.appendChild(h("p", { class: "calendar-error tone-error", role: "alert" }, this.docFailure ?? ""));
      return;
    }
    const today = dayKey(new Date());
    const days = h("ol", { class: "calendar-days" });
    for (const { day, events } of eventsByDay(this.doc, from)) {
      const list = h("ul", { class: "calendar-events" });
      for (const e of events) {
        const folded = foldedWords(e);
        list.appendChild(
          h(
            "li",
            { class: `calendar-event state-${e.state}`, "data-event": e.id },
            h("span", { class: "calendar-time" }, eventTime(e)),
            h("span", { class: "calendar-title" }, e.title, folded ? h("span", { class: "calendar-folded" }, folded) : null),
            h("span", { class: `calendar-state state-${e.state}` }, EVENT_STATES[e.state] ?? e.state)
          )
        );
      }
      if (events.length === 0) list.appendChild(h("li", { class: "calendar-empty" }, "Nothing"));
      days.appendChild(
        h(
          "li",
          { class: `calendar-day${dayKey(day) === today ? " today" : ""}`, "data-day": dayKey(day) },
          h("h4", { class: "calendar-day-title" }, dayTitle(day)),
          list
        )
      );
    }
    this.calendar.appendChild(days);
  }

  private move(by: number): void {
    this.week = by === 0 ? 0 : this.week + by;
    void this.load();
  }
}
