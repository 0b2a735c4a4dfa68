// The update notice in the window: the page's own update (a staged release, or one that was not
// applied) before the program's (a newer build downloading, installing, ready or failed), at
// most one message at a time, with the button its state allows ("Update now", "Try again",
// "Restart now"). As soon as its first frame is drawn the page says which release it runs (the
// root element's data-vok-assets, "embedded" for the built-in files), so an update just applied
// is kept rather than undone; the outcome is told once ("Interface update applied", "The
// previous interface was restored"). Only the window runs updates; elsewhere there is nothing
// to follow. The notice is a strip of the chat's column under its top bar, so it takes room of
// its own and lies over no control; a failure has Close, and stays closed until the words change.

import { h, icon, toast } from "./dom.js";
import type { BridgeTransport } from "./transport.js";
import { ACTION_LABELS, mayAct, OutcomeNotices, updateNotice, type UpdateAction } from "./updates.js";

type Status = { state?: unknown; current?: unknown; version?: unknown; failed?: unknown } | null;

// The notice's look, set with the module (only the window shows it, so the first load of a
// browser tab carries none of it).
const STYLE = `
.page-update { display: flex; align-items: center; gap: 8px; padding: 6px 12px 6px 20px; border-bottom: 1px solid var(--line); background: color-mix(in srgb, var(--accent) 8%, var(--bg)); color: var(--text); font-size: 14px; }
.page-update-words { flex: 1; min-width: 0; overflow-wrap: anywhere; }
.page-update .update-action { margin-left: 6px; padding: 3px 10px; border: 0; border-radius: 7px; background: var(--accent); color: #fff; font: inherit; font-weight: 600; }
.page-update .update-action:focus-visible { outline: 2px solid var(--text); outline-offset: 2px; }
.page-update-close { flex: none; }
`;

export function followPageUpdate(bridge: BridgeTransport): void {
  if (!document.getElementById("page-update-style")) document.head.append(h("style", { id: "page-update-style" }, STYLE));
  const notices = new OutcomeNotices();
  let offer: HTMLElement | null = null;
  let shown = "";
  // The words of the notice the person closed.
  let closed = "";
  let page: Status = null;
  let native: Status = null;

  const tell = (status: Status) => {
    const notice = notices.take(status);
    if (notice) toast(notice);
  };
  const failed = (e: unknown) => toast(`The update was not applied: ${e instanceof Error ? e.message : String(e)}`, "error");
  // The action of the notice shown, on the update it came from, while its state allows it.
  const act = async (action: UpdateAction, fromPage: boolean) => {
    if (!mayAct(action, fromPage ? page : native)) return;
    try {
      if (action === "apply") tell((await bridge.invoke("vok_page_update_apply", {})) as Status);
      else if (action === "restart") await bridge.invoke("vok_update_restart", {});
      else await bridge.invoke(fromPage ? "vok_page_update_check" : "vok_update_check", {});
    } catch (e) {
      failed(e);
    }
  };
  // One notice at a time, replaced when its words change and gone once there is none.
  const draw = () => {
    const notice = updateNotice(page, native);
    let key = notice ? JSON.stringify(notice) : "";
    if (key !== closed) closed = "";
    if (key === closed) key = "";
    if (key === shown) return;
    shown = key;
    offer?.remove();
    offer = null;
    if (!notice || key === "") return;
    const fromPage = updateNotice(page, null) !== null;
    const parts: (HTMLElement | string)[] = [h("strong", {}, notice.title), " ", notice.detail];
    if (notice.action) {
      const action = notice.action;
      const button = h("button", { type: "button", class: `update-action${action === "apply" ? " page-update-apply" : ""}`, "data-action": action }, ACTION_LABELS[action]);
      button.addEventListener("click", () => void act(action, fromPage));
      parts.push(" ", button);
    }
    const words = h("div", { class: "page-update-words" }, ...parts);
    offer = h("div", { class: "page-update", role: "status", "aria-live": "polite" }, words);
    if (notice.closable) {
      const close = h("button", { type: "button", class: "icon-button page-update-close", "aria-label": "Close", title: "Close" }, icon("close"));
      close.addEventListener("click", () => {
        closed = key;
        draw();
      });
      offer.appendChild(close);
    }
    // Under the top bar and the connection's line, in the chat's column; a page without them
    // (none here) gets it at its top.
    const after = document.getElementById("connection") ?? document.getElementById("topbar");
    if (after) after.after(offer);
    else document.body.prepend(offer);
  };

  requestAnimationFrame(() => {
    const revision = document.documentElement.dataset.vokAssets ?? "embedded";
    bridge
      .invoke("vok_page_update_ready", { revision })
      .then((status) => tell(status as Status))
      .catch(() => undefined);
    bridge
      .followPageUpdates((status) => {
        page = status as Status;
        tell(page);
        draw();
      })
      .catch(() => undefined);
    bridge
      .followUpdates((status) => {
        native = status as Status;
        draw();
      })
      .catch(() => undefined);
  });
}
