import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const U = await load("js/updates.js");

test("each update state has its words, the page's update before the program's", () => {
  const cases = [
    [{ state: "ready", current: "r1", version: "r2" }, null, { title: "Update ready", detail: "Apply it without closing VOK.", action: "apply" }],
    [{ state: "failed", current: "r1", kind: "download" }, null, { title: "The update was not applied", detail: "VOK kept the version that was already working.", action: "check", closable: true }],
    [{ state: "rolled_back", current: "r1", failed: "r2" }, null, { title: "The update was not applied", detail: "VOK kept the version that was already working.", action: "check", closable: true }],
    [null, { state: "downloading", current: "1.0", version: "1.1", downloaded: 0, total: null }, { title: "Updating to VOK 1.1", detail: "Downloading in the background.", action: null }],
    [null, { state: "installing", current: "1.0", version: "1.1" }, { title: "Updating to VOK 1.1", detail: "Preparing it for your next launch.", action: null }],
    [{ state: "current", current: "r1" }, { state: "ready", current: "1.0", version: "1.1" }, { title: "VOK 1.1 is ready", detail: "Restart VOK to finish the update.", action: "restart" }],
    // A failure of the program's update says what to do on this computer, by its kind.
    [
      null,
      { state: "failed", current: "1.0", kind: "install" },
      {
        title: "VOK could not update",
        detail: "VOK cannot replace its program in the folder it runs from. Move it to a folder you can write to, reopen it, then try again.",
        action: "check",
        closable: true,
      },
    ],
    [null, { state: "failed", current: "1.0", kind: "check" }, { title: "VOK could not update", detail: "Check that this computer is online, then try again.", action: "check", closable: true }],
    [null, { state: "failed", current: "1.0", kind: "download" }, { title: "VOK could not update", detail: "Check that this computer is online, then try again.", action: "check", closable: true }],
    [
      null,
      { state: "failed", current: "1.0", kind: "verification" },
      { title: "VOK could not update", detail: "The download was not VOK's signed release, so nothing was changed. Try again later.", action: "check", closable: true },
    ],
    // The page's message wins over the program's.
    [{ state: "ready", current: "r1", version: "r2" }, { state: "ready", current: "1.0", version: "1.1" }, { title: "Update ready", detail: "Apply it without closing VOK.", action: "apply" }],
  ];
  for (const [page, native, notice] of cases) assert.deepEqual(U.updateNotice(page, native), notice, JSON.stringify([page, native]));
  // A version the status does not name reads as the running one.
  assert.equal(U.updateNotice(null, { state: "downloading", current: "1.0" }).title, "Updating to VOK 1.0");
  for (const quiet of [null, { state: "idle", current: "" }, { state: "checking", current: "1.0" }, { state: "current", current: "1.0" }, { state: "applied", current: "r2" }, { state: 7 }]) {
    assert.equal(U.updateNotice(quiet, quiet), null, JSON.stringify(quiet));
  }
});

test("a check waits while one runs; apply and restart only when ready", () => {
  for (const state of ["checking", "downloading", "installing", "applying"]) assert.equal(U.mayAct("check", { state }), false, state);
  for (const state of ["idle", "current", "failed", "ready", "rolled_back"]) assert.equal(U.mayAct("check", { state }), true, state);
  assert.equal(U.mayAct("apply", { state: "ready" }), true);
  assert.equal(U.mayAct("restart", { state: "ready" }), true);
  for (const state of ["downloading", "applying", "failed"]) {
    assert.equal(U.mayAct("apply", { state }), false, state);
    assert.equal(U.mayAct("restart", { state }), false, state);
  }
  assert.equal(U.mayAct("apply", null), false);
});

test("the page's own update outcome is told once per outcome, and nothing else is told", () => {
  assert.equal(U.outcomeNotice({ state: "applied", current: "r2" }), "Interface update applied");
  assert.equal(U.outcomeNotice({ state: "rolled_back", current: "r1", failed: "r2" }), "The previous interface was restored");
  for (const quiet of [null, undefined, { state: "applying", current: "r1", version: "r2" }, { state: "ready", current: "r1", version: "r2" }, { state: "failed", current: "r1", kind: "verification" }]) {
    assert.equal(U.outcomeNotice(quiet), null, JSON.stringify(quiet));
  }
  const notices = new U.OutcomeNotices();
  const cases = [
    [{ state: "applying", current: "embedded", version: "r2" }, null],
    [{ state: "applied", current: "r2" }, "Interface update applied"],
    // The same outcome again (the confirmation's answer and its event both carry it).
    [{ state: "applied", current: "r2" }, null],
    [{ state: "rolled_back", current: "r2", failed: "r3" }, "The previous interface was restored"],
    [{ state: "rolled_back", current: "r2", failed: "r3" }, null],
    // Another release's outcome is a new one.
    [{ state: "applied", current: "r4" }, "Interface update applied"],
    [{ state: "rolled_back", current: "r4", failed: "r5" }, "The previous interface was restored"],
  ];
  for (const [status, told] of cases) assert.equal(notices.take(status), told, JSON.stringify(status));
});
