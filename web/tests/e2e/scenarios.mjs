// What the model does in each browser test, given once for every server the tests run
// against. The fake runtime (fake-runtime.mjs) plays these scripts itself; against the real
// runtime the mock model must be scripted the same way: the message a test sends names the
// scenario, and the tests check only what any faithful runtime shows for it.
export const scenarios = {
  // A plain answer that streams in several pieces.
  plain: {
    message: "Say hello to the page",
    answer:
      "Hello! This answer **streams** in pieces.\n\n- it has a list\n- and `code`\n\nThat is all for now.",
  },
  // The model calls memory.suggest, which needs the person's approval; the answer depends on
  // the decision.
  approval: {
    message: "Please remember that I prefer tea",
    action: "memory.suggest",
    input: { topic: "drinks", correction: "The person prefers tea to coffee." },
    answerAllowed: "I saved a suggestion for your project memory: you prefer tea.",
    answerDenied: "All right, I did not save anything.",
  },
  // An answer full of markup that must stay inert.
  markup: {
    message: "Show me some markup",
    answer:
      'Here is markup: <script>window.__pwned = 1</script> and <img src="x" onerror="window.__pwned = 2"> ' +
      "and [a link](javascript:window.__pwned=3) and ![a picture](https://example.invalid/p.png?leak=1)\n\n" +
      '<iframe src="javascript:window.__pwned=4"></iframe><svg onload="window.__pwned=5"></svg>',
  },
  // An answer that streams slowly until the person stops it.
  slow: {
    message: "Count slowly to one hundred",
  },
};
