// The disposable file worker of the framed file page: checks one file's bytes (file-preflight.ts)
// with the network cut off, answers {result} or {error} once, and is ended by the page after
// its answer.
import { preflight } from "./file-preflight.js";

const OFFLINE = "This file cannot request network resources";
const refuse = () => {
  throw new Error(OFFLINE);
};
Reflect.set(self, "fetch", () => Promise.reject(new Error(OFFLINE)));
Reflect.set(
  self,
  "XMLHttpRequest",
  class {
    constructor() {
      refuse();
    }
  }
);
Reflect.set(
  self,
  "WebSocket",
  class {
    constructor() {
      refuse();
    }
  }
);

self.onmessage = (event: MessageEvent) => {
  const { format, bytes } = event.data ?? {};
  try {
    self.postMessage({ result: preflight(format, bytes) });
  } catch (e) {
    self.postMessage({ error: ((e instanceof Error && e.message) || "This file could not be read").slice(0, 240) });
  }
};
