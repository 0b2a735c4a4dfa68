// Markdown of the model's answers, drawn safely. The model's text is untrusted: markup it
// writes is shown as text (the renderer escapes raw HTML instead of passing it through),
// and the HTML marked makes is then cleaned by DOMPurify before it becomes DOM nodes.
// Links keep only the addresses the page may open (links.ts) and open outside the page; pictures are
// shown as links instead of being fetched, so an answer cannot make the page send a request
// by itself (an image address can carry data out).
import { Marked } from "../vendor/marked/marked.js";
import DOMPurify from "../vendor/dompurify/purify.js";
import { opensOutside } from "./links.js";

function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  async: false,
  renderer: {
    html(token) {
      return escapeHtml(token.text);
    },
    image(token) {
      const label = token.text !== "" ? token.text : token.href;
      return `<a href="${escapeHtml(token.href)}">${escapeHtml(label)}</a>`;
    },
  },
});

DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.nodeName === "A") {
    const href = node.getAttribute("href") ?? "";
    if (!opensOutside(href)) {
      node.removeAttribute("href");
    } else {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  }
});

const PURIFY = {
  ALLOWED_TAGS: [
    "a", "b", "blockquote", "br", "code", "del", "em", "h1", "h2", "h3", "h4", "h5", "h6",
    "hr", "i", "li", "ol", "p", "pre", "s", "strong", "sub", "sup", "table", "tbody", "td",
    "th", "thead", "tr", "ul", "input", "span",
  ],
  ALLOWED_ATTR: ["href", "title", "align", "type", "checked", "disabled", "start", "class", "target", "rel"],
  ALLOW_DATA_ATTR: false,
  RETURN_DOM_FRAGMENT: true as const,
};

// The answer's markdown as DOM nodes, ready to insert.
export function renderMarkdown(text: string): DocumentFragment {
  const html = marked.parse(text) as string;
  // Null only for markup that does not parse as XHTML; this is HTML, which always parses.
  const fragment = DOMPurify.sanitize(html, PURIFY) ?? document.createDocumentFragment();
  // Task-list boxes are for reading only.
  for (const box of fragment.querySelectorAll("input")) {
    if (box.getAttribute("type") !== "checkbox") box.remove();
    else box.setAttribute("disabled", "");
  }
  return fragment;
}
