// The one place that chooses the runtime the browser tests talk to.
//
// By default: the fake runtime of this folder, serving the built page of VOK_PAGE_DIR.
// With VOK_PAGE_SERVER set to the program (CTest sets it to the built vok-desktop for the
// tests named vok_web/e2e-real.*), the tests start that program instead:
//
//   <VOK_PAGE_SERVER> --serve 127.0.0.1:0 --store <store>
//
// with the scripted mock model (VOK_PROVIDER=mock, VOK_MOCK_SCRIPT, VOK_MOCK_DELAY_MS, its
// "when" rules on by VOK_MOCK_RULES) in an environment of the test's own (HOME in a fresh
// folder, no model keys), and take the address it prints ("http://127.0.0.1:<port>/?token=…").
// The mock model hands out its script's steps in order over the whole process, so a test gives
// the steps of every message it will send, in order (`script`, the `steps` of scenarios.mjs).
// `restart()` stops the program (or kills it: `restart({ signal: "SIGKILL" })`) and starts it
// again on the same store, with what `whileStopped` does to the store in between;
// `tokenCommand` runs the program's token subcommand on its store.
//
// The program's standard error goes to a file of the test's folder, shown when the program
// has ended. A stop fails the test (`restart` and `close` throw) when that output holds a
// sanitizer's report ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"), or when a
// stop by SIGTERM, or an end the harness did not ask for, is not an exit with status 0: a crash
// or a sanitizer's complaint at exit is a fault however well the page did.
//
// A served vok-desktop uses no computer and adds no other computers: only the window does.
// Tests of computer use or of adding computers against the program start, with `window: true`, the program's host composed as the window composes
// it, served the same way: VOK_WINDOW_HOST (CTest sets it to the built
// vok_desktop_window_host), which takes the same `--serve ADDRESS --store FOLDER`.
import { spawn, spawnSync } from "node:child_process";
import { createInterface } from "node:readline";
import { closeSync, mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const pageDir = process.env.VOK_PAGE_DIR;
if (!pageDir) throw new Error("VOK_PAGE_DIR must name the built page (CTest sets it)");

export const usesFake = !process.env.VOK_PAGE_SERVER;

// What marks a sanitizer's report in a program's standard error.
const sanitizerMarks = ["ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"];

// Why an ended program fails the test, or null: its standard error `said` holds a sanitizer's
// report, or, unless it was killed on purpose (`killed`), it did not exit with status 0.
function endFault({ code, signal, said, killed = false }) {
  const mark = sanitizerMarks.find((m) => said.includes(m));
  if (mark) {
    const at = said.indexOf(mark);
    return `the program's output holds a sanitizer's report ("${mark}"):\n${said.slice(Math.max(0, at - 200), at + 2000)}`;
  }
  if (!killed && code !== 0) return `the program ended with ${code ?? signal}, not with status 0`;
  return null;
}

// Starts a runtime. Options only the fake understands (seedTurns, linkCode) are ignored by
// the real one; tests that need them check `usesFake`. `script` (an array of mock steps),
// `textDelay` (ms between streamed words), `env` (more environment) and `window` (the window's
// composition) are for the real one; the fake plays scenarios.mjs by the message sent.
export async function startServer(options = {}) {
  if (usesFake) {
    // Loaded only for the fake: loading it reads the declarations (the declaration programs'
    // output, declarations.mjs), which a run against the program does not need.
    const { startFakeRuntime } = await import("./fake-runtime.mjs");
    return startFakeRuntime({ pageDir, ...options });
  }
  return startProgram(options);
}

// With `tokens` the program serves with its token file (`--tokens`), as a computer that pairs
// devices does: the test's owner token is a saved token ("Desk") made before the start.
async function startProgram({ script = [], textDelay = 40, env: extraEnv = {}, tokens = false, window = false } = {}) {
  if (window && !process.env.VOK_WINDOW_HOST) throw new Error("VOK_WINDOW_HOST must name the window's composition served (CTest sets it)");
  if (window && tokens) throw new Error("the window's composition serves without a token file");
  const folder = mkdtempSync(join(tmpdir(), "vok-page-real-"));
  const home = join(folder, "home");
  mkdirSync(home);
  const store = join(folder, "store");
  const scriptFile = join(folder, "script.json");
  writeFileSync(scriptFile, JSON.stringify(script));
  const [program, ...extra] = (window ? process.env.VOK_WINDOW_HOST : process.env.VOK_PAGE_SERVER).split(/\s+/).filter(Boolean);
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    TERM: "dumb",
    TMPDIR: process.env.TMPDIR ?? tmpdir(),
    VOK_PROVIDER: "mock",
    VOK_MOCK_SCRIPT: scriptFile,
    VOK_MOCK_RULES: "1",
    VOK_MOCK_DELAY_MS: String(textDelay),
    ...extraEnv,
  };
  for (const name of ["LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"]) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }

  let owner = null;
  if (tokens) {
    const made = spawnSync(program, [...extra, "token", "create", "Desk"], {
      env: { ...env, VOK_REDUZUV_HOME: store },
      encoding: "utf8",
    });
    if (made.status !== 0) throw new Error(`token create failed: ${made.stderr}`);
    owner = made.stdout.split("\n")[0].trim();
  }
  const serveArgs = ["--serve", "127.0.0.1:0", ...(tokens ? ["--tokens"] : []), "--store", store];

  let child = null;
  let launches = 0;
  const launch = async () => {
    // Its standard error, read whole once it has ended (a pipe could be held open by a child
    // of its that outlives it).
    const log = join(folder, `program-${++launches}.stderr`);
    const fd = openSync(log, "w");
    try {
      child = spawn(program, [...extra, ...serveArgs], { env, stdio: ["ignore", "pipe", fd] });
    } finally {
      closeSync(fd);
    }
    child.log = log;
    const started = child;
    return new Promise((resolve, reject) => {
      const lines = createInterface({ input: started.stdout });
      lines.on("line", (line) => {
        const m = /https?:\/\/\S+/.exec(line);
        if (m) resolve(m[0]);
      });
      started.once("exit", (code, signal) =>
        reject(new Error(`${program} ended (${code ?? signal}) before it printed its address:\n${readFileSync(log, "utf8")}`))
      );
      started.once("error", reject);
    });
  };
  // SIGKILL stops it as a crash would: nothing of it runs after. Then its output and its end
  // are checked (`endFault`); a program that ended before it was asked to was not killed.
  const stop = async (signal = "SIGTERM") => {
    if (!child) return;
    const ran = child;
    child = null;
    let killed = false;
    if (ran.exitCode === null && ran.signalCode === null) {
      const ended = new Promise((resolve) => ran.once("exit", resolve));
      ran.kill(signal);
      await ended;
      killed = signal === "SIGKILL";
    }
    const said = readFileSync(ran.log, "utf8");
    if (said) process.stderr.write(said);
    const fault = endFault({ code: ran.exitCode, signal: ran.signalCode, said, killed });
    if (fault) throw new Error(`${program}: ${fault}`);
  };

  const server = {
    host: null,
    folder,
    store,
    dropStreams() {},
    // `signal`: how the program is stopped before it starts again ("SIGKILL": killed);
    // `whileStopped`: what runs on the store meanwhile (the program keeps other writers out).
    async restart({ signal = "SIGTERM", whileStopped = null } = {}) {
      await stop(signal);
      if (whileStopped) await whileStopped();
      Object.assign(server, address(await launch(), owner));
    },
    async close() {
      try {
        await stop();
      } finally {
        rmSync(folder, { recursive: true, force: true });
      }
    },
    // `vok-desktop token <words>` on this program's store, as the person runs it at its
    // terminal: its standard output, or a failure with its standard error.
    tokenCommand(words) {
      const ran = spawnSync(program, [...extra, "token", ...words], {
        env: { ...env, VOK_REDUZUV_HOME: store },
        encoding: "utf8",
      });
      if (ran.status !== 0) throw new Error(`token ${words.join(" ")} failed: ${ran.stderr}`);
      return ran.stdout;
    },
  };
  try {
    Object.assign(server, address(await launch(), owner));
  } catch (e) {
    rmSync(folder, { recursive: true, force: true });
    throw e;
  }
  return server;
}

function address(url, owner = null) {
  const parsed = new URL(url);
  return { base: parsed.origin, token: owner ?? parsed.searchParams.get("token"), url };
}
