// The page's own update in the window: as soon as its first frame is drawn the page says which
// release it runs (the root element's data-vok-assets, "embedded" for the built-in files), so
// an update just applied is kept rather than undone; the outcome is told once ("Interface
// update applied", "The previous interface was restored"), and a staged release is offered with
// its Apply button. Only the window runs page updates; elsewhere there is nothing to follow.

import { h, toast } from "./dom.js";
import type { BridgeTransport } from "./transport.js";
import { mayAct, OutcomeNotices, updateNotice } from "./updates.js";

type Status = { state?: unknown; current?: unknown; version?: unknown; failed?: unknown } | null;

export function followPageUpdate(bridge: BridgeTransport): void {
  const notices = new OutcomeNotices();
  let offer: HTMLElement | null = null;
  let last: Status = null;

  const tell = (status: Status) => {
    const notice = notices.take(status);
    if (notice) toast(notice);
  };
  const apply = async () => {
    if (!mayAct("apply", last)) return;
    try {
      tell((await bridge.invoke("vok_page_update_apply", {})) as Status);
    } catch (e) {
      toast(`The update was not applied: ${e instanceof Error ? e.message : String(e)}`, "error");
    }
  };
  // A staged release: one offer at a time, gone once the state moves on.
  const show = (status: Status) => {
    last = status;
    tell(status);
    const notice = status?.state === "ready" ? updateNotice(status, null) : null;
    if (!notice) {
      offer?.remove();
      offer = null;
      return;
    }
    if (offer) return;
    let host = document.getElementById("toasts");
    if (!host) {
      host = h("div", { id: "toasts", role: "status", "aria-live": "polite" });
      document.body.appendChild(host);
    }
    const button = h("button", { type: "button", class: "page-update-apply" }, "Apply");
    button.addEventListener("click", () => void apply());
    offer = h("div", { class: "toast page-update" }, h("strong", {}, notice.title), " ", notice.detail, " ", button);
    host.appendChild(offer);
  };

  requestAnimationFrame(() => {
    const revision = document.documentElement.dataset.vokAssets ?? "embedded";
    bridge
      .invoke("vok_page_update_ready", { revision })
      .then((status) => tell(status as Status))
      .catch(() => undefined);
    bridge.followPageUpdates((status) => show(status as Status)).catch(() => undefined);
  });
}
