import { afterEach, describe, expect, test } from "vitest";
import { createStandin } from "../../src/bridge/standin";
import { caseFingerprint, fnv1a32 } from "../../src/panel/pulse/fingerprint";
import { JUDGED_KEY, runJudgingPass } from "../../src/panel/pulse/pass";
import { duplicatePairs, judgeCases, parseEvents, pruneDismissed, pruneJudged, isSample, pulseItems, readTimeMap, references, sampleProposals, sampleSignals, significantWords, similarity, type CalEvent, type MailThread, type PulseInput } from "../../src/panel/pulse/rules";
import { dueFromTitle, parseTaskPage, parseTasks, tmpTask, type Task } from "../../src/panel/tasks/model";

const NOW = new Date(2024, 2, 14, 12, 0).getTime(); // Thursday
const DAY = 86_400_000;

const task = (id: string, title: string, over: Partial<Task> = {}): Task => ({ ...tmpTask(title, NOW - DAY), id, ...over });

function input(over: Partial<PulseInput> = {}): PulseInput {
  return { now: NOW, tasks: [], threads: [], sent: new Map(), events: [], stretches: [], narrative: [], screen: [], feed: [], signals: [], proposals: [], slackConnected: false, dismissed: {}, ...over };
}

describe("FNV-1a 32-bit", () => {
  // The published test vectors of the FNV reference.
  test.each([
    ["", 0x811c9dc5],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
  ])("%j", (text, want) => expect(fnv1a32(text)).toBe(want));

  test("the fingerprint sorts ids, de-duplicates evidence and writes base 36", () => {
    const a = caseFingerprint({ kind: "merge", task_ids: ["2", "1"], evidence: ["t:2:5", "t:1:4", "t:1:4"] });
    expect(a).toBe(fnv1a32("merge|1,2||t:1:4,t:2:5").toString(36));
    expect(caseFingerprint({ kind: "merge", task_ids: ["1", "2"], evidence: ["t:2:5", "t:1:4"] })).toBe(a);
  });
});

describe("similarity and references", () => {
  test("significant words drop stop words, punctuation and single letters", () => {
    expect(significantWords("Please update the Q3 budget, ASAP!")).toEqual(["q3", "budget"]);
  });
  test.each([
    ["Send Q3 budget deck", "Q3 budget deck send", 1],
    ["Send Q3 budget deck", "Review budget", 1 / 5],
    ["", "anything", 0],
  ])("%s ~ %s", (a, b, want) => expect(similarity(a, b)).toBeCloseTo(want));
  test.each([
    ["Fix #1234 in login", ["#1234"]],
    ["JIRA-42 and AB-1234567", ["JIRA-42", "AB-1234567"]],
    ["Chase PO 12345 and PO-999, not po-77", ["PO12345", "PO999"]],
    ["Update forecast_v2.xlsx", ["FORECAST_V2.XLSX"]],
    ["#1 and A-12", []],
  ])("%s names %j", (t, want) => expect(references(t).sort()).toEqual([...want].sort()));
});

describe("Pulse families", () => {
  test("same words in another order merge as saying the same thing", () => {
    const tasks = [task("a", "Send quarterly budget deck", { created_at: 1 }), task("b", "Budget deck quarterly send", { created_at: 2 })];
    const items = pulseItems(input({ tasks }));
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ kind: "merge", task_id: "b", other_id: "a", because: "They say the same thing.", question: "Merge “Budget deck quarterly send” into “Send quarterly budget deck”?" });
  });

  test("a shared purchase order merges only when it was on screen", () => {
    const tasks = [task("a", "Chase PO 4471 invoice approval", { created_at: 1 }), task("b", "PO 4471 invoice payment", { created_at: 2 })];
    expect(duplicatePairs(tasks, new Set())).toHaveLength(0);
    expect(duplicatePairs(tasks, new Set(["PO4471"]))[0]?.because).toBe("Both name the same thing you had on screen.");
    const seen = pulseItems(input({ tasks, stretches: [{ date: "", start_ms: NOW - 3_600_000, end_ms: NOW, kind: "app", label: "Chrome", title: "PO 4471 - ERP", titles: [] }] }));
    expect(seen.map((i) => i.kind)).toEqual(["merge"]);
  });

  test("a task from a thread becomes a Close it item once the user replies after it was made", () => {
    const t = task("t1", "Answer the supplier", { source_thread_id: "th1", created_at: NOW - DAY });
    expect(pulseItems(input({ tasks: [t] }))).toEqual([]);
    const items = pulseItems(input({ tasks: [t], sent: new Map([["th1", NOW - 1000]]) }));
    expect(items[0]).toMatchObject({ id: "replied:t1", accept: "Close it", dismiss: "Not yet", because: "You replied on the thread it came from" });
    expect(pulseItems(input({ tasks: [t], sent: new Map([["th1", NOW - 2 * DAY]]) }))).toEqual([]);
  });

  test("critical mail is nudged first, and skipped once answered or already a task", () => {
    const thread = (id: string, over: Partial<MailThread>): MailThread => ({ id, title: `Subject ${id}`, smart_title: null, sender: "Bo", subject: `Subject ${id}`, summary: null, category: "critical", latest_ms: NOW - 3_600_000, replied_ms: 0, closed: false, action: null, ...over });
    const threads = [
      thread("old", { latest_ms: NOW - 8 * DAY }),
      thread("biz", { category: "business", latest_ms: NOW - 60_000, action: { title: "Sign the contract", detail: null, priority: "high", due_ms: 0 } }),
      thread("crit", {}),
      thread("answered", { replied_ms: NOW }),
      thread("tasked", {}),
      thread("plain", { category: "business" }),
    ];
    const items = pulseItems(input({ threads, tasks: [task("x", "Something", { source_thread_id: "tasked" })] }));
    expect(items.filter((i) => i.source === "mail").map((i) => i.id)).toEqual(["mail:crit", "mail:biz"]);
    expect(items.find((i) => i.id === "mail:biz")?.question).toBe("Sign the contract");
  });

  test("a call task closes against the event that matched its attendee", () => {
    const t = task("c", "Call with Priya about pricing", { created_at: NOW - 2 * DAY });
    const ev = (id: string, start: number, attendees: string[], title = "Pricing"): CalEvent => ({ id, title, start_ms: start, end_ms: start + 1_800_000, attendees, off: false });
    const items = pulseItems(input({ tasks: [t], events: [ev("e1", NOW - DAY, ["Priya Shah"]), ev("e2", NOW - 3 * 3_600_000, ["someone"], "Lunch")] }));
    expect(items[0]).toMatchObject({ id: "cal:c:e1", source: "calendar" });
    expect(items[0].because).toMatch(/^“Pricing” happened yesterday at /);
  });

  test("time on screen closes a task: two of its words (one for a one-word title), after it was made, ten minutes or more", () => {
    const M = 60_000;
    // Seventy filler stretches first, so the matching ones sit past the first few dozen.
    const filler = Array.from({ length: 70 }, (_, i) => ({ date: "", start_ms: NOW - 5 * 3_600_000 + i * M, end_ms: NOW - 5 * 3_600_000 + i * M + 30_000, kind: "app", label: "Notes", title: `scratch ${i}`, titles: [] }));
    const at = (min: number, mins: number, label: string, title: string, titles: string[] = []) => ({ date: "", start_ms: NOW - 3_600_000 + min * M, end_ms: NOW - 3_600_000 + (min + mins) * M, kind: "app", label, title, titles });
    const stretches = [
      ...filler,
      at(0, 4, "Figma", "Vendor contract draft"),
      at(5, 3, "Chrome", "contract", ["Vendor portal"]),
      at(10, 4, "Figma", "Vendor contract v2"),
      at(20, 30, "Slack", "vendor chat"),
      at(30, 12, "Keynote", "Roadmap"),
    ];
    const tasks = [
      task("two", "Review the vendor contract", { created_at: NOW - DAY }),
      task("late", "Vendor contract follow-up", { created_at: NOW - 30 * 60_000 }),
      task("one", "Roadmap", { created_at: NOW - DAY }),
      task("short", "Scratch pad cleanup", { created_at: NOW - DAY }),
    ];
    const items = pulseItems(input({ tasks, stretches }));
    const byTask = new Map(items.map((i) => [i.task_id, i]));
    expect(byTask.get("two")).toMatchObject({ id: "screen:two", mark: "Figma" });
    expect(byTask.get("two")?.because).toMatch(/^You spent 11 min on it in Figma \(today at /);
    expect(byTask.get("one")?.because).toMatch(/^You spent 12 min on it in Keynote/);
    expect(byTask.has("late")).toBe(false);
    expect(byTask.has("short")).toBe(false);
  });

  test("one item per task, and dismissed items stay hidden", () => {
    const t = task("t1", "Answer the supplier", { source_thread_id: "th1" });
    const base = input({ tasks: [t], sent: new Map([["th1", NOW]]), signals: [{ id: "s1", provider: "jira", kind: "resolved", task_id: "t1", task_title: null, reason: "Closed in Jira", title: "", detail: "", url: null, ref: null, at_ms: NOW }] });
    expect(pulseItems(base).map((i) => i.id)).toEqual(["replied:t1"]);
    expect(pulseItems({ ...base, dismissed: { "replied:t1": NOW - 29 * DAY } }).map((i) => i.id)).toEqual(["signal:s1"]);
  });
});

describe("stored maps", () => {
  test("dismissed keeps 30 days and at most 300 newest; judged keeps 14 days; junk reads as empty", () => {
    const many = Object.fromEntries(Array.from({ length: 320 }, (_, i) => [`k${i}`, NOW - i * 1000]));
    const kept = pruneDismissed({ ...many, old: NOW - 31 * DAY }, NOW);
    expect(Object.keys(kept)).toHaveLength(300);
    expect(kept.old).toBeUndefined();
    expect(kept.k0).toBe(NOW);
    expect(pruneJudged({ ten: NOW - 10 * DAY, fifteen: NOW - 15 * DAY }, NOW)).toEqual({ ten: NOW - 10 * DAY });
    expect(readTimeMap("nonsense")).toEqual({});
    expect(readTimeMap([1, 2])).toEqual({});
    expect(readTimeMap({ a: "x", b: 5 })).toEqual({ b: 5 });
  });

  test("a judged case names each task by its updated_at as the record gave it", () => {
    const tasks = parseTasks([
      { id: "t-a", title: "Draft vendor onboarding checklist doc", status: "todo", role: "owner", updated_at: "2026-12-18T10:00:00Z" },
      { id: "t-b", title: "Vendor onboarding checklist review notes", status: "todo", role: "owner", updated_at: "2026-12-18T11:00:00Z" },
    ]);
    const i = input({ tasks });
    const [c] = judgeCases(i, pulseItems(i), {});
    expect(c.evidence).toEqual(["t:t-a:2026-12-18T10:00:00Z", "t:t-b:2026-12-18T11:00:00Z"]);
  });

  test("a case judged 10 days ago is not sent again; one judged 15 days ago is", () => {
    const tasks = [task("a", "Draft vendor onboarding checklist doc"), task("b", "Vendor onboarding checklist review notes")];
    const i = input({ tasks });
    const [c] = judgeCases(i, pulseItems(i), {});
    expect(c).toMatchObject({ kind: "merge", task_ids: ["a", "b"] });
    expect(judgeCases(i, [], pruneJudged({ [c.fingerprint]: NOW - 10 * DAY }, NOW))).toHaveLength(0);
    expect(judgeCases(i, [], pruneJudged({ [c.fingerprint]: NOW - 15 * DAY }, NOW))).toHaveLength(1);
  });

  test("a call task with one word of a meeting that ended is a close case, from the calendar service's answer as it comes", () => {
    const tasks = [task("c", "Sync with Priya on the budget")];
    const record = { id: "ev-1", subject: "Budget review", start: { dateTime: new Date(NOW - DAY - 3_600_000).toISOString() }, end: { dateTime: new Date(NOW - DAY).toISOString() } };
    for (const answer of [{ records: [record] }, { events: [record] }, [record]]) {
      const events = parseEvents(answer);
      expect(events.map((e) => [e.id, e.title])).toEqual([["ev-1", "Budget review"]]);
      const i = input({ tasks, events });
      expect(judgeCases(i, pulseItems(i), {})).toMatchObject([{ kind: "close", task_ids: ["c"], evidence: ["e:ev-1"] }]);
    }
  });

  test("at most five cases, the most confident first", () => {
    const tasks = Array.from({ length: 8 }, (_, k) => task(`t${k}`, `alpha beta gamma w${k} v${k}`));
    const cases = judgeCases(input({ tasks }), [], {});
    expect(cases).toHaveLength(5);
    expect(cases.every((c, k) => k === 0 || c.confidence <= cases[k - 1].confidence)).toBe(true);
  });
});

describe("tasks", () => {
  test.each([
    ["Send deck today", "Send deck", "2024-03-14"],
    ["Send deck tonight", "Send deck", "2024-03-14"],
    ["Send deck by tomorrow", "Send deck", "2024-03-15"],
    ["Send deck tmrw", "Send deck", "2024-03-15"],
    ["Send deck next monday", "Send deck", "2024-03-18"],
    ["Send deck next thursday", "Send deck", "2024-03-21"],
    ["Send deck due 3 April", "Send deck", "2024-04-03"],
    ["Send deck on Jan 5", "Send deck", "2025-01-05"],
    ["Send deck 31 Feb", "Send deck 31 Feb", null],
    ["Send the report", "Send the report", null],
  ])("%s", (title, rest, due) => expect(dueFromTitle(title, NOW)).toEqual({ title: rest, due }));

  test("list items with missing fields, wrong types or repeated ids are skipped", () => {
    expect(parseTasks([{ id: "1", title: "a" }, { id: "1", title: "b" }, { id: 2, title: 5 }, { title: "x" }, { id: 3, title: "c", status: "bogus" }]).map((t) => [t.id, t.title, t.status])).toEqual([
      ["1", "a", "open"],
      ["3", "c", "open"],
    ]);
  });

  test("a page without next_cursor ends paging", () => {
    expect(parseTaskPage({ tasks: [], has_more: true }).next).toBeNull();
    expect(parseTaskPage({ tasks: [], has_more: true, next_cursor: "c2" }).next).toBe("c2");
    expect(parseTaskPage({ tasks: [], has_more: false, next_cursor: "c2" }).next).toBeNull();
  });
});

describe("the samples", () => {
  test("give a follow-up, a decision and a reassignment, all known as samples; backend items are not", () => {
    const items = pulseItems(input({ signals: sampleSignals(NOW), proposals: sampleProposals(NOW), slackConnected: true }));
    expect(items.map((i) => i.kind).sort()).toEqual(["decide", "nudge", "reassign"]);
    expect(items.every(isSample)).toBe(true);
    expect(isSample({ id: "signal:s1" })).toBe(false);
    expect(isSample({ id: "proposal:42" })).toBe(false);
  });
});

describe("the judging pass", () => {
  afterEach(() => void delete (globalThis as { window?: unknown }).window);

  // The pass over a stand-in bridge: the backend answers these tasks and nothing else, the store holds
  // `stored` under the judged key. Gives what the pass wrote there (undefined when it wrote nothing) and
  // the cases it posted.
  async function pass(stored: string | null, tasks: Task[]) {
    const standin = createStandin("panel");
    (globalThis as { window?: unknown }).window = { __VORY__: standin.transport, dispatchEvent: () => true };
    const posted: unknown[] = [];
    let written: string | undefined;
    standin.handle("api_request", (a) => {
      const { method, path, body } = a as { method: string; path: string; body: { cases: unknown[] } };
      if (path.startsWith("/api/v1/tasks/")) return { tasks };
      if (method === "POST" && path === "/api/v1/pulse/generate") posted.push(...body.cases);
      return {};
    });
    for (const command of ["daylog_stretches", "activity_feed", "screenlog_narrative"]) standin.answer(command, { items: [] });
    standin.handle("kv_get", (a) => ((a as { key: string }).key === JUDGED_KEY ? stored : null));
    standin.handle("kv_set", (a) => {
      const { key, value } = a as { key: string; value: string };
      if (key === JUDGED_KEY) written = value;
      return null;
    });
    const sent = await runJudgingPass(() => NOW);
    return { sent, posted, written: written === undefined ? undefined : JSON.parse(written) };
  }

  test("the judged map is stored when the pass changed it, and left alone when it did not", async () => {
    const fresh = { f: NOW - 10 * DAY };
    const merge = [task("a", "Draft vendor onboarding checklist doc"), task("b", "Vendor onboarding checklist review notes")];
    const rows: [string, string | null, Task[], Record<string, number> | undefined, number][] = [
      ["nothing stored yet", null, [], {}, 0],
      ["nothing sent, nothing old", JSON.stringify(fresh), [], undefined, 0],
      ["an entry past 14 days dropped", JSON.stringify({ ...fresh, old: NOW - 15 * DAY }), [], fresh, 0],
      ["junk stored", JSON.stringify({ f: "x" }), [], {}, 0],
    ];
    for (const [what, stored, tasks, written, sent] of rows) {
      const r = await pass(stored, tasks);
      expect({ what, written: r.written, sent: r.sent }).toEqual({ what, written, sent });
    }
    const r = await pass(JSON.stringify(fresh), merge);
    expect(r.posted).toMatchObject([{ kind: "merge", task_ids: ["a", "b"] }]);
    expect(r.sent).toBe(1);
    expect(Object.keys(r.written ?? {})).toHaveLength(2);
    expect(r.written).toMatchObject(fresh);
  });
});
