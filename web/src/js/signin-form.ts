// The sign-in form of a browser that holds no token: a link code from VOK where the runtime
// pairs browsers, else where to find the address with the token. Loaded when the runtime
// answers that this browser is not signed in (it answers, so the module comes too).
import { h } from "./dom.js";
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
