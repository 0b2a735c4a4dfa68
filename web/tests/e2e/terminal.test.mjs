// The project's Terminal in the page, against the real program (`--serve`, vok-desktop): the
// person's shell runs `ls` and a Python line in the project's folder; after a reload the same
// shell comes back with its history and takes keys again. The emulator is loaded only when
// the Terminal first opens.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts } from "./browser.mjs";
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

// Waits until the emulator shows `text` at least `times` times.
async function shows(page, text, times = 1) {
  await page.waitForFunction(
    ([wanted, n]) => (document.querySelector(".terminal-host .xterm-rows")?.textContent ?? "").split(wanted).length > n,
    [text, times],
    { timeout: 30_000 }
  );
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

    // A file in the project's folder for `ls` to find.
    const summary = await rpc(server, "summary", {});
    const listed = await rpc(server, "resource", {
      ref: { location: summary.result.location, kind: "file", id: "" },
      operation: { kind: "files", input: null },
    });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    writeFileSync(join(listed.result.root, "notes-for-ls.txt"), "hello\n");

    await page.locator("#show-terminal").click();
    await page.locator(".terminal-host .xterm").waitFor();
    assert.ok(asked.some((u) => u.endsWith("vendor/xterm/xterm.js")));
    // The status names the shell's folder once the shell has started.
    await page.locator(".terminal-status", { hasText: /workspaces/ }).waitFor();
    await typeLine(page, "ls");
    await shows(page, "notes-for-ls.txt");
    await typeLine(page, "python3 -c 'print(6 * 7, \"from\", \"python\")'");
    await shows(page, "42 from python");
    await page.screenshot({ path: join(artifacts, "terminal.png") });

    // The same shell after a reload: its history, and it takes keys again.
    await typeLine(page, "export KEPT=still-here");
    await page.reload();
    await page.locator(".greeting").waitFor();
    await page.locator("#show-terminal").click();
    await shows(page, "42 from python");
    await typeLine(page, "echo $KEPT");
    // The export line of the history, then what echo printed.
    await shows(page, "still-here", 2);
    assert.match(await screen(page), /echo \$KEPT/);
  } finally {
    await page.close();
    await server.close();
  }
});
