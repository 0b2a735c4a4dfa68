// An automation's permission in its view: turning it on in two steps (the grant is prepared
// for the version shown, "automation_prepare", and listed as it would be frozen: the agents,
// the model of every agent step and the tool actions; "Turn on" activates exactly that grant,
// "automation_activate"), pausing it ("automation_pause"), turning a paused one on again under
// the grant it keeps, and revoking the grant for good ("automation_revoke").
import { h } from "./dom.js";
import type { AutomationEntry, KindCall } from "./wire.js";
export type { ActivationPhase } from "./records.js";

type Op = KindCall;

// A prepared, active or revoked grant as the host keeps it.
export type { Activation } from "./wire.js";
import type { Activation } from "./wire.js";

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export class GrantPanel {
  // The grant prepared for review, per automation and version.
  private prepared: Activation | null = null;
  private busy = false;
  private said: { text: string; tone: string } | null = null;

  constructor(
    private readonly op: Op,
    // Draws the view again after a change (the view reads the automation again).
    private readonly changed: () => Promise<void>
  ) {}

  // Forgets what was shown for another automation.
  reset(): void {
    this.prepared = null;
    this.said = null;
  }

  private async act(work: () => Promise<string | null>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      const text = await work();
      this.said = text ? { text, tone: "muted" } : null;
    } catch (e) {
      this.said = { text: errorText(e), tone: "error" };
    } finally {
      this.busy = false;
    }
    await this.changed();
  }

  private prepare(entry: AutomationEntry): Promise<void> {
    return this.act(async () => {
      this.prepared = await this.op("automation_prepare", { automation: entry.definition.id, expected: entry.definition.revision });
      return null;
    });
  }

  private activate(entry: AutomationEntry, grant: Activation): Promise<void> {
    return this.act(async () => {
      await this.op("automation_activate", { automation: entry.definition.id, activation: grant.id, digest: grant.digest });
      this.prepared = null;
      return "It is on.";
    });
  }

  private pause(entry: AutomationEntry): Promise<void> {
    return this.act(async () => {
      await this.op("automation_pause", { automation: entry.definition.id });
      return "Paused: it keeps its grant and starts again when turned on.";
    });
  }

  private revoke(grant: Activation): Promise<void> {
    return this.act(async () => {
      await this.op("automation_revoke", { activation: grant.id, digest: grant.digest });
      this.prepared = null;
      return "The grant was revoked. Review a new one to turn it on.";
    });
  }

  private grantList(entry: AutomationEntry, grant: Activation): HTMLElement {
    const steps = entry.revision.draft.steps;
    const agents = Object.keys(grant.agents);
    const models = Object.entries(grant.selections).map(([id, sel]) => `${steps.find((s) => s.id === id)?.name ?? id}: ${sel.model}`);
    const actions = Object.keys(grant.descriptors);
    const row = (title: string, cls: string, items: string[], none: string) =>
      h("div", { class: `grant-row ${cls}` }, h("dt", null, title), h("dd", null, items.length > 0 ? h("ul", null, items.map((t) => h("li", null, t))) : h("span", { class: "tone-muted" }, none)));
    return h(
      "dl",
      { class: "grant-list", "data-activation": grant.id },
      row("Agents", "grant-agents", agents, "The chat agent only"),
      row("Models", "grant-models", models, "No agent steps"),
      row("Actions", "grant-actions", actions, "No tool actions")
    );
  }

  // The panel for `entry`; `active` is the grant the automation has (its activation record).
  draw(entry: AutomationEntry, active: Activation | null): HTMLElement {
    const d = entry.definition;
    const prepared = this.prepared && this.prepared.automation === d.id && this.prepared.revision === d.revision ? this.prepared : null;
    const usable = active && active.phase === "active" && active.revision === d.revision ? active : null;
    const state = d.enabled ? `On, under the grant of version ${d.active_revision ?? d.revision}` : usable ? "Paused" : active?.phase === "revoked" ? "Off: its grant was revoked" : "Off";
    const buttons: HTMLElement[] = [];
    const button = (cls: string, label: string, run: () => void, primary = false) => h("button", { type: "button", class: `${cls}${primary ? " primary" : ""}`, disabled: this.busy, onclick: run }, label);
    if (prepared) {
      buttons.push(button("grant-activate", "Turn on", () => void this.activate(entry, prepared), true), button("grant-dismiss", "Not now", () => {
        this.prepared = null;
        void this.changed();
      }));
    } else if (!d.enabled) {
      if (usable) buttons.push(button("grant-resume", "Turn on again", () => void this.activate(entry, usable), true));
      buttons.push(button("grant-prepare", "Review permission", () => void this.prepare(entry), !usable));
    } else {
      buttons.push(button("grant-pause", "Pause", () => void this.pause(entry)));
    }
    if (active && active.phase !== "revoked" && !prepared) buttons.push(button("grant-revoke", "Revoke", () => void this.revoke(active)));
    return h(
      "section",
      { class: "automation-grant", "aria-label": "Permission" },
      h("h4", { class: "automation-history-title" }, "Permission"),
      h("p", { class: "grant-state" }, state),
      prepared ? h("p", { class: "grant-review tone-muted" }, `Turning it on freezes this grant for version ${prepared.revision}:`) : null,
      prepared ? this.grantList(entry, prepared) : usable && d.enabled ? this.grantList(entry, usable) : null,
      h("div", { class: "automation-actions" }, buttons),
      this.said ? h("p", { class: `grant-said automation-said tone-${this.said.tone}`, role: "status" }, this.said.text) : null
    );
  }
}
