// Dictation in the message box: hold the microphone button (the pointer, or Space or Enter
// while it has the focus) and speak; let go and the words are put into the box. The button is
// hidden where the runtime offers no dictation ("dictation_status" says "unavailable"). What a
// press does, the recording and its words, is `dictation-recorder.ts`, loaded the first time
// the button is held, so the first load of the page carries only the button.
import { h, icon } from "./dom.js";
import type { Call, Recorder } from "./dictation-recorder.js";
import { callRow, type DictationFinishAnswer } from "./wire.js";

// What "dictation_preview" and "dictation_finish" answer: the text heard so far, or the whole.
export type DictationText = DictationFinishAnswer;

export class Dictation {
  readonly button: HTMLButtonElement;
  readonly line: HTMLElement;
  // The recorder, from the first press on; a load that failed is tried again at the next.
  private recorder: Promise<Recorder> | null = null;

  // `place`: the computer of the chat the box writes to ("" for this one), which records and
  // transcribes.
  constructor(
    private readonly call: Call,
    private readonly place: () => string,
    private readonly insert: (text: string) => void,
    private readonly fail: (error: unknown) => void
  ) {
    this.button = h(
      "button",
      { id: "dictate", class: "dictate", type: "button", "aria-label": "Hold to speak", title: "Hold to speak", hidden: true },
      icon("mic")
    );
    this.line = h("p", { id: "dictation-preview", class: "dictation-preview", "aria-live": "polite" });
    this.button.addEventListener("pointerdown", (e) => {
      e.preventDefault();
      this.button.setPointerCapture(e.pointerId);
      this.press();
    });
    this.button.addEventListener("pointerup", () => this.loaded((r) => r.letGo()));
    this.button.addEventListener("pointercancel", () => this.loaded((r) => r.abandon()));
    this.button.addEventListener("keydown", (e) => {
      if ((e.key === " " || e.key === "Enter") && !e.repeat) {
        e.preventDefault();
        this.press();
      } else if (e.key === "Escape") {
        e.preventDefault();
        this.loaded((r) => r.abandon());
      }
    });
    this.button.addEventListener("keyup", (e) => {
      if (e.key === " " || e.key === "Enter") {
        e.preventDefault();
        this.loaded((r) => r.letGo());
      }
    });
  }

  // Shows the button when the runtime offers dictation (asked once the page has said hello:
  // nothing is called before the page's feed is subscribed).
  async check(): Promise<void> {
    try {
      const state = await callRow(this.call, "dictation_status", { place: this.place() });
      this.button.hidden = state?.status === "unavailable";
    } catch {
      this.button.hidden = true;
    }
  }

  // A press loads the recorder the first time; the let-go that follows waits for it in turn.
  private press(): void {
    if (!this.recorder) {
      this.recorder = import("./dictation-recorder.js").then(
        ({ Recorder }) => new Recorder(this.call, this.place, this.button, this.line, this.insert)
      );
      this.recorder.catch((e: unknown) => {
        this.recorder = null;
        this.fail(e);
      });
    }
    this.loaded((r) => r.press());
  }

  // What the button does once its recorder is there; nothing before the first press.
  private loaded(act: (recorder: Recorder) => unknown): void {
    void this.recorder?.then(act, () => undefined);
  }
}
