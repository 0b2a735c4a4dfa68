// The update notice in the window: the page's own update (a staged release, or one that was not
// applied) before the program's (a newer build downloading, installing, ready or failed), at
// most one message at a time, with the button its state allows ("Update now", "Try again",
// "Restart now"). As soon as its first frame is drawn the page says which release it runs (the
// root element's data-vok-assets, "embedded" for the built-in files), so an update just applied
// is kept rather than undone; the outcome is told once ("Interface update applied", "The
// previous interface was restored"). Only the window runs updates; elsewhere there is nothing
// to follow.

import { h, toast } from "./dom.js";
import type { BridgeTransport } from "./transport.js";
import { ACTION_LABELS, mayAct, OutcomeNotices, updateNotice, type UpdateAction } from "./updates.js";

type Status = { state?: unknown; current?: unknown; version?: unknown; failed?: unknown } | null;

export function followPageUpdate(bridge: BridgeTransport): void {
  const notices = new OutcomeNotices();
  let offer: HTMLElement | null = null;
  let shown = "";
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
    const key = notice ? JSON.stringify(notice) : "";
    if (key === shown) return;
    shown = key;
    offer?.remove();
    offer = null;
    if (!notice) return;
    const fromPage = updateNotice(page, null) !== null;
    let host = document.getElementById("toasts");
    if (!host) {
      host = h("div", { id: "toasts", role: "status", "aria-live": "polite" });
      document.body.appendChild(host);
    }
    const parts: (HTMLElement | string)[] = [h("strong", {}, notice.title), " ", notice.detail];
    if (notice.action) {
      const action = notice.action;
      const button = h("button", { type: "button", class: `update-action${action === "apply" ? " page-update-apply" : ""}`, "data-action": action }, ACTION_LABELS[action]);
      button.addEventListener("click", () => void act(action, fromPage));
      parts.push(" ", button);
    }
    offer = h("div", { class: "toast page-update" }, ...parts);
    host.appendChild(offer);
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
