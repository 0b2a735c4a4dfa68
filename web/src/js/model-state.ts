// The model the program remembers for its next start, kept beside the chat's own model. The
// program keeps the choice through its window handlers: "reduzuv.state" (a project handler,
// read at the chat's location) answers {"model"}, "reduzuv.use_model" {"spec"} remembers a
// model and "reduzuv.use_project" {"name"} the project. A served program without them keeps
// no choice, and the page then only switches the chat's model.
//
// Choosing a model switches the chat first ("model"), then remembers it. When the switch
// fails nothing changed and the person reads "Could not use {model}. {error}"; when only the
// remembering fails the chat keeps the new model and the person reads "Model changed. Could
// not save it for next launch.", with a way to save it again. A model the shown chat's summary
// changes to (a typed /model, another window) is remembered too, and so is the project's name
// when it changes. When the shown runtime changes, everything is read again from it.
import { errorText, projectCall, windowCall, type Location } from "./extension.js";
import { specOfSummary } from "./model-picker.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

export const SAVE_FAILED = "Model changed. Could not save it for next launch.";

// What the person is told about the choice; `retry` saves `spec` again.
export interface ChoiceNotice {
  text: string;
  retry?: string;
}

export interface ChoiceSummary {
  model?: string | null;
  project?: { name?: string } | null;
  session?: { id?: string } | null;
  location?: unknown;
}

export class ModelChoice {
  // The remembered model: undefined until read, null when none is; `kept` is false where the
  // program keeps no choice.
  remembered: string | null | undefined = undefined;
  kept = true;
  private runtime: string | null = null;
  private project: string | null = null;
  // The shown chat and its model as its last summary named it.
  private shown: { session: string; spec: string | null } | null = null;
  private reading: Promise<void> | null = null;
  // Counts the runtimes followed, so a read of an earlier one changes nothing.
  private generation = 0;
  // The model being chosen in the menu: its summary is not a change made elsewhere.
  private choosing: string | null = null;

  constructor(
    private readonly call: Call,
    private readonly notice: (notice: ChoiceNotice | null) => void
  ) {}

  // Makes `spec` the chat's model through `apply` ("model"), then remembers it. `title` names
  // the model in the failure.
  async choose(spec: string, title: string, apply: (spec: string) => Promise<void>): Promise<void> {
    this.notice(null);
    this.choosing = spec;
    try {
      try {
        await apply(spec);
      } catch (e) {
        this.notice({ text: `Could not use ${title}. ${errorText(e)}` });
        return;
      }
      await this.remember(spec);
    } finally {
      if (this.choosing === spec) this.choosing = null;
    }
  }

  // Saves `spec` for the next start; a failure says so and offers to save again.
  async remember(spec: string): Promise<void> {
    if (this.reading) await this.reading;
    if (!this.kept) return;
    try {
      const answer = await windowCall(this.call, "reduzuv.use_model", { spec });
      this.remembered = typeof answer?.model === "string" ? answer.model : spec;
      this.notice(null);
    } catch (e) {
      if (errorText(e).startsWith("no handler named")) {
        this.kept = false;
        return;
      }
      this.notice({ text: SAVE_FAILED, retry: spec });
    }
  }

  // A summary of the shown chat arrived.
  follow(summary: ChoiceSummary | null): void {
    if (!summary) return;
    const location = summary.location && typeof summary.location === "object" ? (summary.location as Location) : null;
    const runtime = location?.runtime ?? "";
    if (runtime !== this.runtime) {
      // Another runtime: what was read from the last one does not hold there.
      this.runtime = runtime;
      this.remembered = undefined;
      this.kept = true;
      this.project = null;
      this.shown = null;
      const generation = ++this.generation;
      const reading = location ? this.read(location, generation) : null;
      this.reading = reading?.finally(() => {
        if (this.generation === generation) this.reading = null;
      }) ?? null;
    }
    const name = summary.project?.name?.trim() ?? "";
    if (name !== "" && this.project !== null && name !== this.project) void this.rememberProject(name);
    if (name !== "") this.project = name;
    const session = summary.session?.id ?? "";
    const spec = specOfSummary(typeof summary.model === "string" ? summary.model : "");
    const before = this.shown;
    this.shown = { session, spec };
    // Only a change of the shown chat's model is adopted: the model a chat opens with may be
    // one the environment named for this run, which is not the person's choice.
    if (before && before.session === session && spec && spec !== before.spec && spec !== this.choosing) void this.adopt(spec);
  }

  private async adopt(spec: string): Promise<void> {
    if (this.reading) await this.reading;
    if (!this.kept || this.remembered === undefined || spec === this.remembered) return;
    await this.remember(spec);
  }

  private async rememberProject(name: string): Promise<void> {
    if (this.reading) await this.reading;
    if (!this.kept) return;
    try {
      await windowCall(this.call, "reduzuv.use_project", { name });
    } catch {
      // The project is remembered again at its next change; the chat is not affected.
    }
  }

  private async read(location: Location, generation: number): Promise<void> {
    try {
      const state = await projectCall(this.call, location, "reduzuv.state");
      if (generation === this.generation) this.remembered = typeof state?.model === "string" ? state.model : null;
    } catch (e) {
      if (generation !== this.generation) return;
      // A program without the handlers keeps no choice; after any other failure a model the
      // chat changes to is still saved.
      if (errorText(e).startsWith("no handler named")) this.kept = false;
      else this.remembered = null;
    }
  }
}
