// The project's Terminal in the page, against the real program (`--serve`, vok-desktop): the
// person's shell runs `ls` and a Python line in the project's folder; after a reload the same
// shell comes back with its history and takes keys again. The emulator is loaded only when
// the Terminal first opens.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { rpc } from "./feed.mjs";

// Terminals are the program's (pseudo-terminals and the person's shell): the fake has none.
const real = { skip: usesFake ? "Terminals belong to the program" : false };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// What the emulator shows, row by row.
async function screen(page) {
  return page.locator(".terminal-host .xterm-rows").innerText();
}

// Waits until the emulator shows `text`; when it does not, the error holds what it shows
// instead.
async function shows(page, text) {
  try {
    await page.waitForFunction(
      (wanted) => (document.querySelector(".terminal-host .xterm-rows")?.textContent ?? "").includes(wanted),
      text,
      { timeout: 30_000 }
    );
  } catch (e) {
    const shown = await screen(page).catch(() => "(no emulator)");
    throw new Error(`the Terminal never showed ${JSON.stringify(text)}; it shows:\n${shown}`, { cause: e });
  }
}

async function typeLine(page, line) {
  await page.locator(".terminal-host textarea").focus();
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

test("the project's Terminal runs ls and Python, and a reload finds the same shell with its history", real, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  const asked = [];
  page.on("request", (r) => asked.push(r.url()));
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    assert.equal(asked.filter((u) => u.includes("xterm")).length, 0, "the emulator waits for the Terminal");

    // A file in the project's folder for `ls` to find: a Terminal opens in the folder the
    // person chose for the project.
    const summary = await rpc(server, "summary", {});
    const chosen = await rpc(server, "project_folder", { id: summary.result.location.project, path: mkdtempSync(join(tmpdir(), "vok-terminal-")) });
    assert.equal(chosen.ok, true, JSON.stringify(chosen));
    const listed = await rpc(server, "resource", {
      ref: { location: summary.result.location, kind: "file", id: "" },
      operation: { kind: "files", input: null },
    });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    writeFileSync(join(listed.result.root, "notes-for-ls.txt"), "hello\n");

    await openView(page, "terminal");
    await page.locator(".terminal-host .xterm").waitFor();
    assert.ok(asked.some((u) => u.endsWith("vendor/xterm/xterm.js")));
    // The status says where the shell started in words once it has; the folder's path, named
    // by the store's id, is its tooltip and what Copy path copies.
    const status = page.locator(".terminal-status", { hasText: "In the project's folder" });
    await status.waitFor();
    assert.equal(await status.getAttribute("title"), listed.result.root);
    assert.equal(await status.locator(".copy-button").getAttribute("aria-label"), `Copy the folder's path ${listed.result.root}`);
    await typeLine(page, "ls");
    await shows(page, "notes-for-ls.txt");
    await typeLine(page, "python3 -c 'print(6 * 7, \"from\", \"python\")'");
    await shows(page, "42 from python");
    await page.screenshot({ path: join(artifacts, "terminal.png") });

    // The same shell after a reload: its history, and it takes keys again. The keys of a line
    // are on their way until the shell answers it (the page sends them one write at a time,
    // and a reload drops those not sent yet), so the reload waits for the shell's answer:
    // "set:" and the value, which only the shell's expansion prints (the echoed line shows
    // `$KEPT`).
    await typeLine(page, 'export KEPT=still-here; echo "set:$KEPT"');
    await shows(page, "set:still-here");
    await page.reload();
    await page.locator(".greeting").waitFor();
    await openView(page, "terminal");
    await shows(page, "42 from python");
    await shows(page, "set:still-here");
    await typeLine(page, 'echo "now:$KEPT"');
    await shows(page, "now:still-here");
    assert.match(await screen(page), /echo "now:\$KEPT"/);
  } finally {
    await page.close();
    await server.close();
  }
});
