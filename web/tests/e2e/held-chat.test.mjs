// A chat held on another computer as the page shows it, at 1280 and 400 px in both themes: its
// row in the chats list says where it runs (and that the computer is not answering while its
// link is down), and while it is the window's chat the top bar says where it runs, on the same
// one row as the title. The runtime's answers are those of a runtime holding such a chat: the
// page's "sessions" and "hello" are answered with a held chat's row and summary added.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "./server.mjs";
import { launch } from "./browser.mjs";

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
