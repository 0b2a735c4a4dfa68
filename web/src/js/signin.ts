// What a browser tab shows instead of the page: the sign-in form of a browser that holds no
// token, the word of a tab the person left with /exit, and a runtime that cannot be reached.
import { h, byId } from "./dom.js";
import { sessionState, signIn } from "./transport.js";

export async function signInForm(): Promise<void> {
  let pairing = false;
  try {
    pairing = (await sessionState()).pairing;
  } catch {
    pairing = false;
  }
  const input = h("input", { id: "link-code", type: "text", autocomplete: "one-time-code", "aria-label": "Link code" });
  const status = h("p", { class: "signin-status tone-error", role: "alert" });
  const form = h(
    "form",
    { class: "signin" },
    h("h2", null, "Connect this browser"),
    pairing
      ? h("p", null, "Enter a link code from VOK to use this runtime here.")
      : h("p", null, "Open this page with the address VOK gives you; it carries the access token."),
    pairing ? input : null,
    pairing ? h("button", { type: "submit", class: "primary" }, "Connect") : null,
    status
  );
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    void (async () => {
      const ok = await signIn(input.value.trim(), "Browser").catch(() => false);
      if (ok) window.location.reload();
      else status.textContent = "That link code is no longer valid. Make a new one in VOK.";
    })();
  });
  const overlay = h("div", { class: "overlay" }, form);
  document.body.appendChild(overlay);
  input.focus();
}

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
