// The page's modules in layers: no module imports, even for its types only, a module that
// imports it, directly or through others. A type two modules share lives in the lower one (the
// one imported) or in records.ts. Every import counts: `import`, `import type`, an import whose
// names are all types, `export … from`, a type's `import("./m.js")` and a module loaded on
// first use (`import("./m.js")` in code), which the loader's module may not import back.
//
//   node web/tools/import-loops.mjs [folder]   (default: web/src)
//
// exits 1 naming each loop; build.mjs runs the same check before it builds the page.
import ts from "typescript";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

function modules(dir) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== "node_modules") found.push(...modules(path));
    } else if (entry.isFile() && entry.name.endsWith(".ts") && !entry.name.endsWith(".d.ts")) found.push(path);
  }
  return found;
}

// How a module names another: what kind of import, for the loop's message.
function importKind(node) {
  if (ts.isImportDeclaration(node)) {
    const clause = node.importClause;
    if (!clause) return "import";
    if (clause.isTypeOnly) return "import type";
    const named = clause.namedBindings;
    if (!clause.name && named && ts.isNamedImports(named) && named.elements.length > 0 && named.elements.every((e) => e.isTypeOnly))
      return "import type";
    return "import";
  }
  if (ts.isExportDeclaration(node)) return node.isTypeOnly ? "export type" : "export";
  if (ts.isImportTypeNode(node)) return "type import()";
  return "import()";
}

function specifier(node) {
  if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteralLike(node.moduleSpecifier))
    return node.moduleSpecifier.text;
  if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument) && ts.isStringLiteralLike(node.argument.literal))
    return node.argument.literal.text;
  if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword) {
    const [first] = node.arguments;
    if (first && ts.isStringLiteralLike(first)) return first.text;
  }
  return null;
}

// Each module's imports of the folder's other modules: [{to, kind}], by absolute path.
function importGraph(dir) {
  const files = modules(resolve(dir));
  const known = new Set(files);
  const graph = new Map();
  for (const file of files) {
    const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
    const edges = [];
    const visit = (node) => {
      const spec = specifier(node);
      if (spec !== null && spec.startsWith(".")) {
        const to = resolve(dirname(file), spec).replace(/\.js$/, ".ts");
        if (known.has(to) && !edges.some((e) => e.to === to && e.kind === importKind(node))) edges.push({ to, kind: importKind(node) });
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
    graph.set(file, edges);
  }
  return graph;
}

// The loops of the folder's modules: each a list of its steps [{from, to, kind}] around the
// loop, paths relative to the folder, one loop for every group of modules that reach each
// other (the shortest loop through the group's first module, and every other import inside
// the group after it, so each import that would have to go is named).
export function importLoops(dir) {
  const root = resolve(dir);
  const graph = importGraph(root);
  const name = (path) => relative(root, path).split(sep).join("/");
  // Tarjan's strongly connected components.
  let next = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const groups = [];
  const connect = (v) => {
    index.set(v, next);
    low.set(v, next);
    next++;
    stack.push(v);
    onStack.add(v);
    for (const { to } of graph.get(v)) {
      if (!index.has(to)) {
        connect(to);
        low.set(v, Math.min(low.get(v), low.get(to)));
      } else if (onStack.has(to)) low.set(v, Math.min(low.get(v), index.get(to)));
    }
    if (low.get(v) === index.get(v)) {
      const group = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        group.push(w);
      } while (w !== v);
      if (group.length > 1 || graph.get(v).some((e) => e.to === v)) groups.push(group.sort());
    }
  };
  for (const file of [...graph.keys()].sort()) if (!index.has(file)) connect(file);
  return groups
    .map((group) => {
      const inside = new Set(group);
      const edges = group.flatMap((from) => graph.get(from).filter((e) => inside.has(e.to)).map((e) => ({ from, ...e })));
      // The shortest way back to the first module, found breadth first inside the group.
      const start = group[0];
      const back = new Map([[start, null]]);
      const queue = [start];
      let loop = null;
      while (queue.length && !loop) {
        const at = queue.shift();
        for (const edge of edges.filter((e) => e.from === at)) {
          if (edge.to === start) {
            loop = [edge];
            for (let step = back.get(at); step; step = back.get(step.from)) loop.unshift(step);
            break;
          }
          if (!back.has(edge.to)) {
            back.set(edge.to, edge);
            queue.push(edge.to);
          }
        }
      }
      const named = (e) => ({ from: name(e.from), to: name(e.to), kind: e.kind });
      return { modules: group.map(name), loop: loop.map(named), imports: edges.map(named) };
    })
    .sort((a, b) => (a.modules[0] < b.modules[0] ? -1 : 1));
}

// One line per loop: "a.ts import type b.ts, b.ts import() a.ts".
export function describeLoop({ loop }) {
  return loop.map((e) => `${e.from} ${e.kind} ${e.to}`).join(", ");
}

export function checkImportLoops(dir) {
  const loops = importLoops(dir);
  if (loops.length === 0) return;
  throw new Error(
    `the page's modules import in loops (a type two modules share goes to the lower one or records.ts):\n${loops
      .map((l) => `  ${describeLoop(l)}\n    (imports inside: ${l.imports.map((e) => `${e.from} ${e.kind} ${e.to}`).join("; ")})`)
      .join("\n")}`
  );
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "src");
  try {
    checkImportLoops(dir);
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
}
