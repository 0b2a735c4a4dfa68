// The replies to commands the person typed in a conversation, kept where they were asked:
// each note remembers how many turns came before it, and the tab keeps the notes of each
// conversation (session storage), so a reload draws them in the same place. Bounded: the
// newest 30 notes of a conversation, at most 256 KiB of reports.
import type { Report } from "./report.js";

export interface Note {
  // The number of turns (stored and running) before the note when it was asked.
  after: number;
  report: Report;
}

const KEY = "vok.notes.";
const MOST = 30;
const MOST_BYTES = 256 * 1024;

function storage(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function loadNotes(session: string): Note[] {
  const text = storage()?.getItem(KEY + session);
  if (!text) return [];
  try {
    const notes = JSON.parse(text) as unknown;
    if (!Array.isArray(notes)) return [];
    return notes.filter(
      (n): n is Note => typeof n === "object" && n !== null && typeof n.after === "number" && typeof n.report === "object"
    );
  } catch {
    return [];
  }
}

export function saveNote(session: string, note: Note): void {
  const store = storage();
  if (!store) return;
  let notes = [...loadNotes(session), note].slice(-MOST);
  let text = JSON.stringify(notes);
  while (notes.length > 1 && text.length > MOST_BYTES) {
    notes = notes.slice(1);
    text = JSON.stringify(notes);
  }
  try {
    if (text.length <= MOST_BYTES) store.setItem(KEY + session, text);
  } catch {
    // A full storage keeps the notes it has.
  }
}

export function clearNotes(session: string): void {
  storage()?.removeItem(KEY + session);
}
