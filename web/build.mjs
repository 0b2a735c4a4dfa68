// Builds the page: every TypeScript module under src/ becomes one JavaScript module of the same
// path (esbuild, one file in, one file out), the pages' start-up modules are bundled beside the
// modules they load later (see buildPage), the style sheets and the template are
// copied, and marked and DOMPurify are vendored from node_modules with their licences. With
// --cpp it also writes the C++ table that embeds the built files in the program.
//
//   node web/build.mjs --out <folder> [--cpp <file.cpp>] [--no-minify]
//
// Files are written only when their bytes change, so an unchanged page does not recompile the
// table or relink the program.
import * as esbuild from "esbuild";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { dirname, join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { checkImportLoops } from "./tools/import-loops.mjs";

const here = dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const args = { out: null, cpp: null, minify: true };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--out") args.out = argv[++i];
    else if (argv[i] === "--cpp") args.cpp = argv[++i];
    else if (argv[i] === "--no-minify") args.minify = false;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!args.out) throw new Error("--out <folder> is required");
  return args;
}

function writeIfChanged(path, bytes) {
  const data = typeof bytes === "string" ? Buffer.from(bytes, "utf8") : Buffer.from(bytes);
  if (existsSync(path) && Buffer.compare(readFileSync(path), data) === 0) return;
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
}

function walk(dir) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...walk(path));
    else if (entry.isFile()) found.push(path);
  }
  return found;
}

// The content type of a page file by the text after the last "." of its path, compared
// case-sensitively; the same table the asset lookup of the program uses.
export function contentType(path) {
  const dot = path.lastIndexOf(".");
  const ext = dot < 0 ? path : path.slice(dot + 1);
  switch (ext) {
    case "js":
    case "mjs":
      return "text/javascript; charset=utf-8";
    case "css":
      return "text/css; charset=utf-8";
    case "html":
      return "text/html; charset=utf-8";
    case "json":
      return "application/json";
    case "wasm":
      return "application/wasm";
    case "svg":
      return "image/svg+xml";
    case "png":
      return "image/png";
    case "jpg":
    case "jpeg":
      return "image/jpeg";
    case "ico":
      return "image/x-icon";
    case "woff2":
      return "font/woff2";
    default:
      return "application/octet-stream";
  }
}

// Scripts that run as classic scripts (the theme script runs in the head before the first
// paint, where a module would be deferred); every other module stays an ES module.
const CLASSIC = new Set(["js/theme.ts"]);

// The IFC engine's notices, beside its licence: what the page carries of web-ifc, as its package
// names it, and the licence notice of its LICENSE.md. The package as published carries no
// notice of the libraries built into its WebAssembly module, so none is added here.
function ifcNotices() {
  const pkg = JSON.parse(readFileSync(join(here, "node_modules", "web-ifc/package.json"), "utf8"));
  const licence = readFileSync(join(here, "node_modules", "web-ifc/LICENSE.md"), "utf8");
  const exhibit = licence.match(/Exhibit A - Source Code Form License Notice\n-+\n\n([\s\S]*?)\n\nIf it is not possible/);
  if (!exhibit) throw new Error("web-ifc's LICENSE.md no longer has its source code form notice");
  const repository = String(pkg.repository?.url ?? pkg.repository ?? "").replace(/^git\+/, "");
  return [
    `${pkg.name} ${pkg.version} (${repository})`,
    "",
    "The IFC engine of the page's building-model viewer: its script (web-ifc-api.js, changed only to",
    "take its module's bytes from the page) and its WebAssembly module (web-ifc.wasm, byte for byte),",
    `under the ${pkg.license === "MPL-2.0" ? "Mozilla Public License 2.0" : pkg.license} (LICENSE.md beside this file):`,
    "",
    exhibit[1],
    "",
    "Its package, as published on npm, carries no further notices for the libraries built into",
    "its module.",
    "",
  ].join("\n");
}

async function buildPage(out, minify) {
  const src = join(here, "src");
  const files = new Map(); // page path -> bytes
  for (const file of walk(src)) {
    const rel = relative(src, file).split(sep).join("/");
    if (rel.endsWith(".d.ts") || rel.endsWith(".d.mts")) continue;
    if (rel.endsWith(".ts")) {
      const result = await esbuild.transform(readFileSync(file, "utf8"), {
        loader: "ts",
        format: CLASSIC.has(rel) ? "iife" : "esm",
        target: "es2022",
        minify,
        legalComments: "none",
        sourcefile: rel,
      });
      files.set(rel.replace(/\.ts$/, ".js"), Buffer.from(result.code, "utf8"));
    } else if (rel.endsWith(".css")) {
      const result = await esbuild.transform(readFileSync(file, "utf8"), {
        loader: "css",
        minify,
        target: "chrome110",
        sourcefile: rel,
      });
      files.set(rel, Buffer.from(result.code, "utf8"));
    } else {
      files.set(rel, readFileSync(file));
    }
  }

  // The pages' own modules, bundled: each document's module (the chat page's app.js, the client
  // page's phone.js, the file frame's file-frame.js) with what it imports at its start, and every
  // module they load on first use (each `import()` target under js/, found by walking their
  // imports) as a module of its own under its own path. The code several of them share goes into
  // "js/chunk-<hash>.js" files that they import side by side, so a page's start asks for a
  // handful of files at once instead of each module one level of imports after another. These
  // outputs take the place of the per-file modules of the same paths; the other per-file modules
  // stay, for the workers and anything else loading a module by its path (a module in a chunk
  // has a per-file copy that is a second instance of it: load the page's entries by path, not
  // those copies, where its state matters). The vendored libraries stay files of their own.
  for (const [path, bytes] of await buildBundle(src, minify)) files.set(path, bytes);

  // Vendored libraries: their ES module builds, minified, beside their licences.
  const vendor = [
    ["vendor/marked/marked.js", "marked/lib/marked.esm.js", "vendor/marked/LICENSE", "marked/LICENSE"],
    [
      "vendor/dompurify/purify.js",
      "dompurify/dist/purify.es.mjs",
      "vendor/dompurify/LICENSE",
      "dompurify/LICENSE",
    ],
    // The Terminal view's emulator, loaded only when a Terminal opens.
    ["vendor/xterm/xterm.js", "@xterm/xterm/lib/xterm.mjs", "vendor/xterm/LICENSE", "@xterm/xterm/LICENSE"],
    ["vendor/xterm/addon-fit.js", "@xterm/addon-fit/lib/addon-fit.mjs", "vendor/xterm/addon-fit.LICENSE", "@xterm/addon-fit/LICENSE"],
  ];
  for (const [path, module, licencePath, licence] of vendor) {
    const file = join(here, "node_modules", module);
    const result = await esbuild.transform(readFileSync(file, "utf8"), {
      loader: "js",
      format: "esm",
      target: "es2022",
      minify,
      legalComments: "none",
    });
    files.set(path, Buffer.from(result.code, "utf8"));
    files.set(licencePath, readFileSync(join(here, "node_modules", licence)));
  }

  // The 3D library (three.js) for the model viewers, as the page's own modules: the examples'
  // bare "three" imports point at the vendored build, so no import map is needed.
  const three = [
    ["vendor/three/three.module.js", "three/build/three.module.js"],
    ["vendor/three/three.core.js", "three/build/three.core.js"],
    ["vendor/three/loaders/GLTFLoader.js", "three/examples/jsm/loaders/GLTFLoader.js"],
    ["vendor/three/loaders/STLLoader.js", "three/examples/jsm/loaders/STLLoader.js"],
    ["vendor/three/controls/OrbitControls.js", "three/examples/jsm/controls/OrbitControls.js"],
    ["vendor/three/utils/BufferGeometryUtils.js", "three/examples/jsm/utils/BufferGeometryUtils.js"],
    ["vendor/three/utils/SkeletonUtils.js", "three/examples/jsm/utils/SkeletonUtils.js"],
  ];
  for (const [path, module] of three) {
    const depth = path.split("/").length - 3; // folders below vendor/three
    const base = depth > 0 ? "../".repeat(depth) : "./";
    const source = readFileSync(join(here, "node_modules", module), "utf8").replace(
      /from\s+(['"])three\1/g,
      `from "${base}three.module.js"`
    );
    const result = await esbuild.transform(source, { loader: "js", format: "esm", target: "es2022", minify, legalComments: "none" });
    files.set(path, Buffer.from(result.code, "utf8"));
  }
  files.set("vendor/three/LICENSE", readFileSync(join(here, "node_modules", "three/LICENSE")));

  // The IFC engine (web-ifc): its script, changed so that the engine takes its module bytes
  // from the page (globalThis.__vokIfcWasm, which the IFC worker sets after checking their
  // digest) instead of fetching them, and its WebAssembly module, byte for byte.
  const ifcApi = readFileSync(join(here, "node_modules", "web-ifc/web-ifc-api.js"), "utf8");
  const patched = ifcApi.split("noInitialRun: true,").join("noInitialRun: true, wasmBinary: globalThis.__vokIfcWasm,");
  if (patched === ifcApi) throw new Error("web-ifc-api.js no longer has the engine's start options to extend");
  const ifcResult = await esbuild.transform(patched, { loader: "js", format: "esm", target: "es2022", minify, legalComments: "none" });
  files.set("vendor/ifc/web-ifc-api.js", Buffer.from(ifcResult.code, "utf8"));
  files.set("vendor/ifc/web-ifc.wasm", readFileSync(join(here, "node_modules", "web-ifc/web-ifc.wasm")));
  files.set("vendor/ifc/LICENSE.md", readFileSync(join(here, "node_modules", "web-ifc/LICENSE.md")));
  files.set("vendor/ifc/THIRD_PARTY_NOTICES.txt", Buffer.from(ifcNotices(), "utf8"));

  // The SHA-2 functions (noble-hashes) of the page's synchronous digests: the five modules of
  // its ES build as published, their imports of each other under the names they have here,
  // beside its licence.
  for (const name of ["sha2", "_md", "_u64", "utils", "crypto"]) {
    const published = readFileSync(join(here, "node_modules", "@noble/hashes/esm", `${name}.js`), "utf8");
    const source = published
      .replace(/from\s+(['"])\.\/(\w+)\.js\1/g, 'from "./$2.mjs"')
      .replace(/from\s+(['"])@noble\/hashes\/crypto\1/g, 'from "./crypto.mjs"');
    if (/from\s+['"](?!\.\/\w+\.mjs['"])/.test(source)) throw new Error(`noble-hashes ${name}.js imports a module the page does not carry`);
    const result = await esbuild.transform(source, { loader: "js", format: "esm", target: "es2022", minify, legalComments: "none" });
    files.set(`vendor/noble-hashes/${name}.mjs`, Buffer.from(result.code, "utf8"));
  }
  files.set("vendor/noble-hashes/LICENSE", readFileSync(join(here, "node_modules", "@noble/hashes/LICENSE")));

  // The map library (MapLibre GL JS) for the offline map view: its module, its worker module
  // (which map-worker.js loads once it has cut the worker off the network), the shared module it
  // ships empty, and its style sheet, as published, without their source map references.
  const maplibre = ["maplibre-gl.mjs", "maplibre-gl-shared.mjs", "maplibre-gl-worker.mjs", "maplibre-gl.css"];
  for (const name of maplibre) {
    const text = readFileSync(join(here, "node_modules", "maplibre-gl/dist", name), "utf8");
    files.set(`vendor/maplibre/${name}`, Buffer.from(text.replace(/\n?\/[/*]# sourceMappingURL=\S+( \*\/)?\s*$/, "\n").replace(/^\n$/, ""), "utf8"));
  }
  files.set("vendor/maplibre/LICENSE.txt", readFileSync(join(here, "node_modules", "maplibre-gl/LICENSE.txt")));

  // The diagram library (Mermaid) for the diagram viewer: its browser build as published (a
  // classic script that sets `mermaid` on the window), loaded the first time a diagram is
  // shown, without its source map reference, with its licence and third-party notices.
  const mermaid = readFileSync(join(here, "node_modules", "mermaid/dist/mermaid.min.js"), "utf8");
  files.set("vendor/mermaid/mermaid.min.js", Buffer.from(mermaid.replace(/\n?\/\/# sourceMappingURL=\S+\s*$/, "\n"), "utf8"));
  files.set("vendor/mermaid/LICENSE", readFileSync(join(here, "node_modules", "mermaid/LICENSE")));
  files.set("vendor/mermaid/THIRD_PARTY_NOTICES", readFileSync(join(here, "node_modules", "mermaid/THIRD_PARTY_NOTICES")));

  // The emulator's own style sheet, beside it.
  const xtermCss = await esbuild.transform(
    readFileSync(join(here, "node_modules", "@xterm/xterm/css/xterm.css"), "utf8"),
    { loader: "css", minify, target: "chrome110" }
  );
  files.set("vendor/xterm/xterm.css", Buffer.from(xtermCss.code, "utf8"));

  // Design Studio's canvas fonts: the twelve files the program embeds for its exports, served as
  // "fonts/<file>.woff2" beside their licences. Each must have the digest of the program's font
  // table and of the canvas's catalog, so the canvas recognises the same files the exports embed.
  const fontModules = join(here, "..", "src/design/fonts/node_modules");
  const table = readFileSync(join(here, "..", "src/design/export/src/fonts/font_tables.inc"), "utf8");
  const catalog = readFileSync(join(src, "js/design-fonts.ts"), "utf8");
  const fonts = [
    ["Inter", "inter", "@fontsource-variable/inter", "inter-latin-wght-normal.woff2"],
    ["Manrope", "manrope", "@fontsource-variable/manrope", "manrope-latin-wght-normal.woff2"],
    ["Geist Mono", "geistmono", "@fontsource-variable/geist-mono", "geist-mono-latin-wght-normal.woff2"],
    ["DM Sans", "dmsans", "@fontsource-variable/dm-sans", "dm-sans-latin-wght-normal.woff2"],
    ["Lora", "lora", "@fontsource-variable/lora", "lora-latin-wght-normal.woff2"],
    ["Space Grotesk", "spacegrotesk", "@fontsource-variable/space-grotesk", "space-grotesk-latin-wght-normal.woff2"],
    ["Outfit", "outfit", "@fontsource-variable/outfit", "outfit-latin-wght-normal.woff2"],
    ["Playfair Display", "playfairdisplay", "@fontsource-variable/playfair-display", "playfair-display-latin-wght-normal.woff2"],
    ["Work Sans", "worksans", "@fontsource-variable/work-sans", "work-sans-latin-wght-normal.woff2"],
    ["DM Mono", "dmmono", "@fontsource/dm-mono", "dm-mono-latin-400-normal.woff2"],
    ["Bitter", "bitter", "@fontsource-variable/bitter", "bitter-latin-wght-normal.woff2"],
    ["Archivo", "archivo", "@fontsource-variable/archivo", "archivo-latin-wght-normal.woff2"],
  ];
  for (const [family, name, module, file] of fonts) {
    const bytes = readFileSync(join(fontModules, module, "files", file));
    const digest = createHash("sha256").update(bytes).digest("hex");
    const inTable = new RegExp(`VOK_FONT\\("${family}", ${bytes.length}, "${digest}"`).test(table);
    const inCatalog = new RegExp(`family: "${family}", file: "${name}", weights: \\[\\d+, \\d+\\], sha256: "${digest}"`).test(catalog);
    if (!inTable || !inCatalog) throw new Error(`font ${family}: ${module}/files/${file} has digest ${digest}, which the font table or the canvas catalog does not name`);
    files.set(`fonts/${name}.woff2`, bytes);
    files.set(`fonts/${name}.LICENSE`, readFileSync(join(fontModules, module, "LICENSE")));
  }

  for (const [path, bytes] of files) writeIfChanged(join(out, path), bytes);
  // A source that was removed takes its built file with it.
  if (existsSync(out)) {
    for (const file of walk(out)) {
      const rel = relative(out, file).split(sep).join("/");
      if (!files.has(rel)) rmSync(file);
    }
  }
  return files;
}

// The pages' own modules, bundled (see buildPage): their outputs by page path.
async function buildBundle(src, minify) {
  const options = {
    absWorkingDir: here,
    bundle: true,
    splitting: true,
    format: "esm",
    target: "es2022",
    minify,
    legalComments: "none",
    outdir: src,
    outbase: src,
    entryNames: "[dir]/[name]",
    chunkNames: "js/chunk-[hash]",
    external: ["../vendor/*"],
    metafile: true,
    write: false,
    logLevel: "warning",
  };
  // The modules a document starts: the chat page, the client page and the file frame.
  const pages = ["js/app.ts", "js/phone.ts", "js/file-frame.ts"].map((p) => join(src, p));
  // The modules loaded on first use: every dynamic import of a module of theirs.
  const walked = await esbuild.build({ ...options, entryPoints: pages });
  const later = new Set();
  for (const input of Object.values(walked.metafile.inputs)) {
    for (const { path, kind } of input.imports) {
      if (kind === "dynamic-import" && !path.startsWith("..") && path.endsWith(".ts")) later.add(join(here, path));
    }
  }
  // A worker imports its modules by their paths beside its own, which may be another folder
  // than js/ (ext/ifc-worker.js): those must stay the per-file modules, never an entry's stub
  // that imports a chunk.
  const workers = readdirSync(join(src, "js")).filter((f) => f.endsWith("-worker.ts")).map((f) => join(src, "js", f));
  const workerModules = await esbuild.build({ ...options, splitting: false, entryPoints: workers });
  const inWorkers = new Set(Object.keys(workerModules.metafile.inputs).map((p) => join(here, p)));
  const entries = [...new Set([...pages, ...[...later].sort()])];
  for (const entry of entries) {
    if (inWorkers.has(entry)) throw new Error(`${relative(src, entry)} is loaded on first use by a page and imported by a worker: it cannot be both a bundle entry and a worker's own module`);
  }
  const built = await esbuild.build({ ...options, entryPoints: entries });
  const outputs = new Map();
  for (const file of built.outputFiles) outputs.set(relative(src, file.path).split(sep).join("/"), Buffer.from(file.contents));
  for (const page of pages) {
    const path = relative(src, page).split(sep).join("/").replace(/\.ts$/, ".js");
    if (!outputs.has(path)) throw new Error(`the pages' bundle has no ${path}`);
  }
  return outputs;
}

// The C++ table: one byte array per file and one sorted array of entries.
function cppTable(files) {
  const paths = [...files.keys()].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const lines = [
    "// Generated by web/build.mjs from the page sources: do not edit.",
    '#include "vok_web/assets.hpp"',
    "",
    "#include <array>",
    "",
    "namespace {",
    "",
  ];
  paths.forEach((path, i) => {
    const bytes = files.get(path);
    lines.push(`// ${path}`);
    lines.push(`constexpr char page_file_${i}[] = {`);
    for (let at = 0; at < bytes.length; at += 24) {
      const chunk = [...bytes.subarray(at, at + 24)].map((b) => `${b > 127 ? b - 256 : b}`);
      lines.push(`    ${chunk.join(", ")},`);
    }
    lines.push("    0};");
  });
  lines.push("");
  lines.push(`constexpr std::array<vok_web::Asset, ${paths.length}> page_files{{`);
  paths.forEach((path, i) => {
    const size = files.get(path).length;
    lines.push(
      `    {"${path}", {page_file_${i}, ${size}}, "${contentType(path)}"},`
    );
  });
  lines.push("}};");
  lines.push("");
  lines.push("} // namespace");
  lines.push("");
  lines.push("namespace vok_web {");
  lines.push("");
  lines.push("std::span<const Asset> assets() noexcept { return page_files; }");
  lines.push("");
  lines.push("} // namespace vok_web");
  lines.push("");
  return lines.join("\n");
}

const args = parseArgs(process.argv.slice(2));
// The modules in layers: none imports, even for types, a module that imports it.
checkImportLoops(join(here, "src"));
const files = await buildPage(args.out, args.minify);
if (args.cpp) writeIfChanged(args.cpp, cppTable(files));
