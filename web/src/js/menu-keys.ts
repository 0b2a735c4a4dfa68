// The keys of a menu of buttons: the arrows move (round), Home and End go to the ends, Escape
// closes it back onto its button, Tab closes it and moves on. A key the menu takes goes no
// further (Escape closes the menu, not the pane or the running turn behind it).
export function menuKey(e: KeyboardEvent, items: HTMLElement[], close: (refocus: boolean) => void): void {
  const at = items.indexOf(document.activeElement as HTMLElement);
  const move = (to: number) => items[(to + items.length) % items.length]?.focus();
  switch (e.key) {
    case "ArrowDown":
      move(at + 1);
      break;
    case "ArrowUp":
      move(at - 1);
      break;
    case "Home":
      move(0);
      break;
    case "End":
      move(items.length - 1);
      break;
    case "Escape":
      close(true);
      break;
    case "Tab":
      close(false);
      return;
    default:
      return;
  }
  e.preventDefault();
  e.stopPropagation();
}
