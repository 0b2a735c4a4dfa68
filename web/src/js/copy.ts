// Copying from the page: a Copy button for a text (an answer, a block of code, a secret), and
// the ids the runtime writes into its texts ("started task t-…", a board's "B-…") shown as a
// short label that copies the whole id, so an ordinary view reads as words.
import { h, icon } from "./dom.js";
import { opensOutside } from "./links.js";

// An id as the runtime writes it: a task ("t-"), schedule ("s-"), proposal ("p-"), work item
// ("w-") or board ("B-") followed by hexadecimal digits, a UUID, or a 64-digit digest.
export const ID_PATTERN = /\b(?:[tspwbB]-[0-9A-Fa-f]{6,}|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}|[0-9A-Fa-f]{64})\b/g;

// Puts `text` on the clipboard; false when the page may not.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // A page without the clipboard interface (an older web view): through a selection.
    const area = h("textarea", { class: "copy-source", readonly: true, "aria-hidden": "true" });
    area.value = text;
    document.body.append(area);
    area.select();
    const done = document.execCommand("copy");
    area.remove();
    return done;
  }
}

// A button that copies what `text` gives when pressed, and says so for a moment. `label` is
// its accessible name and tooltip ("Copy the answer").
export function copyButton(text: () => string, label: string, shown: string | null = null): HTMLButtonElement {
  const words = h("span", { class: "copy-words" }, shown ?? "");
  const button = h(
    "button",
    {
      class: `copy-button${shown === null ? " icon-only" : ""}`,
      type: "button",
      title: label,
      "aria-label": label,
      onclick: async (e: Event) => {
        e.stopPropagation();
        const done = await copyText(text());
        button.classList.toggle("copied", done);
        button.title = done ? "Copied" : "Could not copy: select the text and copy it with Ctrl+C";
        window.setTimeout(() => {
          button.classList.remove("copied");
          button.title = label;
        }, 1500);
      },
    },
    icon("copy"),
    shown === null ? null : words
  );
  return button;
}

// The short label of an id: its first six digits, without the kind's prefix.
export function shortId(id: string): string {
  const digits = id.replace(/^[tspwbB]-/, "").replace(/-/g, "");
  return digits.slice(0, 6).toLowerCase();
}

// `text` with every id in it made a copy control showing its short label.
export function withIds(text: string): (Node | string)[] {
  const out: (Node | string)[] = [];
  let at = 0;
  for (const m of text.matchAll(ID_PATTERN)) {
    const start = m.index ?? 0;
    if (start > at) out.push(text.slice(at, start));
    const id = m[0];
    out.push(idChip(id));
    at = start + id.length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

// One id as a copy control.
export function idChip(id: string): HTMLButtonElement {
  const chip = copyButton(() => id, `Copy the id ${id}`, shortId(id));
  chip.classList.add("copy-id");
  chip.dataset.copy = id;
  return chip;
}

// Fills `el` with `text`, its ids made copy controls.
export function setTextWithIds(el: HTMLElement, text: string): void {
  el.replaceChildren(...withIds(text));
}

// `fragment` with a Copy button on each of its blocks of code.
export function withCodeCopy<T extends DocumentFragment | HTMLElement>(fragment: T): T {
  for (const pre of fragment.querySelectorAll("pre")) {
    const box = h("div", { class: "code-block" });
    pre.replaceWith(box);
    box.append(pre, copyButton(() => pre.textContent ?? "", "Copy the code"));
  }
  return fragment;
}

const ADDRESS = /\bhttps?:\/\/[^\s<>"'`]+[^\s<>"'`.,;:!?)\]]/g;

// `text` with each web address in it a link (wrapped anywhere, so a long sign-in address stays
// inside its card) followed by a button that copies it, and its ids made copy controls.
export function withLinksAndIds(text: string): (Node | string)[] {
  const out: (Node | string)[] = [];
  let at = 0;
  for (const m of text.matchAll(ADDRESS)) {
    const start = m.index ?? 0;
    const url = m[0];
    if (!opensOutside(url)) continue;
    if (start > at) out.push(...withIds(text.slice(at, start)));
    out.push(h("a", { class: "report-link", href: url, target: "_blank", rel: "noopener noreferrer" }, url), copyButton(() => url, "Copy the address"));
    at = start + url.length;
  }
  if (at < text.length) out.push(...withIds(text.slice(at)));
  return out;
}
