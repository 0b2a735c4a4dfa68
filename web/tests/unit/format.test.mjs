import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { tokens, millis, ago, clip, counted, placeWords, actionsInWords, errorParts } = await load("js/format.js");

test("token counts and durations read as the runtime writes them", () => {
  const cases = [
    [0, "0ms", "0"],
    [999, "999ms", "999"],
    [1000, "1.0s", "1.0k"],
    [1234, "1.2s", "1.2k"],
    [1250, "1.2s", "1.2k"],
    [1350, "1.4s", "1.4k"],
    [1850, "1.9s", "1.9k"],
    [1750, "1.8s", "1.8k"],
    [2250, "2.2s", "2.2k"],
    [9999, "10.0s", "10.0k"],
    [10000, "10.0s", "10k"],
    [12345, "12.3s", "12k"],
    [12500, "12.5s", "12k"],
    [13500, "13.5s", "14k"],
    [61000, "61.0s", "61k"],
  ];
  for (const [n, ms, tk] of cases) {
    assert.equal(millis(n), ms, `millis(${n})`);
    assert.equal(tokens(n), tk, `tokens(${n})`);
  }
});

test("ages", () => {
  const now = Date.parse("2025-06-01T12:00:00Z");
  const cases = [
    [59, "just now"],
    [60, "1m ago"],
    [3599, "59m ago"],
    [3600, "1h ago"],
    [86399, "23h ago"],
    [86400, "1d ago"],
    [31536000, "365d ago"],
    [-3600, "just now"],
  ];
  for (const [seconds, text] of cases) {
    assert.equal(ago(new Date(now - seconds * 1000).toISOString(), now), text, `${seconds}s`);
  }
  // The offset is honoured.
  assert.equal(ago("2025-06-01T13:00:00+02:00", now), "1h ago");
  assert.equal(ago("not a time", now), "");
});

test("clipping to one line", () => {
  assert.equal(clip("  a \n\t b  ", 10), "a b");
  assert.equal(clip("abcdef", 6), "abcdef");
  assert.equal(clip("abcdef", 5), "abcd…");
  assert.equal(clip("abcdef", 1), "…");
  assert.equal(clip("éèêë", 4), "éèêë");
  assert.equal(counted(1, "turn"), "1 turn");
  assert.equal(counted(0, "turn"), "0 turns");
});

test("where a held chat runs reads by its link's state", () => {
  const cases = [
    [{ name: "studio", state: "ok" }, "on studio"],
    [{ name: "studio", state: "down" }, "on studio · not answering"],
    [{ name: "studio", state: "starting" }, "on studio · not answering"],
    [{ name: "studio", state: "refused" }, "on studio · signed out"],
    [{ name: "studio", state: "gone" }, "on studio · removed"],
    [{ name: "", state: "ok" }, ""],
    [{ state: "ok" }, ""],
    ["studio", ""],
    [null, ""],
    [undefined, ""],
  ];
  for (const [place, words] of cases) assert.equal(placeWords(place), words, JSON.stringify(place));
});

test("an approval's hints name actions, an agent's own grant and the grants in words", () => {
  const cases = [
    ["don't ask again for `files.edit`", "don't ask again for changing files"],
    ["don't ask again for `files.write@writer`", "don't ask again for saving files by writer"],
    ["don't ask again for `process.start:npm test@ops-2`", "don't ask again for starting programs by ops-2"],
    ["until you remove it in /grants", "until you remove it in Grants"],
    ["/grants lists them", "Grants lists them"],
    ["see /grantsmore and a/grants", "see /grantsmore and a/grants"],
    ["nothing to say", "nothing to say"],
  ];
  for (const [text, words] of cases) assert.equal(actionsInWords(text), words, text);
});

test("a skill package says who made it and its version in words", async () => {
  const { madeBy } = await load("js/marketplace-skills.js");
  const cases = [
    [{ publisher: "VOK", version: "0.1.0-preview.1" }, "From VOK, version 0.1.0 (preview 1)"],
    [{ publisher: "VOK", version: "1.2.0-beta" }, "From VOK, version 1.2.0 (beta)"],
    [{ publisher: "Ann", version: "2.0" }, "From Ann, version 2.0"],
    [{ publisher: "", version: "2.0" }, "Version 2.0"],
    [{ publisher: "Ann", version: "" }, "From Ann"],
  ];
  for (const [p, words] of cases) assert.equal(madeBy(p), words, JSON.stringify(p));
});

test("a raw failure from a service or the system gets a plain first line", async () => {
  const { plainLead } = await load("js/plain-error.js");
  const cases = [
    ["provider: openai returned 500: upstream timed out", "OpenAI had a problem on its side. Try again in a moment."],
    ["provider: openai returned 401: Incorrect API key provided", "OpenAI did not accept the key. Check it in Settings, or choose another model."],
    ["turn failed: provider: anthropic returned 429: slow down", "Anthropic is taking no more requests for now. Try again in a moment, or choose another model."],
    ["provider: acme returned 400: bad field", "Acme refused the request."],
    ["No unique focused native window; choose the target window first", "More than one window could be meant: choose the window to use first."],
    ["Requested device not found", "No microphone was found. Connect one, or choose another in the computer's sound settings."],
    ["vok-desktop: Address already in use (os error 98)", "Another program already uses this address; VOK may already be running. Close it, or choose another address."],
    ["invalid input for `computer.click`: look at gtk3-demo first (computer.look)", "The agent's request for using this computer was not accepted: look at gtk3-demo first"],
  ];
  for (const [raw, lead] of cases) assert.equal(plainLead(raw), lead, raw);
  // A text that is already words has none.
  assert.equal(plainLead("The file is too large"), null);
});

test("a turn's error leads with what to check when a model service failed, its words folded", () => {
  const connect = "provider: http: error sending request for url (http://127.0.0.1:9/v1/chat/completions): Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
  const cases = [
    [connect, "Could not reach the model's server. Check that it is running and that its address in Settings is right, then retry.", `${connect} (an address given where the program starts: OLLAMA_HOST, OPENAI_BASE_URL, ANTHROPIC_BASE_URL)`],
    ["http: Could not resolve host: nowhere", "Could not reach the model's server. Check that it is running and that its address in Settings is right, then retry.", "http: Could not resolve host: nowhere (an address given where the program starts: OLLAMA_HOST, OPENAI_BASE_URL, ANTHROPIC_BASE_URL)"],
    ["openai returned 401: invalid key", "The model service refused the key. Check the key in Settings, then retry.", "openai returned 401: invalid key (a key given where the program starts: OPENAI_API_KEY, ANTHROPIC_API_KEY, the endpoint's key variable)"],
    ["anthropic returned 403", "The model service refused the key. Check the key in Settings, then retry.", "anthropic returned 403 (a key given where the program starts: OPENAI_API_KEY, ANTHROPIC_API_KEY, the endpoint's key variable)"],
    ["openai returned 429: slow down", "The model service is taking no more requests for now. Try again in a moment, or choose another model.", "openai returned 429: slow down"],
    ["provider: openai returned 500: boom", "The model service had a problem on its side. Try again in a moment.", "provider: openai returned 500: boom"],
    ["openai returned 503", "The model service had a problem on its side. Try again in a moment.", "openai returned 503"],
    ["openai returned 5000 tokens", "openai returned 5000 tokens", null],
    ["openai returned 400: bad field", "openai returned 400: bad field", null],
    ["The model's reply could not be used.", "The model's reply could not be used.", null],
    ["Check the folder. Details: no such file", "Check the folder.", "no such file"],
  ];
  for (const [error, lead, details] of cases) assert.deepEqual(errorParts(error), { lead, details }, error);
});
