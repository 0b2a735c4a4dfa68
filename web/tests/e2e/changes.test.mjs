// The Changes view when Git refuses an action: the failure is told in a toast, stays in the view
// with what to do and Git's own words, and the state is read again. Against the fake runtime,
// whose project handlers are given a repository here (the program's Git handlers and a real
// repository are setup.test.mjs's).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";
import { launch, openView } from "./browser.mjs";

const fakeOnly = { skip: usesFake ? false : "the fake's project handlers are given a repository here" };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// A branch one commit ahead of its upstream, its tree clean: Push is offered.
const STATE = {
  available: true,
  root: "/home/fake/site",
  branch: "main",
  detached: false,
  upstream: "origin/main",
  ahead: 1,
  behind: 0,
  clean: true,
  conflicted: false,
  files: [],
  commits: [],
  forge: null,
};

test("a push Git refuses is told in a toast and stays in the view, and the state is read again", fakeOnly, async () => {
  const server = await startServer({});
  const tools = server.host.tools;
  const asked = [];
  const project = tools.project.bind(tools);
  tools.project = async (name, params) => {
    if (!name.startsWith("reduzuv.git_")) return project(name, params);
    asked.push(name);
    if (name === "reduzuv.git_state") return STATE;
    throw new Error("! [rejected] main -> main (fetch first)");
  };
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await page.setViewportSize({ width: 400, height: 800 });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.waitForFunction(() => window.vok?.summary?.location);
    await openView(page, "changes");
    await page.locator("#changes .changes-where", { hasText: "1 ahead" }).waitFor();
    const reads = asked.filter((n) => n === "reduzuv.git_state").length;
    await page.locator("#git-push").click();
    const told = page.locator("#toasts .toast-error", { hasText: "Push did not finish." });
    await told.waitFor();
    assert.match(await told.innerText(), /^Push did not finish\. The remote has commits this branch has not\./);
    const failed = page.locator("#changes .changes-failed");
    assert.equal(await failed.locator(".changes-error").innerText(), "Push did not finish.");
    assert.equal((await failed.locator(".changes-git-said pre").textContent()).trim(), "! [rejected] main -> main (fetch first)");
    assert.ok(asked.includes("reduzuv.git_push"));
    assert.ok(asked.filter((n) => n === "reduzuv.git_state").length > reads, "the state was read again");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
