// The place switch above the projects, when the account has a cloud: "Cloud" opens the cloud's
// page (saying so while it waits, or why it could not), "Copy to Cloud" copies the shown
// project and its line follows the copy's events (an older event changes nothing), "Open"
// opens the copied project in the cloud, "Stop" stops a copy, a refused copy says why, and
// dismissing forgets the line. Without a cloud (the served program) the block is absent. It
// fits the sidebar at 400 px, in the light and the dark theme, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts } from "./browser.mjs";

const MiB = 1024 * 1024;
let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

for (const theme of ["light", "dark"]) {
  test(`the place switch opens the cloud and copies the project to it (${theme})`, async () => {
    const server = await startServer({});
    const page = await browser.newPage();
    await page.setViewportSize({ width: 400, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      if (!usesFake) {
        await page.goto(server.url);
        await page.locator(".greeting").waitFor();
        // The served program has no window of this computer: no cloud place here.
        await page.waitForFunction(() => document.querySelector("#place") === null || document.querySelector("#place").hidden);
        return;
      }
      const cloud = server.host.account.cloud;
      cloud.available = true;
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      // The sidebar of a narrow window is a drawer.
      await page.locator("#toggle-sidebar").click();
      const place = page.locator("#sidebar #place");
      await place.waitFor();
      await place.locator(".place-here[aria-current='true']", { hasText: "This computer" }).waitFor();
      const calls = () => server.host.account.calls.map((c) => c.name);
      const params = (name) => server.host.account.calls.filter((c) => c.name === name).map((c) => JSON.stringify(c.params));

      // "Cloud": the line says what happens while the cloud opens, then goes.
      await place.locator("button.place-cloud", { hasText: "Cloud" }).click();
      await place.locator(".place-line", { hasText: "Starting your cloud…" }).waitFor();
      await place.locator(".place-line").waitFor({ state: "detached" });
      assert.deepEqual(params("reduzuv.cloud_open"), ["{}"]);
      cloud.openFailure = "The cloud is not answering. Try again in a moment.";
      await place.locator("button.place-cloud", { hasText: "Cloud" }).click();
      await place.locator(".place-error[role='alert']", { hasText: "The cloud is not answering. Try again in a moment." }).waitFor();

      // Copy to Cloud, by keyboard: its progress, an older event ignored, then done.
      cloud.steps = [
        { seq: 11, phase: "copying", name: "vok", files: 1, total_files: 4, bytes: 41 * MiB, total_bytes: 292 * MiB },
        { seq: 13, phase: "copying", name: "vok", files: 2, total_files: 4, bytes: 100 * MiB, total_bytes: 292 * MiB },
        { seq: 12, phase: "copying", name: "vok", files: 1, total_files: 4, bytes: 41 * MiB, total_bytes: 292 * MiB },
        { seq: 14, phase: "done", name: "vok", cloud: { id: "cloud-p1", name: "vok (cloud)" } },
      ];
      await place.locator("button.place-copy", { hasText: "Copy to Cloud" }).focus();
      await page.keyboard.press("Enter");
      const line = place.locator(".place-copy-row .place-line");
      await line.filter({ hasText: "Getting ready to copy “vok”…" }).waitFor();
      await line.filter({ hasText: "Copying “vok” to the cloud · 1 of 4 files · 41 MB of 292 MB" }).waitFor();
      await line.filter({ hasText: "2 of 4 files · 100 MB of 292 MB" }).waitFor();
      assert.equal(await place.locator("button", { hasText: "Stop" }).count(), 1);
      await line.filter({ hasText: "“vok (cloud)” is in your cloud. Its chats stay on this computer." }).waitFor();
      assert.equal(await line.filter({ hasText: "1 of 4 files" }).count(), 0);
      assert.deepEqual(params("reduzuv.cloud_copy"), [JSON.stringify({ project: server.host.project.id })]);
      const shot = join(artifacts, `place-${theme}.png`);
      await page.screenshot({ path: shot });
      assert.ok(existsSync(shot));
      // "Open": the copied project in the cloud.
      await place.locator(".place-copy-row button", { hasText: "Open" }).click();
      await place.locator(".place-copy-row").waitFor({ state: "detached" });
      await page.waitForFunction(() => !document.querySelector("#place .place-button.place-cloud")?.disabled);
      assert.equal(params("reduzuv.cloud_open").at(-1), JSON.stringify({ project: "cloud-p1" }));

      // A copy refused before it started says why; dismissing forgets the line.
      cloud.copyFailure = "A copy to the cloud is already running.";
      await place.locator("button.place-copy", { hasText: "Copy to Cloud" }).click();
      await place.locator(".place-copy-row[data-phase='failed'] .place-line", { hasText: "A copy to the cloud is already running." }).waitFor();
      await place.locator(".place-copy-row button[aria-label='Dismiss']").click();
      await place.locator(".place-copy-row").waitFor({ state: "detached" });
      assert.ok(calls().includes("reduzuv.cloud_copy_clear"));

      // A copy stopped part way.
      cloud.hold = true;
      await place.locator("button.place-copy", { hasText: "Copy to Cloud" }).click();
      await line.filter({ hasText: "0 of 2 files · 0 bytes of 900 bytes" }).waitFor();
      await place.locator("button", { hasText: "Stop" }).click();
      await line.filter({ hasText: "Copy stopped. Nothing was added to your cloud." }).waitFor();
      assert.ok(calls().includes("reduzuv.cloud_copy_stop"));
      await place.locator("button.place-copy", { hasText: "Copy to Cloud" }).waitFor();

      // Nothing overflows the narrow sidebar.
      const wide = await place.evaluate((el) => el.scrollWidth > el.clientWidth + 1);
      assert.equal(wide, false);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("without a cloud the place switch is absent", { skip: usesFake ? false : "the fake's account decides" }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.waitForFunction(() => performance.getEntriesByType("resource").length > 0);
    assert.ok(server.host.account.calls.some((c) => c.name === "reduzuv.cloud_place"));
    assert.equal(await page.locator("#place").count(), 0);
    // Signing in that brings a cloud shows it.
    server.host.account.cloud.available = true;
    server.host.emit({ kind: "ext", name: "reduzuv:account", payload: { state: "signed_in", waiting: false, soon: false, mobileError: null, error: null } });
    await page.locator("#toggle-sidebar").click();
    await page.locator("#sidebar #place .place-button.place-cloud").waitFor();
  } finally {
    await page.close();
    await server.close();
  }
});
