// Notifications from the backend: which are shown, how their texts read and where opening one leads.

export interface Notification {
  id: string;
  type: string;
  title: string;
  body: string;
  link: string | null;
  tone: "info" | "attention" | "warn";
  meta: { start: number; joinUrl: string | null; event_id: string | null; thread_id: string | null; domain: string | null; stats: { value: string; label: string }[] | null };
  created_ms: number;
  read: boolean;
}

export const WINDOW_MS = 259_200_000;

const str = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const idOf = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : null);
const time = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : typeof v === "string" ? Date.parse(v) || 0 : 0);

export function parseNotifications(answer: unknown): Notification[] {
  const raw = Array.isArray(answer) ? answer : Array.isArray((answer as { notifications?: unknown })?.notifications) ? (answer as { notifications: unknown[] }).notifications : Array.isArray((answer as { items?: unknown })?.items) ? (answer as { items: unknown[] }).items : [];
  const seen = new Set<string>();
  const out: Notification[] = [];
  for (const r of raw) {
    if (!r || typeof r !== "object") continue;
    const n = r as Record<string, unknown>;
    const id = idOf(n.id);
    const created = time(n.createdAt ?? n.created_at);
    if (!id || seen.has(id) || typeof n.title !== "string" || !created) continue;
    seen.add(id);
    const m = n.meta && typeof n.meta === "object" ? (n.meta as Record<string, unknown>) : {};
    const stats = Array.isArray(m.stats)
      ? (m.stats as unknown[])
          .map((s) => (s && typeof s === "object" ? (s as Record<string, unknown>) : null))
          .filter((s): s is Record<string, unknown> => !!s && (typeof s.value === "string" || typeof s.value === "number") && typeof s.label === "string")
          .map((s) => ({ value: String(s.value), label: s.label as string }))
      : null;
    const tone = n.tone === "attention" || n.tone === "warn" ? n.tone : "info";
    out.push({
      id,
      type: str(n.type) ?? "",
      title: n.title,
      body: str(n.body) ?? "",
      link: str(n.link),
      tone,
      meta: { start: time(m.start), joinUrl: str(m.joinUrl), event_id: idOf(m.event_id), thread_id: idOf(m.thread_id), domain: str(m.domain), stats: stats && stats.length ? stats : null },
      created_ms: created,
      read: !!(n.readAt ?? n.read_at),
    });
  }
  return out;
}

export function isShown(n: Notification, now: number): boolean {
  if (now - n.created_ms > WINDOW_MS) return false;
  if (n.type === "meeting_reminder") {
    const cutoff = n.meta.start ? n.meta.start + 15 * 60_000 : n.created_ms + 5 * 60_000;
    if (now > cutoff) return false;
  }
  return true;
}

export function shownNotifications(list: Notification[], now: number): Notification[] {
  return list.filter((n) => isShown(n, now)).sort((a, b) => b.created_ms - a.created_ms);
}

const ISO = /\b\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?/g;

export function rewriteDates(text: string, locale?: string): string {
  return text.replace(ISO, (m) => {
    const t = Date.parse(m);
    if (!Number.isFinite(t)) return m;
    const d = new Date(t);
    const day = `${d.getDate()} ${d.toLocaleDateString(locale, { month: "short" })}`;
    if (d.getHours() === 0 && d.getMinutes() === 0) return day;
    return `${day}, ${d.toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" })}`;
  });
}

const CLICK_TO_JOIN = /^\s*(?:click|tap)\b.*\bjoin\b[^.]*\.?\s*$/i;

export function notificationBody(n: Notification, locale?: string): string {
  if (n.meta.stats) return n.meta.stats.map((s) => `${s.value} ${s.label}`).join(" · ");
  if (n.type === "meeting_reminder" && CLICK_TO_JOIN.test(n.body)) return "";
  return rewriteDates(n.body, locale);
}

export type NotificationIcon = "mail" | "unplugged" | "calendar" | "task" | "package" | "planning" | "capture" | "document" | "assistant" | "site" | "bell";

export function notificationIcon(n: Notification): NotificationIcon {
  const t = n.type;
  if (t === "business_critical_email" || t === "supplier_update_mailbox") return "mail";
  if (t === "integration_failure" || t === "integration_disconnected") return "unplugged";
  if (t === "meeting_reminder") return "calendar";
  if (t.startsWith("task_")) return "task";
  if (t.startsWith("packaging")) return "package";
  if (t === "planning_update" || t === "planning_dummy_alert") return "planning";
  if (t === "capture_batch_submitted") return "capture";
  if (t.startsWith("docverify.")) return "document";
  if (t === "chat_complete") return "assistant";
  if (n.meta.domain) return "site";
  return "bell";
}

export type Route =
  | { to: "ask"; thread: string }
  | { to: "calendar"; event: string }
  | { to: "join"; url: string }
  | { to: "tasks"; id: string }
  | { to: "mail"; thread: string }
  | { to: "notes"; id: string }
  | { to: "web"; path: string }
  | { to: "none" };

const isHttp = (s: string) => /^https?:\/\//i.test(s);

export function routeOf(n: Notification): Route {
  if (n.type === "chat_complete" && n.meta.thread_id) return { to: "ask", thread: n.meta.thread_id };
  if (n.type === "meeting_reminder") {
    if (n.meta.event_id) return { to: "calendar", event: n.meta.event_id };
    const url = n.meta.joinUrl ?? (n.link && isHttp(n.link) ? n.link : null);
    if (url) return { to: "join", url };
  }
  const link = n.link ?? "";
  let m = link.match(/^\/tasks\/([^/?#]+)/);
  if (m) return { to: "tasks", id: decodeURIComponent(m[1]) };
  m = link.match(/^\/inbox\/([^/?#]+)/);
  if (m && m[1] !== "one-key") return { to: "mail", thread: decodeURIComponent(m[1]) };
  m = link.match(/^\/meetings\/([^/?#]+)/);
  if (m) return { to: "notes", id: decodeURIComponent(m[1]) };
  if (n.type === "business_critical_email" && n.meta.thread_id) return { to: "mail", thread: n.meta.thread_id };
  if (link.startsWith("/") && !link.startsWith("//")) return { to: "web", path: link };
  if (isHttp(link)) return { to: "join", url: link };
  return { to: "none" };
}

export function taskIdOf(n: Notification): string | null {
  if (!n.type.startsWith("task_")) return null;
  return n.link?.match(/^\/tasks\/([^/?#]+)/)?.[1] ?? null;
}

export function primaryLabel(n: Notification): string | null {
  if (n.type === "meeting_reminder" && n.meta.joinUrl) return "Join";
  if (n.type === "chat_complete") return "View result";
  if (n.type === "business_critical_email") return "Review";
  if (n.type === "integration_failure" || n.type === "integration_disconnected") return "Reconnect";
  return null;
}
