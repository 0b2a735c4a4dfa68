// The wording of the person's controls: a plug-in's tools or why it stopped, its command
// without the environment's values, the day a marketplace choice was made, skills grouped by
// the package that brings them, and the data of a command's reply.
import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { pluginDetail, pluginCommand } = await load("js/plugins.js");
const { pickedOn } = await load("js/marketplace.js");
const { groupSkills } = await load("js/skills.js");
const { projectOp, packageState } = await load("js/marketplace-skills.js");

const status = (over) => ({ name: "fs", command: "npx", args: [], env_keys: [], running: true, tools: [], error: null, ...over });

test("a plug-in's row says its tools, or why it stopped, and its command without secrets", () => {
  assert.equal(pluginDetail(status({ tools: ["fs.read"] })), "1 tool: fs.read");
  assert.equal(pluginDetail(status({ tools: ["a", "b"] })), "2 tools: a, b");
  assert.equal(pluginDetail(status({})), "0 tools: ");
  assert.equal(pluginDetail(status({ running: false, error: "the server stopped" })), "the server stopped");
  assert.equal(pluginDetail(status({ running: false })), "");
  assert.equal(
    pluginCommand(status({ env_keys: ["TOKEN"], args: ["-y", "a b", "", 'say "hi"'] })),
    'TOKEN=… npx -y "a b" "" "say \\"hi\\""'
  );
});

test("a marketplace choice's day comes from its year and day of the year", () => {
  assert.equal(pickedOn([2026, 353, 12, 0, 0, 0, 0, 0, 0]), "2026-12-19");
  assert.equal(pickedOn([2024, 366, 0, 0, 0, 0, 0, 0, 0]), "2024-12-31");
  assert.equal(pickedOn([2026, 0]), "");
  assert.equal(pickedOn("2026-12-19"), "");
});

test("skills are grouped by the package that brings them, the person's own first", () => {
  const groups = groupSkills([
    { name: "a", description: "", scope: "store", chat: true, package: "p" },
    { name: "b", description: "", scope: "project", chat: false },
    { name: "c", description: "", scope: "store", chat: true, package: "p" },
  ]);
  assert.deepEqual([...groups.keys()], ["", "p"]);
  assert.deepEqual(groups.get("p").map((s) => s.name), ["a", "c"]);
  assert.deepEqual(groups.get("").map((s) => s.name), ["b"]);
});

test("the skills views ask the shown chat's project, and a package's state is in words", async () => {
  const asked = [];
  const call = async (method, params) => (asked.push([method, params]), []);
  const at = { runtime: "local", project: "p-1", session: "s-1" };
  assert.deepEqual(await projectOp(call, () => at, "skills"), []);
  await projectOp(call, () => at, "skill_package_install", { id: "vok.reports", digest: "d" });
  assert.deepEqual(asked, [
    ["resource", { ref: { location: at, kind: "project", id: "p-1" }, operation: { kind: "skills", input: null } }],
    ["resource", { ref: { location: at, kind: "project", id: "p-1" }, operation: { kind: "skill_package_install", input: { id: "vok.reports", digest: "d" } } }],
  ]);
  await assert.rejects(projectOp(call, () => null, "skill_packages"), /Open a chat to see the skills of its project\./);
  assert.equal(asked.length, 2);
  const pkg = { error: null, installed: false, update_available: false };
  assert.equal(packageState(pkg), "Available");
  assert.equal(packageState({ ...pkg, installed: true }), "Installed");
  assert.equal(packageState({ ...pkg, installed: true, error: "Skill package files changed; local data was preserved" }), "Skill package files changed; local data was preserved");
});
