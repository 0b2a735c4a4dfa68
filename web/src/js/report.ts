// Report documents: what slash commands answer and what the trace and context views show.
// A report is a title and blocks (heading, text, fields, table, code, meter, actions) in six
// tones. This module draws one, and builds the reports of the two inspection views from the
// records the runtime answers ("trace" gives a Trace, "context" a ContextView).
import { clip, counted, millis, tokens, withWhatToDo } from "./format.js";
import type { Tone } from "./conversation.js";
import type { ContextView, Trace } from "./wire.js";
import { copyButton, idChip, setTextWithIds, withLinksAndIds } from "./copy.js";
export type { Report, ResearchState, Block, Field, Column, Row, Action, Cell } from "./records.js";
import type { Report, Field, Column, Row, Action } from "./records.js";

// What a command line answers (its report, and what the page does next where it asks one:
// "submit" a message, "open" a chat...), a turn's trace, one call of it, and the context view,
// as the host declares them.
export type { CallDetail, CallView, ContextView, Reply, Trace, TraceEntry } from "./wire.js";

// What choosing a command line of a report does: the part before its first "<" is the line;
// a line that ends with a blank goes into the message box for the person to finish, any
// other line runs. "/resume <id>" therefore puts "/resume " into the message box.
export function commandFor(command: string): { run: string } | { fill: string } {
  const cut = command.indexOf("<");
  const line = cut >= 0 ? command.slice(0, cut) : command;
  return line.endsWith(" ") ? { fill: line } : { run: line };
}

// The report as a browser tab shows it: the keys /help lists are the program's window's, and a
// browser keeps Ctrl+N (a new window) for itself, so the tab names its own new-chat key.
export function inBrowserTab(report: Report): Report {
  const blocks = Array.isArray(report.blocks) ? report.blocks : [];
  const keys = blocks.findIndex((b) => b.type === "heading" && b.text === "Keys");
  const table = keys >= 0 ? blocks[keys + 1] : undefined;
  if (!table || table.type !== "table") return report;
  const rows = table.rows.map((row) => {
    const [key, what] = row.cells;
    if (!key || !what || what.text !== "new session" || !/^(Ctrl\+|⌘)N$/.test(key.text)) return row;
    return { ...row, cells: [{ ...key, text: key.text.startsWith("⌘") ? "⌘⇧O" : "Ctrl+Shift+O" }, ...row.cells.slice(1)] };
  });
  const out = [...blocks];
  out[keys + 1] = { ...table, rows };
  return { ...report, blocks: out };
}

// ---------------------------------------------------------------------------------------
// Building reports.

class Builder {
  report: Report;
  constructor(title?: string) {
    this.report = title === undefined ? { blocks: [] } : { title, blocks: [] };
  }
  heading(text: string): this {
    this.report.blocks.push({ type: "heading", text });
    return this;
  }
  say(tone: Tone, text: string): this {
    this.report.blocks.push(tone === "normal" ? { type: "text", text } : { type: "text", text, tone });
    return this;
  }
  field(label: string, value: string, tone: Tone = "normal"): this {
    const item: Field = tone === "normal" ? { label, value } : { label, value, tone };
    const last = this.report.blocks[this.report.blocks.length - 1];
    if (last && last.type === "fields") last.fields.push(item);
    else this.report.blocks.push({ type: "fields", fields: [item] });
    return this;
  }
  meter(label: string, used: number, total: number): this {
    this.report.blocks.push({ type: "meter", label, used, total });
    return this;
  }
  table(columns: Column[], rows: Row[]): this {
    this.report.blocks.push({ type: "table", columns, rows });
    return this;
  }
  code(text: string): this {
    this.report.blocks.push({ type: "code", text });
    return this;
  }
}

// The context view's report, laid out as the runtime's own context report is.
export function contextReport(view: ContextView): Report {
  const which = view.source === "preview" ? "next request (preview)" : `last request (step ${view.step})`;
  const b = new Builder(`Context · ${which}`);
  b.table(
    [
      { title: "", align: "left" },
      { title: "", align: "right" },
    ],
    view.included.map((s) => {
      const row: Row = { cells: [{ text: s.label }, { text: tokens(s.tokens) }] };
      if (s.tokens === 0) row.tone = "muted";
      return row;
    })
  );
  b.meter("of the budget", view.total, view.budget);
  b.field("Tool schemas (extra)", `${tokens(view.tool_schemas)} (${view.loaded_actions} loaded)`, "muted");
  if (typeof view.next_turn === "number") {
    b.say("muted", `next turn starts at about ${tokens(view.next_turn)} (preview)`);
  }
  b.heading("Kept out of the request");
  for (const e of view.excluded) b.field(e.label, e.detail);
  b.report.data = { view: "context", value: view };
  return b.report;
}

const STATUS_TONE: Record<string, Tone> = {
  running: "accent",
  ok: "success",
  failed: "error",
  denied: "warning",
  refused: "warning",
  reused: "muted",
  not_run: "warning",
};

// A turn's trace as a report: its totals, the tool calls and the timeline.
export function traceReport(trace: Trace): Report {
  const b = new Builder(`Trace · ${clip(trace.input, 60)}`);
  if (trace.live) b.say("accent", "This turn is still running.");
  if (trace.cancelled) b.say("warning", "Stopped.");
  if (trace.error) b.say("error", trace.error);
  const estimate = trace.measured ? "" : "~";
  b.field("Steps", String(trace.steps));
  b.field("Model calls", String(trace.model_calls));
  b.field(
    "Tokens",
    `${estimate}${tokens(trace.prompt_tokens)} in · ${estimate}${tokens(trace.completion_tokens)} out` +
      (trace.cached_tokens > 0 ? ` · ${tokens(trace.cached_tokens)} cached` : "")
  );
  b.field("Time", millis(trace.elapsed_ms));
  if (trace.calls.length > 0) {
    b.heading(counted(trace.calls.length, "tool call"));
    b.table(
      [
        { title: "#", align: "right" },
        { title: "Action", align: "left" },
        { title: "Status", align: "left" },
        { title: "Time", align: "right" },
        { title: "Result", align: "left" },
      ],
      trace.calls.map((c) => ({
        cells: [
          { text: String(c.n), tone: "muted" },
          { text: c.action },
          { text: c.status.replace("_", " "), tone: STATUS_TONE[c.status] ?? "normal" },
          { text: typeof c.duration_ms === "number" ? millis(Math.max(0, c.duration_ms)) : "", tone: "muted" },
          { text: clip(c.error ?? c.summary ?? "", 120), tone: c.error ? "error" : "normal" },
        ],
      }))
    );
  }
  if (trace.entries.length > 0) {
    b.heading("Timeline");
    b.table(
      [
        { title: "", align: "right" },
        { title: "", align: "left" },
      ],
      trace.entries.map((e) => {
        const row: Row = { cells: [{ text: millis(e.at_ms), tone: "muted" }, { text: e.text, tone: e.tone ?? "normal" }] };
        if (e.detail) row.more = e.detail;
        return row;
      })
    );
  }
  b.report.data = { view: "trace", value: trace };
  return b.report;
}

// ---------------------------------------------------------------------------------------
// Drawing a report (browser only).

function toneClass(tone: Tone | undefined): string {
  return `tone-${tone ?? "normal"}`;
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// An element of the report's words: the ids the runtime wrote into them are copy controls.
function words<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string | undefined, text: string): HTMLElementTagNameMap[K] {
  const e = el(tag, cls);
  setTextWithIds(e, text);
  return e;
}

export interface ReportHandlers {
  // A command line chosen in the report (a table row or an action).
  command(line: string): void;
}

function commandButton(label: string, command: string, handlers: ReportHandlers, cls: string): HTMLButtonElement {
  const button = el("button", cls, label);
  button.type = "button";
  button.addEventListener("click", () => handlers.command(command));
  return button;
}

// The report as an element, or null when it has neither title nor blocks (such a report is
// not shown at all).
export function renderReport(report: Report, handlers: ReportHandlers): HTMLElement | null {
  const blocks = Array.isArray(report.blocks) ? report.blocks : [];
  if (!report.title && blocks.length === 0) return null;
  const root = el("section", "report");
  if (report.title) root.appendChild(words("h2", "report-title", report.title));
  for (const block of blocks) {
    switch (block.type) {
      case "heading":
        root.appendChild(words("h3", "report-heading", block.text));
        break;
      case "text":
        root.appendChild(el("p", `report-text ${toneClass(block.tone)}`)).replaceChildren(...withLinksAndIds(withWhatToDo(block.text)));
        break;
      case "fields": {
        const list = el("dl", "report-fields");
        for (const f of block.fields) {
          list.appendChild(el("dt", undefined, f.label));
          list.appendChild(words("dd", toneClass(f.tone), f.value));
        }
        root.appendChild(list);
        break;
      }
      case "table": {
        const table = el("table", "report-table");
        const columns = block.columns ?? [];
        if (columns.some((c) => c.title !== "")) {
          const head = el("thead");
          const tr = el("tr");
          for (const c of columns) tr.appendChild(el("th", c.align === "right" ? "right" : undefined, c.title));
          head.appendChild(tr);
          table.appendChild(head);
        }
        const body = el("tbody");
        for (const row of block.rows ?? []) {
          const tr = el("tr", toneClass(row.tone));
          // The short id a row's command names (a chat's first digits in "/resume 1a2b3c4d"):
          // a copy control, as the ids of the report's words are.
          const named = /^\/\S+ ([0-9a-f]{6,12})$/.exec(row.command ?? "")?.[1];
          row.cells.forEach((cell, i) => {
            const td =
              named !== undefined && cell.text === named
                ? el("td", toneClass(cell.tone))
                : words("td", toneClass(cell.tone), withWhatToDo(cell.text));
            if (named !== undefined && cell.text === named) td.append(idChip(named));
            if (columns[i]?.align === "right") td.classList.add("right");
            if (row.more && i === row.cells.length - 1) {
              const more = el("details", "report-more");
              more.append(el("summary", undefined, "Details"), el("pre", undefined, row.more));
              td.append(more);
            }
            tr.appendChild(td);
          });
          if (row.command) {
            const command = row.command;
            tr.classList.add("clickable");
            tr.tabIndex = 0;
            tr.title = command;
            tr.addEventListener("click", () => handlers.command(command));
            tr.addEventListener("keydown", (e) => {
              if (e.key === "Enter") handlers.command(command);
            });
          }
          body.appendChild(tr);
        }
        table.appendChild(body);
        const wrap = el("div", "report-table-wrap");
        wrap.appendChild(table);
        root.appendChild(wrap);
        break;
      }
      case "code": {
        const code = el("pre", "report-code", block.text);
        const box = el("div", "code-block");
        box.append(code, copyButton(() => block.text, "Copy"));
        root.appendChild(box);
        break;
      }
      case "meter": {
        const meter = el("div", "report-meter");
        const share = block.total > 0 ? Math.min(1, block.used / block.total) : 0;
        const bar = el("div", "meter-bar");
        const fill = el("div", "meter-fill");
        fill.style.width = `${(share * 100).toFixed(1)}%`;
        bar.appendChild(fill);
        bar.setAttribute("role", "meter");
        bar.setAttribute("aria-valuemin", "0");
        bar.setAttribute("aria-valuemax", String(block.total));
        bar.setAttribute("aria-valuenow", String(Math.min(block.used, block.total)));
        meter.appendChild(bar);
        const legend = el("div", "meter-legend");
        legend.appendChild(el("span", "meter-numbers", `${tokens(block.used)} of ${tokens(block.total)}`));
        legend.appendChild(el("span", "meter-label", block.label));
        meter.appendChild(legend);
        root.appendChild(meter);
        break;
      }
      case "actions": {
        const row = el("div", "report-actions");
        for (const a of block.actions) row.appendChild(commandButton(a.label, a.command, handlers, "chip"));
        root.appendChild(row);
        break;
      }
      default:
        break;
    }
  }
  return root;
}
