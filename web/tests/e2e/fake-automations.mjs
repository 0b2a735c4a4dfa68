// The fake runtime's automations: saved automations of result and approval steps, their runs
// started by hand through the start protocol (a pending start under the client's request key,
// its admission, its acknowledgement, its withdrawal), and each run's work item and chat. It
// answers the automation kinds with records shaped as the runtime writes them (every key, in
// order), the work item of a run ("work_get", its question listed with the run's id) and the
// answer to it ("work_answer"), and sends the "orch" events the orchestrator would
// ("automation", "work"). A run publishes each finished step into its chat as a turn, and a
// finished run's result is posted once into the chat its automation reports to.
import { createHash, randomBytes } from "node:crypto";

const hex = (text) => createHash("sha256").update(text).digest("hex");

function stamp(ms) {
  return new Date(ms).toISOString().replace(/\.\d+Z$/, "Z");
}

export class FakeAutomations {
  constructor(host) {
    this.host = host;
    this.list = []; // {definition, revisions: [], pending, receipt, cancelled: Set, reportTo}
    this.runs = new Map(); // run id -> run
    // Set to make the next "automation_run" fail as a runtime that stopped would, after the
    // start was recorded.
    this.failNextRun = false;
    // The editor's saves: the receipt (null: withdrawn) and digest per request key, and set to
    // make the next save write its revision and then fail as a lost answer would.
    this.saveReceipts = new Map();
    this.loseNextSaveAnswer = false;
    // Set to hold the next save in flight until `releaseSave()` (the save is made then).
    this.holdNextSave = false;
    this.releaseSave = null;
    // Set to hold every "automation_get" unanswered; `releaseGet()` answers the oldest held.
    this.holdGets = false;
    this.heldGets = [];
    // Set to hold every "automation_validate" unanswered; `releaseValidation()` answers the
    // oldest held, judging the draft it was asked about.
    this.holdValidations = false;
    this.heldValidations = [];
    // Prepared, active and revoked grants by activation id; each automation's canvas.
    this.activations = new Map();
    this.layouts = new Map();
    // Webhooks: each automation's endpoint, the secret of each connection, the set-ups by
    // request key, each endpoint's delivery log (oldest first) and the bases this runtime
    // receives on (none: no listener). Set `loseNextSetupAnswer` to make the next set-up be
    // made and then fail as a lost answer would, `failNextProbe` to a text to make the next
    // check of an address fail with it.
    this.webhooks = new Map();
    this.webhookSecrets = new Map();
    this.webhookSetups = new Map();
    this.webhookLogs = new Map();
    this.webhookBases = ["http://127.0.0.1:4455/"];
    this.loseNextSetupAnswer = false;
    this.failNextProbe = null;
  }

  get project() {
    return this.host.project.id;
  }

  // An automation for the test: `steps` are {id, name, kind: "result", text} or {id, name,
  // kind: "approval", title} (an approval shows the text of the step before it) or {id, name,
  // kind: "fail", error} (the step and its run fail with `error`, as a call that breaks a limit
  // of the run's grant ends them; a call outside the grant is refused to the model, and the
  // run goes on). Its results are posted into `reportTo` (a chat's id) when given.
  add({ name, steps, inputs = [], reportTo = null }) {
    const now = Date.now();
    const id = `a-${hex(`${name}${randomBytes(4).toString("hex")}`)}`;
    const automation = {
      definition: { id, project: this.project, revision: 0, enabled: false, active_revision: null, schedule: null, webhook: null, activation: null, created_ms: now, updated_ms: now },
      revisions: [],
      pending: null,
      receipt: null,
      cancelled: new Set(),
      reportTo,
    };
    this.list.push(automation);
    this.save(id, { name, steps, inputs });
    return automation;
  }

  // Saves the next revision of automation `id` (the same steps when none are given).
  save(id, { name, steps, inputs } = {}) {
    const a = this.byId(id);
    const last = a.revisions[a.revisions.length - 1];
    const number = a.revisions.length + 1;
    const draft = {
      name: name ?? last.draft.name,
      trigger: { kind: "manual" },
      inputs: inputs ?? last.draft.inputs,
      steps: (steps ?? last.steps).map((s, i, all) => ({
        id: s.id,
        name: s.name,
        action:
          s.kind === "approval"
            ? { kind: "approval", title: s.title, inputs: i > 0 ? [{ kind: "step", step: all[i - 1].id, port: "text" }] : [] }
            : { kind: "result", inputs: [{ kind: "literal", text: s.text }] },
      })),
      authority: { actions: [], max_calls: 0, max_mutations: 0 },
    };
    a.revisions.push({ automation: id, number, digest: `v1:${hex(JSON.stringify(draft))}`, draft, created_ms: Date.now(), steps: steps ?? last.steps });
    a.definition.revision = number;
    a.definition.updated_ms = Date.now();
    this.orch("automation", { automation: id, run: null });
  }

  byId(id) {
    const a = this.list.find((x) => x.definition.id === id);
    if (!a) throw new Error("the automation is unavailable");
    return a;
  }

  orch(type, fields) {
    this.host.team.orch(type, fields);
  }

  revisionOf(a, number = a.definition.revision) {
    const { steps, ...revision } = a.revisions[number - 1];
    return revision;
  }

  entry(a) {
    return {
      active: a.definition.active_revision ? structuredClone(this.revisionOf(a, a.definition.active_revision)) : null,
      last_start: a.receipt ? structuredClone(a.receipt) : null,
      pending_start: a.pending ? structuredClone(a.pending) : null,
      webhook_availability: a.revisions.at(-1)?.draft.trigger.kind === "webhook" ? (this.webhooks.get(a.definition.id)?.draft.availability ?? "pending") : null,
      definition: { ...a.definition },
      revision: structuredClone(this.revisionOf(a)),
    };
  }

  summary(run) {
    const { id, work, conversation, created_ms, updated_ms, origin, phase, error } = run;
    return { id, work, conversation, revision: run.revision.number, origin: { ...origin }, phase, error, created_ms, updated_ms };
  }

  runRecord(run) {
    return {
      id: run.id,
      project: this.project,
      automation: run.automation,
      revision: structuredClone(run.revision),
      activation: null,
      selections: {},
      agents: {},
      descriptors: {},
      origin: { ...run.origin },
      inputs: structuredClone(run.inputs),
      input_digest: run.input_digest,
      phase: run.phase,
      work: run.work,
      conversation: run.conversation,
      steps: structuredClone(run.steps),
      questions: {},
      output: structuredClone(run.output),
      error: run.error,
      cancel_requested: false,
      created_ms: run.created_ms,
      updated_ms: run.updated_ms,
      owner: null,
    };
  }

  static runId(project, automation, request) {
    return `ar-${hex(JSON.stringify([project, automation, { kind: "manual", request }]))}`;
  }

  static digest(start) {
    return `v1:${hex(JSON.stringify([start.automation, start.expected, { kind: "manual", request: start.request }, start.inputs]))}`;
  }

  readStart(input) {
    for (const key of ["automation", "expected", "request", "inputs"])
      if (!(key in (input ?? {}))) throw new Error(`missing field \`${key}\``);
    const { previous = null, automation, expected, request, inputs } = input;
    if (typeof request !== "string" || request.trim() === "" || request.length > 256) throw new Error("an execution needs a bounded trigger identity");
    return { previous, automation, expected, request, inputs };
  }

  same(a, b) {
    return a.automation === b.automation && a.expected === b.expected && a.request === b.request && (a.previous ?? null) === (b.previous ?? null) && JSON.stringify(a.inputs) === JSON.stringify(b.inputs);
  }

  begin(start) {
    const a = this.byId(start.automation);
    const run = this.runs.get(FakeAutomations.runId(this.project, a.definition.id, start.request));
    if (run) {
      if (run.input_digest !== FakeAutomations.digest(start)) throw new Error("this start request names another execution");
      return start;
    }
    if (a.pending) return structuredClone(a.pending);
    if (a.definition.revision !== start.expected || a.cancelled.has(start.request)) throw new Error("review the current revision and use a new start request");
    if ((a.receipt?.run ?? null) !== (start.previous ?? null)) throw new Error("another execution already started; reopen this automation to review its last run");
    a.pending = structuredClone({ ...start, previous: start.previous ?? null });
    this.orch("automation", { automation: a.definition.id, run: null });
    return structuredClone(a.pending);
  }

  admit(start) {
    const pending = this.begin(start);
    if (!this.same(pending, start)) throw new Error("another start is pending; recover it before starting again");
    const a = this.byId(start.automation);
    const id = FakeAutomations.runId(this.project, a.definition.id, start.request);
    const found = this.runs.get(id);
    if (found) return found;
    if (a.definition.revision !== start.expected) throw new Error("the automation changed; review its current revision");
    return this.startRun(a, id, start.expected, { kind: "manual", request: start.request }, start.inputs, FakeAutomations.digest(start));
  }

  // A run of revision `number` of `a`, started at once.
  startRun(a, id, number, origin, inputs, inputDigest) {
    const now = Date.now();
    const revision = a.revisions[number - 1];
    const chat = this.host.newSession();
    chat.title = revision.draft.name;
    const work = `w-${randomBytes(6).toString("hex")}`;
    chat.work = work;
    const run = {
      id,
      automation: a.definition.id,
      revision: this.revisionOf(a, number),
      plan: revision.steps,
      origin,
      inputs: structuredClone(inputs),
      input_digest: inputDigest,
      phase: "pending",
      work,
      conversation: chat.id,
      steps: revision.steps.map((s) => ({ id: s.id, scope: `x-${s.id}`, conversation: `c-${s.id}`, phase: "pending", receipt: null, output: null, question: null, error: null })),
      output: { text: "", files: [] },
      error: null,
      created_ms: now,
      updated_ms: now,
      reported: false,
    };
    this.runs.set(id, run);
    this.orch("work", { item: { id: work }, by: "user" });
    setTimeout(() => this.drive(run), 0);
    return run;
  }

  // Runs the run's steps up to its next question or its end.
  drive(run) {
    if (["completed", "failed", "cancelled"].includes(run.phase)) return;
    run.phase = "running";
    for (let i = 0; i < run.steps.length; i++) {
      const step = run.steps[i];
      if (step.phase === "completed") continue;
      const plan = run.plan[i];
      if (plan.kind === "fail") {
        step.phase = "failed";
        step.error = plan.error;
        run.error = plan.error;
        return this.settle(run, "failed");
      }
      if (plan.kind === "approval") {
        if (step.question?.decision === "allow_once") {
          step.output = { text: step.question.detail, files: [] };
          step.phase = "completed";
          this.publish(run, plan.title, step.output.text);
          continue;
        }
        if (step.question?.decision === "deny") return this.settle(run, "cancelled");
        const shown = i > 0 ? (run.steps[i - 1].output?.text ?? "") : "";
        step.question = { id: `aq-${randomBytes(16).toString("hex")}`, title: plan.title, detail: shown, digest: `v1:${hex(`${run.id}${shown}`)}`, decision: null, action: null, files: [] };
        step.phase = "waiting_approval";
        run.phase = "waiting_approval";
        run.updated_ms = Date.now();
        this.orch("automation", { automation: run.automation, run: run.id });
        this.host.team.attention();
        return;
      }
      step.output = { text: this.textOf(run, i, plan), files: [] };
      step.phase = "completed";
      this.publish(run, plan.name, step.output.text);
    }
    run.output = structuredClone(run.steps[run.steps.length - 1]?.output ?? { text: "", files: [] });
    this.settle(run, "completed");
  }

  // What a step of the plan gives: a result step of the tests its text; a step saved by the
  // editor its bound text (an agent step answers its task with it).
  textOf(run, i, plan) {
    if (!plan.bindings) return plan.text;
    const b = plan.bindings[0];
    const bound = !b ? "" : b.kind === "literal" ? b.text : b.kind === "input" ? (run.inputs[b.name]?.value ?? "") : b.kind === "step" ? (run.steps[i - 1]?.output?.text ?? "") : "";
    return plan.kind === "agent" ? `${plan.prompt}\n\n${bound}`.trim() : bound;
  }

  // ---- the editor's kinds -------------------------------------------------------------------

  // A schedule draft's next three starts (the rule's days at its time, in the computer's zone).
  preview(draft) {
    const issue = draftIssues(draft)[0];
    if (issue) throw new Error(issue.message);
    const next = [];
    if (draft.trigger.kind === "schedule") {
      const [hh, mm] = draft.trigger.when.at.split(":").map(Number);
      const names = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];
      const days = draft.trigger.when.days ?? [];
      const now = Date.now();
      for (let d = 0; next.length < 3 && d < 14; d++) {
        const at = new Date(now);
        at.setDate(at.getDate() + d);
        at.setHours(hh, mm, 0, 0);
        if (at.getTime() <= now || (days.length > 0 && !days.includes(names[at.getDay()]))) continue;
        const label = `${at.toLocaleDateString("en-GB", { weekday: "short" })} ${String(hh).padStart(2, "0")}:${String(mm).padStart(2, "0")}`;
        next.push({ at_ms: at.getTime(), label });
      }
    }
    return { digest: `v1:${hex(JSON.stringify(draft))}`, trigger: structuredClone(draft.trigger), next };
  }

  static saveDigest(input) {
    return `v1:${hex(JSON.stringify([input.automation ?? null, input.expected ?? null, input.legacy ?? null, input.draft]))}`;
  }

  // The automation proposed for the older task schedule `id` of the fake's schedules: its
  // agent's step on the schedule's objective, then the result of it, started by the same rule;
  // the policies the task ran under, and the schedule's version the proposal was read from.
  legacyOf(id) {
    const s = this.host.schedules.list.find((x) => x.id === id);
    if (!s || s.target) throw new Error("the schedule is unavailable");
    const pad = (n) => String(n).padStart(2, "0");
    const draft = {
      name: s.objective.slice(0, 200),
      trigger: { kind: "schedule", when: { at: `${pad(s.hour)}:${pad(s.minute)}`, days: [...s.days] } },
      inputs: [],
      steps: [
        { id: "legacy-work", name: "Work", action: { kind: "agent", target: { kind: "agent", name: s.agent }, prompt: s.objective, inputs: [] } },
        { id: "legacy-result", name: "Result", action: { kind: "result", inputs: [{ kind: "step", step: "legacy-work", port: "text" }, { kind: "step", step: "legacy-work", port: "files" }] } },
      ],
      authority: { actions: [], max_calls: 256, max_mutations: 32 },
    };
    // The policies the task ran under, as the runtime's record writes them (the digest of the
    // schedule's configuration is the fake's own).
    const policies = {
      schedule: s.id,
      source_version: s.version,
      source_digest: `fake-${s.id}-${s.version}`,
      step: "legacy-work",
      after: [],
      budget: null,
      rules: [],
      work: null,
      report_to: null,
      max_attempts: 1,
      retry_delay_ms: 300000,
    };
    return { policies, schedule: s.id, version: s.version, draft };
  }

  saveSource(input) {
    if (this.holdNextSave) {
      this.holdNextSave = false;
      return new Promise((resolve, reject) => {
        this.releaseSave = () => {
          try {
            resolve(this.saveSource(input));
          } catch (e) {
            reject(e);
          }
        };
      });
    }
    const request = typeof input?.request === "string" ? input.request : "";
    if (request === "" || request.length > 256) throw new Error("saving needs a bounded request key");
    const draft = readDraft(input.draft);
    const digest = FakeAutomations.saveDigest({ ...input, draft });
    const known = this.saveReceipts.get(request);
    if (known) {
      if (known.digest !== digest) throw new Error("this save request already names another edit");
      if (!known.receipt) throw new Error("this save request was cancelled");
      return structuredClone(known.receipt);
    }
    let a;
    // An adoption: the schedule must still be the version proposed and have no automation.
    const legacy = typeof input.automation === "string" ? null : input.legacy ?? null;
    const source = legacy ? this.host.schedules.list.find((x) => x.id === legacy.schedule) : null;
    if (legacy && !source) throw new Error("the schedule is unavailable");
    if (legacy && (source.target || source.version !== legacy.expected)) throw new Error("the schedule changed or already has an automation; reload before saving");
    if (typeof input.automation === "string") {
      a = this.byId(input.automation);
      if (a.definition.revision !== input.expected) throw new Error("the automation changed; reload before saving");
    } else {
      const now = Date.now();
      const id = `a-${hex(JSON.stringify([this.project, request]))}`;
      a = {
        definition: { id, project: this.project, revision: 0, enabled: false, active_revision: null, schedule: null, webhook: null, activation: null, created_ms: now, updated_ms: now },
        revisions: [],
        pending: null,
        receipt: null,
        cancelled: new Set(),
        reportTo: null,
      };
      this.list.push(a);
    }
    const number = a.revisions.length + 1;
    const revision = { automation: a.definition.id, number, digest: `v1:${hex(JSON.stringify(draft))}`, draft, created_ms: Date.now(), steps: planOf(draft) };
    a.revisions.push(revision);
    a.definition.revision = number;
    a.definition.updated_ms = Date.now();
    // The schedule is taken over (its target set) when the automation is turned on; the
    // revision keeps the policies the task ran under as "legacy", as the runtime's does.
    if (source) {
      a.definition.schedule = source.id;
      revision.legacy = this.legacyOf(source.id).policies;
    }
    const receipt = { automation: a.definition.id, revision: number, digest: revision.digest };
    this.saveReceipts.set(request, { digest, receipt });
    this.orch("automation", { automation: a.definition.id, run: null });
    if (this.loseNextSaveAnswer) {
      this.loseNextSaveAnswer = false;
      throw new Error("the runtime stopped before it answered");
    }
    return structuredClone(receipt);
  }

  cancelSave(input) {
    const request = typeof input?.request === "string" ? input.request : "";
    if (request === "" || request.length > 256) throw new Error("cancelling a save needs its bounded request key");
    const draft = readDraft(input.draft);
    const digest = FakeAutomations.saveDigest({ ...input, draft });
    const known = this.saveReceipts.get(request);
    if (!known) {
      this.saveReceipts.set(request, { digest, receipt: null });
      return { saved: null };
    }
    if (known.digest !== digest) throw new Error("this save request names another edit");
    return { saved: known.receipt ? structuredClone(known.receipt) : null };
  }

  prepare(input) {
    if (!Number.isInteger(input?.expected) || input.expected < 0) throw new Error("which revision?");
    const a = this.byId(typeof input.automation === "string" ? input.automation : "");
    if (a.definition.revision !== input.expected) throw new Error("the automation changed; review its current revision");
    const { draft, digest } = a.revisions[input.expected - 1];
    let webhook = null;
    if (draft.trigger.kind === "webhook") {
      const endpoint = this.webhooks.get(a.definition.id);
      if (!endpoint) throw new Error("connect this webhook before activation");
      if (endpoint.draft.availability === "pending" || endpoint.draft.verified_ms === null) throw new Error("verify this webhook connection before activation");
      webhook = { endpoint: endpoint.id, connection: endpoint.draft.id, account: endpoint.account, url: endpoint.draft.url, max_per_hour: endpoint.draft.max_per_hour };
    }
    const selections = {};
    const agents = {};
    for (const s of draft.steps) {
      if (s.action.kind !== "agent") continue;
      const named = s.action.target.kind === "agent" ? s.action.target.name : null;
      selections[s.id] = { model: named ? "fake/agent-model" : (s.action.target.model ?? "fake/chat-model"), agent: named ? { name: named } : null };
      if (named) agents[named] = { name: named };
    }
    const descriptors = {};
    for (const x of draft.authority?.actions ?? []) descriptors[x.action] = { name: x.action };
    const id = `ag-${randomBytes(16).toString("hex")}`;
    const grant = { webhook, id, automation: a.definition.id, revision: input.expected, digest: `v2:${hex(`${id}${digest}`)}`, selections, agents, descriptors, phase: "prepared", created_ms: Date.now() };
    this.activations.set(id, grant);
    return structuredClone(grant);
  }

  activate(input) {
    const grant = this.activations.get(input?.activation);
    const a = this.byId(typeof input?.automation === "string" ? input.automation : "");
    if (!grant) throw new Error("the automation execution is unavailable");
    if (grant.automation !== a.definition.id || grant.digest !== input.digest) throw new Error("the activation changed; review it again");
    if (grant.revision !== a.definition.revision || grant.phase === "revoked") throw new Error("the activation changed; review it again");
    const { draft } = a.revisions[grant.revision - 1];
    if (draft.trigger.kind === "schedule") {
      if (draft.inputs.some((i) => i.required)) throw new Error("scheduled inputs must be supplied by explicit step bindings");
      a.definition.schedule ??= `s-${randomBytes(6).toString("hex")}`;
    }
    if (draft.trigger.kind === "webhook") {
      const endpoint = this.webhooks.get(a.definition.id);
      if (!endpoint || grant.webhook?.connection !== endpoint.draft.id) throw new Error("the webhook connection changed before activation");
      Object.assign(endpoint, { active: structuredClone(endpoint.draft), active_since_ms: Date.now(), enabled: true, updated_ms: Date.now() });
    }
    grant.phase = "active";
    Object.assign(a.definition, { enabled: true, active_revision: grant.revision, activation: grant.id, updated_ms: Date.now() });
    this.orch("automation", { automation: a.definition.id, run: null });
    return { ...a.definition };
  }

  revoke(input) {
    const grant = this.activations.get(input?.activation);
    if (!grant) throw new Error("the automation execution is unavailable");
    if (grant.digest !== input.digest) throw new Error("the grant changed; review it again");
    grant.phase = "revoked";
    const a = this.byId(grant.automation);
    if (a.definition.activation === grant.id) {
      a.definition.enabled = false;
      a.definition.updated_ms = Date.now();
      const endpoint = this.webhooks.get(a.definition.id);
      if (endpoint) endpoint.enabled = false;
    }
    this.orch("automation", { automation: a.definition.id, run: null });
    return {};
  }

  // Answers the oldest "automation_get" held by `holdGets` (read as things are now).
  releaseGet() {
    const answer = this.heldGets.shift();
    if (!answer) throw new Error("no automation_get is held");
    const holding = this.holdGets;
    this.holdGets = false;
    answer();
    this.holdGets = holding;
  }

  // Answers the oldest "automation_validate" held by `holdValidations`.
  releaseValidation() {
    const answer = this.heldValidations.shift();
    if (!answer) throw new Error("no automation_validate is held");
    answer();
  }

  // ---- webhooks -------------------------------------------------------------------------------

  webhookSetup(input) {
    if (this.webhookBases.length === 0) throw new Error("No webhook connection is available on this runtime.");
    const base = typeof input?.base === "string" ? input.base : "";
    if (!this.webhookBases.includes(base)) throw new Error("Use an HTTPS base on port443 or this runtime's local listener, without credentials or another path.");
    if (!Number.isInteger(input?.expected)) throw new Error("which revision?");
    const request = typeof input.request === "string" ? input.request : "";
    const perHour = input.max_per_hour ?? 60;
    const a = this.byId(typeof input.automation === "string" ? input.automation : "");
    const endpointId = `wh-${hex(JSON.stringify([this.project, a.definition.id]))}`;
    const url = `${base}webhooks/v1/${endpointId}`;
    const digest = `v1:${hex(JSON.stringify([a.definition.id, input.expected, url, perHour]))}`;
    let receipt = this.webhookSetups.get(request);
    if (receipt && receipt.digest !== digest) throw new Error("this setup request already names another connection");
    if (!receipt) {
      if (input.expected !== a.definition.revision || a.revisions.at(-1).draft.trigger.kind !== "webhook") throw new Error("save the current webhook revision before configuring its connection");
      const now = Date.now();
      const connection = { id: `hc-${hex(JSON.stringify([this.project, a.definition.id, request]))}`, url, max_per_hour: perHour, availability: "pending", verified_ms: null };
      const endpoint = this.webhooks.get(a.definition.id) ?? { id: endpointId, project: this.project, automation: a.definition.id, account: endpointId, draft: null, active: null, active_since_ms: 0, enabled: false, created_ms: now, updated_ms: now };
      Object.assign(endpoint, { draft: connection, updated_ms: now });
      this.webhooks.set(a.definition.id, endpoint);
      Object.assign(a.definition, { webhook: endpointId, updated_ms: now });
      receipt = { endpoint: endpointId, request, digest, connection: structuredClone(connection), created_ms: now };
      this.webhookSetups.set(request, receipt);
      this.webhookSecrets.set(connection.id, randomBytes(32).toString("base64url"));
      this.orch("automation", { automation: a.definition.id, run: null });
    }
    if (this.loseNextSetupAnswer) {
      this.loseNextSetupAnswer = false;
      throw new Error("the runtime stopped before it answered");
    }
    const endpoint = this.webhooks.get(a.definition.id);
    return { receipt: structuredClone(receipt), endpoint: structuredClone(endpoint), secret: this.webhookSecrets.get(receipt.connection.id) };
  }

  endpointById(id) {
    const endpoint = [...this.webhooks.values()].find((e) => e.id === id);
    if (!endpoint) throw new Error("the webhook is unavailable");
    return endpoint;
  }

  logDelivery(endpoint, state, { reason = null, run = null } = {}) {
    const log = this.webhookLogs.get(endpoint.id) ?? [];
    log.push({ at_ms: Date.now(), state, reason, run });
    this.webhookLogs.set(endpoint.id, log.slice(-100));
  }

  webhookProbe(input) {
    const endpoint = this.endpointById(typeof input?.endpoint === "string" ? input.endpoint : "");
    if (endpoint.draft.id !== input.connection) throw new Error("The webhook connection changed. Reload it before checking.");
    const failure = this.failNextProbe;
    this.failNextProbe = null;
    if (failure) {
      Object.assign(endpoint.draft, { availability: "pending", verified_ms: null });
      throw new Error(failure);
    }
    Object.assign(endpoint.draft, { availability: "local", verified_ms: Date.now() });
    this.logDelivery(endpoint, "preview");
    this.orch("automation", { automation: endpoint.automation, run: null });
    return structuredClone(endpoint);
  }

  // An event posted to the webhook of automation `id` as a sender would: `signed` false is a
  // request whose signature does not verify. Answers {status, run, duplicate} as the receiver
  // would, and logs the delivery.
  deliver(id, { event, inputs = {}, signed = true }) {
    const a = this.byId(id);
    const endpoint = this.webhooks.get(id);
    if (!endpoint?.active || !endpoint.enabled || !signed) {
      if (endpoint) this.logDelivery(endpoint, "rejected", { reason: "Request not verified" });
      return { status: 401 };
    }
    const runId = `run-${hex(JSON.stringify([endpoint.id, endpoint.active.id, event]))}`;
    const found = this.runs.get(runId);
    if (found) {
      this.logDelivery(endpoint, "duplicate", { run: runId });
      return { status: 202, run: runId, duplicate: true };
    }
    this.startRun(a, runId, a.definition.active_revision, { kind: "webhook", endpoint: endpoint.id, event }, inputs, `v1:${hex(JSON.stringify(inputs))}`);
    this.logDelivery(endpoint, "admitted", { run: runId });
    return { status: 202, run: runId, duplicate: false };
  }

  // A finished step's turn in the run's chat.
  publish(run, input, answer) {
    const s = this.host.sessions.get(run.conversation);
    s.turns.push({ index: s.turns.length, input, answer, steered: [], cancelled: false, at: stamp(Date.now()), footer: [], activity: [], has_trace: false, elapsed_ms: 0 });
    s.updated_at = stamp(Date.now());
  }

  settle(run, phase) {
    run.phase = phase;
    run.updated_ms = Date.now();
    const a = this.byId(run.automation);
    const s = a.reportTo ? this.host.sessions.get(a.reportTo) : null;
    if (phase === "completed" && s && !run.reported) {
      run.reported = true;
      const post = { from: run.revision.draft.name, title: run.revision.draft.name, text: run.output.text, ok: true, at: stamp(Date.now()), after: s.turns.length > 0 ? s.turns.length - 1 : null, work: run.id };
      (s.posts ??= []).push(post);
      this.host.emit({ kind: "post", session: a.reportTo, post });
    }
    this.orch("automation", { automation: run.automation, run: run.id });
    this.orch("work", { item: { id: run.work }, by: "user" });
    this.host.team.attention();
  }

  acknowledge(start) {
    const a = this.byId(start.automation);
    const run = this.runs.get(FakeAutomations.runId(this.project, a.definition.id, start.request));
    if (!run) throw new Error("the automation execution is unavailable");
    const receipt = { request: { ...start, previous: start.previous ?? null }, run: run.id, work: run.work };
    if (a.pending && this.same(a.pending, start)) {
      a.receipt = receipt;
      a.pending = null;
    } else if (!a.receipt) {
      a.receipt = receipt;
    }
    this.orch("automation", { automation: a.definition.id, run: run.id });
    return structuredClone(receipt);
  }

  cancel(input) {
    if (!Number.isInteger(input?.expected) || input.expected < 0) throw new Error("which revision?");
    const a = this.byId(input.automation);
    if (a.pending?.request === input.request) a.pending = null;
    const run = this.runs.get(FakeAutomations.runId(this.project, a.definition.id, input.request));
    if (!run) a.cancelled.add(input.request);
    this.orch("automation", { automation: a.definition.id, run: null });
    return { run: run ? this.runRecord(run) : null };
  }

  page(items, cursor, limit, key) {
    const size = Math.min(100, Math.max(1, Number.isInteger(limit) && limit >= 0 ? limit : 20));
    const start = typeof cursor === "string" ? items.findIndex((x) => key(x) === cursor) + 1 : 0;
    const shown = items.slice(start, start + size);
    return { shown, next: start + size < items.length ? key(shown[shown.length - 1]) : null };
  }

  runOfWork(work) {
    return [...this.runs.values()].find((r) => r.work === work);
  }

  // A run's work item as work_get answers it: its question, listed with the run's id.
  workDetail(run) {
    const s = this.host.sessions.get(run.conversation);
    const waiting = run.phase === "waiting_approval" ? run.steps.filter((st) => st.question && !st.question.decision) : [];
    const questions = waiting.map((st) => ({
      files: [],
      request: null,
      id: { run: run.id, question: st.question.id, digest: st.question.digest },
      task: null,
      title: st.question.title,
      detail: st.question.detail,
      choices: [
        { label: "Approve", decision: "allow_once" },
        { label: "Deny", decision: "deny" },
      ],
    }));
    const done = ["completed", "failed", "cancelled"].includes(run.phase);
    return {
      item: { delivery_error: null, run: run.id, id: run.work, project: this.project, title: run.revision.draft.name, target: null, start_receipt: null, conversation: run.conversation, conversation_missing: false, root_task: null, tasks: [], state: done ? "completed" : questions.length > 0 ? "needs_you" : "in_progress", status: done ? "Completed" : "In progress", reason: null, questions, summary: null, error: run.error, failures: [], outputs: [], origin: "automation", updated_ms: run.updated_ms, cancel_tasks: [], cancel_conversation: false, retry_task: null },
      transcript: s.turns.slice(-30).map((t) => ({ ...structuredClone(t), posts: [] })),
      retained: null,
      conversations: [],
      usage: [],
      template: null,
      active_receipt: null,
    };
  }

  answer(run, input) {
    const id = input?.id;
    if (!id || typeof id !== "object" || id.run !== run.id) throw new Error("that approval belongs to another work item");
    if (!["allow_once", "deny"].includes(input.decision)) throw new Error("an execution approval applies only to this question");
    const step = run.steps.find((st) => st.question?.id === id.question && st.question.digest === id.digest);
    if (!step) throw new Error("the approval changed; reload it before answering");
    return this.decide(run, step, input.decision, id);
  }

  // Records the answer (the feed hears the question closed under `closed`) and goes on.
  decide(run, step, decision, closed) {
    if (step.question.decision) {
      if (step.question.decision === decision) return {};
      throw new Error("this question already has another answer");
    }
    if (run.phase !== "waiting_approval") throw new Error("this execution is no longer waiting for an answer");
    step.question.decision = decision;
    this.host.emit({ kind: "approval_closed", id: closed });
    setTimeout(() => this.drive(run), 0);
    return {};
  }

  // "approve" with a run question's own id, as the waiting list answers it; false for an id of
  // no run's question.
  approve(id, decision) {
    for (const run of this.runs.values())
      for (const step of run.steps)
        if (step.question?.id === id) {
          if (!["allow_once", "deny"].includes(decision)) throw new Error("this approval applies only to this question");
          this.decide(run, step, decision, id);
          return true;
        }
    return false;
  }

  // The waiting list's items of the runs: each unanswered question of a waiting run, and the
  // outcome of an ended one (unless `cleared` says it was cleared), as the program lists them.
  items(cleared) {
    const out = [];
    for (const run of this.runs.values()) {
      const chat = this.host.sessions.get(run.conversation);
      const place = `${this.host.project.name} \u00b7 ${chat?.title || "Untitled"}`;
      if (run.phase === "waiting_approval") {
        for (const st of run.steps)
          if (st.question && !st.question.decision)
            out.push({ id: st.question.id, kind: "question", project: this.project, chat: run.conversation, title: st.question.title, place, line: st.question.detail, at_ms: run.updated_ms, choices: [{ label: "Approve", decision: "allow_once" }, { label: "Deny", decision: "deny" }] });
      } else if (["completed", "failed", "cancelled", "interrupted"].includes(run.phase)) {
        const id = `automation-result/${run.id}/${run.updated_ms}`;
        if (!cleared(id)) out.push({ id, kind: run.phase === "completed" ? "finished" : "failed", project: this.project, chat: run.conversation, title: run.revision.draft.name, place, line: (run.error ?? run.output.text).slice(0, 500), at_ms: run.updated_ms });
      }
    }
    return out;
  }

  // The resource kinds on the project; undefined for a kind or work item not of automations.
  resource(kind, input) {
    const text = (key) => (typeof input?.[key] === "string" ? input[key] : "");
    switch (kind) {
      case "automations": {
        const sorted = [...this.list].sort((x, y) => y.definition.updated_ms - x.definition.updated_ms);
        const { shown, next } = this.page(sorted, input?.cursor, input?.limit ?? 50, (a) => a.definition.id);
        return { entries: shown.map((a) => this.entry(a)), next };
      }
      case "automation_get": {
        if (this.holdGets)
          return new Promise((resolve, reject) =>
            this.heldGets.push(() => {
              try {
                resolve(this.resource(kind, input));
              } catch (e) {
                reject(e);
              }
            })
          );
        if (typeof input?.legacy_schedule === "string") return { legacy: this.legacyOf(input.legacy_schedule) };
        const a = this.byId(text("automation"));
        const grant = a.definition.activation ? this.activations.get(a.definition.activation) : null;
        return { entry: this.entry(a), layout: structuredClone(this.layouts.get(a.definition.id) ?? { version: 0, positions: {} }), activation: grant ? structuredClone(grant) : null };
      }
      case "tools":
        return structuredClone(TOOLS);
      case "automation_validate": {
        const draft = readDraft(input?.draft);
        const judged = { can_save: draft.steps.length <= 8, issues: draftIssues(draft), activation_issues: activationIssues(draft) };
        if (this.holdValidations) return new Promise((resolve) => this.heldValidations.push(() => resolve(judged)));
        return judged;
      }
      case "automation_preview":
        return this.preview(readDraft(input?.draft));
      case "automation_save":
        return input?.cancel === true ? this.cancelSave(input) : this.saveSource(input);
      case "automation_layout": {
        const a = this.byId(text("automation"));
        const stored = this.layouts.get(a.definition.id) ?? { version: 0, positions: {} };
        const expected = Number.isInteger(input?.expected) && input.expected >= 0 ? input.expected : 0;
        if (!input?.layout || typeof input.layout.positions !== "object") throw new Error("missing field `layout`");
        if (stored.version !== expected) throw new Error("the canvas changed; reload before moving its steps");
        const ids = new Set(this.revisionOf(a).draft.steps.map((s) => s.id));
        const positions = Object.entries(input.layout.positions);
        if (positions.length > 8 || positions.some(([id, p]) => !ids.has(id) || !(Math.abs(p.x) <= 100000) || !(Math.abs(p.y) <= 100000)))
          throw new Error("canvas positions must name existing steps and stay within the canvas");
        const layout = { version: expected + 1, positions: structuredClone(input.layout.positions) };
        this.layouts.set(a.definition.id, layout);
        return structuredClone(layout);
      }
      case "automation_prepare":
        return this.prepare(input);
      case "automation_activate":
        return this.activate(input);
      case "automation_pause": {
        const a = this.byId(text("automation"));
        a.definition.enabled = false;
        a.definition.updated_ms = Date.now();
        this.orch("automation", { automation: a.definition.id, run: null });
        return { ...a.definition };
      }
      case "automation_revoke":
        return this.revoke(input);
      case "automation_history": {
        const a = this.byId(text("automation"));
        const runs = [...this.runs.values()].filter((r) => r.automation === a.definition.id).sort((x, y) => y.created_ms - x.created_ms || (x.id < y.id ? 1 : -1));
        const { shown, next } = this.page(runs, input?.cursor, input?.limit ?? 20, (r) => r.id);
        return { runs: shown.map((r) => this.summary(r)), next };
      }
      case "automation_execution": {
        const run = this.runs.get(text("run"));
        if (!run) throw new Error("the automation execution is unavailable");
        return this.runRecord(run);
      }
      case "automation_begin_start":
        return this.begin(this.readStart(input));
      case "automation_run": {
        const start = this.readStart(input);
        if (this.failNextRun) {
          this.failNextRun = false;
          this.begin(start);
          throw new Error("the runtime stopped before it answered");
        }
        return this.runRecord(this.admit(start));
      }
      case "automation_acknowledge_start":
        return this.acknowledge(this.readStart(input));
      case "automation_cancel_start":
        return this.cancel(input);
      case "webhook_setup":
        return this.webhookSetup(input);
      case "webhook_get": {
        const a = this.byId(text("automation"));
        const endpoint = a.definition.webhook ? this.endpointById(a.definition.webhook) : null;
        return { endpoint: endpoint ? structuredClone(endpoint) : null, deliveries: endpoint ? structuredClone(this.webhookLogs.get(endpoint.id) ?? []) : [], connection: { available: this.webhookBases.length > 0, base: [...this.webhookBases] } };
      }
      case "webhook_probe":
        return this.webhookProbe(input);
      case "work_get": {
        const run = this.runOfWork(text("work"));
        return run ? this.workDetail(run) : undefined;
      }
      case "work_answer": {
        const run = this.runOfWork(text("work"));
        return run ? this.answer(run, input) : undefined;
      }
      default:
        return undefined;
    }
  }
}

// ---- drafts as the runtime judges them ---------------------------------------------------------

function readDraft(draft) {
  for (const key of ["name", "trigger", "steps"]) if (!draft || !(key in draft)) throw new Error(`missing field \`${key}\``);
  return { name: draft.name, trigger: draft.trigger, inputs: draft.inputs ?? [], steps: draft.steps, authority: draft.authority ?? { actions: [], max_calls: 256, max_mutations: 32 } };
}

const identifier = (t) => typeof t === "string" && /^[A-Za-z0-9_-]{1,64}$/.test(t);
// The project's actions as the "tools" kind lists them: two with their input schemas.
const TOOLS = [
  { name: "files.read", summary: "read a file of the project", risk: "read", input_schema: { type: "object", required: ["path"], properties: { path: { type: "string" }, sheet: { type: "string" } } }, auto_eligible: true, person_only: false, ask_each_time: false },
  { name: "notes.write", summary: "write a note", risk: "mutate", input_schema: { type: "object", required: ["text"], properties: { text: { type: "string" } } }, auto_eligible: false, person_only: false, ask_each_time: false },
];

const blank = (t) => typeof t !== "string" || t.trim() === "";

// The draft's first broken rule, as one issue aimed at its section (and step), or none.
export function draftIssues(draft) {
  const one = (field, message, step = null) => [{ step, field, message }];
  if (blank(draft.name) || draft.name.length > 240) return one("Name", "an automation needs a name of at most 240 bytes");
  if (draft.steps.length < 1 || draft.steps.length > 8) return one("Steps", "an automation needs one to eight steps");
  if (draft.trigger.kind === "schedule") {
    const at = String(draft.trigger.when?.at ?? "");
    const m = /^(\d{1,2}):(\d{2})$/.exec(at.trim());
    if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return one("Start", `\`${at}\` is not a time of day; use HH:MM, e.g. 09:00`);
  }
  if (draft.inputs.length > 32) return one("Inputs", "an automation supports at most 32 inputs");
  const names = draft.inputs.map((i) => i.name);
  if (names.some((n) => !identifier(n)) || new Set(names).size !== names.length) return one("Inputs", "input names must be unique identifiers");
  const ids = new Set();
  const stepNames = new Set();
  for (const s of draft.steps) {
    if (!identifier(s.id) || blank(s.name) || ids.has(s.id) || stepNames.has(s.name)) return one("Name", "step identifiers and names must be bounded and unique", s.id);
    ids.add(s.id);
    stepNames.add(s.name);
  }
  for (const [i, s] of draft.steps.entries()) {
    if (s.action.kind === "agent" && blank(s.action.prompt)) return one("Task", "an agent step needs an existing agent and a bounded prompt", s.id);
    if (s.action.kind === "approval" && blank(s.action.title)) return one("Question", "an approval needs a bounded title", s.id);
    for (const b of s.action.inputs ?? []) {
      if (b.kind === "input" && !draft.inputs.some((x) => x.name === b.name && x.port === b.port)) return one("Inputs", "an input binding must match a declared port", s.id);
      if (b.kind === "step" && (i === 0 || draft.steps[i - 1].id !== b.step)) return one("Inputs", "a binding must name the immediately preceding step", s.id);
    }
  }
  const { max_calls, max_mutations, actions } = draft.authority;
  if (!(max_calls >= 1 && max_calls <= 1000 && max_mutations <= max_calls)) return one("Permissions", "run limits must allow one to 1000 calls with no larger mutation limit");
  for (const x of actions) if (blank(x.action) || !(x.per_run > 0) || !(x.quota?.count > 0) || !(x.quota.window_ms >= 1000 && x.quota.window_ms <= 2_592_000_000)) return one("Permissions", "action limits must be explicit, positive and bounded");
  for (const x of actions) for (const b of Object.values(x.inputs ?? {})) if (b.kind === "input" && !names.includes(b.name)) return one("Permissions", "an authority binding names an unknown input");
  return [];
}

export function activationIssues(draft) {
  if (draft.trigger.kind !== "schedule" || !draft.inputs.some((i) => i.required)) return [];
  return [{ step: null, field: "Execution inputs", message: "Schedules cannot supply required inputs. Use explicit step values or make these inputs optional." }];
}

// The fake's plan of a saved draft: each step with what it needs to run.
function planOf(draft) {
  return draft.steps.map((s) => ({ id: s.id, name: s.name, kind: s.action.kind, title: s.action.title, prompt: s.action.prompt, bindings: s.action.inputs ?? [] }));
}
