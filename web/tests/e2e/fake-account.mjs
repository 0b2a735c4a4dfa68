// The fake runtime's product account, as the desktop's account window handlers answer it: a
// browser sign-in that the person finishes a moment later ("reduzuv:account" tells the page,
// then "reduzuv:cloud"), cancel, the account page, sign-out, the credit and a phone pairing
// code that expires quickly, so the page asks again. Every call is recorded.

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
    this.calls = [];
    this.codes = [];  // when each pairing code was asked for (ms)
  }

  view() {
    const status = this.signedIn ? { state: "signed_in", profile: ACCOUNT.profile } : { state: "signed_out" };
    return { ...status, waiting: this.waiting, soon: false, mobileError: null };
  }

  // The answer of a window handler of the account; undefined for any other name.
  handle(name, params) {
    const known = ["reduzuv.account", "reduzuv.account_sign_in", "reduzuv.account_cancel", "reduzuv.account_sign_out", "reduzuv.manage_account", "reduzuv.phone_qr", "reduzuv.cloud", "reduzuv.add_credit"];
    if (!known.includes(name)) return undefined;
    this.calls.push({ name, params: params ?? null });
    switch (name) {
      case "reduzuv.account":
        return this.view();
      case "reduzuv.account_sign_in":
        this.waiting = true;
        // The person finishes in the browser a moment later.
        setTimeout(() => {
          if (!this.waiting) return;
          this.waiting = false;
          this.signedIn = true;
          this.host.emit({ kind: "ext", name: "reduzuv:account", payload: { ...this.view(), error: null } });
          this.host.emit({ kind: "ext", name: "reduzuv:cloud", payload: { error: null } });
        }, 300);
        return this.view();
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
      case "reduzuv.add_credit":
        return {};
    }
    return undefined;
  }
}
