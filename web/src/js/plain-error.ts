// The plain first line of a failure a service or the system wrote in its own words
// (`plainLead`), for the views that show such a text as it came (a blocked work item); the
// raw text stays beside it. A chat turn's failures are worded by `errorParts` (format.ts).
import { actionWords } from "./format.js";

const SERVICES: Record<string, string> = { openai: "OpenAI", openrouter: "OpenRouter", xai: "xAI" };

// The plain first line of a raw failure: what happened and what to do, in the person's words;
// null when the text is not one of the raw forms known here.
export function plainLead(error: string): string | null {
  const text = error.trim();
  const provider = /(?:^|: )provider: ([\w.-]+) returned (\d{3})\b/.exec(text);
  if (provider) {
    const id = provider[1]!;
    const name = SERVICES[id.toLowerCase()] ?? id.charAt(0).toUpperCase() + id.slice(1);
    const status = Number(provider[2]);
    if (status === 401 || status === 403) return `${name} did not accept the key. Check it in Settings, or choose another model.`;
    if (status === 429) return `${name} is taking no more requests for now. Try again in a moment, or choose another model.`;
    if (status >= 500) return `${name} had a problem on its side. Try again in a moment.`;
    return `${name} refused the request.`;
  }
  if (/^No unique focused native window\b/.test(text)) return "More than one window could be meant: choose the window to use first.";
  if (/^Requested device not found\b/.test(text)) return "No microphone was found. Connect one, or choose another in the computer's sound settings.";
  if (/Address already in use\b/.test(text)) return "Another program already uses this address; VOK may already be running. Close it, or choose another address.";
  const invalid = /^invalid input for `([\w.]+)`: (.+)$/s.exec(text);
  if (invalid) {
    const words = invalid[2]!.replace(/\s*\(([a-z]+)\.[a-z_]+\)/g, "").trim();
    return `The agent's request for ${actionWords(invalid[1]!)} was not accepted: ${words}`;
  }
  return null;
}
