// Design Studio's cards in the chat: a turn whose agent made a design and proposed a change
// shows, under each call's line, the made design ("Open {name} in Studio", which opens it in
// Studio) and the review of the proposal (Keep once both versions were drawn; the design then
// changes once). The cards' module loads only when a card is shown. A proposal is reviewed only
// where it came from: this chat's own turn, or a task of its project and conversation; and Keep
// waits until every image of both versions, each the same asset as the original's, was read,
// checked and decoded (one not read within 30 seconds leaves it off). A card drawn while its
// turn runs is the same card once the turn finished. Light and dark, 400 px wide, with
// screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts } from "./browser.mjs";

const fakeOnly = { skip: usesFake ? false : "the fake runtime places the agent's turn with its calls" };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// A finished turn of `session` whose agent made `made` and proposed `proposal`, each call's
// result line carrying its card as the host gives it.
function turnWithCards(session, made, proposal, work = `session:${session.id}/${session.turns.length}`) {
  const call = (id, action, label, output) => [
    { kind: "tool", label, tone: "normal", call: id, action },
    { kind: "result", label: "done", tone: "muted", call: id, action, card: { work, output } },
  ];
  return {
    index: session.turns.length,
    input: "Make the frame green",
    answer: "I made a design and proposed the change.",
    steered: [],
    cancelled: false,
    at: new Date().toISOString(),
    footer: [],
    activity: [...call("call-1", "design.create", "Creating a design", made), ...call("call-2", "design.propose", "Proposing a change", proposal)],
    has_trace: false,
    elapsed_ms: 0,
  };
}

const designId = `d-${createHash("sha256").update("cards").digest("hex")}`;

for (const theme of ["light", "dark"]) {
  test(`a made design and an agent's proposal show as cards in the chat, and Keep keeps it once (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    const page = await browser.newPage();
    const errors = [];
    const asked = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("request", (r) => asked.push(r.url()));
    try {
      await page.setViewportSize({ width: 400, height: 900 });
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      // The sidebar's designs load a second after the start, so only the cards' own files are looked for.
      assert.equal(asked.filter((u) => /\/(js\/design-cards\.js|design-cards\.css)$/.test(u)).length, 0, "no card's module loads before a card is shown");

      design.seed(designId);
      const proposal = design.propose(designId, "f", "#2f9e6b");
      const session = server.host.sessions.get(server.host.current);
      session.turns.push(turnWithCards(session, { document_id: designId, name: "Home", revision: 0 }, { ...proposal, summary: "Make the frame green", committed: false }));
      await page.reload();

      // The made design: a card under its call's line, which opens the design in Studio.
      const made = page.locator('.activity-line .tool-card .design-card[aria-label="Open Home in Studio"]');
      await made.waitFor();
      assert.equal(await made.innerText().then((t) => t.replace(/\s+/g, " ").trim()), "Home Studio");
      assert.ok(asked.some((u) => u.endsWith("/js/design-cards.js")), "the cards' module loaded once a card was shown");

      // The proposal: reviewed in place, Keep only once both versions were drawn.
      const review = page.locator(".activity-line .tool-card .design-review");
      await review.locator(".design-review-title", { hasText: "Make the frame blue" }).waitFor();
      await review.locator(".design-review-keep:not([disabled])").waitFor();
      await page.screenshot({ path: join(artifacts, `design-cards-${theme}.png`) });
      const versions = design.current(designId).versions.length;
      await review.locator(".design-review-keep").click();
      await review.locator(".design-review-state", { hasText: "Kept" }).waitFor();
      assert.equal(design.current(designId).versions.length, versions + 1, "the design changed once");
      assert.deepEqual(
        design.calls.filter((c) => c.name === "reduzuv.design_keep").map((c) => c.params),
        [{ proposal_id: proposal.proposal_id, patch_digest: proposal.patch_digest }]
      );

      await made.click();
      await page.locator("#pane #design-editor").waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a proposal is reviewed only where it came from: this chat's turn or a task of its project and conversation", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 900 });
    design.seed(designId);
    const proposal = design.propose(designId, "f", "#2f9e6b");
    const session = server.host.sessions.get(server.host.current);
    const project = server.host.summary().location.project;
    // Tasks of this chat (one it handed on, one running in it) and of other conversations or
    // another project; any other id is none. A task runs in a conversation of its own, else it
    // belongs to the chat it reports to.
    const team = server.host.team;
    const resource = team.resource.bind(team);
    const tasks = {
      "t-mine": { report_to: session.id },
      "t-other": { report_to: "another" },
      "t-run": { conversation: session.id },
      "t-general": { conversation: "another", report_to: session.id },
      "t-far": { project: "elsewhere", report_to: session.id },
    };
    // Each answered as the runtime does: the task's whole record, with what tells where it runs.
    const record = (id) => ({ ...team.taskRecord({ id, owner: "writer", objective: "Draw", state: "running", chat: null, question: null, attempts: 1, calls: [], result: null, error: null, outputs: [], created_ms: 0, started_ms: null, finished_ms: null }), project, ...tasks[id] });
    team.resource = (kind, input) => (kind === "task" && input?.task in tasks ? { task: record(input.task), timeline: [], feed: [] } : resource(kind, input));
    const cases = [
      ["session:another/0", "This design change cannot be reviewed here."],
      ["task:t-other", "This design change belongs to another conversation"],
      ["task:t-none", "This design change has no verified origin."],
      ["", "This design change has no verified origin."],
      ["task:t-general", "This design change belongs to another conversation"],
      ["task:t-far", "This design change belongs to another conversation"],
      ["task:t-run", null],
      ["task:t-mine", null],
    ];
    for (const [work] of cases) session.turns.push(turnWithCards(session, { document_id: designId, name: "Home" }, proposal, work));
    // A made design whose name is too long or whose id is none has no card.
    session.turns.push(turnWithCards(session, { document_id: designId, name: "x".repeat(201) }, { ...proposal, patch_digest: "00" }));
    session.turns.push(turnWithCards(session, { document_id: "../d", name: "Home" }, proposal, "session:another/1"));
    await page.goto(server.url);
    const turns = page.locator(".turn");
    for (const [i, [work, words]] of cases.entries()) {
      const review = turns.nth(i).locator(".tool-card .design-review");
      if (words) await review.locator(".design-review-message", { hasText: words }).waitFor();
      else await review.locator(".design-review-keep:not([disabled])").waitFor();
      assert.equal(await review.locator(".design-review-keep").count(), words ? 0 : 1, work);
    }
    const n = cases.length;
    await turns.nth(n).locator(".design-review-message", { hasText: "This design change cannot be reviewed here." }).waitFor();
    assert.equal(await turns.nth(n).locator(".design-card").count(), 0, "no card for a name over 200 characters");
    assert.equal(await turns.nth(n + 1).locator(".design-card").count(), 0, "no card for an id that is none");
    assert.equal(await page.locator(".tool-card:not(:empty)").count(), 2 * (n + 2) - 2, "each shown call's card is drawn once");
    assert.equal(design.calls.filter((c) => c.name === "reduzuv.design_proposal").length, 2, "only the changes from this chat's tasks were read");
  } finally {
    await page.close();
    await server.close();
  }
});

// One 1 by 1 PNG picture.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

test("Keep waits for every image of both versions, each the same asset as the original's, read and checked", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 900 });
    // The images the host answers, by design; a read of any other design answers other bytes.
    const handle = design.handle.bind(design);
    design.handle = (name, p) => {
      if (name !== "reduzuv.design_image_read") return handle(name, p);
      design.calls.push({ name, params: structuredClone(p) });
      const bytes = p.document_id.endsWith("3") ? Buffer.from("not the picture") : PNG;
      return { document_id: p.document_id, revision: p.revision, asset_id: p.asset_id, digest: sha256(PNG), media_type: "image/png", width: 1, height: 1, data: bytes.toString("base64") };
    };
    const asset = { path: `.vokdesign-asset-${sha256(PNG)}`, digest: sha256(PNG), byte_count: PNG.length, media_type: "image/png", width: 1, height: 1, source: null, attribution: null, license: null, embedding_allowed: null };
    const session = server.host.sessions.get(server.host.current);
    // 1: the same picture in both versions; 2: the proposal swaps the asset; 3: the bytes read are not the asset's.
    const cases = [null, "An image is not available in this preview", "An image is not available in this preview"];
    for (const [i] of cases.entries()) {
      const id = `d-${sha256(`images ${i + 1}`).slice(0, 63)}${i + 1}`;
      const doc = design.seed(id);
      doc.assets = { a1: asset };
      doc.nodes.img = { ...structuredClone(doc.nodes.f), name: "Picture", kind: { kind: "image", asset_id: "a1" } };
      doc.nodes.s.child_ids.push("img");
      const proposal = design.propose(id, "f", "#2f9e6b");
      if (i === 1) design.proposals.get(proposal.proposal_id).proposed.assets = { a1: { ...asset, digest: "0".repeat(64) } };
      session.turns.push(turnWithCards(session, { document_id: id, name: "Pictures" }, proposal));
    }
    await page.goto(server.url);
    const turns = page.locator(".turn");
    for (const [i, words] of cases.entries()) {
      const review = turns.nth(i).locator(".tool-card .design-review");
      if (words) await review.locator(".design-review-state", { hasText: words }).waitFor();
      else await review.locator(".design-review-keep:not([disabled])").waitFor();
      assert.equal(await review.locator(".design-review-keep:not([disabled])").count(), words ? 0 : 1, `case ${i + 1}`);
      // A preview that failed offers to be read again.
      assert.equal(await review.locator(".design-review-again", { hasText: "Check again" }).count(), words ? 1 : 0, `case ${i + 1}`);
    }
    // Both versions show the picture, decoded, where its object is.
    const shown = await turns.nth(0).evaluate((turn) =>
      [...turn.querySelectorAll(".design-review-frame")].map((f) => [...f.contentDocument.images].map((i) => [i.src.startsWith("blob:"), i.complete && i.naturalWidth, i.parentElement.dataset.node]))
    );
    assert.deepEqual(shown, [[[true, 1, "img"]], [[true, 1, "img"]]]);
    // Read at the original's revision, once per image; nothing was read for the swapped asset.
    const reads = design.calls.filter((c) => c.name === "reduzuv.design_image_read").map((c) => c.params);
    assert.equal(reads.length, 2);
    assert.ok(reads.every((r) => r.asset_id === "a1" && r.revision === 0 && !r.document_id.endsWith("2")), JSON.stringify(reads));
  } finally {
    await page.close();
    await server.close();
  }
});

// The host reads two images at a time in the whole program and refuses a third read at once,
// as it refuses one while another view holds both: a proposal of four images is read two at a
// time, a read refused as busy is asked again, and Keep is offered.
test("a proposal's images are read two at a time, a busy read asked again, and Keep offered", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 900 });
    const handle = design.handle.bind(design);
    // Reads answered a moment later, at most two at once, and the first one refused as busy.
    let reading = 0;
    let most = 0;
    let refused = 0;
    design.handle = async (name, p) => {
      if (name !== "reduzuv.design_image_read") return handle(name, p);
      design.calls.push({ name, params: structuredClone(p) });
      if (reading >= 2 || refused === 0) {
        refused += 1;
        throw new Error("Image reading is busy");
      }
      reading += 1;
      most = Math.max(most, reading);
      await new Promise((r) => setImmediate(r));
      reading -= 1;
      return { document_id: p.document_id, revision: p.revision, asset_id: p.asset_id, digest: sha256(PNG), media_type: "image/png", width: 1, height: 1, data: PNG.toString("base64") };
    };
    const asset = { path: `.vokdesign-asset-${sha256(PNG)}`, digest: sha256(PNG), byte_count: PNG.length, media_type: "image/png", width: 1, height: 1, source: null, attribution: null, license: null, embedding_allowed: null };
    const doc = design.seed(designId);
    doc.assets = {};
    for (const n of [1, 2, 3, 4]) {
      doc.assets[`a${n}`] = asset;
      doc.nodes[`img${n}`] = { ...structuredClone(doc.nodes.f), name: `Picture ${n}`, kind: { kind: "image", asset_id: `a${n}` } };
      doc.nodes.s.child_ids.push(`img${n}`);
    }
    const session = server.host.sessions.get(server.host.current);
    session.turns.push(turnWithCards(session, { document_id: designId, name: "Pictures" }, design.propose(designId, "f", "#2f9e6b")));
    await page.goto(server.url);
    const review = page.locator(".tool-card .design-review");
    await review.locator(".design-review-keep:not([disabled])").waitFor();
    assert.equal(await review.locator(".design-review-state").innerText(), "Review the change");
    const reads = design.calls.filter((c) => c.name === "reduzuv.design_image_read").map((c) => c.params.asset_id);
    assert.deepEqual([...new Set(reads)].sort(), ["a1", "a2", "a3", "a4"]);
    assert.equal(refused, 1, "only the read refused as busy was asked again");
    assert.equal(reads.length, 5);
    assert.ok(most <= 2, `at most two reads at once: ${most}`);
  } finally {
    await page.close();
    await server.close();
  }
});

// The preview is made after the proposal was read, under holds of the project of its own: while
// the agent's turn holds the project or ends, the proposal can be read with a preview put off by
// it. The card reads again, as it does a busy call, and offers Keep once the preview came.
test("a preview put off by the agent's turn is read again, and Keep is offered once it came", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 900 });
    const session = server.host.sessions.get(server.host.current);
    // By design: the words of each preview before the one made.
    const cases = [
      ["Project is busy", "Project is busy"],
      ["Record write rejected: Proposal changed; retry", "Record write rejected: Project is busy"],
    ];
    const putOff = new Map();
    for (const [i, words] of cases.entries()) {
      const id = `d-${sha256(`put off ${i + 1}`).slice(0, 63)}${i + 1}`;
      design.seed(id);
      putOff.set(id, [...words]);
      session.turns.push(turnWithCards(session, { document_id: id, name: "Home" }, design.propose(id, "f", "#2f9e6b")));
    }
    const handle = design.handle.bind(design);
    design.handle = async (name, p) => {
      const answer = await handle(name, p);
      const left = name === "reduzuv.design_proposal" ? putOff.get(answer.proposal.draft.document_id) : undefined;
      return left?.length ? { ...answer, preview: { unavailable: left.shift() } } : answer;
    };
    await page.goto(server.url);
    for (const [i] of cases.entries()) {
      const review = page.locator(".turn").nth(i).locator(".tool-card .design-review");
      await review.locator(".design-review-keep:not([disabled])").waitFor();
      assert.equal(await review.locator(".design-review-state").textContent(), "Review the change", `case ${i + 1}`);
    }
    assert.equal(design.calls.filter((c) => c.name === "reduzuv.design_proposal").length, 6, "each read until its preview came");
  } finally {
    await page.close();
    await server.close();
  }
});

test("an image that is not read within 30 seconds leaves Keep off with the words that say so", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 900 });
    const handle = design.handle.bind(design);
    // The host never answers the image read.
    design.handle = (name, p) => (name === "reduzuv.design_image_read" ? new Promise(() => undefined) : handle(name, p));
    const doc = design.seed(designId);
    doc.assets = { a1: { path: `.vokdesign-asset-${sha256(PNG)}`, digest: sha256(PNG), byte_count: PNG.length, media_type: "image/png", width: 1, height: 1 } };
    doc.nodes.img = { ...structuredClone(doc.nodes.f), name: "Picture", kind: { kind: "image", asset_id: "a1" } };
    doc.nodes.s.child_ids.push("img");
    const session = server.host.sessions.get(server.host.current);
    session.turns.push(turnWithCards(session, { document_id: designId, name: "Pictures" }, design.propose(designId, "f", "#2f9e6b")));
    // The page's clock stands still until the test moves it: a clock running with the machine's
    // would count a loaded machine's seconds towards the 30. The clock is the browser context's,
    // which the file's later pages share, so it runs again at the end.
    await page.clock.install({ time: 1_000_000 });
    await page.clock.pauseAt(1_000_000 + 3_600_000);
    await page.goto(server.url);
    const review = page.locator(".tool-card .design-review");
    await review.locator(".design-review-state", { hasText: "Review the change" }).waitFor();
    await page.clock.runFor(29_000);
    assert.equal(await review.locator(".design-review-state").innerText(), "Review the change");
    await page.clock.runFor(1_500);
    await review.locator(".design-review-state", { hasText: "Image preview timed out" }).waitFor();
    assert.equal(await review.locator(".design-review-keep:not([disabled])").count(), 0);
  } finally {
    await page.clock.resume();
    await page.close();
    await server.close();
  }
});

test("a card drawn while its turn runs is the same card once the turn finished", fakeOnly, async () => {
  const server = await startServer({});
  const host = server.host;
  const design = host.design;
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 900 });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    design.seed(designId);
    const proposal = design.propose(designId, "f", "#2f9e6b");
    const session = host.current;
    const card = { work: `session:${session}/0`, output: proposal };
    host.emit({ kind: "turn_started", input: "Make the frame green", session });
    host.emit({ kind: "event", event: { type: "tool_call", id: "call-1", action: "design.propose", input: {} }, activity: { kind: "tool", label: "Proposing a change", tone: "normal", call: "call-1", action: "design.propose" }, session });
    host.emit({
      kind: "event",
      event: { type: "tool_result", id: "call-1", action: "design.propose", ok: true, summary: "", invocation: "inv-1", duration_ms: 1, error: null, context_tokens: 0, raw_tokens: 0, files: [], before: [] },
      activity: { kind: "result", label: "done", tone: "muted", call: "call-1", action: "design.propose", card },
      session,
    });
    const review = page.locator(".turn.running .activity-line .tool-card .design-review");
    await review.locator(".design-review-keep:not([disabled])").waitFor();
    await page.evaluate(() => (document.querySelector(".tool-card").dataset.mark = "drawn while running"));
    host.emit({ kind: "turn_finished", session, ok: true, cancelled: false, error: null, out_of_credit: null, answer: "Proposed.", steps: 1, footer: [], index: 0, result: false, elapsed_ms: 0, undelivered: [], summary: null });
    await page.locator(".turn:not(.running) details.activity-box[open] .tool-card .design-review-keep:not([disabled])").waitFor();
    assert.equal(await page.locator(".tool-card").getAttribute("data-mark"), "drawn while running");
    assert.equal(design.calls.filter((c) => c.name === "reduzuv.design_proposal").length, 1, "the proposal was read once");
  } finally {
    await page.close();
    await server.close();
  }
});

test("a proposal's previews stay drawn while the agent's closing words stream after it, and once the turn ended", fakeOnly, async () => {
  const server = await startServer({});
  const host = server.host;
  const design = host.design;
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 900 });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    // A text on the screen, which the proposal changes.
    const doc = design.seed(designId);
    doc.nodes.s.child_ids.push("t");
    doc.nodes.t = { ...structuredClone(doc.nodes.f), name: "Title", kind: { kind: "text", text: "Hello there" } };
    const proposal = design.propose(designId, "f", "#2f9e6b");
    design.proposals.get(proposal.proposal_id).proposed.nodes.t.kind.text = "Welcome back";
    const session = host.current;
    const card = { work: `session:${session}/0`, output: proposal };
    host.emit({ kind: "turn_started", input: "Greet returning people", session });
    host.emit({ kind: "event", event: { type: "tool_call", id: "call-1", action: "design.propose", input: {} }, activity: { kind: "tool", label: "Proposing a change", tone: "normal", call: "call-1", action: "design.propose" }, session });
    host.emit({
      kind: "event",
      event: { type: "tool_result", id: "call-1", action: "design.propose", ok: true, summary: "", invocation: "inv-1", duration_ms: 1, error: null, context_tokens: 0, raw_tokens: 0, files: [], before: [] },
      activity: { kind: "result", label: "done", tone: "muted", call: "call-1", action: "design.propose", card },
      session,
    });
    await page.locator(".turn.running .design-review-keep:not([disabled])").waitFor();
    const frames = () =>
      page.evaluate(() => [...document.querySelectorAll(".design-review-frame")].map((f) => ({ text: f.contentDocument?.body?.textContent ?? "", mark: f.contentWindow?.vokMark ?? null })));
    // Each frame's document marked: a frame put back into the page loads a new one.
    await page.evaluate(() => document.querySelectorAll(".design-review-frame").forEach((f, i) => (f.contentWindow.vokMark = `frame ${i}`)));
    const words = ["I ", "proposed ", "a ", "warmer ", "greeting ", "for ", "people ", "who ", "come ", "back."];
    for (let i = 0; i < words.length; i += 1) {
      host.emit({ kind: "text", text: words[i], session });
      await page.locator(".turn.running .answer", { hasText: words.slice(0, i + 1).join("").trim() }).waitFor();
    }
    const streamed = await frames();
    assert.deepEqual(streamed.map((f) => f.mark), ["frame 0", "frame 1"], "the card stayed in place while the words streamed");
    assert.match(streamed[0].text, /Hello there/);
    assert.match(streamed[1].text, /Welcome back/);
    host.emit({ kind: "turn_finished", session, ok: true, cancelled: false, error: null, out_of_credit: null, answer: words.join(""), steps: 1, footer: [], index: 0, result: false, elapsed_ms: 0, undelivered: [], summary: null });
    await page.locator(".turn:not(.running) details.activity-box[open] .design-review-keep:not([disabled])").waitFor();
    // Wherever the finished turn put the card, both previews are drawn.
    await page.waitForFunction(() => {
      const texts = [...document.querySelectorAll(".design-review-frame")].map((f) => f.contentDocument?.body?.textContent ?? "");
      return /Hello there/.test(texts[0] ?? "") && /Welcome back/.test(texts[1] ?? "");
    });
  } finally {
    await page.close();
    await server.close();
  }
});

// A task of this chat whose agent proposed a change: its call's line and its result's line with
// the card, as the orchestrator's events carry them, and its end.
function proposingTask(team, task, session, proposal, work) {
  const at = Date.now();
  team.tasks.set(task, { id: task, owner: "writer", objective: "Make the frame green", state: "running", chat: session, question: null, result: null, error: null, created_ms: at, started_ms: at, finished_ms: null, answer: null, calls: [], outputs: [], attempts: 1 });
  team.orch("task_started", { task, agent: "writer", attempt: 1, model: "mock:scripted", brief_tokens: 120 }, "started (attempt 1)");
  team.orch("agent", { task, agent: "writer", event: { type: "tool_call", id: "call-9", action: "design.propose", input: {} } }, null, null, { kind: "tool", label: "Proposing a change", tone: "normal", call: "call-9", action: "design.propose" });
  team.orch(
    "agent",
    { task, agent: "writer", event: { type: "tool_result", id: "call-9", action: "design.propose", ok: true, summary: "", invocation: "inv-9", duration_ms: 1, error: null, context_tokens: 0, raw_tokens: 0, files: [], before: [] } },
    null,
    null,
    { kind: "result", label: "done", tone: "muted", call: "call-9", action: "design.propose", card: { work, output: proposal } }
  );
  const t = team.tasks.get(task);
  Object.assign(t, { state: "done", result: "Proposed.", finished_ms: Date.now() });
  team.orch("task_finished", { task, agent: "writer", state: "done", result: "Proposed." }, "done");
}

for (const theme of ["light", "dark"]) {
  test(`an agent's proposal made in a task is reviewed under its step in the task's panel, and kept once (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.setViewportSize({ width: 400, height: 900 });
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      design.seed(designId);
      const proposal = design.propose(designId, "f", "#2f9e6b");
      const team = server.host.team;
      proposingTask(team, "t-design", server.host.current, proposal, "task:t-design");
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await page.evaluate(() => localStorage.setItem("vok.layout.main", JSON.stringify({ sidebar: "shown", pane: { view: "task", task: "t-design" } })));
      await page.reload();

      // The card goes under the step of the call that made it: the task's steps stay open.
      const inspector = page.locator("#pane #inspect");
      const step = inspector.locator("details.inspect-steps[open] .inspect-step", { hasText: "Used design" });
      const review = step.locator(".tool-card .design-review");
      await review.locator(".design-review-title", { hasText: "Make the frame blue" }).waitFor();
      await review.locator(".design-review-keep:not([disabled])").waitFor();
      assert.equal(await inspector.locator(".tool-card").count(), 1, "one card, under the call's step only");
      await page.screenshot({ path: join(artifacts, `design-cards-task-${theme}.png`) });

      // Another event of the task reads it again: the card stays the one drawn, read once.
      await page.evaluate(() => (document.querySelector("#inspect .tool-card").dataset.mark = "first"));
      const reads = () => server.host.calls.filter((c) => c.method === "resource" && c.params.operation.kind === "task").length;
      const before = reads();
      team.orch("task_progress", { task: "t-design", agent: "writer", note: "still here" }, "still here");
      for (let i = 0; i < 100 && reads() === before; i++) await new Promise((r) => setTimeout(r, 20));
      assert.ok(reads() > before, "the panel read the task again");
      await inspector.locator(".inspect-steps").waitFor();
      assert.equal(await inspector.locator(".tool-card").getAttribute("data-mark"), "first");
      assert.equal(design.calls.filter((c) => c.name === "reduzuv.design_proposal").length, 1, "the proposal was read once");

      const versions = design.current(designId).versions.length;
      await review.locator(".design-review-keep").click();
      await review.locator(".design-review-state", { hasText: "Kept" }).waitFor();
      assert.equal(design.current(designId).versions.length, versions + 1, "the design changed once");
      assert.deepEqual(
        design.calls.filter((c) => c.name === "reduzuv.design_keep").map((c) => c.params),
        [{ proposal_id: proposal.proposal_id, patch_digest: proposal.patch_digest }]
      );
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("a task of another conversation shows its proposal's card in the task's panel without Keep", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 900 });
    design.seed(designId);
    proposingTask(server.host.team, "t-elsewhere", "another", design.propose(designId, "f", "#2f9e6b"), "task:t-elsewhere");
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.evaluate(() => localStorage.setItem("vok.layout.main", JSON.stringify({ sidebar: "shown", pane: { view: "task", task: "t-elsewhere" } })));
    await page.reload();
    const review = page.locator("#pane #inspect .inspect-step .tool-card .design-review");
    await review.locator(".design-review-message", { hasText: "This design change belongs to another conversation" }).waitFor();
    assert.equal(await review.locator(".design-review-keep").count(), 0);
    assert.equal(design.calls.filter((c) => c.name === "reduzuv.design_proposal").length, 0, "nothing of the proposal was read");
  } finally {
    await page.close();
    await server.close();
  }
});

// The chat's own window: "chat_read" answered for the fake runtime (which has no chat family)
// with the chat's summary and turns.
async function detachedPage(server, session) {
  const page = await browser.newPage();
  await page.route("**/rpc", async (route) => {
    const body = route.request().postDataJSON();
    if (body?.method !== "chat_read") return route.continue();
    const s = server.host.sessions.get(body.params.session);
    const result = { summary: server.host.summary(), transcript: structuredClone(s.turns), running: null, live: [], seq: 0, approvals: [] };
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, result }) });
  });
  const url = new URL(server.url);
  url.searchParams.set("detached", session);
  url.searchParams.set("window", `chat-${session}`);
  await page.goto(url.href);
  return page;
}

for (const theme of ["light", "dark"]) {
  test(`a chat in its own window draws its calls' cards: a proposal is reviewed and kept there (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    design.seed(designId);
    const proposal = design.propose(designId, "f", "#2f9e6b");
    const session = server.host.sessions.get(server.host.current);
    session.turns.push(turnWithCards(session, { document_id: designId, name: "Home", revision: 0 }, proposal));
    const page = await detachedPage(server, session.id);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.setViewportSize({ width: 400, height: 900 });
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      const panel = page.locator(".detached-chat .chat-panel");
      // The made design: its card, which opens nothing here (Studio is the main window's).
      const made = panel.locator('.activity-line .tool-card .design-card[aria-label="Open Home in Studio"]');
      await made.waitFor();
      assert.equal(await made.isDisabled(), true);
      const review = panel.locator(".activity-line .tool-card .design-review");
      await review.locator(".design-review-keep:not([disabled])").waitFor();
      await page.screenshot({ path: join(artifacts, `design-cards-detached-${theme}.png`) });
      const versions = design.current(designId).versions.length;
      await review.locator(".design-review-keep").click();
      await review.locator(".design-review-state", { hasText: "Kept" }).waitFor();
      assert.equal(design.current(designId).versions.length, versions + 1, "the design changed once");
      assert.equal(design.calls.filter((c) => c.name === "reduzuv.design_keep").length, 1);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// Against the program: Studio enabled and an empty design made through the host calls, then the
// scripted agent proposes in two turns. The first proposal is kept from its card and the design
// moves to revision 1; the second, made on that revision, is discarded from its card and the
// design stays there. Each card reads the program's own proposal record.
const programOnly = { skip: usesFake ? "the proposal record is the program's" : false };
const reviewed = "d-served-review";
const proposing = [
  {
    when: { words: ["name the start page"] },
    content: "Proposing.",
    tool_calls: [
      {
        name: "design.propose",
        arguments: { document_id: reviewed, base_revision: 0, operations: [{ kind: "set_page", id: "start", page: { name: "Start", screen_ids: [] } }], summary: "Add the start page" },
      },
    ],
  },
  {
    when: { words: ["rename the design"] },
    content: "Proposing.",
    tool_calls: [{ name: "design.propose", arguments: { document_id: reviewed, base_revision: 1, operations: [{ kind: "rename", name: "Landing" }], summary: "Call it Landing" } }],
  },
  { when: { after_tool: true }, content: "Keep it if you like it." },
  { content: "Keep it if you like it." },
];

// A design host call at the shown chat's location, as the page makes it. A call that finds the
// project held (by the agent's turn, or the card's own read) answers "Project is busy" at once:
// it is asked again, as the page's own readers do.
async function designCall(page, name, params) {
  for (let tries = 0; ; ++tries) {
    try {
      return await designCallOnce(page, name, params);
    } catch (e) {
      if (tries >= 40 || !String(e).includes("Project is busy")) throw e;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

function designCallOnce(page, name, params) {
  return page.evaluate(
    ([name, params]) => {
      const location = window.vok.summary.location;
      return window.vok.call("resource", { ref: { location, kind: "extension", id: name }, operation: { kind: "extension", input: { name, params } } });
    },
    [name, params]
  );
}

for (const width of [1280, 400]) {
  test(`the program's proposals are kept and discarded from their cards (${width} px)`, programOnly, async () => {
    const server = await startServer({ script: proposing, textDelay: 0 });
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await page.setViewportSize({ width, height: 900 });
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await page.waitForFunction(() => window.vok?.summary?.location);
      const status = await designCall(page, "reduzuv.design_status", null);
      await designCall(page, "reduzuv.design_set_enabled", { enabled: true, action_id: "enable-review", expected_generation: status.generation, expected_owner: status.owner });
      await designCall(page, "reduzuv.design_create", { document_id: reviewed, name: "Home" });
      const revision = async () => (await designCall(page, "reduzuv.design_list", null)).designs.find((d) => d.document_id === reviewed)?.revision;
      assert.equal(await revision(), 0);

      // Each proposal's call is allowed on its card, then reviewed under its result line.
      const propose = async (text, nth) => {
        await page.locator("#message").fill(text);
        await page.keyboard.press("Enter");
        await page.locator('.approval button[data-decision="allow_once"]').click();
        await page.locator(".turn:not(.running) .turn-footer").nth(nth).waitFor();
        return page.locator(".turn").nth(nth).locator(".activity-line .tool-card .design-review");
      };

      const first = await propose("Please name the start page", 0);
      await first.locator(".design-review-title", { hasText: "Add the start page" }).waitFor();
      await first.locator(".design-review-keep:not([disabled])").waitFor();
      await page.screenshot({ path: join(artifacts, `design-cards-served-${width}.png`) });
      await first.locator(".design-review-keep").click();
      await first.locator(".design-review-state", { hasText: "Kept" }).waitFor();
      assert.equal(await revision(), 1, "the design changed once");

      const second = await propose("Now rename the design", 1);
      await second.locator(".design-review-title", { hasText: "Call it Landing" }).waitFor();
      await second.locator(".design-review-discard").click();
      await second.locator(".design-review-state", { hasText: "Discarded" }).waitFor();
      assert.equal(await revision(), 1, "the discarded change left the design as it was");
      const names = (await designCall(page, "reduzuv.design_list", null)).designs.map((d) => d.name);
      assert.deepEqual(names, ["Home"]);
      // The kept one still says so after the feed's events.
      await first.locator(".design-review-state", { hasText: "Kept" }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// The program's design reads as the chat's steps say them: the general labels of a listing and
// a reading, also with the steps opened.
test("the steps of reading designs are said by the general labels", programOnly, async () => {
  const script = [
    {
      when: { words: ["look at my designs"] },
      content: "Looking.",
      tool_calls: [
        { name: "design.list", arguments: {} },
        { name: "design.read", arguments: { document_id: reviewed } },
      ],
    },
    { when: { after_tool: true }, content: "You have one design, Home." },
  ];
  const server = await startServer({ script, textDelay: 0 });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await page.setViewportSize({ width: 400, height: 900 });
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.waitForFunction(() => window.vok?.summary?.location);
    const status = await designCall(page, "reduzuv.design_status", null);
    await designCall(page, "reduzuv.design_set_enabled", { enabled: true, action_id: "enable-reads", expected_generation: status.generation, expected_owner: status.owner });
    await designCall(page, "reduzuv.design_create", { document_id: reviewed, name: "Home" });
    await page.locator("#message").fill("Please look at my designs");
    await page.keyboard.press("Enter");
    await page.locator(".turn:not(.running) .turn-footer").waitFor();
    const box = page.locator(".turn .activity-box").last();
    await box.locator("summary").click();
    const lines = await box.locator(".activity-line").allInnerTexts();
    const said = lines.map((l) => l.replace(/\s+/g, " ").trim());
    // Running: the general label of the call's name; ended: the first line of its summary.
    assert.ok(said.some((l) => l.startsWith("Listing design") && l.includes('"name":"Home"')), said.join("\n"));
    assert.ok(said.some((l) => l.startsWith("Reading design") && l.includes("name=Home")), said.join("\n"));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a Blender render's picture shows under its step in the chat", fakeOnly, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    const host = server.host;
    const session = host.sessions.get(host.current);
    const files = ["blender/chair/chair.png", "blender/chair/chair.glb", "blender/chair/chair.blend", "blender/chair/chair.scene.json"];
    host.projectFiles.set(files[0], { media_type: "image/png", data: PNG.toString("base64") });
    const work = `session:${session.id}/${session.turns.length}`;
    session.turns.push({
      index: session.turns.length,
      input: "Render a chair",
      answer: "The chair is rendered.",
      steered: [],
      cancelled: false,
      at: new Date().toISOString(),
      footer: [],
      activity: [
        { kind: "tool", label: "Rendering with Blender", tone: "normal", call: "call-1", action: "blender.render" },
        { kind: "result", label: "Done", tone: "muted", call: "call-1", action: "blender.render", card: { work, output: { name: "chair", folder: "blender/chair", vertices: 8, triangles: 12, files } } },
      ],
      has_trace: false,
      elapsed_ms: 0,
    });
    await page.goto(server.url);
    const turn = page.locator(".turn", { hasText: "Render a chair" });
    const picture = turn.locator("img.render-picture");
    await picture.waitFor();
    assert.equal(await picture.getAttribute("alt"), "chair, rendered with Blender");
    assert.equal(await picture.evaluate((img) => img.complete && img.naturalWidth), 1);
    assert.equal(await turn.locator(".render-name").innerText(), "chair · blender/chair/chair.png");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
