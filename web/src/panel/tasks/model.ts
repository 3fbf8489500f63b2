// The task service's records as the page keeps them, read defensively: the backend's lists are checked
// item by item and anything unusable is skipped rather than breaking the whole list.

export type TaskStatus = "open" | "in_progress" | "waiting" | "done" | "cancelled";
export type TaskPriority = "urgent" | "high" | "medium" | "low";

export interface Task {
  id: string;
  title: string;
  description: string | null;
  status: TaskStatus;
  priority: TaskPriority;
  due_date: string | null;
  project_id: string | null;
  assignee_user_id: string | null;
  assignee: string | null;
  role: string | null;
  source: string | null;
  source_thread_id: string | null;
  source_action: string | null;
  visibility: string | null;
  created_at: number;
  updated_at: number;
  // `updated_at` as the record gave it: what a judged case names the version of a task by.
  updated_text?: string;
  counterparty: string | null;
  link: string | null;
  steps?: Subtask[];
  flagged?: boolean;
}

export interface Subtask {
  title: string;
  done: boolean;
}

// Subtasks live in the task's `steps`; a step without a title is left out.
export function parseSteps(v: unknown): Subtask[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((s) => {
    if (typeof s === "string") return s.trim() ? [{ title: s.trim(), done: false }] : [];
    const o = s && typeof s === "object" ? (s as Record<string, unknown>) : null;
    const title = o && (typeof o.title === "string" ? o.title : typeof o.text === "string" ? o.text : "");
    return title && title.trim() ? [{ title: title.trim(), done: o!.done === true || o!.completed === true }] : [];
  });
}

export const STATUS_LABEL: Record<TaskStatus, string> = { open: "Open", in_progress: "Open", waiting: "Waiting", done: "Done", cancelled: "Cancelled" };
export const PRIORITY_LABEL: Record<TaskPriority, string> = { urgent: "Urgent", high: "High", medium: "Medium", low: "Low" };
const STATUSES = new Set<string>(Object.keys(STATUS_LABEL));
const PRIORITIES = new Set<string>(Object.keys(PRIORITY_LABEL));

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const idOf = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : null);

export function timeOf(v: unknown): number {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string") {
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : 0;
  }
  return 0;
}

export function parseTask(raw: unknown): Task | null {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const id = idOf(r.id);
  if (!id || typeof r.title !== "string") return null;
  const status = typeof r.status === "string" && STATUSES.has(r.status) ? (r.status as TaskStatus) : "open";
  const priority = typeof r.priority === "string" && PRIORITIES.has(r.priority) ? (r.priority as TaskPriority) : "medium";
  const assignee = r.assignee && typeof r.assignee === "object" ? text((r.assignee as Record<string, unknown>).name) : text(r.assignee);
  return {
    id,
    title: r.title,
    description: text(r.description),
    status,
    priority,
    due_date: text(r.due_date),
    project_id: idOf(r.project_id),
    assignee_user_id: idOf(r.assignee_user_id),
    assignee,
    role: text(r.role),
    source: text(r.source),
    source_thread_id: idOf(r.source_thread_id),
    source_action: text(r.source_action),
    visibility: text(r.visibility),
    created_at: timeOf(r.created_at),
    updated_at: timeOf(r.updated_at),
    updated_text: typeof r.updated_at === "string" ? r.updated_at : typeof r.updated_at === "number" ? String(r.updated_at) : "",
    counterparty: text(r.counterparty),
    link: text(r.link),
    steps: parseSteps(r.steps),
    flagged: r.flagged === true,
  };
}

export function parseTasks(list: unknown): Task[] {
  if (!Array.isArray(list)) return [];
  const seen = new Set<string>();
  const out: Task[] = [];
  for (const raw of list) {
    const t = parseTask(raw);
    if (!t || seen.has(t.id)) continue;
    seen.add(t.id);
    out.push(t);
  }
  return out;
}

export interface TaskPage {
  tasks: Task[];
  // Null ends paging: an answer without a cursor has nothing further to give.
  next: string | null;
}

export function parseTaskPage(answer: unknown): TaskPage {
  if (!answer || typeof answer !== "object") return { tasks: [], next: null };
  const a = answer as Record<string, unknown>;
  const tasks = parseTasks(a.tasks);
  const cursor = idOf(a.next_cursor);
  return { tasks, next: a.has_more === false ? null : cursor };
}

export const isOpen = (t: Task) => t.status === "open" || t.status === "in_progress" || t.status === "waiting";
export const isOwn = (t: Task) => t.role === "owner" || t.role === null;

export function localDay(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

function dayStart(ymd: string): number {
  const [y, m, d] = ymd.slice(0, 10).split("-").map(Number);
  return new Date(y, m - 1, d).getTime();
}

const MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"];
const WEEKDAYS = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"];
const MONTH_RE = "(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)";
const LEAD = "(?:(?:by|due|on)\\s+)?";
const DATE_PATTERNS: { re: RegExp; due: (m: RegExpMatchArray, now: Date) => Date | null }[] = [
  { re: new RegExp(`\\b${LEAD}(today|tonight)\\b`, "i"), due: (_m, now) => now },
  { re: new RegExp(`\\b${LEAD}(tomorrow|tmrw)\\b`, "i"), due: (_m, now) => addDays(now, 1) },
  {
    re: new RegExp(`\\b${LEAD}next\\s+(sun|mon|tue|wed|thu|fri|sat)[a-z]*\\b`, "i"),
    due: (m, now) => {
      const want = WEEKDAYS.findIndex((w) => w.startsWith(m[1].toLowerCase()));
      const ahead = ((want - now.getDay() + 7) % 7) || 7;
      return addDays(now, ahead);
    },
  },
  { re: new RegExp(`\\b${LEAD}(\\d{1,2})(?:st|nd|rd|th)?\\s+${MONTH_RE}\\b`, "i"), due: (m, now) => dayMonth(Number(m[1]), m[2], now) },
  { re: new RegExp(`\\b${LEAD}${MONTH_RE}\\s+(\\d{1,2})(?:st|nd|rd|th)?\\b`, "i"), due: (m, now) => dayMonth(Number(m[2]), m[1], now) },
];

function addDays(d: Date, n: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
}

// A day and month without a year mean the next such day: "3 Jan" typed in December is next January.
function dayMonth(day: number, month: string, now: Date): Date | null {
  const mi = MONTHS.indexOf(month.slice(0, 3).toLowerCase());
  if (mi < 0 || day < 1 || day > 31) return null;
  let d = new Date(now.getFullYear(), mi, day);
  if (d.getMonth() !== mi) return null;
  if (d.getTime() < new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime()) d = new Date(now.getFullYear() + 1, mi, day);
  return d;
}

export function dueFromTitle(title: string, now: number): { title: string; due: string | null } {
  for (const p of DATE_PATTERNS) {
    const m = title.match(p.re);
    if (!m) continue;
    const d = p.due(m, new Date(now));
    if (!d) continue;
    const rest = (title.slice(0, m.index) + title.slice((m.index ?? 0) + m[0].length)).replace(/\s{2,}/g, " ").trim();
    return { title: rest || title.trim(), due: localDay(d.getTime()) };
  }
  return { title: title.trim(), due: null };
}

export type OwnGroup = "Overdue" | "Today" | "This week" | "Later" | "Others' follow-ups";
export type StatusGroup = "To do" | "In progress" | "Waiting" | "Done today";

export function ownGroup(t: Task, now: number): OwnGroup {
  if (!isOwn(t)) return "Others' follow-ups";
  if (!t.due_date) return "Later";
  const due = dayStart(t.due_date);
  const today = dayStart(localDay(now));
  if (due < today) return "Overdue";
  if (due === today) return "Today";
  const n = new Date(today);
  const sunday = addDays(n, (7 - n.getDay()) % 7).getTime();
  return due <= sunday ? "This week" : "Later";
}

export function statusGroup(t: Task, now: number): StatusGroup | null {
  if (t.status === "open") return "To do";
  if (t.status === "in_progress") return "In progress";
  if (t.status === "waiting") return "Waiting";
  if (t.status === "done" && localDay(t.updated_at) === localDay(now)) return "Done today";
  return null;
}

export function dueLabel(due: string | null, now: number, locale?: string): string | null {
  if (!due) return null;
  const d = dayStart(due);
  const today = dayStart(localDay(now));
  const date = new Date(d).toLocaleDateString(locale, { day: "numeric", month: "short" });
  if (d === today) return "Due today";
  if (d === addDays(new Date(today), 1).getTime()) return "Due tomorrow";
  return d < today ? `Was due ${date}` : `Due ${date}`;
}

export const OFFLINE_EDIT = "Edits need a connection. Nothing was changed.";

// The body of a PATCH: empty texts clear the field on the backend rather than storing "".
export function patchBody(change: Partial<Task>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(change)) out[k] = v === "" ? null : v;
  return out;
}

export function createBody(input: { title: string; due_date?: string | null; description?: string | null; assignee_user_id?: string | null; project_id?: string | null; thread?: { id: string; action: string | null } }): Record<string, unknown> {
  const body: Record<string, unknown> = { title: input.title, status: "open", priority: "medium", type: "task", scope: "personal", source: input.thread ? "email" : "manual", steps: [] };
  if (input.thread) {
    body.source_thread_id = input.thread.id;
    body.source_action = input.thread.action;
  }
  for (const k of ["due_date", "description", "assignee_user_id", "project_id"] as const) if (input[k]) body[k] = input[k];
  return body;
}

export function tmpTask(title: string, now: number, due: string | null = null): Task {
  return {
    id: `tmp-${now}`,
    title,
    description: null,
    status: "open",
    priority: "medium",
    due_date: due,
    project_id: null,
    assignee_user_id: null,
    assignee: null,
    role: "owner",
    source: "manual",
    source_thread_id: null,
    source_action: null,
    visibility: null,
    created_at: now,
    updated_at: now,
    counterparty: null,
    link: null,
  };
}
