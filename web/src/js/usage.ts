// Subscription usage: the plan windows of the Claude and Codex accounts as their programs last
// reported them ("subscription_usage": {account, plan, windows, limited, reported_ms}, each
// window {bucket, minutes, used_percent, resets_at in seconds}), worded for the model menu.

import type { SubscriptionUsage, UsageWindow } from "./wire.js";

// A subscription's usage and its rate-limit windows, as the host declares them.
export type { SubscriptionUsage, UsageWindow } from "./wire.js";

// One window as the menu shows it.
export interface WindowShown {
  name: string;
  text: string;
  level: "ok" | "low" | "out";
  stale: boolean;
  resets: string;
}

// A report older than this may not hold any more.
export const STALE_AFTER_MS = 300_000;

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

// A window's name from its length: "Week", "45m", "2d", "5h", with its bucket in front.
export function windowName(w: UsageWindow): string {
  const m = typeof w.minutes === "number" ? w.minutes : null;
  let length = "";
  if (m !== null) {
    if (m === 10080) length = "Week";
    else if (m < 60) length = `${m}m`;
    else if (m % 1440 === 0) length = `${m / 1440}d`;
    else length = `${Math.round(m / 60)}h`;
  }
  return [w.bucket ?? "", length].filter(Boolean).join(" ");
}

// The time until `resetsMs`: "40m" under an hour, "3h 20m" under ten hours, "14h" up to a day,
// then the short weekday of the reset.
export function untilReset(resetsMs: number, nowMs: number): string {
  const minutes = Math.max(0, Math.round((resetsMs - nowMs) / 60_000));
  if (minutes < 60) return `${minutes}m`;
  if (minutes < 600 && minutes % 60 !== 0) return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
  if (minutes <= 1440) return `${Math.round(minutes / 60)}h`;
  return WEEKDAYS[new Date(resetsMs).getDay()]!;
}

// The windows of one account, or the line that stands for them.
export function usageShown(u: SubscriptionUsage, nowMs: number): WindowShown[] | string {
  if (!Array.isArray(u.windows) || u.windows.length === 0) return u.limited ? "Limit reached" : "Usage unavailable";
  const old = nowMs - u.reported_ms > STALE_AFTER_MS;
  return u.windows.map((w) => {
    const resetsMs = typeof w.resets_at === "number" ? w.resets_at * 1000 : null;
    // A window whose reset passed is full again.
    const reset = resetsMs !== null && resetsMs <= nowMs;
    const left = reset ? 100 : Math.max(0, 100 - w.used_percent);
    return {
      name: windowName(w),
      text: `${left}% left`,
      level: left === 0 ? "out" : left <= 20 ? "low" : "ok",
      stale: reset || old,
      resets: resetsMs !== null && !reset ? untilReset(resetsMs, nowMs) : "",
    };
  });
}
