// Agents kept per folder by an older page (browser storage "vok-desktop-kept:{runtime}:{project}")
// become the runtime's pins when the page loads, once: the names not pinned yet are appended
// in their order and the old key is gone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "./server.mjs";
import { launch } from "./browser.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test("agents kept per folder become the runtime's pins when the page loads", async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.evaluate(() => {
      localStorage.setItem("vok-desktop-kept:local:Personal", '["writer","editor"]');
      localStorage.setItem("vok-desktop-kept:http://127.0.0.1:9:Work", "not a list");
      localStorage.setItem("vok.pins.local", '[["Personal","writer"]]');
    });
    await page.reload();
    await page.locator(".greeting").waitFor();
    const stored = await page.evaluate(() =>
      Object.fromEntries(Object.keys(localStorage).filter((k) => k.startsWith("vok-desktop-kept:") || k.startsWith("vok.pins.")).sort().map((k) => [k, localStorage.getItem(k)]))
    );
    assert.deepEqual(stored, {
      "vok.pins.http://127.0.0.1:9": "[]",
      "vok.pins.local": '[["Personal","writer"],["Personal","editor"]]',
    });
  } finally {
    await page.close();
    await server.close();
  }
});
