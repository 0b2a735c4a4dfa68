import { test } from "node:test";
import assert from "node:assert/strict";
import { load } from "./page.mjs";

const { REMOTE_COMMANDS, commandAvailable, completions, routeLine } = await load("js/typed-line.js");

const commands = [
  { name: "help", aliases: ["?"], summary: "list the commands" },
  { name: "model", summary: "choose the model" },
  { name: "new", summary: "start a fresh session" },
  { name: "resume", aliases: ["continue"], summary: "switch to an earlier session" },
  { name: "waiting", summary: "what waits for you" },
  { name: "exit", aliases: ["quit"], summary: "leave" },
];

test("a chat held on another computer takes only the commands that choose or list chats", () => {
  assert.deepEqual(REMOTE_COMMANDS, ["new", "resume", "project", "sessions", "help", "waiting"]);
  const cases = [
    // line, placed, available
    ["/model gpt", false, true],
    ["/nosuch", false, true],
    ["/model gpt", true, false],
    ["/exit", true, false],
    ["/quit", true, false],
    ["/HELP", true, true],
    ["/?", true, true],
    ["/Continue abc", true, true],
    ["  /waiting 2 once", true, true],
    ["/nosuch", true, false],
    ["hello", false, false],
  ];
  for (const [line, placed, available] of cases)
    assert.equal(commandAvailable(line, commands, placed), available, `${line} placed=${placed}`);
});

test("a typed line is nothing, a new chat, a command or the person's message", () => {
  assert.deepEqual(routeLine("   ", commands, false), { kind: "nothing" });
  assert.deepEqual(routeLine(" /new ", commands, false), { kind: "new" });
  assert.deepEqual(routeLine("/new", commands, true), { kind: "new" });
  assert.deepEqual(routeLine("/new project", commands, false), { kind: "command", line: "/new project" });
  assert.deepEqual(routeLine(" /model x ", commands, false), { kind: "command", line: "/model x" });
  assert.deepEqual(routeLine("/model x", commands, true), { kind: "message", text: "/model x" });
  assert.deepEqual(routeLine("ship it", commands, false), { kind: "message", text: "ship it" });
  // The message goes as typed but for the blanks around it.
  assert.deepEqual(routeLine("  \tship it\n ", commands, false), { kind: "message", text: "ship it" });
});

test("the list under the box offers only the commands the chat takes", () => {
  const names = (list) => list.map((c) => c.name);
  assert.deepEqual(names(completions(commands, "", false)), names(commands));
  assert.deepEqual(names(completions(commands, "", true)), ["help", "new", "resume", "waiting"]);
  assert.deepEqual(names(completions(commands, "E", false)), ["exit"], "by the name's start, not a word of the summary");
  assert.deepEqual(names(completions(commands, "e", true)), []);
  assert.deepEqual(names(completions(commands, "con", true)), ["resume"], "by an alias");
  assert.deepEqual(names(completions(commands, "Q", false)), ["exit"], "by an alias, any case");
});

test("the list under the box offers at most 12 commands for a typed word, the palette every one", () => {
  const many = Array.from({ length: 15 }, (_, i) => ({ name: `skill${String(i).padStart(2, "0")}`, summary: "a skill" }));
  const names = (list) => list.map((c) => c.name);
  assert.deepEqual(names(completions(many, "sk", false)), names(many.slice(0, 12)));
  assert.deepEqual(names(completions(many, "", false)), names(many));
});
