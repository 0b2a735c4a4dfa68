// The dictation recorder's tap on the microphone (`dictation-recorder.ts` loads it into its
// audio context by this file's path). It runs on the audio thread, so a busy page loses no
// sound: each block of input becomes signed 16-bit samples (in the machine's order, little-endian
// wherever the page runs, as the runtime reads them), gathered and posted to the page in
// order; "drain" posts what is gathered and then "drained", after which the tap sends nothing.

// The audio worklet scope's names, which the page's DOM types do not declare.
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, processor: new () => AudioWorkletProcessor): void;

const BATCH = 2048; // samples per message: 128 ms at 16 kHz

class DictationTap extends AudioWorkletProcessor {
  private batch = new Int16Array(BATCH);
  private filled = 0;
  private drained = false;

  constructor() {
    super();
    this.port.onmessage = (e) => {
      if (e.data !== "drain" || this.drained) return;
      this.post();
      this.drained = true;
      this.port.postMessage("drained");
    };
  }

  private post(): void {
    if (this.filled === 0) return;
    const samples = this.batch.slice(0, this.filled);
    this.port.postMessage(samples, [samples.buffer]);
    this.filled = 0;
  }

  process(inputs: Float32Array[][]): boolean {
    const floats = inputs[0]?.[0];
    if (this.drained || !floats) return !this.drained;
    for (let i = 0; i < floats.length; i++) {
      const s = Math.max(-1, Math.min(1, floats[i]));
      this.batch[this.filled++] = s < 0 ? s * 0x8000 : s * 0x7fff;
      if (this.filled === BATCH) this.post();
    }
    return true;
  }
}

registerProcessor("vok-dictation-tap", DictationTap);
