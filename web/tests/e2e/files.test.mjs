// The project's files in the page, against the real program (`--serve`, vok-desktop) with
// the scripted mock model: a workbook put into the project is read by the agent ("what is the
// total in B20?"), one cell is raised on an approval card that shows the one-cell edit, and
// the Files view shows the total recalculated; openpyxl opens the saved workbook. The same
// with a heading of a Word document (python-docx reads it back) and a PDF the agent reads
// page by page while the viewer shows it from its bytes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, chooseMode, shownText, openView } from "./browser.mjs";
import { rpc } from "./feed.mjs";

// The office formats, the files tool and the router are the program's: the fake has none.
const real = { skip: usesFake ? "the project's files and their formats belong to the program" : false };
const python = "/usr/bin/python3";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

function py(code, ...args) {
  const run = spawnSync(python, ["-c", code, ...args], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trim();
}

// A PDF of `pages`, one line of text on each, with its cross-reference table.
function pdf(pages) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", ""];
  const kids = [];
  pages.forEach((text, i) => {
    const page = objects.length + 1;
    kids.push(`${page} 0 R`);
    const stream = `BT /F1 18 Tf 72 720 Td (${text}) Tj ET`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${page + 2} 0 R >> >> /Contents ${page + 1} 0 R >>`);
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
    objects.push("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  });
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${pages.length} >>`;
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

const turns = {
  total: "What is the total in B20?",
  raise: "Raise B2 by 10 %",
  heading: "Change the heading of report.docx to Quarterly report",
  pages: "Read paper.pdf page by page",
};
const script = [
  { content: "", tool_calls: [{ name: "files.read", arguments: { path: "budget.xlsx", range: "A1:B20" } }] },
  { content: "The total in B20 is 1800." },
  { content: "", tool_calls: [{ name: "files.edit", arguments: { path: "budget.xlsx", edits: [{ cell: "B2", value: 110 }] } }] },
  { content: "B2 is now 110." },
  { content: "", tool_calls: [{ name: "files.edit", arguments: { path: "report.docx", edits: [{ block: 1, text: "# Quarterly report" }] } }] },
  { content: "The heading reads Quarterly report." },
  { content: "", tool_calls: [{ name: "files.read", arguments: { path: "paper.pdf" } }] },
  { content: "", tool_calls: [{ name: "files.read", arguments: { path: "paper.pdf", from: 2 } }] },
  { content: "Page one says Hello and page two says Goodbye." },
];

async function send(page, text) {
  await page.locator("#message").fill(text);
  await page.locator("#message").press("Enter");
  await page.locator(".turn .msg.user .bubble", { hasText: text }).waitFor();
}

async function answered(page, text) {
  const answer = page.locator(".turn:not(.running) .answer", { hasText: text });
  await answer.waitFor({ timeout: 60_000 });
  return shownText(answer.last());
}

async function allow(page, line) {
  const card = page.locator(".approval", { hasText: line });
  await card.waitFor({ timeout: 60_000 });
  const shown = await card.innerText();
  await card.locator("button.choice", { hasText: "Allow once" }).click();
  await card.waitFor({ state: "detached" });
  return shown;
}

test("a workbook, a document and a PDF are read and changed by the agent and shown in the viewer", real, async () => {
  const server = await startServer({ script, textDelay: 1 });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await chooseMode(page, "manual");
    // The project's folder, as the runtime lists it; the files go in as a drop would put them.
    const summary = await rpc(server, "summary", {});
    const location = summary.result.location;
    const listed = await rpc(server, "resource", {
      ref: { location, kind: "file", id: "" },
      operation: { kind: "files", input: null },
    });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    const root = listed.result.root;
    const budget = join(root, "budget.xlsx");
    py(
      "import sys, openpyxl\n" +
        "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Budget'\n" +
        "ws['A1'] = 'Item'; ws['B1'] = 'Cost'\n" +
        "for r in range(2, 20): ws.cell(r, 1, f'item {r}'); ws.cell(r, 2, 100)\n" +
        "ws['A20'] = 'Total'; ws['B20'] = '=SUM(B2:B19)'\n" +
        "wb.save(sys.argv[1])",
      budget
    );
    const report = join(root, "report.docx");
    py(
      "import sys, docx\n" +
        "d = docx.Document(); d.add_heading('Draft', 1); d.add_paragraph('The numbers are in.')\n" +
        "d.save(sys.argv[1])",
      report
    );
    writeFileSync(join(root, "paper.pdf"), pdf(["Hello", "Goodbye"]), "latin1");

    // The Files view lists them; the workbook shows its total.
    await openView(page, "files");
    await page.locator(".files-entry", { hasText: "budget.xlsx" }).click();
    const total = page.locator('.sheet-grid td[data-cell="B20"]');
    await total.waitFor();
    assert.equal(await total.innerText(), "1800");

    await send(page, turns.total);
    assert.match(await answered(page, "1800"), /total in B20/);

    await send(page, turns.raise);
    const card = await allow(page, "budget.xlsx");
    // The cell with its value now and the value it gets.
    assert.match(card, /B2: 100 → 110/);
    assert.match(await answered(page, "B2 is now 110"), /110/);
    // The viewer reads the file again once the turn has changed it.
    await page.locator('.sheet-grid td[data-cell="B20"]', { hasText: "1810" }).waitFor();
    assert.equal(await page.locator('.sheet-grid td[data-cell="B2"]').innerText(), "110");
    await page.screenshot({ path: join(artifacts, "files-sheet.png") });
    const saved = JSON.parse(
      py(
        "import sys, json, openpyxl\n" +
          "ws = openpyxl.load_workbook(sys.argv[1]).active\n" +
          "print(json.dumps([ws['B2'].value, ws['B3'].value, ws['B20'].value]))",
        budget
      )
    );
    assert.deepEqual(saved, [110, 100, "=SUM(B2:B19)"]);

    // The document: its heading changed on a card, shown in the viewer, read by python-docx.
    await page.locator(".files-back").click();
    await page.locator(".files-entry", { hasText: "report.docx" }).click();
    await page.locator(".document h1", { hasText: "Draft" }).waitFor();
    await send(page, turns.heading);
    await allow(page, "report.docx");
    await answered(page, "Quarterly report");
    await page.locator(".document h1", { hasText: "Quarterly report" }).waitFor();
    assert.equal(await page.locator(".document p").first().innerText(), "The numbers are in.");
    const paragraphs = JSON.parse(
      py("import sys, json, docx\nprint(json.dumps([p.text for p in docx.Document(sys.argv[1]).paragraphs]))", report)
    );
    assert.deepEqual(paragraphs, ["Quarterly report", "The numbers are in."]);

    // The PDF: read page by page by the agent, shown from its bytes in the viewer.
    await send(page, turns.pages);
    assert.match(await answered(page, "Goodbye"), /page two/);
    await page.locator(".files-back").click();
    await page.locator(".files-entry", { hasText: "paper.pdf" }).click();
    const frame = page.locator("iframe.file-pdf");
    // A PDF the program cannot read is not shown, and the viewer says why (its PDF reader,
    // vok-pdf-text, missing beside the program, for one): that is the failure to report.
    await page.locator("iframe.file-pdf, .file-view.kind-none").first().waitFor({ state: "attached" });
    const notShown = page.locator(".file-view.kind-none");
    if ((await notShown.count()) > 0) assert.fail(`the PDF is not shown: ${await notShown.innerText()}`);
    await frame.waitFor({ state: "attached" });
    assert.equal(await frame.getAttribute("data-media"), "application/pdf");
    assert.match(await frame.getAttribute("src"), /^blob:/);
  } finally {
    await page.close();
    await server.close();
  }
});

test("the open Files view follows the project to the folder /folder gives it", real, async () => {
  const folder = mkdtempSync(join(tmpdir(), "vok-folder-"));
  writeFileSync(join(folder, "elsewhere.txt"), "moved here\n");
  const server = await startServer({ script: [] });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "files");
    await page.locator("#pane .files").waitFor();
    await page.locator("#message").fill(`/folder ${folder}`);
    await page.keyboard.press("Enter");
    // Without opening the view again, it lists the new folder's file.
    await page.locator("#pane .files-entry", { hasText: "elsewhere.txt" }).waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
    rmSync(folder, { recursive: true, force: true });
  }
});

test("a map and an IFC model of the project open in the Files view under the program's policies", real, async () => {
  const server = await startServer({ script: [] });
  const page = await browser.newPage();
  const violations = [];
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
  });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const summary = await rpc(server, "summary", {});
    const listed = await rpc(server, "resource", { ref: { location: summary.result.location, kind: "file", id: "" }, operation: { kind: "files", input: null } });
    const root = listed.result.root;
    const map = {
      type: "FeatureCollection",
      features: [
        { type: "Feature", id: "well", properties: { name: "Well" }, geometry: { type: "Point", coordinates: [10, 50] } },
        { type: "Feature", properties: { name: "Road" }, geometry: { type: "LineString", coordinates: [[9.9, 49.9], [10.1, 50.1]] } },
      ],
    };
    writeFileSync(join(root, "site.geojson"), JSON.stringify(map));
    writeFileSync(join(root, "wall.ifc"), readFileSync(join(import.meta.dirname, "..", "fixtures", "wall.ifc")));
    // The framed file page is served with the frame's policy: only the program's own page may frame it.
    const frameAnswer = await fetch(new URL("ext/file-frame.html", server.url));
    assert.equal(frameAnswer.status, 200);
    assert.match(frameAnswer.headers.get("content-security-policy"), /frame-ancestors 'self'/);
    // The map library's shared module is served as an empty module.
    const shared = await fetch(new URL("vendor/maplibre/maplibre-gl-shared.mjs", server.url));
    assert.equal(shared.status, 200);
    assert.match(shared.headers.get("content-type"), /^text\/javascript/);
    assert.equal((await shared.arrayBuffer()).byteLength, 0);
    await openView(page, "files");
    await page.locator(".files-entry", { hasText: "site.geojson" }).click();
    const frame = page.frameLocator("#pane iframe[title=Map]");
    const canvas = frame.locator(".map-stage canvas");
    // The view is ready (its note is placed) once the map has drawn its features.
    await page.locator("#pane .file-model-note").waitFor({ state: "attached", timeout: 30_000 });
    const box = await canvas.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await frame.locator(".file-selection", { hasText: "Well" }).waitFor();
    // The chat took the pick as its focus on the file.
    assert.equal(await page.locator("#pane .file-model-note").textContent(), "");
    await page.screenshot({ path: join(artifacts, "files-map.png") });
    // The dark theme reaches the map in its frame.
    const dark = await page.evaluate(() => {
      document.documentElement.setAttribute("data-theme", "dark");
      return getComputedStyle(document.documentElement).getPropertyValue("--bg").trim();
    });
    await frame.locator(`.file-body[style*="${dark}"]`).waitFor();
    // The background takes the new colour over the map's usual transition.
    await page.waitForTimeout(500);
    await page.screenshot({ path: join(artifacts, "files-map-dark.png") });
    // An IFC model asks first; Cancel opens nothing, and the next opening asks again.
    await page.locator(".files-back").click();
    await page.locator(".files-entry", { hasText: "wall.ifc" }).click();
    await page.locator(".file-confirm .file-confirm-cancel").click();
    await page.locator("#pane .file-model-error", { hasText: "Opening cancelled" }).waitFor();
    await page.locator(".files-back").click();
    await page.locator(".files-entry", { hasText: "wall.ifc" }).click();
    await page.locator(".file-confirm .file-confirm-open", { hasText: "Open IFC model" }).click();
    await page.locator("#pane .model-region").waitFor();
    await page.locator("#pane .model-tools button", { hasText: "Elements" }).waitFor();
    assert.deepEqual(violations, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// A design's file in the project folder is named by digests: Files lists it by the design's
// name, and it opens in Studio.
test("Files lists a design by its name and opens it in Studio", real, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  const designCall = (name, params) =>
    page.evaluate(
      ([name, params]) => {
        const location = window.vok.summary.location;
        return window.vok.call("resource", { ref: { location, kind: "extension", id: name }, operation: { kind: "extension", input: { name, params } } });
      },
      [name, params]
    );
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.waitForFunction(() => window.vok?.summary?.location);
    const status = await designCall("reduzuv.design_status", null);
    await designCall("reduzuv.design_set_enabled", { enabled: true, action_id: "enable-files", expected_generation: status.generation, expected_owner: status.owner });
    await designCall("reduzuv.design_create", { document_id: "d-files-landing", name: "Landing page" });

    await openView(page, "files");
    const entry = page.locator(".files-entry", { hasText: "Landing page" });
    await entry.waitFor();
    assert.match(await entry.locator(".files-meta").innerText(), /^design · /);
    assert.match(await entry.getAttribute("data-path"), /^[0-9a-f]{64}\.vokdesign\.json$/);
    await entry.click();
    await page.locator("#pane .pane-heading", { hasText: "Studio" }).waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});
