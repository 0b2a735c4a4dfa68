// The page's type assertions: every `x as T` and `<T>x` in the modules of src/js but the
// generated wire.ts, except `as const` and a DOM cast (T names only the browser's DOM types,
// such as HTMLInputElement, Element or CustomEvent<…>, with null). A value that arrives
// unchecked gets its type at its source (a typed parse, a guard, a typed helper) instead.
//
//   node web/tools/assertions.mjs [-v]   the count by file (-v: each assertion's line)
import ts from "typescript";
import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

let domTypes = null;
// The type names lib.dom.d.ts declares.
function domNames() {
  if (!domTypes) {
    const lib = join(dirname(createRequire(import.meta.url).resolve("typescript")), "lib.dom.d.ts");
    domTypes = new Set([...readFileSync(lib, "utf8").matchAll(/^(?:interface|declare var|type) (\w+)/gm)].map((m) => m[1]));
  }
  return domTypes;
}

function onlyDom(type) {
  if (ts.isUnionTypeNode(type)) return type.types.every(onlyDom);
  if (ts.isParenthesizedTypeNode(type)) return onlyDom(type.type);
  if (ts.isArrayTypeNode(type)) return onlyDom(type.elementType);
  if (ts.isLiteralTypeNode(type) && type.literal.kind === ts.SyntaxKind.NullKeyword) return true;
  return ts.isTypeReferenceNode(type) && ts.isIdentifier(type.typeName) && domNames().has(type.typeName.text);
}

// The assertions of one module's text: [{line, text}].
export function assertionsIn(name, text) {
  const source = ts.createSourceFile(name, text, ts.ScriptTarget.Latest, true);
  const found = [];
  const visit = (node) => {
    if (ts.isAsExpression(node) || ts.isTypeAssertionExpression(node)) {
      const type = node.type;
      const isConst = ts.isTypeReferenceNode(type) && ts.isIdentifier(type.typeName) && type.typeName.text === "const";
      if (!isConst && !onlyDom(type))
        found.push({ line: source.getLineAndCharacterOfPosition(node.getStart()).line + 1, text: node.getText().replace(/\s+/g, " ") });
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

// Every assertion of the page's modules, by file name.
export function pageAssertions(dir = join(here, "..", "src", "js")) {
  const byFile = new Map();
  for (const name of readdirSync(dir).sort()) {
    if (!name.endsWith(".ts") || name.endsWith(".d.ts") || name === "wire.ts") continue;
    const found = assertionsIn(name, readFileSync(join(dir, name), "utf8"));
    if (found.length) byFile.set(name, found);
  }
  return byFile;
}

if (process.argv[1] && process.argv[1] === fileURLToPath(import.meta.url)) {
  const byFile = pageAssertions();
  const verbose = process.argv.includes("-v");
  let total = 0;
  for (const [name, found] of [...byFile].sort((a, b) => b[1].length - a[1].length || (a[0] < b[0] ? -1 : 1))) {
    total += found.length;
    console.log(`${found.length}\t${name}`);
    if (verbose) for (const { line, text } of found) console.log(`\t${name}:${line}: ${text.slice(0, 160)}`);
  }
  console.log(`${total}\ttotal`);
}
