// Pulse: the things to decide, computed in the page from tasks, mail, calendar, the screen and the
// backend's own signals and proposals. Every source is read item by item; a source that is missing or
// malformed contributes nothing.
import { eventList } from "../calendar/rules";
import { isOpen, isOwn, timeOf, type Task } from "../tasks/model";
import { caseFingerprint, type JudgeCase } from "./fingerprint";

export type PulseKind = "close" | "merge" | "nudge" | "reassign" | "decide";
export type PulseSource = "mail" | "followup" | "local" | "duplicate" | "calendar" | "screen" | "narrative" | "signal" | "server" | "loop";

export interface PulseItem {
  id: string;
  kind: PulseKind;
  source: PulseSource;
  task_id: string | null;
  task_title: string | null;
  other_id?: string;
  other_title?: string;
  question: string;
  because: string;
  at_ms: number;
  mark?: string | null;
  accept: string;
  dismiss: string;
  critical?: boolean;
  prior_status?: string;
  thread_id?: string;
  due_ms?: number;
  detail?: string;
  openUrl?: string;
  ask?: string;
  proposal_id?: string;
  assignee?: { id: string | null; name: string };
  action_id?: string;
  dismiss_action_id?: string;
}

const DAY = 86_400_000;
const STOP = new Set(
  "a an the and or of to for in on at by with from into is are be it this that these those my our your me we i re fw fwd please pls asap task todo to-do check update follow up new".split(" "),
);

// A pass compares the same titles many times over; what is read from a text is worked out once per text,
// in caches that start again once they grow large.
function memo<T>(make: (text: string) => T): (text: string) => T {
  const cache = new Map<string, T>();
  return (text) => {
    let hit = cache.get(text);
    if (hit === undefined) {
      if (cache.size > 50_000) cache.clear();
      hit = make(text);
      cache.set(text, hit);
    }
    return hit;
  };
}

export const significantWords: (title: string) => string[] = memo(splitWords);
const wordSet = memo((title) => new Set(significantWords(title)));

function splitWords(title: string): string[] {
  const words = title
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s#-]/gu, " ")
    .split(/\s+/)
    .map((w) => w.replace(/^[-#]+|[-]+$/g, ""))
    .filter((w) => w.length > 1 && !STOP.has(w));
  return [...new Set(words)];
}

// Words as small numbers, so the pass's comparisons count shared words in typed arrays rather than look
// strings up in sets. The numbering starts again, with the lists made from it, once it grows large.
let wordIds = new Map<string, number>();
let idLists = new Map<string, Int32Array>();

function wordIdsOf(title: string): Int32Array {
  let hit = idLists.get(title);
  if (hit === undefined) {
    if (wordIds.size > 100_000 || idLists.size > 50_000) [wordIds, idLists] = [new Map(), new Map()];
    hit = Int32Array.from(significantWords(title), (w) => {
      let id = wordIds.get(w);
      if (id === undefined) wordIds.set(w, (id = wordIds.size));
      return id;
    });
    idLists.set(title, hit);
  }
  return hit;
}

// Titles by their words: for a query, which entries share words with it and how many.
class WordIndex {
  private postings: number[][] = [];
  private sizes: number[] = [];
  private shared = new Uint16Array(64);
  private touched: number[] = [];

  get length() {
    return this.sizes.length;
  }

  add(ids: Int32Array): number {
    const n = this.sizes.length;
    this.sizes.push(ids.length);
    for (const w of ids) (this.postings[w] ??= []).push(n);
    if (n >= this.shared.length) {
      const grown = new Uint16Array(this.shared.length * 2);
      grown.set(this.shared);
      this.shared = grown;
    }
    return n;
  }

  // Calls `fn` with each entry sharing a word with `ids`, its number of shared words and its size, in
  // entry order when `ordered`; stops at the first call answering true.
  overlaps(ids: Int32Array, ordered: boolean, fn: (entry: number, both: number, size: number) => boolean | void): void {
    const { shared, touched, postings, sizes } = this;
    touched.length = 0;
    for (const w of ids) {
      const list = postings[w];
      if (list) for (const e of list) if (shared[e]++ === 0) touched.push(e);
    }
    if (ordered) touched.sort((a, b) => a - b);
    let stopped = false;
    for (const e of touched) {
      if (!stopped && fn(e, shared[e], sizes[e]) === true) stopped = true;
      shared[e] = 0;
    }
  }
}

const jaccardOf = (both: number, a: number, b: number) => (a && b ? both / (a + b - both) : 0);

export function similarity(a: string, b: string): number {
  return jaccard(wordSet(a), wordSet(b));
}

function jaccard(x: Set<string>, y: Set<string>): number {
  if (!x.size || !y.size) return 0;
  let both = 0;
  for (const w of x) if (y.has(w)) both++;
  return both / (x.size + y.size - both);
}

const REF_PATTERNS = [
  /(?<![\w#])#\d{2,6}\b/g,
  /\b[A-Z]{2,6}-\d{2,7}\b/g,
  /\bPO[ -]?\d{3,}\b/g,
  /\b[\w-]+\.(?:xlsx?|csv|pdf|docx?|pptx?|key|numbers|pages)\b/gi,
];

export const references: (text: string) => string[] = memo(findReferences);

function findReferences(text: string): string[] {
  const out = new Set<string>();
  for (const re of REF_PATTERNS) for (const m of text.matchAll(re)) out.add(m[0].toUpperCase().replace(/^PO[ -]?/, "PO"));
  return [...out];
}

// ---- sources, read leniently ----

const str = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);
const idOf = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : null);
const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const list = (v: unknown, key?: string): unknown[] => (Array.isArray(v) ? v : key && Array.isArray(obj(v)?.[key]) ? (obj(v)![key] as unknown[]) : []);

export interface MailThread {
  id: string;
  title: string;
  smart_title: string | null;
  sender: string;
  subject: string;
  summary: string | null;
  category: string | null;
  latest_ms: number;
  replied_ms: number;
  closed: boolean;
  action: { title: string | null; detail: string | null; priority: string | null; due_ms: number } | null;
}

export function parseThreads(answer: unknown): MailThread[] {
  const out: MailThread[] = [];
  const seen = new Set<string>();
  for (const raw of list(answer, "threads").concat(list(obj(answer)?.items))) {
    const r = obj(raw);
    const id = idOf(r?.id ?? r?.thread_id);
    if (!r || !id || seen.has(id)) continue;
    seen.add(id);
    const actions = list(r.actions ?? r.extracted_actions);
    const a = obj(actions[0]);
    const sender = obj(r.from) ? (str(obj(r.from)!.name) ?? str(obj(r.from)!.email) ?? "") : (str(r.sender) ?? str(r.from) ?? "");
    out.push({
      id,
      title: str(r.title) ?? str(r.subject) ?? "",
      smart_title: str(r.smart_title),
      sender,
      subject: str(r.subject) ?? str(r.title) ?? "",
      summary: str(r.summary),
      category: str(r.category),
      latest_ms: timeOf(r.latest_message_at ?? r.last_message_at ?? r.updated_at),
      replied_ms: timeOf(r.user_replied_at ?? r.replied_at),
      closed: r.archived === true || r.done === true || r.trashed === true,
      action: a ? { title: str(a.title), detail: str(a.detail), priority: str(a.priority), due_ms: timeOf(a.due_date ?? a.due) } : null,
    });
  }
  return out;
}

// A sent message counts as the user's reply on its thread.
export function parseSent(answer: unknown): Map<string, number> {
  const out = new Map<string, number>();
  for (const raw of list(answer, "threads").concat(list(obj(answer)?.messages), list(obj(answer)?.items))) {
    const r = obj(raw);
    const id = idOf(r?.thread_id ?? r?.id);
    if (!r || !id) continue;
    const at = timeOf(r.sent_at ?? r.latest_message_at ?? r.date ?? r.created_at);
    if (at > (out.get(id) ?? 0)) out.set(id, at);
  }
  return out;
}

export interface CalEvent {
  id: string;
  title: string;
  start_ms: number;
  end_ms: number;
  attendees: string[];
  off: boolean;
}

export function parseEvents(answer: unknown): CalEvent[] {
  const out: CalEvent[] = [];
  // The same route's answer the Calendar view reads, read the same way.
  for (const raw of eventList(answer)) {
    const r = obj(raw);
    const id = idOf(r?.id);
    const start = timeOf(obj(r?.start)?.dateTime ?? r?.start ?? r?.start_ms ?? r?.starts_at);
    if (!r || !id || !start) continue;
    const end = timeOf(obj(r.end)?.dateTime ?? r.end ?? r.end_ms ?? r.ends_at) || start + 30 * 60_000;
    const attendees = list(r.attendees)
      .map((a) => (typeof a === "string" ? a : (str(obj(a)?.name) ?? str(obj(a)?.email) ?? "")))
      .filter(Boolean);
    const status = String(r.status ?? r.response_status ?? r.my_response ?? "").toLowerCase();
    out.push({ id, title: str(r.title) ?? str(r.subject) ?? "", start_ms: start, end_ms: end, attendees, off: r.declined === true || status === "cancelled" || status === "declined" });
  }
  return out;
}

export interface Stretch {
  date: string;
  start_ms: number;
  end_ms: number;
  kind: string;
  label: string;
  title: string;
  titles: string[];
}

export function parseStretches(answer: unknown): Stretch[] {
  const out: Stretch[] = [];
  for (const raw of list(answer, "stretches")) {
    const r = obj(raw);
    if (!r || typeof r.start_ms !== "number" || typeof r.end_ms !== "number" || !Number.isFinite(r.start_ms)) continue;
    const titles = list(r.titles).filter((t): t is string => typeof t === "string");
    out.push({ date: str(r.date) ?? "", start_ms: r.start_ms, end_ms: r.end_ms, kind: str(r.kind) ?? "app", label: str(r.label) ?? "", title: str(r.title) ?? titles[0] ?? "", titles });
  }
  return out;
}

export interface FeedItem {
  id: string;
  kind: string;
  title: string;
  prompt: string | null;
  at_ms: number;
  task_id: string | null;
  task_title: string | null;
  meeting_id: string | null;
  app: string | null;
  primary: { id: string; label: string } | null;
  dismiss: { id: string; label: string } | null;
}

export function parseFeed(answer: unknown): FeedItem[] {
  const out: FeedItem[] = [];
  const seen = new Set<string>();
  for (const raw of list(answer, "items")) {
    const r = obj(raw);
    const id = idOf(r?.id);
    if (!r || !id || seen.has(id) || typeof r.title !== "string") continue;
    seen.add(id);
    if (r.state !== undefined && r.state !== "open") continue;
    const actions = list(r.actions).map(obj).filter((a): a is Record<string, unknown> => !!a && typeof a.id === "string" && typeof a.label === "string");
    const primary = actions.find((a) => a.primary === true);
    const dismiss = actions.find((a) => a.primary !== true && a.id !== "undo");
    out.push({
      id,
      kind: str(r.kind) ?? "",
      title: r.title,
      prompt: str(r.prompt),
      at_ms: timeOf(r.at_ms),
      task_id: idOf(r.task_id),
      task_title: str(r.task_title),
      meeting_id: idOf(r.meeting_id),
      app: str(obj(r.source)?.app) ?? str(obj(r.source)?.domain),
      primary: primary ? { id: primary.id as string, label: primary.label as string } : null,
      dismiss: dismiss ? { id: dismiss.id as string, label: dismiss.label as string } : null,
    });
  }
  return out;
}

export interface Signal {
  id: string;
  provider: string;
  kind: string;
  task_id: string | null;
  task_title: string | null;
  reason: string;
  title: string;
  detail: string;
  url: string | null;
  ref: string | null;
  at_ms: number;
}

export function parseSignals(answer: unknown): Signal[] {
  const out: Signal[] = [];
  for (const raw of list(answer, "signals")) {
    const r = obj(raw);
    const id = idOf(r?.id);
    if (!r || !id) continue;
    out.push({
      id,
      provider: str(r.provider) ?? "",
      kind: str(r.kind) ?? "",
      task_id: idOf(r.task_id),
      task_title: str(r.task_title),
      reason: str(r.reason) ?? "",
      title: str(r.title) ?? "",
      detail: str(r.detail) ?? "",
      url: str(r.url),
      ref: str(r.ref),
      at_ms: timeOf(r.created_at ?? r.at_ms),
    });
  }
  return out;
}

export interface Proposal {
  id: string;
  task_id: string;
  task_title: string;
  assignee: { id: string | null; name: string };
  reason: string;
  at_ms: number;
}

export function parseProposals(answer: unknown): Proposal[] {
  const out: Proposal[] = [];
  for (const raw of list(answer, "proposals")) {
    const r = obj(raw);
    const id = idOf(r?.id);
    const taskId = idOf(r?.task_id);
    if (!r || !id || !taskId) continue;
    const a = obj(r.assignee) ?? obj(r.candidate);
    out.push({
      id,
      task_id: taskId,
      task_title: str(r.task_title) ?? "",
      assignee: { id: idOf(a?.id ?? r.candidate_user_id), name: str(a?.name) ?? "a teammate" },
      reason: str(r.reason) ?? str(r.because) ?? "",
      at_ms: timeOf(r.created_at),
    });
  }
  return out;
}

export interface ScreenLine {
  text: string;
  at_ms: number;
  app: string | null;
}

export function parseScreenLines(answer: unknown): ScreenLine[] {
  const out: ScreenLine[] = [];
  for (const raw of list(answer, "items")) {
    const r = obj(raw);
    const text = str(r?.text) ?? str(r?.summary);
    if (!r || !text) continue;
    out.push({ text, at_ms: timeOf(r.at_ms ?? r.start_ms), app: str(r.app) });
  }
  return out;
}

// ---- families ----

export interface PulseInput {
  now: number;
  tasks: Task[];
  threads: MailThread[];
  sent: Map<string, number>;
  events: CalEvent[];
  stretches: Stretch[];
  narrative: ScreenLine[];
  screen: ScreenLine[];
  feed: FeedItem[];
  signals: Signal[];
  proposals: Proposal[];
  slackConnected: boolean;
  dismissed: Record<string, number>;
}

const clip = (s: string, n: number) => (s.length > n ? `${s.slice(0, n - 1).trimEnd()}…` : s);
const repliedAfter = (input: PulseInput, t: MailThread) => Math.max(t.replied_ms, input.sent.get(t.id) ?? 0);

function mailNudges(input: PulseInput): PulseItem[] {
  const { now, tasks } = input;
  const taskThreads = new Set(tasks.map((t) => t.source_thread_id).filter(Boolean));
  const openTitles = new WordIndex();
  for (const k of tasks) if (isOpen(k)) openTitles.add(wordIdsOf(k.title));
  const out: PulseItem[] = [];
  for (const t of input.threads) {
    if (t.closed || now - t.latest_ms > 7 * DAY) continue;
    const critical = t.category === "critical";
    const urgentAction = !!t.action && (t.action.priority === "high" || t.action.priority === "urgent" || (t.action.due_ms > 0 && t.action.due_ms - now <= 3 * DAY));
    if (!critical && !(t.category === "business" && urgentAction)) continue;
    if (repliedAfter(input, t) > t.latest_ms || taskThreads.has(t.id)) continue;
    const question = t.action?.title ?? t.smart_title ?? (t.title || `Reply to ${t.sender}`);
    const q = wordIdsOf(question);
    let alike = false;
    openTitles.overlaps(q, false, (_, both, size) => (alike = jaccardOf(both, q.length, size) >= 0.75));
    if (alike) continue;
    out.push({
      id: `mail:${t.id}`,
      kind: "nudge",
      source: "mail",
      task_id: null,
      task_title: null,
      question,
      because: t.summary ?? t.action?.detail ?? `${t.sender}: ${clip(t.subject, 90)}`,
      at_ms: t.latest_ms,
      accept: "Reply",
      dismiss: "Dismiss",
      critical,
      thread_id: t.id,
      due_ms: t.action?.due_ms || undefined,
    });
  }
  out.sort((a, b) => Number(!!b.critical) - Number(!!a.critical) || b.at_ms - a.at_ms);
  return out.slice(0, 6);
}

function replied(input: PulseInput): PulseItem[] {
  const byId = new Map(input.threads.map((t) => [t.id, t]));
  const out: PulseItem[] = [];
  for (const task of input.tasks) {
    if (!isOpen(task) || !task.source_thread_id) continue;
    const t = byId.get(task.source_thread_id);
    const at = Math.max(t ? repliedAfter(input, t) : 0, input.sent.get(task.source_thread_id) ?? 0);
    if (at <= task.created_at) continue;
    out.push(closeItem(`replied:${task.id}`, "mail", task, `Close “${clip(task.title, 70)}”?`, "You replied on the thread it came from", at));
  }
  return out;
}

function closeItem(id: string, source: PulseSource, task: Task, question: string, because: string, at: number, mark?: string | null): PulseItem {
  return { id, kind: "close", source, task_id: task.id, task_title: task.title, question, because, at_ms: at, accept: "Close it", dismiss: "Not yet", prior_status: task.status, mark };
}

const FOLLOWUP_TAIL =
  "Read the pull request with GitHub, then write a short Slack note for the team on what shipped and why it matters, in plain words, and post it with my Slack connection. If you are not sure which channel, ask me before posting.";

function followUps(input: PulseInput): PulseItem[] {
  if (!input.slackConnected) return [];
  return input.signals
    .filter((s) => s.provider === "github" && s.kind === "pr_merged")
    .map((s) => ({
      id: `followup:${s.id}`,
      kind: "nudge" as const,
      source: "followup" as const,
      task_id: null,
      task_title: null,
      question: `Tell the team about ${s.ref ?? "it"} in Slack?`,
      because: s.title,
      at_ms: s.at_ms,
      mark: "github.com",
      accept: "Post in Slack",
      dismiss: "Dismiss",
      ask: `${s.title}. ${s.detail}${s.url ? ` (${s.url})` : ""}. ${FOLLOWUP_TAIL}`,
      openUrl: s.url ?? undefined,
    }));
}

function localItems(input: PulseInput): PulseItem[] {
  const meetingTasks = new Set(input.tasks.filter((t) => t.source === "meeting").map((t) => t.title.trim().toLowerCase()));
  const out: PulseItem[] = [];
  for (const f of input.feed) {
    if (!f.primary) continue;
    if (f.kind === "decision" && meetingTasks.has(f.title.trim().toLowerCase())) continue;
    const question = f.kind === "completed" ? `Close “${f.title}”?` : f.kind === "resolved_check" ? `${f.prompt ?? "Was this resolved?"} ${f.title}` : f.title;
    out.push({
      id: `local:${f.id}`,
      kind: f.kind === "completed" ? "close" : "decide",
      source: "local",
      task_id: f.task_id,
      task_title: f.task_title,
      question,
      because: "",
      at_ms: f.at_ms,
      mark: f.app,
      accept: f.primary.label,
      dismiss: f.dismiss?.label ?? "Dismiss",
      action_id: f.primary.id,
      dismiss_action_id: f.dismiss?.id,
    });
  }
  return out;
}

function onScreenRefs(input: PulseInput): Set<string> {
  const out = new Set<string>();
  for (const s of input.stretches) for (const t of [s.title, ...s.titles]) for (const r of references(t)) out.add(r);
  for (const l of [...input.screen, ...input.narrative]) for (const r of references(l.text)) out.add(r);
  return out;
}

export function duplicatePairs(tasks: Task[], onScreen: Set<string>): { keep: Task; drop: Task; because: string }[] {
  const open = tasks.filter(isOpen).sort((a, b) => a.created_at - b.created_at);
  const used = new Set<string>();
  const out: { keep: Task; drop: Task; because: string }[] = [];
  // Each task is compared with the earlier ones, first to last, through the words they share.
  const earlier = new WordIndex();
  for (let i = 0; i < open.length; i++) {
    const c = open[i];
    const ids = wordIdsOf(c.title);
    if (isOwn(c) && !used.has(c.id)) {
      const seenRefs = references(c.title).filter((r) => onScreen.has(r));
      earlier.overlaps(ids, true, (j, both, size) => {
        const s = open[j];
        if (used.has(s.id)) return;
        const sim = jaccardOf(both, ids.length, size);
        if (sim < 0.4) return;
        let because: string | null = null;
        if (c.source_thread_id && c.source_thread_id === s.source_thread_id) because = "Both came from the same email thread.";
        else if (sim >= 0.75 && ids.length >= 3 && size >= 3) because = "They say the same thing.";
        else if (seenRefs.length && references(s.title).some((r) => seenRefs.includes(r))) because = "Both name the same thing you had on screen.";
        if (!because) return;
        used.add(c.id);
        used.add(s.id);
        out.push({ keep: s, drop: c, because });
        return true;
      });
    }
    earlier.add(ids);
  }
  return out;
}

function duplicates(input: PulseInput): PulseItem[] {
  return duplicatePairs(input.tasks, onScreenRefs(input)).map(({ keep, drop, because }) => ({
    id: `merge:${drop.id}:${keep.id}`,
    kind: "merge",
    source: "duplicate",
    task_id: drop.id,
    task_title: drop.title,
    other_id: keep.id,
    other_title: keep.title,
    question: `Merge “${drop.title}” into “${keep.title}”?`,
    because,
    at_ms: drop.created_at,
    accept: "Merge",
    dismiss: "Keep both",
    prior_status: drop.status,
  }));
}

const CALL_WORDS = ["call", "meet", "meeting", "sync", "demo", "catch-up", "catchup", "intro", "1:1", "interview", "standup", "review call", "walkthrough"];
const CALL_RE = /\b(call|meet|meeting|sync|demo|catch-up|intro|interview|standup|walkthrough)\b|\b1:1\b/i;
const SCHEDULING_RE = /\b(schedule|book|set up|arrange|plan)\b/i;

export function isCallTask(title: string): boolean {
  return CALL_RE.test(title);
}

function callWords(title: string): string[] {
  return significantWords(title).filter((w) => !CALL_WORDS.includes(w) && w !== "review");
}

const namesCache = new WeakMap<CalEvent, Set<string>>();

function attendeeWords(e: CalEvent): Set<string> {
  let hit = namesCache.get(e);
  if (!hit) {
    hit = new Set(e.attendees.flatMap((a) => a.toLowerCase().split(/[\s@.]+/)).filter((w) => w.length > 1));
    namesCache.set(e, hit);
  }
  return hit;
}

function eventScore(words: string[], e: CalEvent): { score: number; attendee: number; words: number } {
  const eventWords = wordSet(e.title);
  const names = attendeeWords(e);
  let attendee = 0;
  let titled = 0;
  for (const w of words) {
    if (names.has(w)) attendee++;
    if (eventWords.has(w)) titled++;
  }
  return { score: attendee * 2 + titled, attendee, words: titled };
}

// Formatting a date is costly next to everything else a pass does, so the formatters are made once.
const formatters = new Map<string, { time: Intl.DateTimeFormat; date: Intl.DateTimeFormat }>();

function fmt(locale?: string) {
  const k = locale ?? "";
  let f = formatters.get(k);
  if (!f) {
    f = { time: new Intl.DateTimeFormat(locale, { hour: "numeric", minute: "2-digit" }), date: new Intl.DateTimeFormat(locale, { weekday: "short", day: "numeric", month: "short" }) };
    formatters.set(k, f);
  }
  return f;
}

const dayNumber = (ms: number) => {
  const d = new Date(ms);
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / DAY);
};

export function whenPhrase(ms: number, now: number, locale?: string): string {
  const f = fmt(locale);
  const time = f.time.format(ms);
  const diff = dayNumber(ms) - dayNumber(now);
  if (diff === 0) return `today at ${time}`;
  if (diff === -1) return `yesterday at ${time}`;
  if (diff === 1) return `tomorrow at ${time}`;
  return `${f.date.format(ms)} at ${time}`;
}

function calendar(input: PulseInput): PulseItem[] {
  const out: PulseItem[] = [];
  for (const task of input.tasks) {
    if (!isOpen(task) || !isCallTask(task.title)) continue;
    const scheduling = SCHEDULING_RE.test(task.title);
    const words = callWords(task.title);
    let best: { e: CalEvent; score: number } | null = null;
    for (const e of input.events) {
      if (e.off || e.start_ms < task.created_at - 3_600_000) continue;
      if (!scheduling && e.end_ms > input.now) continue;
      if (input.now - e.end_ms > 7 * DAY) continue;
      const s = eventScore(words, e);
      if (s.attendee < 1 && s.words < 2) continue;
      if (!best || s.score > best.score || (s.score === best.score && e.start_ms > best.e.start_ms)) best = { e, score: s.score };
    }
    if (!best) continue;
    const e = best.e;
    const because = e.end_ms <= input.now ? `“${e.title}” happened ${whenPhrase(e.start_ms, input.now)}.` : `“${e.title}” is on your calendar ${whenPhrase(e.start_ms, input.now)}.`;
    out.push(closeItem(`cal:${task.id}:${e.id}`, "calendar", task, `Close “${task.title}”?`, because, e.start_ms));
  }
  return out;
}

const DONE_RE = /\b(done|sent|submitted|merged|shipped|completed|finished|signed|paid|approved|booked)\b/i;

// A task the screen matches: its significant words, at least two of them (or all of a shorter title),
// appear in the window titles of recent stretches.
function screen(input: PulseInput): PulseItem[] {
  const out: PulseItem[] = [];
  // Each word's stretches as a bit set: the stretches holding one or two of a task's words are a few
  // word-wide ors and ands, however many stretches share those words.
  const span = Math.ceil(input.stretches.length / 32);
  const bits = new Map<number, Uint32Array>();
  input.stretches.forEach((s, i) => {
    for (const w of wordIdsOf(s.titles.length ? [s.title, ...s.titles].join(" ") : s.title)) {
      let b = bits.get(w);
      if (!b) bits.set(w, (b = new Uint32Array(span)));
      b[i >>> 5] |= 1 << (i & 31);
    }
  });
  const once = new Uint32Array(span);
  const twice = new Uint32Array(span);
  for (const task of input.tasks) {
    if (!isOpen(task)) continue;
    const ids = wordIdsOf(task.title);
    if (!ids.length) continue;
    const words = significantWords(task.title);
    const need = Math.min(2, ids.length);
    once.fill(0);
    twice.fill(0);
    for (const w of ids) {
      const b = bits.get(w);
      if (!b) continue;
      for (let k = 0; k < span; k++) {
        twice[k] |= once[k] & b[k];
        once[k] |= b[k];
      }
    }
    const hit = need === 1 ? once : twice;
    let ms = 0;
    let app: string | null = null;
    let last = 0;
    for (let k = 0; k < span; k++) {
      for (let x = hit[k]; x !== 0; x &= x - 1) {
        const i = k * 32 + (31 - Math.clz32(x & -x));
        const s = input.stretches[i];
        if (s.start_ms < task.created_at) continue;
        ms += Math.max(60_000, s.end_ms - s.start_ms);
        // Stretches come in order, so the first that counts names the app.
        if (s.label && app === null) app = s.label;
        last = Math.max(last, s.end_ms);
      }
    }
    if (ms >= 10 * 60_000) {
      const d = Math.round(ms / 60_000);
      const dur = d >= 60 ? `${Math.floor(d / 60)} h ${d % 60} min` : `${d} min`;
      out.push(closeItem(`screen:${task.id}`, "screen", task, `Close “${task.title}”?`, `You spent ${dur} on it${app ? ` in ${app}` : ""} (${whenPhrase(last, input.now)}).`, last, app));
      continue;
    }
    const line = input.narrative.find((l) => l.at_ms >= task.created_at && DONE_RE.test(l.text) && words.filter((w) => wordSet(l.text).has(w)).length >= need);
    if (line) out.push(closeItem(`narrative:${task.id}`, "narrative", task, `Close “${task.title}”?`, `It came up as done on your screen (${whenPhrase(line.at_ms, input.now)}).`, line.at_ms, line.app));
  }
  return out;
}

function signals(input: PulseInput): PulseItem[] {
  const byId = new Map(input.tasks.map((t) => [t.id, t]));
  const out: PulseItem[] = [];
  for (const s of input.signals) {
    if (s.provider === "github" && s.kind === "pr_merged" && !s.task_id) continue;
    const task = s.task_id ? byId.get(s.task_id) : undefined;
    if (task) {
      if (!isOpen(task)) continue;
      out.push(closeItem(`signal:${s.id}`, "signal", task, `Close “${task.title}”?`, s.reason, s.at_ms, s.provider || null));
    } else {
      out.push({ id: `signal:${s.id}`, kind: "decide", source: "signal", task_id: s.task_id, task_title: s.task_title, question: s.title || s.reason, because: s.reason, at_ms: s.at_ms, mark: s.provider || null, accept: s.task_id ? "Add to task" : "Make a task", dismiss: "Dismiss", openUrl: s.url ?? undefined });
    }
  }
  return out;
}

function proposals(input: PulseInput): PulseItem[] {
  const byId = new Map(input.tasks.map((t) => [t.id, t]));
  return input.proposals.map((p) => {
    const title = byId.get(p.task_id)?.title ?? p.task_title;
    return {
      id: `proposal:${p.id}`,
      kind: "reassign" as const,
      source: "server" as const,
      task_id: p.task_id,
      task_title: title,
      question: `Give “${title}” to ${p.assignee.name}?`,
      because: p.reason,
      at_ms: p.at_ms,
      accept: `Give to ${p.assignee.name}`,
      dismiss: "Not them",
      proposal_id: p.id,
      assignee: p.assignee,
    };
  });
}

const DEADLINE = "(?:\\s+(?:by|before|until|no later than|due(?:\\s+on)?)\\s+(?:eod|cob|end of (?:the )?(?:day|week|month)|tomorrow|tonight|today|next week|(?:mon|tues|wednes|thurs|fri|satur|sun)day|\\d{1,2}(?:[/.-]\\d{1,2})+|\\d{1,2} \\w+|\\w+ \\d{1,2}))?";
const VERBS = "send|share|confirm|review|sign|approve|reply|update|check|book|schedule|pay|submit|finali[sz]e|forward|upload|fix|prepare|draft|call|follow up";
export const LOOP_RE = new RegExp(
  `\\b(?:(?:can|could|would|will|did|have)\\s+you\\s+(?:please\\s+)?(?:${VERBS})\\b[^.?!]*|please\\s+(?:${VERBS})\\b[^.?!]*|(?:${VERBS})\\s+(?:me|us|your|the|a)\\b[^.?!]*)${DEADLINE}`,
  "i",
);

// A request seen on screen that a mail nudge already covers is not asked about twice.
function openLoops(input: PulseInput, nudgedSubjects: string[]): PulseItem[] {
  const out: PulseItem[] = [];
  const seen = new Set<string>();
  for (const l of input.screen) {
    if (input.now - l.at_ms > 3 * DAY) continue;
    const m = l.text.match(LOOP_RE);
    if (!m) continue;
    const ask = m[0].trim();
    const key = ask.toLowerCase();
    if (seen.has(key) || nudgedSubjects.some((s) => similarity(s, ask) >= 0.5)) continue;
    seen.add(key);
    const id = `loop:${fnvKey(key)}`;
    out.push({ id, kind: "nudge", source: "loop", task_id: null, task_title: null, question: ask.charAt(0).toUpperCase() + ask.slice(1), because: l.app ? `Seen on screen in ${l.app}.` : "Seen on screen.", at_ms: l.at_ms, mark: l.app, accept: "Add task", dismiss: "Dismiss" });
  }
  return out;
}

function fnvKey(s: string): string {
  return caseFingerprint({ kind: "close", task_ids: [], evidence: [s] });
}

const FAMILY_ORDER: PulseSource[] = ["mail", "followup", "local", "duplicate", "calendar", "screen", "narrative", "signal", "server", "loop"];

export function pulseItems(input: PulseInput): PulseItem[] {
  const mail = mailNudges(input);
  const families: PulseItem[][] = [
    mail,
    replied(input),
    followUps(input),
    localItems(input),
    duplicates(input),
    calendar(input),
    screen(input),
    signals(input),
    proposals(input),
    openLoops(input, mail.flatMap((m) => [m.question, m.because])),
  ];
  const usedTasks = new Set<string>();
  const out: PulseItem[] = [];
  for (const item of families.flat()) {
    if (input.dismissed[item.id] !== undefined) continue;
    if (item.task_id) {
      if (usedTasks.has(item.task_id)) continue;
      usedTasks.add(item.task_id);
    }
    if (item.other_id) usedTasks.add(item.other_id);
    out.push(item);
  }
  const rank = (i: PulseItem) => FAMILY_ORDER.indexOf(i.source);
  return out.sort((a, b) => rank(a) - rank(b) || Number(!!b.critical) - Number(!!a.critical) || b.at_ms - a.at_ms);
}

// ---- stored maps ----

const MONTH = 30 * DAY;

export function readTimeMap(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  const o = obj(v);
  if (!o) return out;
  for (const [k, t] of Object.entries(o)) if (typeof t === "number" && Number.isFinite(t)) out[k] = t;
  return out;
}

export function pruneDismissed(map: Record<string, number>, now: number): Record<string, number> {
  const kept = Object.entries(map)
    .filter(([, t]) => now - t <= MONTH)
    .sort((a, b) => b[1] - a[1])
    .slice(0, 300);
  return Object.fromEntries(kept);
}

export function pruneJudged(map: Record<string, number>, now: number): Record<string, number> {
  return Object.fromEntries(Object.entries(map).filter(([, t]) => now - t <= 14 * DAY));
}

// ---- the judging pass's uncertain cases ----

export function judgeCases(input: PulseInput, shown: PulseItem[], judged: Record<string, number>): (JudgeCase & { fingerprint: string })[] {
  const busy = new Set(shown.flatMap((i) => [i.task_id, i.other_id].filter((x): x is string => !!x)));
  const free = input.tasks.filter((t) => isOpen(t) && !busy.has(t.id));
  const cases: JudgeCase[] = [];
  const own = free.filter((t) => isOwn(t) && wordIdsOf(t.title).length >= 3);
  // Pairs in the order (earlier, later) of the list, found through the words they share.
  const earlier = new WordIndex();
  const pairs: { i: number; j: number; sim: number }[] = [];
  own.forEach((b, j) => {
    const ids = wordIdsOf(b.title);
    earlier.overlaps(ids, false, (i, both, size) => {
      const a = own[i];
      if (a.source_thread_id && a.source_thread_id === b.source_thread_id) return;
      const sim = jaccardOf(both, size, ids.length);
      if (sim >= 0.4 && sim < 0.75) pairs.push({ i, j, sim });
    });
    earlier.add(ids);
  });
  pairs.sort((x, y) => x.i - y.i || x.j - y.j);
  for (const { i, j, sim } of pairs) {
    const [a, b] = [own[i], own[j]];
    cases.push({ kind: "merge", task_ids: [a.id, b.id], evidence: [`t:${a.id}:${a.updated_text ?? ""}`, `t:${b.id}:${b.updated_text ?? ""}`], confidence: sim });
  }
  for (const t of free) {
    if (!isCallTask(t.title)) continue;
    const words = callWords(t.title);
    let latest: CalEvent | null = null;
    for (const e of input.events) {
      if (e.off || e.end_ms > input.now || input.now - e.end_ms > 7 * DAY) continue;
      const ew = wordSet(e.title);
      if (words.filter((w) => ew.has(w)).length !== 1) continue;
      if (!latest || e.end_ms > latest.end_ms) latest = e;
    }
    if (latest) cases.push({ kind: "close", task_ids: [t.id], evidence: [`e:${latest.id}`], confidence: 0.5 });
  }
  return cases
    .map((c) => ({ ...c, fingerprint: caseFingerprint(c) }))
    .filter((c) => judged[c.fingerprint] === undefined)
    .sort((a, b) => b.confidence - a.confidence)
    .slice(0, 5);
}

// ---- samples ----

// What Pulse shows in place of the backend's signals and proposals while `ui.pulse.fixtures` is on: one of
// each kind of card they make, so the cards can be seen without a team or connected apps. Deciding a
// sample changes nothing anywhere.
export const FIXTURES_KEY = "ui.pulse.fixtures";
const SAMPLE = "sample-";

export function sampleSignals(now: number): Signal[] {
  const base = { task_id: null, task_title: null, url: null, ref: null };
  return [
    { ...base, id: `${SAMPLE}pr`, provider: "github", kind: "pr_merged", title: "Faster CSV exports", detail: "Exports now stream rows instead of building the file in memory", url: "https://github.com/example/app/pull/42", ref: "#42", reason: "", at_ms: now - 40 * 60_000 },
    { ...base, id: `${SAMPLE}issue`, provider: "linear", kind: "issue_assigned", title: "Update the onboarding checklist", detail: "", reason: "Assigned to you in Linear this morning", at_ms: now - 3 * 3_600_000 },
  ];
}

export function sampleProposals(now: number): Proposal[] {
  return [{ id: `${SAMPLE}reassign`, task_id: `${SAMPLE}task`, task_title: "Prepare the quarterly numbers", assignee: { id: null, name: "Sam" }, reason: "Sam owns the finance sheets and has closed the last three of these", at_ms: now - 2 * 3_600_000 }];
}

export const isSample = (i: Pick<PulseItem, "id">): boolean => i.id.slice(i.id.indexOf(":") + 1).startsWith(SAMPLE);
