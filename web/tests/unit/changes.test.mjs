import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { ago, clip, pullRequestHint, gitHint, GROUPS } = await load("js/changes.js");
const { progressText, failureHint, PROGRAMS } = await load("js/setup.js");

test("a commit's age reads in seconds, minutes and hours, then as a day", () => {
  const now = Date.parse("2026-05-10T12:00:00Z");
  assert.equal(ago("2026-05-10T11:59:55Z", now), "now");
  assert.equal(ago("2026-05-10T11:59:30Z", now), "30s ago");
  assert.equal(ago("2026-05-10T11:15:00Z", now), "45m ago");
  assert.equal(ago("2026-05-10T02:00:00Z", now), "10h ago");
  assert.match(ago("2026-04-01T12:00:00Z", now), /Apr|1/);
  assert.equal(ago("not a time", now), "");
});

test("texts are clipped with an ellipsis at their limit", () => {
  assert.equal(clip("short", 72), "short");
  const long = "x".repeat(80);
  assert.equal(clip(long, 72).length, 72);
  assert.ok(clip(long, 72).endsWith("…"));
});

test("the pull request button says why it cannot be pressed, in order", () => {
  const base = { available: true, branch: "feature", upstream: "origin/feature", ahead: 0 };
  const forge = { kind: "github", cli: true, authenticated: true, default_branch: "main", can_create: true };
  assert.equal(pullRequestHint({ ...base, forge: { ...forge, cli: false } }), "Install GitHub CLI first");
  assert.equal(pullRequestHint({ ...base, forge: { ...forge, authenticated: false } }), "Sign in to GitHub first");
  assert.equal(pullRequestHint({ ...base, upstream: "", forge }), "Push this branch first");
  assert.equal(pullRequestHint({ ...base, ahead: 2, forge }), "Push local commits first");
  assert.equal(pullRequestHint({ ...base, branch: "main", forge }), "Create a branch first");
  assert.equal(pullRequestHint({ ...base, forge }), "Create pull request");
  assert.deepEqual(GROUPS.map(([, title]) => title), ["Conflicts", "Changed", "New", "Added", "Renamed", "Deleted"]);
});

test("a step's progress line is its label, the percent when given and the text", () => {
  assert.equal(progressText("Download a model", { id: 1, state: "running", text: "pulling", percent: 40 }), "Download a model 40%: pulling");
  assert.equal(progressText("Sign in", { id: 1, state: "running", text: "Opening…", percent: null }), "Sign in: Opening…");
  assert.equal(progressText("Sign in", { id: 1, state: "running", text: "" }), "Sign in");
  assert.deepEqual(PROGRAMS.map((p) => p.steps.map((s) => s.job)), [
    ["install_claude", "login_claude"],
    ["install_codex", "login_codex"],
    ["get_ollama", "start_ollama", "pull_ollama"],
  ]);
});

test("a refusal of Git says what to do, by what Git said last", () => {
  const cases = [
    ["hint: See the 'Note about fast-forwards' in 'git push --help' for details.", /^The remote has commits this branch has not/],
    ["error: Your local changes to the following files would be overwritten by merge:", /^Changes not committed yet would be overwritten/],
    ["fatal: Authentication failed for 'https://example.com/r.git/'", /^Git could not sign in/],
    ["fatal: unable to access 'https://example.com/r.git/': Could not resolve host: example.com", /^The remote could not be reached/],
    ["Please tell me who you are.", /^Git does not know who commits/],
    ["fatal: The current branch main has no upstream branch.", /^This branch has no remote branch yet/],
    ["something else entirely", /^Git's own words are below/],
  ];
  for (const [said, hint] of cases) assert.match(gitHint(said), hint, said);
});

test("a failed setup step says what to do, by what failed", () => {
  const curl = "curl: (7) Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server";
  assert.match(failureHint("install_codex", "tar: Error is not recoverable: exiting now", [curl, "tar: Error is not recoverable: exiting now"]), /^The download did not come through/);
  assert.match(failureHint("pull_ollama", "Ollama is not running", []), /^Start Ollama first/);
  assert.match(failureHint("login_claude", "Claude subscription is not installed yet", []), /^Install the program first/);
  assert.match(failureHint("start_ollama", "Ollama is not installed yet. Use Get Ollama first.", []), /^Get Ollama opens its download page/);
  assert.match(failureHint("install_claude", "exit 3", ["exit 3"]), /^What it printed is below/);
});
