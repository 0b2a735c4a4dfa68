// A folder for a project that has none, given before its first message: one the person can
// see, named after the project ("reduzuv.folder" at the chat's location), made the project's
// (the resource operation "workspace"), which the shown summary then names; a failure is told,
// and the message goes all the same, to the folder the runtime keeps.
import { toast } from "./dom.js";
import { errorText, projectCall, type Location } from "./extension.js";
import { resource, type ProjectSummary } from "./wire.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// `project`, the shown summary's, names the folder once it is given.
export async function giveFolder(call: Call, project: ProjectSummary, location: Location | null): Promise<void> {
  if (!location) return;
  try {
    const chosen = await projectCall(call, location, "reduzuv.folder", { name: project.name });
    if (typeof chosen?.path !== "string" || chosen.path === "") return;
    await resource(call, { location, kind: "project", id: location.project }, "workspace", { path: chosen.path });
    project.workspace = chosen.path;
  } catch (e) {
    toast(`Could not give ${project.name} a folder: ${errorText(e)}`, "error");
  }
}
