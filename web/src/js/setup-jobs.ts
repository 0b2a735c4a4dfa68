// The setup jobs of the agent programs on a computer (Claude Code and Codex: install them, sign
// them in) and of local models (start Ollama, download a model), one runner a page shares
// between the setup view and the model menu, so a step started in one is followed in the other.
// Each step is a setup job of the runtime that serves the shown project: "reduzuv.run" {"job",
// "model"} at the chat's location answers {"id"}, and the job reports as "reduzuv:job" feature
// events {"id", "state", "text", "percent"}: "running" shows the step's progress line (its
// percent when one is given), "done" ends it well, any other state ends it with its text or
// "It did not finish.". Events that come before the id is known are held, at most 64, the
// oldest dropped first. A running step can be stopped ("reduzuv.cancel_job"). Signing one of a
// program's accounts in again first asks "model_account_reconnect" {"account"}.
//
// A step that installs a program runs a script downloaded from its vendor with the person's
// rights: its card first shows what it runs ("reduzuv.plan") and runs it only when the person
// says so. A step that fails says what went wrong and what to do, with the lines it printed
// folded below. "Get Ollama" opens Ollama's download page in the person's browser. Once "Start
// Ollama" ended, the model list is asked for again 2.5 s later, when Ollama answers with its
// models.
import { h } from "./dom.js";
import { errorText, projectCall, type Location } from "./extension.js";
import { copyButton } from "./copy.js";
import { callRow } from "./wire.js";
import { isRecord } from "./checked.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

export interface JobEvent {
  id: number;
  state: string;
  text: string;
  percent?: number | null;
}

// The job event a "reduzuv:job" feed event carries, or null.
function jobEvent(value: unknown): JobEvent | null {
  if (typeof value !== "object" || value === null) return null;
  if (!("id" in value) || typeof value.id !== "number") return null;
  if (!("state" in value) || typeof value.state !== "string") return null;
  if (!("text" in value) || typeof value.text !== "string") return null;
  const percent = "percent" in value && (typeof value.percent === "number" || value.percent === null) ? value.percent : undefined;
  return percent === undefined ? { id: value.id, state: value.state, text: value.text } : { id: value.id, state: value.state, text: value.text, percent };
}

export interface Step {
  job: string;
  label: string;
  model?: string;
  account?: string;
  // A page the step opens in the person's browser instead of a job.
  link?: string;
}

// Ollama's own page for getting it on each system.
export const OLLAMA_DOWNLOAD = "https://ollama.com/download";

export interface Program {
  id: string;
  name: string;
  line: string;
  steps: Step[];
}

export const MODEL = "qwen3:4b-instruct";

export const PROGRAMS: Program[] = [
  {
    id: "claude",
    name: "Claude",
    line: "Uses Claude Code signed in on this computer.",
    steps: [
      { job: "install_claude", label: "Install Claude Code" },
      { job: "login_claude", label: "Sign in" },
    ],
  },
  {
    id: "codex",
    name: "Codex",
    line: "Uses Codex signed in on this computer.",
    steps: [
      { job: "install_codex", label: "Install Codex" },
      { job: "login_codex", label: "Sign in" },
    ],
  },
  {
    id: "ollama",
    name: "Ollama",
    line: "Models run on this computer.",
    steps: [
      { job: "get_ollama", label: "Get Ollama", link: OLLAMA_DOWNLOAD },
      { job: "start_ollama", label: "Start Ollama" },
      { job: "pull_ollama", label: "Download a model · 2.5 GB", model: MODEL },
    ],
  },
];

// The progress line of a running step.
export function progressText(label: string, event: JobEvent): string {
  const percent = typeof event.percent === "number" ? ` ${event.percent}%` : "";
  return event.text ? `${label}${percent}: ${event.text}` : `${label}${percent}`;
}

interface Running {
  program: string;
  step: Step;
  id: number | null;
  line: string;
  // The lines it printed, the newest LINES of them.
  lines: string[];
  // The person pressed Stop.
  stopped: boolean;
  // Where it runs, and how the view that started it asks for the model list again.
  call: Call;
  location: Location;
  listAgain: () => void;
}

interface Outcome {
  text: string;
  ok: boolean;
  // What to do about a failure, and what the step printed.
  hint?: string;
  lines?: string[];
  // The account the step signed in, if any.
  account?: string;
}

const HELD = 64;
// How long after "Start Ollama" ended the model list is asked for again.
const LIST_AGAIN_MS = 2500;
const LINES = 40;

// curl's own failure line ("curl: (7) Failed to connect to …").
const CURL_FAILED = /^curl: \(\d+\)/;

// What to do after a step failed with `text`, having printed `lines`.
export function failureHint(job: string, text: string, lines: readonly string[]): string {
  if ([text, ...lines].some((l) => CURL_FAILED.test(l)))
    return "The download did not come through. Check that this computer is online and can reach the address in the command, then try again.";
  if (text === "Ollama is not running") return "Start Ollama first (Start Ollama, or run “ollama serve” in the Terminal), then download the model again.";
  if (/ is not installed yet$/.test(text)) return "Install the program first, with the step before Sign in.";
  if (text.startsWith("Ollama is not installed yet")) return "Get Ollama opens its download page; once it is installed, Start Ollama starts it.";
  if (text === "deadline has elapsed") return "It ran for 15 minutes without finishing and was stopped. Try again, or run it yourself in the Terminal.";
  if (text.startsWith("Ollama said")) return "Ollama refused the download: check that the model's name is right, and what Ollama's own log says.";
  if (job.startsWith("login_")) return "Try again; the sign-in finishes in the browser page it opens.";
  return "What it printed is below. Try again, or run the command yourself in the Terminal to see more.";
}

// Where a step runs and what it tells when it is done.
export interface StepPlace {
  call: Call;
  location: Location | null;
  listAgain: () => void;
}

export class SetupJobs {
  // The step in progress per program, and the last outcome per program.
  private running = new Map<string, Running>();
  private outcome = new Map<string, Outcome>();
  // A step whose command the card shows before it runs, per program.
  private confirming = new Map<string, { step: Step; command: string; place: StepPlace }>();
  private held: JobEvent[] = [];
  private listeners = new Set<() => void>();

  constructor() {
    window.vok?.on("vok:ext", (event) => {
      if (isRecord(event) && event.name === "reduzuv:job") this.onEvent(event.payload);
    });
  }

  // Calls `listener` after every change; answers how to stop.
  watch(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of this.listeners) listener();
  }

  // Whether a step of `program` runs or waits to be confirmed.
  busy(program: string): boolean {
    return this.running.has(program) || this.confirming.has(program);
  }

  // What a "reduzuv:job" event carries.
  onEvent(value: unknown): void {
    const event = jobEvent(value);
    if (!event) return;
    const running = [...this.running.values()].find((r) => r.id === event.id);
    if (!running) {
      this.held.push(event);
      if (this.held.length > HELD) this.held.shift();
      return;
    }
    this.apply(running, event);
  }

  private apply(running: Running, event: JobEvent): void {
    if (event.state === "running") {
      running.line = progressText(running.step.label, event);
      if (event.text) running.lines = [...running.lines, event.text].slice(-LINES);
    } else {
      this.running.delete(running.program);
      this.outcome.set(running.program, { ...this.ended(running, event), account: running.step.account });
      if (running.step.job === "start_ollama") setTimeout(running.listAgain, LIST_AGAIN_MS);
    }
    this.changed();
  }

  // The outcome a job's last event tells.
  private ended(running: Running, event: JobEvent): Outcome {
    const { label, job } = running.step;
    if (event.state === "done") return { text: `${label}: done.`, ok: true };
    // Stopped by the person: a sign-in says so in the runtime's words, any other step here.
    if (running.stopped && !job.startsWith("login_")) return { text: `${label}: stopped.`, ok: false };
    if (running.stopped) return { text: event.text || "It did not finish.", ok: false };
    const text = event.text || "It did not finish.";
    // A failed download is said as one, whatever the tools after it printed last.
    const said = running.lines.some((l) => CURL_FAILED.test(l)) ? "the download failed." : text;
    return { text: `${label} did not finish: ${said}`, ok: false, hint: failureHint(job, text, running.lines), lines: running.lines };
  }

  // A step pressed: an install shows what it runs first; any other step runs (a link is the
  // view's to open).
  async press(program: Program, step: Step, place: StepPlace): Promise<void> {
    if (!step.job.startsWith("install_")) return this.run(program, step, place);
    if (!place.location || this.busy(program.id)) return;
    this.outcome.delete(program.id);
    try {
      const plan = await projectCall(place.call, place.location, "reduzuv.plan", { job: step.job, model: step.model ?? "" });
      if (typeof plan.command !== "string") return this.run(program, step, place);
      this.confirming.set(program.id, { step, command: plan.command, place });
    } catch (e) {
      const text = errorText(e);
      this.outcome.set(program.id, { text: `${step.label} cannot start: ${text}`, ok: false, hint: failureHint(step.job, text, []) });
    }
    this.changed();
  }

  async run(program: Program, step: Step, place: StepPlace): Promise<void> {
    const location = place.location;
    if (!location || this.running.has(program.id)) return;
    this.confirming.delete(program.id);
    const running: Running = { program: program.id, step, id: null, line: `${step.label}…`, lines: [], stopped: false, call: place.call, location, listAgain: place.listAgain };
    this.running.set(program.id, running);
    this.outcome.delete(program.id);
    this.changed();
    try {
      if (step.account) await callRow(place.call, "model_account_reconnect", { account: step.account });
      const answer = await projectCall(place.call, location, "reduzuv.run", {
        job: step.job,
        model: step.model ?? "",
        account: step.account,
      });
      running.id = answer.id;
      const early = this.held.filter((e) => e.id === answer.id);
      this.held = this.held.filter((e) => e.id !== answer.id);
      for (const e of early) this.apply(running, e);
      this.changed();
    } catch (e) {
      this.running.delete(program.id);
      const text = errorText(e);
      this.outcome.set(program.id, { text, ok: false, hint: failureHint(step.job, text, []), account: step.account });
      this.changed();
    }
  }

  private async cancel(program: string): Promise<void> {
    const running = this.running.get(program);
    if (!running || running.id === null) return;
    running.stopped = true;
    try {
      await projectCall(running.call, running.location, "reduzuv.cancel_job", { id: running.id });
    } catch (e) {
      this.outcome.set(program, { text: errorText(e), ok: false });
      this.changed();
    }
  }

  // What `program`'s steps show under its buttons: the step running with Stop, what an install
  // runs before it runs, or the last outcome. With `account`, only what concerns that account's
  // sign-in; with null, only what concerns none.
  status(program: Program, account?: string | null): HTMLElement[] {
    const running = this.running.get(program.id);
    const outcome = this.outcome.get(program.id);
    const confirming = this.confirming.get(program.id);
    const concerns = (of: string | undefined) => account === undefined || (account ?? undefined) === of;
    const out: HTMLElement[] = [];
    if (running && concerns(running.step.account))
      out.push(
        h(
          "div",
          { class: "setup-progress", role: "status" },
          h("span", { class: "setup-progress-text" }, running.line),
          h("button", { class: "setup-cancel", type: "button", onclick: () => void this.cancel(program.id) }, "Stop")
        )
      );
    if (confirming && !account) out.push(this.confirmCard(program, confirming.step, confirming.command, confirming.place));
    if (outcome && concerns(outcome.account)) out.push(outcomeBox(outcome));
    return out;
  }

  // What an install runs, shown before it runs, with Run it and Cancel.
  private confirmCard(program: Program, step: Step, command: string, place: StepPlace): HTMLElement {
    return h(
      "div",
      { class: "setup-confirm", role: "group", "aria-label": `Before ${step.label} runs` },
      h("p", { class: "setup-confirm-lead" }, `${step.label} downloads the vendor's install script and runs it in a shell on the program's computer, with your account's rights. It runs:`),
      h("div", { class: "code-block" }, h("pre", { class: "setup-command" }, command), copyButton(() => command, "Copy the command")),
      h(
        "div",
        { class: "setup-confirm-actions" },
        h("button", { class: "setup-step setup-run", type: "button", onclick: () => void this.run(program, step, place) }, "Run it"),
        h(
          "button",
          {
            class: "setup-cancel",
            type: "button",
            onclick: () => {
              this.confirming.delete(program.id);
              this.changed();
            },
          },
          "Cancel"
        )
      )
    );
  }
}

function outcomeBox(outcome: Outcome): HTMLElement {
  if (outcome.ok) return h("p", { class: "setup-done", role: "status" }, outcome.text);
  return h(
    "div",
    { class: "setup-failed", role: "status" },
    h("p", { class: "setup-error" }, outcome.text),
    outcome.hint ? h("p", { class: "setup-hint" }, outcome.hint) : null,
    outcome.lines && outcome.lines.length > 0 ? h("details", { class: "setup-printed" }, h("summary", null, "What it printed"), h("pre", null, outcome.lines.join("\n"))) : null
  );
}

let shared: SetupJobs | null = null;

// The page's one runner.
export function setupJobs(): SetupJobs {
  return (shared ??= new SetupJobs());
}
