// The empty chat: the welcome text of this build and its suggestions, each of which puts its
// request into the message box.
import { h } from "./dom.js";
export type { Welcome } from "./records.js";
import type { Welcome } from "./records.js";

export function greeting(welcome: Welcome | null, choose: (text: string) => void): HTMLElement {
  const title = welcome?.title ?? "What should we work on?";
  const box = h("div", { class: "greeting" }, h("h2", { class: "greeting-title" }, title));
  if (welcome?.subtitle) box.appendChild(h("p", { class: "greeting-subtitle" }, welcome.subtitle));
  const suggestions = (welcome?.suggestions ?? []).filter((s) => Array.isArray(s) && s.length === 2);
  if (suggestions.length > 0) {
    const list = h("div", { class: "suggestions" });
    for (const [label, text] of suggestions) {
      list.appendChild(
        h(
          "button",
          { type: "button", class: "suggestion", onclick: () => choose(text) },
          h("span", { class: "suggestion-label" }, label),
          h("span", { class: "suggestion-text" }, text)
        )
      );
    }
    box.appendChild(list);
  }
  return box;
}
