// The job control of the model worker (model-worker.ts): one worker, reused while it behaves,
// one job at a time in order, at most 4 jobs and 128 MiB queued, 30 s in the queue and 15 s
// to read. A wrong answer, an error, a time-out or a cancel of the running job ends the
// worker; the next job makes a new one.
import type { MeshData } from "./model-worker.js";

export type ParsedModel = { meshes: MeshData[]; checks: unknown; units: "mm" | null };

type Job = {
  format: string;
  bytes: ArrayBuffer;
  signal?: AbortSignal;
  resolve: (m: ParsedModel) => void;
  reject: (e: Error) => void;
  queuedAt: number;
  waitTimer?: ReturnType<typeof setTimeout>;
};

export type ParserOptions = { waitMs?: number; runMs?: number; workerUrl?: URL };

export function createModelParser(options: ParserOptions = {}) {
  const waitMs = options.waitMs ?? 30_000;
  const runMs = options.runMs ?? 15_000;
  const workerUrl = options.workerUrl ?? new URL("./model-worker.js", import.meta.url);
  const queue: Job[] = [];
  let running: Job | null = null;
  let worker: Worker | null = null;
  let sequence = 0;

  const end = () => {
    worker?.terminate();
    worker = null;
  };
  const bytesQueued = () => queue.reduce((n, j) => n + j.bytes.byteLength, 0) + (running?.bytes.byteLength ?? 0);

  const next = () => {
    if (running || queue.length === 0) return;
    const job = queue.shift()!;
    clearTimeout(job.waitTimer);
    running = job;
    const id = ++sequence;
    if (!worker) worker = new Worker(workerUrl, { type: "module" });
    const active = worker;
    let done = false;
    const settle = (error: Error | null, model?: ParsedModel, keep = false) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      job.signal?.removeEventListener("abort", onAbort);
      active.onmessage = null;
      active.onerror = null;
      if (!keep) end();
      running = null;
      if (error) job.reject(error);
      else job.resolve(model!);
      queueMicrotask(next);
    };
    const timer = setTimeout(() => settle(new Error("This file took too long to read")), runMs);
    const onAbort = () => settle(new Error("Opening cancelled"));
    job.signal?.addEventListener("abort", onAbort);
    active.onmessage = (event: MessageEvent) => {
      const data = event.data ?? {};
      if (data.id !== id) return settle(new Error("The model response does not match this file"));
      if (data.error || !Array.isArray(data.result?.meshes))
        return settle(new Error(String(data.error || "This file could not be read").slice(0, 240)));
      settle(null, data.result as ParsedModel, true);
    };
    active.onerror = (e) => {
      e.preventDefault?.();
      settle(new Error("This file could not be read"));
    };
    active.postMessage({ id, format: job.format, bytes: job.bytes }, [job.bytes]);
  };

  return {
    parse(format: string, bytes: ArrayBuffer, signal?: AbortSignal): Promise<ParsedModel> {
      if (format !== "stl" && format !== "glb") return Promise.reject(new Error("This file format is not supported"));
      if (signal?.aborted) return Promise.reject(new Error("Opening cancelled"));
      if (!(bytes instanceof ArrayBuffer) || bytes.byteLength === 0 || bytes.byteLength > 64 * 1048576)
        return Promise.reject(new Error("This model exceeds its size limit"));
      if (queue.length + (running ? 1 : 0) >= 4 || bytesQueued() + bytes.byteLength > 128 * 1048576)
        return Promise.reject(new Error("Close another model before opening this one"));
      return new Promise((resolve, reject) => {
        const job: Job = { format, bytes, signal, resolve, reject, queuedAt: Date.now() };
        job.waitTimer = setTimeout(() => {
          const at = queue.indexOf(job);
          if (at >= 0) {
            queue.splice(at, 1);
            reject(new Error("This model waited too long to open"));
          }
        }, waitMs);
        signal?.addEventListener("abort", () => {
          const at = queue.indexOf(job);
          if (at >= 0) {
            queue.splice(at, 1);
            clearTimeout(job.waitTimer);
            reject(new Error("Opening cancelled"));
          }
        });
        queue.push(job);
        next();
      });
    },
    dispose: end,
  };
}

let shared: ReturnType<typeof createModelParser> | null = null;

// Parses through the page's one model parser; the byte buffer is transferred to the worker.
export function parseModel(format: string, bytes: ArrayBuffer, signal?: AbortSignal): Promise<ParsedModel> {
  shared ??= createModelParser();
  return shared.parse(format, bytes, signal);
}
