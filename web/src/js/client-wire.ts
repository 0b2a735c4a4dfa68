// What the client page says to the runtime's client routes ("/client/v1/…"), without the page:
// the answers and their errors, the numbered changes with the digest of their input, and the
// reading of the device's event stream.
//
// A change is a `MutationRequest`: the device's epoch, its next counter (a text of digits),
// the operation, its target, the input and the hexadecimal SHA-256 of the input as compact JSON
// in the order its members were written. The digest is computed with the page's SHA-2 functions
// (noble-hashes) rather than with the browser's crypto, which a page reached over plain http on
// the local network does not have.
import { sha256 } from "../vendor/noble-hashes/sha2.mjs";
import { bytesToHex } from "../vendor/noble-hashes/utils.mjs";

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
export function sha256Hex(text: string): string {
  return bytesToHex(sha256(new TextEncoder().encode(text)));
}

// The change numbered `counter` of this device, its digest over the input as written.
export function mutation(epoch: string, counter: string, operation: string, target: string, input: unknown): MutationRequest {
  return { epoch, counter, operation, target, inputDigest: sha256Hex(JSON.stringify(input)), input };
}

// The counter after `counter` (texts of decimal digits, beyond the range of a double).
export function nextCounter(counter: string): string {
  return (BigInt(counter) + 1n).toString();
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
