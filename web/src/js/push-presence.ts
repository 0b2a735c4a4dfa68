// A page's notifications once they are on. At every load the browser's subscription is handed
// to the computer again ("push_add" with "renew"); when the computer answers that the person
// removed this device there ("removed"), the browser's subscription is dropped too, so that a
// page that merely renews never brings a removed device back. While the subscription lives the
// page says whether the person looks at it ("push_here"): at once, on every change of its
// visibility, every 20 seconds while it is visible, and not visible when it is hidden or left.
// The computer sends nothing to a device in view (45 seconds after its last report, so two
// missed reports still count). Turned off, the computer forgets the device first, then the
// browser its subscription.

export interface Subscription {
  readonly endpoint: string;
  toJSON(): unknown;
  unsubscribe(): Promise<boolean>;
}

// What the presence needs of the page and the browser, given by the page (and by the tests).
export interface PresenceHost {
  rpc<T>(method: string, params: Record<string, unknown>): Promise<T>;
  // The browser's subscription of this page, none when notifications are off here.
  subscription(): Promise<Subscription | null>;
  visible(): boolean;
  // Calls `handler` on every change of the page's visibility, and when the page is left.
  onVisibility(handler: () => void): void;
  onLeave(handler: () => void): void;
  // Calls `tick` every `ms` milliseconds.
  every(ms: number, tick: () => void): void;
}

export const HERE_EVERY_MS = 20_000;

export class PushPresence {
  private endpoint: string | null = null;
  private wired = false;
  // The reports go one after another, so the computer hears them in the order they were made.
  private sending: Promise<unknown> = Promise.resolve();

  constructor(private readonly host: PresenceHost) {}

  // The subscription renewed under `name`: whether notifications are on here.
  async renew(name: string): Promise<boolean> {
    const subscription = await this.host.subscription().catch(() => null);
    if (!subscription) return false;
    let removed = false;
    try {
      const answer = await this.host.rpc<{ removed?: unknown }>("push_add", { subscription: subscription.toJSON(), name, renew: true });
      removed = answer?.removed === true;
    } catch {
      // The computer did not take it now: the next load tries again; nothing is reported.
      return false;
    }
    if (removed) {
      await subscription.unsubscribe().catch(() => false);
      return false;
    }
    this.watch(subscription.endpoint);
    return true;
  }

  // Reports the presence of the subscription `endpoint` from now on.
  watch(endpoint: string): void {
    this.endpoint = endpoint;
    if (!this.wired) {
      this.wired = true;
      this.host.onVisibility(() => this.report(this.host.visible()));
      this.host.onLeave(() => this.report(false));
      this.host.every(HERE_EVERY_MS, () => {
        if (this.host.visible()) this.report(true);
      });
    }
    this.report(this.host.visible());
  }

  // Notifications turned off here: the computer forgets this device ("push_remove"), then the
  // browser's subscription goes. A failure of the first leaves both as they were.
  async turnOff(): Promise<void> {
    const subscription = await this.host.subscription();
    if (subscription) {
      await this.host.rpc("push_remove", { endpoint: subscription.endpoint });
      await subscription.unsubscribe();
    }
    this.stop();
  }

  // No more reports: the subscription is gone.
  stop(): void {
    this.endpoint = null;
  }

  private report(visible: boolean): void {
    const endpoint = this.endpoint;
    if (!endpoint) return;
    // A report that is lost is made again within 20 seconds, or the device counts as away.
    this.sending = this.sending.then(() => this.host.rpc("push_here", { endpoint, visible })).catch(() => undefined);
  }
}
