// The map library's one worker: the network is cut off first (fetch, XMLHttpRequest and
// WebSocket fail with "Offline maps cannot request network resources"), then the library's
// worker module is loaded. Messages that arrive while it loads are held and handed to it in
// order once it listens.
export {};

const OFFLINE = "Offline maps cannot request network resources";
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

const held: MessageEvent[] = [];
const hold = (event: MessageEvent) => {
  event.stopImmediatePropagation();
  held.push(event);
};
self.addEventListener("message", hold);
await import("../vendor/maplibre/maplibre-gl-worker.mjs");
self.removeEventListener("message", hold);
for (const event of held) self.dispatchEvent(new MessageEvent("message", { data: event.data, ports: [...event.ports] }));
