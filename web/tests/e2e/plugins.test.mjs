// The person's controls in the page against the real program (`--serve`, vok-desktop): the
// npm MCP server of tests/peers added from the plug-ins view and with /plugin add, each only
// once the person allowed the approval card that shows its whole command, restarted and
// removed there; a declined card adds nothing; a marketplace choice picked and dropped; the
// skills view with a skill of the store, and a reviewed package installed and removed. Screenshots in both themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";

// The plug-in registry and its servers are the program's: the fake has none.
const real = { skip: usesFake ? "the plug-in registry and its servers belong to the program" : false };
const here = dirname(fileURLToPath(import.meta.url));
const everything = join(here, "..", "..", "..", "tests", "peers", "node_modules", ".bin", "mcp-server-everything");

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function shot(page, name, theme) {
  const path = join(artifacts, `${name}-${theme}.png`);
  await page.screenshot({ path });
  assert.ok(existsSync(path));
}

// The approval card of the chat, once it shows `text`; answered with the choice `label`.
async function answerCard(page, text, label) {
  const card = page.locator(".approval", { hasText: text });
  await card.waitFor();
  await card.locator("button.choice", { hasText: label }).click();
  await card.waitFor({ state: "detached" });
}

for (const theme of ["light", "dark"]) {
  test(`plug-ins are added only as the person allowed, restarted and removed (${theme})`, real, async () => {
    assert.ok(existsSync(everything), "tests/peers/node_modules is missing: run scripts/setup");
    const server = await startServer({});
    const page = await browser.newPage();
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "plugins");
      await page.locator("#plugin-list li", { hasText: "No plug-ins yet." }).waitFor();

      // Declined: the card showed the whole command, with the variable's name and not its value.
      await page.locator("#plugin-text").fill(`everything DEMO_TOKEN=s3cret ${everything} --unused`);
      await page.locator("#plugin-add").click();
      await page.locator("#plugin-note", { hasText: "approval card" }).waitFor();
      const card = page.locator(".approval", { hasText: "Add the plug-in everything." });
      await card.waitFor();
      const line = await card.locator(".approval-line").innerText();
      assert.ok(line.includes(`DEMO_TOKEN=… ${everything} --unused`), line);
      assert.ok(!(await page.content()).includes("s3cret"), "the variable's value is not in the page");
      await shot(page, "plugin-approval", theme);
      await answerCard(page, "Add the plug-in everything.", "Deny");
      await page.locator(".manage-error", { hasText: "the plug-in `everything` was not added: the approval was declined" }).waitFor();
      assert.equal(await page.locator("#plugin-list li.plugin").count(), 0);

      // Allowed: the server runs and its tools are listed.
      await page.locator("#plugin-text").fill(`everything ${everything}`);
      await page.locator("#plugin-add").click();
      await answerCard(page, "Add the plug-in everything.", "Allow once");
      const row = page.locator('#plugin-list li.plugin.running[data-name="everything"]');
      await row.waitFor();
      assert.match(await row.locator(".plugin-detail").innerText(), /^\d+ tools: .*everything\.echo/);
      await page.locator("#marketplace-id").fill("vok.fetch");
      await page.locator("#marketplace-add").click();
      await page.locator('#marketplace-choices li[data-id="vok.fetch"]').waitFor();
      await shot(page, "plugins", theme);

      await row.locator(".plugin-restart").click();
      await page.locator("#plugin-note", { hasText: "Restarted everything." }).waitFor();
      await page.locator('#plugin-list li.plugin.running[data-name="everything"]').waitFor();

      // The slash command asks the same card.
      await page.keyboard.press("Escape");
      await page.locator("#message").fill(`/plugin add second ${everything}`);
      await page.keyboard.press("Enter");
      await answerCard(page, "Add the plug-in second.", "Allow once");
      await page.locator(".report", { hasText: "Added second (" }).waitFor();

      await openView(page, "plugins");
      const second = page.locator('#plugin-list li.plugin.running[data-name="second"]');
      await second.waitFor();
      await second.locator(".manage-remove").click();
      await page.locator("#plugin-note", { hasText: "Removed second." }).waitFor();
      await page.locator('#plugin-list li[data-name="everything"] .manage-remove').click();
      await page.locator("#plugin-list li", { hasText: "No plug-ins yet." }).waitFor();
      await page.locator('#marketplace-choices li[data-id="vok.fetch"] .manage-remove').click();
      await page.locator("#marketplace-choices li", { hasText: "No marketplace plug-ins picked." }).waitFor();
      assert.deepEqual(browser.errors.filter((e) => !e.includes("was not added")), []);
    } finally {
      await page.close();
      await server.close();
    }
  });

  test(`the skills view shows the person's skills and the packages (${theme})`, real, async () => {
    const server = await startServer({});
    const page = await browser.newPage();
    // The view reads and changes the skills through the host's operations on the project, never
    // through the /skills command.
    const methods = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/rpc") && r.method() === "POST") methods.push(r.postDataJSON()?.method);
    });
    try {
      mkdirSync(join(server.store, "skills", "review"), { recursive: true });
      writeFileSync(
        join(server.store, "skills", "review", "SKILL.md"),
        "---\nname: review\ndescription: Reviews a draft before it is sent\n---\nRead it twice.\n"
      );
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "skills");
      const skill = page.locator('#skill-list section[data-package=""] li[data-skill="review"]');
      await skill.waitFor();
      assert.match(await skill.innerText(), /Reviews a draft before it is sent/);
      assert.match(await skill.locator(".skill-where").innerText(), /all projects · the chat reads it/);

      // A reviewed package of the program: installed as reviewed, its skills listed under it,
      // then taken out of the active skills again.
      const offered = page.locator("#skill-packages li.skill-package").first();
      await offered.waitFor();
      const id = await offered.getAttribute("data-id");
      assert.equal(await offered.locator(".package-state").innerText(), "Available");
      await offered.locator(".package-install").click();
      const installed = page.locator(`#skill-packages li.skill-package.installed[data-id="${id}"]`);
      await installed.waitFor();
      await page.locator(".skill-packages .manage-line", { hasText: "on this computer." }).waitFor();
      await page.locator(`#skill-list section[data-package="${id}"] li.skill`).first().waitFor();
      await shot(page, "skills", theme);
      await installed.locator(".manage-remove").click();
      await page.locator(".skill-packages .manage-line", { hasText: "Removed from active skills. Local files were kept." }).waitFor();
      await page.locator(`#skill-packages li.skill-package:not(.installed)[data-id="${id}"]`).waitFor();
      await page.locator(`#skill-list section[data-package="${id}"]`).waitFor({ state: "detached" });
      assert.ok(methods.includes("resource"), JSON.stringify(methods));
      assert.ok(!methods.includes("command"), JSON.stringify(methods));
    } finally {
      await page.close();
      await server.close();
    }
  });
}
