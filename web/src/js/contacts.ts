// The one-time move of agents kept per folder, an older form of this page's storage, into the
// pins of each runtime: every "vok-desktop-kept:{runtime}:{project}" key (a JSON list of agent
// names) is read once at load, its names not pinned yet appended as [project, name] pairs to
// the runtime's pins ("vok.pins.{runtime}", a JSON list of those pairs), in their order, and
// the old key removed. Pins that are not such pairs are dropped; a value that cannot be read
// counts as an empty list; a key whose pins cannot be written stays for a later load.

const KEPT_PREFIX = "vok-desktop-kept:";

// The storage key of a runtime's pins.
function pinsKey(runtime: string): string {
  return `vok.pins.${runtime}`;
}

export type Pin = [project: string, name: string];

function readList(text: string | null): unknown[] {
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

function isPin(value: unknown): value is Pin {
  return Array.isArray(value) && value.length === 2 && typeof value[0] === "string" && typeof value[1] === "string";
}

// A runtime's pins as stored, only the [project, name] pairs. This page's own runtime is
// "local", as the kept agents of an older page name it.
export function readPins(runtime: string, storage: Storage = localStorage): Pin[] {
  return readList(storage.getItem(pinsKey(runtime))).filter(isPin);
}

// Whether a runtime has any pin.
export function hasPins(runtime: string, storage: Storage = localStorage): boolean {
  return readPins(runtime, storage).length > 0;
}

export function moveKeptAgents(storage: Storage = localStorage): void {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null && key.startsWith(KEPT_PREFIX)) keys.push(key);
  }
  for (const key of keys) {
    const rest = key.slice(KEPT_PREFIX.length);
    const at = rest.lastIndexOf(":");
    const runtime = at < 0 ? "" : rest.slice(0, at);
    const project = at < 0 ? rest : rest.slice(at + 1);
    const pins = readPins(runtime, storage);
    for (const name of readList(storage.getItem(key))) {
      if (typeof name !== "string") continue;
      if (!pins.some(([p, n]) => p === project && n === name)) pins.push([project, name]);
    }
    try {
      storage.setItem(pinsKey(runtime), JSON.stringify(pins));
    } catch {
      continue; // kept for a later load
    }
    storage.removeItem(key);
  }
}
