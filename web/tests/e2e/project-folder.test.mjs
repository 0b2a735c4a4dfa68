// A project made without a folder gets one before its first message: the page asks the
// program for a folder the person can see ("reduzuv.folder" with the project's name, which the
// program makes under Documents/VOK) and makes it the project's ("workspace"); the message goes
// after it, and a project that has its folder is asked nothing. At 1280 and 400 px.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, existsSync } from "node:fs";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";
import { rpc } from "./feed.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

for (const width of [1280, 400]) {
  test(`a project without a folder gets one before its first message (${width} px)`, async () => {
    const server = await startServer({ script: script("plain", "plain") });
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const asked = [];
    page.on("request", (r) => {
      if (!r.url().endsWith("/rpc")) return;
      const body = JSON.parse(r.postData() ?? "{}");
      const op = body.params?.operation;
      if (body.method === "send") asked.push("send");
      else if (op?.kind === "extension" && op.input?.name === "reduzuv.folder") asked.push(`folder ${op.input.params.name}`);
      else if (op?.kind === "workspace") asked.push(`workspace ${op.input?.path ?? ""}`);
    });
    try {
      // The person's Documents folder, where the program makes the project's.
      const documents = usesFake ? "/home/fake/Documents" : join(server.folder, "home", "Documents");
      if (!usesFake) mkdirSync(documents, { recursive: true });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      const { result: before } = await rpc(server, "summary", {});
      assert.equal(before.project.workspace ?? null, null, "the project has no folder yet");
      const name = before.project.name;
      const folder = join(documents, "VOK", name);

      await page.locator("#message").fill(scenarios.plain.message);
      await page.keyboard.press("Enter");
      await page.locator(".turn:not(.running) .turn-footer").waitFor();
      assert.deepEqual(asked, [`folder ${name}`, `workspace ${folder}`, "send"]);
      const { result: after } = await rpc(server, "summary", {});
      assert.equal(after.project.workspace, folder);
      if (!usesFake) assert.ok(existsSync(folder), "the folder was made");

      // Its folder given, the project is asked nothing more.
      asked.length = 0;
      await page.locator("#message").fill(scenarios.plain.message);
      await page.keyboard.press("Enter");
      await page.locator(".turn:not(.running) .turn-footer").nth(1).waitFor();
      assert.deepEqual(asked, ["send"]);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}
