// Design Studio in the page: the view loads only when it first opens; Studio is enabled for the
// project from the plug-ins view's Design Studio card (its changes kept as intents, offered
// again or discarded), a design made, a screen and a frame drawn; the frame moved and resized on the canvas
// with the pointer, its colour changed in the colour editor, and undone with Control+Z, each as
// one command through the design calls. An edit whose command was lost stays a saved edit on
// the host: after a reload the editor offers it, and Retry sends that same command, after which
// the saved edit is gone. An agent's proposal is reviewed (Keep only once both versions were
// drawn) and kept; one from another chat is refused; discarding names one action id. Light and
// dark, 400 px wide, with screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";

const fakeOnly = { skip: usesFake ? false : "the fake runtime places the agent's proposal and loses a command" };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// A page 400 pixels wide, as the pane is on a narrow window.
async function narrowPage() {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  return page;
}

// The fill the framed canvas draws for a node.
const drawnFill = (page, id) =>
  page.evaluate((node) => {
    const frame = document.querySelector("#design-frame");
    const el = frame?.contentDocument?.querySelector(`[data-node="${node}"]`);
    return el ? getComputedStyle(el).backgroundColor : null;
  }, id);

// The centre of a node on the page, through the frame's box, once the frame has drawn it (the
// status line can say a revision before the canvas drew it).
const centreOf = async (page, id) => {
  await page.waitForFunction((node) => document.querySelector("#design-frame")?.contentDocument?.querySelector(`[data-node="${node}"]`), id);
  return page.evaluate((node) => {
    const frame = document.querySelector("#design-frame");
    const el = frame.contentDocument.querySelector(`[data-node="${node}"]`);
    const f = frame.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return { x: f.left + r.left + r.width / 2, y: f.top + r.top + r.height / 2, right: f.left + r.right, bottom: f.top + r.bottom };
  }, id);
};

for (const theme of ["light", "dark"]) {
  test(`a design is made, drawn, coloured, undone, kept through a reload and an agent's change kept (${theme})`, fakeOnly, async () => {
    const server = await startServer({});
    const design = server.host.design;
    const page = await narrowPage();
    const errors = [];
    const asked = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("request", (r) => asked.push(r.url()));
    try {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      // The sidebar's designs load a second after the start, so only Studio's own files are looked for.
      assert.equal(asked.filter((u) => /\/(js\/design-studio\.js|design-studio\.css)$/.test(u)).length, 0, "Studio loads when it first opens");

      // Studio off: its Enable Studio opens the plug-ins view, whose Design Studio card turns
      // it on; Open Studio comes back to the gallery.
      await openView(page, "studio", { keyboard: true });
      const studio = page.locator("#pane #studio");
      await studio.locator("#studio-status", { hasText: "Disabled for this project" }).waitFor();
      assert.equal(await studio.locator("#studio-new").count(), 0, "nothing is made while Studio is off");
      await studio.locator("#studio-enable").focus();
      await page.keyboard.press("Enter");
      const card = page.locator("#pane #create-cards #card-design-studio");
      await card.locator("#card-design-studio-state", { hasText: "Disabled for this project" }).waitFor();
      assert.equal(design.calls.filter((c) => c.name === "reduzuv.design_set_enabled").length, 0, "Enable Studio only opens the plug-ins view");
      await card.locator("#card-design-studio-enable").focus();
      await page.keyboard.press("Enter");
      await card.locator("#card-design-studio-state", { hasText: "Enabled for this project" }).waitFor();
      const enabling = design.calls.find((c) => c.name === "reduzuv.design_set_enabled").params;
      assert.deepEqual(Object.keys(enabling).sort(), ["action_id", "enabled", "expected_generation", "expected_owner"]);
      assert.equal(enabling.enabled, true);
      assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("vok.design.intent:")).length), 0, "the kept intent went once acknowledged");
      await card.locator("#card-design-studio-open").focus();
      await page.keyboard.press("Enter");
      await studio.locator("#studio-status", { hasText: "Enabled for this project" }).waitFor();

      await studio.locator("#studio-new").click();
      await page.locator("#design-name", { hasText: "Untitled" }).waitFor();
      const [designId] = [...design.designs.keys()];
      const created = design.calls.find((c) => c.name === "reduzuv.design_create").params;
      assert.deepEqual(created, { document_id: designId, name: "Untitled" });

      // A screen, then a frame inside it, each one command on the revision it was drawn for.
      await page.locator("#design-new-screen").click();
      await page.locator("#design-status", { hasText: "revision 1" }).waitFor();
      await page.locator("#design-insert-shape").click();
      await page.locator("#design-status", { hasText: "revision 2" }).waitFor();
      const doc = () => design.current(designId).versions[design.current(designId).at];
      const shapeId = Object.entries(doc().nodes).find(([, n]) => n.kind.kind === "shape")[0];
      const screenId = Object.entries(doc().nodes).find(([, n]) => n.kind.kind === "screen")[0];
      assert.equal(doc().nodes[shapeId].parent_id, screenId);
      await page.locator("#design-selected", { hasText: "Shape" }).waitFor();
      assert.equal(await drawnFill(page, shapeId), "rgb(215, 219, 226)");
      const commands = () => design.calls.filter((c) => c.name === "reduzuv.design_command").map((c) => c.params);
      for (const c of commands()) assert.deepEqual(Object.keys(c), ["command_id", "document_id", "base_revision", "operations"]);

      // Moved by 30 × 20 pixels with the pointer: one geometry change.
      let at = await centreOf(page, shapeId);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + 15, at.y + 10);
      await page.mouse.move(at.x + 30, at.y + 20);
      await page.mouse.up();
      await page.locator("#design-geometry", { hasText: "X 70 · Y 60 · W 160 · H 120" }).waitFor();
      // A press released where it started sends nothing.
      const before = commands().length;
      at = await centreOf(page, shapeId);
      await page.mouse.click(at.x, at.y);
      assert.equal(commands().length, before);
      // Resized from the handle at its lower right corner.
      at = await centreOf(page, shapeId);
      await page.mouse.move(at.right - 2, at.bottom - 2);
      await page.mouse.down();
      await page.mouse.move(at.right + 20, at.bottom + 10);
      await page.mouse.move(at.right + 38, at.bottom + 18);
      await page.mouse.up();
      await page.locator("#design-geometry", { hasText: "X 70 · Y 60 · W 200 · H 140" }).waitFor();
      assert.equal(commands().length, before + 1);

      // The colour editor: a value that is no colour is refused in the dialog; Apply sends one
      // replace-node operation with the paint.
      await page.locator("#design-fill").click();
      const dialog = page.locator("#design-paint[role=dialog]");
      await dialog.waitFor();
      await page.locator("#design-color-value").fill("blue-ish");
      await page.locator("#design-color-apply").click();
      await page.locator("#design-color-message", { hasText: "Enter a hex, rgb() or rgba() color" }).waitFor();
      await page.locator("#design-color-value").fill("rgb(51, 94, 183)");
      await page.keyboard.press("Enter");
      await dialog.waitFor({ state: "detached" });
      await page.locator("#design-fill", { hasText: "Fill #335eb7" }).waitFor();
      assert.equal(await drawnFill(page, shapeId), "rgb(51, 94, 183)");
      const paint = commands().at(-1).operations;
      assert.equal(paint.length, 1);
      assert.equal(paint[0].kind, "replace_node");
      assert.deepEqual(paint[0].node.appearance.fill, { kind: "solid", color: { kind: "literal", value: "#335eb7" } });
      await page.screenshot({ path: join(artifacts, `design-studio-${theme}.png`) });

      // Undone from the keyboard: a history command for the host's target.
      await page.locator("#design-overlay").focus();
      await page.keyboard.press("Control+z");
      await page.locator("#design-fill", { hasText: "Fill #d7dbe2" }).waitFor();
      const undo = design.calls.filter((c) => c.name === "reduzuv.design_history").at(-1).params;
      assert.equal(undo.direction, "undo");
      assert.equal(typeof undo.target_id, "string");
      assert.equal(design.drafts.size, 0, "every saved edit went once its command was saved");

      // A command lost on its way stays a saved edit; after a reload the editor offers it and
      // Retry sends the same command.
      design.lose = 1;
      await page.locator("#design-overlay").focus();
      await page.keyboard.press("Control+d");
      await page.locator("#design-status", { hasText: "The runtime did not answer" }).waitFor();
      assert.equal(design.drafts.size, 1);
      const lost = commands().at(-1);
      await page.reload();
      await page.locator(".greeting").waitFor();
      await page.locator("#pane #design-editor").waitFor();
      await page.locator(".design-draft", { hasText: "Open edit 1" }).click();
      await page.locator("#design-retry").click();
      await page.locator("#design-status", { hasText: "Saved · revision" }).waitFor();
      assert.deepEqual(commands().at(-1), lost, "the kept command went again unchanged");
      assert.equal(doc().nodes[screenId].child_ids.length, 2, "the frame was duplicated once");
      assert.equal(design.drafts.size, 0);

      // An agent's proposal: Keep once both versions were drawn, then "Kept"; the design changed once.
      const output = design.propose(designId, shapeId, "#2f9e6b");
      const versions = design.current(designId).versions.length;
      await page.evaluate(async (out) => {
        const { mountDesignReview } = await import("./js/design-studio.js");
        const box = document.createElement("div");
        box.id = "review-box";
        document.querySelector("#studio").prepend(box);
        const location = window.vok.summary.location;
        mountDesignReview(box, { output: out, work: `session:${location.session}/call-1`, location }, window.vok.call);
      }, output);
      const review = page.locator("#review-box .design-review");
      await review.locator(".design-review-title", { hasText: "Make the frame blue" }).waitFor();
      await review.locator(".design-review-keep:not([disabled])").waitFor();
      assert.equal(await review.locator("figcaption").allTextContents().then((t) => t.join(",")), "Current,Proposed");
      await page.screenshot({ path: join(artifacts, `design-review-${theme}.png`) });
      await review.locator(".design-review-keep").click();
      await review.locator(".design-review-state", { hasText: "Kept" }).waitFor();
      assert.equal(design.current(designId).versions.length, versions + 1);
      // The open editor reads the design again on its change event and draws the kept colour.
      await page.waitForFunction((id) => {
        const el = document.querySelector("#design-frame")?.contentDocument?.querySelector(`[data-node="${id}"]`);
        return el && getComputedStyle(el).backgroundColor === "rgb(47, 158, 107)";
      }, shapeId);
      assert.deepEqual(design.calls.filter((c) => c.name === "reduzuv.design_keep").map((c) => c.params), [
        { proposal_id: output.proposal_id, patch_digest: output.patch_digest },
      ]);

      const fits = await page.locator("#pane #studio").evaluate((e) => e.scrollWidth <= e.clientWidth + 1);
      assert.ok(fits, "Studio fits the pane");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await server.close();
    }
  });
}

test("the keyboard duplicates and removes an object, and the name is changed in place", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const page = await narrowPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "studio");
    await page.locator(".studio-design", { hasText: "Untitled" }).click();
    await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();
    const doc = () => design.current("d-1").versions[design.current("d-1").at];
    const at = await centreOf(page, "f");
    await page.mouse.click(at.x, at.y);
    await page.locator("#design-selected", { hasText: "Frame" }).waitFor();

    // Control+D: a copy right after it, 20 pixels right and down, selected once saved.
    await page.keyboard.press("Control+d");
    await page.locator("#design-status", { hasText: "revision 1" }).waitFor();
    const copies = doc().nodes.s.child_ids;
    assert.equal(copies.length, 2);
    assert.equal(copies[0], "f");
    const copy = doc().nodes[copies[1]];
    assert.deepEqual([copy.name, copy.geometry.x, copy.geometry.y, copy.parent_id], ["Frame copy", 60, 60, "s"]);
    await page.locator("#design-geometry", { hasText: "X 60 · Y 60" }).waitFor();

    // Delete removes the selected copy.
    await page.keyboard.press("Delete");
    await page.locator("#design-status", { hasText: "revision 2" }).waitFor();
    assert.deepEqual(doc().nodes.s.child_ids, ["f"]);
    await page.locator(".design-hint", { hasText: "Select an object." }).waitFor();

    // The name: typed and sent with Enter; an empty one becomes "Untitled"; Escape keeps it.
    const cases = [
      { typed: "Landing page", key: "Enter", name: "Landing page", revision: 3 },
      { typed: "Not this", key: "Escape", name: "Landing page", revision: 3 },
      { typed: "   ", key: "Enter", name: "Untitled", revision: 4 },
    ];
    for (const c of cases) {
      await page.locator("#design-name").click();
      await page.locator("#design-name-field").fill(c.typed);
      await page.keyboard.press(c.key);
      await page.locator("#design-status", { hasText: `revision ${c.revision}` }).waitFor();
      await page.locator("#design-name", { hasText: c.name }).waitFor();
      assert.equal(doc().name, c.name, c.typed);
    }
    assert.deepEqual(
      design.calls.filter((k) => k.name === "reduzuv.design_command").map((k) => k.params.operations.map((o) => o.kind).join()),
      ["insert_node", "remove_node", "rename", "rename"]
    );
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a proposal from another chat is refused, and discarding twice names one action", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const output = design.propose("d-1", "f", "#cf5260");
  const page = await narrowPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const mount = (detail) =>
      page.evaluate(async ({ out, other }) => {
        const { mountDesignReview } = await import("./js/design-studio.js");
        const box = document.createElement("div");
        box.className = "review-box";
        document.body.prepend(box);
        const location = window.vok.summary.location;
        const session = other ? "another-chat" : location.session;
        mountDesignReview(box, { output: out, work: `session:${session}/call-1`, location }, window.vok.call);
      }, detail);
    const cases = [
      { name: "another chat's session", detail: { out: output, other: true } },
      { name: "no patch digest", detail: { out: { ...output, patch_digest: "x" }, other: false } },
    ];
    for (const c of cases) {
      await page.evaluate(() => document.querySelectorAll(".review-box").forEach((b) => b.remove()));
      await mount(c.detail);
      await page.locator(".review-box .design-review-message", { hasText: "This design change cannot be reviewed here." }).waitFor();
      assert.equal(design.calls.filter((k) => k.name === "reduzuv.design_proposal").length, 0, c.name);
    }

    await page.evaluate(() => document.querySelectorAll(".review-box").forEach((b) => b.remove()));
    await mount({ out: output, other: false });
    await page.locator(".review-box .design-review-discard").click();
    await page.locator(".review-box .design-review-state", { hasText: "Discarded" }).waitFor();
    await page.evaluate(() => document.querySelectorAll(".review-box").forEach((b) => b.remove()));
    // Discarding again from a card that failed to read the proposal names the same action.
    const id = output.proposal_id;
    await page.evaluate(async (proposal) => {
      const { discardActionId } = await import("./js/design-review.js");
      window.__ids = [await discardActionId(proposal), await discardActionId(proposal)];
    }, id);
    const ids = await page.evaluate(() => window.__ids);
    const expected = `discard-${createHash("sha256").update(id).digest("hex")}`;
    assert.deepEqual(ids, [expected, expected]);
    assert.deepEqual(design.proposals.get(id).discards, [expected]);
  } finally {
    await page.close();
    await server.close();
  }
});

// Opens the seeded design "d-1" in Studio and selects its frame.
async function openSeeded(page, server) {
  await page.goto(server.url);
  await page.locator(".greeting").waitFor();
  await openView(page, "studio");
  await page.locator(".studio-design", { hasText: "Untitled" }).click();
  await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();
  const at = await centreOf(page, "f");
  await page.mouse.click(at.x, at.y);
  await page.locator("#design-selected", { hasText: "Frame" }).waitFor();
}

// A move or a resize is cancelled by Escape or by losing the pointer: the object is drawn where
// it was, stays selected, and nothing is sent when the button comes up.
test("Escape or a lost pointer cancels a move or a resize on the canvas", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const page = await narrowPage();
  try {
    await openSeeded(page, server);
    const commands = () => design.calls.filter((c) => c.name === "reduzuv.design_command").length;
    const cancels = {
      Escape: () => page.keyboard.press("Escape"),
      // The capture taken away is told before the next pointer event.
      "a lost pointer": async (from) => {
        await page.evaluate(() => document.getElementById("design-overlay").releasePointerCapture(1));
        await page.mouse.move(from.x + 31, from.y + 21);
      },
    };
    for (const drag of ["move", "resize"]) {
      for (const [how, cancel] of Object.entries(cancels)) {
        const start = await centreOf(page, "f");
        const from = drag === "move" ? { x: start.x, y: start.y } : { x: start.right - 2, y: start.bottom - 2 };
        await page.mouse.move(from.x, from.y);
        await page.mouse.down();
        await page.mouse.move(from.x + 15, from.y + 10);
        await page.mouse.move(from.x + 30, from.y + 20);
        await page.waitForFunction((x) => {
          const frame = document.querySelector("#design-frame");
          const r = frame.contentDocument.querySelector('[data-node="f"]').getBoundingClientRect();
          return frame.getBoundingClientRect().left + r.right > x + 10;
        }, start.right);
        await cancel(from);
        // Drawn where it was, still the selection.
        await page.waitForFunction((x) => {
          const frame = document.querySelector("#design-frame");
          const r = frame.contentDocument.querySelector('[data-node="f"]').getBoundingClientRect();
          return Math.abs(frame.getBoundingClientRect().left + r.right - x) < 1;
        }, start.right);
        await page.mouse.move(from.x + 45, from.y + 30);
        await page.mouse.up();
        assert.equal(await page.locator("#design-selected").textContent(), "Frame", `${drag}, ${how}`);
        assert.equal(commands(), 0, `${drag}, ${how}`);
        assert.deepEqual(await centreOf(page, "f"), start, `${drag}, ${how}`);
      }
    }
  } finally {
    await page.close();
    await server.close();
  }
});

// Studio's editor and the Board are work of their own: in a wide window they take the chat's
// place beside the chats list, and the chat comes back when they close.
test("Studio's editor and the Board take the chat's place in a wide window", fakeOnly, async () => {
  const server = await startServer({});
  server.host.design.seed("d-1");
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 1280, height: 800 });
    const wide = () =>
      page.evaluate(() => ({
        pane: Math.round(document.getElementById("pane").getBoundingClientRect().width),
        chat: document.getElementById("scroller").getBoundingClientRect().width,
      }));
    await openSeeded(page, server);
    // The wide layout's style sheet comes with the first wide view.
    await page.waitForFunction(() => [...document.styleSheets].some((s) => s.href?.endsWith("/wide-pane.css")));
    const studio = await wide();
    await page.screenshot({ path: join(artifacts, "studio-wide.png") });
    assert.ok(studio.pane >= 1000 && studio.chat === 0, JSON.stringify(studio));
    // The editor's tools sit in at most two rows.
    const rows = await page.locator(".design-toolbar > *").evaluateAll((els) => new Set(els.filter((e) => e.getClientRects().length > 0).map((e) => Math.round(e.getBoundingClientRect().top))).size);
    assert.ok(rows <= 2, `the tools take ${rows} rows`);
    await openView(page, "board");
    await page.locator("#pane .pane-heading", { hasText: "Board" }).waitFor();
    const board = await wide();
    assert.ok(board.pane >= 1000 && board.chat === 0, JSON.stringify(board));
    // A narrow view opens beside the chat again; closing the pane shows the chat whole.
    await openView(page, "schedules");
    await page.locator("#pane .pane-heading", { hasText: "Schedules" }).waitFor();
    const beside = await wide();
    assert.ok(beside.pane < 500 && beside.chat > 500, JSON.stringify(beside));
    await openView(page, "board");
    await page.locator("#pane .pane-heading", { hasText: "Board" }).waitFor();
    await page.locator("#pane .pane-head button[aria-label='Close']").click();
    assert.ok((await wide()).chat > 1000);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a busy project is asked again with the same command, and a save another window overtook waits for Use latest", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const page = await narrowPage();
  try {
    await openSeeded(page, server);
    const doc = () => design.current("d-1").versions[design.current("d-1").at];
    const commands = () => design.calls.filter((k) => k.name === "reduzuv.design_command").map((k) => k.params);

    design.busy = 2;
    await page.keyboard.press("Control+d");
    await page.locator("#design-status", { hasText: "Saved · revision 1" }).waitFor();
    assert.equal(commands().length, 3);
    assert.equal(new Set(commands().map((c) => JSON.stringify(c))).size, 1, "each try sent the same command");
    assert.equal(design.drafts.size, 0);

    // Another window saves right after this edit: the edit was saved, the newer version waits.
    design.race = "Renamed elsewhere";
    await page.keyboard.press("Delete");
    await page.locator("#design-status", { hasText: "The design changed in another window" }).waitFor();
    assert.equal(design.drafts.size, 1, "the conflict stays kept on the host");
    assert.equal(await page.locator("#design-name").textContent(), "Untitled");
    await page.locator("#design-use-latest").click();
    await page.locator("#design-name", { hasText: "Renamed elsewhere" }).waitFor();
    await page.locator("#design-status", { hasText: `Saved · revision ${doc().revision}` }).waitFor();
    assert.equal(design.drafts.size, 0);
    assert.deepEqual(doc().nodes.s.child_ids, ["f"], "the newer version holds this window's removal");
  } finally {
    await page.close();
    await server.close();
  }
});

test("a saved edit above 24 MiB goes up in 1 MiB chunks and arrives whole", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const seeded = design.seed("d-1");
  // A text kept apart from the screens, large enough to take the recovery record past 24 MiB.
  const text = "x".repeat(25 * 1024 * 1024);
  seeded.nodes.big = { ...seeded.nodes.f, name: "Notes", parent_id: null, kind: { kind: "text", text } };
  const page = await narrowPage();
  try {
    await openSeeded(page, server);
    design.lose = 1;
    await page.keyboard.press("Control+d");
    await page.locator("#design-status", { hasText: "The runtime did not answer" }).waitFor({ timeout: 60_000 });
    const names = design.calls.map((k) => k.name);
    assert.equal(names.filter((n) => n === "reduzuv.design_draft_save").length, 0);
    assert.equal(names.filter((n) => n === "reduzuv.design_draft_upload_begin").length, 1);
    assert.equal(names.filter((n) => n === "reduzuv.design_draft_upload_finish").length, 1);
    const begun = design.calls.find((k) => k.name === "reduzuv.design_draft_upload_begin").params;
    const chunks = design.calls.filter((k) => k.name === "reduzuv.design_draft_upload_chunk").map((k) => k.params.index);
    assert.deepEqual(chunks, [...Array(Math.ceil(begun.bytes / (1024 * 1024))).keys()]);
    const [draft] = [...design.drafts.values()];
    assert.equal(draft.document.nodes.big.kind.text.length, text.length);
    assert.equal(draft.command.operations[0].kind, "insert_node");
  } finally {
    await page.close();
    await server.close();
  }
});

test("a moved object snaps to its parent's centre line, and not while Alt is held", fakeOnly, async () => {
  const cases = [
    { alt: false, x: 115, guide: true },
    { alt: true, x: 113, guide: false },
  ];
  for (const c of cases) {
    const server = await startServer({});
    server.host.design.seed("d-1");
    const page = await narrowPage();
    try {
      await openSeeded(page, server);
      // The frame (x 40, 160 wide) moved 73 pixels: its centre 193 is 2 from the screen's 195.
      const at = await centreOf(page, "f");
      if (c.alt) await page.keyboard.down("Alt");
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + 40, at.y);
      await page.mouse.move(at.x + 73, at.y);
      const guides = await page.evaluate(() => document.querySelector("#design-frame").contentDocument.querySelectorAll(".guide").length);
      assert.equal(guides > 0, c.guide, `guides with Alt ${c.alt}`);
      await page.mouse.up();
      if (c.alt) await page.keyboard.up("Alt");
      await page.locator("#design-geometry", { hasText: `X ${c.x} · Y 40` }).waitFor();
      const d = server.host.design.current("d-1");
      assert.equal(d.versions[d.at].nodes.f.geometry.x, c.x);
    } finally {
      await page.close();
      await server.close();
    }
  }
});

// At 200% a screen pixel is half a unit of the design: a move and a resize keep the halves,
// and a resize past the object's own corner leaves it 0.01 wide and high, not a whole pixel.
test("a move and a resize at 200% keep half-pixel steps, and a resize keeps at least 0.01", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const page = await browser.newPage();
  try {
    await page.setViewportSize({ width: 1280, height: 900 });
    await openSeeded(page, server);
    await page.locator("#design-overlay").focus();
    for (let i = 0; i < 4; i++) await page.keyboard.press("+");
    await page.locator("#design-zoom", { hasText: "200%" }).waitFor();
    const frame = () => {
      const d = design.current("d-1");
      return d.versions[d.at].nodes.f.geometry;
    };
    // Whole screen pixels from a whole pixel, so the travel is exactly what is asked.
    const drag = async (from, by, revision) => {
      await page.mouse.move(Math.round(from.x), Math.round(from.y));
      await page.mouse.down();
      await page.mouse.move(Math.round(from.x) + by.x, Math.round(from.y) + by.y);
      await page.mouse.up();
      await page.locator("#design-status", { hasText: `revision ${revision}` }).waitFor();
    };
    // Moved 3 × 5 screen pixels, snapping off.
    let at = await centreOf(page, "f");
    await page.keyboard.down("Alt");
    await drag(at, { x: 3, y: 5 }, 1);
    await page.keyboard.up("Alt");
    assert.deepEqual([frame().x, frame().y], [41.5, 42.5]);
    // Resized from the handle by 3 × 1 screen pixels.
    at = await centreOf(page, "f");
    await drag({ x: at.right - 2, y: at.bottom - 2 }, { x: 3, y: 1 }, 2);
    assert.deepEqual([frame().width.value, frame().height.value], [161.5, 120.5]);
    // Past its top left corner.
    at = await centreOf(page, "f");
    await drag({ x: at.right - 2, y: at.bottom - 2 }, { x: -400, y: -300 }, 3);
    assert.deepEqual([frame().width.value, frame().height.value], [0.01, 0.01]);
  } finally {
    await page.close();
    await server.close();
  }
});

// The colour editor's picker, from the keyboard: a typed colour, the square's saturation and
// brightness, the colour's own opacity, the wheel's hue, the formats of the value field, and
// the design's named colours as "Use {name}", whose choice the fill keeps as the named colour.
test("the colour editor picks on a square or a wheel, types HEX, RGB or RGBA, and uses a named colour", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const doc = design.seed("d-1");
  doc.styles.sky = { kind: "color", light: "#87ceeb" };
  const page = await narrowPage();
  try {
    await openSeeded(page, server);
    const fill = () => design.current("d-1").versions[design.current("d-1").at].nodes.f.appearance.fill;
    await page.locator("#design-fill").click();
    const dialog = page.locator("#design-paint[role=dialog]");
    await dialog.waitFor();
    const value = page.locator("#design-color-value");
    const area = page.locator("#design-color-area");
    assert.equal(await value.inputValue(), "#d7dbe2");
    assert.ok(await page.locator(".design-color-square").isVisible());
    assert.ok(await page.locator("#design-color-brightness").isHidden(), "the square's brightness is its height");
    await page.locator("#design-color-format").selectOption("rgba");
    assert.equal(await value.inputValue(), "rgba(215, 219, 226, 1)");
    await value.fill("#ff0000");
    assert.equal(await area.getAttribute("aria-valuetext"), "Saturation 100%, brightness 100%");
    // Down the square by half from the keyboard, then the colour at half its opacity.
    await area.focus();
    for (let i = 0; i < 5; i++) await page.keyboard.press("Shift+ArrowDown");
    assert.equal(await area.getAttribute("aria-valuetext"), "Saturation 100%, brightness 50%");
    assert.equal(await value.inputValue(), "rgba(128, 0, 0, 1)");
    await page.locator("#design-color-alpha").focus();
    for (let i = 0; i < 5; i++) await page.keyboard.press("PageDown");
    assert.equal(await value.inputValue(), "rgba(128, 0, 0, 0.5)");
    await page.locator("#design-color-format").selectOption("rgb");
    assert.equal(await value.inputValue(), "rgb(128, 0, 0)", "RGB leaves the opacity to its slider");
    await page.screenshot({ path: join(artifacts, "design-color-square-400.png") });
    await page.locator("#design-color-apply").click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(fill(), { kind: "solid", color: { kind: "literal", value: "#80000080" } });

    // The wheel: the hue by angle from the keyboard, with its brightness slider.
    await page.locator("#design-fill").click();
    assert.equal(await value.inputValue(), "#80000080");
    await page.locator("#design-color-picker").selectOption("wheel");
    assert.ok(await page.locator(".design-color-wheel").isVisible());
    assert.ok(await page.locator("#design-color-brightness").isVisible());
    await area.focus();
    await page.keyboard.press("Shift+ArrowRight");
    assert.match(await area.getAttribute("aria-valuetext"), /^Hue 36°, saturation 100%$/);
    assert.equal(await page.locator("#design-color-hue").inputValue(), "36");
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(artifacts, "design-color-wheel-1280-dark.png") });
    // A named colour: its swatch by name; Apply keeps the fill bound to it.
    await page.locator('.design-swatch-button[aria-label="Use sky"]').click();
    assert.equal(await value.inputValue(), "#87ceeb");
    await page.locator("#design-color-apply").click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(fill(), { kind: "solid", color: { kind: "style", value: "sky" } });
    assert.equal(await drawnFill(page, "f"), "rgb(135, 206, 235)");
  } finally {
    await page.close();
    await server.close();
  }
});

test("the colour editor makes a gradient of 2 to 16 stops, and None takes the fill away", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const page = await narrowPage();
  try {
    await openSeeded(page, server);
    const fill = () => design.current("d-1").versions[design.current("d-1").at].nodes.f.appearance.fill;
    await page.locator("#design-fill").click();
    await page.locator("#design-paint-type").selectOption("gradient");
    const add = page.locator("#design-stop-add");
    const remove = page.locator("#design-stop-remove");
    assert.equal(await page.locator("#design-stops li").count(), 2);
    assert.equal(await remove.isDisabled(), true, "the last two stops stay");
    for (let i = 0; i < 14; i++) await add.click();
    assert.equal(await page.locator("#design-stops li").count(), 16);
    assert.equal(await add.isDisabled(), true, "no seventeenth stop");
    await remove.click();
    assert.equal(await add.isDisabled(), false);
    // A stop moved past another keeps the list in order; an angle out of range is refused.
    await page.locator(".design-stop-position").first().fill("75");
    await page.locator(".design-stop-position").first().dispatchEvent("change");
    await page.locator("#design-gradient-angle").fill("400");
    await page.locator("#design-color-apply").click();
    await page.locator("#design-color-message", { hasText: "Check the gradient angle and stop positions" }).waitFor();
    await page.locator("#design-gradient-angle").fill("45");
    await page.locator("#design-color-apply").click();
    await page.locator("#design-paint").waitFor({ state: "detached" });
    await page.locator("#design-status", { hasText: "revision 1" }).waitFor();
    const made = fill();
    assert.equal(made.kind, "linear_gradient");
    assert.equal(made.angle, 45);
    assert.equal(made.stops.length, 15);
    const positions = made.stops.map((st) => st.position);
    assert.deepEqual(positions, [...positions].sort((a, b) => a - b));
    assert.equal(positions.at(-1), 1);
    assert.equal(made.stops.at(-1).color.value, "#d7dbe2");
    const drawn = await page.evaluate(() => getComputedStyle(document.querySelector("#design-frame").contentDocument.querySelector('[data-node="f"]')).backgroundImage);
    assert.match(drawn, /^linear-gradient\(45deg/);

    await page.locator("#design-fill").click();
    assert.equal(await page.locator("#design-paint-type").inputValue(), "gradient");
    await page.locator("#design-paint-type").selectOption("none");
    await page.locator("#design-color-apply").click();
    await page.locator("#design-status", { hasText: "revision 2" }).waitFor();
    assert.equal(fill(), null);
  } finally {
    await page.close();
    await server.close();
  }
});

test("the canvas pans with the arrows and the wheel, zooms with Control and the wheel about the pointer, and fits the screens", fakeOnly, async () => {
  const server = await startServer({});
  server.host.design.seed("d-1");
  const page = await narrowPage();
  try {
    await openSeeded(page, server);
    const frameAt = async () => {
      const at = await centreOf(page, "f");
      return { x: Math.round(at.x), y: Math.round(at.y) };
    };
    const start = await frameAt();
    await page.locator("#design-overlay").focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowDown");
    assert.deepEqual(await frameAt(), { x: start.x - 40, y: start.y - 40 }, "arrows pan 40 pixels");
    const overlay = await page.locator("#design-overlay").boundingBox();
    await page.mouse.move(overlay.x + 100, overlay.y + 100);
    await page.mouse.wheel(0, 30);
    await page.waitForFunction((y) => {
      const f = document.querySelector("#design-frame");
      const r = f.contentDocument.querySelector('[data-node="f"]').getBoundingClientRect();
      return Math.round(f.getBoundingClientRect().top + r.top + r.height / 2) === y;
    }, start.y - 70);
    // Control with the wheel zooms about the pointer: the design point under it stays.
    const under = await page.evaluate(() => {
      const f = document.querySelector("#design-frame");
      const r = f.contentDocument.querySelector('[data-node="f"]').getBoundingClientRect();
      const b = f.getBoundingClientRect();
      return { x: b.left + r.left + 20, y: b.top + r.top + 20 };
    });
    await page.mouse.move(under.x, under.y);
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -80);
    await page.keyboard.up("Control");
    await page.locator("#design-zoom", { hasText: "149%" }).waitFor();
    const after = await page.evaluate(() => {
      const f = document.querySelector("#design-frame");
      const r = f.contentDocument.querySelector('[data-node="f"]').getBoundingClientRect();
      const b = f.getBoundingClientRect();
      return { x: b.left + r.left + 20 * 1.4918, y: b.top + r.top + 20 * 1.4918 };
    });
    assert.ok(Math.abs(after.x - under.x) < 1 && Math.abs(after.y - under.y) < 1, JSON.stringify({ under, after }));
    // Fit: the 390 × 300 screen whole in the frame.
    await page.locator("#design-fit").click();
    const fitted = await page.evaluate(() => {
      const f = document.querySelector("#design-frame");
      const r = f.contentDocument.querySelector('[data-node="s"]').getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: f.clientWidth, height: f.clientHeight };
    });
    assert.ok(fitted.left >= 0 && fitted.top >= 0 && fitted.right <= fitted.width && fitted.bottom <= fitted.height, JSON.stringify(fitted));
    assert.ok(fitted.right - fitted.left > fitted.width - 40 || fitted.bottom - fitted.top > fitted.height - 40, "the screen fills the frame");
  } finally {
    await page.close();
    await server.close();
  }
});

test("Discard edit gives a lost command up, or finds it saved after all", fakeOnly, async () => {
  const cases = [
    { name: "never applied", lose: "lose", status: "Saved · revision 0", children: 1 },
    { name: "applied, answer lost", lose: "loseAnswer", status: "This edit was saved. Retry to load the saved version.", children: 2 },
  ];
  for (const c of cases) {
    const server = await startServer({});
    const design = server.host.design;
    design.seed("d-1");
    const page = await narrowPage();
    try {
      await openSeeded(page, server);
      design[c.lose] = 1;
      await page.keyboard.press("Control+d");
      await page.locator("#design-status", { hasText: "The runtime did not answer" }).waitFor();
      assert.equal(design.drafts.size, 1, c.name);
      await page.locator("#design-discard-edit").click();
      await page.locator("#design-status", { hasText: c.status }).waitFor();
      const sent = design.calls.filter((k) => k.name === "reduzuv.design_command").at(-1).params;
      assert.deepEqual(design.calls.filter((k) => k.name === "reduzuv.design_abandon_manual").map((k) => k.params), [sent], c.name);
      assert.equal(design.drafts.size, 0, `${c.name}: the saved edit went`);
      if (c.lose === "loseAnswer") {
        await page.locator("#design-retry").click();
        await page.locator("#design-status", { hasText: "Saved · revision 1" }).waitFor();
      }
      const d = design.current("d-1");
      assert.equal(d.versions[d.at].nodes.s.child_ids.length, c.children, c.name);
      assert.equal(await page.evaluate(() => document.querySelector("#design-frame").contentDocument.querySelectorAll('[data-node]').length), c.children + 1, c.name);
    } finally {
      await page.close();
      await server.close();
    }
  }
});

test("Studio opens from the sidebar, and the page object opens one design or says it is none", fakeOnly, async () => {
  const server = await startServer({});
  server.host.design.seed("d-1");
  const page = await narrowPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await page.locator("#designs").focus();
    await page.keyboard.press("Enter");
    await page.locator("#pane #studio .studio-design", { hasText: "Untitled" }).waitFor();
    const cases = [
      { id: "d-1", shows: "#design-status", text: "Saved · revision 0" },
      { id: "not a design", shows: ".studio-empty", text: "Invalid design" },
    ];
    for (const c of cases) {
      await page.evaluate((id) => window.vok.openDesign(id), c.id);
      await page.locator(`#pane #studio ${c.shows}`, { hasText: c.text }).waitFor();
    }
  } finally {
    await page.close();
    await server.close();
  }
});

test("a design whose making was never confirmed is offered again under the same id", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.enabled = true;
  design.failing.add("reduzuv.design_create");
  design.failing.add("reduzuv.design_open");
  const page = await narrowPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "studio");
    await page.locator("#studio-new").click();
    await page.locator("#studio-status", { hasText: "New design could not be confirmed · A saved design needs review" }).waitFor();
    assert.equal(design.designs.size, 0);
    // After a reload the gallery offers it; New design retries that one too.
    await page.reload();
    await page.locator(".greeting").waitFor();
    await page.locator("#studio-intent", { hasText: "A saved design needs review" }).waitFor();
    await page.locator("#studio-new").click();
    await page.locator("#design-name", { hasText: "Untitled" }).waitFor();
    const ids = design.calls.filter((k) => k.name === "reduzuv.design_create").map((k) => k.params.document_id);
    assert.equal(ids.length, 2);
    assert.equal(ids[0], ids[1], "the retry names the same design");
    assert.deepEqual([...design.designs.keys()], [ids[0]]);
    assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("vok.design.intent:")).length), 0);
  } finally {
    await page.close();
    await server.close();
  }
});

test("an edit no saved edit could keep stays until it is discarded, and was never sent", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const page = await narrowPage();
  try {
    await openSeeded(page, server);
    design.failing.add("reduzuv.design_draft_save");
    await page.keyboard.press("Control+d");
    await page.locator("#design-status", { hasText: "The edit could not be retained" }).waitFor();
    // Closing keeps the unsaved edit first; when that fails too, the editor stays open.
    design.failing.add("reduzuv.design_draft_save");
    await page.locator("#design-back").click();
    await page.locator("#design-status", { hasText: "The unsaved edit was not retained" }).waitFor();
    await page.locator("#design-discard-edit").click();
    await page.locator("#design-status", { hasText: "Saved · revision 0" }).waitFor();
    await page.locator("#design-back").click();
    await page.locator("#studio-designs .studio-design", { hasText: "Untitled" }).waitFor();
    const names = design.calls.map((k) => k.name);
    assert.equal(names.filter((n) => n === "reduzuv.design_command" || n.startsWith("reduzuv.design_abandon")).length, 0, "nothing was sent");
  } finally {
    await page.close();
    await server.close();
  }
});

test("inspector fields each send one command, refuse values out of range, and keep a field the design changed under", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const page = await narrowPage();
  try {
    await openSeeded(page, server);
    const doc = () => design.current("d-1").versions[design.current("d-1").at];
    const sent = () => design.calls.filter((k) => k.name === "reduzuv.design_command").length;
    const cases = [
      { field: "name", value: "Hero", check: (d) => d.nodes.f.name === "Hero" },
      { field: "x", value: "12", check: (d) => d.nodes.f.geometry.x === 12 },
      { field: "height", value: "80", check: (d) => d.nodes.f.geometry.height.value === 80 },
      { field: "width", value: "abc", message: "Enter a size from 0.01 to 1,000,000" },
      { field: "y", value: "2000000", message: "Enter a position from -1,000,000 to 1,000,000" },
    ];
    for (const c of cases) {
      const before = sent();
      await page.locator(`#design-field-${c.field}`).fill(c.value);
      await page.keyboard.press("Enter");
      if (c.message) {
        await page.locator("#design-status", { hasText: c.message }).waitFor();
        assert.equal(sent(), before, `${c.field}: nothing sent`);
      } else {
        await page.waitForFunction(() => !document.querySelector("#design-status")?.textContent?.includes("Saving"));
        await page.locator("#design-status", { hasText: `revision ${before + 1}` }).waitFor();
        assert.ok(c.check(doc()), c.field);
        assert.equal(sent(), before + 1, `${c.field}: one command`);
      }
    }

    // A text object: its text is sent as set_text.
    await page.locator("#design-insert-text").click();
    await page.locator("#design-field-text").waitFor();
    await page.locator("#design-field-text").fill("Hello\nthere");
    await page.locator("#design-field-name").focus();
    await page.locator("#design-status", { hasText: "revision 5" }).waitFor();
    const text = Object.values(doc().nodes).find((n) => n.kind.kind === "text");
    assert.equal(text.kind.text, "Hello\nthere");

    // The design changes while a field is typed: the value stays and nothing is sent.
    await page.locator("#design-field-name").fill("Typed here");
    const d = design.current("d-1");
    d.versions.push(design.apply(d.versions[d.at], [{ kind: "rename", name: "Agent's name" }]));
    d.at += 1;
    server.host.emit({ kind: "ext", name: "reduzuv:design_changed", payload: { project: server.host.project.id, document_id: "d-1", revision: d.versions[d.at].revision } });
    await page.locator("#design-name", { hasText: "Agent's name" }).waitFor();
    const before = sent();
    await page.keyboard.press("Enter");
    await page.locator("#design-status", { hasText: "The design changed while this field was being edited. Copy the value before continuing." }).waitFor();
    assert.equal(await page.locator("#design-field-name").inputValue(), "Typed here");
    assert.equal(sent(), before);
  } finally {
    await page.close();
    await server.close();
  }
});

test("a proposal that is no longer pending shows its state in words and offers no Keep", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const output = design.propose("d-1", "f", "#cf5260");
  const page = await narrowPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const cases = [
      ["accepted", "Kept"],
      ["discarded", "Discarded"],
      ["stale", "Out of date"],
      ["cancelled", "Stopped"],
      ["revoked", "Unavailable"],
      ["something new", "Unavailable"],
    ];
    for (const [status, words] of cases) {
      design.proposals.get(output.proposal_id).status = status;
      await page.evaluate(async (out) => {
        document.querySelectorAll(".review-box").forEach((b) => b.remove());
        const { mountDesignReview } = await import("./js/design-studio.js");
        const box = document.createElement("div");
        box.className = "review-box";
        document.body.prepend(box);
        const location = window.vok.summary.location;
        mountDesignReview(box, { output: out, work: `session:${location.session}/call-1`, location }, window.vok.call);
      }, output);
      await page.locator(".review-box .design-review-state", { hasText: words }).waitFor();
      assert.equal(await page.locator(".review-box .design-review-keep").count(), 0, status);
    }
  } finally {
    await page.close();
    await server.close();
  }
});

// Runs `body` over a fake runtime whose project has Studio on, with the plug-ins view open in a
// narrow window: the page, the runtime's design calls and the Design Studio card's status line.
async function withStudioOn(body) {
  const server = await startServer({});
  const design = server.host.design;
  design.enabled = true;
  const page = await narrowPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "plugins");
    await body({ page, design, status: page.locator("#card-design-studio-state") });
  } finally {
    await page.close();
    await server.close();
  }
}

test("a change of availability whose answer never came is offered again with the same action, or discarded", fakeOnly, () =>
  withStudioOn(async ({ page, design, status }) => {
    const actions = () => design.calls.filter((k) => k.name === "reduzuv.design_set_enabled").map((k) => k.params);

    // Discarded: the intent goes and nothing more is sent.
    design.failing.add("reduzuv.design_set_enabled");
    await page.locator("#card-design-studio-disable").click();
    await status.filter({ hasText: "reduzuv.design_set_enabled failed" }).waitFor();
    await page.reload();
    await page.locator("#card-design-studio-action", { hasText: "A saved action needs review" }).waitFor();
    await page.screenshot({ path: join(artifacts, "design-studio-saved-action.png") });
    await page.locator("#card-design-studio-action-discard").click();
    await status.filter({ hasText: "Enabled for this project" }).waitFor();
    assert.equal(await page.locator("#card-design-studio-action").count(), 0);
    assert.equal(actions().length, 1);

    // Retried: the same action goes again and Studio is off.
    design.failing.add("reduzuv.design_set_enabled");
    await page.locator("#card-design-studio-disable").click();
    await status.filter({ hasText: "reduzuv.design_set_enabled failed" }).waitFor();
    await page.reload();
    await page.locator("#card-design-studio-action-retry").click();
    await status.filter({ hasText: "Disabled for this project" }).waitFor();
    const [, second, third] = actions();
    assert.deepEqual(third, second, "the retry sends the kept action unchanged");
    assert.equal(second.enabled, false);
    assert.equal(design.enabled, false);
    assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("vok.design.intent:")).length), 0);
  }));

test("a change of availability that cannot be kept first is said and not sent", fakeOnly, () =>
  withStudioOn(async ({ page, design, status }) => {
    await status.filter({ hasText: "Enabled for this project" }).waitFor();
    // The page's storage refuses every write.
    await page.evaluate(() => {
      Storage.prototype.setItem = () => {
        throw new Error("The quota has been exceeded.");
      };
    });
    await page.locator("#card-design-studio-disable").click();
    await status.filter({ hasText: "Design action could not be retained" }).waitFor();
    assert.equal(design.calls.filter((k) => k.name === "reduzuv.design_set_enabled").length, 0);
    assert.equal(design.enabled, true);
  }));

test("a kept change of availability this view did not write can only be discarded", fakeOnly, () =>
  withStudioOn(async ({ page, design, status }) => {
    const actions = () => design.calls.filter((k) => k.name === "reduzuv.design_set_enabled").map((k) => k.params);

    design.failing.add("reduzuv.design_set_enabled");
    await page.locator("#card-design-studio-disable").click();
    await status.filter({ hasText: "reduzuv.design_set_enabled failed" }).waitFor();
    // The kept intent damaged in storage: a member of the wrong type.
    await page.evaluate(() => {
      const key = Object.keys(localStorage).find((k) => k.startsWith("vok.design.intent:"));
      const kept = JSON.parse(localStorage.getItem(key));
      localStorage.setItem(key, JSON.stringify({ ...kept, expected_generation: "7" }));
    });
    await page.reload();
    await page.locator("#card-design-studio-action", { hasText: "A saved action needs review" }).waitFor();
    assert.equal(await page.locator("#card-design-studio-action-retry").isDisabled(), true);
    await page.locator("#card-design-studio-action-discard").click();
    await status.filter({ hasText: "Enabled for this project" }).waitFor();
    assert.equal(await page.locator("#card-design-studio-action").count(), 0);
    assert.equal(actions().length, 1, "nothing of the damaged intent is sent");
    assert.equal(design.enabled, true);
  }));

test("a kept change of availability that cannot be cleared is said and stays offered", fakeOnly, () =>
  withStudioOn(async ({ page, design, status }) => {
    design.failing.add("reduzuv.design_set_enabled");
    await page.locator("#card-design-studio-disable").click();
    await status.filter({ hasText: "reduzuv.design_set_enabled failed" }).waitFor();
    await page.reload();
    await page.locator("#card-design-studio-action", { hasText: "A saved action needs review" }).waitFor();
    // The page's storage keeps what it is asked to clear.
    await page.evaluate(() => {
      Storage.prototype.removeItem = () => {};
    });
    await page.locator("#card-design-studio-action-discard").click();
    await status.filter({ hasText: "Design action could not be cleared" }).waitFor();
    assert.equal(await page.locator("#card-design-studio-action").count(), 1);
  }));

test("object actions lock, hide, reorder and delete the selected object", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const page = await narrowPage();
  try {
    await openSeeded(page, server);
    const doc = () => design.current("d-1").versions[design.current("d-1").at];
    await page.keyboard.press("Control+d");
    await page.locator("#design-status", { hasText: "revision 1" }).waitFor();
    const copy = doc().nodes.s.child_ids[1];
    const cases = [
      { press: "design-action-lock", label: "Unlock", check: (d) => d.nodes[copy].locked === true },
      { press: "design-action-lock", label: "Lock", check: (d) => d.nodes[copy].locked === false },
      { press: "design-action-hide", label: "Show", check: (d) => d.nodes[copy].visible === false },
      { press: "design-action-hide", label: "Hide", check: (d) => d.nodes[copy].visible === true },
      { press: "design-action-backward", label: "Move forward", check: (d) => d.nodes.s.child_ids[0] === copy },
      { press: "design-action-forward", label: "Move backward", check: (d) => d.nodes.s.child_ids[1] === copy },
    ];
    let revision = 1;
    for (const c of cases) {
      await page.locator(`#${c.press}`).click();
      revision += 1;
      await page.locator("#design-status", { hasText: `revision ${revision}` }).waitFor();
      assert.ok(c.check(doc()), c.press);
      await page.locator(".design-actions button", { hasText: c.label }).waitFor();
    }
    assert.equal(await page.locator("#design-action-forward").isDisabled(), true, "the last object cannot move forward");
    // From the keyboard: the pressed action keeps the focus once drawn again.
    await page.locator("#design-action-hide").focus();
    await page.keyboard.press("Enter");
    revision += 1;
    await page.locator("#design-status", { hasText: `revision ${revision}` }).waitFor();
    await page.locator("#design-action-hide", { hasText: "Show" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "design-action-hide");
    await page.keyboard.press("Enter");
    revision += 1;
    await page.locator("#design-action-hide", { hasText: "Hide" }).waitFor();
    // A locked object does not move with the pointer.
    await page.locator("#design-action-lock").click();
    await page.locator("#design-status", { hasText: `revision ${revision + 1}` }).waitFor();
    const at = await centreOf(page, copy);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x + 30, at.y + 30);
    await page.mouse.up();
    await page.locator("#design-status", { hasText: "This object is locked" }).waitFor();
    await page.locator("#design-action-delete").click();
    await page.locator(".design-hint", { hasText: "Select an object." }).waitFor();
    assert.deepEqual(doc().nodes.s.child_ids, ["f"]);
  } finally {
    await page.close();
    await server.close();
  }
});

// Enabling (from the gallery's Enable Studio, through the plug-ins view's Design Studio card)
// answers and sends the availability event, and Studio's gallery is drawn again once it is
// open: its drawings never meet (no page error), and the pane names Studio once, in its heading.
for (const width of [1280, 400]) {
  test(`enabling Studio draws its gallery once, named once (${width} px)`, async () => {
    const server = await startServer({});
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    // The page's calls still unanswered.
    const pending = new Set();
    page.on("request", (r) => r.url().endsWith("/rpc") && pending.add(r));
    page.on("requestfinished", (r) => pending.delete(r));
    page.on("requestfailed", (r) => pending.delete(r));
    try {
      await page.setViewportSize({ width, height: 800 });
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "studio");
      const studio = page.locator("#pane #studio");
      await studio.locator("#studio-status", { hasText: "Disabled for this project" }).waitFor();
      await studio.locator("#studio-enable").click();
      const card = page.locator("#pane #card-design-studio");
      await card.locator("#card-design-studio-enable").click();
      await card.locator("#card-design-studio-state", { hasText: "Enabled for this project" }).waitFor();
      await card.locator("#card-design-studio-open").click();
      await studio.locator("#studio-status", { hasText: "Enabled for this project" }).waitFor();
      await studio.locator("#studio-new").waitFor();
      // Every call the drawings made was answered.
      while (pending.size > 0) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(errors, []);
      assert.equal(await page.locator("#pane").getByText("Studio", { exact: true }).count(), 1, "Studio is named once");
      assert.equal(await studio.locator("#studio-new").count(), 1);
      assert.equal(await studio.locator("#studio-designs").count(), 1);
      assert.equal(await studio.locator("#studio-enable").count(), 0, "the gallery holds no switch");
      await page.screenshot({ path: join(artifacts, `design-studio-enabled-${width}.png`) });
    } finally {
      await page.close();
      await server.close();
    }
  });
}

// The receipt of an enablement must be this change's: a receipt of the opposite switch, of
// another owner or of another generation is not taken as success, and the change's intent is
// kept for review.
test("a receipt that does not echo the switch, the owner and the generation leaves the change unverified", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  const handle = design.handle.bind(design);
  const cases = [
    ["the opposite switch", (r) => ({ ...r, action: { kind: "set_enabled", enabled: !r.action.enabled } })],
    ["another action", (r) => ({ ...r, action: { kind: "stop", turn_id: "t-1" } })],
    ["another owner", (r) => ({ ...r, project_id: `${r.project_id}-other` })],
    ["another expected generation", (r) => ({ ...r, expected_generation: r.expected_generation + 1 })],
    ["no generation reached", (r) => ({ ...r, generation: undefined })],
  ];
  try {
    for (const [what, wrong] of cases) {
      design.enabled = false;
      design.handle = async (name, p) => {
        const answer = await handle(name, p);
        return name === "reduzuv.design_set_enabled" ? { ...answer, receipt: wrong(answer.receipt) } : answer;
      };
      const page = await narrowPage();
      try {
        await page.goto(server.url);
        await page.locator(".greeting").waitFor();
        await openView(page, "plugins");
        const card = page.locator("#pane #card-design-studio");
        await card.locator("#card-design-studio-enable").click();
        await card.locator("#card-design-studio-state", { hasText: "Design Studio change could not be verified" }).waitFor();
        const kept = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("vok.design.intent:") && k.includes('"enablement"')));
        assert.equal(kept.length, 1, `${what}: the intent is kept`);
        await page.evaluate(() => localStorage.clear());
      } finally {
        await page.close();
      }
    }
  } finally {
    delete design.handle;
    await server.close();
  }
});

// While a move or a resize is saved, the object is shown at its new place and size, not put
// back until the save settles; a save the host refuses puts it back where the design has it.
test("a moved or resized object stays at its new place while its change is saved", fakeOnly, async () => {
  const server = await startServer({});
  const design = server.host.design;
  design.seed("d-1");
  const page = await narrowPage();
  const handle = design.handle.bind(design);
  // Each command waits until the test lets it go, then is answered or refused; `sent` is
  // settled once the next one arrived.
  let release = null;
  let arrived = () => {};
  const sent = () => new Promise((resolve) => (arrived = resolve));
  design.handle = (name, p) => {
    if (name !== "reduzuv.design_command") return handle(name, p);
    return new Promise((resolve, reject) => {
      release = (ok) => (ok ? Promise.resolve(handle(name, p)).then(resolve, reject) : reject(new Error("the store is read-only")));
      arrived();
    });
  };
  const drawn = () => page.evaluate(() => {
    const s = document.querySelector("#design-frame").contentDocument.querySelector('[data-node="f"]').style;
    return [s.left, s.top, s.width, s.height];
  });
  try {
    await openSeeded(page, server);
    // Moved by 30 and 20: while saved it shows there; saved, it stays.
    let at = await centreOf(page, "f");
    let held = sent();
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x + 10, at.y + 10);
    await page.mouse.move(at.x + 30, at.y + 20, { steps: 2 });
    await page.mouse.up();
    await held;
    await page.locator("#design-status", { hasText: "Saving…" }).waitFor();
    assert.deepEqual(await drawn(), ["70px", "60px", "160px", "120px"]);
    release(true);
    await page.locator("#design-status", { hasText: "Saved · revision 1" }).waitFor();
    assert.deepEqual(await drawn(), ["70px", "60px", "160px", "120px"]);
    // Resized from its handle by 20 and 10 with a save that fails: shown at the new size while
    // saved, then put back.
    at = await centreOf(page, "f");
    held = sent();
    await page.mouse.move(at.right - 1, at.bottom - 1);
    await page.mouse.down();
    await page.mouse.move(at.right + 9, at.bottom + 4);
    await page.mouse.move(at.right + 19, at.bottom + 9, { steps: 2 });
    await page.mouse.up();
    await held;
    assert.deepEqual(await drawn(), ["70px", "60px", "180px", "130px"]);
    release(false);
    // The edit waits to be sent again or discarded; the object is drawn as the design has it.
    await page.locator("#design-retry").waitFor();
    assert.deepEqual(await drawn(), ["70px", "60px", "160px", "120px"]);
  } finally {
    delete design.handle;
    await page.close();
    await server.close();
  }
});
