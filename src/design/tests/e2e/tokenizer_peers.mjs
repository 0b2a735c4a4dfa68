// Tokenizes inputs with the real peers: parse5's HTML Tokenizer (tokenization only, data
// state, no tree) and @csstools/css-tokenizer. Input: a JSON file {"html": [text...],
// "css": [text...]}. Output: one JSON line per input, in order ({"tokens", "errors"} for HTML,
// the token list for CSS), then "done". HTML tokens: ["S", name, self_closing, [[n, v]...]],
// ["E", name], ["C", data], ["T", text] (adjacent character runs joined), ["D"], ["N"], ["$"];
// errors are the parse error codes in order. CSS tokens: [kind, text, number], comments left
// out.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(process.env.VOK_PEERS + "/");
const { Tokenizer } = await import(require.resolve("parse5"));
const { tokenize } = await import(require.resolve("@csstools/css-tokenizer"));

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));

for (const html of input.html) {
  const tokens = [];
  const errors = [];
  const text = (t) => {
    const last = tokens[tokens.length - 1];
    if (last && last[0] === "T") last[1] += t.chars;
    else tokens.push(["T", t.chars]);
  };
  const handler = {
    onComment: (t) => tokens.push(["C", t.data]),
    onDoctype: () => tokens.push(["D"]),
    onStartTag: (t) =>
      tokens.push(["S", t.tagName, t.selfClosing, t.attrs.map((a) => [a.name, a.value])]),
    onEndTag: (t) => tokens.push(["E", t.tagName]),
    onEof: () => tokens.push(["$"]),
    onCharacter: text,
    onWhitespaceCharacter: text,
    onNullCharacter: () => tokens.push(["N"]),
    onParseError: (e) => errors.push(e.code),
  };
  const tokenizer = new Tokenizer({ sourceCodeLocationInfo: false }, handler);
  tokenizer.write(html.startsWith("\uFEFF") ? html.slice(1) : html, true);
  console.log(JSON.stringify({ tokens, errors }));
}

const kinds = {
  "ident-token": "ident", "function-token": "function", "at-keyword-token": "at-keyword",
  "hash-token": "hash", "string-token": "string", "bad-string-token": "bad-string",
  "url-token": "url", "bad-url-token": "bad-url", "delim-token": "delim",
  "number-token": "number", "percentage-token": "percentage", "dimension-token": "dimension",
  "whitespace-token": "whitespace", "CDO-token": "cdo", "CDC-token": "cdc",
  "colon-token": "colon", "semicolon-token": "semicolon", "comma-token": "comma",
  "[-token": "[", "]-token": "]", "(-token": "(", ")-token": ")", "{-token": "{",
  "}-token": "}", "EOF-token": "end",
};
for (const css of input.css) {
  const out = [];
  for (const [type, , , , data] of tokenize({ css })) {
    if (type === "comment") continue;
    const kind = kinds[type] ?? type;
    let text = "";
    let number = 0;
    if (kind === "hash") text = `${data.type === "id" ? "id" : "unrestricted"}:${data.value}`;
    else if (["ident", "function", "at-keyword", "string", "url", "delim"].includes(kind))
      text = data.value;
    if (["number", "percentage", "dimension"].includes(kind)) {
      number = data.value;
      if (kind === "dimension") text = data.unit;
    }
    out.push([kind, text, number]);
  }
  console.log(JSON.stringify(out));
}
console.log("done");
