// A sheet of a workbook page as the file viewer shows it: the grid with column letters and
// row numbers, each cell's shown text (numbers to the right, errors marked), its formula or
// typed value as the cell's title, and what the page left out below and to the right.
import { h } from "./dom.js";
export type { PageSheet, PageCell } from "./records.js";
import type { PageSheet, PageCell } from "./records.js";

// "A", "Z", "AA", "XFD": the letters of a zero-based column.
export function columnName(index: number): string {
  let n = index + 1;
  let out = "";
  while (n > 0) {
    const rem = (n - 1) % 26;
    out = String.fromCharCode(65 + rem) + out;
    n = Math.floor((n - 1) / 26);
  }
  return out;
}

// The cell at "B20" of a page sheet, or null when the page has none there.
export function cellAt(sheet: PageSheet, reference: string): PageCell | null {
  const m = /^([A-Z]+)([1-9][0-9]*)$/.exec(reference.toUpperCase());
  if (!m) return null;
  let col = 0;
  for (const c of m[1]!) col = col * 26 + (c.charCodeAt(0) - 64);
  const row = sheet.rows[Number(m[2]) - 1];
  return row?.[col - 1] ?? null;
}

export function sheetTable(sheet: PageSheet): HTMLElement {
  const head = h("tr", null, h("th", { class: "corner", scope: "col" }));
  for (let c = 0; c < sheet.cols; c++) head.append(h("th", { scope: "col" }, columnName(c)));
  const body = h("tbody");
  sheet.rows.forEach((row, r) => {
    const tr = h("tr", null, h("th", { scope: "row" }, String(r + 1)));
    for (let c = 0; c < sheet.cols; c++) {
      const cell = row[c] ?? null;
      const reference = `${columnName(c)}${r + 1}`;
      const td = h("td", { "data-cell": reference }, cell?.t ?? "");
      if (cell?.n) td.classList.add("num");
      if (cell?.x) td.classList.add("err");
      if (cell?.f) td.classList.add("formula");
      if (cell?.e) td.title = `${reference}: ${cell.e}`;
      tr.append(td);
    }
    body.append(tr);
  });
  const more: string[] = [];
  if (sheet.more_rows > 0) more.push(`${sheet.more_rows} more rows`);
  if (sheet.more_cols > 0) more.push(`${sheet.more_cols} more columns`);
  return h(
    "div",
    { class: "sheet" },
    h("div", { class: "sheet-scroll" }, h("table", { class: "sheet-grid", "aria-label": sheet.name }, h("thead", null, head), body)),
    more.length ? h("p", { class: "sheet-more" }, `Not shown: ${more.join(", ")}.`) : null
  );
}
