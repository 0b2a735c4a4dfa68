// The chat's browser view in the page, against the real program (`--serve`, vok-desktop) and
// its browser: a loopback page opens from the address bar, its picture shows, and a click on
// the picture and keys typed into it reach the page, whose title the view then shows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";

// The browser view drives the program's own browser: the fake has none.
const real = { skip: usesFake ? "the browser view belongs to the program" : false };

// A page whose title tells what happened: a click on the large button, then what was typed
// into the field below it.
const PAGE = `<!doctype html><title>Before</title>
<style>body{margin:0}button{display:block;width:100%;height:200px;font-size:40px}input{display:block;width:100%;height:200px;font-size:40px}</style>
<button onclick="document.title='Clicked'">Press</button>
<input id="f" oninput="document.title='typed:'+this.value">`;

let browser;
let site;
before(async () => {
  browser = await launch();
  site = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end(PAGE);
  });
  await new Promise((done) => site.listen(0, "127.0.0.1", done));
});
after(async () => {
  await browser?.close();
  await new Promise((done) => site?.close(done));
});

// Clicks the picture at a fraction of its size.
async function clickAt(page, fx, fy) {
  const box = await page.locator("#browser-picture").boundingBox();
  await page.mouse.click(box.x + box.width * fx, box.y + box.height * fy);
}

test("a page opens in the chat's browser view and takes the person's clicks and keys", real, async () => {
  const server = await startServer();
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "browser");
    await page.locator("#browser-address").fill(`http://127.0.0.1:${site.address().port}/`);
    await page.locator("#browser-address").press("Enter");
    const status = page.locator("#browser-status");
    // Waits for the view's status to say `text`, telling what it said instead.
    const says = async (text) => {
      try {
        await status.filter({ hasText: text }).waitFor({ timeout: 30_000 });
      } catch {
        assert.fail(`the view says "${await status.innerText()}", not "${text}"`);
      }
    };
    await says("Before");
    assert.match(await page.locator("#browser-picture").getAttribute("src"), /^data:image\/jpeg;base64,/);

    // The button fills the top of the page: a click near the picture's top reaches it.
    await clickAt(page, 0.5, 0.05);
    await says("Clicked");
    await page.screenshot({ path: join(artifacts, "browser-view.png") });

    // The field lies below it: a click there, then keys typed into the picture.
    const box = await page.locator("#browser-picture").boundingBox();
    const taken = await page.evaluate(() => document.querySelector("#browser-picture").naturalHeight);
    // 250 page pixels down (the field begins at 200), in the picture's scale.
    await page.mouse.click(box.x + 40, box.y + (250 / taken) * box.height);
    await page.keyboard.type("hi");
    await says("typed:hi");
  } finally {
    await page.close();
    await server.close();
  }
});
