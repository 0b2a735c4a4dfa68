// Where a new chat runs, asked under New chat when the person has added other computers
// ("places", those that answer): this computer or one of them. The choice is the place's name,
// null for this computer, undefined when the menu is left without one (Escape, a press
// elsewhere). In the same place, a large first copy of the project to the chosen computer is
// agreed to (Copy) or not (Cancel) before the chat is made there.
import { h, clear } from "./dom.js";
import { counted, sizeText } from "./format.js";
import type { Place } from "./agent-chat-model.js";
import type { BringAsk } from "./wire.js";

export class NewChatPlace {
  private readonly menu: HTMLUListElement;
  private settle: ((place: string | null | undefined) => void) | null = null;

  constructor(private readonly button: HTMLElement) {
    this.menu = h("ul", { class: "new-chat-places", id: "new-chat-places", role: "menu", "aria-label": "Where the chat runs", hidden: true, onkeydown: (e: Event) => this.onKey(e as KeyboardEvent) });
    button.setAttribute("aria-haspopup", "menu");
    button.setAttribute("aria-controls", "new-chat-places");
    button.after(this.menu);
    document.addEventListener("pointerdown", (e) => {
      if (this.settle && !this.menu.contains(e.target as Node) && !button.contains(e.target as Node)) this.done(undefined);
    });
  }

  // Asks where the chat runs; with no other computer answering, this one at once.
  choose(here: string, places: Place[]): Promise<string | null | undefined> {
    const answering = places.filter((p) => p.state === "ok");
    if (!answering.length) return Promise.resolve(null);
    this.done(undefined);
    clear(this.menu);
    this.menu.setAttribute("role", "menu");
    this.menu.setAttribute("aria-label", "Where the chat runs");
    this.menu.append(h("li", { class: "new-chat-places-note", role: "none" }, "Run the new chat on"));
    const item = (label: string, place: string | null) =>
      h("li", { role: "none" }, h("button", { type: "button", role: "menuitem", class: "new-chat-place", "data-place": place ?? "", tabindex: "-1", onclick: () => this.done(place) }, label));
    this.menu.append(item(here, null), ...answering.map((p) => item(p.name, p.name)));
    this.menu.hidden = false;
    this.button.setAttribute("aria-expanded", "true");
    this.menu.querySelector<HTMLElement>(".new-chat-place")?.focus();
    return new Promise((resolve) => (this.settle = resolve));
  }

  // Asks before the project's first copy to `place` when it is large: true to copy it, false to
  // leave things as they were (Cancel, Escape, a press elsewhere).
  confirmCopy(place: string, ask: BringAsk): Promise<boolean> {
    this.done(undefined);
    clear(this.menu);
    this.menu.setAttribute("role", "alertdialog");
    this.menu.setAttribute("aria-label", `Copy the project to ${place}?`);
    const item = (label: string, kind: string, chosen: string | undefined) =>
      h("li", { role: "none" }, h("button", { type: "button", class: `new-chat-place ${kind}`, onclick: () => this.done(chosen) }, label));
    this.menu.append(
      h("li", { class: "new-chat-places-note", role: "none" }, `The first copy of this project to ${place} is large: ${sizeText(ask.bytes)} in ${counted(ask.files, "file")}.`),
      item("Copy", "new-chat-copy", place),
      item("Cancel", "new-chat-copy-cancel", undefined)
    );
    this.menu.hidden = false;
    this.button.setAttribute("aria-expanded", "true");
    this.menu.querySelector<HTMLElement>(".new-chat-copy")?.focus();
    return new Promise((resolve) => (this.settle = (chosen) => resolve(chosen === place)));
  }

  private done(place: string | null | undefined): void {
    const settle = this.settle;
    this.settle = null;
    if (!settle) return;
    const inside = this.menu.contains(document.activeElement);
    this.menu.hidden = true;
    this.button.setAttribute("aria-expanded", "false");
    if (inside && place === undefined) this.button.focus();
    settle(place);
  }

  private onKey(e: KeyboardEvent): void {
    const items = [...this.menu.querySelectorAll<HTMLElement>(".new-chat-place")];
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown") items[(at + 1) % items.length]?.focus();
    else if (e.key === "ArrowUp") items[(at - 1 + items.length) % items.length]?.focus();
    else if (e.key === "Escape") this.done(undefined);
    else return;
    e.preventDefault();
    e.stopPropagation();
  }
}
