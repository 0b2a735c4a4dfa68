// Markup brought into a design: "Paste HTML" and "Paste SVG" open the source (at most 1 MiB)
// for the person to edit, "Review import" asks the host for the command that would insert it
// ("reduzuv.design_prepare_import") and shows its warnings, "Import content" sends that command
// as it was prepared, "Edit source" goes back to the source and "Cancel import" drops it. The
// editor's paste opens an import here for HTML and for text that starts with "<svg".
import { h } from "./dom.js";
import { projectCall, errorText } from "./extension.js";
import { newDesignId, newObjectParent, jobPanel, type EditorApi, type PreparedCommand } from "./design-jobs.js";
import type { ReduzuvDesignPrepareImportAnswer } from "./wire.js";

const MARKUP_LIMIT = 1024 * 1024;

type Format = "html" | "svg";

const byteLength = (text: string) => new TextEncoder().encode(text).length;

// The prepared import as the host must answer it: the same format, a command for this design,
// revision and command id with at least one operation, and its warnings as texts.
// Arrives unchecked: every member is checked here.
function checkedPlan(a: ReduzuvDesignPrepareImportAnswer | null | undefined, format: Format, command_id: string, document_id: string, revision: number): { command: PreparedCommand; warnings: string[] } {
  const c = a?.command;
  if (
    !a ||
    a.format !== format ||
    !c ||
    typeof c !== "object" ||
    c.command_id !== command_id ||
    c.document_id !== document_id ||
    c.base_revision !== revision ||
    !Array.isArray(c.operations) ||
    c.operations.length === 0 ||
    !Array.isArray(a.warnings) ||
    a.warnings.some((w) => typeof w !== "string")
  )
    throw new Error("Import plan could not be verified");
  return { command: { command_id, document_id, base_revision: revision, operations: c.operations }, warnings: a.warnings };
}

// Opens the import of `format` with `markup` in its source field.
export function openImport(api: EditorApi, format: Format, markup = ""): void {
  const doc = api.document();
  if (!doc || !api.usable()) return;
  const parent = newObjectParent(doc, api.selection());
  if (!parent) return api.say("Make a screen to start.");
  const label = format === "html" ? "HTML" : "SVG";
  const source = h("textarea", {
    id: "design-import-source",
    class: "design-import-source",
    rows: "6",
    spellcheck: "false",
    "aria-label": `${label} source`,
  });
  source.value = markup;
  const warnings = h("ul", { class: "design-import-warnings", id: "design-import-warnings" });
  const review = h("button", { type: "button", id: "design-import-review", class: "primary" }, "Review import");
  const confirm = h("button", { type: "button", id: "design-import-content", class: "primary", hidden: true }, "Import content");
  const edit = h("button", { type: "button", id: "design-import-edit", hidden: true }, "Edit source");
  const cancel = h("button", { type: "button", id: "design-import-cancel" }, "Cancel import");
  const { panel, message } = jobPanel(
    "design-import",
    `Import ${label}`,
    source,
    warnings,
    h("div", { class: "design-job-actions" }, review, confirm, edit, cancel)
  );
  let plan: PreparedCommand | null = null;
  let running = false;
  const showSource = () => {
    plan = null;
    source.disabled = false;
    warnings.replaceChildren();
    review.hidden = false;
    confirm.hidden = true;
    edit.hidden = true;
    message.textContent = "";
    source.focus();
  };
  review.addEventListener("click", async () => {
    if (running) return;
    const text = source.value;
    if (byteLength(text) > MARKUP_LIMIT) return void (message.textContent = "Import exceeds its size limit");
    const current = api.document();
    if (!current || !current.nodes[parent]) return void (message.textContent = "Choose an import target");
    const command_id = newDesignId();
    running = true;
    message.textContent = "Reviewing…";
    try {
      const answer = await projectCall(api.call, api.location, "reduzuv.design_prepare_import", {
        format,
        markup: text,
        document_id: api.designId,
        revision: current.revision,
        parent_id: parent,
        command_id,
        id_prefix: `import-${command_id.slice(0, 8)}`,
      });
      const checked = checkedPlan(answer, format, command_id, api.designId, current.revision);
      plan = checked.command;
      source.disabled = true;
      warnings.replaceChildren(...checked.warnings.map((w) => h("li", null, w)));
      message.textContent = checked.warnings.length === 0 ? "Ready to import." : `${checked.warnings.length === 1 ? "1 warning" : `${checked.warnings.length} warnings`}`;
      review.hidden = true;
      confirm.hidden = false;
      edit.hidden = false;
      confirm.focus();
    } catch (e) {
      message.textContent = errorText(e);
    } finally {
      running = false;
    }
  });
  confirm.addEventListener("click", async () => {
    if (running || !plan) return;
    if (api.document()?.revision !== plan.base_revision) {
      showSource();
      return void (message.textContent = "The design changed. Review the import again.");
    }
    running = true;
    message.textContent = "Importing…";
    const command = plan;
    // The job closes first: the session acts only while no job is open.
    api.job(null);
    try {
      await api.submitPrepared(command);
    } catch (e) {
      api.say(errorText(e));
    } finally {
      running = false;
    }
  });
  edit.addEventListener("click", showSource);
  cancel.addEventListener("click", () => api.job(null));
  panel.addEventListener("keydown", (e) => {
    if (e.key === "Escape") (e.stopPropagation(), api.job(null));
  });
  api.job("import", panel, () => "Import or cancel the content before closing");
  source.focus();
}

// The toolbar's import buttons.
export function importTools(api: EditorApi, button: (id: string, label: string, act: () => void, enabled: boolean) => HTMLButtonElement): HTMLButtonElement[] {
  const doc = api.document();
  const enabled = api.usable() && !!doc && newObjectParent(doc, api.selection()) !== null;
  return [
    button("design-paste-html", "Paste HTML", () => openImport(api, "html"), enabled),
    button("design-paste-svg", "Paste SVG", () => openImport(api, "svg"), enabled),
  ];
}

