// The IFC engine's linear memory, owned by the page: the engine's WebAssembly module is
// rewritten so that it imports its memory ("vok"."memory") instead of defining it, and the
// page makes that memory, zeroes it after every file and caps it at 8192 pages (512 MiB).
//
// The shipped engine declares a maximum of 65536 pages; the rewrite keeps its initial size and
// imports the memory with the page's maximum, so a file that needs more fails in the engine
// instead of growing the worker without bound.
const MAX_PAGES = 8192;
const HEADER = [0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00];

const fail = (message: string): never => {
  throw new Error(message);
};

function leb(bytes: Uint8Array, at: number, what: string): [number, number] {
  let value = 0;
  let shift = 0;
  for (let i = 0; i < 5; i++) {
    if (at + i >= bytes.length) fail(what);
    const b = bytes[at + i];
    value += (b & 0x7f) * 2 ** shift;
    shift += 7;
    if ((b & 0x80) === 0) {
      if (value > 0xffffffff) fail(what);
      return [value, at + i + 1];
    }
  }
  return fail(what);
}

function encode(value: number): number[] {
  const out: number[] = [];
  do {
    let b = value & 0x7f;
    value = Math.floor(value / 128);
    if (value !== 0) b |= 0x80;
    out.push(b);
  } while (value !== 0);
  return out;
}

function bytesOf(module: unknown): Uint8Array {
  if (module instanceof ArrayBuffer) return new Uint8Array(module);
  if (ArrayBuffer.isView(module)) return new Uint8Array(module.buffer, module.byteOffset, module.byteLength);
  return fail("Invalid IFC support size");
}

// The rewritten module: the import section gains the memory import, the memory section goes.
export function importedIfcMemory(module: unknown): { bytes: Uint8Array; initial: number; maximum: number } {
  const bytes = bytesOf(module);
  if (bytes.byteLength > 2 * 1048576) fail("Invalid IFC support size");
  if (bytes.byteLength < 8 || HEADER.some((b, i) => bytes[i] !== b)) fail("Invalid IFC support header");
  const sections: { id: number; start: number; body: number; end: number }[] = [];
  for (let at = 8; at < bytes.byteLength; ) {
    const id = bytes[at];
    const [length, body] = leb(bytes, at + 1, "Invalid IFC support section");
    const end = body + length;
    if (end > bytes.byteLength) fail("Invalid IFC support section");
    sections.push({ id, start: at, body, end });
    at = end;
  }
  const imports = sections.filter((s) => s.id === 2);
  const memories = sections.filter((s) => s.id === 5);
  if (imports.length > 1) fail("Invalid IFC support imports");
  if (imports.length !== 1 || memories.length !== 1) fail("Invalid IFC support memory ownership");
  const memory = memories[0];
  const [count, afterCount] = leb(bytes, memory.body, "Invalid IFC support memory");
  if (count !== 1 || bytes[afterCount] !== 1) fail("Invalid IFC support memory");
  const [initial, afterInitial] = leb(bytes, afterCount + 1, "Invalid IFC support memory bounds");
  const [maximum, afterMaximum] = leb(bytes, afterInitial, "Invalid IFC support memory bounds");
  if (initial < 1 || initial > MAX_PAGES || maximum < initial || afterMaximum !== memory.end)
    fail("Invalid IFC support memory bounds");
  const importSection = imports[0];
  const [entries, afterEntries] = leb(bytes, importSection.body, "Invalid IFC support imports");
  const name = (text: string) => [...encode(text.length), ...new TextEncoder().encode(text)];
  const added = [...name("vok"), ...name("memory"), 2, 1, ...encode(initial), ...encode(MAX_PAGES)];
  const body = [...encode(entries + 1), ...bytes.subarray(afterEntries, importSection.end), ...added];
  const out: number[] = [...HEADER];
  for (const s of sections) {
    if (s.id === 5) continue;
    if (s.id === 2) out.push(2, ...encode(body.length), ...body);
    else for (let i = s.start; i < s.end; i++) out.push(bytes[i]);
  }
  return { bytes: new Uint8Array(out), initial, maximum: MAX_PAGES };
}

// The compiled rewritten module and a fresh memory for it.
export async function prepareIfcMemory(module: unknown): Promise<{ module: WebAssembly.Module; memory: WebAssembly.Memory }> {
  const { bytes, initial } = importedIfcMemory(module);
  const compiled = await WebAssembly.compile(bytes as BufferSource);
  const memoryImports = WebAssembly.Module.imports(compiled).filter((i) => i.kind === "memory");
  const memoryExports = WebAssembly.Module.exports(compiled).filter((e) => e.kind === "memory");
  if (memoryImports.length !== 1 || memoryImports[0].module !== "vok" || memoryImports[0].name !== "memory" ||
      memoryExports.length !== 1 || memoryExports[0].name !== "memory")
    fail("Invalid IFC support memory interface");
  return { module: compiled, memory: new WebAssembly.Memory({ initial, maximum: MAX_PAGES }) };
}

// Zero-fills the memory; its byte length.
export function scrubIfcMemory(memory: unknown): number {
  if (!(memory instanceof WebAssembly.Memory) || memory.buffer.byteLength > MAX_PAGES * 65536)
    fail("Invalid IFC parser memory");
  const m = memory as WebAssembly.Memory;
  new Uint8Array(m.buffer).fill(0);
  return m.buffer.byteLength;
}
