// What the client page says to the runtime's client routes ("/client/v1/…"), without the page:
// the answers and their errors, the numbered changes with the digest of their input, and the
// reading of the device's event stream.
//
// A change is a `MutationRequest`: the device's epoch, its next counter (a text of digits),
// the operation, its target, the input and the hexadecimal SHA-256 of the input as compact JSON
// in the order its members were written. The digest is computed here rather than with the
// browser's crypto, which a page reached over plain http on the local network does not have.

export interface ClientFailure {
  status: number;
  code: string;
  display: string;
}

export class ClientError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(failure: ClientFailure) {
    super(failure.display);
    this.status = failure.status;
    this.code = failure.code;
  }
}

export interface Hello {
  protocol: { major: number; minor: number };
  capabilities: string[];
  mutationEpoch: string;
  nextMutationCounter: string;
}

export interface Paired {
  deviceId: string;
  credential: string;
  expiresAt: string;
  mutationEpoch: string;
  nextMutationCounter: string;
}

export interface Receipt {
  resourceId?: string;
  id: string;
  status: string;
  acceptedAt: string;
  display: string;
}

export interface MutationRequest {
  epoch: string;
  counter: string;
  operation: string;
  target: string;
  inputDigest: string;
  input: unknown;
}

export interface TerminalEvent {
  handle: string;
  generation: string;
  cursor: string | null;
  data: string | null;
  gap: boolean;
  ended: boolean;
}

export interface Envelope {
  id: string;
  sequence: string;
  type: string;
  affects: string[];
  terminal?: TerminalEvent;
}

// SHA-256 (FIPS 180-4) of a text's UTF-8 bytes, in lower-case hexadecimal.
const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

export function sha256Hex(text: string): string {
  const data = new TextEncoder().encode(text);
  const length = data.length;
  const blocks = Math.ceil((length + 9) / 64);
  const bytes = new Uint8Array(blocks * 64);
  bytes.set(data);
  bytes[length] = 0x80;
  const view = new DataView(bytes.buffer);
  view.setUint32(bytes.length - 8, Math.floor(length / 0x20000000));
  view.setUint32(bytes.length - 4, (length * 8) >>> 0);
  const hash = new Uint32Array([
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ]);
  const w = new Uint32Array(64);
  const rotr = (x: number, n: number): number => (x >>> n) | (x << (32 - n));
  for (let block = 0; block < blocks; block++) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(block * 64 + i * 4);
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
    }
    let [a, b, c, d, e, f, g, hh] = hash;
    for (let i = 0; i < 64; i++) {
      const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) >>> 0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
      hh = g;
      g = f;
      f = e;
      e = (d + t1) >>> 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) >>> 0;
    }
    const next = [a, b, c, d, e, f, g, hh];
    for (let i = 0; i < 8; i++) hash[i] = (hash[i] + next[i]) >>> 0;
  }
  return Array.from(hash, (x) => x.toString(16).padStart(8, "0")).join("");
}

// The change numbered `counter` of this device, its digest over the input as written.
export function mutation(epoch: string, counter: string, operation: string, target: string, input: unknown): MutationRequest {
  return { epoch, counter, operation, target, inputDigest: sha256Hex(JSON.stringify(input)), input };
}

// The counter after `counter` (texts of decimal digits, beyond the range of a double).
export function nextCounter(counter: string): string {
  return (BigInt(counter) + 1n).toString();
}

// Splits a server-sent event stream into its events: each blank-line-ended block's "data"
// lines, joined; comments (": ready", ": ping") are handed on as such.
export class EventReader {
  private buffer = "";
  constructor(private readonly onData: (data: string) => void, private readonly onComment: (text: string) => void = () => {}) {}

  push(chunk: string): void {
    this.buffer += chunk;
    for (;;) {
      const end = this.buffer.indexOf("\n\n");
      if (end < 0) return;
      const block = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      const data: string[] = [];
      for (const line of block.split("\n")) {
        if (line.startsWith(":")) this.onComment(line.slice(1).trim());
        else if (line.startsWith("data:")) data.push(line.slice(line.startsWith("data: ") ? 6 : 5));
      }
      if (data.length) this.onData(data.join("\n"));
    }
  }
}

// The device's calls of its runtime, with its credential.
export class ClientApi {
  constructor(private readonly base: string, private credential: string | null) {}

  setCredential(credential: string | null): void {
    this.credential = credential;
  }

  headers(json: boolean): Record<string, string> {
    const out: Record<string, string> = {};
    if (this.credential) out.authorization = `Bearer ${this.credential}`;
    if (json) out["content-type"] = "application/json";
    return out;
  }

  async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const init: RequestInit = { method, headers: this.headers(body !== undefined), cache: "no-store" };
    if (body !== undefined) init.body = JSON.stringify(body);
    let answer: Response;
    try {
      answer = await fetch(this.base + path, init);
    } catch {
      throw new ClientError({ status: 0, code: "offline", display: "The computer does not answer. Check the connection and try again." });
    }
    const text = await answer.text();
    if (!answer.ok) {
      let failure: Partial<ClientFailure> = {};
      try {
        failure = JSON.parse(text) as Partial<ClientFailure>;
      } catch {
        failure = {};
      }
      throw new ClientError({
        status: answer.status,
        code: typeof failure.code === "string" ? failure.code : String(answer.status),
        display: typeof failure.display === "string" ? failure.display : text || `The computer answered ${answer.status}.`,
      });
    }
    return (text ? JSON.parse(text) : null) as T;
  }

  get<T>(path: string): Promise<T> {
    return this.request<T>("GET", path);
  }

  post<T>(path: string, body: unknown): Promise<T> {
    return this.request<T>("POST", path, body);
  }

  // A host method through "/rpc" (the notifications' methods are the ones a device reaches).
  async rpc<T>(method: string, params: unknown): Promise<T> {
    const answer = await this.post<{ ok: boolean; result?: T; error?: string }>("/rpc", { method, params });
    if (!answer.ok) throw new ClientError({ status: 200, code: "rpc", display: answer.error ?? "The computer refused." });
    return answer.result as T;
  }
}
