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
  // Each time is read once, not at every comparison of the sort.
  return [...seen.values()]
    .filter((t) => (cat.id === "archived" ? true : !t.is_done && !t.is_archived && !removed.has(t.thread_id)))
    .filter(cat.filter)
    .map((t) => ({ t: unread.has(t.thread_id) ? { ...t, is_unread: unread.get(t.thread_id) } : t, at: threadTime(t) }))
    .sort((a, b) => b.at - a.at || (a.t.thread_id < b.t.thread_id ? -1 : a.t.thread_id > b.t.thread_id ? 1 : 0))
    .map((x) => x.t);
}

// Recipient lists come as lists, as JSON text of a list, or as plain text separated by commas or semicolons.
function recipientItems(v: unknown): unknown[] {
  let list = v;
  if (typeof v === "string") {
    try {
      list = JSON.parse(v);
    } catch {
      list = v.split(/[,;]/u);
    }
  }
  return Array.isArray(list) ? list : [];
}

export function addressList(v: unknown): string[] {
  const list = recipientItems(v);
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

// Recipients

export interface Contact {
  email: string;
  name: string;
}

function contactOf(x: unknown): Contact | null {
  if (typeof x === "string") {
    const m = /^\s*"?([^"<]*?)"?\s*<([^>]+)>\s*$/u.exec(x);
    const email = (m ? m[2] : x).trim();
    return EMAIL.test(email) ? { email, name: m ? m[1].trim() : "" } : null;
  }
  const o = x && typeof x === "object" ? (x as Record<string, unknown>) : null;
  const email = typeof o?.email === "string" ? o.email.trim() : typeof o?.address === "string" ? o.address.trim() : "";
  if (!EMAIL.test(email)) return null;
  return { email, name: typeof o!.name === "string" ? o!.name.trim() : typeof o!.display_name === "string" ? o!.display_name.trim() : "" };
}

// The backend's autocomplete answer: a list, or an object holding one, of addresses or {email, name}.
export function parseContacts(answer: unknown): Contact[] {
  const o = answer && typeof answer === "object" && !Array.isArray(answer) ? (answer as Record<string, unknown>) : null;
  const list = Array.isArray(answer) ? answer : (["contacts", "results", "items"].map((k) => o?.[k]).find(Array.isArray) as unknown[] | undefined) ?? [];
  return list.map(contactOf).filter((c): c is Contact => !!c);
}

// The people of the loaded threads, as contacts; the first name seen for an address stays.
export function threadContacts(threads: Thread[]): Contact[] {
  const seen = new Map<string, Contact>();
  const add = (c: Contact | null) => c && !seen.has(c.email.toLowerCase()) && seen.set(c.email.toLowerCase(), c);
  for (const t of threads) {
    add(contactOf({ email: t.sender_email, name: t.sender_name }));
    for (const a of [...addressList(t.recipients), ...addressList(t.cc)]) add(contactOf(a));
  }
  return [...seen.values()];
}

// Suggestions for what is typed: names or addresses that start a word with it, the typed-in and the
// already chosen ones left out, known ones before the backend's, at most `n`.
export function suggestContacts(q: string, known: Contact[], remote: Contact[], taken: string[], n = 6): Contact[] {
  const needle = q.trim().toLowerCase();
  if (!needle) return [];
  const skip = new Set(taken.map((t) => t.toLowerCase()));
  const out: Contact[] = [];
  for (const c of [...known, ...remote]) {
    const key = c.email.toLowerCase();
    if (skip.has(key)) continue;
    const words = `${c.name} ${c.email}`.toLowerCase().split(/[\s@._-]+/u);
    if (!key.startsWith(needle) && !words.some((w) => w.startsWith(needle))) continue;
    skip.add(key);
    out.push(c);
    if (out.length >= n) break;
  }
  return out;
}

// The reader

export function toLine(to: string[]): string {
  if (!to.length) return "";
  return `To ${to.slice(0, 2).join(", ")}${to.length > 2 ? ` +${to.length - 2}` : ""}`;
}

export interface BodyParts {
  main: string;
  signature: string;
  quoted: string;
}

const QUOTE_START = [/^On .{4,}wrote:\s*$/u, /^-{2,}\s*(Original|Forwarded) Message\s*-{2,}\s*$/iu, /^_{10,}\s*$/u];

// A plain-text body split into what the sender wrote, their signature and the text they quoted. Quoted text
// starts at an attribution line, an "Original Message" rule, or at the first ">" line after which only ">"
// lines follow; a signature starts at the conventional "-- " line or a trailing "Sent from my …".
export function splitTextBody(text: string): BodyParts {
  const lines = text.replace(/\r\n?/gu, "\n").split("\n");
  let q = lines.findIndex((l) => QUOTE_START.some((r) => r.test(l.trim())));
  if (q < 0) {
    for (let i = lines.length - 1; i >= 0; i--) {
      const l = lines[i].trim();
      if (!l) continue;
      if (l.startsWith(">")) q = i;
      else break;
    }
  }
  const mainLines = q < 0 ? lines : lines.slice(0, q);
  const quoted = q < 0 ? "" : lines.slice(q).join("\n").trim();
  let s = mainLines.findIndex((l) => l === "-- " || l === "--");
  if (s < 0) {
    const last = mainLines.map((l) => l.trim()).findLastIndex((l) => !!l);
    if (last > 0 && /^Sent from my /u.test(mainLines[last].trim())) s = last;
  }
  const main = (s < 0 ? mainLines : mainLines.slice(0, s)).join("\n").trim();
  const signature = s < 0 ? "" : mainLines.slice(s).join("\n").replace(/^--\s?\n/u, "").trim();
  if (!main && (signature || quoted)) return { main: text.trim(), signature: "", quoted: "" };
  return { main, signature, quoted };
}

// The backend's suggested short replies for a thread, as texts: at most three, each once, none empty or long.
export function suggestedReplies(answer: unknown): string[] {
  if (!answer || typeof answer !== "object") return [];
  const a = answer as Record<string, unknown>;
  const list = [a.suggested_replies, a.quick_replies, a.smart_replies].find(Array.isArray) as unknown[] | undefined;
  const out: string[] = [];
  for (const x of list ?? []) {
    const t = typeof x === "string" ? x : x && typeof x === "object" ? (x as Record<string, unknown>).text : undefined;
    if (typeof t !== "string") continue;
    const s = t.replace(/\s+/gu, " ").trim();
    if (s && s.length <= 300 && !out.some((o) => o.toLowerCase() === s.toLowerCase())) out.push(s);
    if (out.length === 3) break;
  }
  return out;
}

export interface Person {
  name: string;
  email: string;
}

function people(v: unknown): Person[] {
  const out: Person[] = [];
  for (const x of recipientItems(v)) {
    if (typeof x === "string") {
      const m = /^\s*"?([^"<]*?)"?\s*<([^>]+)>\s*$/u.exec(x);
      const email = (m ? m[2] : x).trim();
      if (email) out.push({ name: (m?.[1] ?? "").trim(), email });
    } else if (x && typeof x === "object") {
      const o = x as Record<string, unknown>;
      if (typeof o.email === "string" && o.email.trim()) out.push({ name: typeof o.name === "string" ? o.name.trim() : "", email: o.email.trim() });
    }
  }
  return out;
}

// Everyone who wrote or received a message of the thread, once each by address, senders first.
export function threadPeople(messages: Record<string, unknown>[]): Person[] {
  const seen = new Map<string, Person>();
  const add = (p: Person) => {
    const k = p.email.toLowerCase();
    const had = seen.get(k);
    if (!had) seen.set(k, p);
    else if (!had.name && p.name) had.name = p.name;
  };
  for (const m of messages) if (typeof m.sender_email === "string" && m.sender_email) add({ name: typeof m.sender_name === "string" ? m.sender_name : "", email: m.sender_email });
  for (const m of messages) for (const p of [...people(m.to ?? m.recipients), ...people(m.cc)]) add(p);
  return [...seen.values()];
}

export function recipientsOf(m: Record<string, unknown>): string[] {
  return people(m.to ?? m.recipients).map((p) => p.name || p.email);
}

export function attachmentNames(m: Record<string, unknown>): string[] {
  if (!Array.isArray(m.attachments)) return [];
  return m.attachments
    .map((a) => (typeof a === "string" ? a : a && typeof a === "object" ? (a as Record<string, unknown>).filename ?? (a as Record<string, unknown>).name : undefined))
    .filter((n): n is string => typeof n === "string" && !!n.trim());
}
