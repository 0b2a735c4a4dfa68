import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { specOfSummary, modelTitle, modelGroups } = await load("js/model-picker.js");
const { endpointRows } = await load("js/settings.js");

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

test("a model is named by its back end's label, an account by its endpoint, never by its id", () => {
  const cases = [
    ["openai:gpt-5", "OpenAI API · GPT-5"],
    ["openai:gpt-5@high", "OpenAI API · GPT-5 · high"],
    ["openai:gpt-5@max", "OpenAI API · gpt-5@max"],
    [`${account}:lab-model`, "lab · lab-model"],
    ["other~0d5e0c1a-1111-4222-8333-944445555666:m", "other · m"],
    ["mock:mock-script", "mock · mock-script"],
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
