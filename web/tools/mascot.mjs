// Draws the program's own artwork into src/ext/mascot/: the mascot in five moods and three
// colours, the seven faces of agents without a pet and the 32 pets (four forms, eight colours).
// Each picture is a small SVG written here, drawn to PNG by rsvg-convert (librsvg2-bin) and,
// for the WebP files, encoded by cwebp (webp); scripts/setup installs both. The files are
// committed: run this only to change the artwork.
//
//   node web/tools/mascot.mjs [--svg <folder>]   (--svg: also keep the SVG sources there)
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "src", "ext", "mascot");

// Calm colours: a body, its darker edge and the eyes drawn on it.
const COLOURS = {
  white: { body: "#f4f2ec", edge: "#d8d3c6", eye: "#2a2f3a" },
  ink: { body: "#2f3545", edge: "#1e2230", eye: "#f4f2ec" },
  blue: { body: "#5b86d6", edge: "#4068b5", eye: "#1c2740" },
  green: { body: "#6bb07f", edge: "#4d8f61", eye: "#1c3024" },
  purple: { body: "#9479cf", edge: "#7659b3", eye: "#251c3a" },
  pink: { body: "#e99ab5", edge: "#cf7795", eye: "#3a1c27" },
  orange: { body: "#eda15e", edge: "#cf8140", eye: "#3a2414" },
  yellow: { body: "#edcb5e", edge: "#cfab3d", eye: "#3a3014" },
  pearl: { body: "#e7e2ef", edge: "#c9c1d8", eye: "#2e2a3a" },
};

// The four forms' outlines on a 96 by 96 board, each with where its eyes sit.
const FORMS = {
  blob: { shape: `<path d="M50 14C72 14 86 31 84 55C82 75 66 86 46 84C26 82 12 70 12 50C12 29 28 14 50 14Z"/>`, eyes: 50 },
  arch: { shape: `<path d="M18 80V48a30 30 0 0 1 60 0v32a4 4 0 0 1-4 4H22a4 4 0 0 1-4-4Z"/>`, eyes: 50 },
  block: { shape: `<rect x="15" y="20" width="66" height="64" rx="16"/>`, eyes: 50 },
  pebble: { shape: `<ellipse cx="48" cy="58" rx="37" ry="27"/>`, eyes: 56 },
};

function svg(size, body) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 96 96">${body}</svg>\n`;
}

// Two eyes and a small smile at height `y`, in the colour `eye`.
function calmFace(y, eye) {
  return (
    `<circle cx="39" cy="${y}" r="4.2" fill="${eye}"/><circle cx="57" cy="${y}" r="4.2" fill="${eye}"/>` +
    `<path d="M43 ${y + 10}q5 4 10 0" fill="none" stroke="${eye}" stroke-width="2.6" stroke-linecap="round"/>` +
    `<ellipse cx="31" cy="${y + 8}" rx="4" ry="2.4" fill="#f08a9a" opacity=".3"/><ellipse cx="65" cy="${y + 8}" rx="4" ry="2.4" fill="#f08a9a" opacity=".3"/>`
  );
}

// A form in a colour: its shadow, its body with a soft edge, a light on top and a face.
function figure(form, colour, face = calmFace(form.eyes, colour.eye)) {
  return (
    `<ellipse cx="48" cy="89" rx="26" ry="3.5" fill="#000" opacity=".08"/>` +
    `<g fill="${colour.body}" stroke="${colour.edge}" stroke-width="2.5" stroke-linejoin="round">${form.shape}</g>` +
    `<ellipse cx="36" cy="30" rx="10" ry="5" fill="#fff" opacity=".22" transform="rotate(-20 36 30)"/>` +
    face
  );
}

// The mascot's moods: the round form, blue, with the mood in its eyes and mouth.
function moodFace(mood, eye) {
  const y = 50;
  const line = (width = 2.8) => `fill="none" stroke="${eye}" stroke-width="${width}" stroke-linecap="round"`;
  const stroke = line();
  const cheeks = `<ellipse cx="31" cy="${y + 8}" rx="4" ry="2.4" fill="#f08a9a" opacity=".3"/><ellipse cx="65" cy="${y + 8}" rx="4" ry="2.4" fill="#f08a9a" opacity=".3"/>`;
  switch (mood) {
    case "idle":
      return calmFace(y, eye);
    case "friendly":
      return `<circle cx="39" cy="${y}" r="4.2" fill="${eye}"/><circle cx="57" cy="${y}" r="4.2" fill="${eye}"/><path d="M40 ${y + 8}q8 8 16 0" ${stroke}/>${cheeks}<path d="M84 40q6-6 4-14" ${line(4)}/>`;
    case "focused":
      return `<path d="M34 ${y}h9M53 ${y}h9" ${stroke}/><path d="M34 ${y - 8}l9 3M62 ${y - 8}l-9 3" ${line(2.2)}/><path d="M45 ${y + 11}h6" ${stroke}/>`;
    case "done":
      return `<path d="M34 ${y + 1}q5-6 10 0M52 ${y + 1}q5-6 10 0" ${stroke}/><path d="M41 ${y + 8}q7 7 14 0" ${stroke}/>${cheeks}<circle cx="76" cy="24" r="11" fill="#6bb07f"/><path d="M71 24l4 4 7-8" fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>`;
    case "curious":
      return `<circle cx="39" cy="${y}" r="3.6" fill="${eye}"/><circle cx="57" cy="${y}" r="5.4" fill="${eye}"/><path d="M52 ${y - 11}q5-4 10-1" ${line(2.2)}/><circle cx="48" cy="${y + 12}" r="2.8" ${line(2.2)}/><text x="74" y="30" font-family="sans-serif" font-size="20" font-weight="700" fill="${eye}" opacity=".55">?</text>`;
    default:
      throw new Error(`no mood ${mood}`);
  }
}

// Every picture: its file below mascot/, its size in pixels and its SVG.
function pictures() {
  const list = [];
  const round = FORMS.blob;
  for (const mood of ["idle", "friendly", "focused", "done", "curious"])
    list.push([`${mood}.webp`, 160, figure(round, COLOURS.blue, moodFace(mood, COLOURS.blue.eye))]);
  for (const colour of ["blue", "ink", "pearl"]) list.push([`${colour}.webp`, 160, figure(round, COLOURS[colour])]);
  // The faces of agents without a pet: four colours of the round face, three plain forms.
  const disc = { shape: `<circle cx="48" cy="50" r="36"/>`, eyes: 48 };
  for (const colour of ["white", "blue", "pearl", "ink"]) list.push([`face-${colour}.webp`, 96, figure(disc, COLOURS[colour])]);
  const slate = { body: "#a9b2c3", edge: "#8792a6", eye: "#242a36" };
  for (const form of ["block", "pebble", "arch"]) list.push([`face-${form}.png`, 64, figure(FORMS[form], slate)]);
  for (const form of ["blob", "arch", "block", "pebble"])
    for (const colour of ["white", "ink", "blue", "green", "purple", "pink", "orange", "yellow"])
      list.push([`pets/${form}-${colour}.webp`, 96, figure(FORMS[form], COLOURS[colour])]);
  return list;
}

const keep = process.argv[2] === "--svg" ? process.argv[3] : null;
const work = mkdtempSync(join(tmpdir(), "vok-mascot-"));
try {
  mkdirSync(join(out, "pets"), { recursive: true });
  for (const [file, size, body] of pictures()) {
    const source = svg(size, body);
    const stem = file.replace(/\//g, "_").replace(/\.\w+$/, "");
    const svgPath = join(work, `${stem}.svg`);
    const pngPath = join(work, `${stem}.png`);
    writeFileSync(svgPath, source);
    if (keep) {
      mkdirSync(keep, { recursive: true });
      writeFileSync(join(keep, `${stem}.svg`), source);
    }
    execFileSync("rsvg-convert", ["-w", String(size), "-h", String(size), "-o", pngPath, svgPath]);
    if (file.endsWith(".png")) writeFileSync(join(out, file), readFileSync(pngPath));
    else execFileSync("cwebp", ["-quiet", "-q", "82", "-alpha_q", "90", "-m", "6", pngPath, "-o", join(out, file)]);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
