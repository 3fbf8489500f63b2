// Pure rules of the Mail view: classification of threads, categories, subject cleaning, date groups,
// device drafts and the assistant's reply stream.

export interface Thread {
  thread_id: string;
  subject?: string | null;
  smart_title?: string | null;
  summary?: string | null;
  sender_name?: string | null;
  sender_email?: string | null;
  recipients?: unknown;
  cc?: unknown;
  latest_message_date?: string | null;
  email_date?: string | null;
  is_unread?: boolean | null;
  is_done?: boolean | null;
  is_archived?: boolean | null;
  relevance_class?: string | null;
  business_function?: string | null;
  priority?: string | null;
  urgency_label?: string | null;
  contact_rank?: number | null;
  follow_up_by_user?: unknown;
  follow_up_for_user?: unknown;
  deadlines?: unknown;
  email_type?: string | null;
  attachments?: unknown;
  source?: string | null;
  category?: string | null;
}

export type Relevance = "business_critical" | "operational" | "relationship_memory" | "informational" | "spam_or_noise" | "personal_or_unrelated";
export type Tier = "critical" | "business" | "admin" | "noise";

const RELEVANCES = new Set<Relevance>(["business_critical", "operational", "relationship_memory", "informational", "spam_or_noise", "personal_or_unrelated"]);
const KEY_FUNCTIONS = ["purchases", "sales", "logistics", "finance", "regulatory", "production", "operations"];

const up = (v: unknown) => (typeof v === "string" ? v.trim().toUpperCase() : "");
const low = (v: unknown) => (typeof v === "string" ? v.trim().toLowerCase() : "");

function present(v: unknown): boolean {
  if (Array.isArray(v)) return v.length > 0;
  if (typeof v === "string") {
    const t = v.trim();
    if (!t || t === "[]" || t === "null") return false;
    return true;
  }
  return !!v && (typeof v !== "object" || Object.keys(v as object).length > 0);
}

export function relevance(t: Thread): Relevance {
  const given = low(t.relevance_class) as Relevance;
  if (RELEVANCES.has(given)) return given;
  const urgency = up(t.urgency_label);
  const priority = up(t.priority);
  const fn = low(t.business_function);
  if (urgency === "CRITICAL" && KEY_FUNCTIONS.includes(fn)) return "business_critical";
  if (urgency === "CRITICAL") return "operational";
  if (priority === "HIGH" && KEY_FUNCTIONS.includes(fn) && fn !== "operations") return "business_critical";
  if (priority === "HIGH" || urgency === "FOLLOW_UP") return "operational";
  if ((t.contact_rank ?? 0) > 50) return "relationship_memory";
  if (fn.includes("newsletter")) return "spam_or_noise";
  return "informational";
}

export function tier(t: Thread): Tier {
  if (low(t.source).includes("archive")) return "admin";
  switch (relevance(t)) {
    case "business_critical":
      return "critical";
    case "operational":
    case "relationship_memory":
      return "business";
    case "spam_or_noise":
    case "personal_or_unrelated":
      return "noise";
    default:
      return "admin";
  }
}

export function followUp(t: Thread): "recommended" | "due_soon" | "none" {
  if (present(t.follow_up_by_user) || present(t.follow_up_for_user)) return "recommended";
  if (present(t.deadlines)) return "due_soon";
  return "none";
}

const INVITE = /^(invitation|invite|updated invitation|accepted|declined|tentative|new event|event)\b/iu;

export function isMeetingMail(t: Thread): boolean {
  if (/meeting|invite|calendar|event|appointment/iu.test(t.email_type ?? "")) return true;
  if (INVITE.test(cleanSubject(t.subject ?? ""))) return true;
  if (/meeting|sync|standup|call|conference|webinar/iu.test(t.business_function ?? "")) return true;
  const atts = Array.isArray(t.attachments) ? t.attachments : [];
  return atts.some((a) => {
    const o = (a ?? {}) as Record<string, unknown>;
    return /\.ics$/iu.test(String(o.filename ?? o.name ?? "")) || /text\/calendar/iu.test(String(o.mime_type ?? o.mimeType ?? o.content_type ?? ""));
  });
}

export type CategoryId = "all" | "critical" | "action" | "waiting" | "meetings" | "updates" | "sent" | "archived";

export interface Category {
  id: CategoryId;
  label: string;
  source: "primary" | "updates" | "sent" | "archived";
  empty: string;
  filter: (t: Thread) => boolean;
}

export const CATEGORIES: Category[] = [
  { id: "all", label: "All", source: "primary", empty: "Nothing waiting on you", filter: (t) => tier(t) !== "noise" },
  { id: "critical", label: "Business critical", source: "primary", empty: "Nothing business critical", filter: (t) => tier(t) === "critical" },
  { id: "action", label: "Action required", source: "primary", empty: "Nothing needs action", filter: (t) => tier(t) !== "noise" && followUp(t) === "due_soon" },
  { id: "waiting", label: "Waiting on", source: "primary", empty: "Not waiting on anyone", filter: (t) => followUp(t) === "recommended" },
  { id: "meetings", label: "Meetings", source: "primary", empty: "No meeting mail", filter: isMeetingMail },
  { id: "updates", label: "Updates", source: "updates", empty: "No updates", filter: () => true },
  { id: "sent", label: "Sent", source: "sent", empty: "Nothing sent", filter: () => true },
  { id: "archived", label: "Archived", source: "archived", empty: "Nothing archived", filter: () => true },
];

const PREFIX = /^\s*(?:(?:re|fw|fwd|aw|wg)\s*(?:\[\d+\])?\s*:|[\s\-–—_*~|>»:·•]+)/iu;

export function cleanSubject(subject: string): string {
  let s = subject;
  for (let i = 0; i < 8; i++) {
    const next = s.replace(PREFIX, "");
    if (next === s) break;
    s = next;
  }
  return s.trim();
}

export function threadTime(t: Thread): number {
  const v = t.latest_message_date ?? t.email_date ?? "";
  const ms = Date.parse(v);
  return Number.isFinite(ms) ? ms : 0;
}

export function dateGroup(ms: number, now: number): "Today" | "Yesterday" | "Earlier this week" | "Older" {
  const start = new Date(now);
  start.setHours(0, 0, 0, 0);
  const today = start.getTime();
  if (ms >= today) return "Today";
  if (ms >= today - 86_400_000) return "Yesterday";
  if (ms >= now - 7 * 86_400_000) return "Earlier this week";
  return "Older";
}

// The list as shown: deduplicated, newest first (ties by id), done, archived and locally removed threads
// hidden except in Archived, local read changes over the server's.
export function visibleThreads(list: Thread[], cat: Category, removed: Set<string>, unread: Map<string, boolean>): Thread[] {
  const seen = new Map<string, Thread>();
  for (const t of list) if (t?.thread_id && !seen.has(t.thread_id)) seen.set(t.thread_id, t);
  return [...seen.values()]
    .filter((t) => (cat.id === "archived" ? true : !t.is_done && !t.is_archived && !removed.has(t.thread_id)))
    .filter(cat.filter)
    .map((t) => (unread.has(t.thread_id) ? { ...t, is_unread: unread.get(t.thread_id) } : t))
    .sort((a, b) => threadTime(b) - threadTime(a) || (a.thread_id < b.thread_id ? -1 : a.thread_id > b.thread_id ? 1 : 0));
}

export function addressList(v: unknown): string[] {
  let list = v;
  if (typeof v === "string") {
    try {
      list = JSON.parse(v);
    } catch {
      list = v.split(/[,;]/u);
    }
  }
  if (!Array.isArray(list)) return [];
  return list.map((x) => (typeof x === "string" ? x : String(((x ?? {}) as Record<string, unknown>).email ?? ""))).map((x) => x.trim()).filter(Boolean);
}

// Device drafts

export interface MailDraft {
  to: string[];
  cc: string[];
  subject: string;
  body: string;
}

export function clampDraft(d: Partial<MailDraft>): MailDraft {
  return {
    to: (d.to ?? []).slice(0, 20),
    cc: (d.cc ?? []).slice(0, 20),
    subject: Array.from(d.subject ?? "").slice(0, 300).join(""),
    body: Array.from(d.body ?? "").slice(0, 12_000).join(""),
  };
}

export const EMAIL = /^[^\s@<>(),;:"]+@[^\s@<>(),;:"]+\.[^\s@<>(),;:"]+$/u;

export const ATTACHMENTS_TOGETHER_LIMIT = 50 * 1024 * 1024;

// The assistant's reply

export function rewriteInstruction(request: string, draft: string): string {
  if (!draft.trim()) return request;
  return [
    `Rewrite my draft reply below. ${request.trim() || "Make it clearer and tighter without changing what it says."}`,
    "Keep every name, number, date and commitment in my draft, and add nothing the thread does not support.",
    "",
    "My draft:",
    '"""',
    draft,
    '"""',
  ].join("\n");
}

export function nudgeInstruction(question: string): string {
  return `Reply to this thread so that this is done: ${question}. Keep it short and specific.`;
}

// Reads the "data: {JSON}" lines of the draft-reply answer.
export function readReplyStream(answer: unknown): string {
  if (answer && typeof answer === "object") {
    const o = answer as Record<string, unknown>;
    throw new Error(typeof o.detail === "string" && o.detail ? o.detail : "Vory sent back something unexpected");
  }
  const text = typeof answer === "string" ? answer : "";
  let out = "";
  let error: string | null = null;
  for (const line of text.split(/\r?\n/u)) {
    const m = /^data:\s*(.*)$/u.exec(line.trim());
    if (!m || !m[1] || m[1] === "[DONE]") continue;
    let ev: Record<string, unknown>;
    try {
      ev = JSON.parse(m[1]);
    } catch {
      continue;
    }
    const type = String(ev.type ?? ev.event ?? "");
    if (type === "error") error ??= typeof ev.message === "string" ? ev.message : typeof ev.error === "string" ? ev.error : "";
    else if (typeof ev.text === "string") out += ev.text;
    else if (typeof ev.content === "string") out += ev.content;
    else if (typeof ev.delta === "string") out += ev.delta;
  }
  if (!out.trim() && error !== null) {
    const msg = error.replace(/[\s.,;]*please try again[.!]*\s*$/iu, "").trim();
    throw new Error(msg || "Vory couldn’t write that");
  }
  if (!out.trim()) throw new Error("Vory wrote nothing back");
  return out;
}

export function taskIdOf(answer: unknown): string | null {
  const o = (answer ?? {}) as Record<string, unknown>;
  for (const v of [o.id, ((o.task ?? {}) as Record<string, unknown>).id, ((o.data ?? {}) as Record<string, unknown>).id, o.task_id]) {
    if (typeof v === "string" && v) return v;
    if (typeof v === "number") return String(v);
  }
  return null;
}

export function failureOf(answer: unknown, operation: string): string | null {
  const o = (answer ?? {}) as Record<string, unknown>;
  if (o.success !== false) return null;
  return String(o.detail ?? o.message ?? `${operation} failed`);
}
