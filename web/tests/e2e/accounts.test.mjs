// Outside accounts in the page, against the program: `/connect calendar` opens the sign-in of a
// real OAuth provider from npm (started on loopback with a calendar and a mail service,
// tests/peers/google-fakes.mjs) in the person's browser, here a second Chromium page that the
// desktop opener hands the address to; the provider sends that browser back to the program's
// loopback port, which answers "Connected"; the agent then lists tomorrow's events and adds
// one after the person allowed it on a card; `/disconnect calendar` revokes the account.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, chooseMode } from "./browser.mjs";
import { rpc } from "./feed.mjs";

const real = { skip: usesFake ? "the sign-in, the accounts and the tools are the program's" : false };
const peers = new URL("../../../tests/peers/", import.meta.url).pathname;

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The loopback stand-ins for Google: their two addresses, their state, and their end.
async function startGoogle() {
  const child = spawn(process.execPath, [join(peers, "google-fakes.mjs")], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`google-fakes ended (${code})`)));
  });
  const { oauth, api } = JSON.parse(line);
  return {
    oauth,
    api,
    async state() {
      return (await fetch(`${api}/_control/state`)).json();
    },
    async control(path, body = {}) {
      await fetch(`${api}${path}`, { method: "POST", body: JSON.stringify(body) });
    },
    catalog() {
      const scope = (s) => `https://www.googleapis.com/auth/${s}`;
      return {
        providers: [
          {
            id: "google",
            label: "Google",
            oauth: {
              auth_url: `${oauth}/authorize`,
              token_url: `${oauth}/token`,
              revoke_url: `${oauth}/revoke`,
              client_id: "vok-test",
              identity_scopes: ["openid", "email"],
              params: { access_type: "offline", prompt: "consent" },
            },
          },
        ],
        capabilities: [
          { id: "web", label: "Web", says: "search the web and read pages", tools: ["web"] },
          { id: "mail", label: "Mail", says: "send email from your account", tools: ["mail"], provider: "google", service: "google.mail", scopes: [scope("gmail.send")] },
          { id: "calendar", label: "Calendar", says: "see your events and add new ones", tools: ["calendar"], provider: "google", service: "google.calendar", scopes: [scope("calendar.events")] },
        ],
      };
    },
    close() {
      child.stdin.end();
    },
  };
}

const day = (offset) => new Date(Date.now() + offset * 86400000).toISOString().slice(0, 10);

test("a calendar is connected in the browser, used by the agent after a card and disconnected", real, async () => {
  const folder = mkdtempSync(join(tmpdir(), "vok-accounts-"));
  const google = await startGoogle();
  // The person's browser, as the desktop opener sees it: a program that is handed the address.
  const opened = join(folder, "opened.txt");
  const opener = join(folder, "browser.sh");
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(opener, 0o755);
  writeFileSync(join(folder, "catalog.json"), JSON.stringify(google.catalog()));
  const tomorrow = day(1);
  await google.control("/_control/events", {
    events: [
      { id: "e1", summary: "Standup", start: { dateTime: `${tomorrow}T09:00:00Z` }, end: { dateTime: `${tomorrow}T09:15:00Z` } },
      { id: "e2", summary: "Far away", start: { dateTime: `${day(30)}T09:00:00Z` }, end: { dateTime: `${day(30)}T10:00:00Z` } },
    ],
  });
  const server = await startServer({
    script: [
      { when: { words: ["tomorrow's events"] }, content: "Looking.", tool_calls: [{ name: "calendar.events", arguments: { from: `${tomorrow}T00:00:00Z`, to: `${day(2)}T00:00:00Z` } }] },
      { when: { words: ["add lunch"] }, content: "Adding it.", tool_calls: [{ name: "calendar.create", arguments: { title: "Lunch", start: `${tomorrow}T12:00:00Z`, end: `${tomorrow}T13:00:00Z` } }] },
      { when: { after_tool: true }, content: "Done with the calendar." },
      // A one-line reply after work is sent back once for the result: the same words again.
      { when: { words: ["give the result to the person"] }, content: "Done with the calendar." },
    ],
    env: {
      BROWSER: opener,
      VOK_CONNECTIONS_CATALOG: join(folder, "catalog.json"),
      VOK_CONNECTIONS_BASES: `google.calendar=${google.api}/calendar/v3,google.mail=${google.api}/gmail/v1`,
    },
  });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await chooseMode(page, "manual");

    await page.locator("#message").fill("/connect calendar");
    await page.keyboard.press("Enter");
    await page.locator(".note", { hasText: "Opened the sign-in in your browser." }).waitFor();
    for (let i = 0; i < 200 && !existsSync(opened); i++) await new Promise((r) => setTimeout(r, 25));
    const url = readFileSync(opened, "utf8").trim();
    assert.ok(url.startsWith(`${google.oauth}/authorize?response_type=code`), url);

    // The person's browser: the provider's page sends it back to the program, which says so.
    const signIn = await browser.newPage();
    await signIn.goto(url);
    await signIn.locator("text=Connected. You can close this tab and go back to VOK.").waitFor();
    await signIn.close();
    for (let i = 0; i < 200; i++) {
      const listed = (await rpc(server, "capabilities")).result ?? [];
      if (listed.find((c) => c.id === "calendar")?.state === "ready") break;
      await new Promise((r) => setTimeout(r, 25));
    }
    await page.locator("#message").fill("/connect");
    await page.keyboard.press("Enter");
    await page.locator(".note", { hasText: "person@example.com" }).waitFor();

    // The agent lists tomorrow's events.
    await page.locator("#message").fill("Show me tomorrow's events");
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    await page.locator(".turn", { hasText: "Done with the calendar." }).first().waitFor();
    const calls = (await google.state()).api;
    assert.ok(calls.some((c) => c.method === "GET" && c.path.includes(`timeMin=${tomorrow}T00%3A00%3A00Z`)), JSON.stringify(calls));

    // Adding one waits for the person's card.
    await page.locator("#message").fill("Please add lunch tomorrow");
    await page.keyboard.press("Enter");
    const card = page.locator(".approval");
    await card.waitFor();
    assert.match(await card.locator(".approval-line").innerText(), /calendar|Lunch/i);
    assert.equal((await google.state()).events.length, 2, "nothing added before the card is answered");
    await card.locator("button.choice").first().click();
    await card.waitFor({ state: "detached" });
    await page.locator(".turn:not(.running) .turn-footer").nth(1).waitFor();
    const events = (await google.state()).events;
    assert.equal(events.length, 3);
    assert.equal(events[2].summary, "Lunch");
    assert.equal(events[2].sendUpdates, "none");
    // What the model read of the tool's answer is on the page, in the turn's step.
    await page.waitForFunction(() => {
      const turns = [...document.querySelectorAll(".turn")];
      return (
        turns.at(-2)?.textContent?.includes("1 event(s) from") &&
        turns.at(-1)?.textContent?.includes('added "Lunch"')
      );
    });

    await page.locator("#message").fill("/disconnect calendar");
    await page.keyboard.press("Enter");
    await page.locator(".note", { hasText: "Disconnected person@example.com." }).waitFor();
    assert.equal((await google.state()).revokes.length, 1);
    const left = (await rpc(server, "capabilities")).result;
    assert.equal(left.find((c) => c.id === "calendar").state, "connect");
  } finally {
    await page.close();
    await server.close();
    google.close();
    rmSync(folder, { recursive: true, force: true });
  }
});

test("a sign-in the browser did not open shows its address as a link that fits its card, and Google without a client says what to set", real, async () => {
  const folder = mkdtempSync(join(tmpdir(), "vok-accounts-"));
  const google = await startGoogle();
  writeFileSync(join(folder, "catalog.json"), JSON.stringify(google.catalog()));
  // No browser to hand the address to: the opener fails.
  const server = await startServer({ env: { BROWSER: "/bin/false", VOK_CONNECTIONS_CATALOG: join(folder, "catalog.json") } });
  const bare = await startServer({ env: { BROWSER: "/bin/false" } });
  // What the first test's pages said as their servers went away is not this test's.
  browser.errors.length = 0;
  const page = await browser.newPage();
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  try {
    await page.setViewportSize({ width: 400, height: 800 });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#message").fill("/connect calendar");
    await page.keyboard.press("Enter");
    const note = page.locator(".note", { hasText: "Open this page to sign in, then come back:" });
    const link = note.locator("a.report-link");
    await link.waitFor();
    const url = await link.getAttribute("href");
    assert.ok(url.startsWith(`${google.oauth}/authorize?`), url);
    // The long address wraps inside its card.
    const fits = await note.evaluate((n) => n.scrollWidth <= n.clientWidth + 1 && n.getBoundingClientRect().right <= window.innerWidth);
    assert.ok(fits, "the note holds its address");
    await note.locator(".copy-button[aria-label='Copy the address']").click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
    await page.screenshot({ path: join(artifacts, "connect-address-400.png") });

    await page.close();

    // Google with no client of this build: the refusal says what to set.
    const other = await browser.newPage();
    await other.goto(bare.url);
    await other.locator(".greeting").waitFor();
    await other.locator("#message").fill("/connect calendar");
    await other.keyboard.press("Enter");
    const said = other.locator(".note .report-text", { hasText: "has no sign-in for Google" });
    await said.waitFor();
    assert.match(await said.innerText(), /set VOK_GOOGLE_CLIENT_ID and VOK_GOOGLE_CLIENT_SECRET where the program starts/);
    await other.close();
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
    await server.close();
    await bare.close();
    google.close();
    rmSync(folder, { recursive: true, force: true });
  }
});
