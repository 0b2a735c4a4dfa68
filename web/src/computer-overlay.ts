// The computer overlay's page, loaded by both of its windows: "?kind=target" shows the ring the
// window places over what the agent acts on, any other kind the control bar with the activity
// line, Check again and Stop. The window sends each activity as the window event
// "computer-overlay" {sequence, phase, line, accent}; the page tells the window the person's
// reduced-motion setting at load and whenever it changes (`vok_computer_motion`).

export const DEFAULT_ACCENT = "#335eb7";

export type OverlayKind = "target" | "control";

// The face a page address asks for.
export function overlayKind(search: string): OverlayKind {
  return new URLSearchParams(search).get("kind") === "target" ? "target" : "control";
}

// A message draft held back as possibly unsafe: the bar offers Check again and looks warned.
export function warningPhase(phase: unknown): boolean {
  return phase === "hazardous" || phase === "submitted_unconfirmed";
}

export interface OverlayView {
  accent: string;
  line: string;
  check: boolean;
}

// What one overlay event shows.
export function overlayView(payload: unknown): OverlayView {
  const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  const accent = typeof p.accent === "string" && p.accent !== "" ? p.accent : DEFAULT_ACCENT;
  const line = typeof p.line === "string" ? p.line : "";
  return { accent, line, check: warningPhase(p.phase) };
}

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

function send(cmd: string, args: Record<string, unknown> = {}): void {
  const handler = (window as unknown as { webkit?: { messageHandlers?: Record<string, MessageHandler> } })
    .webkit?.messageHandlers?.vok;
  // The answers change nothing here: Stop and Check again show their effect in the next event.
  handler?.postMessage(JSON.stringify({ cmd, args })).catch(() => {});
}

function start(): void {
  const kind = overlayKind(location.search);
  document.body.classList.add(kind);
  const ring = document.querySelector<HTMLElement>(".ring")!;
  const bar = document.querySelector<HTMLElement>(".bar")!;
  const line = bar.querySelector<HTMLElement>(".bar-line")!;
  const check = bar.querySelector<HTMLButtonElement>(".bar-check")!;
  const stop = bar.querySelector<HTMLButtonElement>(".bar-stop")!;
  ring.hidden = kind !== "target";
  bar.hidden = kind === "target";

  check.addEventListener("click", () => send("vok_computer_check"));
  stop.addEventListener("click", () => send("vok_computer_stop"));

  const motion = window.matchMedia("(prefers-reduced-motion: reduce)");
  window.addEventListener("computer-overlay", (event) => {
    const view = overlayView((event as CustomEvent).detail);
    document.documentElement.style.setProperty("--accent", view.accent);
    line.textContent = view.line;
    line.title = view.line;
    check.hidden = !view.check;
    bar.classList.toggle("warning", view.check);
    // Each event starts the ring's arrival again, unless the person asked for reduced motion
    // (asked here as well as in the style sheet: a style sheet's media query may keep the
    // setting the page loaded with).
    ring.classList.remove("arriving");
    if (motion.matches) return;
    void ring.offsetWidth;
    ring.classList.add("arriving");
  });

  const tell = () => {
    // A change to reduced motion also ends an arrival under way.
    if (motion.matches) ring.classList.remove("arriving");
    send("vok_computer_motion", { reduce: motion.matches });
  };
  motion.addEventListener("change", tell);
  tell();
}

if (typeof document !== "undefined") start();
