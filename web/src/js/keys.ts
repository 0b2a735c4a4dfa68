// Keyboard shortcuts of the window. The command key is Ctrl where the keyboard has none, so
// each "mod" key below answers to either. The modified keys work from anywhere, the message
// box included; the plain ones only where they would not take a key the person is typing.
// Enter and Ctrl+Enter belong to the message box (composer.ts). A key that a view already
// took (an open menu's Escape, the rename field's) is left to it.
export interface KeyActions {
  newChat(): void;
  focusComposer(): void;
  openCommands(): void;
  toggleSidebar(): void;
  togglePane(): void;
  // Stops the running turn; false when none runs.
  stop(): boolean;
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
    if (e.defaultPrevented || e.isComposing) return;
    const mod = (e.ctrlKey || e.metaKey) && !e.altKey;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (mod && !e.shiftKey && key === "k") {
      e.preventDefault();
      actions.openCommands();
    } else if (mod && !e.shiftKey && key === "n") {
      e.preventDefault();
      actions.newChat();
    } else if (mod && !e.shiftKey && key === "b") {
      e.preventDefault();
      actions.toggleSidebar();
    } else if (mod && !e.shiftKey && (key === "\\" || e.code === "Backslash")) {
      e.preventDefault();
      actions.togglePane();
    } else if (mod && e.shiftKey && key === "o") {
      // The new-chat key of a browser tab, which keeps Ctrl+N for a new window.
      e.preventDefault();
      actions.newChat();
    } else if (mod && !e.shiftKey && key === "l") {
      e.preventDefault();
      actions.focusComposer();
    } else if (e.altKey && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      actions.nextChat(e.key === "ArrowDown" ? 1 : -1);
    } else if (e.key === "Escape") {
      // What lies over the chat closes first (the pane, the drawer); then Escape stops the
      // running turn.
      if (actions.closePane() || actions.stop()) e.preventDefault();
    } else if (e.key === "F2" && !typing(e.target)) {
      e.preventDefault();
      actions.renameCurrent();
    } else if (e.key === "/" && !mod && !typing(e.target)) {
      // Focus moves before the key's character is typed, so the "/" lands in the message box.
      actions.focusComposer();
    }
  });
}
