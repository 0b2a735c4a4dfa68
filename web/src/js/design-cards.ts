// Design Studio's cards in the chat, loaded when the first one is shown: a design an agent made
// ("design.create") opens in Studio, and an agent's proposal ("design.propose") is reviewed
// in place (design-review.ts).
import { h, styleSheet } from "./dom.js";
import { mountDesignReview } from "./design-review.js";
import type { Location } from "./extension.js";

// A finished call as a tool's card is drawn from (the chat view's `toolRenderers`): its id, its
// tool, its output, the work it ran in and the chat it is shown in.
export interface ToolCall {
  call: string;
  tool: string;
  output: unknown;
  work: string;
  session?: string;
}

// What the cards use of the page object: a window with no Studio of its own (a chat's own
// window) has no `openDesign`.
export interface CardPage {
  call(method: string, params?: unknown): Promise<unknown>;
  readonly summary?: { location?: Location } | null;
  openDesign?(id: string): unknown;
}

const ID = /^[A-Za-z0-9_-]{1,128}$/;

export function designCard(element: HTMLElement, call: ToolCall, page: CardPage): { dispose(): void } | void {
  void styleSheet("design-studio.css");
  void styleSheet("design-cards.css");
  const output = (call.output ?? {}) as Record<string, unknown>;
  if (call.tool === "design.create") {
    const { document_id: id, name } = output;
    if (typeof id !== "string" || !ID.test(id) || typeof name !== "string" || name === "" || [...name].length > 200) return;
    const open = page.openDesign?.bind(page);
    const card = h(
      "button",
      { type: "button", class: "design-card", "aria-label": `Open ${name} in Studio`, disabled: !open, title: open ? null : "Studio opens in the main window", onclick: () => open?.(id) },
      h("span", { class: "design-card-name" }, name),
      h("span", { class: "design-card-open" }, "Studio")
    );
    element.append(card);
    return { dispose: () => card.remove() };
  }
  // Reviewed only in the chat the page shows: its location is the one the calls go to.
  const location = page.summary?.location;
  return mountDesignReview(element, { output, work: call.work, location: location && location.session === call.session ? location : null }, page.call);
}
