// What a task produced, opened in its viewer from the task inspector, against the fake runtime
// and the program: a diagram the agent drew ("diagram.create", an agent with diagrams) is drawn
// by the diagram library with its title, and one the library cannot draw says why above its
// source; a game the agent made (its manifest and its web build, written into the project)
// plays from "Play" in a sandboxed frame through the runtime's preview ("reduzuv.game_play"),
// keeps its lease every 15 s ("reduzuv.game_lease"), stops with Stop and by itself when its
// viewer closes, and refuses a preview address that is not the runtime's own. At 1280 and
// 400 px, light and dark, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView, checkShown } from "./browser.mjs";
import { rpc } from "./feed.mjs";

let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const FLOW = "flowchart TD\n  A[Write the note] --> B[Review it]\n  B --> C[Ship it]";
const REVISION = `games/bouncer/${"ab".repeat(24)}`;
const MANIFEST = JSON.stringify({ version: 1, name: "bouncer", revision: REVISION });
const GAME_PAGE = "<!doctype html><title>Bouncer</title><p id=\"game\">The ball bounces</p>";

// The steps of the program's scripted model: the drawer's diagram, and the game written into
// the project, each followed by the task's answer.
const steps = [
  { when: { words: ["draw the release flow"] }, content: "Drawing it.", tool_calls: [{ name: "diagram.create", arguments: { kind: "flowchart", title: "Release flow", source: FLOW } }] },
  {
    when: { words: ["make the bouncer game"] },
    content: "Making it.",
    tool_calls: [
      { name: "files.write", arguments: { path: `${REVISION}/bouncer.vok-game.json`, text: MANIFEST } },
      { name: "files.write", arguments: { path: `${REVISION}/web/index.html`, text: GAME_PAGE } },
      // The rest of a web build the preview serves beside the page.
      ...["index.js", "index.wasm", "index.pck"].map((name) => ({ name: "files.write", arguments: { path: `${REVISION}/web/${name}`, text: name } })),
    ],
  },
  { when: { after_tool: true }, content: "It is done." },
];

// An agent that may draw diagrams and change the project's files without asking.
async function makeAgent(server, page, name) {
  const location = await page.evaluate(() => window.vok.summary.location);
  const made = await rpc(server, "resource", {
    ref: { location, kind: "project", id: location.project },
    operation: { kind: "spawn_agent", input: { spec: { name, diagrams: true, allow_mutate: true } } },
  });
  assert.equal(made.ok, true, made.error);
}

// Gives `agent` the task, and opens it in the inspector once it ended; answers the task's id.
async function taskDone(page, agent, objective) {
  await page.locator("#message").fill(`/task ${agent} ${objective}`);
  await page.keyboard.press("Enter");
  const note = page.locator(".note", { hasText: "started task" }).last();
  await note.waitFor();
  const id = await note.locator('.copy-id[data-copy^="t-"]').first().getAttribute("data-copy");
  await openView(page, "agents");
  const row = page.locator(`#agents li[data-agent="${agent}"] .agent-task[data-task="${id}"]`);
  await row.locator(".agent-task-state", { hasText: "done" }).waitFor();
  return id;
}

async function inspect(page, agent, id) {
  await page.locator(`#agents li[data-agent="${agent}"] .agent-task[data-task="${id}"] .agent-task-open`).click();
  await page.locator("#pane #inspect .inspect-state", { hasText: "done" }).waitFor();
}

for (const [width, theme] of [[1280, "light"], [400, "dark"]]) {
  test(`a diagram a task made draws in its viewer, and one that cannot says why (${width} px, ${theme})`, async () => {
    const server = await startServer({ script: steps });
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 900 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await makeAgent(server, page, "drawer");
      const id = await taskDone(page, "drawer", "Draw the release flow");
      if (usesFake) {
        const header = `%% vok-diagram ${JSON.stringify({ kind: "flowchart", title: "Release flow", version: 2 })}`;
        server.host.team.produce(id, "release-flow.mmd", "diagram", Buffer.from(`${header}\n${FLOW}\n`));
      }
      await inspect(page, "drawer", id);
      const open = page.locator('#inspect .inspect-produced .artifact-open[data-viewer="diagram"]');
      await open.waitFor();
      assert.equal(await open.textContent(), "Diagram");
      await open.click();
      const slot = page.locator("#inspect .inspect-produced .artifact-slot");
      await slot.locator(".diagram-view svg").waitFor();
      assert.equal(await slot.locator(".diagram-title").textContent(), "Release flow");
      if (usesFake) assert.equal(await slot.locator(".diagram-about").textContent(), "flowchart · version 2");
      assert.ok((await slot.locator(".diagram-view svg").textContent()).includes("Review it"), "the diagram's words are drawn");
      assert.equal(await page.evaluate(() => typeof window.mermaid?.render), "function", "the library loaded");
      await checkShown(page, "the diagram viewer");
      await page.screenshot({ path: join(artifacts, `viewer-diagram-${width}-${theme}.png`) });

      // A diagram the library cannot draw (the fake's: the program checks a diagram's source
      // before it keeps it).
      if (usesFake) {
        await slot.locator(".artifact-close").click();
        server.host.team.produce(id, "broken.mmd", "diagram", Buffer.from("flowchart TD\n  A[Write --> B\n"));
        const broken = page.locator('#inspect .inspect-produced .artifact-open[aria-label="Diagram broken.mmd"]');
        await broken.click();
        await slot.locator(".diagram-failure", { hasText: /^This diagram does not render: \S/ }).waitFor();
        assert.equal(await slot.locator(".diagram-source").textContent(), "flowchart TD\n  A[Write --> B\n");
        assert.equal(await slot.locator(".diagram-title").textContent(), "broken.mmd");
        assert.equal(await page.locator("body > [id^='dvok-diagram'], body > svg[id^='vok-diagram']").count(), 0, "nothing left in the page");
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

for (const [width, theme] of [[400, "light"], [1280, "dark"]]) {
  test(`a game a task made plays beside the chat, keeps its lease and stops (${width} px, ${theme})`, async () => {
    const server = await startServer({ script: steps });
    const page = await browser.newPage();
    await page.setViewportSize({ width, height: 900 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const leases = [];
    page.on("request", (r) => {
      if (!r.url().endsWith("/rpc")) return;
      const op = JSON.parse(r.postData() ?? "{}").params?.operation;
      if (op?.kind === "extension" && /^reduzuv\.game_/.test(op.input?.name)) leases.push({ name: op.input.name, params: op.input.params });
    });
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await makeAgent(server, page, "maker");
      const id = await taskDone(page, "maker", "Make the bouncer game");
      if (usesFake) {
        server.host.tools.games.set(REVISION, GAME_PAGE);
        server.host.team.produce(id, "bouncer.vok-game.json", "json", Buffer.from(MANIFEST));
      }
      await inspect(page, "maker", id);
      const open = page.locator('#inspect .inspect-produced .artifact-open[data-viewer="game"]');
      await open.click();
      const slot = page.locator("#inspect .inspect-produced .artifact-slot");
      await slot.locator(".game-name", { hasText: "bouncer" }).waitFor();

      await checkShown(page, "the game viewer");
      // Play: the preview plays in a sandboxed frame named after the game. The page's clock is
      // the test's from here, so the lease's 15 s pass at once.
      await page.clock.install();
      await slot.locator(".game-play").click();
      const frame = slot.locator("iframe.game-frame");
      await frame.waitFor();
      assert.equal(await frame.getAttribute("title"), "bouncer");
      assert.equal(await frame.getAttribute("sandbox"), "allow-scripts allow-same-origin");
      assert.equal(await frame.getAttribute("referrerpolicy"), "no-referrer");
      await page.frameLocator("#inspect iframe.game-frame").locator("#game", { hasText: "The ball bounces" }).waitFor();
      assert.deepEqual(leases.map((l) => l.name), ["reduzuv.game_play"]);
      assert.deepEqual(leases[0].params, { revision: REVISION });
      const url = new URL(await frame.getAttribute("src"));
      const lease = url.pathname.split("/")[1];
      await page.screenshot({ path: join(artifacts, `viewer-game-${width}-${theme}.png`) });

      // Every 15 s the lease is kept.
      await page.clock.runFor(15_000);
      for (let i = 0; i < 100 && !leases.some((l) => l.name === "reduzuv.game_lease"); i++) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(leases.find((l) => l.name === "reduzuv.game_lease")?.params, { lease });

      // Stop ends the preview; Play again, then closing the viewer ends that one too.
      await slot.locator(".game-stop").click();
      await frame.waitFor({ state: "detached" });
      assert.deepEqual(leases.at(-1), { name: "reduzuv.game_lease", params: { lease, stop: true } });
      await slot.locator(".game-play").click();
      await frame.waitFor();
      const second = new URL(await frame.getAttribute("src")).pathname.split("/")[1];
      await slot.locator(".artifact-close").click();
      for (let i = 0; i < 100 && leases.at(-1)?.params?.lease !== second; i++) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(leases.at(-1), { name: "reduzuv.game_lease", params: { lease: second, stop: true } });

      // The fake's preview on "localhost": not the runtime's own address, refused.
      if (usesFake) {
        server.host.tools.previewHost = "localhost";
        await open.click();
        await slot.locator(".game-play").click();
        await slot.locator(".game-status", { hasText: "Invalid game preview address" }).waitFor();
        assert.equal(await slot.locator("iframe").count(), 0);
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// A viewer registered through the page object is offered beside the page's own: a notes viewer
// for Markdown a task produced opens from the inspector with the artifact it was given; the page
// object refuses a second viewer of the same id.
test("a viewer registered through the page object opens what a task produced", { skip: !usesFake && "the fake's team makes the artifact" }, async () => {
  const server = await startServer({ script: steps });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    assert.deepEqual(
      await page.evaluate(() =>
        [1, 2].map(() => {
          try {
            window.vok.fileViewer({ id: "plans", kinds: ["map"], render: () => ({ dispose() {} }) });
            return "registered";
          } catch (e) {
            return e.message;
          }
        })
      ),
      ["registered", "Invalid or duplicate file viewer"]
    );
    await page.evaluate(() =>
      window.vok.artifactViewer({
        id: "notes",
        label: "Notes",
        match: (a) => a.name.endsWith(".md"),
        render: async (element, artifact) => {
          element.append(Object.assign(document.createElement("p"), { className: "notes-shown", textContent: `${artifact.name} (${artifact.size} bytes)` }));
          return { dispose: () => (window.notesClosed = true) };
        },
      })
    );
    await makeAgent(server, page, "drawer");
    const id = await taskDone(page, "drawer", "Draw the release flow");
    server.host.team.produce(id, "plan.md", "text", Buffer.from("# Plan\n"));
    await inspect(page, "drawer", id);
    const open = page.locator('#inspect .inspect-produced .artifact-open[data-viewer="notes"]');
    await open.waitFor();
    assert.equal(await open.getAttribute("aria-label"), "Notes plan.md");
    await open.click();
    const shown = page.locator("#inspect .inspect-produced .artifact-slot .notes-shown");
    await shown.waitFor();
    assert.equal(await shown.textContent(), "plan.md (7 bytes)");
    await page.locator("#inspect .inspect-produced .artifact-close").click();
    assert.equal(await page.evaluate(() => window.notesClosed), true);
  } finally {
    await page.close();
    await server.close();
  }
});
