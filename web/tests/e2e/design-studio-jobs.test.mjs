// The design editor's jobs beside its edits, in the page: markup brought in ("Paste HTML",
// "Paste SVG", reviewed with its warnings before it is imported, and what a paste on the
// editor does with HTML, SVG and plain text), exports (inspected first, then HTML, PNG and SVG
// downloaded once proven), and images (kept, inspected and published before the command that
// inserts them, then drawn on the canvas); light and dark, 400 px wide.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { createHash } from "node:crypto";
import zlib from "node:zlib";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";

const fakeOnly = { skip: usesFake ? false : "the fake runtime seeds the design and its answers" };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// A page 400 pixels wide in `theme`, on a seeded design "d-1" (a screen "s" holding a shape
// "f") opened in Studio.
async function openSeeded(server, theme) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.url);
  await page.locator(".greeting").waitFor();
  await openView(page, "studio");
  await page.locator(".studio-design", { hasText: "Untitled" }).click();
  await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();
  return { page, errors };
}

// Whether Studio shows within the pane's width, with nothing to scroll sideways.
const fitsPane = (page) => page.locator("#pane #studio").evaluate((e) => e.scrollWidth <= e.clientWidth + 1);

const doc = (design, id = "d-1") => design.current(id).versions[design.current(id).at];
const calls = (design, name) => design.calls.filter((c) => c.name === name).map((c) => c.params);

// A paste on the editor's canvas carrying these types.
const paste = (page, data) =>
  page.evaluate((items) => {
    const dt = new DataTransfer();
    for (const [type, value] of Object.entries(items)) dt.setData(type, value);
    document.querySelector("#design-overlay").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, data);

test("the Insert menu holds Image, Paste HTML and Paste SVG, each opening its job", fakeOnly, async () => {
  const server = await startServer({});
  server.host.design.seed("d-1");
  const { page, errors } = await openSeeded(server, "light");
  try {
    await page.locator("#design-insert").click();
    const items = await page.locator("#design-insert-list button").allTextContents();
    assert.deepEqual(items.slice(0, 4), ["Image", "Paste HTML", "Paste SVG", "Screen 1440 × 900"]);
    await page.locator("#design-menu-paste-html").click();
    await page.locator("#design-import[aria-label='Import HTML']").waitFor();
    await page.locator("#design-import-cancel").click();
    await page.locator("#design-import").waitFor({ state: "detached" });
    await page.locator("#design-insert").click();
    await page.locator("#design-menu-paste-svg").click();
    await page.locator("#design-import[aria-label='Import SVG']").waitFor();
    await page.locator("#design-import-cancel").click();
    await page.locator("#design-import").waitFor({ state: "detached" });
    await page.locator("#design-insert").click();
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.locator("#design-menu-insert-image").click()]);
    assert.equal(chooser.isMultiple(), false);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

for (const theme of ["light", "dark"]) {
  test(`HTML and SVG are reviewed with their warnings before they are imported, and a paste is sorted by what it holds (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    design.seed("d-1");
    const { page, errors } = await openSeeded(server, theme);
    try {
      // Paste HTML: the source, reviewed; the warnings shown; Edit source goes back.
      await page.locator("#design-paste-html").click();
      const panel = page.locator("#design-import[aria-label='Import HTML']");
      await panel.waitFor();
      assert.equal(await page.locator("#design-undo").isDisabled(), true, "nothing else acts while the import is open");
      await page.locator("#design-import-source").fill("<p>Hello</p><script>x()</script><p>World</p>");
      await page.locator("#design-import-review").click();
      await page.locator("#design-import-warnings li", { hasText: "Scripts are not imported" }).waitFor();
      const asked = calls(design, "reduzuv.design_prepare_import").at(-1);
      assert.deepEqual(Object.keys(asked).sort(), ["command_id", "document_id", "format", "id_prefix", "markup", "parent_id", "revision"]);
      assert.deepEqual([asked.format, asked.document_id, asked.revision, asked.parent_id], ["html", "d-1", 0, "s"]);
      await page.screenshot({ path: join(artifacts, `design-import-${theme}.png`) });
      assert.ok(await fitsPane(page), "the import fits the pane");
      await page.locator("#design-import-edit").click();
      assert.equal(await page.locator("#design-import-source").isEditable(), true);
      assert.equal(await page.locator("#design-import-content").isVisible(), false);

      // Reviewed again and imported: the very command the host prepared, one command.
      await page.locator("#design-import-review").click();
      await page.locator("#design-import-content").click();
      await page.locator("#design-status", { hasText: "revision 1" }).waitFor();
      await panel.waitFor({ state: "detached" });
      const prepared = calls(design, "reduzuv.design_prepare_import").at(-1);
      const sent = calls(design, "reduzuv.design_command");
      assert.equal(sent.length, 1);
      assert.deepEqual(Object.keys(sent[0]), ["command_id", "document_id", "base_revision", "operations"]);
      assert.equal(sent[0].command_id, prepared.command_id);
      assert.deepEqual(
        doc(design).nodes.s.child_ids.map((id) => doc(design).nodes[id].kind.text ?? doc(design).nodes[id].name),
        ["Frame", "Hello", "World"]
      );

      // Cancel import sends nothing; a prepared plan the host answered for another command is
      // refused.
      await page.locator("#design-paste-svg").click();
      await page.locator("#design-import-source").fill('<svg><rect width="4" height="4"/></svg>');
      await page.locator("#design-import-cancel").click();
      await page.locator("#design-import").waitFor({ state: "detached" });
      assert.equal(calls(design, "reduzuv.design_prepare_import").length, 2);

      // A paste: HTML opens an HTML import, "<svg" an SVG import, other text a text object.
      await paste(page, { "text/html": "<p>Pasted</p>", "text/plain": "Pasted" });
      await page.locator("#design-import[aria-label='Import HTML']").waitFor();
      assert.equal(await page.locator("#design-import-source").inputValue(), "<p>Pasted</p>");
      await page.locator("#design-import-cancel").click();
      await paste(page, { "text/plain": '  <svg viewBox="0 0 4 4"><rect/><rect/></svg>' });
      await page.locator("#design-import[aria-label='Import SVG']").waitFor();
      await page.locator("#design-import-review").click();
      await page.locator("#design-import-message", { hasText: "Ready to import." }).waitFor();
      await page.locator("#design-import-content").click();
      await page.locator("#design-status", { hasText: "revision 2" }).waitFor();
      assert.equal(doc(design).nodes.s.child_ids.length, 5);

      await paste(page, { "text/plain": "Line one\nLine two" });
      await page.locator("#design-status", { hasText: "revision 3" }).waitFor();
      const text = doc(design).nodes[doc(design).nodes.s.child_ids.at(-1)];
      assert.deepEqual([text.name, text.kind, text.geometry.x, text.geometry.y], ["Text", { kind: "text", text: "Line one\nLine two" }, 40, 40]);
      await page.locator("#design-selected", { hasText: "Text" }).waitFor();

      // Above 1 MiB a paste is refused and nothing is sent.
      const before = calls(design, "reduzuv.design_command").length;
      await paste(page, { "text/plain": "x".repeat(1024 * 1024 + 1) });
      await page.locator("#design-status", { hasText: "Pasted text exceeds its size limit" }).waitFor();
      assert.equal(calls(design, "reduzuv.design_command").length, before);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("an import plan that does not match what was asked is refused, and the host's refusals are shown", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const { page, errors } = await openSeeded(server, "light");
  const prepare = design.constructor.prototype.handle;
  try {
    const cases = [
      // [what the host answers instead, the words shown]
      [(a) => ({ ...a, format: "svg" }), "Import plan could not be verified"],
      [(a) => ({ ...a, command: { ...a.command, command_id: "other" } }), "Import plan could not be verified"],
      [(a) => ({ ...a, command: { ...a.command, base_revision: 7 } }), "Import plan could not be verified"],
      [(a) => ({ ...a, command: { ...a.command, operations: [] } }), "Import plan could not be verified"],
      [(a) => ({ ...a, warnings: [1] }), "Import plan could not be verified"],
      [() => { throw new Error("Choose an import target"); }, "Choose an import target"],
    ];
    for (const [change, words] of cases) {
      design.handle = function (name, p) {
        const a = prepare.call(this, name, p);
        return name === "reduzuv.design_prepare_import" ? change(a) : a;
      };
      await page.locator("#design-paste-html").click();
      await page.locator("#design-import-source").fill("<p>One</p>");
      await page.locator("#design-import-review").click();
      await page.locator("#design-import-message", { hasText: words }).waitFor();
      assert.equal(await page.locator("#design-import-content").isVisible(), false, words);
      await page.locator("#design-import-cancel").click();
    }
    delete design.handle;
    // Markup above 1 MiB is refused before it is sent.
    const asked = calls(design, "reduzuv.design_prepare_import").length;
    await page.locator("#design-paste-svg").click();
    await page.locator("#design-import-source").evaluate((e) => (e.value = `<svg>${"x".repeat(1024 * 1024)}</svg>`));
    await page.locator("#design-import-review").click();
    await page.locator("#design-import-message", { hasText: "Import exceeds its size limit" }).waitFor();
    assert.equal(calls(design, "reduzuv.design_prepare_import").length, asked);
    // The editor stays open while an import is open.
    await page.locator("#design-back").click();
    await page.locator("#design-status", { hasText: "Import or cancel the content before closing" }).waitFor();
    await page.locator("#design-import-cancel").click();
    await page.locator("#design-back").click();
    await page.locator(".studio-design", { hasText: "Untitled" }).waitFor();
    assert.equal(calls(design, "reduzuv.design_command").length, 0);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// The bytes of a download the page starts with `start`.
async function downloaded(page, start) {
  const [file] = await Promise.all([page.waitForEvent("download"), start()]);
  const { readFile } = await import("node:fs/promises");
  return { name: file.suggestedFilename(), bytes: await readFile(await file.path()) };
}

const intents = (page) =>
  page.evaluate(() =>
    Object.keys(localStorage)
      .filter((k) => k.startsWith("vok.design.intent:") && k.includes('"export"'))
      .map((k) => JSON.parse(localStorage.getItem(k)))
  );

for (const theme of ["light", "dark"]) {
  test(`a design is inspected, then exported as HTML, PNG and SVG, each downloaded once proven (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    const seeded = design.seed("d-1");
    const shadow = { x: 0, y: 8, blur: 24, spread: 0, color: { kind: "literal", value: "#00000026" } };
    seeded.nodes.f.appearance.shadows = [shadow];
    seeded.nodes.s.appearance.shadows = [shadow];
    const { page, errors } = await openSeeded(server, theme);
    try {
      // Inspected for the canvas's theme; the inspection kept as an export intent; its
      // warnings in the status line.
      await page.locator("#design-export").click();
      await page.locator("#design-export-html:not([disabled])").waitFor();
      assert.deepEqual(calls(design, "reduzuv.design_inspect_html_export"), [{ document_id: "d-1", theme }]);
      await page.locator("#design-status", { hasText: "Screen 1 has a shadow · Frame has a shadow" }).waitFor();
      const [kept] = await intents(page);
      assert.deepEqual(Object.keys(kept), ["export_id", "inspection"]);
      assert.equal(kept.inspection.revision, 0);
      await page.locator("#design-export-screen", { hasText: "Screen 1 · 390 × 300" }).waitFor();
      await page.screenshot({ path: join(artifacts, `design-export-${theme}.png`) });
      assert.ok(await fitsPane(page), "the export fits the pane");

      // PNG: the screen's fixed size at scale 1; its archive downloads as it came, under the
      // name the answer gives it.
      const png = await downloaded(page, () => page.locator("#design-export-png").click());
      assert.equal(png.name, "s-png.zip");
      assert.equal(png.bytes.subarray(0, 4).toString("latin1"), "PK\x03\x04");
      assert.ok(png.bytes.includes(Buffer.from("s.png 390x300")));
      assert.deepEqual(calls(design, "reduzuv.design_render_export"), [
        { inspection: kept.inspection, format: "png", screen_id: "s", width: 390, height: 300, scale: 1 },
      ]);
      await page.locator("#design-export-job").waitFor({ state: "detached" });
      assert.deepEqual(await intents(page), [], "a finished export removes its intent");
      await page.locator("#design-status", { hasText: "Exported s-png.zip" }).waitFor();

      // An intent left (the page went away) is taken again instead of a new inspection.
      await page.locator("#design-export").click();
      await page.locator("#design-export-svg:not([disabled])").waitFor();
      const [left] = await intents(page);
      await page.reload();
      await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();
      await page.locator("#design-export").click();
      await page.locator("#design-export-svg:not([disabled])").waitFor();
      assert.equal(calls(design, "reduzuv.design_inspect_html_export").length, 2);
      assert.deepEqual(await intents(page), [left]);
      const svg = await downloaded(page, () => page.locator("#design-export-svg").click());
      assert.equal(svg.name, "s-svg.zip");
      assert.ok(svg.bytes.includes(Buffer.from("s.svg 390x300")));

      // HTML: the agent's export action run for the person with the intent, its artifact read.
      await page.locator("#design-export").click();
      await page.locator("#design-export-html:not([disabled])").waitFor();
      const [html_intent] = await intents(page);
      const html = await downloaded(page, () => page.locator("#design-export-html").click());
      assert.equal(html.name, "d-1-html.zip");
      assert.equal(html.bytes.toString("latin1"), "PK\x03\x04d-1 html");
      assert.deepEqual(calls(design, "run_action"), [{ action: "design.export_html", input: html_intent, approved: true }]);
      assert.deepEqual(await intents(page), []);

      // Cancel export forgets the intent and sends nothing.
      await page.locator("#design-export").click();
      await page.locator("#design-export-cancel").click();
      await page.locator("#design-export-cancel").waitFor({ state: "detached" });
      assert.deepEqual(await intents(page), []);
      assert.equal(calls(design, "reduzuv.design_render_export").length, 2);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("an export whose answer is not the one asked for is refused, PNG waits for a screen within 4,096 pixels, and HTML needs Studio on", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const { page, errors } = await openSeeded(server, "light");
  const plain = design.constructor.prototype.handle;
  const answering = (name, change) => {
    design.handle = function (n, p) {
      const a = plain.call(this, n, p);
      return n === name ? change(a) : a;
    };
  };
  try {
    const cases = [
      [(a) => ({ ...a, digest: "0".repeat(64) }), "Export content changed"],
      [(a) => ({ ...a, byte_count: a.byte_count + 1 }), "Export size changed"],
      [(a) => ({ ...a, filename: "other.zip" }), "Export response could not be verified"],
      [(a) => ({ ...a, revision: 3 }), "Export response could not be verified"],
      [(a) => ({ ...a, format: "svg" }), "Export response could not be verified"],
      [(a) => ({ ...a, byte_count: 0, data: "" }), "Export response could not be verified"],
      [(a) => ({ ...a, data: "not base64!" }), "Export response could not be verified"],
    ];
    await page.locator("#design-export").click();
    for (const [change, words] of cases) {
      answering("reduzuv.design_render_export", change);
      const before = (await page.context().pages()).length;
      await page.locator("#design-export-png").click();
      await page.locator("#design-export-job-message", { hasText: words }).waitFor();
      assert.equal((await page.context().pages()).length, before);
    }
    delete design.handle;
    await page.locator("#design-export-cancel").click();

    // An inspection of another revision is not kept.
    answering("reduzuv.design_inspect_html_export", (a) => ({ inspection: { ...a.inspection, revision: 5 } }));
    await page.locator("#design-export").click();
    await page.locator("#design-export-job-message", { hasText: "The design changed. Inspect the export again." }).waitFor();
    assert.deepEqual(await intents(page), []);
    assert.equal(await page.locator("#design-export-html").isDisabled(), true);
    await page.locator("#design-export-cancel").click();
    delete design.handle;

    // Studio turned off while the export is open: HTML is refused before the action runs.
    await page.locator("#design-export").click();
    await page.locator("#design-export-html:not([disabled])").waitFor();
    design.enabled = false;
    server.host.emit({ kind: "ext", name: "reduzuv:design", payload: { project: server.host.project.id, enabled: false, unavailable: null } });
    await page.locator("#design-status", { hasText: "Read only" }).waitFor();
    await page.locator("#design-export-html").click();
    await page.locator("#design-export-job-message", { hasText: "Enable Design Studio to publish an HTML artifact" }).waitFor();
    assert.equal(calls(design, "run_action").length, 0);
    await page.locator("#design-export-cancel").click();
    design.enabled = true;
    server.host.emit({ kind: "ext", name: "reduzuv:design", payload: { project: server.host.project.id, enabled: true, unavailable: null } });
    await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();

    // A screen 5,000 pixels wide: PNG is disabled, SVG still offered.
    const wide = { ...structuredClone(doc(design).nodes.s), geometry: { ...doc(design).nodes.s.geometry, width: { kind: "fixed", value: 5000 } } };
    const d = design.current("d-1");
    d.versions.push({ ...structuredClone(doc(design)), revision: 1, nodes: { ...structuredClone(doc(design).nodes), s: wide } });
    d.at += 1;
    server.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { project: server.host.project.id, document_id: "d-1", revision: 1 } });
    await page.locator("#design-status", { hasText: "Saved · revision 1" }).waitFor();
    await page.locator("#design-export").click();
    await page.locator("#design-export-svg:not([disabled])").waitFor();
    assert.equal(await page.locator("#design-export-png").isDisabled(), true);
    await page.locator("#design-export-screen", { hasText: "5000 × 300" }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a screen is exported at its size at the viewport it is shown at, its breakpoints applied", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const seeded = design.seed("d-1");
  // A responsive screen: 390 × 844 from 0, 1440 × 900 from 768, as "Add responsive layout" makes it.
  const fixed = (value) => ({ kind: "fixed", value });
  seeded.nodes.s.geometry = { ...seeded.nodes.s.geometry, width: fixed(1440), height: fixed(900) };
  seeded.nodes.s.breakpoints = [
    { min_width: 0, width: fixed(390), height: fixed(844), layout: null, visible: null },
    { min_width: 768, width: fixed(1440), height: fixed(900), layout: null, visible: null },
  ];
  const { page, errors } = await openSeeded(server, "light");
  try {
    await page.locator("#design-outline [data-node=f]").click();
    await page.locator("#design-selected", { hasText: "Frame" }).waitFor();
    const cases = [
      { viewport: null, width: 1440, height: 900 },
      { viewport: "design-viewport-mobile", width: 390, height: 844 },
      { viewport: "design-viewport-reduzuv", width: 1440, height: 900 },
    ];
    for (const [i, c] of cases.entries()) {
      if (c.viewport) {
        await page.locator("#design-view").click();
        await page.locator(`#${c.viewport}`).click();
      }
      await page.locator("#design-export").click();
      await page.locator("#design-export-screen", { hasText: `Screen 1 · ${c.width} × ${c.height}` }).waitFor();
      const png = await downloaded(page, () => page.locator("#design-export-png").click());
      assert.ok(png.bytes.includes(Buffer.from(`s.png ${c.width}x${c.height}`)), c.viewport);
      const asked = calls(design, "reduzuv.design_render_export");
      assert.equal(asked.length, i + 1);
      assert.deepEqual([asked[i].width, asked[i].height, asked[i].scale], [c.width, c.height, 1], c.viewport);
      await page.locator("#design-export-job").waitFor({ state: "detached" });
    }
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

// A PNG of one colour, `width` by `height`.
function png(width, height) {
  const { deflateSync, crc32 } = zlib;
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "latin1");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, "latin1"), data])) >>> 0, 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, Buffer.from([0x33, 0x5e, 0xb7]))]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

// Chooses `file` through the editor's Insert image.
async function chooseImage(page, file) {
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.locator("#design-insert-image").click()]);
  await chooser.setFiles(file);
}

// The picture the canvas shows for a node: its decoded size, or the words in its place.
const drawnImage = (page, id) =>
  page.evaluate((node) => {
    const el = document.querySelector("#design-frame").contentDocument.querySelector(`[data-node="${node}"]`);
    const img = el?.querySelector("img.image");
    if (img?.complete && img.naturalWidth > 0) return `${img.naturalWidth}x${img.naturalHeight}`;
    return el?.querySelector(".image-note")?.textContent ?? null;
  }, id);

for (const theme of ["light", "dark"]) {
  test(`an image is kept, inspected and published before the command that inserts it, and drawn on the canvas (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    design.seed("d-1");
    const { page, errors } = await openSeeded(server, theme);
    try {
      const bytes = png(640, 480);
      const sha = createHash("sha256").update(bytes).digest("hex");
      const from = design.calls.length;
      await chooseImage(page, { name: "photo.png", mimeType: "image/png", buffer: bytes });
      await page.locator("#design-status", { hasText: "revision 1" }).waitFor();
      await page.locator("#design-selected", { hasText: "Image" }).waitFor();
      // (Reads beside the insertion, the sidebar's and the canvas's, are left out.)
      const beside = ["reduzuv.design_image_read", "reduzuv.design_draft_list", "reduzuv.design_status", "reduzuv.design_list"];
      const names = design.calls.slice(from).map((c) => c.name).filter((n) => !beside.includes(n));
      assert.deepEqual(names, [
        "reduzuv.design_draft_save",
        "reduzuv.design_draft_save",
        "reduzuv.design_inspect_staged_image",
        "reduzuv.design_draft_open",
        "reduzuv.design_publish_staged_image",
        "reduzuv.design_draft_save",
        "reduzuv.design_command",
        "reduzuv.design_draft_save",
        "reduzuv.design_draft_remove",
        "reduzuv.design_draft_remove",
        "reduzuv.design_draft_remove",
      ]);
      // The image's checkpoint and staged saved edit go; the one that protected the command
      // sets the asset, so a checkpoint of the saved design takes its place as the session's
      // source of it.
      const [journal, source] = design.calls.slice(from).filter((c) => c.name === "reduzuv.design_draft_save").slice(-2).map((c) => c.params);
      assert.equal(journal.draft.command.operations[0].kind, "set_asset");
      assert.deepEqual([...design.drafts.keys()], [source.draft_id]);
      assert.deepEqual([source.draft.checkpoint, source.draft.command, source.draft.asset_checkpoints], [true, null, [journal.draft_id]]);
      const saves = design.calls.slice(from).filter((c) => c.name === "reduzuv.design_draft_save").map((c) => c.params.draft);
      assert.equal(saves[0].checkpoint, true);
      assert.equal(saves[0].pending_image, undefined);
      assert.equal(saves[1].pending_image.digest, sha);
      assert.equal(Buffer.from(saves[1].pending_image.data, "base64").equals(bytes), true);
      assert.deepEqual(Object.keys(saves[1].pending_image.intent), ["command_id", "asset_id", "node_id", "parent_id", "x", "y"]);
      const [setAsset, insert] = calls(design, "reduzuv.design_command")[0].operations;
      const { asset_id, node_id, command_id } = saves[1].pending_image.intent;
      assert.equal(calls(design, "reduzuv.design_command")[0].command_id, command_id);
      assert.deepEqual(setAsset, {
        kind: "set_asset",
        id: asset_id,
        asset: { path: `.vokdesign-asset-${sha}`, digest: sha, byte_count: bytes.length, media_type: "image/png", width: 640, height: 480, source: null, attribution: null, license: null, embedding_allowed: null },
      });
      assert.deepEqual([insert.kind, insert.id, insert.parent_id, insert.node.kind], ["insert_node", node_id, "s", { kind: "image", asset_id }]);
      assert.deepEqual([insert.node.geometry.x, insert.node.geometry.y, insert.node.geometry.width.value, insert.node.geometry.height.value], [40, 40, 320, 240]);
      assert.equal(design.drafts.size, 1, "the image's saved edits went once it was saved; the asset's source stays");
      await page.waitForFunction((id) => {
        const img = document.querySelector("#design-frame").contentDocument.querySelector(`[data-node="${id}"] img.image`);
        return img?.complete && img.naturalWidth === 640;
      }, node_id);
      assert.deepEqual(calls(design, "reduzuv.design_image_read").at(-1), { document_id: "d-1", revision: 1, asset_id });
      await page.screenshot({ path: join(artifacts, `design-image-${theme}.png`) });

      // A small picture keeps its size.
      await page.locator("#design-overlay").focus();
      await page.keyboard.press("Escape");
      await page.locator("#design-selected", { hasText: "Screen 1" }).waitFor();
      await chooseImage(page, { name: "small.png", mimeType: "image/png", buffer: png(100, 50) });
      await page.locator("#design-status", { hasText: "revision 2" }).waitFor();
      const small = calls(design, "reduzuv.design_command")[1].operations[1].node.geometry;
      assert.deepEqual([small.width.value, small.height.value], [100, 50]);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("an image the host cannot take is discarded with its saved edits, and a picture that does not prove itself is unavailable until Retry images", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const { page, errors } = await openSeeded(server, "light");
  const plain = design.constructor.prototype.handle;
  try {
    // Not an image: refused before anything is kept.
    await chooseImage(page, { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello") });
    await page.locator("#design-status", { hasText: "Choose an image under 20 MB" }).waitFor();
    assert.equal(calls(design, "reduzuv.design_draft_save").length, 0);

    // Said to be a PNG but none: the host's reason, then Discard image removes both saved edits.
    await chooseImage(page, { name: "fake.png", mimeType: "image/png", buffer: Buffer.from("not a picture at all, only words") });
    await page.locator("#design-image-message", { hasText: "Only PNG, JPEG and WebP images can be inserted" }).waitFor();
    assert.equal(design.drafts.size, 2);
    await page.locator("#design-back").click();
    await page.locator("#design-back").waitFor({ state: "detached" });
    await page.locator(".studio-design", { hasText: "Untitled" }).click();
    await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();
    assert.equal(design.drafts.size, 2, "a staged image left stays kept");
    for (const id of [...design.drafts.keys()]) design.drafts.delete(id);

    await chooseImage(page, { name: "fake.png", mimeType: "image/png", buffer: Buffer.from("not a picture at all, only words") });
    await page.locator("#design-image-discard:not([disabled])").waitFor();
    await page.locator("#design-image-discard").click();
    await page.locator("#design-image").waitFor({ state: "detached" });
    assert.equal(design.drafts.size, 0);
    assert.equal(calls(design, "reduzuv.design_command").length, 0);

    // A publication that names another picture is not followed by the command.
    design.handle = function (n, p) {
      const a = plain.call(this, n, p);
      return n === "reduzuv.design_publish_staged_image" ? { ...a, width: a.width + 1 } : a;
    };
    await chooseImage(page, { name: "photo.png", mimeType: "image/png", buffer: png(64, 64) });
    await page.locator("#design-image-message", { hasText: "Image publication could not be verified" }).waitFor();
    assert.equal(calls(design, "reduzuv.design_command").length, 0);
    await page.locator("#design-image-discard").click();
    await page.locator("#design-image").waitFor({ state: "detached" });
    delete design.handle;

    // The picture read back with another digest is not shown; Retry images reads it again.
    design.handle = function (n, p) {
      const a = plain.call(this, n, p);
      return n === "reduzuv.design_image_read" ? { ...a, data: Buffer.from("other bytes of the same size?").toString("base64").slice(0, a.data.length) } : a;
    };
    await chooseImage(page, { name: "photo.png", mimeType: "image/png", buffer: png(64, 64) });
    await page.locator("#design-status", { hasText: "revision 1" }).waitFor();
    const image = Object.entries(doc(design).nodes).find(([, n]) => n.kind.kind === "image")[0];
    await page.locator("#design-retry-images").waitFor();
    assert.equal(await drawnImage(page, image), "Image unavailable");
    delete design.handle;
    await page.locator("#design-retry-images").click();
    await page.waitForFunction((id) => {
      const img = document.querySelector("#design-frame").contentDocument.querySelector(`[data-node="${id}"] img.image`);
      return img?.complete && img.naturalWidth === 64;
    }, image);
    await page.locator("#design-retry-images").waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("closing while an image is worked on waits for its steps: a saved image goes in first, a refused one stays kept", fakeOnly, async () => {
  const cases = [
    { published: true, revision: 1, images: 1 },
    { published: false, revision: 0, images: 0 },
  ];
  for (const c of cases) {
    const server = await startServer({});
    const design = server.host.design;
    design.seed("d-1");
    const { page, errors } = await openSeeded(server, "light");
    // The publication waits until the test lets it go; `held` settles once it arrived.
    const handle = design.handle.bind(design);
    let release = () => {};
    let arrived = () => {};
    const held = new Promise((resolve) => (arrived = resolve));
    design.handle = (name, p) => {
      if (name !== "reduzuv.design_publish_staged_image") return handle(name, p);
      return new Promise((resolve, reject) => {
        release = () => (c.published ? resolve(handle(name, p)) : reject(new Error("The image store is full")));
        arrived();
      });
    };
    try {
      await chooseImage(page, { name: "photo.png", mimeType: "image/png", buffer: png(64, 64) });
      await held;
      await page.locator("#design-back").click();
      release();
      // The editor closes once the image's steps ended, back on the gallery.
      await page.locator("#design-back").waitFor({ state: "detached" });
      await page.locator(".studio-design", { hasText: "Untitled" }).waitFor();
      const shown = doc(design);
      assert.equal(shown.revision, c.revision, `published: ${c.published}`);
      assert.equal(Object.values(shown.nodes).filter((n) => n.kind.kind === "image").length, c.images);
      assert.equal(calls(design, "reduzuv.design_command").length, c.images);
      // A refused image stays kept in its saved edit; a saved one leaves none of its own.
      const staged = [...design.drafts.values()].filter((d) => d.pending_image).length;
      assert.equal(staged, c.published ? 0 : 1);
      assert.deepEqual(errors, []);
    } finally {
      delete design.handle;
      await page.close();
      await server.close();
    }
  }
});

for (const theme of ["light", "dark"]) {
  test(`the checkpoint kept for an image's asset is its source until a newer one covers it, and is never offered as unsaved (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    design.seed("d-1");
    const { page, errors } = await openSeeded(server, theme);
    try {
      await chooseImage(page, { name: "photo.png", mimeType: "image/png", buffer: png(32, 32) });
      await page.locator("#design-status", { hasText: "revision 1" }).waitFor();
      await page.locator("#design-selected", { hasText: "Image" }).waitFor();
      const saves = () => calls(design, "reduzuv.design_draft_save");
      const [journal, source] = saves().slice(-2);
      assert.equal(journal.draft.command.operations[0].kind, "set_asset");
      assert.equal(journal.draft.asset_checkpoints, undefined, "the image's checkpoint, removed, is no longer named");
      assert.deepEqual([source.draft.checkpoint, source.draft.command], [true, null]);

      // The next edit's saved edit names the source and, holding the asset itself, replaces it
      // by its own checkpoint; the older one goes from the host.
      await page.keyboard.press("Delete");
      await page.locator("#design-status", { hasText: "revision 2" }).waitFor();
      const [next, after] = saves().slice(-2);
      assert.deepEqual(next.draft.asset_checkpoints, [source.draft_id]);
      assert.ok(Object.keys(next.draft.document.assets).length > 0);
      assert.deepEqual([...design.drafts.keys()], [after.draft_id], "only the newest checkpoint stays");
      assert.ok(await fitsPane(page));
      await page.screenshot({ path: join(artifacts, `design-asset-sources-${theme}.png`) });

      // A reload leaves it behind: it holds no unsaved change, so opening it offers nothing to
      // send and it goes.
      await page.reload();
      await page.locator("#design-status", { hasText: "Saved · revision 2" }).waitFor();
      await page.locator(".design-draft", { hasText: "Open edit 1" }).click();
      await page.locator("#design-status", { hasText: "That saved edit held no unsaved change" }).waitFor();
      assert.equal(await page.locator("#design-retry").count(), 0, "nothing is shown as unsent");
      assert.equal(design.drafts.size, 0);
      assert.equal(calls(design, "reduzuv.design_command").length, 2);

      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

for (const theme of ["light", "dark"]) {
  test(`a restored saved edit's picture, no longer in the design, is read back from the saved edit that keeps it (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    design.seed("d-1");
    const { page, errors } = await openSeeded(server, theme);
    const plain = design.constructor.prototype.handle;
    try {
      const bytes = png(32, 24);
      await chooseImage(page, { name: "photo.png", mimeType: "image/png", buffer: bytes });
      await page.locator("#design-status", { hasText: "revision 1" }).waitFor();
      await page.locator("#design-selected", { hasText: "Image" }).waitFor();
      const [, insert] = calls(design, "reduzuv.design_command")[0].operations;

      // Deleting it is kept in a saved edit but never reaches the design.
      design.handle = function (n, p) {
        if (n === "reduzuv.design_command") throw new Error("The runtime did not answer");
        return plain.call(this, n, p);
      };
      await page.keyboard.press("Delete");
      await page.locator("#design-status", { hasText: "The runtime did not answer" }).waitFor();
      delete design.handle;
      const journal = calls(design, "reduzuv.design_draft_save").at(-1).draft_id;
      assert.deepEqual([...design.drafts.keys()], [journal]);

      // Another window takes the image out; the project no longer holds its picture.
      const d = design.current("d-1");
      const next = structuredClone(d.versions[d.at]);
      next.nodes.s.child_ids = next.nodes.s.child_ids.filter((c) => c !== insert.id);
      delete next.nodes[insert.id];
      next.assets = {};
      next.revision += 1;
      d.versions.splice(d.at + 1);
      d.versions.push(next);
      d.at += 1;
      design.published.clear();

      await page.reload();
      await page.locator("#design-status", { hasText: "Saved · revision 2" }).waitFor();
      await page.locator(".design-draft", { hasText: "Open edit 1" }).click();
      await page.locator("#design-status", { hasText: "The design changed since this edit" }).waitFor();
      await page.waitForFunction((id) => {
        const img = document.querySelector("#design-frame").contentDocument.querySelector(`[data-node="${id}"] img.image`);
        return img?.complete && img.naturalWidth === 32;
      }, insert.id);
      const asset = insert.node.kind.asset_id;
      const digest = createHash("sha256").update(bytes).digest("hex");
      assert.deepEqual(calls(design, "reduzuv.design_image_read").at(-1), { document_id: "d-1", revision: 1, asset_id: asset });
      assert.deepEqual(calls(design, "reduzuv.design_draft_asset").at(-1), { draft_id: journal, path: `.vokdesign-asset-${digest}`, digest });
      assert.equal(await page.locator("#design-retry-images").count(), 0);
      await page.screenshot({ path: join(artifacts, `design-restored-picture-${theme}.png`) });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("an image left staged is taken up again from its saved edit after the editor reopens", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const { page, errors } = await openSeeded(server, "light");
  const plain = design.constructor.prototype.handle;
  try {
    // The publication fails once: the image stays staged in its saved edit, beside the checkpoint.
    design.handle = function (n, p) {
      if (n === "reduzuv.design_publish_staged_image") throw new Error("The runtime did not answer");
      return plain.call(this, n, p);
    };
    await chooseImage(page, { name: "photo.png", mimeType: "image/png", buffer: png(64, 48) });
    await page.locator("#design-image-message", { hasText: "The runtime did not answer" }).waitFor();
    delete design.handle;
    await page.locator("#design-back").click();
    await page.locator(".studio-design", { hasText: "Untitled" }).click();
    await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();
    assert.equal(design.drafts.size, 2);

    // The checkpoint alone holds nothing to send: opened, it goes.
    const [checkpoint, staged] = [...design.drafts.keys()];
    assert.equal(design.drafts.get(checkpoint).pending_image, undefined);
    await page.locator(".design-draft", { hasText: "Open edit 1" }).click();
    await page.locator("#design-status", { hasText: "That saved edit held no unsaved change" }).waitFor();
    assert.deepEqual([...design.drafts.keys()], [staged]);

    // The staged image goes on: inspected, published and inserted as it was meant to be.
    const { intent } = design.drafts.get(staged).pending_image;
    await page.locator(".design-draft", { hasText: "Open edit 1" }).click();
    await page.locator("#design-status", { hasText: "revision 1" }).waitFor();
    await page.locator("#design-selected", { hasText: "Image" }).waitFor();
    const [, insert] = calls(design, "reduzuv.design_command")[0].operations;
    assert.deepEqual([insert.id, insert.node.kind.asset_id, insert.node.geometry.width.value], [intent.node_id, intent.asset_id, 64]);
    assert.equal(calls(design, "reduzuv.design_command")[0].command_id, intent.command_id);
    // Only a checkpoint of the saved design stays, as the source of the new asset.
    assert.equal(design.drafts.size, 1);
    const [left] = design.drafts.values();
    assert.deepEqual([left.checkpoint, left.command, Object.keys(left.document.assets)], [true, null, [intent.asset_id]]);
    await page.waitForFunction((id) => document.querySelector("#design-frame").contentDocument.querySelector(`[data-node="${id}"] img.image`)?.naturalWidth === 64, intent.node_id);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
