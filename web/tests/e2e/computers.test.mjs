// The person's other computers in the page: the computers view opens from the top bar with
// none kept, an ssh name the runtime refuses is refused in its words, an address asks for a
// pairing code and a plain-http address of another host is refused; with the fake runtime an
// address and its code add a computer, listed as connected, removed with a second press. The
// view fits the side pane at 400 px, in the light and the dark theme, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { rpc } from "./feed.mjs";
import { COMPUTERS } from "./fake-computers.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

for (const theme of ["light", "dark"]) {
  test(`the computers view adds by name or address and says why not (${theme})`, async () => {
    // The window adds other computers; a served runtime does not.
    const server = await startServer({ window: true });
    const page = await browser.newPage({ viewport: { width: 400, height: 800 } });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "computers");
      const view = page.locator("#pane #computers");
      await view.locator(".computers-note", { hasText: "No other computer yet." }).waitFor();
      assert.equal(await view.locator("#computers-add-note").isHidden(), true);

      // An ssh name with a character no computer's name has: the runtime's words.
      await view.locator("#computer-target").fill("box!");
      await view.locator("#computer-target").press("Enter");
      await view.locator("#computers-status", { hasText: "`!` cannot be in a computer's name" }).waitFor();

      // An address asks for its code; plain http to another host is refused.
      assert.equal(await view.locator("#computer-code").isHidden(), true);
      await view.locator("#computer-target").fill("http://example.com");
      assert.equal(await view.locator("#computer-code").isVisible(), true);
      await view.locator("#computer-code").fill("x");
      await view.locator("#computer-add").click();
      await view.locator("#computers-status", { hasText: COMPUTERS.notHttps }).waitFor();
      const path = join(artifacts, `computers-${theme}.png`);
      await page.screenshot({ path });
      assert.ok(existsSync(path));

      if (usesFake) {
        await view.locator("#computer-target").fill("https://desk.example/");
        await view.locator("#computer-code").fill("WRNG-CODE");
        await view.locator("#computer-code").press("Enter");
        await view.locator("#computers-status", { hasText: COMPUTERS.refusedCode }).waitFor();
        await view.locator("#computer-code").fill(COMPUTERS.code);
        await view.locator("#computer-add").click();
        const row = view.locator('.computer[data-name="desk.example"]');
        await row.locator(".computer-state", { hasText: "Connected" }).waitFor();
        assert.equal(await row.locator(".computer-reach").innerText(), "https://desk.example");
        await row.locator(".computer-remove").click();
        await row.locator(".computer-remove", { hasText: "Remove desk.example?" }).waitFor();
        await row.locator(".computer-remove").click();
        await row.waitFor({ state: "detached" });
        await view.locator(".computers-note", { hasText: "No other computer yet." }).waitFor();
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// A served runtime adds no computers: its form takes nothing, and the view says where computers
// are added instead of greying the box with no reason.
test("a served runtime's computers view says that computers are added from VOK's window", async () => {
  const server = await startServer();
  if (usesFake) server.host.computers.canAdd = false;
  const page = await browser.newPage({ viewport: { width: 400, height: 800 } });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "computers");
    const view = page.locator("#pane #computers");
    const note = view.locator("#computers-add-note");
    await note.waitFor();
    assert.equal(await note.innerText(), "This VOK serves other computers: computers are added from VOK's window on a desktop.");
    assert.equal(await view.locator("#computer-target").isDisabled(), true);
    assert.equal(await view.locator("#computer-add").isDisabled(), true);
    await page.screenshot({ path: join(artifacts, "computers-served.png") });
  } finally {
    await page.close();
    await server.close();
  }
});

// Adding an ssh host answers, as the program does, that its setup started; its steps and its
// name follow on the feed.
test("adding an ssh host answers that its setup started", { skip: usesFake ? false : "the fake plays the ssh configuration" }, async () => {
  const server = await startServer({});
  server.host.computers.hosts = [{ name: "lab", user: "ana", hostname: "lab.lan" }];
  try {
    assert.deepEqual(await rpc(server, "computer_add", { target: "lab" }), { ok: true, result: { started: true } });
  } finally {
    await server.close();
  }
});

// The hosts of the ssh configuration are offered until they are added: one added by its name,
// picked from the suggestions, goes from them at once and stays gone when the view opens again;
// one added as user@name goes too.
test("an ssh host already added is not suggested again", { skip: usesFake ? false : "the fake plays the ssh configuration" }, async () => {
  const server = await startServer({});
  server.host.computers.hosts = [
    { name: "studio", user: "ana", hostname: "studio.lan" },
    { name: "lab", user: "ana", hostname: "lab.lan" },
  ];
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "computers");
    const view = page.locator("#pane #computers");
    const suggested = () => view.locator("#computer-hosts .computer-host").allInnerTexts();
    await view.locator("#computer-hosts .computer-host", { hasText: "lab" }).waitFor();
    assert.deepEqual(await suggested(), ["studio", "lab"]);

    await view.locator("#computer-hosts .computer-host", { hasText: "studio" }).click();
    assert.equal(await view.locator("#computer-target").inputValue(), "studio");
    await page.keyboard.press("Enter");
    await view.locator('.computer[data-name="studio"]').waitFor();
    await view.locator("#computer-hosts .computer-host", { hasText: "studio" }).waitFor({ state: "detached" });
    assert.deepEqual(await suggested(), ["lab"]);

    await page.keyboard.press("Escape");
    await openView(page, "computers");
    await view.locator('.computer[data-name="studio"]').waitFor();
    await view.locator("#computer-hosts .computer-host", { hasText: "lab" }).waitFor();
    assert.deepEqual(await suggested(), ["lab"]);

    await view.locator("#computer-target").fill("ana@lab");
    await view.locator("#computer-target").press("Enter");
    await view.locator('.computer[data-name="lab"]').waitFor();
    await view.locator("#computer-hosts .computers-note").waitFor({ state: "detached" });
    assert.equal(await view.locator("#computer-hosts .computer-host").count(), 0);
  } finally {
    await page.close();
    await server.close();
  }
});
