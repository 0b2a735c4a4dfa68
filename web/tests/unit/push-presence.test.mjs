import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { PushPresence, HERE_EVERY_MS } = await load("js/push-presence.js");

// A page and a browser the test drives: the calls the page makes, its visibility, its timer.
function page({ subscription = true, answers = {} } = {}) {
  const calls = [];
  const handlers = { visibility: [], leave: [] };
  const ticks = [];
  let shown = true;
  let unsubscribed = 0;
  const sub = subscription
    ? { endpoint: "https://fcm.googleapis.com/fcm/send/abc", toJSON: () => ({ endpoint: "e", keys: {} }), unsubscribe: async () => ++unsubscribed > 0 }
    : null;
  const host = {
    rpc: async (method, params) => {
      calls.push([method, params]);
      const answer = answers[method];
      if (answer instanceof Error) throw answer;
      return answer ?? {};
    },
    subscription: async () => sub,
    visible: () => shown,
    onVisibility: (f) => handlers.visibility.push(f),
    onLeave: (f) => handlers.leave.push(f),
    every: (ms, f) => ticks.push([ms, f]),
  };
  return {
    presence: new PushPresence(host),
    calls,
    here: () => calls.filter(([m]) => m === "push_here").map(([, p]) => p.visible),
    show(v) {
      shown = v;
      for (const f of handlers.visibility) f();
    },
    leave: () => handlers.leave.forEach((f) => f()),
    tick: () => ticks.forEach(([, f]) => f()),
    ticks,
    unsubscribed: () => unsubscribed,
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

test("a load renews the subscription and tells the computer the page is in view", async () => {
  const p = page({ answers: { push_add: { ok: true, removed: false } } });
  assert.equal(await p.presence.renew("Pixel"), true);
  await settle();
  assert.deepEqual(p.calls[0], ["push_add", { subscription: { endpoint: "e", keys: {} }, name: "Pixel", renew: true }]);
  assert.deepEqual(p.calls[1], ["push_here", { endpoint: "https://fcm.googleapis.com/fcm/send/abc", visible: true }]);
  assert.deepEqual(p.ticks.map(([ms]) => ms), [HERE_EVERY_MS]);
  assert.equal(HERE_EVERY_MS, 20_000);
});

test("while on, the page reports every change of its visibility, every 20 seconds in view, and leaving", async () => {
  const p = page({ answers: { push_add: { ok: true, removed: false } } });
  await p.presence.renew("Pixel");
  p.show(false);
  p.tick(); // hidden: no report of the timer
  p.show(true);
  p.tick();
  p.leave();
  await settle();
  assert.deepEqual(p.here(), [true, false, true, true, false]);
  p.presence.stop();
  p.show(true);
  p.tick();
  await settle();
  assert.equal(p.here().length, 5, "no report once the subscription is gone");
});

test("a device the person removed is dropped from the browser, and reports nothing", async () => {
  const p = page({ answers: { push_add: { ok: true, removed: true } } });
  assert.equal(await p.presence.renew("Pixel"), false);
  p.show(true);
  p.tick();
  await settle();
  assert.equal(p.unsubscribed(), 1);
  assert.deepEqual(p.here(), []);
});

test("without a subscription, or when the computer does not take it, nothing is said", async () => {
  const none = page({ subscription: false });
  assert.equal(await none.presence.renew("Pixel"), false);
  assert.deepEqual(none.calls, []);
  const refused = page({ answers: { push_add: new Error("this browser's push service is not one VOK sends to") } });
  assert.equal(await refused.presence.renew("Pixel"), false);
  refused.tick();
  await settle();
  assert.deepEqual(refused.here(), []);
  assert.equal(refused.unsubscribed(), 0);
});

test("turned on in this visit, the subscription is watched once however often", async () => {
  const p = page();
  p.presence.watch("https://fcm.googleapis.com/fcm/send/abc");
  p.presence.watch("https://fcm.googleapis.com/fcm/send/abc");
  p.show(false);
  await settle();
  assert.deepEqual(p.here(), [true, true, false]);
  assert.equal(p.ticks.length, 1);
});

test("reports reach the computer one after another, in the order the page made them", async () => {
  const order = [];
  let made = 0;
  let release;
  const first = new Promise((r) => (release = r));
  const handlers = [];
  let shown = true;
  const presence = new PushPresence({
    rpc: async (method, params) => {
      if (made++ === 0) await first; // the first report is slow to arrive
      order.push(params.visible);
      return {};
    },
    subscription: async () => null,
    visible: () => shown,
    onVisibility: (f) => handlers.push(f),
    onLeave: () => {},
    every: () => {},
  });
  presence.watch("https://fcm.googleapis.com/fcm/send/abc");
  shown = false;
  handlers.forEach((f) => f());
  await settle();
  assert.deepEqual(order, [], "the hidden report waits for the first");
  release();
  await settle();
  await settle();
  assert.deepEqual(order, [true, false]);
});

test("turned off, the computer forgets the device before the browser drops its subscription", async () => {
  const p = page({ answers: { push_add: { ok: true, removed: false } } });
  await p.presence.renew("Pixel");
  await p.presence.turnOff();
  assert.deepEqual(p.calls.at(-1), ["push_remove", { endpoint: "https://fcm.googleapis.com/fcm/send/abc" }]);
  assert.equal(p.unsubscribed(), 1);
  p.show(true);
  p.tick();
  await settle();
  assert.deepEqual(p.here(), [true], "nothing more is reported");

  const refused = page({ answers: { push_remove: new Error("that device is not yours") } });
  await assert.rejects(refused.presence.turnOff(), /that device is not yours/);
  assert.equal(refused.unsubscribed(), 0, "the browser keeps its subscription when the computer did not forget it");
});
