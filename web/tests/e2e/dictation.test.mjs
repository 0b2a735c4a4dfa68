// Dictation in the message box, in Chromium with a fake microphone that plays a sentence
// spoken by espeak-ng (16 kHz by sox, padded with silence): the button held while it plays,
// the preview above the box while it is held, and the final text put into the box when it
// is let go. Against the real program the words are transcribed on this computer, and the
// text must be the sentence within a word error rate of 20 %.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch } from "./browser.mjs";
import { SENTENCE } from "./fake-dictation.mjs";

let folder;
let browser;
let playing; // seconds of sound the microphone plays
let spoken; // 10 ms frames of the sound that are speech, not silence

// How many 10 ms frames of a 16 kHz recording (signed 16-bit samples) are louder than silence.
function loudFrames(bytes) {
  const samples = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length >> 1);
  let loud = 0;
  for (let at = 0; at + 160 <= samples.length; at += 160) {
    let energy = 0;
    for (let i = at; i < at + 160; i++) energy += samples[i] * samples[i];
    if (Math.sqrt(energy / 160) > 1000) loud += 1;
  }
  return loud;
}

function words(text) {
  return text.toLowerCase().replace(/[^a-z0-9' ]/g, " ").split(/\s+/).filter(Boolean);
}

function wordErrorRate(reference, hypothesis) {
  const r = words(reference);
  const h = words(hypothesis);
  let row = Array.from({ length: h.length + 1 }, (_, j) => j);
  for (let i = 1; i <= r.length; i++) {
    const next = [i];
    for (let j = 1; j <= h.length; j++)
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (r[i - 1] === h[j - 1] ? 0 : 1));
    row = next;
  }
  return row[h.length] / r.length;
}

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "vok-dictation-"));
  const said = join(folder, "said.wav");
  const voice = spawnSync("espeak-ng", ["-v", "en-us+m1", "-s", "130", "-w", join(folder, "raw.wav"), SENTENCE]);
  assert.equal(voice.status, 0, "espeak-ng");
  const sox = spawnSync("sox", [join(folder, "raw.wav"), "-r", "48000", "-c", "1", "-b", "16", said, "norm", "-3", "pad", "0.3", "3"]);
  assert.equal(sox.status, 0, "sox");
  const length = spawnSync("soxi", ["-D", said], { encoding: "utf8" });
  assert.equal(length.status, 0, "soxi");
  playing = Number(length.stdout.trim());
  const heard16k = join(folder, "said.raw");
  const down = spawnSync("sox", [said, "-r", "16000", "-t", "raw", "-e", "signed", "-b", "16", heard16k]);
  assert.equal(down.status, 0, "sox");
  spoken = loudFrames(readFileSync(heard16k));
  assert.ok(spoken > 100, `the sound has speech (${spoken} frames)`);
  browser = await launch({
    args: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${said}%noloop`],
  });
});
after(async () => {
  await browser?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test("held, the button records; let go, the words are in the box", async () => {
  const server = await startServer({ script: [] });
  try {
    const page = await browser.newPage();
    // When the microphone opened, which is when it starts playing the sentence: the press
    // shows "listening" at once, but the microphone opens only once the runtime has begun the
    // dictation, which under load can be seconds later.
    await page.addInitScript(() => {
      const open = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = async (constraints) => {
        const stream = await open(constraints);
        window.microphoneOpenedAt = Date.now();
        return stream;
      };
    });
    await page.goto(server.url);
    const button = page.locator("#dictate");
    await button.waitFor({ state: "visible" });
    assert.equal(await button.getAttribute("aria-label"), "Hold to speak");
    await page.locator("#message").fill("Note:");
    // What the button does comes with the first press, not with the page.
    const recorderLoaded = () =>
      page.evaluate(() => performance.getEntriesByType("resource").some((e) => new URL(e.name).pathname.endsWith("/js/dictation-recorder.js")));
    assert.equal(await recorderLoaded(), false);

    const box = await button.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.locator("#dictate.listening").waitFor();
    assert.equal(await recorderLoaded(), true);
    // The preview shows words while the button is held.
    await page.waitForFunction(
      () => {
        const t = document.getElementById("dictation-preview")?.textContent ?? "";
        return t !== "" && t !== "Listening…" && t !== "Downloading speech model";
      },
      null,
      { timeout: 20000 }
    );
    // The page stops for a while as a busy computer's would, while the sentence plays: the
    // recording still holds all of it.
    await page.evaluate(() => {
      const until = Date.now() + 1500;
      while (Date.now() < until);
    });
    // Held until the sentence has played (the microphone plays it once, from the moment it
    // opens), so that the recording holds all of it. The preview's last word is no sign of
    // that: a preview reads the words so far, and the last one can read wrong while it is cut.
    const openedAt = await page.evaluate(() => window.microphoneOpenedAt);
    assert.equal(typeof openedAt, "number", "the microphone opened");
    const left = openedAt + playing * 1000 + 500 - Date.now();
    if (!usesFake && left > 0) await new Promise((done) => setTimeout(done, left));
    await page.mouse.up();
    await page.waitForFunction(() => document.getElementById("message").value.length > "Note:".length, null, { timeout: 30000 });
    const typed = await page.locator("#message").inputValue();
    assert.ok(typed.startsWith("Note: "), typed);
    const heard = typed.slice("Note: ".length);
    const wer = wordErrorRate(SENTENCE, heard);
    console.log(`dictation: ${JSON.stringify(heard)}, word error rate ${(wer * 100).toFixed(1)} %`);
    if (usesFake) {
      assert.equal(heard, SENTENCE);
      // The fake hears nothing, so what it was sent is compared with what was played.
      const [recording] = server.host.dictation.finished;
      const loud = loudFrames(recording);
      assert.ok(Math.abs(loud - spoken) <= spoken * 0.05, `${loud} frames of speech recorded, ${spoken} played`);
    }
    else assert.ok(wer <= 0.2, heard);
    assert.equal(await page.locator("#dictation-preview").textContent(), "");
    assert.equal(await page.locator("#dictate.listening").count(), 0);
  } finally {
    await server.close();
  }
});
