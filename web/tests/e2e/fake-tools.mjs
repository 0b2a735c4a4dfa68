// The fake runtime's large tools, as the program's window handlers answer them: Godot and
// Meshy ("reduzuv.games_state", "games_remove", "meshy_connect"), Blender ("blender_state",
// "blender_remove") and the CAD set-up ("cad_state", "cad_remove", its phases told as
// "reduzuv:cad" events with the whole state); and a game's preview, the project handlers
// "reduzuv.game_play" (a revision the test put in `games` is served on loopback under a new
// lease) and "reduzuv.game_lease" ({"playing"}; with "stop" the preview ends). A test may make
// the next preview's address another (`previewHost`). A test sets what is installed (`godot`,
// `blender`, `cad`); a Meshy key is taken when it has the program's form (16 to 256 visible
// ASCII characters; the program then asks Meshy, which the fake does not). Every call is
// recorded in `calls`.
import { createServer } from "node:http";
import { randomBytes } from "node:crypto";

export class FakeTools {
  constructor(host) {
    this.host = host;
    this.godot = false;
    this.blender = false;
    this.meshyKey = "";
    this.cad = { supported: true, ready: false, busy: false, phase: "", bytes: 0, present: false };
    this.calls = [];
    // Game revisions that play (revision -> the page the preview serves), the previews by
    // lease, and the host name of the next preview's address.
    this.games = new Map();
    this.previews = new Map();
    this.previewHost = "127.0.0.1";
    this.server = null;
  }

  // The answer of project handler `name`, or undefined when it is not one of these.
  async project(name, params) {
    if (name === "reduzuv.game_play") {
      this.calls.push({ name, params });
      const page = this.games.get(params?.revision);
      if (page === undefined) throw new Error("Choose a game revision made by VOK");
      const port = await this.listen();
      const lease = randomBytes(24).toString("hex");
      this.previews.set(lease, page);
      return { lease, url: `http://${this.previewHost}:${port}/${lease}/index.html` };
    }
    if (name === "reduzuv.game_lease") {
      this.calls.push({ name, params });
      const lease = typeof params?.lease === "string" ? params.lease : "";
      if (!this.previews.has(lease)) return { playing: false };
      if (params?.stop === true) {
        this.previews.delete(lease);
        return { playing: false };
      }
      return { playing: true };
    }
    return undefined;
  }

  // The previews' loopback server, started with the first.
  listen() {
    this.server ??= new Promise((resolve) => {
      const server = createServer((req, res) => {
        const m = /^\/([0-9a-f]{48})\/index\.html$/.exec(req.url ?? "");
        const page = m ? this.previews.get(m[1]) : undefined;
        if (page === undefined) {
          res.writeHead(404).end();
          return;
        }
        res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(page);
      });
      server.listen(0, "127.0.0.1", () => resolve(server));
    });
    return this.server.then((s) => s.address().port);
  }

  async close() {
    const server = await this.server;
    server?.closeAllConnections?.();
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  }

  // The answer of window handler `name`, or undefined when it is not one of these.
  handle(name, params) {
    const approved = params && typeof params === "object" && params.approved === true;
    switch (name) {
      case "reduzuv.games_state":
        this.calls.push({ name, params });
        return { supported: true, ready: this.godot, connected: this.meshyKey !== "" };
      case "reduzuv.meshy_connect": {
        this.calls.push({ name, params: { key: params?.key === "" ? "" : "…" } });
        const key = typeof params?.key === "string" ? params.key : "";
        if (key !== "" && !/^[\x21-\x7e]{16,256}$/.test(key)) throw new Error("Enter a Meshy API key");
        this.meshyKey = key;
        return { connected: key !== "" };
      }
      case "reduzuv.games_remove":
        this.calls.push({ name, params });
        if (!approved) throw new Error("Choose Remove Godot in Settings");
        this.godot = false;
        return { removed: true };
      case "reduzuv.blender_state":
        this.calls.push({ name, params });
        return { supported: true, ready: this.blender };
      case "reduzuv.blender_remove":
        this.calls.push({ name, params });
        if (!approved) throw new Error("Choose Remove Blender in Plugins");
        this.blender = false;
        return { removed: true };
      case "reduzuv.cad_state":
        this.calls.push({ name, params });
        return { ...this.cad };
      case "reduzuv.cad_remove": {
        this.calls.push({ name, params });
        if (!approved) throw new Error("Choose Remove in Storage to remove CAD setup");
        if (this.cad.busy) throw new Error("CAD is in use. Try again when it finishes");
        // As the program's removal: its phases while it holds CAD, then the state once it let go.
        this.cadPhase("Removing CAD setup", true);
        this.cad = { ...this.cad, present: false, ready: false, bytes: 0 };
        this.cadPhase("CAD setup removed", true);
        this.cadPhase("CAD setup removed", false);
        return { removed: true };
      }
      default:
        return undefined;
    }
  }

  // CAD's phase changes, as the program tells the page that last read its state.
  cadPhase(phase, busy = this.cad.busy) {
    this.cad = { ...this.cad, phase, busy };
    this.host.emit({ kind: "ext", name: "reduzuv:cad", payload: { ...this.cad } });
  }
}
