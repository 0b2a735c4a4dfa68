// The client page a paired phone opens, in Chromium in phone emulation, against the real
// program serving with its token file: pairing with a code the computer made, the home view
// (what waits, what works, the recent chats), a send in a chat with its answer, a question
// answered from the phone, notifications turned on and one received by the stand-in push
// service (tests/peers/push-service.mjs decrypts it), the project's Terminal the desktop page
// has (which the desktop then lists with the phone that opened it), and signing out, from the
// phone and from the computer, which ends the phone's stream.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView, devices } from "./browser.mjs";
import { rpc } from "./feed.mjs";
import { scenarios } from "./scenarios.mjs";

// Pairing, the client routes and the notifier are the program's: the fake has none of them.
const real = { skip: usesFake ? "the client routes belong to the program" : false };

const phone = devices["Pixel 7"];
const medium = Array.from({ length: 120 }, (_, i) => `word${i + 1}`).join(" ") + ".";
const approval = scenarios.approval;

// The mock model: the demo's rules for the question, then the plain answers in order (the
// desktop's first message, the phone's, the phone's longer one).
const script = [...approval.steps.slice(0, 2), { content: scenarios.plain.answer }, { content: scenarios.plain.answer }, { content: medium }];

// The stand-in push service of the C++ tests (its modules are installed by scripts/setup).
const pushModules = existsSync(fileURLToPath(new URL("../../../tests/peers/node_modules/http_ece", import.meta.url)));

async function pushService() {
  const file = fileURLToPath(new URL("../../../tests/peers/push-service.mjs", import.meta.url));
  if (!pushModules) return null;
  const folder = mkdtempSync(join(tmpdir(), "vok-push-"));
  const child = spawn(process.execPath, [file, join(folder, "tls")], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const seen = [];
  lines.on("line", (line) => {
    const next = waiting.shift();
    if (next) next(JSON.parse(line));
    else seen.push(JSON.parse(line));
  });
  const line = () => (seen.length ? Promise.resolve(seen.shift()) : new Promise((resolve) => waiting.push(resolve)));
  const hello = await line();
  return {
    hello,
    next: line,
    close() {
      child.stdin.end();
      child.kill();
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

let browser;
let push;
let server;
before(async () => {
  if (usesFake) return;
  push = await pushService();
  const env = push
    ? { VOK_PUSH_PIN: `${push.hello.host}:${push.hello.port}:127.0.0.1`, VOK_PUSH_CA: push.hello.ca, VOK_PUSH_WAIT_MS: "0" }
    : {};
  server = await startServer({ tokens: true, script, textDelay: 20, env });
  // A project Terminal opens in the folder the person chose for the project: chosen before any
  // turn runs.
  const project = (await rpc(server, "summary", {})).result.location.project;
  const chosen = await rpc(server, "project_folder", { id: project, path: mkdtempSync(join(tmpdir(), "vok-terminal-")) });
  if (!chosen.ok) throw new Error(JSON.stringify(chosen));
  const { userAgent, viewport, deviceScaleFactor, isMobile, hasTouch } = phone;
  browser = await launch({ userAgent, viewport, deviceScaleFactor, isMobile, hasTouch });
  await (await browser.context()).grantPermissions(["notifications"], { origin: server.base });
});
after(async () => {
  await browser?.close();
  await server?.close();
  push?.close();
});

// A pairing code for a phone, made with the computer's own credential.
async function pairingCode() {
  const made = await fetch(`${server.base}/pair`, {
    method: "POST",
    headers: { "content-type": "application/json", authorization: `Bearer ${server.token}` },
    body: JSON.stringify({ scope: "external_client" }),
  });
  assert.equal(made.status, 200);
  return (await made.json()).code;
}

// Pairs the page as a new device (the browser's profile is shared by the tests: a device an
// earlier test paired is forgotten first).
async function pairPhone(page, name) {
  await page.goto(`${server.base}/phone.html`);
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.locator("#pair-code").fill(await pairingCode());
  await page.locator("#pair-name").fill(name);
  await page.locator("#pair-code").press("Enter");
  await page.locator("#phone-waiting").waitFor();
  await page.waitForFunction(() => document.getElementById("phone")?.dataset.stream === "open");
}

test("a phone pairs, sends in a chat and sees the answer, and sees what works and what waits", real, async () => {
  // A chat of the computer's, asking first before anything is kept.
  const summary = (await rpc(server, "summary", {})).result;
  const mode = await rpc(server, "execution_mode", { mode: "manual", revision: summary.execution_mode_revision });
  assert.equal(mode.ok, true, JSON.stringify(mode));
  assert.equal((await rpc(server, "send", { text: scenarios.plain.message })).ok, true);

  const page = await browser.newPage();
  const asked = [];
  page.on("request", (r) => asked.push(new URL(r.url()).pathname));
  try {
    await pairPhone(page, "Pocket");
    // The phone's page is its own: nothing of the desktop page's first load is asked for.
    assert.ok(!asked.includes("/js/app.js"), asked.join(" "));
    assert.ok(!asked.some((p) => p.includes("xterm")), "the emulator waits for the Terminal");

    // The computer's chat is among the recent chats once its turn is stored.
    const chat = page.locator("#phone-chats .phone-chat-item").first();
    await chat.waitFor();
    await page.screenshot({ path: join(artifacts, "phone-home.png") });
    await chat.click();
    await page.locator(".phone-answer", { hasText: "This answer streams" }).waitFor();

    // A send from the phone, and the answer to it.
    const box = page.locator(".phone-box");
    await box.fill(scenarios.plain.message + " again");
    await box.press("Enter");
    await page.locator(".phone-person", { hasText: "again" }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".phone-answer").length === 2);
    await page.locator(".phone-answer").nth(1).locator("strong", { hasText: "streams" }).waitFor();

    // A longer answer: the home view shows the chat working meanwhile.
    await box.fill("Count for me");
    await box.press("Enter");
    await page.locator(".phone-working-line").waitFor();
    await page.keyboard.press("Escape");
    await page.locator("#phone-working .phone-working-item").first().waitFor();
    await page.locator("#phone-working .phone-quiet", { hasText: "Nothing is running" }).waitFor({ timeout: 30_000 });

    // A question from the phone's message waits in its chat's view, and is answered there; the
    // home view's questions are the waiting list's, which a chat's own question is not on.
    await chat.click();
    await page.locator(".phone-answer", { hasText: "word120" }).waitFor();
    await box.fill(approval.message);
    await box.press("Enter");
    const card = page.locator(".phone-chat .phone-question");
    await card.waitFor();
    await page.keyboard.press("Escape");
    await page.locator("#phone-waiting .phone-quiet", { hasText: "Nothing waits" }).waitFor();
    await chat.click();
    await card.waitFor();
    // Who asks and where, each said once.
    const meta = (await card.locator(".phone-card-meta").innerText()).split(" · ");
    assert.equal(new Set(meta.map((m) => m.toLowerCase())).size, meta.length, meta.join(" · "));
    await page.screenshot({ path: join(artifacts, "phone-question.png") });
    await card.locator(".phone-choice:not(.phone-choice-deny)").first().click();
    await page.locator("#toasts", { hasText: "Recorded" }).waitFor();
    await page.locator(".phone-answer", { hasText: "That was a scripted reply" }).waitFor();
    await card.waitFor({ state: "detached" });
    assert.deepEqual(browser.errors, []);
  } finally {
    await page.close();
  }
});

test("notifications turned on reach the phone's push service", { skip: real.skip || (!pushModules && "the push stand-in's modules are not installed") }, async () => {
  const page = await browser.newPage();
  const subscription = push.hello.subscriptions.ok;
  // The browser maker's push service is the stand-in's: the subscription is the one it made.
  await page.addInitScript((sub) => {
    let made = null;
    PushManager.prototype.getSubscription = async () => made;
    PushManager.prototype.subscribe = async function (options) {
      window.__pushKey = options.applicationServerKey;
      made = { endpoint: sub.endpoint, toJSON: () => sub, unsubscribe: async () => ((made = null), true) };
      return made;
    };
  }, subscription);
  try {
    await pairPhone(page, "Notified");
    await page.locator("#phone-notify").click();
    await page.locator("#phone-notify", { hasText: "Notifications are on" }).waitFor();
    const key = (await rpc(server, "push_key", {})).result.key;
    assert.equal(await page.evaluate(() => window.__pushKey), key);

    // A phone that shows the page is sent nothing ("push_here" says it is in view); hidden,
    // it is.
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    // A question of the computer's chat: the notification reaches the service, sealed for
    // the subscription and signed with the runtime's key.
    assert.equal((await rpc(server, "send", { text: approval.message })).ok, true);
    const delivered = await push.next();
    assert.equal(delivered.path, "ok");
    assert.deepEqual(delivered.problems, []);
    assert.equal(delivered.message.title.length > 0, true);
    assert.match(delivered.message.tag, /^chat:/);

    // Turned off: the computer forgets the phone, then the browser drops its subscription.
    assert.equal((await rpc(server, "push_devices", {})).result.length, 1);
    await page.locator("#phone-notify-off").click();
    await page.locator("#phone-notify", { hasText: "Turn on notifications" }).waitFor();
    assert.deepEqual((await rpc(server, "push_devices", {})).result, []);
    assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.getRegistration("js/phone-worker.js")).pushManager.getSubscription()), null);
  } finally {
    await page.close();
  }
});

test("notifications the browser refuses say what to do, beside their button", real, async () => {
  const page = await browser.newPage();
  // The browser's own refusal, word for word.
  await page.addInitScript(() => {
    Notification.requestPermission = async () => "granted";
    PushManager.prototype.getSubscription = async () => null;
    PushManager.prototype.subscribe = async () => {
      throw new DOMException("Registration failed - permission denied", "NotAllowedError");
    };
  });
  try {
    await pairPhone(page, "Refused");
    await page.locator("#phone-notify").click();
    const said = page.locator(".phone-notify-error");
    await said.waitFor();
    assert.match(await said.innerText(), /^Notifications are blocked for this page in the browser\. Allow them in the page's site settings/);
    assert.equal(await page.locator("#phone-notify").isDisabled(), false, "it can be tried again");
    await page.screenshot({ path: join(artifacts, "phone-notify-refused.png") });
  } finally {
    await page.close();
  }
});

test("the phone opens the project's Terminal the desktop page has", real, async () => {
  // The desktop's shell, with a mark of its own.
  const summary = (await rpc(server, "summary", {})).result;
  const opened = await rpc(server, "project_terminal_open", { project: summary.location.project, cols: 80, rows: 24 });
  assert.equal(opened.ok, true, JSON.stringify(opened));
  const wrote = await rpc(server, "resource", {
    ref: opened.result.ref,
    operation: { kind: "terminal_write", input: { data: "export DESK_MARK=from-the-desk\r", sequence: 1 } },
  });
  assert.equal(wrote.ok, true, JSON.stringify(wrote));

  const page = await browser.newPage();
  try {
    await pairPhone(page, "Shell");
    await page.locator("#phone-terminal").click();
    await page.locator(".phone-terminal-host .xterm").waitFor();
    await page.waitForFunction(() => (document.querySelector(".phone-terminal-host .xterm-rows")?.textContent ?? "").includes("DESK_MARK"));
    await page.locator(".phone-terminal-host textarea").focus();
    await page.keyboard.type("echo phone-sees-$DESK_MARK");
    await page.keyboard.press("Enter");
    await page.waitForFunction(
      () => (document.querySelector(".phone-terminal-host .xterm-rows")?.textContent ?? "").includes("phone-sees-from-the-desk"),
      null,
      { timeout: 30_000 }
    );
    await page.screenshot({ path: join(artifacts, "phone-terminal.png") });

    // The desktop lists that Terminal with the phone that opened it, beside its own page.
    const desk = await launch();
    try {
      const view = await desk.newPage();
      await view.goto(`${server.base}/?token=${encodeURIComponent(server.token)}`);
      await openView(view, "processes");
      const entry = view.locator("#project-terminals .project-terminal");
      await entry.waitFor();
      assert.equal(await entry.count(), 1);
      assert.match(await entry.locator(".project-terminal-opener").innerText(), /^Opened here and on .*Shell$/);
      await view.screenshot({ path: join(artifacts, "desktop-terminals.png") });
      assert.deepEqual(desk.errors, []);
    } finally {
      await desk.close();
    }
  } finally {
    await page.close();
  }
});

test("signing the phone out, on the phone or on the computer, ends its stream", real, async () => {
  const page = await browser.newPage();
  try {
    // Signed out on the computer: the phone's stream ends and the page asks for a code.
    await pairPhone(page, "Leaving");
    const listed = (await rpc(server, "devices_signed_in", {})).result;
    const device = listed.find((d) => d.name.endsWith("Leaving"));
    assert.ok(device, JSON.stringify(listed));
    assert.equal((await rpc(server, "device_sign_out", { name: device.name })).ok, true);
    await page.waitForFunction(() => document.getElementById("phone")?.dataset.view === "pair");
    await page.locator(".phone-notice", { hasText: "no longer connected" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("vok-client")), null);

    // Signed out on the phone: its credential no longer opens anything.
    await pairPhone(page, "Leaving too");
    const credential = await page.evaluate(() => JSON.parse(localStorage.getItem("vok-client")).credential);
    await page.locator("#phone-sign-out").click();
    await page.locator(".phone-notice", { hasText: "signed out" }).waitFor();
    const hello = await fetch(`${server.base}/client/v1/hello`, { headers: { authorization: `Bearer ${credential}` } });
    assert.equal(hello.status, 401);
  } finally {
    await page.close();
  }
});
