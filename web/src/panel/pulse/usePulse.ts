import { useCallback, useEffect, useMemo, useState } from "react";
import { apiRequest, invalidate, kvGet, kvSet, useCached } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { invoke, useEvent } from "../../lib/ipc";
import { fetchConnectedApps } from "../ask/apps";
import { OFFLINE_EDIT, parseTasks, type Task } from "../tasks/model";
import { DISMISSED_KEY, localDate } from "./pass";
import {
  parseEvents,
  parseFeed,
  parseProposals,
  parseScreenLines,
  parseSent,
  parseSignals,
  parseStretches,
  parseThreads,
  FIXTURES_KEY,
  isSample,
  pruneDismissed,
  pulseItems,
  readTimeMap,
  sampleProposals,
  sampleSignals,
  type PulseItem,
} from "./rules";
import { report, reportAs } from "../../lib/report";

const DAY = 86_400_000;
const M = 60_000;

export interface PulseResult {
  text: string;
  undo?: () => Promise<void>;
}

// Pulse's sources, each cached and refreshed on its own clock; a source that fails gives nothing.
export function usePulse(offline: boolean): { items: PulseItem[]; accept: (i: PulseItem) => Promise<PulseResult>; dismiss: (i: PulseItem) => Promise<PulseResult>; loading: boolean } {
  const now = Date.now();
  const tasks = useCached<Task[]>("pulse:tasks", () => apiRequest<{ tasks?: unknown }>("/api/v1/tasks/", { base: "chat", query: { scope: "mine", limit: 50 } }).then((v) => parseTasks(v?.tasks)), { refreshMs: 2 * M });
  const mail = useCached("pulse:mail", () => apiRequest("/api/v1/inbox/", { base: "chat", query: { limit: 50, category: "primary" } }).then(parseThreads), { refreshMs: 3 * M });
  const sent = useCached("pulse:sent", () => apiRequest("/api/v1/sent/", { base: "chat", query: { limit: 50 } }).then(parseSent), { refreshMs: 3 * M });
  const calendar = useCached("pulse:calendar", () => apiRequest("/api/v1/aurinko/calendar/events", { base: "chat", query: { start: new Date(now - 7 * DAY).toISOString(), end: new Date(now + 7 * DAY).toISOString(), calendar_id: "primary", limit: 250 } }).then(parseEvents), { refreshMs: 5 * M });
  const screen = useCached("pulse:screen", () => invoke("daylog_stretches", { from: localDate(now - 2 * DAY), to: localDate(now) }).then(parseStretches), { refreshMs: 5 * M });
  const narrative = useCached("pulse:narrative", () => Promise.all([0, 1, 2, 3].map((d) => invoke("screenlog_narrative", { date: localDate(now - d * DAY) }).then(parseScreenLines, reportAs("screenlog_narrative", [])))).then((l) => l.flat()), { refreshMs: 5 * M });
  const loops = useCached("pulse:loops", () => invoke("screenlog_items", { days: 3 }).then(parseScreenLines), { refreshMs: 5 * M });
  const signals = useCached("pulse:signals", () => apiRequest("/api/v1/pulse/signals", { base: "chat", query: { limit: 50 } }).then(parseSignals), { refreshMs: 5 * M });
  const proposals = useCached("pulse:proposals", () => apiRequest("/api/v1/pulse/proposals", { base: "chat", query: { status: "pending", kind: "reassign", limit: 50 } }).then(parseProposals), { refreshMs: 5 * M });
  const apps = useCached("apps.connected", fetchConnectedApps, { refreshMs: 10 * M });
  const slackConnected = !!apps.data?.apps.some((a) => a.key === "c-slack" && !a.reconnect);
  const feed = useCached("activity:feed", () => invoke("activity_feed", { limit: 40 }).then(parseFeed));
  const [dismissed, setDismissed] = useState<Record<string, number>>({});
  // Only a stored true turns the samples on; anything else stored there is the default, off.
  const [samples, setSamples] = useState(false);
  useEffect(() => void kvGet(FIXTURES_KEY).then((v) => setSamples(v === true)), []);

  useEffect(() => {
    void kvGet(DISMISSED_KEY).then((v) => setDismissed(pruneDismissed(readTimeMap(v), Date.now())));
  }, []);
  useEvent("activity:changed", feed.refresh);
  useEvent("daylog:changed", () => (narrative.refresh(), loops.refresh(), screen.refresh()));
  useEffect(() => {
    const on = () => proposals.refresh();
    window.addEventListener("pulse:ran", on);
    return () => window.removeEventListener("pulse:ran", on);
    // proposals.refresh is stable; the proposals object is new on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [proposals.refresh]);

  const items = useMemo(
    () =>
      pulseItems({
        now: Date.now(),
        tasks: tasks.data ?? [],
        threads: mail.data ?? [],
        sent: sent.data ?? new Map(),
        events: calendar.data ?? [],
        stretches: screen.data ?? [],
        narrative: narrative.data ?? [],
        screen: loops.data ?? [],
        feed: feed.data ?? [],
        signals: samples ? sampleSignals(now) : (signals.data ?? []),
        proposals: samples ? sampleProposals(now) : (proposals.data ?? []),
        slackConnected,
        dismissed,
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [tasks.data, mail.data, sent.data, calendar.data, screen.data, narrative.data, loops.data, feed.data, signals.data, proposals.data, dismissed, slackConnected, samples],
  );

  const record = useCallback((id: string, on: boolean) => {
    setDismissed((old) => {
      const next = { ...old };
      if (on) next[id] = Date.now();
      else delete next[id];
      const kept = pruneDismissed(next, Date.now());
      void kvSet(DISMISSED_KEY, kept);
      return kept;
    });
  }, []);

  const patch = (id: string, body: Record<string, unknown>) => apiRequest(`/api/v1/tasks/${encodeURIComponent(id)}`, { base: "chat", method: "PATCH", body });
  const note = (id: string, content: string, type?: string) => apiRequest(`/api/v1/tasks/${encodeURIComponent(id)}/activity`, { base: "chat", method: "POST", body: type ? { content, type } : { content } });
  const changed = () => {
    invalidate("tasks:");
    tasks.refresh();
  };

  const accept = useCallback(
    async (i: PulseItem): Promise<PulseResult> => {
      if (isSample(i)) {
        record(i.id, true);
        return { text: "That was a sample, so nothing changed.", undo: async () => record(i.id, false) };
      }
      if (i.source === "local") {
        await invoke("activity_resolve", { id: i.id.slice("local:".length), action: i.action_id ?? "accept" });
        feed.refresh();
        return { text: i.kind === "close" ? `Marked done: ${i.task_title ?? i.question}` : "Done." };
      }
      if (offline) throw new Error(OFFLINE_EDIT);
      if (i.kind === "reassign" && i.proposal_id) {
        const r = await apiRequest<{ undo_token?: string }>(`/api/v1/pulse/proposals/${encodeURIComponent(i.proposal_id)}/accept`, { base: "chat", method: "POST", body: {} });
        proposals.refresh();
        changed();
        const token = r?.undo_token;
        return { text: `Gave “${i.task_title}” to ${i.assignee?.name ?? "a teammate"}.`, undo: token ? async () => void (await apiRequest(`/api/v1/pulse/proposals/${encodeURIComponent(i.proposal_id!)}/undo`, { base: "chat", method: "POST", body: { undo_token: token } }), proposals.refresh(), changed()) : undefined };
      }
      if (i.kind === "close" && i.task_id) {
        await patch(i.task_id, { status: "done" });
        await note(i.task_id, `Closed from Vory desktop: ${i.because}`).catch(report("closing note"));
        changed();
        record(i.id, true);
        const prior = i.prior_status ?? "open";
        return { text: i.because ? `${i.because.replace(/[.]$/, "")}, so I ticked off “${i.task_title}”.` : `Ticked off “${i.task_title}”.`, undo: async () => void (await patch(i.task_id!, { status: prior }), record(i.id, false), changed()) };
      }
      if (i.kind === "merge" && i.task_id && i.other_id) {
        await note(i.other_id, `Merged a duplicate into this task: “${i.task_title}”`, "merged");
        await apiRequest(`/api/v1/tasks/${encodeURIComponent(i.task_id)}`, { base: "chat", method: "DELETE" });
        changed();
        record(i.id, true);
        return { text: `Merged “${i.task_title}” into “${i.other_title}”.`, undo: async () => void (await patch(i.task_id!, { status: i.prior_status ?? "open" }), record(i.id, false), changed()) };
      }
      if (i.task_id) {
        await note(i.task_id, `${i.question}. ${i.because}`);
        record(i.id, true);
        return { text: `Added to “${i.task_title}”.` };
      }
      const title = i.question.replace(/\?\s*$/, "");
      const body: Record<string, unknown> = { title, status: "open", priority: i.critical ? "high" : "medium", type: "task", scope: "personal", source: i.thread_id ? "email" : "manual", steps: [] };
      if (i.thread_id) {
        body.source_thread_id = i.thread_id;
        body.source_action = "reply";
      }
      if (i.due_ms) body.due_date = localDate(i.due_ms);
      await apiRequest("/api/v1/tasks/", { base: "chat", method: "POST", body });
      changed();
      record(i.id, true);
      return { text: `Task made: “${title}”.` };
    },
    // changed only refreshes the cached lists, whichever render made it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [offline, feed, proposals, record],
  );

  const dismiss = useCallback(
    async (i: PulseItem): Promise<PulseResult> => {
      if (i.source === "local" && i.dismiss_action_id) {
        await invoke("activity_resolve", { id: i.id.slice("local:".length), action: i.dismiss_action_id });
        feed.refresh();
        return { text: i.dismiss_action_id === "not_now" ? "Not yet. Vory will ask again later." : i.dismiss_action_id === "never" ? "Vory won’t ask about this again." : "Dismissed" };
      }
      if (i.proposal_id && !isSample(i)) await apiRequest(`/api/v1/pulse/proposals/${encodeURIComponent(i.proposal_id)}/dismiss`, { base: "chat", method: "POST", body: {} }).catch(report("proposal dismiss"));
      record(i.id, true);
      return { text: "Dismissed", undo: async () => record(i.id, false) };
    },
    [feed, record],
  );

  return { items, accept, dismiss, loading: tasks.loading };
}

export const pulseError = (e: unknown) => `Couldn’t do that. ${errorText(e)}`;
