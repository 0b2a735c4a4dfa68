// Dictation that cannot write anything down says so above the box, in plain words, and the note
// goes away by itself: without a microphone (the browser refuses with "Requested device not
// found") it says none was found and what to do; with a microphone that hears only silence
// (Chromium's fake device playing a silent recording), letting go says nothing was heard and
// puts nothing into the box. Neither leaves an error under the box. 1280 and 400 px wide.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer } from "./server.mjs";
import { launch } from "./browser.mjs";

let folder;
let browser;
before(async () => {
  folder = mkdtempSync(join(tmpdir(), "vok-dictation-notes-"));
  const silence = join(folder, "silence.wav");
  const sox = spawnSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", silence, "trim", "0", "20"]);
  assert.equal(sox.status, 0, "sox");
  browser = await launch({
    args: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${silence}`],
  });
});
after(async () => {
  await browser?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const line = (page) => page.locator("#dictation-preview");

// The page with the dictation button shown, `width` pixels wide.
async function opened(server, width, init) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (init) await page.addInitScript(init);
  await page.setViewportSize({ width, height: 800 });
  await page.goto(server.url);
  await page.locator("#dictate").waitFor({ state: "visible" });
  return { page, errors };
}

// Holds the button with the pointer until `held` resolves, then lets go.
async function hold(page, held) {
  const box = await page.locator("#dictate").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await held();
  await page.mouse.up();
}

// The note shown, then gone again with nothing left under the box.
async function noteComesAndGoes(page, words) {
  await line(page).filter({ hasText: words }).waitFor();
  assert.equal(await page.locator(".composer-error").textContent(), "", "nothing is left under the box");
  await page.waitForFunction(() => document.getElementById("dictation-preview").textContent === "", null, { timeout: 30000 });
  assert.equal(await page.locator("#dictate.listening").count(), 0);
}

for (const width of [1280, 400]) {
  test(`without a microphone the press says so, with what to do, and the note goes (${width} px)`, async () => {
    const server = await startServer({ script: [] });
    // The browser's answer on a computer without any microphone.
    const { page, errors } = await opened(server, width, () => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("Requested device not found", "NotFoundError"));
    });
    try {
      await hold(page, () => line(page).filter({ hasText: "No microphone was found" }).waitFor());
      assert.equal(
        await line(page).textContent(),
        "No microphone was found. Connect one or turn it on in your computer's sound settings, then hold the button again."
      );
      await noteComesAndGoes(page, "No microphone was found");
      assert.equal(await page.locator("#message").inputValue(), "");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });

  test(`a microphone that hears nothing: letting go says nothing was heard, and the note goes (${width} px)`, async () => {
    const server = await startServer({ script: [] });
    const { page, errors } = await opened(server, width);
    try {
      // Held until a piece of the recording was taken, so there is a recording to finish.
      const chunk = () => page.waitForResponse((r) => r.url().endsWith("/rpc") && (r.request().postData() ?? "").includes('"dictation_chunk"'));
      await hold(page, chunk);
      await noteComesAndGoes(page, "Nothing was heard");
      assert.equal(await page.locator("#message").inputValue(), "", "nothing was put into the box");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}
