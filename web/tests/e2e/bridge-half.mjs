// The window shell's half of the desktop bridge, for the page's browser tests: written exactly
// to the contract of web/README.md (handler "vok" with replies, JSON text in and out, failures
// as rejections with the text, the feed delivered through window.__vokChannel(channel,
// message)) and forwarding host methods to the runtime. `nativeHalf` runs in the page before
// its scripts (page.addInitScript(nativeHalf, token)).
//
// The Browser panel's web view is played as the shell plays it: `window.__browser` holds the
// view (null until an address is shown; its rectangle, whether it is shown, its address),
// every browser command with its arguments (`calls`), whether the window is in front
// (`front`), the addresses where nothing answers (`unreachable`); a shown address is told to
// the page's channel as two loads, started and finished. The folder chooser answers
// `window.__folder` and keeps each title it was shown with in `window.__folderPicks`. A chat
// sent to a window of its own is kept, with its arguments, in `window.__detached`; arguments
// of the wrong type are refused as the shell refuses them.
export function nativeHalf(token) {
  const log = [];
  window.__bridgeLog = log;
  const headers = { "content-type": "application/json", "x-vok-token": token };
  async function forward(channel) {
    const response = await fetch("/events", { headers: { "x-vok-token": token } });
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    let ready;
    const subscribed = new Promise((resolve) => (ready = resolve));
    (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffer += decoder.decode(value, { stream: true });
        let at;
        while ((at = buffer.indexOf("\n\n")) >= 0) {
          const frame = buffer.slice(0, at);
          buffer = buffer.slice(at + 2);
          if (frame.startsWith(": ready")) ready();
          if (frame.startsWith("data: ")) {
            // What call_async_javascript_function runs, with the event's JSON text.
            const delivered = window.__vokChannel(channel, frame.slice(6));
            if (delivered !== true) return;
          }
        }
      }
    })();
    return subscribed;
  }

  const browser = { view: null, calls: [], front: true, unreachable: [], channel: null };
  window.__browser = browser;
  const told = (url, loading) => {
    if (browser.channel !== null) window.__vokChannel(browser.channel, JSON.stringify({ url, loading }));
  };
  const allowed = (url) => {
    try {
      const parsed = new URL(url);
      return !["http:", "https:", "about:", "data:"].includes(parsed.protocol) ? null : parsed.href;
    } catch {
      return null;
    }
  };
  function browserCommand(cmd, args) {
    browser.calls.push({ cmd, ...args });
    if (cmd === "vok_browser_events") {
      browser.channel = args.events;
      return null;
    }
    if (cmd === "vok_browser_reach") return { reached: !browser.unreachable.includes(args.url) };
    if (cmd === "vok_browser") {
      if (!["hide", "back", "forward", "reload", "close"].includes(args.action)) throw new Error(`unknown Browser action ${args.action}`);
      if (!browser.view) return null;
      if (args.action === "hide") browser.view.shown = false;
      if (args.action === "close") browser.view = null;
      return null;
    }
    // vok_browser_show
    let url = null;
    if (args.url !== null) {
      url = allowed(args.url);
      if (url === null) throw new Error("the Browser does not open that address");
    }
    const rect = { x: Math.max(0, args.x), y: Math.max(0, args.y), width: Math.max(1, args.width), height: Math.max(1, args.height) };
    if (!browser.view) {
      if (url === null || !browser.front) return { shown: false };
      browser.view = { url: "about:blank" };
    }
    Object.assign(browser.view, rect, { shown: true });
    if (url !== null) {
      browser.view.url = url;
      setTimeout(() => told(url, true), 0);
      setTimeout(() => told(url, false), 20);
    }
    return { shown: true };
  }

  // The updates of the window: none until a test gives one (`window.__updateStatus(kind,
  // status)`, kind "page" or "native"), as in a window that runs no updates; a status given is
  // told to the channel the page follows that update with. Every command is kept in `calls`.
  const updates = { page: null, native: null, channels: {}, calls: [] };
  window.__updates = updates;
  const tellUpdate = (kind) => {
    if (updates.channels[kind] !== undefined && updates[kind] !== null) window.__vokChannel(updates.channels[kind], JSON.stringify(updates[kind]));
  };
  window.__updateStatus = (kind, status) => {
    updates[kind] = status;
    tellUpdate(kind);
  };
  function updateCommand(cmd, args) {
    updates.calls.push(cmd);
    const kind = cmd.startsWith("vok_page_update_") ? "page" : "native";
    if (cmd.endsWith("_events")) {
      updates.channels[kind] = args.channel;
      setTimeout(() => tellUpdate(kind), 0);
      return null;
    }
    if (cmd.endsWith("_status")) return updates[kind];
    return null;
  }

  window.webkit = {
    messageHandlers: {
      vok: {
        async postMessage(text) {
          if (typeof text !== "string") throw new Error("the bridge takes JSON text");
          const { cmd, args } = JSON.parse(text);
          log.push(cmd);
          if (cmd === "vok_call") {
            const response = await fetch("/rpc", { method: "POST", headers, body: JSON.stringify({ method: args.method, params: args.params }) });
            const answer = await response.json();
            if (!answer.ok) throw new Error(answer.error);
            return JSON.stringify(answer.result ?? null);
          }
          if (cmd === "vok_subscribe") {
            if (!Number.isInteger(args.channel)) throw new Error("vok_subscribe needs a channel");
            await forward(args.channel);
            return "null";
          }
          if (cmd === "vok_open_link") {
            window.__opened = args.url;
            return "null";
          }
          if (cmd.startsWith("vok_browser")) return JSON.stringify(browserCommand(cmd, args));
          if (cmd.startsWith("vok_page_update_") || cmd.startsWith("vok_update_")) return JSON.stringify(updateCommand(cmd, args));
          // The folder chooser answers the folder a test put in `__folder` (null: cancelled).
          if (cmd === "vok_pick_folder") {
            (window.__folderPicks ??= []).push(args.title ?? null);
            return JSON.stringify(window.__folder ?? null);
          }
          if (cmd === "vok_detach_chat") {
            if (typeof args.session !== "string") throw new Error("invalid args `session` for command `vok_detach_chat`: expected a text");
            for (const key of ["x", "y"]) {
              if (typeof args[key] !== "number") throw new Error(`invalid args \`${key}\` for command \`vok_detach_chat\`: expected a number`);
            }
            (window.__detached ??= []).push(args);
            return JSON.stringify({ window: `chat-${args.session}`, created: true });
          }
          throw new Error(`unknown command ${cmd}`);
        },
      },
    },
  };
}
