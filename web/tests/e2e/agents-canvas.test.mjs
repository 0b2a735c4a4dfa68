// The Agents view's canvas: the agents under You, connected by dragging a card's dot onto
// another card, a line picked and disconnected, a card dragged into a place the browser keeps
// (and "Tidy up" forgetting it), a new agent named on its card; light and dark at 400 px.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { TEAM } from "./fake-team.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function send(page, text) {
  await page.locator("#message").fill(text);
  await page.keyboard.press("Enter");
}

// Drags with the mouse from the middle of one element to the middle of another.
async function drag(page, from, to) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 10, a.y + a.height / 2 + 10, { steps: 3 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
}

const resources = (server, kind) => server.host.calls.filter((c) => c.method === "resource" && c.params.operation.kind === kind).map((c) => c.params.operation.input);


for (const theme of ["light", "dark"]) {
  test(`agents are connected, disconnected, placed and made on the canvas (${theme})`, async () => {
    const server = await startServer();
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      const project = await page.evaluate(() => window.vok.summary.project.id);
      await openView(page, "agents");
      const canvas = page.locator("#pane #agents-canvas");
      await canvas.locator(".canvas-empty", { hasText: "No agents yet" }).waitFor();
      // One empty state and one way to add an agent by name, its field drawn like the
      // page's other fields.
      const pane = page.locator("#pane");
      assert.equal(await pane.getByText(/No agents yet/).count(), 1, "one empty-state sentence");
      assert.equal(await pane.getByRole("button", { name: /New agent|Add agent/ }).count(), 1, "one button that adds an agent");
      const field = await page.locator("#agent-new-name").evaluate((el) => {
        const s = getComputedStyle(el);
        return { border: s.borderTopStyle, radius: s.borderTopLeftRadius, padding: s.paddingLeft };
      });
      assert.deepEqual(field, { border: "solid", radius: "10px", padding: "10px" });
      // The example fills the message box, unsent.
      await canvas.locator(".canvas-example").click();
      assert.equal(await page.locator("#message").inputValue(), "Set up a writer and a reviewer for this project");
      await page.locator("#message").fill("");

      for (const agent of [TEAM.writer, TEAM.editor]) {
        await send(page, `/agent new ${agent}`);
        await page.locator(".note", { hasText: `${agent} is ready` }).waitFor();
      }
      const writer = canvas.locator('.canvas-card[data-key="writer"]');
      const editor = canvas.locator('.canvas-card[data-key="editor"]');
      await writer.waitFor();
      await editor.waitFor();
      await canvas.locator('.canvas-line.top[data-line="@you>writer"]').waitFor({ state: "attached" });
      await canvas.locator('.canvas-line.top[data-line="@you>editor"]').waitFor({ state: "attached" });
      // Lines from You cannot be picked.
      assert.equal(await canvas.locator('.canvas-line.top .canvas-line-hit').count(), 0);

      // The writer's dot onto the editor: the writer may hand it work, and becomes its parent.
      await drag(page, writer.locator(".canvas-card-dot"), editor);
      await canvas.locator('.canvas-line[data-line="writer>editor"]').waitFor({ state: "attached" });
      await canvas.locator('.canvas-line[data-line="@you>editor"]').waitFor({ state: "detached" });
      if (usesFake) {
        const specs = server.host.calls.filter((c) => c.method === "resource" && c.params.operation.kind === "spawn_agent").map((c) => c.params.operation.input.spec);
        assert.deepEqual(specs.map((s) => [s.name, s.delegates_to, s.parent]), [["writer", ["editor"], null], ["editor", [], "writer"]]);
      }
      // Dragging onto an agent it already hands work to does nothing.
      if (usesFake) {
        const before = server.host.calls.length;
        await drag(page, writer.locator(".canvas-card-dot"), editor);
        await page.waitForTimeout(50);
        assert.equal(server.host.calls.slice(before).filter((c) => c.params?.operation?.kind === "spawn_agent").length, 0);
      }

      await page.setViewportSize({ width: 400, height: 800 });
      const shot = join(artifacts, `agents-canvas-${theme}.png`);
      await page.screenshot({ path: shot });
      assert.ok(existsSync(shot));
      await page.setViewportSize({ width: 1280, height: 900 });
      // The canvas fits itself again to its new size when the next frame is laid out (its
      // ResizeObserver): the line is clicked where it is after that, not where it was before.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

      // Picked, the line offers Disconnect; Delete cuts it.
      await canvas.locator('.canvas-line[data-line="writer>editor"] .canvas-line-hit').click({ force: true });
      await canvas.locator(".canvas-disconnect").waitFor();
      await page.keyboard.press("Delete");
      await page.locator(".toast", { hasText: "writer no longer hands work to editor" }).waitFor();
      await canvas.locator('.canvas-line[data-line="writer>editor"]').waitFor({ state: "detached" });
      await canvas.locator('.canvas-line[data-line="@you>editor"]').waitFor({ state: "attached" });

      // By keyboard: the card's menu adds a helper that works for it; Escape cancels the card.
      await editor.focus();
      await page.keyboard.press("Shift+F10");
      const menu = canvas.locator(".canvas-menu");
      assert.deepEqual(await menu.locator("button").allInnerTexts(), ["Open chat", "Add helper"]);
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await canvas.locator(".canvas-draft-hint", { hasText: "Works for editor" }).waitFor();
      await canvas.locator('.canvas-line[data-line="editor>@draft"]').waitFor({ state: "attached" });
      await page.keyboard.press("Escape");
      await canvas.locator(".canvas-draft").waitFor({ state: "detached" });
      // The canvas's own menu.
      await canvas.locator(".canvas-view").click({ button: "right", position: { x: 5, y: 5 } });
      assert.deepEqual(await menu.locator("button").allInnerTexts(), ["New agent", "Fit to screen", "Show removed (0)"]);
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "detached" });

      // A card dragged is placed, every card's place is kept, and Tidy up forgets them.
      assert.equal(await canvas.locator(".canvas-tidy").count(), 0, "Tidy up is not offered with no stored places");
      const at = await editor.boundingBox();
      await page.mouse.move(at.x + 30, at.y + 30);
      await page.mouse.down();
      await page.mouse.move(at.x + 60, at.y + 90, { steps: 6 });
      await page.mouse.up();
      await canvas.locator(".canvas-tidy").waitFor();
      const kept = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), `vok-reduzuv.layout.${project}`));
      assert.deepEqual(Object.keys(kept).sort(), ["@you", "editor", "writer"]);
      assert.ok(kept.editor.every(Number.isInteger));

      // A new agent named on its card: Enter in the name goes to the role, Enter there makes it.
      await canvas.locator(".canvas-bar .canvas-new").click();
      const name = canvas.locator(".canvas-draft-name");
      await name.waitFor();
      await page.keyboard.type("Critic");
      await page.keyboard.press("Enter");
      assert.equal(await page.evaluate(() => document.activeElement?.className), "canvas-draft-role");
      await page.keyboard.type("Reads the drafts");
      await page.keyboard.press("Enter");
      const critic = canvas.locator('.canvas-card[data-key="critic"]');
      await critic.waitFor();
      assert.match(await critic.innerText(), /Reads the drafts/);
      // Placed cards exist: the new card's place is stored too, so it stays on later reloads.
      const after_ = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), `vok-reduzuv.layout.${project}`));
      assert.ok(Array.isArray(after_.critic), JSON.stringify(after_));
      // Shift held at release goes on connecting from the same agent: a Shift-click on another
      // agent connects it too; a click on empty canvas ends it.
      const from = await editor.locator(".canvas-card-dot").boundingBox();
      const to = await writer.boundingBox();
      await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 });
      await page.keyboard.down("Shift");
      await page.mouse.up();
      await canvas.locator('.canvas-line[data-line="editor>writer"]').waitFor({ state: "attached" });
      await canvas.locator('.canvas-view.chaining[data-chaining="editor"]').waitFor();
      await critic.click();
      await page.keyboard.up("Shift");
      await canvas.locator('.canvas-line[data-line="editor>critic"]').waitFor({ state: "attached" });
      await canvas.locator(".canvas-view").click({ position: { x: 3, y: 3 } });
      await canvas.locator(".canvas-view.chaining").waitFor({ state: "detached" });
      if (usesFake) assert.deepEqual(server.host.team.agents.get("editor").spec.delegates_to, ["writer", "critic"]);

      // A schedule of the writer shows on its card, and is stopped from there once confirmed.
      if (usesFake) {
        const schedule = server.host.schedules.add({ agent: "writer", objective: "Tidy the notes", says: "every weekday at 09:00" });
        const line = writer.locator(".canvas-card-schedule", { hasText: "every weekday at 09:00" });
        await line.waitFor();
        await line.locator(".canvas-schedule-stop").click();
        const ask = canvas.locator(".canvas-confirm");
        await ask.locator("p", { hasText: "writer will no longer run \u201cTidy the notes\u201d every weekday at 09:00. Tasks it already ran stay." }).waitFor();
        await ask.locator(".canvas-stop-yes").click();
        await page.locator(".toast", { hasText: "Schedule stopped" }).waitFor();
        await line.waitFor({ state: "detached" });
        assert.deepEqual(resources(server, "unschedule"), [{ schedule: schedule.id }]);
      }

      await canvas.locator(".canvas-tidy").click();
      assert.equal(await page.evaluate((key) => localStorage.getItem(key), `vok-reduzuv.layout.${project}`), null);
      await canvas.locator(".canvas-tidy").waitFor({ state: "detached" });
    } finally {
      await page.close();
      await server.close();
    }
  });
}

for (const width of [1280, 400]) {
  test(`three agents' cards stand in one row on the canvas at ${width} px`, async () => {
    const server = await startServer();
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 900 });
    try {
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      for (const agent of [TEAM.writer, TEAM.editor, "critic"]) {
        await send(page, `/agent new ${agent}`);
        await page.locator(".note", { hasText: `${agent} is ready` }).waitFor();
      }
      await openView(page, "agents");
      const canvas = page.locator("#pane #agents-canvas");
      const cards = canvas.locator(".canvas-card");
      await cards.nth(2).waitFor();
      // Side by side in one row under You, however narrow the view (the view fits them), each
      // whole inside the canvas, none over another.
      const boxes = await cards.evaluateAll((els) => els.map((e) => e.getBoundingClientRect()).map((r) => ({ x: r.x, y: r.y, w: r.width, h: r.height })));
      const view = await canvas.locator(".canvas-view").boundingBox();
      assert.equal(new Set(boxes.map((b) => Math.round(b.y))).size, 1, `one row: ${boxes.map((b) => Math.round(b.y)).join(", ")}`);
      for (const b of boxes) assert.ok(b.x >= view.x - 1 && b.x + b.w <= view.x + view.width + 1, "a card lies across the canvas");
      for (let i = 0; i < boxes.length; i++)
        for (let j = i + 1; j < boxes.length; j++) {
          const [a, b] = [boxes[i], boxes[j]];
          assert.ok(a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y, "cards overlap");
        }
      await page.screenshot({ path: join(artifacts, `agents-three-${width}.png`) });
      assert.deepEqual(browser.errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a card names the model an agent runs with as the model picker does, its chat's when it is the person's choice", { skip: !usesFake }, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    // The person's choice, as the chat's summary names it ("provider model"), and its words.
    const [provider, model] = (await page.evaluate(() => window.vok.summary.model)).split(" ");
    const picked = page.locator(`[data-spec="${provider}:${model}"]`).first();
    await picked.waitFor();
    const words = (await picked.innerText()).trim();
    // One on the chat's model as its row names it (the bare model), one on no model of its
    // own, one on a model of no provider the picker names.
    for (const [name, runs] of [["writer", model], ["editor", null], ["critic", "lab:house-model"]]) server.host.team.spawn(name, runs);
    await openView(page, "agents");
    const meta = (name) => page.locator(`#pane #agents-canvas .canvas-card[data-key="${name}"] .canvas-card-meta`);
    await meta("critic").waitFor();
    const shown = async (name) => (await meta(name).innerText()).split(" · ").slice(0, -1).join(" · ");
    assert.equal(await shown("writer"), words);
    assert.equal(await shown("editor"), words);
    assert.equal(await shown("critic"), "lab:house-model");
  } finally {
    await page.close();
    await server.close();
  }
});

// What an agent wears is drawn as its picture: a new agent's pet as that pet, an agent without
// one as the face its name picks; each picture is one the page carries, loaded when drawn.
test("an agent wearing a pet shows its pet's picture, one without shows its face's", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await send(page, `/agent new ${TEAM.writer}`);
    await page.locator(".note", { hasText: `${TEAM.writer} is ready` }).waitFor();
    await openView(page, "agents");
    const canvas = page.locator("#pane #agents-canvas");
    await canvas.locator(`.canvas-card[data-key="${TEAM.writer}"]`).waitFor();
    await canvas.locator(".canvas-bar .canvas-new").click();
    await canvas.locator(".canvas-draft-name").waitFor();
    await page.keyboard.type("Critic");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    const critic = canvas.locator('.canvas-card[data-key="critic"]');
    await critic.waitFor();
    const picture = (card) =>
      card.locator("img.agent-face").evaluate(async (img) => {
        await img.decode();
        return { src: new URL(img.src).pathname, width: img.naturalWidth, alt: img.alt };
      });
    const pet = await picture(critic);
    assert.match(pet.src, /^\/ext\/mascot\/pets\/(blob|arch|block|pebble)-(white|ink|blue|green|purple|pink|orange|yellow)\.webp$/);
    if (usesFake) {
      const spec = resources(server, "spawn_agent").map((i) => i.spec).find((s) => s.name === "critic");
      assert.equal(pet.src, `/ext/mascot/pets/${spec.look}.webp`);
    }
    assert.ok(pet.width > 0, "the pet's picture is drawn");
    assert.equal(pet.alt, "");
    const face = await picture(canvas.locator(`.canvas-card[data-key="${TEAM.writer}"]`));
    assert.match(face.src, /^\/ext\/mascot\/face-((white|blue|pearl|ink)\.webp|(block|pebble|arch)\.png)$/);
    assert.ok(face.width > 0, "the face's picture is drawn");
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
