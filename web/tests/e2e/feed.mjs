// The runtime's two roads read from Node, as the page reads them: the event stream after its
// ": ready" comment, and host methods through POST /rpc with the token header.
import assert from "node:assert/strict";
import { startServer, usesFake } from "./server.mjs";

// The runtime's event stream, read like the page reads it: `next(pred)` gives the next event
// that `pred` accepts, after the ": ready" comment.
export async function openFeed(server) {
  const abort = new AbortController();
  const response = await fetch(`${server.base}/events`, {
    headers: { "x-vok-token": server.token },
    signal: abort.signal,
  });
  assert.equal(response.status, 200);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const events = [];
  let buffer = "";
  let ready = false;
  const waiters = [];
  const pump = (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let at;
        while ((at = buffer.indexOf("\n\n")) >= 0) {
          const frame = buffer.slice(0, at);
          buffer = buffer.slice(at + 2);
          if (frame.startsWith(": ready")) ready = true;
          for (const line of frame.split("\n")) if (line.startsWith("data: ")) events.push(JSON.parse(line.slice(6)));
        }
        for (const w of [...waiters]) w();
      }
    } catch {
      // aborted
    }
  })();
  const until = (check, what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${what} within 20 s (events: ${JSON.stringify(events.map((e) => e.kind))})`)), 20000);
      const w = () => {
        const value = check();
        if (value !== undefined) {
          clearTimeout(timer);
          waiters.splice(waiters.indexOf(w), 1);
          resolve(value);
        }
      };
      waiters.push(w);
      w();
    });
  await until(() => (ready ? true : undefined), ": ready");
  let read = 0;
  return {
    events,
    async next(pred, what) {
      return until(() => {
        while (read < events.length) {
          const e = events[read++];
          if (pred(e)) return e;
        }
        return undefined;
      }, what);
    },
    async close() {
      abort.abort();
      await pump;
    },
  };
}

export async function rpc(server, method, params = {}) {
  const response = await fetch(`${server.base}/rpc`, {
    method: "POST",
    headers: { "content-type": "application/json", "x-vok-token": server.token },
    body: JSON.stringify({ method, params }),
  });
  assert.equal(response.status, 200);
  return response.json();
}

// Runs one turn to its end: sends `text` and waits for its "turn_finished" on `feed`.
export async function runTurn(server, feed, text) {
  const sent = await rpc(server, "send", { text });
  assert.equal(sent.ok, true, JSON.stringify(sent));
  return feed.next((e) => e.kind === "turn_finished", "turn_finished");
}

// A runtime holding a conversation of `turns` turns, each answered with `answer(i)`, and that
// conversation's id: the fake makes the turns itself, the real program is sent them one by
// one, with a model that answers each at once, and then with `later`, in order, the messages
// the test sends itself.
export async function startWithLongConversation(turns, answer, later = []) {
  if (usesFake) {
    const server = await startServer({ seedTurns: turns });
    return { server, long: server.host.current };
  }
  // The answers of the turns the test sends itself come after those of the conversation.
  const steps = [...Array.from({ length: turns }, (_, i) => ({ content: answer(i) })), ...later.map((content) => ({ content }))];
  const server = await startServer({ script: steps, textDelay: 0 });
  const feed = await openFeed(server);
  try {
    let long = null;
    for (let i = 0; i < turns; i++) long = (await runTurn(server, feed, `Question number ${i + 1}`)).session;
    return { server, long };
  } finally {
    await feed.close();
  }
}

// Opens the runtime's page in `page` on a new chat, so that opening `long` from the sidebar is
// what follows, and gives that conversation's row once it is shown.
export async function pageBesideLongConversation(page, server, long) {
  await page.goto(server.url);
  await page.locator(".session-open").first().waitFor();
  await page.locator("#new-chat").click();
  await page.locator(".greeting").waitFor();
  const row = page.locator(`.session-open[data-id="${long}"]`);
  await row.waitFor();
  return row;
}
