// The viewer of a game an agent made ("Game"): its manifest (an artifact whose name ends in
// ".vok-game.json": {"version": 1, "revision", "name"}, read with "artifact"), and Play, which
// asks the project's runtime for a local preview of that revision ("reduzuv.game_play" at the
// chat's location: {"url", "lease"}) and plays it in a sandboxed frame while the lease is kept
// ("reduzuv.game_lease" every 15 s; a failed renewal stops it with its error). Replay loads the
// frame again, Stop ends the preview ({"lease", "stop": true}). The game stops by itself once
// the viewer is no longer shown (closed, the side pane closed, another view) or the chat's
// project or runtime changed; an opening overtaken by a stop gives its lease back at once. The
// desktop window's own page frames no web page (its bridge would be within the game's reach):
// there the preview opens in the person's browser, its lease kept while the viewer is shown.
import { h } from "./dom.js";
import { errorText, projectCall, type Location } from "./extension.js";
import type { ArtifactViewerApi, ProducedArtifact } from "./file-renderers.js";

export const LEASE_EVERY_MS = 15_000;
// How often the viewer looks whether it is still shown and still the chat's.
const WATCH_MS = 1000;
const MOST = 4096;

export interface GameManifest {
  version: 1;
  revision: string;
  name: string;
}

// A game's manifest from its text, or the reason it cannot be opened.
export function gameManifest(text: string): GameManifest {
  let v: Partial<GameManifest> | null = null;
  try {
    v = JSON.parse(text) as Partial<GameManifest>;
  } catch {
    v = null;
  }
  if (!v || typeof v !== "object" || v.version !== 1 || typeof v.revision !== "string" || v.revision === "" || typeof v.name !== "string" || v.name === "")
    throw new Error("This game revision could not be opened");
  return { version: 1, revision: v.revision, name: v.name };
}

// Whether a preview's address is the runtime's own: plain http on 127.0.0.1 with a port, no
// user or password, at "/{lease}/index.html".
export function previewAddress(url: unknown, lease: unknown): boolean {
  if (typeof url !== "string" || typeof lease !== "string" || !/^[A-Za-z0-9_-]{1,128}$/.test(lease)) return false;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  return (
    parsed.protocol === "http:" &&
    parsed.hostname === "127.0.0.1" &&
    parsed.port !== "" &&
    parsed.username === "" &&
    parsed.password === "" &&
    parsed.pathname === `/${lease}/index.html` &&
    parsed.search === "" &&
    parsed.hash === ""
  );
}

export type GameViewerApi = ArtifactViewerApi & {
  // False on another computer's runtime shown here: its games play there.
  local?: boolean;
  // The chat's location now; the game stops when it names another project or runtime.
  location?: () => Location | null;
  // Where the page may frame no web page (the desktop window): opens the preview outside.
  openOutside?: (url: string) => void;
};

export async function showGame(element: HTMLElement, artifact: ProducedArtifact, viewer: GameViewerApi): Promise<{ dispose(): void }> {
  const { artifactBytes } = await import("./file-renderers.js");
  const bytes = await artifactBytes(artifact, viewer.source, viewer.signal, MOST);
  const manifest = gameManifest(new TextDecoder().decode(bytes));
  const at = viewer.source.ref.location as Location;
  const call = viewer.source.call;
  viewer.setFocus?.({ surface: { kind_tag: "game", title: manifest.name, path: manifest.revision } });

  const status = h("p", { class: "game-status", role: "status" });
  const stage = h("div", { class: "game-stage" });
  const play = h("button", { type: "button", class: "game-play primary", onclick: () => void start() }, "Play");
  const replay = h("button", { type: "button", class: "game-replay", hidden: true, onclick: () => reload() }, "Replay");
  const stop = h("button", { type: "button", class: "game-stop", hidden: true, onclick: () => void end("") }, "Stop");
  element.replaceChildren(
    h("div", { class: "game-view" }, h("div", { class: "game-head" }, h("span", { class: "game-name" }, manifest.name), h("div", { class: "game-actions" }, play, replay, stop)), status, stage)
  );

  // The preview playing now (its lease and frame), and the opening under way.
  let playing: { lease: string; url: string; frame: HTMLIFrameElement | null; timer: number } | null = null;
  let opening = 0;
  let closed = false;
  const release = (lease: string) => void projectCall(call, at, "reduzuv.game_lease", { lease, stop: true }).catch(() => undefined);

  const draw = (busy = false) => {
    play.hidden = playing !== null;
    play.disabled = busy || closed;
    replay.hidden = stop.hidden = playing === null;
  };

  // Ends the preview, giving its lease back; `said` is why, shown in its place.
  const end = (said: string) => {
    opening++;
    if (playing) {
      clearInterval(playing.timer);
      release(playing.lease);
      playing.frame?.remove();
      playing = null;
    }
    status.textContent = said;
    draw();
  };

  const reload = () => {
    if (!playing) return;
    if (playing.frame) playing.frame.src = playing.url;
    else viewer.openOutside?.(playing.url);
  };

  const renew = async (lease: string) => {
    try {
      const answer = (await projectCall(call, at, "reduzuv.game_lease", { lease })) as { playing?: unknown } | null;
      if (answer?.playing === false) throw new Error("The game preview ended");
    } catch (e) {
      if (playing?.lease === lease) end(errorText(e));
    }
  };

  const start = async () => {
    if (playing || closed) return;
    if (viewer.local === false) {
      status.textContent = "Play this game in VOK on the project’s computer.";
      return;
    }
    const mine = ++opening;
    status.textContent = "Opening game…";
    draw(true);
    let answer: { url?: unknown; lease?: unknown } | null;
    try {
      answer = (await projectCall(call, at, "reduzuv.game_play", { revision: manifest.revision })) as typeof answer;
    } catch (e) {
      if (mine === opening) {
        status.textContent = errorText(e);
        draw();
      }
      return;
    }
    const lease = typeof answer?.lease === "string" ? answer.lease : "";
    // Overtaken (stopped, closed, opened again): the lease goes back at once.
    if (mine !== opening || closed) {
      if (lease) release(lease);
      return;
    }
    if (!previewAddress(answer?.url, lease)) {
      if (lease) release(lease);
      status.textContent = "Invalid game preview address";
      draw();
      return;
    }
    const url = answer!.url as string;
    let frame: HTMLIFrameElement | null = null;
    if (viewer.openOutside) viewer.openOutside(url);
    else {
      frame = h("iframe", {
        class: "game-frame",
        title: manifest.name,
        sandbox: "allow-scripts allow-same-origin",
        referrerpolicy: "no-referrer",
        allow: "autoplay; gamepad",
        src: url,
      }) as HTMLIFrameElement;
      stage.append(frame);
    }
    playing = { lease, url, frame, timer: window.setInterval(() => void renew(lease), LEASE_EVERY_MS) };
    status.textContent = frame ? "" : "Playing in your browser while this stays open.";
    draw();
  };

  // Stops the game once the viewer is not shown, or the chat moved to another project or runtime.
  const watch = window.setInterval(() => {
    if (!playing) return;
    const now = viewer.location?.();
    const moved = !!now && (now.runtime !== at.runtime || now.project !== at.project);
    if (!element.isConnected || !element.checkVisibility() || moved) end("");
  }, WATCH_MS);

  draw();
  return {
    dispose() {
      closed = true;
      clearInterval(watch);
      end("");
      element.replaceChildren();
    },
  };
}
