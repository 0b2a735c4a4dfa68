// Compact chat's header, told by the window as the window tells it (the script the window runs
// at each change of its form: `data-ambient` on the page's `.app` and the window event
// "vok:ambient"): "VOK" with "Open in VOK" to the address the window takes for its full form,
// the chat's title and its context line (the project, where it runs and the Git branch of its
// folder), the status of the agents at work with their rows, and the computer's row, which
// turns the computer on and off ("capability_turn") and reads it again ("computer_context").
// Full again, the header goes and the top bar comes back. Against the fake runtime and the
// program (its host composed as the window composes it, which has the computer), at 1280 and 400 px, light and dark, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, checkShown } from "./browser.mjs";
import { scenarios } from "./scenarios.mjs";
import { TEAM } from "./fake-team.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// The window's own sentinel for its full form, as the shell declares it.
const OPEN_FULL = /kOpenFullSentinel = "([^"]+)"/.exec(readFileSync(join(here, "../../../src/include/vok_desktop/shell/own_page.hpp"), "utf8"))[1];

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The window's script for its form.
function form(page, compact) {
  return page.evaluate(
    (c) => {
      document.querySelector(".app")?.setAttribute("data-ambient", String(c));
      window.dispatchEvent(new CustomEvent("vok:ambient", { detail: { active: c } }));
    },
    compact
  );
}

async function send(page, text) {
  await page.locator("#message").fill(text);
  await page.keyboard.press("Enter");
}

// The slow task answers with a thousand numbers, one at a time: it runs until it is stopped.
const slowSteps = [{ when: { words: [TEAM.slowObjective.toLowerCase()] }, content: scenarios.slow.answer }, { content: scenarios.plain.answer }];

for (const [width, theme] of [[400, "light"], [1280, "dark"]]) {
  test(`compact chat's header leads back to the full window and shows the chat, the agents and the computer (${width} px, ${theme})`, async () => {
    const server = await startServer({ script: slowSteps, window: true });
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const calls = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/rpc")) calls.push(JSON.parse(r.postData() ?? "{}"));
    });
    try {
      // The project's folder a Git repository on the branch "trunk" (the program's: its
      // folder under the person's Documents, which the first message gives the project).
      if (!usesFake) {
        const folder = join(server.folder, "home", "Documents", "VOK", "Personal");
        mkdirSync(folder, { recursive: true });
        execFileSync("git", ["init", "-q", "-b", "trunk"], { cwd: folder });
        execFileSync("git", ["-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "--allow-empty", "-m", "start"], { cwd: folder });
      }
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      const header = page.locator("#ambient");
      assert.equal(await header.count(), 0, "the full window loads no header");

      await form(page, true);
      await header.waitFor();
      assert.equal(await page.locator("#topbar").isHidden(), true, "the top bar gives way to the header");
      assert.equal(await header.locator(".ambient-brand").textContent(), "VOK");
      const open = header.locator("#ambient-open");
      assert.equal(await open.textContent(), "Open in VOK");
      assert.equal(await open.getAttribute("href"), OPEN_FULL);
      await header.locator("#ambient-title", { hasText: "New chat" }).waitFor();
      const project = await page.evaluate(() => window.vok.summary.project.name);
      await header.locator("#ambient-context", { hasText: `${project} · Local` }).waitFor();
      // Without a branch, the folder's last name, whatever it is: the project's id too, where
      // the project's folder is named by it (the fake's project only; given back after).
      if (usesFake) {
        const host = server.host;
        host.project.workspace = `/tmp/vok-fake/${host.project.id}`;
        host.emit({ kind: "summary", summary: host.summary() });
        await page.waitForFunction((line) => document.querySelector("#ambient-context")?.textContent === line, `${project} · Local · ${host.project.id}`);
        host.project.workspace = null;
        host.emit({ kind: "summary", summary: host.summary() });
        await page.waitForFunction((line) => document.querySelector("#ambient-context")?.textContent === line, `${project} · Local`);
      }
      await header.locator("#ambient-status", { hasText: "Ready" }).waitFor();
      assert.equal(await header.locator("#ambient-status").isDisabled(), true, "no rows without agents at work");

      // The computer, off: turned on from the header, then read again.
      const computer = header.locator("#ambient-computer");
      await computer.locator("#ambient-computer-label", { hasText: "Computer off" }).waitFor();
      await computer.locator("#ambient-computer-turn", { hasText: "Turn on" }).click();
      await computer.locator("#ambient-computer-turn", { hasText: "Turn off" }).waitFor();
      assert.match(await computer.locator("#ambient-computer-label").textContent(), /^Computer (needs permission|on|· )/);
      assert.ok(calls.some((c) => c.method === "capability_turn" && c.params.id === "computer" && c.params.on === true));
      if (!usesFake) assert.equal(await computer.getAttribute("title"), "VOK uses apps only in an X11 session: start it from a desktop whose DISPLAY it can reach (a Wayland session needs Xwayland apps)");
      await computer.locator("#ambient-computer-turn").click();
      await computer.locator("#ambient-computer-label", { hasText: "Computer off" }).waitFor();
      assert.ok(calls.some((c) => c.method === "capability_turn" && c.params.id === "computer" && c.params.on === false));

      // A message: the title is the chat's, and its project has its folder, whose branch shows.
      await send(page, scenarios.plain.message);
      await page.locator(".turn:not(.running) .turn-footer").waitFor();
      await page.waitForFunction(() => document.querySelector("#ambient-title")?.textContent === (window.vok.summary.session.title || "New chat"));
      if (!usesFake) {
        await header.locator("#ambient-context", { hasText: `${project} · Local · trunk` }).waitFor();
        assert.ok(calls.some((c) => c.method === "resource" && c.params.operation?.input?.name === "reduzuv.git_state"));
      }

      // An agent at work: the status counts it, and its rows name it.
      await send(page, "/agent new counter");
      await page.locator(".note", { hasText: "counter is ready" }).waitFor();
      await send(page, `/task counter ${TEAM.slowObjective}`);
      await page.locator(".note", { hasText: "started task" }).waitFor();
      const status = header.locator("#ambient-status");
      await status.locator(":scope", { hasText: "1 agent working" }).waitFor();
      await status.click();
      const rows = header.locator("#ambient-rows");
      await rows.locator(".ambient-row-name", { hasText: "counter" }).waitFor();
      assert.equal(await status.getAttribute("aria-expanded"), "true");
      await checkShown(page, "compact chat's header");
      await page.screenshot({ path: join(artifacts, `ambient-${width}-${theme}.png`) });

      // Full again: the rows close, the header goes and the top bar is back.
      await form(page, false);
      await header.waitFor({ state: "hidden" });
      assert.equal(await rows.isHidden(), true);
      assert.equal(await status.getAttribute("aria-expanded"), "false");
      assert.equal(await page.locator("#topbar").isVisible(), true);
      // Compact once more: it reads the computer again.
      const read = page.waitForResponse((r) => r.url().endsWith("/rpc") && (r.request().postData() ?? "").includes('"method":"computer_context"'));
      await form(page, true);
      await header.waitFor();
      await read;

      // The task stopped: no agent works, and the status has no rows.
      const task = await page.locator('.note .copy-id[data-copy^="t-"]').last().getAttribute("data-copy");
      await send(page, `/task cancel ${task}`);
      await status.locator(":scope", { hasText: "Ready" }).waitFor();
      assert.equal(await status.isDisabled(), true);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}
