// The Tasks view's own rules: what it keeps between runs (project filter, collapsed groups, what the user
// has seen), and the backend's side lists (projects, team members, a task's sources and activity), each read
// defensively so one bad item or a stored value of any shape falls back instead of breaking the view.
import { localDay, timeOf, type Task } from "./model";

const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const idOf = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : null);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

// A list answer may be a bare array or an object holding it under one of a few names.
function listOf(v: unknown, ...names: string[]): unknown[] {
  if (Array.isArray(v)) return v;
  const o = obj(v);
  for (const n of names) if (o && Array.isArray(o[n])) return o[n] as unknown[];
  return [];
}

// ---- stored view state ----

export type ProjectFilter = "all" | "none" | { id: string };
export const SEEN_MAX = 500;

// Stored as "all", "none" or the project's id; anything else shows every project.
export function projectFilterFrom(v: unknown): ProjectFilter {
  if (v === "all" || v === "none") return v;
  const id = idOf(v);
  return id ? { id } : "all";
}

export const projectFilterValue = (f: ProjectFilter): string => (typeof f === "string" ? f : f.id);

export function collapsedFrom(v: unknown, groups: readonly string[]): string[] {
  if (!Array.isArray(v)) return [];
  return [...new Set(v.filter((g): g is string => typeof g === "string" && groups.includes(g)))];
}

export type Seen = Record<string, number>;

export function seenFrom(v: unknown): Seen {
  const o = obj(v);
  if (!o) return {};
  const out: Seen = {};
  for (const [k, t] of Object.entries(o)) if (k && typeof t === "number" && Number.isFinite(t)) out[k] = t;
  return trimSeen(out);
}

export function sinceFrom(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null;
}

// Only the newest entries are kept: a task not looked at for a long while reads as seen again through
// `since` only if it has not changed since tracking began.
function trimSeen(seen: Seen): Seen {
  const entries = Object.entries(seen);
  if (entries.length <= SEEN_MAX) return seen;
  return Object.fromEntries(entries.sort((a, b) => b[1] - a[1]).slice(0, SEEN_MAX));
}

export function markSeen(seen: Seen, id: string, updatedAt: number): Seen {
  if (seen[id] !== undefined && seen[id] >= updatedAt) return seen;
  return trimSeen({ ...seen, [id]: updatedAt });
}

// A task is unseen when it changed after the user last opened it; a task never opened counts from the
// moment seen-tracking began, so a first run does not mark the whole list as new.
export function isUnseen(t: Task, seen: Seen, since: number | null): boolean {
  if (since === null || t.id.startsWith("tmp-")) return false;
  return t.updated_at > (seen[t.id] ?? since);
}

// ---- projects ----

export interface Project {
  id: string;
  name: string;
}

export function parseProjects(v: unknown): Project[] {
  const seen = new Set<string>();
  const out: Project[] = [];
  for (const raw of listOf(v, "projects", "items")) {
    const o = obj(raw);
    const id = idOf(o?.id);
    const name = str(o?.name).trim() || str(o?.title).trim();
    if (!id || !name || seen.has(id)) continue;
    seen.add(id);
    out.push({ id, name });
  }
  return out.sort((a, b) => a.name.localeCompare(b.name));
}

// A stored filter naming a project that no longer exists shows every project.
export function effectiveFilter(f: ProjectFilter, projects: Project[] | undefined): ProjectFilter {
  if (typeof f === "string" || !projects) return f;
  return projects.some((p) => p.id === f.id) ? f : "all";
}

export function byProject(tasks: Task[], f: ProjectFilter): Task[] {
  if (f === "all") return tasks;
  if (f === "none") return tasks.filter((t) => !t.project_id);
  return tasks.filter((t) => t.project_id === f.id);
}

// The sentence when the filter leaves nothing of a list that has tasks.
export function emptyFilterLine(f: ProjectFilter, projects: Project[]): string | null {
  if (f === "all") return null;
  if (f === "none") return "Every task here has a project.";
  return `No tasks in ${projects.find((p) => p.id === f.id)?.name ?? "this project"}.`;
}

// ---- visibility ----

export const VISIBILITY: { value: string; label: string }[] = [
  { value: "private", label: "Only me" },
  { value: "team", label: "Team" },
  { value: "org", label: "Everyone" },
  { value: "project", label: "Project" },
];

// The backend's value for the shown choice; a value this page does not know is kept as it is.
export function visibilityValue(v: string | null): string {
  if (!v) return "private";
  const l = v.toLowerCase();
  if (l === "everyone") return "org";
  if (l === "me" || l === "personal") return "private";
  return VISIBILITY.find((x) => x.value === l || x.label.toLowerCase() === l)?.value ?? v;
}

// ---- due dates ----

export type DueChoice = "today" | "tomorrow" | "next_monday" | "none";

export function dueChoice(choice: DueChoice, now: number): string | null {
  if (choice === "none") return null;
  const d = new Date(now);
  const day = (n: number) => localDay(new Date(d.getFullYear(), d.getMonth(), d.getDate() + n).getTime());
  if (choice === "today") return day(0);
  if (choice === "tomorrow") return day(1);
  // Monday of next week: a Monday itself moves a week on.
  return day(((8 - d.getDay()) % 7) || 7);
}

// ---- team members ----

export interface Member {
  id: string;
  name: string;
  email: string;
}

export function parseMembers(v: unknown): { members: Member[]; unavailable: boolean } {
  const seen = new Set<string>();
  const members: Member[] = [];
  for (const raw of listOf(v, "members")) {
    const o = obj(raw);
    const id = idOf(o?.id);
    const email = str(o?.email);
    const name = str(o?.name).trim() || email;
    if (!id || !name || seen.has(id)) continue;
    seen.add(id);
    members.push({ id, name, email });
  }
  return { members, unavailable: obj(v)?.unavailable === true };
}

export function findMembers(members: Member[], q: string, exclude: string | null): Member[] {
  const words = q.toLowerCase().split(/\s+/u).filter(Boolean);
  return members.filter((m) => m.id !== exclude && words.every((w) => `${m.name} ${m.email}`.toLowerCase().includes(w))).slice(0, 8);
}

// ---- sources (files and linked mail threads) ----

export interface Source {
  id: string;
  provider: string;
  kind: string;
  ref: string;
  title: string;
  url: string | null;
}

export function parseSources(v: unknown): Source[] {
  const seen = new Set<string>();
  const out: Source[] = [];
  for (const raw of listOf(v, "sources", "items")) {
    const o = obj(raw);
    const id = idOf(o?.id);
    const ref = idOf(o?.ref) ?? "";
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const kind = str(o?.kind) || "file";
    const title = str(o?.title).trim() || str(o?.name).trim() || str(o?.subject).trim() || (kind === "thread" ? "Email thread" : ref || "File");
    const url = str(o?.url) || null;
    out.push({ id, provider: str(o?.provider), kind, ref, title, url: url && /^https?:\/\//iu.test(url) ? url : null });
  }
  return out;
}

export const isThread = (s: Source) => s.kind === "thread" || s.provider === "email";

export interface MailMention {
  ref: string;
  title: string;
  detail: string;
}

// Mentions search answers people, files, meetings and mail alike; only mail can be linked to a task.
export function mailMentions(v: unknown): MailMention[] {
  const out: MailMention[] = [];
  const seen = new Set<string>();
  for (const raw of listOf(v, "results", "items", "mentions")) {
    const o = obj(raw);
    const type = (str(o?.type) || str(o?.kind) || str(o?.source)).toLowerCase();
    if (type !== "email" && type !== "mail" && type !== "thread") continue;
    const ref = idOf(o?.thread_id) ?? idOf(o?.id);
    if (!ref || seen.has(ref)) continue;
    seen.add(ref);
    out.push({ ref, title: str(o?.title).trim() || str(o?.subject).trim() || str(o?.label).trim() || "(no subject)", detail: str(o?.subtitle) || str(o?.from) || str(o?.snippet) });
  }
  return out;
}

// ---- a task's activity ----

export interface ActivityEntry {
  id: string;
  type: string;
  content: string;
  at: number;
  who: string;
}

export function parseActivity(detail: unknown): ActivityEntry[] {
  const o = obj(detail);
  const list = listOf(o?.activity ?? o?.activities, "items", "activity");
  const out: ActivityEntry[] = [];
  const seen = new Set<string>();
  list.forEach((raw, i) => {
    const a = obj(raw);
    const content = str(a?.content).trim() || str(a?.text).trim();
    if (!a || !content) return;
    const id = idOf(a.id) ?? `i${i}`;
    if (seen.has(id)) return;
    seen.add(id);
    const who = str(a.actor) || str(obj(a.actor)?.name) || str(a.author) || str(obj(a.author)?.name) || str(a.user_name);
    out.push({ id, type: str(a.type) || "comment", content, at: timeOf(a.created_at ?? a.at), who });
  });
  return out.sort((a, b) => b.at - a.at);
}

export const isComment = (a: ActivityEntry) => a.type === "comment" || a.type === "note";

export const changesLabel = (n: number) => (n === 1 ? "1 change" : `${n} changes`);
