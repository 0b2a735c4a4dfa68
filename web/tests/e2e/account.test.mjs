// The account view in the side pane: signed out it offers "Sign in"; a sign-in waits for the
// browser (with Cancel) and, once the runtime tells the page, shows the account, its credit and
// the phone pairing code, asked again when it expires; "Manage account" and "Sign out" call the
// window's handlers. A served runtime keeps the account of its computer as the window does, and
// pairs a phone with itself: a code and its QR code, which a phone redeems there, signed in or
// not (or says why it cannot: no token file). It fits the side pane at 400 px and a wide
// window, in the light and the dark theme, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { execFileSync } from "node:child_process";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { ACCOUNT } from "./fake-account.mjs";

let browser;

// Waits as long as a locator's waitFor would (30 s) for what the fake has heard.
async function until(check, what) {
  const deadline = Date.now() + 30_000;
  while (!check()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting: ${what()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

for (const theme of ["light", "dark"]) {
  test(`the account view signs in through the browser and out again (${theme})`, async () => {
    const server = await startServer({});
    // The browser's context keeps its own viewport for new pages: the page is narrowed here.
    const page = await browser.newPage();
    await page.setViewportSize({ width: 400, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "account");
      const view = page.locator("#pane #account");
      const row = view.locator('.account-row[data-state="signed_out"]');
      await row.locator(".account-line", { hasText: "Not signed in" }).waitFor();
      if (!usesFake) {
        // The served program keeps this computer's account, signed out in a fresh store, and
        // pairs phones itself: without a token file it cannot, which the view says. (Its Sign in
        // would open this computer's browser.)
        assert.equal(await row.locator("h3").innerText(), "VOK Account");
        await row.locator("button", { hasText: "Sign in" }).waitFor();
        await view.locator(".account-error", { hasText: "start it with --serve ADDRESS --tokens" }).waitFor();
        assert.equal(await view.locator(".account-code").count(), 0);
        assert.equal(await view.locator(".account-error").count(), 1);
        assert.deepEqual(errors, []);
        return;
      }
      // The quiet check of a launch, then the view's own read. The view draws before its read
      // is answered, so the fake may hear either of them after the line shows.
      const calls = () => server.host.account.calls.map((c) => c.name);
      const asked = () => server.host.account.calls.filter((c) => c.name === "reduzuv.account").map((c) => JSON.stringify(c.params));
      await until(() => asked().includes('{"check":true}') && asked().includes('{"mobile":true}'), () => asked().join(" "));

      // Sign in: waiting for the browser, with Cancel; Cancel stops waiting. The person does
      // not finish in the browser meanwhile, however long the click takes.
      server.host.account.holdSignIn = true;
      await row.locator("button", { hasText: "Sign in" }).click();
      await row.locator(".account-line", { hasText: "Finish signing in in your browser." }).waitFor();
      await row.locator("button", { hasText: "Cancel" }).click();
      await row.locator(".account-line", { hasText: "Not signed in" }).waitFor();
      assert.ok(calls().includes("reduzuv.account_cancel"));
      server.host.account.holdSignIn = false;

      // Again, by keyboard, and this time the person finishes in the browser.
      await row.locator("button", { hasText: "Sign in" }).focus();
      await page.keyboard.press("Enter");
      const signed = view.locator('.account-row[data-state="signed_in"]');
      await signed.locator("h3", { hasText: ACCOUNT.profile.name }).waitFor();
      assert.equal(await signed.locator(".account-badge").innerText(), "A");
      await view.locator(".account-note", { hasText: `Signed in as ${ACCOUNT.profile.email}` }).waitFor();
      await signed.locator(".account-line", { hasText: ACCOUNT.profile.email }).waitFor();
      await view.locator(".account-credit .account-line", { hasText: ACCOUNT.balance }).waitFor();
      const code = view.locator(".account-code img.account-qr");
      await code.waitFor();
      assert.ok((await code.getAttribute("src")).startsWith("data:image/svg+xml"));
      await view.locator(".account-code figcaption", { hasText: "Scan with VOK on iPhone" }).waitFor();
      await view.locator(".account-code .account-code-note", { hasText: "A paired phone can switch a chat to run without asking." }).waitFor();
      // The code expires in 200 ms: it is asked again, a second later at the soonest.
      const asks = server.host.account.codes;
      const first = asks.length;
      while (asks.length === first) await new Promise((r) => setTimeout(r, 50));
      assert.ok(asks[first] - asks[first - 1] >= 1000, `asked again after ${asks[first] - asks[first - 1]} ms`);

      // The window comes to the front again (after paying in the browser): the credit is read.
      const credits = () => server.host.account.calls.filter((c) => c.name === "reduzuv.cloud").length;
      const before = credits();
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      while (credits() === before) await new Promise((r) => setTimeout(r, 20));

      const path = join(artifacts, `account-${theme}.png`);
      await page.screenshot({ path });
      assert.ok(existsSync(path));

      await signed.locator("button", { hasText: "Manage account" }).click();
      await view.locator(".account-note", { hasText: "Your account page is open in your browser" }).waitFor();
      await view.locator(".account-credit button", { hasText: "Add credit" }).click();
      await view.locator(".account-note", { hasText: "Finish paying in your browser" }).waitFor();

      await signed.locator("button", { hasText: "Sign out" }).click();
      await view.locator('.account-row[data-state="signed_out"] .account-line', { hasText: "Not signed in" }).waitFor();
      assert.equal(await view.locator(".account-code").count(), 0);
      assert.equal(await view.locator(".account-credit").count(), 0);
      for (const name of ["reduzuv.account_sign_in", "reduzuv.manage_account", "reduzuv.add_credit", "reduzuv.account_sign_out", "reduzuv.phone_qr", "reduzuv.cloud"])
        assert.ok(calls().includes(name), name);
      // Nothing overflows the narrow pane.
      const wide = await view.evaluate((el) => el.scrollWidth > el.clientWidth + 1);
      assert.equal(wide, false);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// The text of the QR code a page shows, read back from its picture with zbarimg.
async function decodeQr(image) {
  const folder = mkdtempSync(join(tmpdir(), "vok-qr-"));
  try {
    const file = join(folder, "code.png");
    await image.screenshot({ path: file });
    return execFileSync("zbarimg", ["--raw", "-q", file], { encoding: "utf8" }).replace(/\n$/, "");
  } catch (e) {
    assert.fail(`zbarimg read no code: ${e.stderr ?? e}`);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// A phone app pairs with the served runtime: the code redeemed on its client routes gives a
// credential that says hello there.
async function pairPhone(base, code, name) {
  const paired = await fetch(`${base}/client/v1/pair`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ code, deviceName: name, installationNonce: `nonce-${name}` }),
  });
  assert.equal(paired.status, 200, await paired.clone().text());
  const { credential } = await paired.json();
  const hello = await fetch(`${base}/client/v1/hello`, { headers: { authorization: `Bearer ${credential}` } });
  assert.equal(hello.status, 200, await hello.clone().text());
  return credential;
}

// Served with its token file, the page pairs a phone: the view shows, below the account, a
// code and the QR code of "vok-pair-v1", the runtime's address and that code; the code pairs a
// phone once, and `token pair-mobile --json` run at the same time on the store finds this
// runtime's port.
test("a phone pairs with a served runtime from the page's code and QR code", { skip: usesFake ? "the pairing is the program's" : false }, async () => {
  const server = await startServer({ tokens: true });
  try {
    for (const [theme, width] of [["light", 1280], ["dark", 400]]) {
      const page = await browser.newPage();
      await page.setViewportSize({ width, height: 800 });
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      try {
        await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
        // Each load starts without the pane a load before kept open.
        await page.addInitScript(() => localStorage.clear());
        await page.goto(`${server.base}/?token=${encodeURIComponent(server.token)}`);
        await page.locator(".greeting").waitFor();
        await openView(page, "account");
        const view = page.locator("#pane #account");
        // The account as this computer keeps it (signed out), and the runtime's own code: a
        // phone pairs with it signed in or not.
        await view.locator('.account-row[data-state="signed_out"] .account-line', { hasText: "Not signed in" }).waitFor();
        const image = view.locator(".account-code img.account-qr");
        await image.waitFor();
        assert.equal(await view.locator(".account-code figcaption").innerText(), "Scan with VOK on iPhone");
        const code = await view.locator(".account-pair-code").innerText();
        assert.match(code, /^[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}$/);
        assert.equal(await view.locator(".account-pair-address").innerText(), server.base);
        assert.equal(await decodeQr(image), `vok-pair-v1\n${server.base}\n${code}`);
        assert.equal(await view.locator(".account-error").count(), 0);
        await page.screenshot({ path: join(artifacts, `account-served-${theme}-${width}.png`) });
        const wide = await view.evaluate((el) => el.scrollWidth > el.clientWidth + 1);
        assert.equal(wide, false);

        await pairPhone(server.base, code, `Phone ${width}`);
        // A code pairs one phone.
        const again = await fetch(`${server.base}/client/v1/pair`, {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify({ code, deviceName: "Second", installationNonce: "n2" }),
        });
        assert.equal(again.status, 401);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    }

    // The token command beside the running runtime: a code for the port it serves on.
    const made = JSON.parse(server.tokenCommand(["pair-mobile", "--json"]));
    assert.equal(made.port, Number(new URL(server.base).port));
    assert.match(made.code, /^[2-9A-HJ-NP-Z]{8}$/);
    await pairPhone(`http://127.0.0.1:${made.port}`, made.code, "From the terminal");
  } finally {
    await server.close();
  }
});

// The sign-in's own answer (still waiting for the browser) reaching the page after the event
// that says the person is signed in leaves the view signed in, and one pairing code is asked
// at a time.
test("an answer older than the account's event leaves the view as the event gave it", { skip: usesFake ? false : "the fake plays the account" }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "account");
    const view = page.locator("#pane #account");
    const account = server.host.account;
    account.lateSignInAnswer = true;
    await view.locator('.account-row[data-state="signed_out"] button', { hasText: "Sign in" }).click();
    const signed = view.locator('.account-row[data-state="signed_in"]');
    await signed.locator("h3", { hasText: ACCOUNT.profile.name }).waitFor();
    await until(() => account.lateAnswerSent, () => "the late answer");
    // The page asks for a code again once it has taken the answer in.
    const codes = account.codes.length;
    await until(() => account.codes.length > codes, () => `codes ${account.codes.length}`);
    assert.equal(await signed.count(), 1);
    assert.equal(await view.locator(".account-line", { hasText: "Not signed in" }).count(), 0);
    // Nor does the late answer take back the event's note.
    assert.equal(await view.locator(".account-note").innerText(), `Signed in as ${ACCOUNT.profile.email}`);
    // One chain of asks: never two within the second the page waits between them.
    const from = account.codes.length;
    await until(() => account.codes.length >= from + 3, () => `codes ${account.codes.length}`);
    const asks = account.codes.slice(from - 1);
    for (let i = 1; i < asks.length; i++) assert.ok(asks[i] - asks[i - 1] >= 1000, `asked again after ${asks[i] - asks[i - 1]} ms`);
  } finally {
    await page.close();
    await server.close();
  }
});

// Each launch checks this computer's account with the service once, quietly, whether or not
// the person opens Account: the view made later reads the account without checking it again.
// A check still on its way when the view was made (the kept layout opens Account at the next
// launch) gives the view its answer, here the account the service found signed in meanwhile.
test("a launch checks the account once, opened or not, and the view takes the check's answer", { skip: usesFake ? false : "the fake records the account's calls" }, async () => {
  const server = await startServer({});
  // Wide: the pane lies beside the top bar, whose Views menu opens one view after another.
  const page = await browser.newPage();
  const account = server.host.account;
  const asked = () => account.calls.filter((c) => c.name === "reduzuv.account").map((c) => JSON.stringify(c.params));
  const checks = () => asked().filter((p) => p === '{"check":true}').length;
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await until(() => asked().length > 0, () => "no account asked");
    assert.deepEqual(asked(), ['{"check":true}']);
    // Another view of the pane opens meanwhile (its managed plugins read the account, without
    // a check); Account does not.
    await openView(page, "plugins");
    await page.locator("#pane #managed-plugins").waitFor();
    assert.equal(checks(), 1, asked().join(" "));
    await openView(page, "account");
    const view = page.locator("#pane #account");
    await view.locator('.account-row[data-state="signed_out"]').waitFor();
    await until(() => asked().includes('{"mobile":true}'), () => asked().join(" "));
    assert.equal(checks(), 1, asked().join(" "));

    // The next launch: its check waits for the service while Account opens again and reads
    // the account as it stood (a sign-in still waiting in the browser).
    account.holdCheck = true;
    account.waiting = true;
    await page.reload();
    await page.locator(".greeting").waitFor();
    await view.locator(".account-line", { hasText: "Finish signing in in your browser." }).waitFor();
    await until(() => account.releaseCheck !== null, () => asked().join(" "));
    account.waiting = false;
    account.signedIn = true;
    account.releaseCheck();
    await view.locator('.account-row[data-state="signed_in"] h3', { hasText: ACCOUNT.profile.name }).waitFor();
    assert.equal(checks(), 2);
  } finally {
    await page.close();
    await server.close();
  }
});

// A turn that ran out of credit: the product's own ("vok") offers "Add credit" under its notice
// (the payment page opens in the person's browser: "reduzuv.add_credit"), a failure says why and
// offers it again; another provider's notice has no button, nor has the cloud's page shown in
// the window, where Account is not offered either.
test("a turn out of VOK credit offers Add credit where this computer's account is", { skip: usesFake ? false : "the fake plays the turns" }, async () => {
  for (const visiting of [false, true]) {
    const server = await startServer({});
    const page = await browser.newPage();
    await page.setViewportSize({ width: 400, height: 800 });
    try {
      if (visiting)
        await page.addInitScript(() => {
          window.webkit = { messageHandlers: { vok: { postMessage: () => Promise.reject(new Error("only the app's own page can use the window")) } } };
        });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      const finished = (provider) =>
        server.host.emit({
          kind: "turn_finished",
          session: server.host.current,
          ok: false,
          cancelled: false,
          error: null,
          out_of_credit: { provider, message: "You are out of credit.", hint: provider === "vok" ? "Add credit to go on." : "Check your plan." },
          answer: "",
          steps: 1,
          footer: [],
          index: null,
          result: false,
          elapsed_ms: 0,
          undelivered: [],
          summary: null,
        });
      finished("openai");
      const notices = page.locator(".turn-credit");
      await notices.filter({ hasText: "Check your plan." }).waitFor();
      assert.equal(await page.locator(".turn-add-credit").count(), 0);
      finished("vok");
      const notice = notices.filter({ hasText: "You are out of credit. Add credit to go on." });
      await notice.waitFor();
      const calls = () => server.host.account.calls.filter((c) => c.name === "reduzuv.add_credit").length;
      if (visiting) {
        assert.equal(await notice.locator("button").count(), 0);
        await page.locator("#views").click();
        assert.equal(await page.locator("#menu-account").isVisible(), false);
        assert.equal(calls(), 0);
        continue;
      }
      const add = notice.locator("button.turn-add-credit", { hasText: "Add credit" });
      assert.equal(await add.count(), 1);
      server.host.account.addCreditFailure = "VOK Cloud did not return a payment page.";
      await add.click();
      await notice.locator(".turn-credit-said", { hasText: "VOK Cloud did not return a payment page." }).waitFor();
      await add.focus();
      await page.keyboard.press("Enter");
      await notice.locator(".turn-credit-said", { hasText: "Finish paying in your browser" }).waitFor();
      assert.equal(await add.isVisible(), false);
      assert.equal(calls(), 2);
    } finally {
      await page.close();
      await server.close();
    }
  }
});

// Settings › Startup: "Open at login" where the window can open the program at login, a change
// shown as the window answers it and a failed change said under the row; "Not available on this
// computer" where it cannot, or could not say. The setup view has no such row.
test("open at login is a switch where the window has it, and says so where it cannot", { skip: usesFake ? false : "the served program has no window" }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  const login = server.host.account;
  // Each load starts without the pane a load before kept open.
  await page.addInitScript(() => localStorage.clear());
  try {
    for (const [state, failure] of [[{ supported: false, on: false }, null], [{ supported: true, on: false }, "the window could not read its autostart entry"]]) {
      login.login = state;
      login.loginFailure = failure;
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "settings");
      await page.locator("#settings #startup .startup-login", { hasText: "Not available on this computer" }).waitFor();
      assert.equal(await page.locator("#open-at-login").count(), 0);
    }
    login.login = { supported: true, on: false };
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "settings");
    const box = page.locator("#settings #startup #open-at-login");
    await box.waitFor();
    assert.equal(await page.locator("#startup h3").textContent(), "Startup");
    assert.equal(await box.isChecked(), false);
    await box.focus();
    await page.keyboard.press("Space");
    await page.waitForFunction(() => document.getElementById("open-at-login")?.checked === true);
    assert.equal(login.login.on, true);
    login.loginFailure = "could not write ~/.config/autostart/vok.desktop";
    await page.locator("#open-at-login").click();
    await page.locator("#startup .startup-error", { hasText: "could not write ~/.config/autostart/vok.desktop" }).waitFor();
    assert.equal(login.login.on, true);
    await openView(page, "setup");
    await page.locator("#setup [data-program=\"ollama\"]").waitFor();
    assert.equal(await page.locator("#setup #open-at-login, #setup .setup-login").count(), 0);
    assert.deepEqual(
      login.calls.filter((c) => c.name === "reduzuv.login").slice(-3).map((c) => c.params),
      [{}, { set: true }, { set: false }]
    );
  } finally {
    await page.close();
    await server.close();
  }
});

// The account's managed plugins in the Plug-ins view: signed out, the view says to sign in;
// signed in, the cloud's catalog (name, summary, categories, actions, what connecting shares);
// "Connect" by keyboard opens the service's sign-in in the browser and the view follows the
// connection until it is connected; "Disconnect" ends it.
test("managed plugins connect through the browser and disconnect", { skip: usesFake ? false : "the fake plays the cloud" }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  const account = server.host.account;
  try {
    await page.addInitScript(() => localStorage.clear());
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "plugins");
    const managed = page.locator("#pane #managed-plugins");
    await managed.locator(".manage-error", { hasText: "Sign in to your VOK Account to see managed plugins." }).waitFor();

    account.signedIn = true;
    await page.reload();
    await page.locator(".greeting").waitFor();
    await openView(page, "plugins");
    const gmail = managed.locator('[data-offer="gmail"]');
    await gmail.locator("strong", { hasText: "Gmail" }).waitFor();
    await gmail.locator(".pane-note", { hasText: "Mail · 2 actions" }).waitFor();
    await gmail.locator(".managed-disclosure", { hasText: "VOK sees the mail the agents ask for." }).waitFor();
    await gmail.locator("button.managed-connect").focus();
    await page.keyboard.press("Enter");
    await managed.locator("[role='status']", { hasText: "Finish connecting in your browser. This page will update when it is ready." }).waitFor();
    await gmail.locator(".manage-state", { hasText: "pending" }).waitFor();
    await gmail.locator(".manage-state", { hasText: "Connected" }).waitFor();
    await managed.locator("[role='status']").waitFor({ state: "detached" });
    const reads = () => account.calls.filter((c) => c.name === "reduzuv.plugins_connections").length;
    const after = reads();
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(reads(), after, "no more reads once connected");
    await gmail.locator("button.managed-disconnect").click();
    await gmail.locator("button.managed-connect").waitFor();
    const params = (name) => account.calls.filter((c) => c.name === name).map((c) => c.params);
    assert.deepEqual(params("reduzuv.plugins_connect"), [{ offer: "gmail" }]);
    assert.deepEqual(params("reduzuv.plugins_disconnect"), [{ id: "conn-gmail" }]);
    await page.screenshot({ path: join(artifacts, "managed-plugins.png") });
  } finally {
    await page.close();
    await server.close();
  }
});

test("a page served behind a control plane has no account view and asks for no account", { skip: !usesFake }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  try {
    // The runtime's "/session" names the entry the page was reached through.
    await page.route(/\/session$/, async (route) => {
      if (route.request().method() !== "GET") return route.continue();
      const answer = await route.fetch();
      await route.fulfill({ response: answer, json: { ...(await answer.json()), entry: "https://entry.example/" } });
    });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.waitForFunction(() => window.vok?.summary !== undefined);
    await page.locator("#views").click();
    await page.locator("#menu-settings").waitFor();
    assert.equal(await page.locator("#menu-account").isVisible(), false);
    assert.deepEqual(server.host.account.calls.filter((c) => c.name === "reduzuv.account"), []);
  } finally {
    await page.close();
    await server.close();
  }
});
