// The automation records the page reads, held to the members the host writes: the type check
// (vok_web/typecheck) compiles this file, so each record below that the checker accepts or
// refuses differently fails it.
import type { AutomationDraft, AutomationRun, RunSummary } from "../../src/js/automations.js";

type Trigger = AutomationDraft["trigger"];
type StepAction = AutomationDraft["steps"][number]["action"];
type Origin = RunSummary["origin"];

export const written: [Trigger[], StepAction[], Origin[]] = [
  [{ kind: "manual" }, { kind: "schedule", when: {} }, { kind: "schedule", when: { at: "09:00", days: ["mon", "fri"], tz: "Europe/Oslo" } }, { kind: "webhook" }],
  [
    { kind: "agent", target: { kind: "general", model: null }, prompt: "Sum it up", inputs: [{ kind: "step", step: "s1", port: "text" }] },
    { kind: "agent", target: { kind: "agent", name: "writer" }, prompt: "", inputs: [] },
    { kind: "approval", title: "Send it?", inputs: [{ kind: "input", name: "notes", port: "files" }] },
    { kind: "result", inputs: [{ kind: "literal", text: "done" }] },
  ],
  [
    { kind: "manual", request: "r1" },
    { kind: "schedule", schedule: "sc1", slot_ms: 1_700_000_000_000 },
    { kind: "schedule_manual", schedule: "sc1", request: "r2" },
    { kind: "webhook", endpoint: "e1", source: "github", account: "a1", event: "push" },
  ],
];

// @ts-expect-error a schedule's rule is its "when"
export const ruleByAnotherName: Trigger = { kind: "schedule", rule: { at: "09:00" } };
// @ts-expect-error a schedule trigger always carries its rule
export const scheduleWithoutRule: Trigger = { kind: "schedule" };
// @ts-expect-error a rule's interval is a number of minutes
export const minutesAsText: Trigger = { kind: "schedule", when: { every_minutes: "60" } };
// @ts-expect-error an approval shows a title, not a prompt
export const approvalPrompt: StepAction = { kind: "approval", title: "Send?", prompt: "Send?", inputs: [] };
// @ts-expect-error an agent step names who does its work
export const agentWithoutTarget: StepAction = { kind: "agent", prompt: "Sum it up", inputs: [] };
// @ts-expect-error an origin is one of the four the host writes
export const otherOrigin: Origin = { kind: "email", from: "x" };
// @ts-expect-error a scheduled run's slot is an instant in milliseconds
export const slotAsText: AutomationRun["origin"] = { kind: "schedule", schedule: "sc1", slot_ms: "soon" };
