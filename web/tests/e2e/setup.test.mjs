// The setup view and the Changes view in the page, against the program: an agent program (the
// model layer's fake claude) is installed by its install script (served on loopback) and
// signed in, each step with its progress; a local model is downloaded from a loopback
// stand-in for Ollama with its percent; and a project whose folder is a Git repository shows
// its changes, their diff, commits two files, pulls what another clone pushed and pushes to
// the remote, a bare repository on this computer. Once Ollama was started, the model list is read
// again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer, usesFake } from "./server.mjs";
import { launch, artifacts, openView } from "./browser.mjs";
import { rpc } from "./feed.mjs";

const real = { skip: usesFake ? "the setup jobs and the Git handlers are the program's" : false };

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The model layer's stand-in for claude, which CTest names (VOK_FAKE_CLI) whether or not it was
// built: a missing one would leave the sign-in with no program to run.
function fakeCli() {
  const fake = process.env.VOK_FAKE_CLI;
  assert.ok(fake, "CTest names the fake agent programs (VOK_FAKE_CLI)");
  assert.ok(existsSync(fake), `${fake} is missing: build the target vok_model_fake_cli`);
  return fake;
}

// A loopback server answering `handler(request, body)` with [status, type, body | chunks].
async function serve(handler) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString("utf8");
    requests.push({ method: req.method, path: req.url, body });
    const [status, type, parts] = handler(req, body);
    res.writeHead(status, { "content-type": type });
    for (const part of [].concat(parts)) res.write(part);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

test("an agent program is installed and signed in, and a model downloaded, with their progress", real, async () => {
  const fake = fakeCli();
  // The vendor's install script, as the person's computer fetches it: it puts claude in place.
  const vendor = await serve(() => [
    200,
    "text/plain",
    `echo "Downloading Claude Code"\nmkdir -p "$HOME/.local/bin"\nln -sf '${fake}' "$HOME/.local/bin/claude"\necho "\\033[32mInstalled.\\033[0m"\n`,
  ]);
  const ollama = await serve(() => [
    200,
    "application/x-ndjson",
    [
      '{"status":"pulling manifest"}\n',
      '{"status":"pulling 1a2b","completed":250,"total":1000}\n',
      '{"status":"pulling 1a2b","completed":1000,"total":1000}\n',
      '{"status":"success"}\n',
    ],
  ]);
  const server = await startServer({
    env: { VOK_CLAUDE_INSTALL_URL: `${vendor.base}/install.sh`, OLLAMA_HOST: ollama.base },
  });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "setup");
    const claude = page.locator('#setup [data-program="claude"]');
    await claude.locator("button", { hasText: "Install Claude Code" }).click();
    await claude.locator(".setup-confirm .setup-command", { hasText: `${vendor.base}/install.sh` }).waitFor();
    assert.deepEqual(vendor.requests, [], "nothing is downloaded before the person says so");
    await claude.locator(".setup-run").click();
    await claude.locator(".setup-done", { hasText: "Install Claude Code: done." }).waitFor();
    assert.deepEqual(vendor.requests.map((r) => r.path), ["/install.sh"]);

    // Signing in waits for the browser's sign-in; the fake claude stands for it with a file.
    await claude.locator("button", { hasText: "Sign in" }).click();
    await claude.locator(".setup-progress-text", { hasText: "If it does not open, visit:" }).waitFor();
    assert.equal(await claude.locator("button", { hasText: "Install Claude Code" }).isDisabled(), true);
    writeFileSync(join(server.folder, "home/.local/bin/fake.approve"), "yes\n");
    await claude.locator(".setup-done", { hasText: "Sign in: done." }).waitFor();

    const models = page.locator('#setup [data-program="ollama"]');
    await models.locator("button", { hasText: "Download a model" }).click();
    await models.locator(".setup-done", { hasText: "done." }).waitFor();
    const pulls = ollama.requests.filter((r) => r.path === "/api/pull");
    assert.equal(pulls.length, 1);
    assert.deepEqual(JSON.parse(pulls[0].body), { model: "qwen3:4b-instruct", stream: true });
  } finally {
    await page.close();
    await server.close();
    vendor.close();
    ollama.close();
  }
});

test("a step that fails says why, and a running sign-in stops at once", real, async () => {
  const fake = fakeCli();
  const bin = mkdtempSync(join(tmpdir(), "vok-fake-claude-"));
  execFileSync("ln", ["-s", fake, join(bin, "claude")]);
  const server = await startServer({ env: { OLLAMA_HOST: "http://127.0.0.1:1", VOK_CLAUDE_BIN: join(bin, "claude") } });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "setup");
    const models = page.locator('#setup [data-program="ollama"]');
    await models.locator("button", { hasText: "Download a model" }).click();
    await models.locator(".setup-error", { hasText: "Ollama is not running" }).waitFor();

    // A sign-in that nobody finishes in the browser: Stop ends it and its program.
    const claude = page.locator('#setup [data-program="claude"]');
    await claude.locator("button", { hasText: "Sign in" }).click();
    await claude.locator(".setup-progress-text", { hasText: "If it does not open, visit:" }).waitFor();
    await claude.locator(".setup-cancel").click();
    await claude.locator(".setup-error", { hasText: "Sign-in cancelled." }).waitFor();
    assert.equal(await claude.locator("button", { hasText: "Sign in" }).isDisabled(), false);
  } finally {
    await page.close();
    await server.close();
    rmSync(bin, { recursive: true, force: true });
  }
});

test("an install shows what it runs before it runs, and a download that fails is a failure with what to do", real, async () => {
  // Nothing answers on port 1: every download fails, as with no network.
  const server = await startServer({ env: { VOK_CLAUDE_INSTALL_URL: "http://127.0.0.1:1/install.sh", VOK_CODEX_RELEASES_URL: "http://127.0.0.1:1/releases" } });
  const page = await browser.newPage();
  try {
    for (const theme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.goto(server.url);
      await page.locator(".greeting").waitFor();
      await openView(page, "setup");
      const claude = page.locator('#setup [data-program="claude"]');
      await claude.locator("button", { hasText: "Install Claude Code" }).click();
      // The card says what runs, with what rights, before anything runs.
      const confirm = claude.locator(".setup-confirm");
      await confirm.waitFor();
      assert.equal(await confirm.locator(".setup-command").innerText(), 'set -o pipefail; curl -fsSL "http://127.0.0.1:1/install.sh" | bash');
      assert.match(await confirm.locator(".setup-confirm-lead").innerText(), /with your account's rights/);
      assert.equal(await claude.locator(".setup-progress").count(), 0, "nothing runs yet");
      await page.screenshot({ path: join(artifacts, `setup-confirm-${theme}.png`) });
      await confirm.locator("button", { hasText: "Cancel" }).click();
      await confirm.waitFor({ state: "detached" });
      await claude.locator("button", { hasText: "Install Claude Code" }).click();
      await confirm.locator("button", { hasText: "Run it" }).click();
      // No network: a failure, never "done", saying what to do.
      await claude.locator(".setup-error", { hasText: "Install Claude Code did not finish: the download failed." }).waitFor();
      assert.equal(await claude.locator(".setup-done").count(), 0);
      assert.match(await claude.locator(".setup-hint").innerText(), /Check that this computer is online/);
      await claude.locator(".setup-printed summary").click();
      assert.match(await claude.locator(".setup-printed pre").innerText(), /^curl: \(7\)/m);
      await page.screenshot({ path: join(artifacts, `setup-failed-${theme}.png`) });

      // The Codex archive: curl fails before tar does; the step says the download failed.
      const codex = page.locator('#setup [data-program="codex"]');
      await codex.locator("button", { hasText: "Install Codex" }).click();
      await codex.locator(".setup-confirm .setup-command", { hasText: "set -e; set -o pipefail;" }).waitFor();
      await codex.locator("button", { hasText: "Run it" }).click();
      await codex.locator(".setup-error", { hasText: "Install Codex did not finish: the download failed." }).waitFor();

      // Starting Ollama where it is not installed names a control that is there.
      const ollama = page.locator('#setup [data-program="ollama"]');
      await ollama.locator("button", { hasText: "Start Ollama" }).click();
      await ollama.locator(".setup-error", { hasText: "Ollama is not installed yet. Use Get Ollama first." }).waitFor();
      // The download page opens in the browser (answered here: the tests have no network).
      await page.context().route("https://ollama.com/**", (route) => route.fulfill({ status: 200, contentType: "text/plain", body: "Download Ollama" }));
      const popup = page.waitForEvent("popup");
      await ollama.locator("button", { hasText: "Get Ollama" }).click();
      assert.equal((await popup).url(), "https://ollama.com/download");
      await (await popup).close();
    }
    assert.deepEqual(browser.errors.filter((e) => !/ERR_|net::/.test(e)), []);
  } finally {
    await page.close();
    await server.close();
  }
});

test("once Start Ollama ended, the model list is asked for again", { skip: usesFake ? false : "the fake ends the job at once" }, async () => {
  const server = await startServer({});
  const page = await browser.newPage();
  await page.setViewportSize({ width: 400, height: 800 });
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    await openView(page, "setup");
    const lists = () => server.host.calls.filter((c) => c.method === "models").length;
    // The start's own reading of the list is in before the step.
    await page.waitForFunction(() => document.querySelector("#model-button") !== null);
    const ollama = page.locator('#setup [data-program="ollama"]');
    await ollama.locator("button", { hasText: "Start Ollama" }).click();
    await ollama.locator(".setup-done", { hasText: "Start Ollama: done." }).waitFor();
    const before = lists();
    const deadline = Date.now() + 20_000;
    while (lists() === before) {
      assert.ok(Date.now() < deadline, "the model list was not asked for again");
      await new Promise((r) => setTimeout(r, 50));
    }
  } finally {
    await page.close();
    await server.close();
  }
});

function git(cwd, ...args) {
  return execFileSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1", GIT_AUTHOR_NAME: "Ada", GIT_AUTHOR_EMAIL: "ada@example.com", GIT_COMMITTER_NAME: "Ada", GIT_COMMITTER_EMAIL: "ada@example.com" } });
}

test("the Changes view shows diffs, commits two files, pulls and pushes", real, async () => {
  const folder = mkdtempSync(join(tmpdir(), "vok-changes-"));
  const remote = join(folder, "remote.git");
  const work = join(folder, "work");
  git(folder, "init", "-q", "--bare", "-b", "main", remote);
  git(folder, "clone", "-q", remote, work);
  git(work, "symbolic-ref", "HEAD", "refs/heads/main");
  writeFileSync(join(work, "a.txt"), "one\n");
  git(work, "add", "a.txt");
  git(work, "commit", "-qm", "first");
  git(work, "push", "-q", "origin", "HEAD:main");
  git(work, "branch", "-q", "--set-upstream-to=origin/main");
  const server = await startServer({
    env: {
      GIT_AUTHOR_NAME: "Ada",
      GIT_AUTHOR_EMAIL: "ada@example.com",
      GIT_COMMITTER_NAME: "Ada",
      GIT_COMMITTER_EMAIL: "ada@example.com",
    },
  });
  const page = await browser.newPage();
  try {
    await page.goto(server.url);
    await page.locator(".greeting").waitFor();
    const project = (await rpc(server, "summary")).result.location.project;
    writeFileSync(join(work, "a.txt"), "two\n");
    writeFileSync(join(work, "b.txt"), "new\n");
    assert.equal((await rpc(server, "project_folder", { id: project, path: work })).ok, true);
    await page.locator("#menu-changes:not([hidden])").waitFor({ state: "attached" });
    await openView(page, "changes");
    await page.locator('#changes .changes-file[data-path="a.txt"]').waitFor();
    assert.equal(await page.locator("#changes .changes-branch").innerText(), "main");
    assert.equal(await page.locator("#changes .changes-where").innerText(), "0 ahead · 0 behind");
    assert.equal(await page.locator("#git-pull").isDisabled(), true, "no pull with changes");

    await page.locator('#changes .changes-file[data-path="a.txt"] .changes-path').click();
    await page.locator("#changes .changes-diff").waitFor();
    assert.match(await page.locator("#changes .changes-diff").innerText(), /-one\n\+two/);
    await page.locator("#git-back").click();

    await page.locator('#changes .changes-file[data-path="a.txt"] input').check();
    await page.locator('#changes .changes-file[data-path="b.txt"] input').check();
    assert.equal(await page.locator("#git-message").getAttribute("placeholder"), "Commit 2 selected files");
    await page.locator("#git-message").fill("Two files");
    await page.locator("#git-commit").click();
    await page.locator("#git-clean", { hasText: "Working tree clean" }).waitFor();
    await page.locator("#changes .changes-where", { hasText: "1 ahead" }).waitFor();
    // Subject · short id · author · age.
    const commit = (await page.locator("#changes .changes-commits li").first().innerText()).replace(/\s+/g, " ");
    assert.match(commit, /^Two files · [0-9a-f]{7,} · \S.* · \S/);

    await page.locator("#git-push").click();
    await page.locator("#changes .changes-where", { hasText: "0 ahead · 0 behind" }).waitFor();
    assert.equal(git(remote, "log", "-1", "--format=%s", "main").trim(), "Two files");

    // Another clone pushes; this one pulls it.
    const other = join(folder, "other");
    git(folder, "clone", "-q", remote, other);
    writeFileSync(join(other, "c.txt"), "three\n");
    git(other, "add", "c.txt");
    git(other, "commit", "-qm", "third");
    git(other, "push", "-q");
    await page.locator("#git-refresh").click();
    await page.locator("#git-pull:not([disabled])").waitFor();
    await page.locator("#git-pull").click();
    await page.locator("#changes .changes-commits li", { hasText: "third" }).waitFor();

    // A push the remote refuses (it moved on meanwhile) is said in the view, with what to do
    // and Git's own words folded.
    writeFileSync(join(other, "d.txt"), "four\n");
    git(other, "add", "d.txt");
    git(other, "commit", "-qm", "fourth");
    git(other, "push", "-q");
    writeFileSync(join(work, "e.txt"), "five\n");
    await page.locator("#git-refresh").click();
    await page.locator('#changes .changes-file[data-path="e.txt"] input').check();
    await page.locator("#git-message").fill("Fifth");
    await page.locator("#git-commit").click();
    await page.locator("#changes .changes-where", { hasText: "1 ahead" }).waitFor();
    await page.locator("#git-push").click();
    const failed = page.locator("#changes .changes-failed");
    await failed.waitFor();
    assert.equal(await failed.locator(".changes-error").innerText(), "Push did not finish.");
    assert.match(await failed.locator(".changes-hint").innerText(), /^The remote has commits this branch has not\. Bring them in first/);
    assert.notEqual((await failed.locator(".changes-git-said pre").textContent()).trim(), "");
    await page.screenshot({ path: join(artifacts, "changes-push-refused.png") });
    // It stays until dismissed (a toast had gone before it was read).
    await failed.locator(".changes-dismiss").click();
    await failed.waitFor({ state: "detached" });
  } finally {
    await page.close();
    await server.close();
    rmSync(folder, { recursive: true, force: true });
  }
});
