// What a browser tab shows instead of the page: the word of a tab the person left with /exit,
// and a runtime that cannot be reached (both with the runtime gone, so they come with the
// page); the sign-in form of a browser that holds no token is signin-form.ts, loaded when the
// runtime asks for it.
import { h, byId } from "./dom.js";

// A browser tab the person left with /exit: it follows the runtime no more and holds no
// token; what is left says how to come back.
export function leftTab(): void {
  byId("connection").hidden = true;
  const overlay = h(
    "div",
    { class: "overlay left", role: "dialog", "aria-label": "You left VOK" },
    h(
      "div",
      { class: "signin" },
      h("h2", null, "You left VOK in this tab"),
      h("p", null, "You can close it. To come back, open the address VOK printed, or connect this browser again with a link code.")
    )
  );
  document.body.appendChild(overlay);
}

export function unreachable(e: unknown): void {
  const bar = byId("connection");
  bar.hidden = false;
  bar.textContent = `Could not reach the runtime: ${e instanceof Error ? e.message : String(e)}`;
}
