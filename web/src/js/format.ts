// How numbers, times and long texts read on the page: the same wording the runtime's own
// reports use (token counts as "850", "1.2k", "12k"; ages as "5m ago"; one-line clips with
// "…"), so a figure reads the same in a report block and in the chat. Pure functions, importing
// nothing: the IFC worker is served with this module beside it and no other of the page's.

function gcd(a: number, b: number): number {
  while (b !== 0) [a, b] = [b, a % b];
  return a;
}

// A whole number n divided by `divisor`, written with `decimals` decimals (0 or 1) the way
// fixed-decimal writing of the double-precision quotient reads: the double's exact value is
// rounded to the nearest, and a double that lies exactly half-way goes to the even digit.
// 1250 / 1000 is exactly 1.25 and reads "1.2"; 1850 / 1000 is a little above 1.85 as a
// double and reads "1.9"; 12500 / 1000 reads "12".
function fixedQuotient(n: number, divisor: number, decimals: 0 | 1): string {
  const scale = decimals === 1 ? divisor / 10 : divisor;
  const q = Math.floor(n / scale);
  const r = n - q * scale;
  if (2 * r === scale) {
    // Half-way as a fraction; exactly half-way as a double only when the fraction is dyadic.
    let den = divisor / gcd(n, divisor);
    while (den % 2 === 0) den /= 2;
    if (den === 1) {
      const even = q % 2 === 0 ? q : q + 1;
      return decimals === 0 ? String(even) : `${Math.floor(even / 10)}.${even % 10}`;
    }
  }
  return (n / divisor).toFixed(decimals);
}

// A token count: plain below 1,000; one decimal and "k" below 10,000; whole "k" above.
export function tokens(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "0";
  n = Math.floor(n);
  if (n < 1000) return String(n);
  if (n < 10000) return `${fixedQuotient(n, 1000, 1)}k`;
  return `${fixedQuotient(n, 1000, 0)}k`;
}

// A duration: "999ms" below a second, else seconds with one decimal ("1.2s").
export function millis(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) return "0ms";
  ms = Math.floor(ms);
  if (ms < 1000) return `${ms}ms`;
  return `${fixedQuotient(ms, 1000, 1)}s`;
}

// How long ago an RFC 3339 time was: "just now", "5m ago", "3h ago", "2d ago". A time that
// does not read gives the empty text.
export function ago(when: string, now: number = Date.now()): string {
  const t = Date.parse(when);
  if (Number.isNaN(t)) return "";
  const seconds = Math.trunc((now - t) / 1000);
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}

// A text on one line (every run of white space becomes one blank), cut to at most `max`
// characters, the last of them "…" when it was cut.
export function clip(text: string, max: number): string {
  const one = text.split(/\s+/u).filter((piece) => piece !== "").join(" ");
  const chars = Array.from(one);
  if (chars.length <= max) return one;
  if (max <= 0) return "…";
  return chars.slice(0, max - 1).join("") + "…";
}

// A text cut to at most `max` characters (never inside one), nothing added.
export function cut(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length <= max ? text : chars.slice(0, max).join("");
}

// The size of a value's compact JSON in bytes of UTF-8, as a limit on it counts.
export function jsonBytes(value: unknown): number {
  return new TextEncoder().encode(JSON.stringify(value)).byteLength;
}

// A file's size: bytes below 1,000, else kilobytes or megabytes with one decimal.
export function sizeText(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1_000_000) return `${(bytes / 1000).toFixed(1)} KB`;
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

// A count and its noun: "1 turn", "0 turns", "12 calls".
export function counted(n: number, noun: string): string {
  return n === 1 ? `1 ${noun}` : `${n} ${noun}s`;
}

// A turn's error as the page shows it: what to check first, then the words of what failed,
// which are shown folded. A model service that cannot be reached, refuses the key (401, 403),
// takes no more requests (429) or failed on its side (a status of the 500s) gets the page's
// words for what to check, its own words (and the settings a start may have given) folded
// under them; an error already worded that way ("{lead} Details: {details}") is split; any
// other error is its own lead.
export function errorParts(error: string): { lead: string; details: string | null } {
  const at = error.indexOf(" Details: ");
  if (at >= 0) return { lead: error.slice(0, at), details: error.slice(at + " Details: ".length) };
  if (/Couldn't connect to server|Failed to connect|Connection refused|Could not resolve host|Couldn't resolve host/.test(error))
    return {
      lead: "Could not reach the model's server. Check that it is running and that its address in Settings is right, then retry.",
      details: `${error} (an address given where the program starts: OLLAMA_HOST, OPENAI_BASE_URL, ANTHROPIC_BASE_URL)`,
    };
  const statuses = [...error.matchAll(/ returned (\d{3})(?=$|[: ])/g)].map((m) => Number(m[1]));
  if (statuses.some((s) => s === 401 || s === 403))
    return {
      lead: "The model service refused the key. Check the key in Settings, then retry.",
      details: `${error} (a key given where the program starts: OPENAI_API_KEY, ANTHROPIC_API_KEY, the endpoint's key variable)`,
    };
  if (statuses.includes(429)) return { lead: "The model service is taking no more requests for now. Try again in a moment, or choose another model.", details: error };
  if (statuses.some((s) => s >= 500 && s <= 599)) return { lead: "The model service had a problem on its side. Try again in a moment.", details: error };
  return { lead: error, details: null };
}

// Terminal control sequences (colours, cursor moves) are not shown; carriage returns that
// redraw a line keep only what was drawn last.
const CONTROL = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-_]|[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]/g;
export function plainOutput(text: string): string {
  return text
    .replace(CONTROL, "")
    .split("\n")
    .map((line) => {
      const parts = line.split("\r");
      return parts.length > 1 && parts[parts.length - 1] === "" ? parts[parts.length - 2]! : parts[parts.length - 1]!;
    })
    .join("\n");
}

// How long something has run: "8s" under a minute, then "3m 05s", then "1h 02m".
export function elapsed(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds}s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ${String(seconds % 60).padStart(2, "0")}s`;
  return `${Math.floor(minutes / 60)}h ${String(minutes % 60).padStart(2, "0")}m`;
}

// What an action does, in words a person reads ("saving files" for "files.write"), for the
// places that name an action the person allows or that was refused; an action of no known
// family keeps its name.
const ACTION_WORDS: Record<string, string> = {
  "files.read": "reading files",
  "files.list": "looking at folders",
  "files.search": "searching the files",
  "files.write": "saving files",
  "files.edit": "changing files",
  "files.delete": "deleting files",
  "process.start": "starting programs",
  "process.stop": "stopping programs",
  "process.list": "looking at running programs",
  "code.run": "running code",
  "web.search": "searching the web",
  "web.fetch": "reading web pages",
  "memory.suggest": "remembering notes",
  "agents.delegate": "handing work to agents",
  "agents.create": "setting up agents",
  "agents.message": "writing to agents",
  "agents.schedule": "scheduling work",
  "agents.unschedule": "stopping schedules",
  "agents.wait": "waiting for agents",
  "board.add": "adding to the board",
  "board.update": "changing the board",
};
const FAMILY_WORDS: Record<string, string> = {
  files: "working with files",
  process: "running programs",
  code: "running code",
  web: "using the web",
  memory: "remembered notes",
  agents: "working with agents",
  board: "changing the board",
  browser: "using the browser",
  computer: "using this computer",
  skills: "using skills",
  git: "working with Git",
};
export function actionWords(action: string): string {
  const name = action.split(":")[0] ?? action;
  return ACTION_WORDS[name] ?? FAMILY_WORDS[name.split(".")[0] ?? ""] ?? action;
}

// A text with each action named between backquotes ("don't ask again for `files.edit`") said
// in words ("don't ask again for changing files"); an agent's own grant ("`files.write@writer`")
// names the agent ("saving files by writer"), and the typed command of the grants ("/grants")
// is the view that lists them (Grants, in the Views menu).
export function actionsInWords(text: string): string {
  return text
    .replace(/`([a-z][\w-]*(?:\.[\w-]+)+(?::[^`@]*)?)(?:@([^`]+))?`/g, (_, action: string, agent?: string) =>
      agent ? `${actionWords(action)} by ${agent}` : actionWords(action)
    )
    .replace(/(^|\s)\/grants\b/g, "$1Grants");
}

// A failure the runtime words without saying what to set, with what to do after it; any other
// text as it is.
export function withWhatToDo(text: string): string {
  if (/has no sign-in for Google$/.test(text))
    return `${text}. Signing in to Google needs an OAuth client of your own: set VOK_GOOGLE_CLIENT_ID and VOK_GOOGLE_CLIENT_SECRET where the program starts, then start it again.`;
  if (/cannot sign in to Google yet$/.test(text)) return `${text} (set VOK_GOOGLE_CLIENT_ID and VOK_GOOGLE_CLIENT_SECRET where the program starts)`;
  return text;
}

// The computer a summary or a chat's row names as holding the chat: its "place", which the
// host writes only for a chat held on another computer; unchecked.
export function placeOf(holder: unknown): unknown {
  return typeof holder === "object" && holder !== null && "place" in holder ? holder.place : undefined;
}

// The name of that computer; "" for a chat of this computer or a place without a name.
export function placeNameOf(holder: unknown): string {
  const place = placeOf(holder);
  return typeof place === "object" && place !== null && "name" in place && typeof place.name === "string" ? place.name : "";
}

// Where a chat held on another computer runs, as its row and its top bar say it: "on studio",
// and "on studio · not answering" while that computer's link is not "ok" ("gone" when this
// computer no longer follows it). Empty for a chat of this computer or a place that is no
// {"name", "state"} object.
export function placeWords(place: unknown): string {
  if (typeof place !== "object" || place === null) return "";
  const name = "name" in place ? place.name : undefined;
  const state = "state" in place ? place.state : undefined;
  if (typeof name !== "string" || name === "") return "";
  if (state === "ok") return `on ${name}`;
  if (state === "gone") return `on ${name} · removed`;
  if (state === "refused") return `on ${name} · signed out`;
  return `on ${name} · not answering`;
}
