// An agent shows a design beside the chat: the turn's presentation of "design:{id}" opens that
// design in Studio, the editor fading in (at once under reduced motion) and the sidebar's designs
// read again; while Studio shows a design, a presentation of another one leaves it. Openings
// wait their turn: a design opens only once the editor shown let go, its typed field sent
// first, and an editor whose field cannot be sent stays with what was typed. Light and dark,
// 400 px.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { scenarios, script } from "./scenarios.mjs";

const fakeOnly = { skip: usesFake ? false : "the fake runtime seeds the design whose field is typed" };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function narrowPage(theme, reducedMotion) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  await page.emulateMedia({ colorScheme: theme, reducedMotion });
  return page;
}

// A design host call at the shown chat's location, as the page makes it; asked again while the
// project is held (by the agent's turn).
async function designCall(page, name, params) {
  for (let tries = 0; ; ++tries) {
    try {
      return await page.evaluate(
        ([name, params]) => {
          const location = window.vok.summary.location;
          return window.vok.call("resource", { ref: { location, kind: "extension", id: name }, operation: { kind: "extension", input: { name, params } } });
        },
        [name, params]
      );
    } catch (e) {
      if (tries >= 40 || !String(e).includes("Project is busy")) throw e;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

const idOf = (locator) => locator.slice("design:".length);

// Sends a message and waits for its turn (the `nth` of the chat) to end.
async function say(page, text, nth) {
  await page.locator("#message").fill(text);
  await page.keyboard.press("Enter");
  await page.locator(".turn").nth(nth).locator(".turn-footer").waitFor();
  await page.locator(".turn.running").waitFor({ state: "detached" });
}

// The sidebar's designs, shown or not (a narrow window keeps the sidebar away). The section,
// there a second after the start, is what takes the chat's presentations to Studio.
const listed = (page, name) => page.locator("#design-section-list .design-section-item", { hasText: name }).waitFor({ state: "attached" });

// The editor's fade as its style says it: the animation's name and length.
const fade = (page) =>
  page.evaluate(() => {
    const style = getComputedStyle(document.querySelector("#pane #design-editor"));
    return { name: style.animationName, duration: style.animationDuration };
  });

const landing = idOf(scenarios.presentLanding.locator);
const home = idOf(scenarios.presentHome.locator);

for (const theme of ["light", "dark"]) {
  test(`an agent's presentation opens its design in Studio, faded in, and the sidebar learns of it; another design's leaves it (${theme})`, async () => {
    const server = await startServer({ script: script("presentLanding", "presentHome"), textDelay: 0 });
    const page = await narrowPage(theme, "no-preference");
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await page.waitForFunction(() => window.vok?.summary?.location);
      const status = await designCall(page, "reduzuv.design_status", null);
      await designCall(page, "reduzuv.design_set_enabled", { enabled: true, action_id: `enable-${theme}`, expected_generation: status.generation, expected_owner: status.owner });
      await designCall(page, "reduzuv.design_create", { document_id: home, name: "Home" });
      await listed(page, "Home");
      // Made while the sidebar already listed its designs, so only a reading after it finds it.
      await designCall(page, "reduzuv.design_create", { document_id: landing, name: "Landing" });

      await say(page, scenarios.presentLanding.message, 0);
      const studio = page.locator("#pane #studio");
      await studio.locator("#design-name", { hasText: "Landing" }).waitFor();
      assert.equal(await page.locator("#pane .pane-heading").textContent(), "Studio");
      assert.deepEqual(await fade(page), { name: "design-presented", duration: "0.16s" });
      await listed(page, "Landing");
      await page.screenshot({ path: join(artifacts, `design-studio-present-${theme}.png`) });

      // Studio shows Landing: the agent's showing Home leaves it there.
      const opened = () => (usesFake ? server.host.design.calls.filter((c) => c.name === "reduzuv.design_open" && c.params?.document_id === home).length : 0);
      const before = opened();
      await say(page, scenarios.presentHome.message, 1);
      await studio.locator("#design-name", { hasText: "Landing" }).waitFor();
      assert.equal(await studio.locator("#design-editor").count(), 1);
      assert.equal(opened(), before, "the shown design's editor stayed");

      // Back in the gallery, the next showing opens.
      await studio.locator("#design-back").click();
      await studio.locator("#studio-designs .studio-design", { hasText: "Home" }).waitFor();
      await say(page, scenarios.presentHome.message, 2);
      await studio.locator("#design-name", { hasText: "Home" }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("under reduced motion a presented design is there at once", async () => {
  const server = await startServer({ script: script("presentLanding"), textDelay: 0 });
  const page = await narrowPage("light", "reduce");
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.waitForFunction(() => window.vok?.summary?.location);
    const status = await designCall(page, "reduzuv.design_status", null);
    await designCall(page, "reduzuv.design_set_enabled", { enabled: true, action_id: "enable-still", expected_generation: status.generation, expected_owner: status.owner });
    await designCall(page, "reduzuv.design_create", { document_id: landing, name: "Landing" });
    await page.locator("#design-section").waitFor({ state: "attached" });
    await say(page, scenarios.presentLanding.message, 0);
    await page.locator("#pane #studio #design-name", { hasText: "Landing" }).waitFor();
    assert.equal((await fade(page)).name, "none");
  } finally {
    await page.close();
    await server.close();
  }
});

// The fake's design "d-1" with its screen "s" and shape "f", and "d-2" beside it.
function seed(design) {
  const doc = design.seed("d-1");
  doc.page_ids = ["p"];
  doc.pages = { p: { name: "Page", screen_ids: ["s"] } };
  design.handle("reduzuv.design_create", { document_id: "d-2", name: "Second" });
}

const shape = (design) => {
  const d = design.current("d-1");
  return d.versions[d.at].nodes.f;
};

test("a design opens only once the editor shown let go: its typed field sent first, or kept with the editor", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  seed(design);
  const page = await narrowPage("light", "reduce");
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "studio");
    const studio = page.locator("#pane #studio");
    const openFirst = async () => {
      await page.evaluate(() => window.vok.openDesign("d-1"));
      await studio.locator("#design-name", { hasText: "Untitled" }).waitFor();
      await studio.locator("#design-status", { hasText: /Saved · revision \d/ }).waitFor();
      await page.waitForFunction(() => document.querySelector("#design-frame")?.contentDocument?.querySelector('[data-node="f"]'));
      const at = await page.evaluate(() => {
        const frame = document.querySelector("#design-frame");
        const r = frame.contentDocument.querySelector('[data-node="f"]').getBoundingClientRect();
        const f = frame.getBoundingClientRect();
        return { x: f.left + r.left + r.width / 2, y: f.top + r.top + r.height / 2 };
      });
      await page.locator("#design-frame").scrollIntoViewIfNeeded();
      await page.mouse.click(at.x, at.y);
      await studio.locator("#design-field-name").waitFor();
    };

    // Typed and still in the field when another design is asked for: the field goes first.
    await openFirst();
    await studio.locator("#design-field-name").fill("Hero");
    await page.evaluate(() => window.vok.openDesign("d-2"));
    await studio.locator("#design-name", { hasText: "Second" }).waitFor();
    assert.equal(shape(design).name, "Hero");

    // A field the design changed under cannot be sent: the editor stays with what was typed.
    await openFirst();
    await studio.locator("#design-field-name").fill("Typed");
    const d = design.current("d-1");
    d.versions.push(design.apply(d.versions[d.at], [{ kind: "rename", name: "Elsewhere" }]));
    d.at += 1;
    server.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { project: server.host.project.id, document_id: "d-1", revision: d.versions[d.at].revision } });
    await studio.locator("#design-name", { hasText: "Elsewhere" }).waitFor();
    await page.evaluate(() => window.vok.openDesign("d-2"));
    await studio.locator("#design-status", { hasText: "Finish or copy the current field before closing" }).waitFor();
    assert.equal(await studio.locator("#design-field-name").inputValue(), "Typed");
    assert.equal(await studio.locator("#design-name").textContent(), "Elsewhere");
    assert.equal(shape(design).name, "Hero");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
