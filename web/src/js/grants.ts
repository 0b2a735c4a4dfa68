// The grants view in the side pane: what the agents of this project may do without asking.
// It reads the /grants command's report: each lasting grant is a row whose command removes
// it. Removing one runs "/grants remove <name>", whose reply is the list after the removal
// (or says that no such grant was there), and agents ask again before that kind of action.
// The session's grants are read as a list ("session_grants"), each withdrawn on its own
// ("session_grant_remove", which answers the list after it); agents then ask again in this
// session.
import { h, clear } from "./dom.js";
import type { Report } from "./report.js";
import { callRow } from "./wire.js";
import type { Tone } from "./conversation.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

const REMOVE = "/grants remove ";

export interface LastingGrant {
  name: string;
  preview: string;
  date: string;
}

// A lasting grant as "grants" answers it: the grant's class, the action, what it showed and
// when it was given (RFC 3339, empty when the time could not be written), as the host declares it.
export type { StoredGrant } from "./wire.js";

export interface GrantsListing {
  lasting: LastingGrant[];
  // The session's grants as the report joins them (a grant's name may hold ", " itself): the
  // view lists them from "session_grants" instead.
  session: string;
  // The report's other lines: what a removal did, or that nothing is granted.
  notes: { text: string; tone: Tone }[];
}

// The listing a /grants report holds.
export function grantsOf(report: Report | undefined): GrantsListing {
  const out: GrantsListing = { lasting: [], session: "", notes: [] };
  let heading = "";
  for (const block of report?.blocks ?? []) {
    if (block.type === "heading") heading = block.text;
    else if (block.type === "table") {
      for (const row of block.rows) {
        if (!row.command?.startsWith(REMOVE)) continue;
        out.lasting.push({
          name: row.command.slice(REMOVE.length),
          preview: row.cells[1]?.text ?? "",
          date: row.cells[2]?.text ?? "",
        });
      }
    } else if (block.type === "text") {
      if (heading === "For this session") out.session = block.text;
      else out.notes.push({ text: block.text, tone: block.tone ?? "normal" });
    }
  }
  return out;
}

export class GrantsView {
  readonly element: HTMLElement;
  private busy = false;
  private listing: GrantsListing = { lasting: [], session: "", notes: [] };
  private session: string[] = [];

  constructor(private readonly call: Call) {
    this.element = h("div", { id: "grants", class: "grants" });
  }

  // Lists the grants anew. The last listing goes at once: a removal chosen in it could name a
  // grant that is no longer there, and it would be shown over the answer to come.
  async open(): Promise<void> {
    clear(this.element);
    this.element.appendChild(h("p", { class: "grants-loading tone-muted" }, "Reading the grants\u2026"));
    await this.run("/grants");
  }

  // One call at a time: while one runs, the removal buttons are off, so no choice is lost.
  private async run(line: string): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.element.setAttribute("aria-busy", "true");
    for (const button of this.element.querySelectorAll("button")) button.disabled = true;
    try {
      const [reply, session] = await Promise.all([callRow(this.call, "command", { line }), callRow(this.call, "session_grants", {})]);
      this.session = Array.isArray(session) ? session.filter((s): s is string => typeof s === "string") : [];
      this.draw(grantsOf(reply?.report));
    } catch (e) {
      this.draw({ lasting: [], session: "", notes: [{ text: e instanceof Error ? e.message : String(e), tone: "error" }] });
    } finally {
      this.busy = false;
      this.element.removeAttribute("aria-busy");
    }
  }

  // Withdraws a grant of this session; the list after it is drawn with the rest kept.
  private async removeSession(name: string): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    for (const button of this.element.querySelectorAll("button")) button.disabled = true;
    let note: { text: string; tone: Tone };
    try {
      const after = await callRow(this.call, "session_grant_remove", { name });
      this.session = Array.isArray(after) ? after.filter((s): s is string => typeof s === "string") : [];
      note = { text: `Removed for this session. Agents ask again before \`${name}\`.`, tone: "success" };
    } catch (e) {
      note = { text: e instanceof Error ? e.message : String(e), tone: "error" };
    } finally {
      this.busy = false;
    }
    this.draw({ ...this.listing, notes: [note] });
  }

  private draw(listing: GrantsListing): void {
    this.listing = listing;
    clear(this.element);
    for (const note of listing.notes) this.element.appendChild(h("p", { class: `grants-note tone-${note.tone}`, role: note.tone === "error" ? "alert" : null }, note.text));
    if (listing.lasting.length > 0) {
      this.element.appendChild(h("h3", { class: "grants-heading" }, "Always in this project"));
      this.element.appendChild(
        h(
          "ul",
          { class: "grants-list", id: "lasting-grants" },
          listing.lasting.map((g) =>
            h(
              "li",
              { class: "grant", "data-grant": g.name },
              h(
                "div",
                { class: "grant-text" },
                h("code", { class: "grant-name" }, g.name),
                g.preview ? h("span", { class: "grant-preview" }, g.preview) : null,
                g.date ? h("span", { class: "grant-date" }, `since ${g.date}`) : null
              ),
              h(
                "button",
                {
                  class: "grant-remove",
                  type: "button",
                  "aria-label": `Remove ${g.name}`,
                  onclick: () => void this.run(REMOVE + g.name),
                },
                "Remove"
              )
            )
          )
        )
      );
    }
    // The session's grants the lasting ones do not cover already, as /grants lists them.
    const session = this.session.filter((name) => !listing.lasting.some((g) => g.name === name));
    if (session.length > 0) {
      this.element.appendChild(h("h3", { class: "grants-heading" }, "For this session"));
      this.element.appendChild(
        h(
          "ul",
          { class: "grants-list", id: "session-grants" },
          session.map((name) =>
            h(
              "li",
              { class: "grant", "data-grant": name },
              h("div", { class: "grant-text" }, h("code", { class: "grant-name" }, name)),
              h("button", { class: "grant-remove", type: "button", "aria-label": `Remove ${name} for this session`, onclick: () => void this.removeSession(name) }, "Remove")
            )
          )
        )
      );
      this.element.appendChild(h("p", { class: "grants-note tone-muted" }, "These end with the session."));
    }
  }
}
