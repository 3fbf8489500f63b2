// The background judging pass: the cases Pulse is unsure about go to the backend once each, and the
// proposals it makes of them come back through the proposals list.
import { apiRequest, invalidate, kvGet, kvSet } from "../../lib/api";
import { invoke } from "../../lib/ipc";
import { parseTasks } from "../tasks/model";
import { judgeCases, parseEvents, parseFeed, parseScreenLines, parseStretches, pruneDismissed, pruneJudged, pulseItems, readTimeMap, type PulseInput } from "./rules";
import { report, reportAs } from "../../lib/report";

export const JUDGED_KEY = "ui.pulse.judged";
export const DISMISSED_KEY = "ui.pulse.dismissed";
const DAY = 86_400_000;

const settle = <T>(p: Promise<T>, what: string): Promise<T | null> => p.then((v) => v, reportAs(what, null));

export function localDate(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

export async function loadPulseBasics(now: number): Promise<Omit<PulseInput, "threads" | "sent" | "signals" | "proposals" | "slackConnected" | "screen">> {
  const from = localDate(now - 2 * DAY);
  const to = localDate(now);
  const [tasks, events, stretches, feed, dismissed, ...narratives] = await Promise.all([
    settle(apiRequest("/api/v1/tasks/", { base: "chat", query: { scope: "mine", limit: 50 } }), "pulse tasks"),
    settle(apiRequest("/api/v1/aurinko/calendar/events", { base: "chat", query: { start: new Date(now - 7 * DAY).toISOString(), end: new Date(now + 7 * DAY).toISOString(), calendar_id: "primary", limit: 250 } }), "pulse calendar"),
    settle(invoke("daylog_stretches", { from, to }), "daylog_stretches"),
    settle(invoke("activity_feed", { limit: 40 }), "activity_feed"),
    kvGet(DISMISSED_KEY),
    ...[0, 1, 2, 3].map((d) => settle(invoke("screenlog_narrative", { date: localDate(now - d * DAY) }), "screenlog_narrative")),
  ]);
  return {
    now,
    tasks: parseTasks((tasks as { tasks?: unknown } | null)?.tasks ?? tasks),
    events: parseEvents(events),
    stretches: parseStretches(stretches),
    narrative: narratives.flatMap((n) => parseScreenLines(n)),
    feed: parseFeed(feed),
    dismissed: pruneDismissed(readTimeMap(dismissed), now),
  };
}

let running = false;

// Returns the number of cases sent, or null when a pass was already under way.
export async function runJudgingPass(now: () => number = Date.now): Promise<number | null> {
  if (running) return null;
  running = true;
  try {
    const t = now();
    const basics = await loadPulseBasics(t);
    const stored = await kvGet(JUDGED_KEY);
    const judged = pruneJudged(readTimeMap(stored), t);
    const input: PulseInput = { ...basics, threads: [], sent: new Map(), signals: [], proposals: [], slackConnected: false, screen: [] };
    const cases = judgeCases(input, pulseItems(input), judged);
    if (cases.length) {
      await apiRequest("/api/v1/pulse/generate", {
        base: "chat",
        method: "POST",
        body: { cases: cases.map((c) => ({ kind: c.kind, task_ids: c.task_ids, ...(c.candidate_user_id ? { candidate_user_id: c.candidate_user_id } : {}) })) },
      });
      for (const c of cases) judged[c.fingerprint] = now();
    }
    // A pass that sent nothing and dropped nothing leaves the stored map as it is: the write told every
    // page of a change that was none, twice an hour all day.
    if (JSON.stringify(stored) !== JSON.stringify(judged)) await kvSet(JUDGED_KEY, judged);
    invalidate("pulse:proposals");
    window.dispatchEvent(new Event("pulse:ran"));
    return cases.length;
  } catch (err) {
    // The next pass tries again; nothing here is worth a notice.
    report("pulse pass")(err);
    return 0;
  } finally {
    running = false;
  }
}

export const FIRST_PASS_MS = 45_000;
export const PASS_EVERY_MS = 30 * 60_000;
export const PASS_JITTER_MS = 2 * 60_000;

export function nextPassDelay(random: () => number = Math.random): number {
  return PASS_EVERY_MS + Math.round((random() * 2 - 1) * PASS_JITTER_MS);
}
