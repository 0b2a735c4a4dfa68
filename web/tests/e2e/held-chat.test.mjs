// A chat held on another computer as the page shows it, at 1280 and 400 px in both themes: its
// row in the chats list says where it runs (and that the computer is not answering while its
// link is down), and while it is the window's chat the top bar says where it runs, on the same
// one row as the title. The runtime's answers are those of a runtime holding such a chat: the
// page's "sessions" and "hello" are answered with a held chat's row and summary added.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { join } from "node:path";
import { artifacts, launch } from "./browser.mjs";

let browser;
let server;

before(async () => {
  browser = await launch();
  server = await startServer({ script: [] });
});
after(async () => {
  await server?.close();
  await browser?.close();
});

const HELD = {
  id: "held-0001-on-studio",
  short: "held-000",
  title: "Tidy the site on the studio",
  project: "",
  project_name: "",
  created_at: "2030-01-01T10:00:00Z",
  updated_at: "2030-01-01T10:00:00Z",
  turns: 2,
  tokens: 0,
  current: false,
  place: { name: "studio", state: "down" },
  participants: null,
};

// The page's calls answered as a runtime that holds the chat would: its row in the listing,
// and (when `shown`) its summary as the window's, marked with its place.
async function holding(page, shown) {
  await page.route("**/rpc", async (route) => {
    const method = JSON.parse(route.request().postData() ?? "{}").method;
    if (method !== "sessions" && !(shown && (method === "hello" || method === "summary"))) return route.continue();
    const response = await route.fetch();
    const body = await response.json();
    if (method === "sessions") {
      const rows = Array.isArray(body.result) ? body.result : body.result.sessions;
      rows.unshift({ ...HELD, current: shown });
    } else {
      const summary = method === "hello" ? body.result.summary : body.result;
      summary.place = { name: "studio", state: "ok" };
      summary.session = { ...summary.session, id: HELD.id, title: HELD.title };
    }
    await route.fulfill({ response, json: body });
  });
}

for (const width of [1280, 400]) {
  for (const theme of ["light", "dark"]) {
    test(`a held chat at ${width} px in the ${theme} theme says where it runs`, async () => {
      const page = await browser.newPage();
      try {
        await page.setViewportSize({ width, height: 800 });
        await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
        await holding(page, true);
        await page.goto(server.url);
        await page.locator("#chat-title", { hasText: HELD.title }).waitFor();
        const place = page.locator("#chat-place");
        await place.waitFor();
        assert.equal(await place.innerText(), "on studio");
        const bar = await page.locator("#topbar").boundingBox();
        assert.ok(bar.height <= 60, `the bar stays one row (${bar.height} px)`);
        const [title, mark] = [await page.locator("#chat-title").boundingBox(), await place.boundingBox()];
        assert.ok(mark.width > 0 && mark.y < title.y + title.height, "the place sits beside the title");

        // The chats list: the held chat's row names its computer and its link's state.
        if (width === 400) await page.locator("#toggle-sidebar").click();
        const row = page.locator(`.session-open[data-id="${HELD.id}"] .session-meta`);
        await row.waitFor();
        assert.match(await row.innerText(), /^on studio · not answering/);
      } finally {
        await page.close();
      }
    });
  }
}

test("a chat of this computer carries no place mark", async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await holding(page, false);
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator(`.session-open[data-id="${HELD.id}"]`).waitFor();
    assert.equal(await page.locator("#chat-place").isVisible(), false);
    assert.equal(await page.locator("#chat-place").innerText(), "");
  } finally {
    await page.close();
  }
});

// What the held chat changed on the studio, as "place_changes" answers it: two files changed on
// both computers, and three files of the studio's alone.
const PREVIEW = {
  count: 5,
  changes: { changed: ["notes.md", "site/index.html", "site/style.css"], added: ["logo.png"], deleted: ["old.txt"], modes: ["notes.md"], bytes: 4200 },
  both: ["site/index.html", "site/style.css"],
  too_big: false,
  epoch: 3,
};
// After the bring: the file left without a choice still waits.
const AFTER = { count: 1, changes: { changed: ["site/style.css"], added: [], deleted: [], modes: [], bytes: 300 }, both: ["site/style.css"], too_big: false, epoch: 4 };

// The page's calls answered as a runtime holding the chat with changes to bring back; the
// change methods are recorded, and a bring is asked to confirm its size until it is big.
async function holdingChanges(page) {
  const made = [];
  await holding(page, true);
  await page.route("**/rpc", async (route) => {
    const { method, params } = JSON.parse(route.request().postData() ?? "{}");
    if (method === "hello" || method === "summary") {
      const response = await route.fetch();
      const body = await response.json();
      const summary = method === "hello" ? body.result.summary : body.result;
      Object.assign(summary, { place: { name: "studio", state: "ok" }, changes: 5 });
      summary.session = { ...summary.session, id: HELD.id, title: HELD.title };
      return route.fulfill({ response, json: body });
    }
    if (method !== "place_changes" && method !== "place_bring") return route.fallback();
    made.push({ method, params });
    let result;
    if (method === "place_changes") result = made.some((m) => m.method === "place_bring" && m.params.big) ? AFTER : PREVIEW;
    else if (!params.big) result = { ask: { bytes: 600_000_000, files: 5 } };
    else result = { written: ["logo.png", "notes.md", "site/index.html"], deleted: ["old.txt"], refused: [], kept_mine: [], waiting: ["site/style.css"] };
    return route.fulfill({ json: { ok: true, result } });
  });
  return made;
}

for (const width of [1280, 400]) {
  for (const theme of ["light", "dark"]) {
    test(`a held chat's changes come back file by file at ${width} px in the ${theme} theme`, async () => {
      const page = await browser.newPage();
      try {
        await page.setViewportSize({ width, height: 800 });
        await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
        const made = await holdingChanges(page);
        await page.goto(server.url);
        await page.locator("#chat-title", { hasText: HELD.title }).waitFor();
        const open = page.locator("#place-changes");
        await open.waitFor();
        assert.equal(await open.innerText(), "Changes 5");
        const bar = await page.locator("#topbar").boundingBox();
        assert.ok(bar.height <= 60, `the bar stays one row (${bar.height} px)`);

        await open.click();
        const view = page.locator(".place-changes");
        await page.locator(".pane-heading", { hasText: "Changes on studio" }).waitFor();
        await view.locator(".place-changes-summary", { hasText: "5 files changed on studio · 4.2 KB" }).waitFor();
        assert.deepEqual(made, [{ method: "place_changes", params: { session: HELD.id } }]);
        // The files of the studio alone, each once, with what happened to it there.
        const files = await view.locator(".place-changes-file").evaluateAll((rows) => rows.map((r) => [r.querySelector(".place-changes-path").textContent, r.querySelector(".place-changes-kind").textContent]));
        assert.deepEqual(files, [["logo.png", "added"], ["notes.md", "changed"], ["old.txt", "removed"]]);
        // The pane holds its lines within its width.
        const wide = await view.evaluate((el) => el.scrollWidth - el.clientWidth);
        assert.ok(wide <= 1, `nothing sticks out (${wide} px)`);

        // Chosen with the keyboard: the studio's version of the page; the style sheet is left.
        const index = view.locator('.place-changes-choice[data-path="site/index.html"]');
        await index.getByLabel("Take studio's").focus();
        await page.keyboard.press("Space");
        assert.equal(await index.getByLabel("Take studio's").isChecked(), true);
        assert.equal(await view.locator('.place-changes-choice[data-path="site/style.css"] input:checked').count(), 0);
        await view.locator(".place-changes-bring").click();

        await page.screenshot({ path: join(artifacts, `held-changes-${width}-${theme}.png`) });
        // Large: said before it comes, and brought once confirmed.
        const ask = view.locator(".place-changes-ask");
        await ask.locator("p", { hasText: "This change is large: 600.0 MB in 5 files." }).waitFor();
        assert.equal(await view.locator(".place-changes-bring").count(), 0);
        await page.locator(".place-changes-big:focus").waitFor();
        await page.keyboard.press("Enter");
        const done = view.locator(".place-changes-done");
        await done.locator("p", { hasText: "Brought back 3 files, removed 1 file." }).waitFor();
        await done.locator("p", { hasText: "1 file changed on both computers waits for your choice." }).waitFor();
        await view.locator('.place-changes-choice[data-path="site/style.css"]').waitFor();
        assert.equal(await view.locator('.place-changes-choice[data-path="site/index.html"]').count(), 0);
        const choices = { "site/index.html": "theirs" };
        assert.deepEqual(made, [
          { method: "place_changes", params: { session: HELD.id } },
          { method: "place_bring", params: { session: HELD.id, choices } },
          { method: "place_bring", params: { session: HELD.id, choices, big: true } },
          { method: "place_changes", params: { session: HELD.id } },
        ]);

        // The rest is kept here; read again, it still waits.
        await view.locator('.place-changes-choice[data-path="site/style.css"]').getByLabel("Keep this computer's").check();
        await view.locator(".place-changes-again").click();
        await view.locator(".place-changes-summary", { hasText: "1 file changed on studio" }).waitFor();
        assert.equal(await view.locator('.place-changes-choice[data-path="site/style.css"]').getByLabel("Keep this computer's").isChecked(), true);
        assert.equal(made.at(-1).method, "place_changes");
        await page.keyboard.press("Escape");
        await page.locator("#pane").waitFor({ state: "hidden" });
      } finally {
        await page.close();
      }
    });
  }
}

test("a chat of this computer offers no changes to bring back", async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await holding(page, false);
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    assert.equal(await page.locator("#place-changes").isVisible(), false);
  } finally {
    await page.close();
  }
});

// The question of a chat held on another computer: its card says which computer asks (the
// runtime relays the held chat's question with its place), beside the project.
for (const [width, theme] of [[1280, "light"], [400, "dark"]]) {
  test(`a held chat's approval card names the computer that asks (${width} px, ${theme})`, { skip: usesFake ? false : "the fake sends the held chat's question" }, async () => {
    const page = await browser.newPage();
    try {
      await page.setViewportSize({ width, height: 800 });
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await holding(page, true);
      await page.goto(server.url);
      await page.locator("#chat-title", { hasText: HELD.title }).waitFor();
      server.host.emit({
        kind: "approval",
        id: 41,
        request: { action: "files.write" },
        line: "Write notes.md in the project folder",
        title: "Write a file?",
        choices: [
          { label: "Allow once", decision: "allow_once", hint: null },
          { label: "Deny", decision: "deny", hint: null },
        ],
        session: HELD.id,
        chat: null,
        project: { id: "p-site", name: "Site" },
        place: "studio",
      });
      const card = page.locator('.approval[data-approval="41"]');
      await card.waitFor();
      assert.equal(await card.locator(".approval-where").innerText(), "Site · on studio");
      assert.equal(await card.getAttribute("aria-label"), "Write a file? (on studio)");
      await page.screenshot({ path: join(artifacts, `held-approval-${width}-${theme}.png`) });
      const wide = await page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth + 1);
      assert.equal(wide, false);
      server.host.emit({ kind: "approval_closed", id: 41 });
      await card.waitFor({ state: "detached" });
    } finally {
      await page.close();
    }
  });
}
