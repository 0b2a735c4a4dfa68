// What the model does in each browser test, given once for every server the tests run
// against. The fake runtime (fake-runtime.mjs) plays these itself, by the message a test
// sends; the real runtime's mock model is given each scenario's `steps` (its script: one
// model answer per step, with the tool calls it makes), in the order the test sends its
// messages. The tests check only what any faithful runtime shows for a scenario.
import { readFileSync } from "node:fs";
import { TEAM } from "./fake-team.mjs";

// The demo script of scripts/run: the reply that calls memory.suggest when the person asks it
// to remember something, the answer after the tool, and the reply to everything else.
const demo = JSON.parse(readFileSync(new URL("../../../scripts/demo/model.json", import.meta.url), "utf8"));
const suggest = demo[0].tool_calls[0];

const plainAnswer =
  "Hello! This answer **streams** in pieces.\n\n- it has a list\n- and `code`\n\nThat is all for now.";
const markupAnswer =
  'Here is markup: <script>window.__pwned = 1</script> and <img src="x" onerror="window.__pwned = 2"> ' +
  "and [a link](javascript:window.__pwned=3) and ![a picture](https://example.invalid/p.png?leak=1)\n\n" +
  '<iframe src="javascript:window.__pwned=4"></iframe><svg onload="window.__pwned=5"></svg>';
// Long enough that no test's Stop can come after it ends on its own, even on a loaded machine
// (a thousand pieces: 40 s at the real program's default pace, two minutes in the fake).
const slowAnswer = Array.from({ length: 1000 }, (_, i) => `${i + 1}`).join(", ") + ".";

export const scenarios = {
  // A plain answer that streams in several pieces.
  plain: {
    message: "Say hello to the page",
    answer: plainAnswer,
    steps: [{ content: plainAnswer }],
  },
  // The model calls memory.suggest, which needs the person's approval outside the "auto"
  // execution mode; the answer depends on the decision (the real mock model cannot tell, so
  // only the fake's answers differ).
  approval: {
    message: "Please remember how I like my answers",
    action: suggest.name,
    input: suggest.arguments,
    intro: demo[0].content,
    answerAllowed: demo[1].content,
    answerDenied: "All right, I did not save anything.",
    steps: demo,
  },
  // The model saves a file in the project folder: without a card in "auto", after the person's
  // card otherwise.
  fileChange: {
    message: "Save the mode note",
    path: "mode-note.md",
    text: "Written in the chat's mode.\n",
    answer: "The note is saved.",
    answerDenied: "All right, I saved nothing.",
    steps: [
      {
        when: { words: ["mode note"] },
        content: "",
        tool_calls: [{ name: "files.write", arguments: { path: "mode-note.md", text: "Written in the chat's mode.\n" } }],
      },
      { when: { after_tool: true }, content: "The note is saved." },
      { content: "The note is saved." },
    ],
  },
  // An answer with a block of code, which has a Copy button of its own.
  code: {
    message: "Show me the command",
    answer: "Run this:\n\n```sh\necho hello\n```\n\nThat prints a greeting.",
    code: "echo hello",
    steps: [{ content: "Run this:\n\n```sh\necho hello\n```\n\nThat prints a greeting." }],
  },
  // An answer full of markup that must stay inert (the second mock script).
  markup: {
    message: "Show me some markup",
    answer: markupAnswer,
    steps: [{ content: markupAnswer }],
  },
  // The model starts a project process that prints a line every 0.2 s until it is stopped
  // ("auto" starts it without a card); the page's processes view shows it. The real mock
  // model answers by rules, as the demo does, since a turn may ask it more than once.
  process: {
    message: "Start the project's watcher",
    command: "sh -c 'i=0; while :; do i=$((i+1)); echo \"tick $i\"; sleep 0.2; done'",
    answer: "It runs; it is under Processes.",
    steps: [
      {
        when: { words: ["project's watcher"] },
        content: "Starting the watcher.",
        tool_calls: [
          {
            name: "process.start",
            arguments: { command: "sh -c 'i=0; while :; do i=$((i+1)); echo \"tick $i\"; sleep 0.2; done'", wait: 1 },
          },
        ],
      },
      { when: { after_tool: true }, content: "It runs; it is under Processes." },
    ],
  },
  // The model starts a small web server, which is ready once it prints its address.
  server: {
    message: "Serve the project's pages",
    command: "python3 -m http.server 0 --bind 127.0.0.1",
    answer: "It runs; it is under Processes.",
    steps: [
      {
        when: { words: ["project's pages"] },
        content: "Starting the server.",
        tool_calls: [{ name: "process.start", arguments: { command: "python3 -m http.server 0 --bind 127.0.0.1", wait: 10 } }],
      },
      { when: { after_tool: true }, content: "It runs; it is under Processes." },
    ],
  },
  // The model's server does not answer (the real program: an OpenAI key on an address where
  // nothing listens); once it answers again, Retry sends the message anew.
  down: {
    message: "Is the model there?",
    lead: "Could not reach the model's server. Check that it is running and that its address in Settings is right, then retry.",
    details: "Couldn't connect to server",
    answer: "Yes, I am back.",
    steps: [],
  },
  // A program that prints a line every 0.4 s for two seconds, run in "auto" without a card: its
  // step row shows how long it runs and what it prints, as it prints it.
  counting: {
    message: "Run the counting script",
    code: "import time\nfor i in range(1, 6):\n    print(f'line {i}', flush=True)\n    time.sleep(0.4)\n",
    lines: ["line 1", "line 2", "line 3", "line 4", "line 5"],
    answer: "It counted to five.",
    steps: [
      {
        when: { words: ["counting script"] },
        content: "Running it.",
        tool_calls: [{ name: "code.run", arguments: { runtime: "python", code: "import time\nfor i in range(1, 6):\n    print(f'line {i}', flush=True)\n    time.sleep(0.4)\n" } }],
      },
      { when: { after_tool: true }, content: "It counted to five." },
      // The turn asks once more after an answer that follows a change (nothing checked it).
      { content: "It counted to five." },
    ],
  },
  // The model reads a file that is not there, then says all went well: the chat shows that a
  // step failed beside those words. The real mock model answers by rules.
  failing: {
    message: "Read the missing notes",
    path: "missing-notes.md",
    answer: "I read the notes; everything is in order.",
    steps: [
      {
        when: { words: ["missing notes"] },
        content: "Reading them.",
        tool_calls: [{ name: "files.read", arguments: { path: "missing-notes.md" } }],
      },
      { when: { after_tool: true }, content: "I read the notes; everything is in order." },
      { content: "I read the notes; everything is in order." },
    ],
  },
  // The agent shows a design beside the chat (the meta-tool "present"), then says so; the home
  // design the same way.
  presentLanding: presenting("Show me the landing design", "landing design", "design:d-landing"),
  presentHome: presenting("Now show me the home design", "home design", "design:d-home"),
  // An answer that streams slowly until the person stops it.
  slow: {
    message: "Count slowly to one thousand",
    answer: slowAnswer,
    steps: [{ content: slowAnswer }],
  },
};

function presenting(message, words, locator) {
  const answer = "It is beside the chat.";
  return {
    message,
    locator,
    answer,
    steps: [
      { when: { words: [words] }, content: "", tool_calls: [{ name: "present", arguments: { view: "design", locator } }] },
      { when: { after_tool: true }, content: answer },
    ],
  };
}

// The steps of the team scenario whose task answers `answer`. The chat's message and the
// task's brief are answered by rules, since the chat's reply and the task's first step may
// ask the model in either order; what follows a tool's result is taken in order: first the
// chat's reply after handing the task on, then the task's answer, which comes only once the
// person answered its question (the tests wait for the chat's reply before they answer).
function teamSteps(answer) {
  return [
    {
      when: { words: ["ask the writer"] },
      tool_calls: [{ name: "agents.delegate", arguments: { to: TEAM.writer, objective: TEAM.objective, wait: false } }],
    },
    {
      when: { words: [TEAM.objective.toLowerCase()] },
      content: TEAM.streamed,
      tool_calls: [{ name: "files.write", arguments: { path: TEAM.file, text: TEAM.text } }],
    },
    // The person's /task for the editor: one step, so it need not cite anything.
    { when: { words: [TEAM.editorObjective.toLowerCase()] }, content: TEAM.editorResult },
    { content: TEAM.handedOn },
    { content: answer },
  ];
}

scenarios.team = {
  message: TEAM.message,
  agent: TEAM.writer,
  objective: TEAM.objective,
  answer: TEAM.handedOn,
  steps: teamSteps(TEAM.result),
  // The same with the task's answer after the person denied the write.
  deniedSteps: teamSteps(TEAM.denied),
};

// The script of a test that sends these scenarios' messages in this order.
export function script(...names) {
  return names.flatMap((name) => scenarios[name].steps);
}
