// Exporting a design: "Export" inspects it first ("reduzuv.design_inspect_html_export", or the
// export intent kept for this design and revision), keeps the inspection as an export intent
// and shows its warnings; then "Export HTML" runs the agent action "design.export_html" with
// that intent (the resource operation "run_action" on the project) and downloads its archive
// artifact, "Export PNG" and "Export SVG" ask "reduzuv.design_render_export" for one screen's
// archive and download it once its size and digest are proven, under the name the answer gives
// it ("{screen id}-{format}.zip"); the HTML archive downloads as "{design id}-html.zip".
// "Cancel export" forgets the intent; a finished export removes it.
import { h } from "./dom.js";
import { projectCall, errorText } from "./extension.js";
import { resource } from "./wire.js";
import type { DesignDocument } from "./design-canvas.js";
import { effective } from "./design-commands.js";
import { HEX64, bytesOf, designIntents, download, jobPanel, newDesignId, screenOf, sha256Hex, type EditorApi } from "./design-jobs.js";

const MOST = 64 * 1024 * 1024;
const PNG_MOST = 4096;

export interface ExportInspection {
  document_id: string;
  revision: number;
  document_digest: string;
  theme: "light" | "dark";
  warnings: string[];
}

interface ExportIntent {
  export_id: string;
  inspection: ExportInspection;
}

// Whether `v` is an export inspection as the host writes it: exactly its five members, each checked.
function isInspection(v: unknown): v is ExportInspection {
  if (!v || typeof v !== "object") return false;
  const i = v as Record<string, unknown>;
  const keys = Object.keys(i).sort().join();
  if (keys !== "document_digest,document_id,revision,theme,warnings") return false;
  if (typeof i.document_id !== "string" || !Number.isInteger(i.revision) || (i.revision as number) < 0 || typeof i.document_digest !== "string" || !HEX64.test(i.document_digest))
    return false;
  if (i.theme !== "light" && i.theme !== "dark") return false;
  if (!Array.isArray(i.warnings) || i.warnings.length > 100 || i.warnings.some((w) => typeof w !== "string" || w.length > 1000)) return false;
  return true;
}

function checkedInspection(v: unknown): ExportInspection | null {
  return isInspection(v) ? v : null;
}

// The screen an export covers and its fixed size at the viewport it is shown at (its
// breakpoints applied, as the canvas draws it), or why it has none.
function target(doc: DesignDocument, selection: string | null, viewport: (id: string) => number | undefined): { id: string; width: number; height: number } | string {
  const first = Object.entries(doc.nodes).find(([, n]) => n.kind?.kind === "screen" && (n.parent_id ?? null) === null)?.[0] ?? null;
  const id = screenOf(doc, selection) ?? first;
  if (!id) return "Make a screen to start.";
  const { width, height } = effective(doc.nodes[id], viewport(id));
  if (width.kind !== "fixed" || height.kind !== "fixed") return "Choose fixed dimensions before exporting";
  return { id, width: Math.round(width.value ?? 0), height: Math.round(height.value ?? 0) };
}

// The export intent of this design on its current revision and theme: the one kept, else a
// new inspection kept as one. An intent kept for an earlier revision is let go (nothing was
// made from it that a new export under a new id could clash with).
async function inspect(api: EditorApi, doc: DesignDocument): Promise<ExportIntent> {
  const intents = designIntents(api.location, "export");
  for (const kept of intents.list()) {
    const i = checkedInspection(kept.value.inspection);
    if (!i || i.document_id !== api.designId) continue;
    if (i.revision === doc.revision && i.theme === api.theme() && kept.value.export_id === kept.id) return { export_id: kept.id, inspection: i };
    intents.remove(kept.id, kept.value);
  }
  const answer = await projectCall(api.call, api.location, "reduzuv.design_inspect_html_export", { document_id: api.designId, theme: api.theme() });
  const i = checkedInspection(answer?.inspection);
  if (!i || i.document_id !== api.designId || i.theme !== api.theme()) throw new Error("Export inspection could not be verified");
  if (i.revision !== api.document()?.revision) throw new Error("The design changed. Inspect the export again.");
  const intent = { export_id: newDesignId(), inspection: i };
  intents.retain(intent.export_id, { ...intent });
  return intent;
}

// "Export HTML": the agent's export action run for the person, its archive read and saved.
async function exportHtml(api: EditorApi, intent: ExportIntent): Promise<string> {
  if (!api.editable()) throw new Error("Enable Design Studio to publish an HTML artifact");
  const location = api.location;
  const done = await resource(api.call, { location, kind: "project", id: location.project }, "run_action", {
    action: "design.export_html",
    input: { export_id: intent.export_id, inspection: intent.inspection },
    approved: true,
  });
  if (done?.status !== "ok") throw new Error(typeof done?.error === "string" && done.error ? done.error : "The HTML export did not finish");
  let output = done.output as Record<string, unknown> | string | null;
  if (typeof output === "string") {
    try {
      output = JSON.parse(output) as Record<string, unknown>;
    } catch {
      output = null;
    }
  }
  const o = output as Record<string, unknown> | null;
  if (
    !o ||
    o.document_id !== api.designId ||
    o.revision !== intent.inspection.revision ||
    o.format !== "html" ||
    o.status !== "complete" ||
    typeof o.artifact_id !== "string" ||
    !HEX64.test(o.artifact_id)
  )
    throw new Error("Export response could not be verified");
  const source = { call: api.call, ref: { location, kind: "artifact", id: `art:${o.artifact_id}` } };
  const first = await resource(api.call, source.ref, "artifact", { offset: 0, length: 1, hex: true });
  const a = first?.artifact;
  const name = `${api.designId}.zip`;
  if (!a || a.id !== o.artifact_id || a.kind !== "binary" || a.name !== name || typeof a.size !== "number") throw new Error("Export response could not be verified");
  // The artifact reader comes with the file viewers, loaded only for an HTML export.
  const { artifactBytes } = await import("./file-renderers.js");
  const bytes = await artifactBytes({ id: o.artifact_id, kind: "binary", name, size: a.size }, source, new AbortController().signal, MOST);
  const file = `${api.designId}-html.zip`;
  download(bytes, file);
  return file;
}

// "Export PNG" or "Export SVG": one screen's archive, proven by its size and digest.
async function exportScreen(api: EditorApi, intent: ExportIntent, format: "png" | "svg", screen: { id: string; width: number; height: number }): Promise<string> {
  const answer = await projectCall(api.call, api.location, "reduzuv.design_render_export", {
    inspection: intent.inspection,
    format,
    screen_id: screen.id,
    width: screen.width,
    height: screen.height,
    scale: 1,
  });
  const filename = `${screen.id}-${format}.zip`;
  if (
    !answer ||
    answer.document_id !== api.designId ||
    answer.revision !== intent.inspection.revision ||
    answer.screen_id !== screen.id ||
    answer.format !== format ||
    answer.media_type !== "application/zip" ||
    answer.filename !== filename ||
    typeof answer.digest !== "string" ||
    !HEX64.test(answer.digest) ||
    !Number.isInteger(answer.byte_count) ||
    answer.byte_count < 1 ||
    answer.byte_count > MOST
  )
    throw new Error("Export response could not be verified");
  const size = answer.byte_count;
  const bytes = bytesOf(answer.data, size);
  if (!bytes) throw new Error("Export response could not be verified");
  if (bytes.length !== size) throw new Error("Export size changed");
  if ((await sha256Hex(bytes)) !== answer.digest) throw new Error("Export content changed");
  download(bytes, filename);
  return filename;
}

// "Export": inspects, then offers the three exports of the inspection.
export async function openExport(api: EditorApi): Promise<void> {
  const doc = api.document();
  if (!doc || !api.usable()) return;
  const screen = target(doc, api.selection(), (id) => api.viewport(id));
  const html = h("button", { type: "button", id: "design-export-html", class: "primary", disabled: true }, "Export HTML");
  const png = h("button", { type: "button", id: "design-export-png", disabled: true }, "Export PNG");
  const svg = h("button", { type: "button", id: "design-export-svg", disabled: true }, "Export SVG");
  const cancel = h("button", { type: "button", id: "design-export-cancel" }, "Cancel export");
  const where = typeof screen === "string" ? screen : `${doc.nodes[screen.id].name} · ${screen.width} × ${screen.height}`;
  const { panel, message } = jobPanel(
    "design-export-job",
    "Export",
    h("p", { class: "design-job-note", id: "design-export-screen" }, where),
    h("p", { class: "design-job-note" }, `PNG up to ${PNG_MOST} × ${PNG_MOST}. SVG covers shapes and single-line text with fixed dimensions and free layout, without images or shadows.`),
    h("div", { class: "design-job-actions" }, html, png, svg, cancel)
  );
  let running = true;
  let intent: ExportIntent | null = null;
  const forget = () => {
    if (running) return;
    if (intent) designIntents(api.location, "export").remove(intent.export_id, { ...intent });
    api.notice("");
    api.job(null);
  };
  cancel.addEventListener("click", forget);
  panel.addEventListener("keydown", (e) => {
    if (e.key === "Escape") (e.stopPropagation(), forget());
  });
  api.job("export", panel, () => (running ? "Wait for the export to finish" : null));
  message.textContent = "Inspecting…";
  try {
    intent = await inspect(api, doc);
  } catch (e) {
    running = false;
    message.textContent = errorText(e);
    cancel.focus();
    return;
  }
  running = false;
  const kept = intent;
  message.textContent = "";
  api.notice(kept.inspection.warnings.join(" · "));
  const fixed = typeof screen !== "string";
  html.disabled = false;
  png.disabled = !fixed || screen.width > PNG_MOST || screen.height > PNG_MOST;
  svg.disabled = !fixed;
  const buttons = [html, png, svg, cancel];
  const go = async (made: () => Promise<string>) => {
    if (running) return;
    if (api.document()?.revision !== kept.inspection.revision) return void (message.textContent = "The design changed. Inspect the export again.");
    running = true;
    const enabled = buttons.map((b) => b.disabled);
    for (const b of buttons) b.disabled = true;
    message.textContent = "Exporting…";
    try {
      const file = await made();
      designIntents(api.location, "export").remove(kept.export_id, { ...kept });
      running = false;
      api.notice("");
      api.job(null);
      api.say(`Exported ${file}`);
    } catch (e) {
      running = false;
      buttons.forEach((b, i) => (b.disabled = enabled[i]));
      message.textContent = errorText(e);
    }
  };
  html.addEventListener("click", () => void go(() => exportHtml(api, kept)));
  png.addEventListener("click", () => typeof screen !== "string" && void go(() => exportScreen(api, kept, "png", screen)));
  svg.addEventListener("click", () => typeof screen !== "string" && void go(() => exportScreen(api, kept, "svg", screen)));
  html.focus();
}

export function exportTools(api: EditorApi, button: (id: string, label: string, act: () => Promise<void> | void, enabled: boolean) => HTMLButtonElement): HTMLButtonElement[] {
  return [button("design-export", "Export", () => openExport(api), api.usable() && !!api.document())];
}
