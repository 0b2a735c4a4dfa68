// Settings › Startup: "Open at login", the window's switch (window handler "reduzuv.login": no
// argument reads it, {"set"} changes it, each answering {"supported", "on"}). Only where the
// program has the handler (a runtime served without this computer's window has none, and the
// section stays away); "Not available on this computer" when the window cannot open the
// program at login, or could not say; a change that fails says why under the row.
import { h, clear, redrawKeepingFocus } from "./dom.js";
import { errorText, windowCall } from "./extension.js";

type Call = (method: string, params?: unknown) => Promise<unknown>;

// The section in `box`, made the first time, read afresh each time the settings open.
const shown = new WeakMap<HTMLElement, StartupSetting>();
export function openStartup(box: HTMLElement, call: Call): void {
  let setting = shown.get(box);
  if (!setting) {
    setting = new StartupSetting(call);
    shown.set(box, setting);
    box.append(setting.element);
  }
  setting.open();
}

class StartupSetting {
  readonly element: HTMLElement;
  private login: { supported: boolean; on: boolean } | null = null;
  private error = "";

  constructor(private readonly call: Call) {
    this.element = h("section", { class: "startup", id: "startup", hidden: true, "aria-labelledby": "startup-title" });
  }

  // Reads the switch afresh.
  open(): void {
    void this.read();
  }

  private async read(set?: boolean): Promise<void> {
    try {
      this.login = await windowCall(this.call, "reduzuv.login", set === undefined ? {} : { set });
      this.error = "";
    } catch (e) {
      const text = errorText(e);
      if (text.startsWith("no handler named")) this.login = null;
      else if (set === undefined) this.login = { supported: false, on: false };
      else this.error = text;
    }
    this.draw();
  }

  private draw(): void {
    redrawKeepingFocus(this.element, () => {
      clear(this.element);
      this.element.hidden = this.login === null;
      if (!this.login) return;
      this.element.append(h("h3", { id: "startup-title" }, "Startup"));
      if (!this.login.supported) {
        this.element.append(h("p", { class: "startup-login" }, h("span", null, "Open at login"), h("span", { class: "startup-none" }, "Not available on this computer")));
        return;
      }
      const box = h("input", { type: "checkbox", id: "open-at-login", checked: this.login.on, onchange: () => void this.read(box.checked) });
      this.element.append(h("label", { class: "startup-login" }, box, h("span", null, "Open at login")));
      if (this.error) this.element.append(h("p", { class: "startup-error", role: "alert" }, this.error));
    });
  }
}
