// Agents kept per folder by an older page (browser storage "vok-desktop-kept:{runtime}:{project}")
// become the runtime's pins when the page loads, once: the names not pinned yet are appended
// in their order and the old key is gone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "./server.mjs";
import { join } from "node:path";
import { launch, artifacts } from "./browser.mjs";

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

// The sidebar shows this runtime's pins of the shown project, in their order, each with its
// face's picture; pressing one opens the agent's chat beside the conversation.
test("the sidebar shows the pinned agents of the shown project, and a pin opens the agent's chat", async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#message").fill("/agent new writer");
    await page.keyboard.press("Enter");
    await page.locator(".note", { hasText: "writer is ready" }).waitFor();
    // No pins, no section.
    assert.equal(await page.locator("#sidebar #pins").count(), 0);
    const project = await page.evaluate(() => window.vok.summary.project);
    await page.evaluate((p) => {
      localStorage.setItem("vok-desktop-kept:local:" + p.name, '["writer","reader"]');
      localStorage.setItem("vok.pins.local", JSON.stringify([["Elsewhere", "critic"], [p.id, "editor"]]));
    }, project);
    await page.reload();
    const pins = page.locator("#sidebar #pins .pin");
    await page.locator("#sidebar #pins .pin-name", { hasText: "reader" }).waitFor();
    assert.deepEqual(await pins.locator(".pin-name").allInnerTexts(), ["editor", "writer", "reader"]);
    await page.locator("#sidebar #pins").getByText("Pinned").waitFor();
    const faces = await pins.locator("img.agent-face").evaluateAll((imgs) =>
      Promise.all(imgs.map(async (img) => (await img.decode(), { src: new URL(img.src).pathname, width: img.naturalWidth })))
    );
    assert.equal(faces.length, 3);
    for (const face of faces) {
      assert.match(face.src, /^\/ext\/mascot\/(face-[a-z]+\.(webp|png)|pets\/[a-z]+-[a-z]+\.webp)$/);
      assert.ok(face.width > 0, `${face.src} is drawn`);
    }
    await page.screenshot({ path: join(artifacts, "sidebar-pins.png") });
    await pins.filter({ hasText: "writer" }).click();
    await page.locator("#pane .pane-heading", { hasText: "writer" }).waitFor();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
