// The fake runtime's product account, as the desktop's account window handlers answer it: a
// browser sign-in that the person finishes a moment later ("reduzuv:account" tells the page,
// then "reduzuv:cloud"), cancel, the account page, sign-out, the credit, a phone pairing
// code that expires quickly, so the page asks again, and a launch's check the test may hold;
// and the account's cloud place: its runtime opened after a moment (or refused as the test
// says), and copies of a project that report their progress as "reduzuv:cloud_copy" events
// (the test may give the events, hold a copy until it is stopped, or refuse the next copy).
// Every call is recorded.

export const ACCOUNT = {
  profile: { id: "acct_7f3a", email: "ada@example.com", name: "Ada Person", image: null, entitlements: [] },
  balance: "$12.50",
  // A small SVG picture standing in for the code.
  svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><path d="M0 0h2v2H0zM2 2h2v2H2z"/></svg>',
};

export class FakeAccount {
  constructor(host) {
    this.host = host;
    this.signedIn = false;
    this.waiting = false;
    this.holdSignIn = false;  // a sign-in waits in the browser until this is false again
    // The answer of the next sign-in reaches the page only after the person finished in the
    // browser (the account event sent first); set when it has gone.
    this.lateSignInAnswer = false;
    this.lateAnswerSent = false;
    this.calls = [];
    this.codes = [];  // when each pairing code was asked for (ms)
    this.addCreditFailure = null;  // the next add_credit fails with this text
    // A launch's check waits until the test calls `releaseCheck`, and answers the account as
    // it stands then (the service's answer changed it meanwhile).
    this.holdCheck = false;
    this.releaseCheck = null;
    // The window's "Open at login" (null: this runtime has no such switch), and the failures
    // of its next read or change.
    this.login = null;
    this.loginFailure = null;
    // The account's managed plugins: the cloud's catalog and the person's connections; a
    // connection asked for becomes "connected" a moment later, as when the person finishes
    // signing in to the service in the browser.
    this.plugins = {
      offers: [{ id: "gmail", name: "Gmail", summary: "Read and draft mail.", categories: ["Mail"], operations: [{ id: "list" }, { id: "draft" }], disclosure: "VOK sees the mail the agents ask for." }],
      connections: [],
      connectAfterMs: 2500,
    };
    this.cloud = {
      available: false,
      state: "stopped",
      copy: null,  // the last copy event
      seq: 0,
      openFailure: null,  // the next cloud_open fails with this text
      copyFailure: null,  // the next cloud_copy is refused with this text
      steps: null,  // the events of the next copy after "starting" (seq added when absent)
      hold: false,  // the next copy waits, copying, until it is stopped
      stopping: false,
    };
  }

  emitCopy(event) {
    const payload = { ...event, seq: event.seq ?? ++this.cloud.seq };
    this.cloud.seq = Math.max(this.cloud.seq, payload.seq);
    if (this.cloud.copy === null || payload.seq >= (this.cloud.copy.seq ?? 0)) this.cloud.copy = payload;
    this.host.emit({ kind: "ext", name: "reduzuv:cloud_copy", payload });
  }

  async copyProject(project) {
    const pause = () => new Promise((r) => setTimeout(r, 250));
    const cloud = this.cloud;
    if (cloud.copyFailure) {
      const text = cloud.copyFailure;
      cloud.copyFailure = null;
      throw new Error(text);
    }
    if (project !== this.host.project.id) throw new Error("There is no such project on this computer.");
    const name = this.host.project.name;
    this.emitCopy({ phase: "starting", name });
    await pause();
    if (cloud.hold) {
      cloud.hold = false;
      this.emitCopy({ phase: "copying", name, files: 0, total_files: 2, bytes: 0, total_bytes: 900 });
      while (!cloud.stopping) await new Promise((r) => setTimeout(r, 20));
      cloud.stopping = false;
      this.emitCopy({ phase: "stopped", name });
      throw new Error("The copy was stopped.");
    }
    const result = { id: "cloud-p1", name: `${name} (cloud)` };
    for (const step of cloud.steps ?? [{ phase: "done", name, cloud: result }]) {
      this.emitCopy(step);
      await pause();
    }
    cloud.steps = null;
    return result;
  }

  view() {
    const status = this.signedIn ? { state: "signed_in", profile: ACCOUNT.profile } : { state: "signed_out" };
    return { ...status, waiting: this.waiting, soon: false, mobileError: null };
  }

  // The answer of a window handler of the account; undefined for any other name.
  handle(name, params) {
    if (name === "reduzuv.login" && this.login !== null) {
      this.calls.push({ name, params: params ?? null });
      const failure = this.loginFailure;
      this.loginFailure = null;
      if (failure) throw new Error(failure);
      if (typeof params?.set === "boolean") this.login.on = params.set;
      return { supported: this.login.supported, on: this.login.on };
    }
    const known = ["reduzuv.account", "reduzuv.account_sign_in", "reduzuv.account_cancel", "reduzuv.account_sign_out", "reduzuv.manage_account", "reduzuv.phone_qr", "reduzuv.cloud", "reduzuv.add_credit", "reduzuv.cloud_place", "reduzuv.cloud_open", "reduzuv.cloud_copy", "reduzuv.cloud_copy_stop", "reduzuv.cloud_copy_clear", "reduzuv.plugins_catalog", "reduzuv.plugins_connections", "reduzuv.plugins_connect", "reduzuv.plugins_disconnect"];
    if (!known.includes(name)) return undefined;
    this.calls.push({ name, params: params ?? null });
    switch (name) {
      case "reduzuv.account":
        if (params?.check === true && this.holdCheck) return new Promise((resolve) => (this.releaseCheck = () => resolve(this.view())));
        return this.view();
      case "reduzuv.account_sign_in": {
        this.waiting = true;
        const asked = this.view();
        // The person finishes in the browser a moment later (unless held there).
        setTimeout(() => {
          if (!this.waiting || this.holdSignIn) return;
          this.waiting = false;
          this.signedIn = true;
          this.host.emit({ kind: "ext", name: "reduzuv:account", payload: { ...this.view(), error: null } });
          this.host.emit({ kind: "ext", name: "reduzuv:cloud", payload: { error: null } });
        }, 300);
        if (!this.lateSignInAnswer) return asked;
        this.lateSignInAnswer = false;
        return new Promise((resolve) =>
          setTimeout(() => {
            this.lateAnswerSent = true;
            resolve(asked);
          }, 800)
        );
      }
      case "reduzuv.account_cancel":
        this.waiting = false;
        return this.view();
      case "reduzuv.account_sign_out":
        this.signedIn = false;
        this.waiting = false;
        setTimeout(() => this.host.emit({ kind: "ext", name: "reduzuv:cloud", payload: { error: null } }), 0);
        return this.view();
      case "reduzuv.manage_account":
        return {};
      case "reduzuv.phone_qr":
        if (!this.signedIn) return null;
        this.codes.push(Date.now());
        return { svg: ACCOUNT.svg, expiresAt: Date.now() + 200 };
      case "reduzuv.cloud":
        if (!this.signedIn) throw new Error("Sign in to VOK first.");
        return { balance: ACCOUNT.balance };
      case "reduzuv.plugins_catalog":
        if (!this.signedIn) throw new Error("Sign in to VOK first.");
        return { offers: this.plugins.offers };
      case "reduzuv.plugins_connections":
        if (!this.signedIn) throw new Error("Sign in to VOK first.");
        return { connections: this.plugins.connections };
      case "reduzuv.plugins_connect": {
        const offer = typeof params?.offer === "string" ? params.offer : "";
        if (offer === "") throw new Error("Choose an integration.");
        const connection = { id: `conn-${offer}`, offer, state: "pending" };
        this.plugins.connections.push(connection);
        setTimeout(() => (connection.state = "connected"), this.plugins.connectAfterMs);
        return { openUrl: `https://cloud.vok.invalid/connect/${offer}` };
      }
      case "reduzuv.plugins_disconnect": {
        const id = typeof params?.id === "string" ? params.id : "";
        if (id === "") throw new Error("Choose a connection.");
        this.plugins.connections = this.plugins.connections.filter((c) => c.id !== id);
        return {};
      }
      case "reduzuv.add_credit": {
        const failure = this.addCreditFailure;
        this.addCreditFailure = null;
        if (failure) throw new Error(failure);
        return {};
      }
      case "reduzuv.cloud_place":
        return this.cloud.available ? { available: true, state: this.cloud.state, copy: this.cloud.copy } : { available: false };
      case "reduzuv.cloud_open":
        return new Promise((resolve, reject) =>
          setTimeout(() => {
            const failure = this.cloud.openFailure;
            this.cloud.openFailure = null;
            if (failure) reject(new Error(failure));
            else resolve({});
          }, 400)
        );
      case "reduzuv.cloud_copy":
        return this.copyProject(params?.project);
      case "reduzuv.cloud_copy_stop":
        this.cloud.stopping = true;
        return {};
      case "reduzuv.cloud_copy_clear":
        this.cloud.copy = null;
        return {};
    }
    return undefined;
  }
}
