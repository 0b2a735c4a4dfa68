// The fake runtime's dictation: uploads counted chunk by chunk in order, a preview of the
// first words once a second of audio is in, and the final text once a recording is whole.
// The words are always the sentence the browser test speaks (`SENTENCE`), or none for a
// recording of silence: the fake hears nothing else; it proves the page's side of the exchange
// (order, sizes, the final call), and keeps each finished recording (`finished`, signed 16-bit
// samples) for the test to listen to.
export const SENTENCE = "i would like to order a large pizza";

// Whether no sample of a recording (signed 16-bit) is louder than a whisper.
function silent(bytes) {
  const samples = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length >> 1);
  return samples.every((v) => Math.abs(v) < 300);
}

export class FakeDictation {
  constructor() {
    this.uploads = new Map();
    this.finished = [];
    this.next = 0;
  }

  call(method, p) {
    // As the runtime: every dictation call names the computer that records it ("" for this one).
    if (method.startsWith("dictation_") && typeof p?.place !== "string") throw new Error("dictation needs its chosen computer");
    switch (method) {
      case "dictation_status":
        return { status: "ready", runtime: "fake-runtime" };
      case "dictation_begin": {
        const id = `00000000-0000-4000-8000-${String(++this.next).padStart(12, "0")}`;
        this.uploads.set(id, { next: 0, bytes: 0, chunks: [] });
        return { id, runtime: "fake-runtime", max_bytes: 15360000, chunk_bytes: 262144 };
      }
      case "dictation_chunk": {
        const u = this.uploads.get(p.id);
        if (!u) throw new Error("dictation expired");
        if (p.index !== u.next) throw new Error("dictation chunks must arrive in order");
        const data = Buffer.from(String(p.data ?? ""), "base64");
        const size = data.length;
        if (size === 0 || size > 262144) throw new Error("dictation chunk is empty or too large");
        u.chunks.push(data);
        u.bytes += size;
        u.next += 1;
        return { next: u.next };
      }
      case "dictation_preview": {
        const u = this.uploads.get(p.id);
        if (!u) throw new Error("dictation expired");
        return { text: u.bytes >= 32000 ? SENTENCE.split(" ").slice(0, 3).join(" ") : "" };
      }
      case "dictation_finish": {
        const u = this.uploads.get(p.id);
        if (!u) throw new Error("dictation expired");
        this.uploads.delete(p.id);
        if (u.bytes < 3200 || u.bytes % 2) throw new Error("the recording is empty or malformed");
        const recording = Buffer.concat(u.chunks);
        this.finished.push(recording);
        return { text: silent(recording) ? "" : SENTENCE };
      }
      case "dictation_cancel":
        return { cancelled: this.uploads.delete(p.id) };
      default:
        return undefined;
    }
  }
}
