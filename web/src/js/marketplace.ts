// The plug-in marketplace choices in the plug-ins view: the ids the person picked
// ("marketplace_plugins"), each with the day it was picked, picked with "marketplace_add"
// and dropped with "marketplace_remove". A choice starts nothing by itself.
import { h, clear } from "./dom.js";
import { callRow, type MarketplaceChoice } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// A choice: its id and when it was picked (year, day of the year, hour, minute, second,
// nanosecond, then the UTC offset), the host's record.
export type { MarketplaceChoice } from "./wire.js";

// The day of a choice as the page writes dates ("2026-12-19"); empty when it cannot be read.
export function pickedOn(at: number[] | undefined): string {
  if (!Array.isArray(at) || at.length < 2) return "";
  const [year, day] = at;
  if (!Number.isInteger(year) || !Number.isInteger(day) || day < 1 || day > 366) return "";
  const date = new Date(Date.UTC(year, 0, day));
  return date.toISOString().slice(0, 10);
}

export class MarketplaceView {
  readonly element: HTMLElement;
  private list: HTMLElement;
  private error: HTMLElement;

  constructor(private readonly call: Call) {
    this.list = h("ul", { class: "manage-list", id: "marketplace-choices" });
    this.error = h("p", { class: "manage-error tone-error", role: "alert" });
    const id = h("input", {
      id: "marketplace-id",
      type: "text",
      spellcheck: "false",
      autocomplete: "off",
      placeholder: "A marketplace plug-in id, such as vok.fetch",
      "aria-label": "Marketplace plug-in id",
    });
    const add = h("button", { id: "marketplace-add", type: "submit", class: "primary" }, "Pick");
    const form = h("form", { class: "manage-form", id: "marketplace-form" }, id, add);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.add(id);
    });
    this.element = h(
      "section",
      { class: "marketplace", id: "marketplace" },
      h("h3", null, "Marketplace"),
      this.list,
      form,
      this.error
    );
  }

  async open(): Promise<void> {
    this.error.textContent = "";
    try {
      this.draw(await callRow(this.call, "marketplace_plugins", {}));
    } catch (e) {
      this.error.textContent = e instanceof Error ? e.message : String(e);
    }
  }

  private draw(choices: MarketplaceChoice[] | null): void {
    clear(this.list);
    if (choices === null) {
      this.list.appendChild(h("li", { class: "pane-note" }, "This app has no plugins."));
      return;
    }
    if (choices.length === 0) this.list.appendChild(h("li", { class: "pane-note" }, "No marketplace plug-ins picked."));
    for (const c of choices) {
      const remove = h("button", { type: "button", class: "manage-remove", "aria-label": `Drop ${c.id}` }, "Drop");
      remove.addEventListener("click", () => void this.remove(c.id));
      const day = pickedOn(c.added_at);
      this.list.appendChild(
        h(
          "li",
          { class: "manage-item", "data-id": c.id },
          h("div", { class: "manage-text" }, h("code", { class: "manage-name" }, c.id), day ? h("span", { class: "manage-detail" }, `picked ${day}`) : null),
          remove
        )
      );
    }
  }

  private async add(input: HTMLInputElement): Promise<void> {
    this.error.textContent = "";
    try {
      await callRow(this.call, "marketplace_add", { id: input.value });
      input.value = "";
    } catch (e) {
      this.error.textContent = e instanceof Error ? e.message : String(e);
    }
    await this.open();
  }

  private async remove(id: string): Promise<void> {
    this.error.textContent = "";
    try {
      await callRow(this.call, "marketplace_remove", { id });
    } catch (e) {
      this.error.textContent = e instanceof Error ? e.message : String(e);
    }
    await this.open();
  }
}
