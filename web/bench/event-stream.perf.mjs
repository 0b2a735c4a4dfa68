// The event stream reader (event-stream.ts) over one long event, as the page reads a large
// event of its feed: one "data:" line of 1 MB, 2 MB and 4 MB, cut
// into the 1,400-byte pieces a network read gives, in Debian's Chromium, in Node (the same
// engine) and in WebKitGTK, the window's web engine (web/bench/webkit-time.py under xvfb-run,
// where both are installed). Each figure is the median of five runs, with the time per MB, which stays the same
// when the reading is linear. Not a test:
// `VOK_PAGE_DIR=<build>/web/page node --test web/bench/event-stream.perf.mjs`.
import { test } from "node:test";
import { createServer } from "node:http";
import { readFileSync, existsSync } from "node:fs";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { launch } from "../tests/e2e/browser.mjs";

const pageDir = process.env.VOK_PAGE_DIR;
if (!pageDir) throw new Error("VOK_PAGE_DIR must name the built page");

const SIZES = [1, 2, 4];
const PIECE = 1400;

// Runs in the page and in Node alike: the median time to read one event of `mb` MB in pieces.
function measure(EventStreamReader, mb, piece) {
  const stream = "data: " + "x".repeat(mb * 1048576) + "\n\n";
  const pieces = [];
  for (let i = 0; i < stream.length; i += piece) pieces.push(stream.slice(i, i + piece));
  const times = [];
  for (let run = 0; run < 5; run++) {
    let size = 0;
    const reader = new EventStreamReader((data) => (size = data.length));
    const started = performance.now();
    for (const p of pieces) reader.push(p);
    times.push(performance.now() - started);
    if (size !== mb * 1048576) throw new Error(`read ${size} characters of ${mb} MB`);
  }
  times.sort((a, b) => a - b);
  return times[2];
}

function report(where, figures) {
  for (const [mb, ms] of figures)
    console.log(`${where}: one ${mb} MB event in ${PIECE} B pieces: ${ms.toFixed(1)} ms (${(ms / mb).toFixed(1)} ms per MB)${mb === 4 ? " (target <= 50 ms)" : ""}`);
}

test("one long event read in 1,400-byte pieces, in Node", async () => {
  const { EventStreamReader } = await import(pathToFileURL(join(pageDir, "js/event-stream.js")).href);
  report("Node", SIZES.map((mb) => [mb, measure(EventStreamReader, mb, PIECE)]));
});

// The page that measures, and a loopback server for it and the built page's modules.
async function serveBench() {
  const testPage = `<!doctype html><meta charset="utf-8"><script type="module">
import { EventStreamReader } from "/js/event-stream.js";
const measure = ${measure.toString()};
window.time = (mb, piece) => measure(EventStreamReader, mb, piece);
window.readyBench = true;
</script>`;
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (path === "/bench.html") return res.writeHead(200, { "content-type": "text/html" }).end(testPage);
    const file = join(pageDir, path);
    if (!file.startsWith(pageDir) || !existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { "content-type": "text/javascript" }).end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, url: `http://127.0.0.1:${server.address().port}/bench.html` };
}

test("one long event read in 1,400-byte pieces, in Chromium", async () => {
  const { server, url } = await serveBench();
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => window.readyBench === true);
    const figures = [];
    for (const mb of SIZES) figures.push([mb, await page.evaluate(([m, p]) => window.time(m, p), [mb, PIECE])]);
    report("Chromium", figures);
  } finally {
    await browser.close();
    server.close();
  }
});

test("one long event read in 1,400-byte pieces, in WebKitGTK", async (t) => {
  const script = join(import.meta.dirname, "webkit-time.py");
  const { server, url } = await serveBench();
  try {
    const { stdout } = await promisify(execFile)(
      "xvfb-run", ["-a", "/usr/bin/python3", script, url, String(PIECE), ...SIZES.map(String)], { timeout: 180_000 });
    const times = stdout.trim().split("\n").map(Number);
    report("WebKitGTK", SIZES.map((mb, i) => [mb, times[i]]));
  } catch (e) {
    if (e.code === "ENOENT") return t.skip("xvfb-run is not installed");
    throw e;
  } finally {
    server.close();
  }
});
