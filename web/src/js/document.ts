// A document page as the file viewer shows it: its blocks in order (headings at their
// level, paragraphs, bullet and numbered items, tables and the elements the model keeps
// whole), each block's text drawn from its inline Markdown through the page's one sanitiser.
import { h } from "./dom.js";
import { renderMarkdown } from "./md.js";
export type { PageBlock } from "./records.js";
import type { PageBlock } from "./records.js";

function inline(text: string): HTMLElement {
  const span = h("span", { class: "doc-text" });
  span.append(renderMarkdown(text));
  // A block's text is one paragraph: its own <p> would add space the block already has.
  const only = span.firstElementChild;
  if (only && only.tagName === "P" && span.childElementCount === 1) only.replaceWith(...Array.from(only.childNodes));
  return span;
}

export function documentView(blocks: PageBlock[]): HTMLElement {
  const out = h("article", { class: "document" });
  let list: HTMLElement | null = null;
  for (const b of blocks) {
    const listed = b.kind === "bullet" || b.kind === "numbered";
    if (!listed) list = null;
    if (b.kind === "heading") {
      const level = Math.min(Math.max(b.level, 1), 6);
      out.append(h(`h${level}` as "h1", { class: "doc-heading" }, inline(b.text)));
    } else if (listed) {
      const tag = b.kind === "bullet" ? "ul" : "ol";
      if (!list || list.tagName.toLowerCase() !== tag) {
        list = h(tag, { class: "doc-list" });
        out.append(list);
      }
      const li = h("li", null, inline(b.text));
      if (b.level > 1) li.style.marginInlineStart = `${(b.level - 1) * 1.25}em`;
      list.append(li);
    } else if (b.kind === "table" && b.rows) {
      const table = h("table", { class: "doc-table" });
      for (const row of b.rows) table.append(h("tr", null, ...row.map((cell) => h("td", null, inline(cell)))));
      out.append(table);
    } else if (b.kind === "paragraph") {
      out.append(h("p", null, inline(b.text)));
    } else {
      out.append(h("p", { class: "doc-other" }, b.label ? `[${b.label}] ` : "", inline(b.text)));
    }
  }
  return out;
}
