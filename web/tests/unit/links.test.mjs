import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { opensOutside } = await load("js/links.js");

test("a link opens only with one of the schemes the window's bridge opens too", () => {
  const cases = [
    ["https://example.com/a?b=1", true],
    ["HTTP://example.com", true],
    ["http:relative", true],
    ["mailto:someone@example.com", false],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["data:text/html,x", false],
    ["vok://app/x", false],
    ["//example.com", false],
    ["example.com", false],
    [" https://example.com", false],
    ["", false],
  ];
  for (const [href, opens] of cases) assert.equal(opensOutside(href), opens, href);
});
