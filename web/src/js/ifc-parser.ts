// The job control of the IFC worker (ifc-worker.ts): one worker per generation, one job at a
// time. The engine loads once per generation (15 s); each file is checked here first, then
// parsed (15 s) and accepted only when the worker proves it cleaned up ("clean", "fresh",
// "zeroed", one more instance than before). A refusal by a limit keeps the worker; any other
// failure, a time-out or a cancel of the running job resets: the generation goes up, the
// worker ends. Whenever a job settles, its file and module buffers are zero-filled. The engine's
// load is given the module of the job that leads the queue (transferred), and hands it back once
// loaded; while the engine loads, the leader is the one a reset fails (no job runs yet), so no
// later worker is ever given a module a load took away.
import { IFC_LIMITS, IFC_WASM_HASH, checkIfc } from "./ifc-checks.js";

type Job = {
  bytes: ArrayBuffer;
  wasm: ArrayBuffer;
  signal?: AbortSignal;
  resolve: (v: any) => void;
  reject: (e: Error) => void;
  waitTimer?: ReturnType<typeof setTimeout>;
};

export function createIfcParser(options: { waitMs?: number; runMs?: number; workerUrl?: URL } = {}) {
  const waitMs = options.waitMs ?? 30_000;
  const runMs = options.runMs ?? 15_000;
  // The worker is served from the extension folder, with the policy that lets it compile the
  // engine's module (the page's own policy does not).
  const workerUrl = options.workerUrl ?? new URL("../ext/ifc-worker.js", import.meta.url);
  const queue: Job[] = [];
  let state: "empty" | "compiling" | "ready" | "busy" | "resetting" = "empty";
  let generation = 0;
  let worker: Worker | null = null;
  let instances = 0;
  let running: Job | null = null;
  // The job whose engine load is under way (it leads the queue until the engine is ready).
  let leading: Job | null = null;
  let sequence = 0;

  const zero = (job: Job) => {
    for (const b of [job.bytes, job.wasm]) if (b.byteLength) new Uint8Array(b).fill(0);
  };
  const settle = (job: Job, error: Error | null, value?: unknown) => {
    clearTimeout(job.waitTimer);
    zero(job);
    if (error) job.reject(error);
    else job.resolve(value);
  };
  const reset = (reason: string) => {
    state = "resetting";
    generation++;
    worker?.terminate();
    worker = null;
    instances = 0;
    const failed = running ?? leading;
    if (leading) {
      const at = queue.indexOf(leading);
      if (at >= 0) queue.splice(at, 1);
    }
    running = null;
    leading = null;
    if (failed) settle(failed, new Error(reason));
    state = "empty";
    queueMicrotask(next);
  };

  function next(): void {
    if (state === "empty" && queue.length) {
      const leader = queue[0]!;
      leading = leader;
      state = "compiling";
      const mine = ++generation;
      worker = new Worker(workerUrl, { type: "module" });
      const id = ++sequence;
      const timer = setTimeout(() => {
        if (generation === mine) reset("IFC support took too long to load");
      }, runMs);
      worker.onmessage = (event) => {
        const data = event.data ?? {};
        if (data.generation !== mine || generation !== mine) return;
        clearTimeout(timer);
        if (data.type !== "ready" || data.id !== id || data.hash !== IFC_WASM_HASH || !(data.wasm instanceof ArrayBuffer) ||
            data.wasm.byteLength > IFC_LIMITS.source)
          return reset("IFC support could not be loaded safely");
        // The leader's module comes back to it.
        leader.wasm = data.wasm;
        leading = null;
        state = "ready";
        next();
      };
      worker.onerror = (e) => {
        e.preventDefault?.();
        if (generation === mine) reset("This file could not be read");
      };
      try {
        worker.postMessage({ type: "init", generation: mine, id, wasm: leader.wasm }, [leader.wasm]);
      } catch {
        clearTimeout(timer);
        reset("IFC support could not be loaded safely");
      }
      return;
    }
    if (state !== "ready" || running || !queue.length || !worker) return;
    const job = queue.shift()!;
    clearTimeout(job.waitTimer);
    running = job;
    state = "busy";
    const mine = generation;
    const id = ++sequence;
    const timer = setTimeout(() => {
      if (generation === mine && running === job) reset("This file took too long to read");
    }, runMs);
    const onAbort = () => {
      if (generation === mine && running === job) reset("Opening cancelled");
    };
    job.signal?.addEventListener("abort", onAbort, { once: true });
    worker.onmessage = (event) => {
      const data = event.data ?? {};
      if (data.generation !== mine || generation !== mine || running !== job) return;
      clearTimeout(timer);
      job.signal?.removeEventListener("abort", onAbort);
      if (data.type !== "complete" || data.id !== id || !data.clean || !data.fresh || !data.zeroed ||
          data.instanceCount !== instances + 1 || (data.kind !== "ok" && data.kind !== "refused"))
        return reset(String(data.error || "This file could not be read safely").slice(0, 240));
      instances = data.instanceCount;
      running = null;
      state = "ready";
      if (data.kind === "refused") settle(job, new Error(String(data.error).slice(0, 240)));
      else settle(job, null, data.result);
      queueMicrotask(next);
    };
    try {
      worker.postMessage({ type: "parse", generation: mine, id, bytes: job.bytes, wasm: job.wasm }, [job.bytes, job.wasm]);
    } catch {
      clearTimeout(timer);
      job.signal?.removeEventListener("abort", onAbort);
      reset("This file could not be read");
    }
  }

  return {
    parse(bytes: ArrayBuffer, wasm: ArrayBuffer, signal?: AbortSignal): Promise<any> {
      if (signal?.aborted) return Promise.reject(new Error("Opening cancelled"));
      try {
        checkIfc(bytes);
      } catch (e) {
        return Promise.reject(e);
      }
      if (!(wasm instanceof ArrayBuffer) || wasm.byteLength > IFC_LIMITS.source) return Promise.reject(new Error("Invalid IFC support size"));
      if (queue.length + (running ? 1 : 0) >= 4) return Promise.reject(new Error("Close another IFC model before opening this one"));
      const queued = queue.reduce((n, j) => n + j.bytes.byteLength + j.wasm.byteLength, 0);
      if (queued + bytes.byteLength + wasm.byteLength > 16 * 1048576) return Promise.reject(new Error("IFC opening exceeds its memory limit"));
      return new Promise((resolve, reject) => {
        const job: Job = { bytes, wasm, signal, resolve, reject };
        job.waitTimer = setTimeout(() => {
          const at = queue.indexOf(job);
          if (at < 0) return;
          if (job === leading) return reset("This model waited too long to open");
          queue.splice(at, 1);
          settle(job, new Error("This model waited too long to open"));
        }, waitMs);
        signal?.addEventListener("abort", () => {
          const at = queue.indexOf(job);
          if (at < 0) return;
          if (job === leading) return reset("Opening cancelled");
          queue.splice(at, 1);
          settle(job, new Error("Opening cancelled"));
        });
        queue.push(job);
        next();
      });
    },
    dispose: () => reset("Opening cancelled"),
  };
}

let shared: ReturnType<typeof createIfcParser> | null = null;

// Parses through the page's one IFC parser.
export function parseIfc(bytes: ArrayBuffer, wasm: ArrayBuffer, signal?: AbortSignal): Promise<any> {
  shared ??= createIfcParser();
  return shared.parse(bytes, wasm, signal);
}
