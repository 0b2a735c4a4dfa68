// The program's own tools to create with, in the plug-ins view's "Create" cards, and the CAD
// set-up under Settings › Advanced › Storage, against the fake runtime and the program: Design
// Studio says whether it is on for the project, is switched on and off there and opens Studio; Godot and Blender say whether
// they are installed and, once the person confirms, remove the installed program; Meshy takes
// a key (a key not of Meshy's form is refused and the field is emptied once it was sent, or
// once the cards close) and disconnects; the CAD row says what is there and removes it, the
// removal's phases told by "reduzuv:cad" events, and the top bar says what CAD does while it
// is busy. At 1280 and 400 px, light and dark, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// What the page asked of the window handlers and the project's, as the requests show.
function handlerCalls(page) {
  const calls = [];
  page.on("request", (r) => {
    if (!r.url().endsWith("/rpc")) return;
    const body = JSON.parse(r.postData() ?? "{}");
    if (body.method === "ext") calls.push({ name: body.params.name, params: body.params.params });
    const op = body.method === "resource" ? body.params?.operation : null;
    if (op?.kind === "extension") calls.push({ name: op.input.name, params: op.input.params });
  });
  return calls;
}

// The design intents the page keeps, by kind.
const designIntents = (page, kind) =>
  page.evaluate((k) => Object.keys(localStorage).filter((key) => key.startsWith("vok.design.intent:") && key.includes(`"${k}"`)).length, kind);

// Blender installed in the program's store, as its set-up leaves it: the pinned version's
// folder saying it was verified, and the program it runs.
function installBlender(server) {
  const folder = join(server.store, "blender", "blender-3.4.1");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "VERIFIED"), "3.4.1");
  writeFileSync(join(folder, "program"), "/bin/sh");
}

// The view opened again, read afresh: the pane closed first (a narrow window's pane lies
// over the top bar).
async function reopen(page, name) {
  await page.locator('#pane button[aria-label="Close"]').click();
  await openView(page, name);
}

for (const [width, theme] of [[1280, "light"], [400, "dark"]]) {
  test(`the Create cards read and change Godot, Meshy, Blender and Design Studio (${width} px, ${theme})`, async () => {
    const server = await startServer({});
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 900 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const calls = handlerCalls(page);
    try {
      if (usesFake) server.host.tools.blender = true;
      else installBlender(server);
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await page.waitForFunction(() => window.vok?.summary?.location);
      await openView(page, "plugins");
      const cards = page.locator("#pane #create-cards");
      await cards.locator("#card-godot-state", { hasText: "Installs when you create your first game." }).waitFor();
      await cards.locator("#card-blender-state", { hasText: "Installed" }).waitFor();
      await cards.locator("#card-design-studio-state", { hasText: "Disabled for this project" }).waitFor();
      assert.equal(await cards.locator("#card-design-studio .manage-detail").textContent(), "Design screens and interfaces in your project.");
      assert.equal(await cards.locator("#card-godot .manage-detail").textContent(), "Build and play games in your projects.");
      assert.equal(await cards.locator("#card-meshy .manage-detail").textContent(), "Create 3D assets for your games.");
      assert.equal(await cards.locator("#card-blender .manage-detail").textContent(), "Build 3D scenes with renders, models and editable files.");
      // Each tool's mark beside its name, a picture of the program's page files that loads.
      for (const [card, src] of [["godot", "ext/plugins/godot.svg"], ["meshy", "ext/plugins/meshy.webp"], ["blender", "ext/plugins/blender.png"]]) {
        const mark = cards.locator(`#card-${card} .manage-name img.service-mark`);
        assert.equal(await mark.getAttribute("src"), src);
        await page.waitForFunction((s) => [...document.querySelectorAll(`img.service-mark[src="${s}"]`)].every((i) => i.complete && i.naturalWidth > 0), src);
      }
      assert.ok(calls.some((c) => c.name === "reduzuv.games_state"), "the games' state was read");
      assert.ok(calls.some((c) => c.name === "reduzuv.blender_state"), "Blender's state was read");
      await page.screenshot({ path: join(artifacts, `create-cards-${width}-${theme}.png`) });

      // Meshy: Connect waits for a key; a key that is not Meshy's is refused by the program,
      // and the field is emptied as soon as the key was sent.
      const key = cards.locator("#meshy-key");
      assert.equal(await cards.locator("#meshy-connect").isDisabled(), true);
      await key.fill("not-a-key");
      assert.equal(await cards.locator("#meshy-connect").isDisabled(), false);
      await key.press("Enter");
      await cards.locator("#card-meshy .create-error", { hasText: "Enter a Meshy API key" }).waitFor();
      assert.equal(await key.inputValue(), "");
      assert.ok(calls.some((c) => c.name === "reduzuv.meshy_connect" && c.params.key === "not-a-key"));
      if (usesFake) {
        await key.fill("msy_0123456789abcdef0123");
        await cards.locator("#meshy-connect").click();
        await cards.locator("#card-meshy-state", { hasText: "Connected" }).waitFor();
        await cards.locator("#meshy-disconnect").click();
        await cards.locator("#meshy-key").waitFor();
        assert.deepEqual(server.host.tools.calls.filter((c) => c.name === "reduzuv.meshy_connect").map((c) => c.params.key), ["…", "…", ""]);
      }
      // A key typed and not sent goes when the cards close: with the pane, or when another
      // view takes the pane's place.
      await key.fill("msy_typed_and_not_sent");
      await page.locator('#pane button[aria-label="Close"]').click();
      assert.equal(await key.inputValue(), "", "the closed pane holds no key");
      await openView(page, "plugins");
      const left = await cards.locator("#meshy-key").elementHandle();
      await cards.locator("#meshy-key").fill("msy_typed_and_not_sent");
      await cards.locator("#card-design-studio-open").click();
      await page.locator("#pane #studio").waitFor();
      assert.equal(await left.evaluate((field) => field.value), "", "the view left holds no key");
      await left.dispose();
      await reopen(page, "plugins");

      // Blender: Remove asks first; Cancel keeps it, Remove removes it.
      await cards.locator("#card-blender .create-ask-remove", { hasText: "Remove Blender" }).click();
      await cards.locator("#card-blender .create-confirm-text", { hasText: "Remove Blender from this computer?" }).waitFor();
      await page.screenshot({ path: join(artifacts, `create-cards-confirm-${width}-${theme}.png`) });
      await cards.locator("#card-blender .create-cancel").click();
      await cards.locator("#card-blender .create-ask-remove").click();
      await cards.locator("#card-blender .create-remove").click();
      await cards.locator("#card-blender-state", { hasText: "Installs when you make your first 3D scene." }).waitFor();
      assert.deepEqual(calls.filter((c) => c.name === "reduzuv.blender_remove").map((c) => c.params), [{ approved: true }]);

      // Godot, installed where the fake says so: removed the same way.
      if (usesFake) {
        server.host.tools.godot = true;
        await reopen(page, "plugins");
        await cards.locator("#card-godot .create-ask-remove", { hasText: "Remove Godot" }).click();
        await cards.locator("#card-godot .create-confirm-text", { hasText: "Remove the installed engine?" }).waitFor();
        await cards.locator("#card-godot .create-remove").click();
        await cards.locator("#card-godot-state", { hasText: "Installs when you create your first game." }).waitFor();
        assert.deepEqual(calls.filter((c) => c.name === "reduzuv.games_remove").map((c) => c.params), [{ approved: true }]);
      }

      // Design Studio switched on from its card by the keyboard, its change kept until the
      // receipt came, then off again under the generation the first one reached.
      const studio = cards.locator("#card-design-studio-state");
      await cards.locator("#card-design-studio-enable").focus();
      await page.keyboard.press("Enter");
      await studio.filter({ hasText: "Enabled for this project" }).waitFor();
      await cards.locator("#card-design-studio-disable").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.id), "card-design-studio-disable", "the focus stays on the switch");
      assert.equal(await designIntents(page, "enablement"), 0, "the kept intent went once acknowledged");
      await page.screenshot({ path: join(artifacts, `create-cards-studio-${width}-${theme}.png`) });
      await page.keyboard.press("Enter");
      await studio.filter({ hasText: "Disabled for this project" }).waitFor();
      await cards.locator("#card-design-studio-enable").waitFor();
      const switched = calls.filter((c) => c.name === "reduzuv.design_set_enabled").map((c) => c.params);
      assert.deepEqual(
        switched.map((p) => [Object.keys(p).sort().join(), p.enabled]),
        [
          ["action_id,enabled,expected_generation,expected_owner", true],
          ["action_id,enabled,expected_generation,expected_owner", false],
        ]
      );
      assert.ok(switched[1].expected_generation > switched[0].expected_generation, "the second change expects the generation the first reached");
      assert.equal(await designIntents(page, "enablement"), 0);

      // Design Studio opens from its card.
      await cards.locator("#card-design-studio-open").click();
      await page.locator("#pane #studio #studio-status", { hasText: "Disabled for this project" }).waitFor();
      const fits = await page.locator("#pane").evaluate((e) => e.scrollWidth <= e.clientWidth + 1);
      assert.ok(fits, "the pane fits its width");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

for (const [width, theme] of [[1280, "dark"], [400, "light"]]) {
  test(`Settings › Storage shows the CAD setup and removes it (${width} px, ${theme})`, async () => {
    const server = await startServer({});
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 900 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const calls = handlerCalls(page);
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "settings");
      const row = page.locator("#pane #storage #cad-setup");
      await row.locator("#cad-setup-state", { hasText: "Not installed" }).waitFor();
      assert.equal(await row.locator("#cad-remove").isDisabled(), true, "nothing to remove");

      // A set-up that is there but not whole: Remove takes it away, its phases on the way.
      if (usesFake) server.host.tools.cad = { ...server.host.tools.cad, present: true };
      else mkdirSync(join(server.store, "exec", "cad-v1"), { recursive: true });
      await reopen(page, "settings");
      await row.locator("#cad-setup-state", { hasText: "Setup incomplete" }).waitFor();
      await page.screenshot({ path: join(artifacts, `storage-cad-${width}-${theme}.png`) });
      await page.evaluate(() => {
        window.cadPhases = [];
        window.vok.on("vok:ext", (e) => e.name === "reduzuv:cad" && window.cadPhases.push(e.payload.phase));
      });
      await row.locator("#cad-remove").click();
      await row.locator("#cad-setup-state", { hasText: "Not installed" }).waitFor();
      assert.deepEqual(calls.filter((c) => c.name === "reduzuv.cad_remove").map((c) => c.params), [{ approved: true }]);
      await page.waitForFunction(() => window.cadPhases.includes("Removing CAD setup"));
      assert.equal(await row.locator("#cad-remove").isDisabled(), true);

      // While CAD is busy the top bar says what it does; it goes when CAD is done.
      if (usesFake) {
        server.host.tools.cadPhase("Building model", true);
        await page.locator("#cad-status", { hasText: "Building model" }).waitFor();
        await row.locator("#cad-setup-state", { hasText: "Building model" }).waitFor();
        await page.screenshot({ path: join(artifacts, `cad-status-${width}-${theme}.png`) });
        server.host.tools.cadPhase("", false);
        await page.locator("#cad-status").waitFor({ state: "hidden" });
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}
