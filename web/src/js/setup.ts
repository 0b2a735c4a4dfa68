// The setup view in the pane ("Set up"): the agent programs on this computer (Claude Code and
// Codex: install them, sign them in) and local models (start Ollama, download a model), one card
// per program with its steps. The steps run through the page's one runner of setup jobs
// (`setup-jobs.ts`), which the model menu shares: a step started there shows here too.
// "Get Ollama" opens Ollama's download page in the person's browser.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import type { Location } from "./extension.js";
import { PROGRAMS, setupJobs, type Program, type Step } from "./setup-jobs.js";

export { progressText, failureHint, PROGRAMS, MODEL, OLLAMA_DOWNLOAD, type JobEvent } from "./setup-jobs.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

export class SetupView {
  readonly element: HTMLElement;
  private location: Location | null = null;
  private readonly jobs = setupJobs();

  constructor(
    private readonly call: Call,
    private readonly openLink: (url: string) => void = () => undefined,
    // Asks for the model list again.
    private readonly listAgain: () => void = () => undefined
  ) {
    this.element = h("div", { id: "setup", class: "setup" });
    this.jobs.watch(() => this.draw());
  }

  open(location: Location | null): void {
    this.location = location;
    this.draw();
  }

  // A step pressed: a link opens; any other step goes to the runner.
  private press(program: Program, step: Step): void {
    if (step.link) this.openLink(step.link);
    else void this.jobs.press(program, step, { call: this.call, location: this.location, listAgain: this.listAgain });
  }

  private draw(): void {
    redrawKeepingFocus(this.element, () => {
      clear(this.element);
      if (!this.location) {
        this.element.append(h("p", { class: "pane-note" }, "Open a chat to set up the programs its project uses."));
        return;
      }
      for (const program of PROGRAMS) this.element.append(this.programRow(program));
    });
  }

  private programRow(program: Program): HTMLElement {
    const busy = this.jobs.busy(program.id);
    const buttons = program.steps.map((step) =>
      h(
        "button",
        {
          class: `setup-step${step.link ? " setup-link" : ""}`,
          type: "button",
          "data-job": step.job,
          title: step.link ? `Opens ${step.link} in your browser` : null,
          disabled: busy,
          onclick: () => this.press(program, step),
        },
        step.label
      )
    );
    return h(
      "section",
      { class: "setup-program", "data-program": program.id },
      h("h3", null, program.name),
      h("p", { class: "setup-line" }, program.line),
      h("div", { class: "setup-steps" }, ...buttons),
      ...this.jobs.status(program)
    );
  }
}
