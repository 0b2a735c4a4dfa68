// The one place that chooses the runtime the browser tests talk to.
//
// By default: the fake runtime of this folder, serving the built page of VOK_PAGE_DIR.
// With VOK_PAGE_SERVER set to a command line (for example
// "build/default/src/vok-desktop --serve 127.0.0.1:0" with the mock model scripted as
// scenarios.mjs says), the tests start that program instead and take the first address it
// prints ("http://…", with "?token=…" when it runs with one fixed token).
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { startFakeRuntime } from "./fake-runtime.mjs";

export const pageDir = process.env.VOK_PAGE_DIR;
if (!pageDir) throw new Error("VOK_PAGE_DIR must name the built page (CTest sets it)");

export const usesFake = !process.env.VOK_PAGE_SERVER;

// Starts a runtime. Options only the fake understands (seedTurns, linkCode, textDelay) are
// ignored by the real one; tests that need them check `usesFake`.
export async function startServer(options = {}) {
  if (usesFake) return startFakeRuntime({ pageDir, ...options });
  const [program, ...args] = process.env.VOK_PAGE_SERVER.split(/\s+/).filter(Boolean);
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const m = /https?:\/\/\S+/.exec(line);
      if (m) resolve(m[0]);
    });
    child.on("exit", (code) => reject(new Error(`${program} ended with ${code} before it printed its address`)));
  });
  const parsed = new URL(url);
  return {
    host: null,
    base: parsed.origin,
    token: parsed.searchParams.get("token"),
    url,
    dropStreams() {},
    async close() {
      child.kill("SIGTERM");
      await new Promise((resolve) => child.once("exit", resolve));
    },
  };
}
