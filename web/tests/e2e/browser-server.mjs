// One Chromium for a whole CTest run of the browser tests, which each file then connects to
// (browser.mjs: `launch` takes a fresh context of it, with no storage, cookies or service
// workers of another file's). Starting a browser is a good part of what a short file costs;
// the contexts keep the files as apart as browsers of their own did.
//
//   node browser-server.mjs start <file>   (CTest's fixture setup)
//   node browser-server.mjs stop <file>    (its cleanup)
//
// `start` stops what a run killed before its cleanup left behind in <file>, starts the server
// in a process of its own (playwright's `launchServer`, with the switches of `launch`) and
// returns once <file> names its endpoint: {"endpoint", "pid"}, written whole by a rename.
// The server ends, and takes <file> with it, when it is stopped (SIGTERM, SIGINT), when
// its browser ends (a crash: the files that come later then launch browsers of their own),
// and when the process that started it (CTest) is gone, so an interrupted run leaves no
// Chromium behind. A file that is killed takes its contexts with it: the server closes
// what a connection made when the connection goes. `stop` stops the server and waits
// until it and its browser are gone. The server's own lines go to <file>.log.
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import { existsSync, openSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { CHROMIUM, CHROMIUM_ARGS } from "./browser.mjs";

const [command, file, watched] = process.argv.slice(2);
if (!file || !["start", "stop", "serve"].includes(command)) {
  console.error("usage: node browser-server.mjs start|stop <endpoint file>");
  process.exit(2);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === "EPERM";
  }
}

// The pid of the server <file> names, while that process is still this script's server (a pid
// the system gave to another process since is left alone).
function serverOf(path) {
  let pid;
  try {
    pid = JSON.parse(readFileSync(path, "utf8")).pid;
  } catch {
    return null;
  }
  if (!Number.isInteger(pid) || pid <= 0) return null;
  try {
    const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
    return args.some((a) => a.endsWith("browser-server.mjs")) && args.includes("serve") ? pid : null;
  } catch {
    return null;
  }
}

// Stops the server of <file> and waits until it ended (its browser with it: the server closes
// it; a server that does not end in 20 s is killed, and its browser, a process group of its
// own started by playwright, ends with the pipe it is driven through).
async function stop(path) {
  const pid = serverOf(path);
  if (pid !== null) {
    process.kill(pid, "SIGTERM");
    for (let waited = 0; alive(pid); waited += 50) {
      if (waited === 20_000) process.kill(pid, "SIGKILL");
      await sleep(50);
    }
  }
  rmSync(path, { force: true });
}

async function start(path) {
  await stop(path);
  const log = openSync(`${path}.log`, "w");
  const server = spawn(process.execPath, [fileURLToPath(import.meta.url), "serve", path, String(process.ppid)], {
    detached: true,
    stdio: ["ignore", log, log],
    env: process.env,
  });
  let ended = null;
  server.once("exit", (code, signal) => (ended = code ?? signal));
  for (let waited = 0; waited < 60_000; waited += 50) {
    if (existsSync(path)) {
      server.unref();
      return;
    }
    if (ended !== null) break;
    await sleep(50);
  }
  if (ended === null) server.kill("SIGKILL");
  console.error(`the browser server did not start (${ended ?? "timed out"}):\n${readFileSync(`${path}.log`, "utf8")}`);
  process.exit(1);
}

async function serve(path, starter) {
  const server = await chromium.launchServer({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  let closing = false;
  const close = async () => {
    if (closing) return;
    closing = true;
    rmSync(path, { force: true });
    await server.close().catch(() => {});
    process.exit(0);
  };
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(signal, close);
  server.on("close", close);
  const starterPid = Number(starter);
  if (starterPid > 1) {
    setInterval(() => {
      if (!alive(starterPid)) close();
    }, 1000);
  }
  writeFileSync(`${path}.new`, JSON.stringify({ endpoint: server.wsEndpoint(), pid: process.pid }));
  renameSync(`${path}.new`, path);
  console.log(`serving ${server.wsEndpoint()} for ${starterPid}`);
}

if (command === "start") await start(file);
else if (command === "stop") await stop(file);
else await serve(file, watched);
