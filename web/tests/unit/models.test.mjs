import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { specOfSummary, modelTitle, modelGroups } = await load("js/model-picker.js");
const { endpointRows } = await load("js/settings.js");
const { Catalog } = await load("js/catalog.js");

const account = "lab~7d5e0c1a-1111-4222-8333-944445555666";
const list = [
  { provider: "ollama", label: "Ollama", kind: "local", ready: false, detail: "not running", fix: "ollama serve", models: [] },
  {
    provider: "openai",
    label: "OpenAI API",
    kind: "api",
    ready: true,
    detail: "key set",
    fix: null,
    models: ["gpt-5", "text-embedding-3-large", "o3"],
    model_options: [{ id: "gpt-5", label: "GPT-5", efforts: ["low", "high"] }],
  },
  { provider: "lab", label: "lab", kind: "endpoint", ready: true, detail: "connected", fix: null, models: ["lab-model", "lab-small"] },
  { provider: account, label: "lab", kind: "endpoint", ready: true, detail: "connected", fix: null, models: ["lab-model"] },
  { provider: "home~0d5e0c1a-1111-4222-8333-944445555666", label: "home", kind: "endpoint", ready: false, detail: "not reachable", fix: null, models: [] },
];

test("a summary's model reads as the spec it names", () => {
  const cases = [
    ["openai gpt-5", "openai:gpt-5"],
    [`${account} lab-model`, `${account}:lab-model`],
    ["claude sonnet@high", "claude:sonnet@high"],
    ["mock mock-script", "mock:mock-script"],
    ["ollama a · anthropic b", null],
    ["", null],
    [undefined, null],
  ];
  for (const [summary, spec] of cases) assert.equal(specOfSummary(summary), spec, String(summary));
});

test("a model is named by its back end's label, an account by its endpoint, never by its id or code word", () => {
  const cases = [
    ["openai:gpt-5", "OpenAI API · GPT-5"],
    ["openai:gpt-5@high", "OpenAI API · GPT-5 · high"],
    ["openai:gpt-5@max", "OpenAI API · gpt-5@max"],
    // A one-word id the catalog does not name reads as a name; any other is the model's own.
    [`${account}:lab-model`, "lab · lab-model"],
    ["other~0d5e0c1a-1111-4222-8333-944445555666:m", "Other · M"],
    ["mock:mock-script", "Mock · mock-script"],
    ["claude:sonnet", "Claude · Sonnet"],
    ["ollama:llama3.2", "Ollama · llama3.2"],
  ];
  for (const [spec, title] of cases) assert.equal(modelTitle(list, spec), title, spec);
});

test("the groups: ready back ends without embedding models, an endpoint once, the chat's model first when unlisted", () => {
  const groups = modelGroups(list, "openai:gpt-4o");
  assert.deepEqual(
    groups.map((g) => [g.label, g.entries.map((e) => e.spec)]),
    [
      ["This chat", ["openai:gpt-4o"]],
      ["OpenAI API", ["openai:gpt-5", "openai:o3"]],
      ["lab", [`${account}:lab-model`, "lab:lab-small"]],
    ]
  );
  assert.deepEqual(groups[1].entries[0].efforts, ["low", "high"]);
  // A listed model, or an effort of one, needs no group of its own.
  assert.equal(modelGroups(list, "openai:gpt-5@high")[0].label, "OpenAI API");
  assert.equal(modelGroups(list, null)[0].label, "OpenAI API");
});

test("the settings show an endpoint and the keys added for it as one row", () => {
  const rows = endpointRows(list);
  assert.deepEqual(
    rows.map((r) => [r.name, r.endpoint?.provider ?? null, r.accounts.map((a) => a.provider)]),
    [
      ["lab", "lab", [account]],
      ["home", null, ["home~0d5e0c1a-1111-4222-8333-944445555666"]],
    ]
  );
});

test("the menu offers to connect what is not ready, in its order, endpoints without a key and key accounts not ready", async () => {
  const { connectOffers } = await load("js/model-connect.js");
  const row = (provider, ready, kind = "api") => ({ provider, label: provider.toUpperCase(), kind, ready, detail: "", fix: null, models: [] });
  const offers = connectOffers([
    row("openai", false),
    row("ollama", false, "local"),
    row("anthropic", true),
    row("claude", false, "subscription"),
    row("lab", false, "endpoint"),
    // An endpoint with a key added here is connected already, though its own row is not ready.
    row("keyed", false, "endpoint"),
    row("keyed~7d5e0c1a-1111-4222-8333-944445555666", true, "endpoint"),
    row("ready-lab", true, "endpoint"),
    // An endpoint whose only added key is asked again: that account takes a new key.
    row("home", false, "endpoint"),
    row("home~0d5e0c1a-1111-4222-8333-944445555666", false, "endpoint"),
    row("anthropic~1d5e0c1a-1111-4222-8333-944445555666", false),
    // An agent program's account is signed in again, not given a key.
    row("claude~2d5e0c1a-1111-4222-8333-944445555666", false, "subscription"),
    // Not one the menu knows how to connect.
    row("mock", false),
  ]);
  assert.deepEqual(
    offers.map((o) => [o.provider, o.how, o.account === true]),
    [
      ["claude", "setup", false],
      ["ollama", "setup", false],
      ["openai", "key", false],
      ["lab", "key", false],
      ["home~0d5e0c1a-1111-4222-8333-944445555666", "key", true],
      ["anthropic~1d5e0c1a-1111-4222-8333-944445555666", "key", true],
    ]
  );
  assert.equal(offers.find((o) => o.account).name, "HOME~0D5E0C1A-1111-4222-8333-944445555666", "an account is named by its label");
  assert.equal(offers.find((o) => o.provider === "lab").name, "LAB", "an endpoint is named by its label");
  assert.equal(offers.find((o) => o.provider === "openai").keyPage, "https://platform.openai.com/api-keys");
});

test("subscription usage is worded by window, with what is left, its level and its reset", async () => {
  const { usageShown, windowName, untilReset } = await load("js/usage.js");
  assert.deepEqual(
    [{ minutes: 10080 }, { minutes: 45 }, { minutes: 2880 }, { minutes: 300 }, { minutes: 300, bucket: "opus" }, { bucket: "spark" }, {}].map((w) =>
      windowName({ used_percent: 0, ...w })
    ),
    ["Week", "45m", "2d", "5h", "opus 5h", "spark", ""]
  );
  const now = Date.UTC(2026, 11, 28, 12, 0, 0); // a Monday
  const minutes = (m) => now + m * 60_000;
  assert.deepEqual(
    [minutes(40), minutes(200), minutes(180), minutes(14 * 60 + 20), minutes(24 * 60), minutes(3 * 24 * 60)].map((t) => untilReset(t, now)),
    ["40m", "3h 20m", "3h", "14h", "24h", "Thu"]
  );
  const seconds = (m) => Math.floor(minutes(m) / 1000);
  const report = {
    account: "claude",
    limited: false,
    reported_ms: now - 1000,
    windows: [
      { minutes: 300, used_percent: 35, resets_at: seconds(40) },
      { minutes: 10080, used_percent: 85, resets_at: seconds(3 * 24 * 60) },
      { minutes: 300, bucket: "opus", used_percent: 120 },
      // Its reset passed: full again, and shown as not current.
      { minutes: 60 * 24, used_percent: 100, resets_at: seconds(-5) },
    ],
  };
  assert.deepEqual(usageShown(report, now), [
    { name: "5h", text: "65% left", level: "ok", stale: false, resets: "40m" },
    { name: "Week", text: "15% left", level: "low", stale: false, resets: "Thu" },
    { name: "opus 5h", text: "0% left", level: "out", stale: false, resets: "" },
    { name: "1d", text: "100% left", level: "ok", stale: true, resets: "" },
  ]);
  // A report older than five minutes may not hold any more.
  assert.equal(usageShown({ ...report, reported_ms: now - 300_001 }, now)[0].stale, true);
  assert.equal(usageShown({ ...report, reported_ms: now - 300_000 }, now)[0].stale, false);
  assert.equal(usageShown({ ...report, windows: [], limited: true }, now), "Limit reached");
  assert.equal(usageShown({ ...report, windows: [] }, now), "Usage unavailable");
});

test("the agent programs' accounts that want signing in, and the failures that mean no accounts are kept", async () => {
  const { accountsToSignIn, keepsNoAccounts, connectOffers } = await load("js/model-connect.js");
  const account = (id, state = "active") => ({ id, provider: id.split("~")[0], name: id, state });
  const ready = (provider) => ({ provider, label: provider, kind: "subscription", ready: true, detail: "", fix: null, models: ["default"] });
  const shown = accountsToSignIn(
    [ready("claude~a"), ready("codex~c")],
    [account("claude~a"), account("claude~b"), account("codex~c", "reconnecting"), account("lab~d")]
  );
  assert.deepEqual(shown.map((a) => a.id), ["claude~b", "codex~c"]);
  for (const message of ["unknown method `model_accounts`", "Unsupported here", "This computer cannot save accounts.", "That computer did not answer"])
    assert.equal(keepsNoAccounts(message), true, message);
  assert.equal(keepsNoAccounts("disk I/O error"), false);
  const ollama = { provider: "ollama", label: "Ollama", kind: "local", ready: false, detail: "", fix: null, models: [] };
  assert.equal(connectOffers([ollama])[0].line, "Models run on this computer.");
  assert.equal(connectOffers([ollama], true)[0].line, "Models run on that computer.");
});

test("VOK is offered while no one is signed in and its models are not ready", async () => {
  const { accountSeen, offersVok } = await load("js/model-connect.js");
  const cases = [
    [{ state: "signed_out", waiting: false }, "signed_out"],
    [{ state: "signed_out", waiting: true }, "waiting"],
    [{ state: "signed_in", profile: null }, "signed_in"],
    [{ state: "other" }, null],
    [null, null],
  ];
  for (const [answer, seen] of cases) assert.equal(accountSeen(answer), seen, JSON.stringify(answer));
  assert.equal(offersVok([], "signed_out"), true);
  assert.equal(offersVok([], null), true);
  assert.equal(offersVok([], "signed_in"), false);
  assert.equal(offersVok([{ provider: "vok", ready: true }], "signed_out"), false);
  assert.equal(offersVok([{ provider: "vok", ready: false }], "waiting"), true);
});

test("a model list that does not come within 10 s says the computer did not answer", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const asked = [];
  const catalog = new Catalog((method) => (asked.push(method), new Promise(() => undefined)));
  const loaded = catalog.load();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(asked, ["models"]);
  t.mock.timers.tick(9_999);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(catalog.failure, "");
  t.mock.timers.tick(1);
  await loaded;
  assert.equal(catalog.failure, "That computer did not answer");
  assert.equal(catalog.loading, false);
});

test("the model list is held per runtime and project: another location's list is none, and a late answer for an earlier one is dropped", async () => {
  let where = { runtime: "r1", project: "p1" };
  const answers = [];
  const catalog = new Catalog(
    () => new Promise((resolve) => answers.push(resolve)),
    () => where
  );
  let loaded = catalog.load();
  answers.shift()([{ provider: "lab", ready: true }]);
  await loaded;
  assert.deepEqual(catalog.list, [{ provider: "lab", ready: true }]);
  // Another computer's chat: the first computer's models are not its.
  where = { runtime: "r2", project: "p1" };
  assert.equal(catalog.list, null);
  // An answer asked for r2 that arrives once the page shows r3 is not r3's list.
  loaded = catalog.load();
  await new Promise((resolve) => setImmediate(resolve));
  where = { runtime: "r3", project: "p1" };
  answers.shift()([{ provider: "other", ready: true }]);
  await loaded;
  assert.equal(catalog.list, null);
  loaded = catalog.load();
  await new Promise((resolve) => setImmediate(resolve));
  answers.shift()([{ provider: "third", ready: true }]);
  await loaded;
  assert.deepEqual(catalog.list, [{ provider: "third", ready: true }]);
  // Back at the first location nothing of another one shows.
  where = { runtime: "r1", project: "p1" };
  assert.equal(catalog.list, null);
});
