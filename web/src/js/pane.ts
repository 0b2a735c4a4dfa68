// The side pane for the inspection views (the trace of a turn, the context of the next
// request). It shows one report at a time; Escape or the close button hides it.
import { h, clear, icon, styleSheet } from "./dom.js";

export class Pane {
  private body: HTMLElement;
  private heading: HTMLElement;

  constructor(private readonly root: HTMLElement) {
    this.heading = h("h2", { class: "pane-heading" });
    this.body = h("div", { class: "pane-body" });
    clear(root);
    root.append(
      h(
        "div",
        { class: "pane-head" },
        this.heading,
        h("button", { class: "icon-button", type: "button", "aria-label": "Close", title: "Close (Esc)", onclick: () => this.close() }, icon("close"))
      ),
      this.body
    );
  }

  get open(): boolean {
    return !this.root.hidden;
  }

  // `wide`: a view that is work of its own (Studio's editor, the Board) takes the chat's place
  // beside the chats list instead of the narrow column beside the chat.
  show(title: string, content: Node | string, wide = false): void {
    this.heading.textContent = title;
    // The view shown already stays in place: moved, it would lose the focus and a field's typing.
    if (this.body.firstChild !== content) {
      clear(this.body);
      this.body.appendChild(typeof content === "string" ? h("p", { class: "pane-note" }, content) : content);
    }
    this.root.hidden = false;
    document.body.classList.add("pane-open");
    if (wide) void styleSheet("wide-pane.css");
    document.body.classList.toggle("pane-wide", wide);
  }

  retitle(title: string): void {
    this.heading.textContent = title;
  }

  close(): void {
    this.root.hidden = true;
    document.body.classList.remove("pane-open", "pane-wide");
  }
}
