// What the page does with a line typed into the message box: which slash lines it handles
// itself, which go to the runtime's "command" method and which are the person's message, and
// the commands the completion list offers for a word. Pure, so the rules are tested alone.
import type { CommandInfo } from "./records.js";

// The commands a chat held on another computer still takes from this page: the ones that
// choose or list chats and projects, and help. Every other slash line there is the person's
// message to the agent, which runs on that computer.
export const REMOTE_COMMANDS: readonly string[] = ["new", "resume", "project", "sessions", "help", "waiting"];

// The command word of a slash line, lower-cased ("" for "/" alone); null for a line that is no
// slash line.
export function commandWord(line: string): string | null {
  const text = line.trim();
  if (!text.startsWith("/")) return null;
  return (text.slice(1).split(/\s/, 1)[0] ?? "").toLowerCase();
}

function answersTo(command: CommandInfo, word: string): boolean {
  return command.name.toLowerCase() === word || (command.aliases ?? []).some((a) => a.toLowerCase() === word);
}

// The commands of the list that a chat takes: all of them in a chat of this computer, those of
// `REMOTE_COMMANDS` in a chat placed on another.
export function offered(commands: readonly CommandInfo[], placed: boolean): CommandInfo[] {
  return placed ? commands.filter((c) => REMOTE_COMMANDS.includes(c.name)) : [...commands];
}

// Whether a slash line runs as a command in the chat: always in a chat of this computer; in a
// placed one only when its word is the name or an alias of an offered command.
export function commandAvailable(line: string, commands: readonly CommandInfo[], placed: boolean): boolean {
  const word = commandWord(line);
  if (word === null) return false;
  if (!placed) return true;
  return offered(commands, placed).some((c) => answersTo(c, word));
}

// The most commands the list under the box offers for a typed word.
export const COMPLETIONS_MOST = 12;

// The commands the list under the box offers for the word typed after "/" (any case), in list
// order: the first 12 whose name or an alias begins with it; "/" alone (the palette) lists every
// offered command.
export function completions(commands: readonly CommandInfo[], word: string, placed: boolean): CommandInfo[] {
  const typed = word.toLowerCase();
  const shown = offered(commands, placed);
  if (typed === "") return shown;
  const begins = (text: string) => text.toLowerCase().startsWith(typed);
  return shown.filter((c) => begins(c.name) || (c.aliases ?? []).some(begins)).slice(0, COMPLETIONS_MOST);
}

// Where a typed line goes:
// - "nothing": a blank line;
// - "new": exactly "/new", a new chat opened by the page itself;
// - "command": a slash line the chat takes as a command (the page's own views included);
// - "message": anything else, the person's message, without the blanks around it.
export type LineRoute = { kind: "nothing" } | { kind: "new" } | { kind: "command"; line: string } | { kind: "message"; text: string };

export function routeLine(line: string, commands: readonly CommandInfo[], placed: boolean): LineRoute {
  const text = line.trim();
  if (text === "") return { kind: "nothing" };
  if (text === "/new") return { kind: "new" };
  if (commandAvailable(text, commands, placed)) return { kind: "command", line: text };
  return { kind: "message", text };
}
