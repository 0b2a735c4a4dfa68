// What the dictation button does once it is first held (`dictation.ts` loads this module then):
// the recording from the press to the final text. While the person speaks the recording goes
// up in numbered chunks ("dictation_begin", then "dictation_chunk" in order, one at a time) and
// a preview of the words so far shows above the box ("dictation_preview", about once a
// second); letting go sends the rest and asks for the final text ("dictation_finish"); Escape
// while holding cancels ("dictation_cancel"). The microphone is read at 16 kHz, mono, as
// signed 16-bit samples, which is what the runtime transcribes.
import { callRow, type DictationBeginAnswer } from "./wire.js";

export type Call = (method: string, params?: unknown) => Promise<unknown>;

// What "dictation_begin" answers: the recording's id, its computer and the most it takes in all
// and in one chunk (the host's record).
export type DictationBegun = DictationBeginAnswer;

const CHUNK_EVERY_MS = 250;
const PREVIEW_EVERY_MS = 1000;
// How long a note about a failed or empty recording stays above the box (the next press
// clears it sooner).
const NOTE_SHOWN_MS = 8000;

export const NOTHING_HEARD = "Nothing was heard. Hold the button while you speak, then let go.";

// What a failure of the recording means to the person: the microphone's refusals in plain
// words with what to do, anything else as its own message.
export function failureWords(e: unknown): string {
  const name = e instanceof DOMException || e instanceof Error ? e.name : "";
  switch (name) {
    case "NotFoundError":
    case "OverconstrainedError":
      return "No microphone was found. Connect one or turn it on in your computer's sound settings, then hold the button again.";
    case "NotAllowedError":
    case "SecurityError":
      return "The microphone is blocked for this page. Allow it in the browser's site settings, then hold the button again.";
    case "NotReadableError":
    case "AbortError":
      return "The microphone could not be opened. Close any other app that uses it, then hold the button again.";
    default:
      return `Dictation failed: ${e instanceof Error ? e.message : String(e)}`;
  }
}

function base64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// One recording, from the press to the final text.
class Recording {
  private pending: Uint8Array[] = [];
  private pendingBytes = 0;
  private next = 0;
  private sending: Promise<void> = Promise.resolve();
  private previewing = false;
  private timers: number[] = [];
  private stream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private tap: AudioWorkletNode | null = null;
  private drained: Promise<void> = Promise.resolve();
  stopped = false;

  constructor(
    private readonly call: Call,
    private readonly begun: DictationBegun,
    private readonly place: string,
    private readonly show: (text: string) => void
  ) {}

  async start(): Promise<void> {
    this.context = new AudioContext({ sampleRate: 16000 });
    // The samples are taken on the audio thread (dictation-worklet.ts) and posted here, so a
    // page too busy to run for a while gets them late, never loses them. The tap is ready
    // before the microphone opens, so that nothing said at once is missed.
    try {
      await this.context.audioWorklet.addModule(new URL("./dictation-worklet.js", import.meta.url));
    } catch (e) {
      if (this.stopped) return; // cancelled meanwhile: the context is closed
      throw e;
    }
    if (this.stopped) return;
    const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
    if (this.stopped) {
      stream.getTracks().forEach((t) => t.stop()); // cancelled while it opened
      return;
    }
    this.stream = stream;
    const source = this.context.createMediaStreamSource(this.stream);
    const tap = new AudioWorkletNode(this.context, "vok-dictation-tap", { numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1, channelCountMode: "explicit" });
    const silent = this.context.createGain();
    silent.gain.value = 0;
    this.drained = new Promise((done) => {
      tap.port.onmessage = (e) => {
        if (e.data === "drained") return done();
        const samples = e.data as Int16Array;
        this.pending.push(new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength));
        this.pendingBytes += samples.byteLength;
      };
    });
    this.tap = tap;
    source.connect(tap);
    tap.connect(silent);
    silent.connect(this.context.destination);
    this.timers.push(window.setInterval(() => void this.flush(), CHUNK_EVERY_MS));
    this.timers.push(window.setInterval(() => void this.preview(), PREVIEW_EVERY_MS));
  }

  // Sends what was recorded so far, in chunks of at most the runtime's size, in order.
  private flush(): Promise<void> {
    this.sending = this.sending.then(async () => {
      while (this.pendingBytes > 0) {
        const size = Math.min(this.pendingBytes, this.begun.chunk_bytes);
        const chunk = new Uint8Array(size);
        let filled = 0;
        while (filled < size) {
          const head = this.pending[0];
          const take = Math.min(head.length, size - filled);
          chunk.set(head.subarray(0, take), filled);
          filled += take;
          if (take === head.length) this.pending.shift();
          else this.pending[0] = head.subarray(take);
        }
        this.pendingBytes -= size;
        await callRow(this.call, "dictation_chunk", { id: this.begun.id, index: this.next, data: base64(chunk), place: this.place });
        this.next += 1;
      }
    });
    return this.sending;
  }

  private async preview(): Promise<void> {
    if (this.previewing || this.stopped) return;
    this.previewing = true;
    try {
      const answer = await callRow(this.call, "dictation_preview", { id: this.begun.id, place: this.place });
      if (!this.stopped && answer?.text) this.show(answer.text);
    } catch {
      // A preview that fails changes nothing; the final text is what counts.
    } finally {
      this.previewing = false;
    }
  }

  private release(): void {
    this.stopped = true;
    for (const t of this.timers) window.clearInterval(t);
    this.stream?.getTracks().forEach((t) => t.stop());
    void this.context?.close();
  }

  // Takes what the tap still holds, stops the microphone, sends the rest and answers the final
  // text.
  async finish(): Promise<string> {
    if (this.tap && !this.stopped && this.context?.state === "running") {
      this.tap.port.postMessage("drain");
      await this.drained;
    }
    this.release();
    await this.flush();
    const answer = await callRow(this.call, "dictation_finish", { id: this.begun.id, place: this.place });
    return answer?.text ?? "";
  }

  async cancel(): Promise<void> {
    this.release();
    await callRow(this.call, "dictation_cancel", { id: this.begun.id, place: this.place });
  }
}

// Holding and letting go of the button: the line above the box says what happens, the final
// text goes into the box; a recording that failed or heard nothing leaves a note there for a
// while.
export class Recorder {
  private recording: Recording | null = null;
  private starting: Promise<void> | null = null;
  private noteTimer = 0;

  // `place`: the computer of the chat the box writes to ("" for this one), where each recording
  // is made.
  constructor(
    private readonly call: Call,
    private readonly place: () => string,
    private readonly button: HTMLButtonElement,
    private readonly line: HTMLElement,
    private readonly insert: (text: string) => void
  ) {}

  private say(text: string): void {
    window.clearTimeout(this.noteTimer);
    this.line.classList.remove("dictation-note");
    this.line.textContent = text;
  }

  // A note that goes away by itself.
  private note(text: string): void {
    this.say(text);
    this.line.classList.add("dictation-note");
    this.noteTimer = window.setTimeout(() => this.say(""), NOTE_SHOWN_MS);
  }

  press(): void {
    if (this.recording || this.starting) return;
    this.button.classList.add("listening");
    this.say("Listening…");
    this.starting = (async () => {
      try {
        const place = this.place();
        const begun = await callRow(this.call, "dictation_begin", { place });
        const recording = new Recording(this.call, begun, place, (text) => this.say(text));
        this.recording = recording;
        await recording.start();
        const state = await callRow(this.call, "dictation_status", { place });
        if (state?.status === "downloading" && !recording.stopped) this.say("Downloading speech model");
      } catch (e) {
        await this.abandon();
        this.note(failureWords(e));
      }
    })();
  }

  async letGo(): Promise<void> {
    if (!this.starting) return;
    await this.starting;
    const recording = this.recording;
    this.starting = null;
    this.recording = null;
    this.button.classList.remove("listening");
    if (!recording) return;
    this.say("Writing it down…");
    try {
      const text = await recording.finish();
      if (text.trim()) {
        this.insert(text);
        this.say("");
      } else {
        this.note(NOTHING_HEARD);
      }
    } catch (e) {
      this.note(failureWords(e));
    }
  }

  async abandon(): Promise<void> {
    const recording = this.recording;
    this.recording = null;
    this.starting = null;
    this.button.classList.remove("listening");
    this.say("");
    if (recording) await recording.cancel().catch(() => undefined);
  }
}
