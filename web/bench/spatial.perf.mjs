// The STL viewer's parse of a 50 MB file in its worker (the checks, three.js's loader and the
// plain data handed back), in Debian's Chromium: a text STL of 333,000 facets, just under the
// viewer's vertex limit. Not a test: `VOK_PAGE_DIR=<build>/web/page node --test web/bench/spatial.perf.mjs`.
import { test } from "node:test";
import { createServer } from "node:http";
import { readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { launch } from "../tests/e2e/browser.mjs";

const pageDir = process.env.VOK_PAGE_DIR;
if (!pageDir) throw new Error("VOK_PAGE_DIR must name the built page");

const testPage = `<!doctype html><meta charset="utf-8"><script type="module">
import { createModelParser } from "/js/model-parser.js";
window.time = async (size) => {
  const facets = 333000;
  const facetText = (x, y) => "facet normal 0 0 1\\nouter loop\\nvertex " + x + " " + y + " 0\\nvertex " + x + " " + y + " 1\\nvertex " + x + " 1 " + y + "\\nendloop\\nendfacet\\n";
  const base = facetText("999.", "332.").length;
  const digits = "0".repeat(Math.max(0, Math.floor((size / facets - base) / 5)));
  const lines = [];
  for (let i = 0; i < facets; i++) {
    const x = (i % 1000) + "." + digits, y = Math.floor(i / 1000) + "." + digits;
    lines.push(facetText(x, y));
  }
  const text = "solid bench\\n" + lines.join("") + "endsolid bench\\n";
  const results = [];
  const parser = createModelParser();
  for (let run = 0; run < 3; run++) {
    const bytes = new TextEncoder().encode(text).buffer;
    const started = performance.now();
    const model = await parser.parse("stl", bytes);
    results.push({ ms: performance.now() - started, triangles: model.checks.triangles, size: text.length });
  }
  return results;
};
window.readyBench = true;
</script>`;

test("the STL viewer's parse of a 50 MB file in its worker", async () => {
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (path === "/bench.html") return res.writeHead(200, { "content-type": "text/html" }).end(testPage);
    const file = join(pageDir, path);
    if (!existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { "content-type": path.endsWith(".js") ? "text/javascript" : "application/octet-stream" }).end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/bench.html`);
    await page.waitForFunction(() => window.readyBench === true);
    const results = await page.evaluate(() => window.time(50 * 1048576));
    const times = results.map((r) => r.ms).sort((a, b) => a - b);
    console.log(
      `STL parse in the worker: ${(results[0].size / 1048576).toFixed(1)} MB, ${results[0].triangles} facets: ` +
        `median ${times[1].toFixed(0)} ms, best ${times[0].toFixed(0)} ms (target <= 1500 ms)`
    );
  } finally {
    await browser.close();
    server.close();
  }
});
