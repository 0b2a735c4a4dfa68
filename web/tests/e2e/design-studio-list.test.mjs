// The project's designs in the page: the sidebar's section "Designs" (loaded after the first
// paint) and Studio's gallery list them 100 at a time with "More", open one in Studio, and make
// a new one under a create intent, confirmed by opening it when the making's answer was lost;
// while Studio is off nothing is listed and a waiting creation says why. Light and dark, 400 px.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";

const fakeOnly = { skip: usesFake ? false : "the fake runtime holds the designs and loses an answer" };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function narrowPage(theme) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
  return page;
}

// The sidebar, which a narrow window shows over the chat on asking (Control+B) once the pane
// over everything is closed, and put away again so the pane shows.
const sidebarOpen = (page) => page.evaluate(() => document.body.classList.contains("sidebar-open"));
async function showSidebar(page) {
  const close = page.locator("#pane button[aria-label='Close']");
  if ((await close.count()) > 0 && (await close.isVisible())) await close.click();
  if (!(await sidebarOpen(page))) await page.keyboard.press("Control+b");
  await page.waitForFunction(() => document.body.classList.contains("sidebar-open"));
}
async function hideSidebar(page) {
  if (await sidebarOpen(page)) await page.keyboard.press("Control+b");
  await page.waitForFunction(() => !document.body.classList.contains("sidebar-open"));
}

const calls = (design, name) => design.calls.filter((c) => c.name === name).map((c) => c.params);
const createIntents = (page) =>
  page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("vok.design.intent:") && k.includes('"create"')).map((k) => JSON.parse(localStorage.getItem(k))));

// 101 designs "d-000" to "d-100", named "Design 0" to "Design 100".
function seedMany(design) {
  design.enabled = true;
  for (let i = 0; i <= 100; i++) design.handle("reduzuv.design_create", { document_id: `d-${String(i).padStart(3, "0")}`, name: `Design ${i}` });
  design.calls.length = 0;
}

for (const theme of ["light", "dark"]) {
  test(`the sidebar and the gallery list the designs 100 at a time, open one, and make a new one (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    seedMany(design);
    const page = await narrowPage(theme);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    // When the greeting was first drawn, seen from inside the page: the section's module must
    // be asked for after it, however late the test itself looks.
    await page.addInitScript(() => {
      const seen = () => {
        if (window.greetingDrawnAt === undefined && document.querySelector(".greeting")) window.greetingDrawnAt = performance.now();
      };
      new MutationObserver(seen).observe(document, { childList: true, subtree: true });
    });
    try {
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.includes("design-gallery")));
      const order = await page.evaluate(() => ({
        greeting: window.greetingDrawnAt,
        section: Math.min(...performance.getEntriesByType("resource").filter((e) => e.name.includes("design-")).map((e) => e.startTime)),
      }));
      assert.ok(order.greeting !== undefined && order.section > order.greeting, `the section loads after the first paint (${JSON.stringify(order)})`);

      // The sidebar's section: a page of 100, then More continues after the last.
      const section = page.locator("#design-section");
      await showSidebar(page);
      await section.locator(".design-section-item", { hasText: "Design 99" }).waitFor();
      assert.equal(await section.locator("#design-section-list .design-section-item").count(), 101, "100 designs and More");
      assert.deepEqual(calls(design, "reduzuv.design_list"), [{ limit: 100 }]);
      await section.locator(".design-more-button").click();
      await section.locator(".design-section-item", { hasText: "Design 100" }).waitFor();
      assert.deepEqual(calls(design, "reduzuv.design_list").at(-1), { limit: 100, after: "d-099" });
      assert.equal(await section.locator(".design-more-button").count(), 0);
      await page.screenshot({ path: join(artifacts, `design-list-sidebar-${theme}.png`) });
      assert.ok(await page.locator("#design-section").evaluate((e) => e.scrollWidth <= e.clientWidth + 1), "the section fits the sidebar");

      // A design opens in Studio.
      await showSidebar(page);
      await section.locator(".design-section-item", { hasText: "Design 7" }).first().click();
      await hideSidebar(page);
      await page.locator("#design-name", { hasText: "Design 7" }).waitFor();
      assert.equal(calls(design, "reduzuv.design_open").at(-1).document_id, "d-007");

      // The gallery: the same pages.
      await page.locator("#design-back").click();
      const gallery = page.locator("#pane #studio");
      await gallery.locator(".studio-design", { hasText: "Design 99" }).waitFor();
      assert.equal(await gallery.locator("#studio-designs .studio-design").count(), 101);
      await gallery.locator(".design-more-button").click();
      await gallery.locator(".studio-design", { hasText: "Design 100" }).waitFor();

      // New design from the sidebar: kept as an intent, made, opened; the intent goes.
      await showSidebar(page);
      await section.locator("#design-section-new").click();
      await hideSidebar(page);
      await page.locator("#design-name", { hasText: "Untitled" }).waitFor();
      const made = calls(design, "reduzuv.design_create").at(-1);
      assert.deepEqual(Object.keys(made), ["document_id", "name"]);
      assert.equal(made.name, "Untitled");
      assert.deepEqual(await createIntents(page), []);
      // The change of the designs lists the new one (on the first page or, by its id, behind
      // More).
      const listed = calls(design, "reduzuv.design_list").length;
      await page.evaluate(() => (document.querySelector("#design-section-list").dataset.old = "1"));
      server.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { project: server.host.project.id, document_id: made.document_id, revision: 0 } });
      await showSidebar(page);
      for (let i = 0; i < 500 && calls(design, "reduzuv.design_list").length <= listed; i++) await new Promise((r) => setTimeout(r, 10));
      assert.ok(calls(design, "reduzuv.design_list").length > listed, "the list was read again");
      await page.waitForFunction(() => {
        const list = document.querySelector("#design-section-list");
        return !list.dataset.old && list.querySelectorAll(".design-section-item").length === 101;
      });
      if (made.document_id > "d-099") await section.locator(".design-more-button").click();
      await section.locator(".design-section-item", { hasText: "Untitled" }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a making whose answer was lost is confirmed by opening it, one left waits while Studio is off, and a busy project is asked again", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.enabled = true;
  const page = await narrowPage("light");
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const plain = design.constructor.prototype.handle;
  try {
    // Made on the host, its answer lost: opening the same id confirms it.
    design.handle = function (n, p) {
      const a = plain.call(this, n, p);
      if (n === "reduzuv.design_create") throw new Error("The runtime did not answer");
      return a;
    };
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await showSidebar(page);
    await page.locator("#design-section-new").click();
    await hideSidebar(page);
    await page.locator("#design-name", { hasText: "Untitled" }).waitFor();
    const [made] = calls(design, "reduzuv.design_create");
    assert.deepEqual(calls(design, "reduzuv.design_open")[0], { document_id: made.document_id });
    assert.deepEqual(await createIntents(page), []);

    // Neither made nor found: the intent stays, offered again under the same id.
    design.handle = function (n, p) {
      if (n === "reduzuv.design_create") throw new Error("The runtime did not answer");
      return plain.call(this, n, p);
    };
    await page.locator("#design-back").click();
    await page.locator("#studio-new").click();
    await page.locator("#studio-status", { hasText: "New design could not be confirmed · A saved design needs review" }).waitFor();
    const [left] = await createIntents(page);
    assert.equal(left.name, "Untitled");

    // Studio off: nothing listed, the waiting creation says why, Enable Studio offered.
    delete design.handle;
    design.enabled = false;
    server.host.emit({ kind: "ext", name: "reduzuv:design", payload: { project: server.host.project.id, enabled: false, unavailable: null } });
    await page.locator("#design-section .design-section-note", { hasText: "Enable Design Studio to retry creating this design" }).waitFor();
    assert.equal(await page.locator("#design-section-list li").count(), 0);
    await page.locator("#studio-intent", { hasText: "Enable Design Studio to retry creating this design" }).waitFor();
    await page.locator("#studio-enable").waitFor();

    // On again (the status asked again while busy): the retry makes the waiting one.
    let busy = 3;
    design.handle = function (n, p) {
      if (n === "reduzuv.design_status" && busy > 0) {
        busy -= 1;
        throw new Error("Project is busy");
      }
      return plain.call(this, n, p);
    };
    design.enabled = true;
    server.host.emit({ kind: "ext", name: "reduzuv:design", payload: { project: server.host.project.id, enabled: true, unavailable: null } });
    await showSidebar(page);
    await page.locator("#design-section-new", { hasText: "Retry new design" }).click();
    await hideSidebar(page);
    await page.locator("#design-name", { hasText: "Untitled" }).waitFor();
    assert.equal(calls(design, "reduzuv.design_create").at(-1).document_id, left.document_id);
    assert.deepEqual(await createIntents(page), []);
    assert.equal(design.designs.size, 2);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
