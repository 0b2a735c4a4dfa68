import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { readTabs, tabsKey } = await load("js/chat-tabs.js");

test("a window's kept tabs are read from its own key, each chat once, at most 24", () => {
  assert.equal(tabsKey("main"), "vok.tabs.main");
  assert.equal(tabsKey("chat-abc"), "vok.tabs.chat-abc");
  assert.deepEqual(readTabs(null), []);
  assert.deepEqual(readTabs("not json"), []);
  assert.deepEqual(readTabs('{"id":"a"}'), []);
  assert.deepEqual(
    readTabs(JSON.stringify([{ id: "a", title: "Garden" }, { id: "a", title: "again" }, { id: 7 }, null, { id: "" }, { id: "b", title: 3 }])),
    [
      { id: "a", title: "Garden" },
      { id: "b", title: "" },
    ]
  );
  const many = Array.from({ length: 30 }, (_, i) => ({ id: `s${i}`, title: "" }));
  const kept = readTabs(JSON.stringify(many));
  assert.equal(kept.length, 24);
  assert.equal(kept[0].id, "s6"); // the newest are kept
});
