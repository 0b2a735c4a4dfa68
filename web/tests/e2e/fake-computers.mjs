// The fake runtime's other computers, as the program answers them with its computers service
// and no computer kept: "computers" lists none (each added by address shows here), the ssh
// configuration offers the hosts a test puts in `hosts` (none unless it does), each of which is
// added by its name (alone or as user@name) as the program's setup would, an ssh name the
// program refuses is refused in its words, and an address is added only with the code
// COMPUTERS.code, anything else refused as the program refuses a code that did not work.
import { emptyAnswer } from "./declarations.mjs";

export const COMPUTERS = {
  code: "ABCD-EFGH",
  refusedCode: "That code did not work. Make a new one on that computer with vok-desktop token pair (a code is good for 10 minutes, once).",
  notHttps: "The address must start with https:// (the code and the session travel over it)",
};

export class FakeComputers {
  constructor(host) {
    this.host = host;
    this.kept = [];
    this.hosts = [];
    // Whether this runtime adds computers (the window's does; a served one does not).
    this.canAdd = true;
  }

  call(method, p) {
    switch (method) {
      case "computers":
        return { can_add: this.canAdd, computers: this.kept };
      case "computer_hosts":
        return this.hosts;
      case "computer_add":
        return this.add(typeof p.target === "string" ? p.target : "", typeof p.code === "string" ? p.code : "");
      case "computer_remove": {
        const before = this.kept.length;
        this.kept = this.kept.filter((c) => c.name !== p.name);
        if (this.kept.length === before) throw new Error(`${p.name} is not added here`);
        this.host.emit({ kind: "attention", linked: true });
        return emptyAnswer(method);
      }
      default:
        return undefined;
    }
  }

  add(target, code) {
    const named = target.trim();
    const host = this.hosts.find((h) => named === h.name || named === `${h.user}@${h.name}`);
    if (host) {
      this.kept.push({ name: host.name, target: named, state: "ok", linger: true, busy: false, address: false, device: false });
      this.host.emit({ kind: "computer_setup", target, done: true, name: host.name });
      return { started: true };
    }
    if (!target.startsWith("http")) {
      const bad = [...target.trim()].find((c) => !/[A-Za-z0-9._@-]/.test(c));
      if (bad !== undefined) throw new Error(`\`${bad}\` cannot be in a computer's name`);
      throw new Error("This computer has no ssh");
    }
    const address = target.trim().replace(/\/+$/, "");
    const url = new URL(address);
    const local = url.protocol === "http:" && ["localhost", "127.0.0.1", "[::1]"].includes(url.hostname);
    if (url.protocol !== "https:" && !local) throw new Error(COMPUTERS.notHttps);
    if (code.trim() !== COMPUTERS.code) throw new Error(COMPUTERS.refusedCode);
    const kept = this.kept.find((c) => c.target === address);
    if (kept) {
      this.host.emit({ kind: "computer_setup", target, done: true, name: kept.name });
      return { name: kept.name };
    }
    const base = url.hostname;
    let name = base;
    for (let n = 2; this.kept.some((c) => c.name === name); n++) name = `${base} ${n}`;
    this.kept.push({ name, target: address, state: "ok", linger: true, busy: false, address: true, device: true });  // a code pairs a device
    this.host.emit({ kind: "computer_setup", target, done: true, name });
    return { name };
  }
}

// The fake runtime's computer use, as the program answers it with its computer service where
// no desktop can be reached (no X display, as the page's tests run the program): the
// permission "not_yet" with what to do (`COMPUTER_USE.help`); off until "capability_turn"
// turns the capability "computer" on; once on, an agent of the fake
// takes the computer at once (the feed's "computer" with its holder and a "computer_action"
// with its line) and leaves a message draft in gedit (the feed's "computer_hazard"), and
// "computer_stop" takes it back ({"stopped": the holder}). "Check again" ("computer_check")
// finds the draft still there; a review ("computer_review") and its acknowledgement with the
// review's token ("computer_acknowledge") clear it.
export const COMPUTER_USE = {
  holder: { owner: "session:fake-chat", who: "VOK", session: "fake-chat" },
  line: "Using gedit",
  hazard: { kind: "draft_present", app: "gedit" },
  stillThere: "the draft is still present in gedit; clear it there, then choose Check again",
  token: "fake-review-token",
  help: "VOK uses apps only in an X11 session: start it from a desktop whose DISPLAY it can reach (a Wayland session needs Xwayland apps)",
};

export class FakeComputerUse {
  constructor(host) {
    this.host = host;
    this.on = false;
    this.holder = null;
    this.hazard = null;
    // A runtime without computer use answers no context.
    this.absent = false;
  }

  call(method, p) {
    switch (method) {
      case "computer_context":
        if (this.absent) return null;
        return {
          on: this.on,
          app: null,
          permission: "not_yet",
          permission_help: COMPUTER_USE.help,
          sample_failed: false,
        };
      case "computer_stop": {
        const was = this.holder;
        this.holder = null;
        this.host.emit({ kind: "computer", user: null });
        this.host.emit({ kind: "computer_action", activity: { sequence: 2, app: "", action: "", phase: "stopped" }, line: "Stopped" });
        return { stopped: was ? was.owner : null };
      }
      case "capability_turn": {
        if (String(p.id ?? "").trim().toLowerCase() !== "computer") return undefined;
        this.on = p.on === true;
        if (this.on) {
          this.holder = COMPUTER_USE.holder;
          this.host.emit({ kind: "computer", user: this.holder });
          this.host.emit({ kind: "computer_action", activity: { sequence: 1, app: "gedit", action: "computer.look", phase: "acting" }, line: COMPUTER_USE.line });
          this.hazard = COMPUTER_USE.hazard;
          this.host.emit({ kind: "computer_hazard", hazard: this.hazard });
        } else if (this.holder) {
          this.call("computer_stop", {});
        }
        return emptyAnswer(method);
      }
      case "computer_check":
        if (!this.hazard) throw new Error("there is no message draft to check");
        throw new Error(COMPUTER_USE.stillThere);
      case "computer_review":
        if (!this.hazard) throw new Error("there is no message draft to review");
        return { app: this.hazard.app, kind: this.hazard.kind, token: COMPUTER_USE.token };
      case "computer_acknowledge": {
        if (p.accepted_unverified !== true) throw new Error("review the message app before allowing new drafts");
        if (!this.hazard) throw new Error("there is no message draft to review");
        if (p.token !== COMPUTER_USE.token) throw new Error("the message block changed; review it again");
        const was = this.hazard;
        this.hazard = null;
        this.host.emit({ kind: "computer_hazard", hazard: null });
        return { status: "acknowledged", verified: false, retry_allowed: false, app: was.app, kind: was.kind };
      }
      default:
        return undefined;
    }
  }
}
