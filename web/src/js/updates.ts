// The update notice: at most one message about updating the program, the page's own update
// (a newer page release staged) before the program's (a newer build downloaded and installed),
// from the two statuses the window reports ({"state", "current", "version", …}; none where no
// updater runs); and the short notice once the page's own update was confirmed or undone.
// Pure: what to show and which action a state allows.

// What the notice's button does: apply the staged page, check again, or restart into the
// installed build.
export type UpdateAction = "apply" | "check" | "restart";

// The words of the notice's button for each action.
export const ACTION_LABELS: Readonly<Record<UpdateAction, string>> = { apply: "Update now", check: "Try again", restart: "Restart now" };

export interface UpdateNotice {
  title: string;
  detail: string;
  action: UpdateAction | null;
  // Whether the person may put the notice away (a failure, which stays until checked again).
  closable?: true;
}

type Status = { state?: unknown; version?: unknown; current?: unknown; kind?: unknown } | null | undefined;

function stateOf(status: Status): string {
  return status && typeof status.state === "string" ? status.state : "";
}

// The version a native status names: its "version", else its "current".
function versionOf(status: Status): string {
  if (status && typeof status.version === "string" && status.version !== "") return status.version;
  return status && typeof status.current === "string" ? status.current : "";
}

function pageNotice(status: Status): UpdateNotice | null {
  switch (stateOf(status)) {
    case "ready":
      return { title: "Update ready", detail: "Apply it without closing VOK.", action: "apply" };
    case "failed":
    case "rolled_back":
      return { title: "The update was not applied", detail: "VOK kept the version that was already working.", action: "check", closable: true };
    default:
      return null;
  }
}

// What to do about a failed update of the program, by its kind: the program's folder that
// cannot take the new program ("install"), a download that did not prove ("verification"), or
// a release that could not be asked for or fetched.
function nativeFailure(status: Status): string {
  const kind = status && typeof status.kind === "string" ? status.kind : "";
  if (kind === "install") return "VOK cannot replace its program in the folder it runs from. Move it to a folder you can write to, reopen it, then try again.";
  if (kind === "verification") return "The download was not VOK's signed release, so nothing was changed. Try again later.";
  return "Check that this computer is online, then try again.";
}

function nativeNotice(status: Status): UpdateNotice | null {
  const version = versionOf(status);
  switch (stateOf(status)) {
    case "downloading":
      return { title: `Updating to VOK ${version}`, detail: "Downloading in the background.", action: null };
    case "installing":
      return { title: `Updating to VOK ${version}`, detail: "Preparing it for your next launch.", action: null };
    case "ready":
      return { title: `VOK ${version} is ready`, detail: "Restart VOK to finish the update.", action: "restart" };
    case "failed":
      return { title: "VOK could not update", detail: nativeFailure(status), action: "check", closable: true };
    default:
      return null;
  }
}

// The one message shown for the page's and the program's update statuses, or none.
export function updateNotice(page: Status, native: Status): UpdateNotice | null {
  return pageNotice(page) ?? nativeNotice(native);
}

// Whether `action` may run in the state `status` is in: no check while one checks, downloads,
// installs or applies; apply and restart only when ready.
export function mayAct(action: UpdateAction, status: Status): boolean {
  const state = stateOf(status);
  if (action === "check") return !["checking", "downloading", "installing", "applying"].includes(state);
  return state === "ready";
}

// The short notice for the outcome of the page's own update, or none.
export function outcomeNotice(status: Status): string | null {
  switch (stateOf(status)) {
    case "applied":
      return "Interface update applied";
    case "rolled_back":
      return "The previous interface was restored";
    default:
      return null;
  }
}

// Each outcome is told once, however often its status arrives (the answer to the page's
// confirmation and the events both carry it).
export class OutcomeNotices {
  private readonly told = new Set<string>();

  take(status: ({ state?: unknown; current?: unknown; failed?: unknown } & object) | null | undefined): string | null {
    const notice = outcomeNotice(status);
    if (notice === null || !status) return null;
    const key = JSON.stringify([stateOf(status), status.current ?? null, status.failed ?? null]);
    if (this.told.has(key)) return null;
    this.told.add(key);
    return notice;
  }
}
