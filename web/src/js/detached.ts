// The page of a chat in a window of its own (the address names it: "detached" is the chat,
// "window" the window): that one chat alone, read and driven through the chat family, kept
// current from the feed, its tools' calls drawn as the main window's chat draws them (a made
// design's card opens nothing here: Studio is the main window's). The window's own
// conversation, its chats list and its side pane are the main window's.
import { h, byId, clear } from "./dom.js";
import type { FeedEvent } from "./conversation.js";
import type { Transport } from "./transport.js";
import { ChatPanel } from "./chat-panel.js";
import { registerToolCards } from "./chat-view.js";

type Listener = (event: FeedEvent) => void;

export async function startDetached(transport: Transport, session: string): Promise<void> {
  document.body.classList.add("detached");
  const listeners = new Map<string, Set<Listener>>();
  const emit = (name: string, event: FeedEvent): void => {
    for (const listener of listeners.get(name) ?? []) listener(event);
  };
  const title = h("h1", { class: "detached-title" });
  const panel = new ChatPanel({
    call: (method, params) => transport.call(method, params ?? {}),
    on: (name, listener) => {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(listener);
      return () => set.delete(listener);
    },
    link: (url) => transport.openLink(url),
    titled: (text) => {
      title.textContent = text;
      document.title = text;
    },
  });
  // A proposal is reviewed here as in the main window, against this chat's location.
  registerToolCards({
    call: (method, params) => transport.call(method, params ?? {}),
    get summary() {
      return panel.shownSummary;
    },
  });
  const app = byId("app");
  clear(app);
  app.append(h("div", { class: "detached-chat" }, h("header", { class: "detached-head" }, title), panel.element));
  await transport.subscribe({
    event: (message) => {
      if (typeof message.kind === "string") emit(`vok:${message.kind}`, message);
    },
    reopened: () => emit("vok:resync", { kind: "resync" }),
    state: () => undefined,
  });
  await panel.open(session);
  panel.focus();
}
