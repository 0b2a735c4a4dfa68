// A view that draws itself anew while the person types keeps the keyboard's place: the text
// field being typed in is focused again in the new drawing with what was typed and its caret
// (unless the drawing gave the field another value), a field of another name or item is not
// taken for it, and a button keeps the focus as before. Driven through the page's own
// `redrawKeepingFocus` on a root of the test's making, as every view uses it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "./server.mjs";
import { launch } from "./browser.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test("a redrawn view keeps a typed text field's focus, text and caret", async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    // A root drawn by `window.draw(kind)`: each drawing makes new elements; `model` holds what
    // a view that keeps its fields' text would keep.
    await page.evaluate(async () => {
      const { h, redrawKeepingFocus } = await import("/js/dom.js");
      const root = h("div", { id: "redrawn" });
      document.body.append(root);
      const model = { kept: "" };
      const drawings = {
        // Fields the view keeps nothing of.
        plain: () => [h("div", { "data-id": "one" }, h("input", { type: "text", class: "field", name: "a" }), h("input", { type: "text", class: "field", name: "b" }), h("textarea", { class: "notes" }), h("button", { type: "button", class: "act" }, "Act"))],
        // The view keeps the field's text as it is typed and draws it again.
        kept: () => [h("input", { type: "text", class: "field", name: "a", value: model.kept, oninput: (e) => (model.kept = e.target.value) })],
        // The view sets the field to a text of its own.
        reset: () => [h("input", { type: "text", class: "field", name: "a", value: "reset" })],
        // The field moved to another item.
        moved: () => [h("div", { "data-id": "two" }, h("input", { type: "text", class: "field", name: "a" }))],
      };
      window.redraw = (kind) => redrawKeepingFocus(root, () => root.replaceChildren(...drawings[kind]()));
      window.redraw("plain");
    });
    const focused = () => page.evaluate(() => {
      const a = document.activeElement;
      return a && a.closest("#redrawn") ? [a.tagName.toLowerCase(), a.getAttribute("name") ?? a.className, a.value ?? null, a.selectionStart ?? null] : null;
    });
    const typeInto = async (selector, text, left = 0) => {
      await page.locator(`#redrawn ${selector}`).focus();
      await page.keyboard.type(text);
      for (let i = 0; i < left; i++) await page.keyboard.press("ArrowLeft");
    };

    // Typed, the caret moved back: the new field has the text and the caret; typing goes on there.
    await typeInto('input[name="b"]', "helo", 1);
    await page.evaluate(() => window.redraw("plain"));
    assert.deepEqual(await focused(), ["input", "b", "helo", 3]);
    await page.keyboard.type("l");
    assert.equal(await page.locator('#redrawn input[name="b"]').inputValue(), "hello");
    assert.equal(await page.locator('#redrawn input[name="a"]').inputValue(), "", "the other field of the same kind is left as drawn");

    // A text area keeps its lines.
    await typeInto("textarea", "one\ntwo", 2);
    await page.evaluate(() => window.redraw("plain"));
    assert.deepEqual(await focused(), ["textarea", "notes", "one\ntwo", 5]);

    // A button keeps the focus as before.
    await page.locator("#redrawn .act").focus();
    await page.evaluate(() => window.redraw("plain"));
    assert.deepEqual((await focused())?.slice(0, 2), ["button", "act"]);

    // A view that keeps the text draws it itself: only the caret is put back.
    await page.evaluate(() => window.redraw("kept"));
    await typeInto('input[name="a"]', "abc", 2);
    await page.evaluate(() => window.redraw("kept"));
    assert.deepEqual(await focused(), ["input", "a", "abc", 1]);

    // A view that gives the field another text keeps it, with the focus.
    await page.evaluate(() => window.redraw("kept"));
    await page.evaluate(() => window.redraw("reset"));
    assert.deepEqual((await focused())?.slice(0, 3), ["input", "a", "reset"]);

    // A field of another item is another field: the focus goes nowhere.
    await page.evaluate(() => window.redraw("plain"));
    await typeInto('input[name="a"]', "x");
    await page.evaluate(() => window.redraw("moved"));
    assert.equal(await focused(), null);
    assert.equal(await page.locator('#redrawn input[name="a"]').inputValue(), "");
  } finally {
    await page.close();
    await server.close();
  }
});
