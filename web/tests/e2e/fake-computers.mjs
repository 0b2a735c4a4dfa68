// The fake runtime's other computers, as the program answers them with its computers service
// and no computer kept: "computers" lists none (each added by address shows here), the ssh
// configuration offers no host, an ssh name the program refuses is refused in its words, and
// an address is added only with the code COMPUTERS.code, anything else refused as the program
// refuses a code that did not work.

export const COMPUTERS = {
  code: "ABCD-EFGH",
  refusedCode: "That code did not work. Make a new one there: Settings \u203a Devices \u203a Add a device.",
  notHttps: "The address must start with https:// (the code and the session travel over it)",
};

export class FakeComputers {
  constructor(host) {
    this.host = host;
    this.kept = [];
  }

  call(method, p) {
    switch (method) {
      case "computers":
        return { can_add: true, computers: this.kept };
      case "computer_hosts":
        return [];
      case "computer_add":
        return this.add(typeof p.target === "string" ? p.target : "", typeof p.code === "string" ? p.code : "");
      case "computer_remove": {
        const before = this.kept.length;
        this.kept = this.kept.filter((c) => c.name !== p.name);
        if (this.kept.length === before) throw new Error(`${p.name} is not added here`);
        this.host.emit({ kind: "attention", linked: true });
        return {};
      }
      default:
        return undefined;
    }
  }

  add(target, code) {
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
    const name = url.hostname;
    this.kept.push({ name, target: address, state: "ok", linger: true, busy: false, address: true });
    this.host.emit({ kind: "computer_setup", target, done: true, name });
    return { name };
  }
}

// The fake runtime's computer use, as the program answers it with its computer service: off
// until "capability_turn" turns the capability "computer" on; once on, an agent of the fake
// takes the computer at once (the feed's "computer" with its holder and a "computer_action"
// with its line), and "computer_stop" takes it back ({"stopped": the holder}).
export const COMPUTER_USE = {
  holder: { owner: "session:fake-chat", who: "VOK", session: "fake-chat" },
  line: "Using gedit",
};

export class FakeComputerUse {
  constructor(host) {
    this.host = host;
    this.on = false;
    this.holder = null;
  }

  call(method, p) {
    switch (method) {
      case "computer_context":
        return { on: this.on, permission: "allowed", sample_failed: false };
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
        } else if (this.holder) {
          return this.call("computer_stop", {});
        }
        return {};
      }
      default:
        return undefined;
    }
  }
}
