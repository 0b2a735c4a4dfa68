// Keyboard shortcuts of the window. Each works from anywhere except where it would take a
// key the person is typing.
export interface KeyActions {
  newChat(): void;
  focusComposer(): void;
  closePane(): boolean;
  renameCurrent(): void;
  nextChat(step: 1 | -1): void;
}

function typing(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el) return false;
  return el.tagName === "TEXTAREA" || el.tagName === "INPUT" || el.tagName === "SELECT" || el.isContentEditable;
}

export function installKeys(actions: KeyActions): void {
  document.addEventListener("keydown", (e) => {
    const mod = e.ctrlKey || e.metaKey;
    if (mod && e.shiftKey && (e.key === "O" || e.key === "o")) {
      e.preventDefault();
      actions.newChat();
    } else if (mod && !e.shiftKey && (e.key === "l" || e.key === "L")) {
      e.preventDefault();
      actions.focusComposer();
    } else if (e.altKey && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      actions.nextChat(e.key === "ArrowDown" ? 1 : -1);
    } else if (e.key === "Escape") {
      if (actions.closePane()) e.preventDefault();
    } else if (e.key === "F2" && !typing(e.target)) {
      e.preventDefault();
      actions.renameCurrent();
    } else if (e.key === "/" && !mod && !typing(e.target)) {
      // Focus moves before the key's character is typed, so the "/" lands in the message box.
      actions.focusComposer();
    }
  });
}
