// How numbers, times and long texts read on the page: the same wording the runtime's own
// reports use (token counts as "850", "1.2k", "12k"; ages as "5m ago"; one-line clips with
// "…"), so a figure reads the same in a report block and in the chat. Pure functions.

// A whole number n divided by 10^shift, written with `decimals` decimals (0 or 1), rounding
// ties to the even digit. Done on integers so the result is exact: 1250 / 1000 is "1.2" and
// 12500 / 1000 is "12", as fixed-decimal writing of the exact value gives.
function fixedQuotient(n: number, divisor: number, decimals: 0 | 1): string {
  const scale = decimals === 1 ? divisor / 10 : divisor;
  let q = Math.floor(n / scale);
  const r = n - q * scale;
  const half = scale / 2;
  if (r > half || (r === half && q % 2 === 1)) q += 1;
  if (decimals === 0) return String(q);
  return `${Math.floor(q / 10)}.${q % 10}`;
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

// A count and its noun: "1 turn", "0 turns", "12 calls".
export function counted(n: number, noun: string): string {
  return n === 1 ? `1 ${noun}` : `${n} ${noun}s`;
}
