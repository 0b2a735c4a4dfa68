// Uploads from the browser, against the real program (`--serve`, vok-desktop): a folder of
// this device (nested files, one larger than a call) becomes a new project that the page
// opens, with its files in the Files view byte for byte; files added to the open project
// arrive under free names beside the ones already there.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { rpc } from "./feed.mjs";

// Staged uploads and projects made of them are the program's: the fake has none.
const real = { skip: usesFake ? "uploads belong to the program" : false };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function projectFolder(server) {
  const summary = await rpc(server, "summary", {});
  const listed = await rpc(server, "resource", {
    ref: { location: summary.result.location, kind: "file", id: "" },
    operation: { kind: "files", input: null },
  });
  assert.equal(listed.ok, true, JSON.stringify(listed));
  return { project: summary.result.location.project, root: listed.result.root };
}

test("a folder of this device becomes a new project, and files join the open one", real, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  const here = mkdtempSync(join(tmpdir(), "vok-upload-"));
  try {
    const site = join(here, "garden-site");
    mkdirSync(join(site, "css"), { recursive: true });
    writeFileSync(join(site, "index.html"), "<h1>Garden</h1>\n");
    writeFileSync(join(site, "css", "a.css"), "h1 { color: green; }\n");
    // Larger than one call: it goes in pieces at their offsets.
    const big = Buffer.alloc(5 * 1024 * 1024 + 17);
    for (let i = 0; i < big.length; i++) big[i] = (i * 31) & 0xff;
    writeFileSync(join(site, "photo.bin"), big);

    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const before = await projectFolder(server);
    await openView(page, "files");
    await page.locator("#files-new-project").waitFor();
    await page.locator("#files-folder-input").setInputFiles(site);
    // The page opens the new project and lists its files.
    await page.locator('#files-list [data-path="index.html"]').waitFor({ timeout: 60_000 });
    const after = await projectFolder(server);
    assert.notEqual(after.project, before.project);
    const projects = await rpc(server, "projects", {});
    assert.ok(JSON.stringify(projects.result).includes("garden-site"), JSON.stringify(projects.result));
    assert.equal(readFileSync(join(after.root, "css", "a.css"), "utf8"), "h1 { color: green; }\n");
    assert.ok(readFileSync(join(after.root, "photo.bin")).equals(big));
    // The bar says what the upload made, not its last piece's progress.
    await page.locator("#files-upload-status", { hasText: "Made the project garden-site from the folder (3 files)" }).waitFor();
    await page.screenshot({ path: join(artifacts, "upload-project.png") });

    // Files added to the open project: a clash gets the next free name.
    const note = join(here, "index.html");
    writeFileSync(note, "<p>second</p>\n");
    await page.locator("#files-add-input").setInputFiles(note);
    await page.locator('#files-list [data-path="index 2.html"]').waitFor();
    await page.locator("#files-upload-status", { hasText: /Added index 2\.html/ }).waitFor();
    assert.equal(readFileSync(join(after.root, "index 2.html"), "utf8"), "<p>second</p>\n");
    assert.equal(readFileSync(join(after.root, "index.html"), "utf8"), "<h1>Garden</h1>\n");
  } finally {
    rmSync(here, { recursive: true, force: true });
    await page.close();
    await server.close();
  }
});
