// Result cards: the assistant backend fills a card's `view` object; this turns it into what a card shows.
// The backend's field names vary between tools, so each kind reads the few names its tools use and skips
// whatever is missing or of the wrong type. Everything ends up as plain text: no field is ever markup.
import { cleanSubject } from "../mail/rules";
import { quickAnswer } from "../search/rules";
import type { ViewId } from "../views";

export type CardKind = "task" | "emails" | "mail" | "meeting" | "event" | "activity" | "calculation" | "currency" | "weather" | "other";

export interface CardLink {
  view: ViewId;
  params: Record<string, unknown>;
}

export interface CardItem {
  title: string;
  detail?: string;
  open?: CardLink;
}

export interface CardModel {
  kind: CardKind;
  label: string;
  title: string;
  lines: string[];
  items: CardItem[];
  more: number;
  open?: CardLink;
}

const KINDS: Record<string, CardKind> = {
  task: "task",
  email_results: "emails",
  emails: "emails",
  email_search: "emails",
  mail_results: "emails",
  mail_search: "emails",
  mail: "mail",
  email: "mail",
  email_thread: "mail",
  mail_thread: "mail",
  meeting: "meeting",
  event: "event",
  calendar_event: "event",
  activity: "activity",
  calculation: "calculation",
  calc: "calculation",
  currency: "currency",
  currency_conversion: "currency",
  weather: "weather",
};

const LABELS: Record<CardKind, string> = {
  task: "Task",
  emails: "Email",
  mail: "Email",
  meeting: "Meeting",
  event: "Event",
  activity: "Activity",
  calculation: "Calculation",
  currency: "Currency",
  weather: "Weather",
  other: "",
};

const MAX_ITEMS = 5;

export function cardKind(kind: string): CardKind {
  return KINDS[kind.trim().toLowerCase().replace(/[\s-]+/g, "_")] ?? "other";
}

const text = (v: unknown): string | undefined => (typeof v === "string" && v.trim() ? v.trim() : typeof v === "number" && Number.isFinite(v) ? String(v) : undefined);
const first = (o: Record<string, unknown>, ...keys: string[]): string | undefined => {
  for (const k of keys) {
    const t = text(o[k]);
    if (t !== undefined) return t;
  }
  return undefined;
};
const idOf = (o: Record<string, unknown>, ...keys: string[]): string | undefined => {
  for (const k of keys) if (typeof o[k] === "string" ? o[k] : typeof o[k] === "number") return String(o[k]);
  return undefined;
};
const records = (v: unknown): Record<string, unknown>[] => (Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => !!x && typeof x === "object" && !Array.isArray(x)) : []);
const listOf = (o: Record<string, unknown>, ...keys: string[]): Record<string, unknown>[] => {
  for (const k of keys) if (Array.isArray(o[k])) return records(o[k]);
  return [];
};

// A time given as epoch milliseconds, epoch seconds or an ISO text; anything else is no time.
export function cardTime(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v) && v > 0) return v < 1e11 ? v * 1000 : v;
  if (typeof v === "string" && /^\d{4}-\d{2}-\d{2}/.test(v)) {
    const ms = Date.parse(v);
    return Number.isNaN(ms) ? null : ms;
  }
  return null;
}

export interface CardFormat {
  when: (ms: number) => string;
  day: (ms: number) => string;
  time: (ms: number) => string;
}

export const localFormat = (locale?: string): CardFormat => ({
  when: (ms) => new Date(ms).toLocaleString(locale, { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }),
  day: (ms) => new Date(ms).toLocaleDateString(locale, { weekday: "short", day: "numeric", month: "short" }),
  time: (ms) => new Date(ms).toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" }),
});

function people(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const p of v) {
    const t = text(p) ?? (p && typeof p === "object" ? first(p as Record<string, unknown>, "name", "display_name", "email") : undefined);
    if (t) out.push(t);
  }
  return out;
}

const shortList = (names: string[], n = 3) => (names.length > n ? `${names.slice(0, n).join(", ")} +${names.length - n}` : names.join(", "));

function mailItem(o: Record<string, unknown>): CardItem {
  const subject = first(o, "subject", "smart_title", "title");
  const thread = idOf(o, "thread_id", "threadId", "id");
  const from = first(o, "sender_name", "from_name", "from", "sender_email", "sender");
  const snippet = first(o, "snippet", "summary", "preview");
  return { title: subject ? cleanSubject(subject) || subject : "No subject", detail: [from, snippet].filter(Boolean).join(" · ") || undefined, open: thread ? { view: "mail", params: { thread_id: thread } } : undefined };
}

function minutes(o: Record<string, unknown>): string | undefined {
  const m = typeof o.minutes === "number" ? o.minutes : typeof o.duration_min === "number" ? o.duration_min : typeof o.seconds === "number" ? o.seconds / 60 : typeof o.duration_s === "number" ? o.duration_s / 60 : undefined;
  if (m === undefined || !Number.isFinite(m) || m < 0) return first(o, "duration");
  const r = Math.round(m);
  return r >= 60 ? `${Math.floor(r / 60)} h ${r % 60} min` : `${r} min`;
}

export function resultCard(view: Record<string, unknown>, fmt: CardFormat = localFormat()): CardModel {
  const raw = typeof view.kind === "string" ? view.kind : "";
  const kind = cardKind(raw);
  const card: CardModel = { kind, label: LABELS[kind] || raw, title: "", lines: [], items: [], more: 0 };
  const push = (...l: (string | undefined)[]) => card.lines.push(...l.filter((x): x is string => !!x));
  const items = (list: CardItem[]) => {
    card.items = list.slice(0, MAX_ITEMS);
    card.more = Math.max(0, list.length - MAX_ITEMS);
  };
  switch (kind) {
    case "task": {
      card.title = first(view, "title", "name", "summary") ?? "Task";
      const due = cardTime(view.due_date ?? view.due_at ?? view.due);
      push([first(view, "status"), first(view, "priority") && `${first(view, "priority")} priority`, due !== null ? `due ${fmt.day(due)}` : undefined].filter(Boolean).join(" · "));
      const id = idOf(view, "id", "task_id");
      if (id) card.open = { view: "tasks", params: { id } };
      break;
    }
    case "emails": {
      const list = listOf(view, "results", "emails", "threads", "items", "messages").map(mailItem);
      card.title = first(view, "title") ?? (list.length === 1 ? "1 email" : `${list.length} emails`);
      push(first(view, "query", "q") && `“${first(view, "query", "q")}”`);
      items(list);
      break;
    }
    case "mail": {
      const item = mailItem(view);
      card.title = item.title;
      push(item.detail);
      const to = people(view.to ?? view.recipients);
      if (to.length) push(`To ${shortList(to, 2)}`);
      card.open = item.open;
      break;
    }
    case "meeting": {
      card.title = first(view, "title", "name") ?? "Meeting";
      const at = cardTime(view.started_at ?? view.start ?? view.date ?? view.start_ms);
      push(at !== null ? fmt.when(at) : undefined, first(view, "summary", "description"));
      const who = people(view.attendees ?? view.participants);
      if (who.length) push(shortList(who));
      const id = idOf(view, "meeting_id", "id");
      if (id) card.open = { view: "notes", params: { id } };
      break;
    }
    case "event": {
      card.title = first(view, "title", "summary", "name") ?? "Event";
      const start = cardTime(view.start ?? view.start_ms ?? view.start_time ?? view.starts_at);
      const end = cardTime(view.end ?? view.end_ms ?? view.end_time ?? view.ends_at);
      if (start !== null) push(end !== null && end > start ? `${fmt.when(start)} – ${fmt.time(end)}` : fmt.when(start));
      push(first(view, "location"));
      const who = people(view.attendees);
      if (who.length) push(shortList(who));
      const id = idOf(view, "event_id", "id");
      card.open = { view: "calendar", params: id ? { event_id: id } : {} };
      break;
    }
    case "activity": {
      card.title = first(view, "title", "summary") ?? "Activity";
      const at = cardTime(view.date ?? view.day ?? view.start);
      push(at !== null ? fmt.day(at) : undefined, first(view, "description", "text"));
      items(listOf(view, "items", "blocks", "apps", "entries").map((o) => ({ title: first(o, "title", "app", "name", "label") ?? "Activity", detail: [first(o, "app") !== first(o, "title", "app") ? first(o, "app") : undefined, minutes(o)].filter(Boolean).join(" · ") || undefined })));
      card.open = { view: "activity", params: {} };
      break;
    }
    case "calculation":
    case "currency":
    case "weather": {
      const quick = quickAnswer({ ...view, kind: kind === "calculation" ? "calc" : kind });
      card.title = quick?.shown ?? first(view, "result", "title") ?? LABELS[kind];
      push(first(view, "input", "expression", "query"), quick?.note);
      if (kind === "weather")
        items(
          records(view.days).map((d) => ({
            title: first(d, "label") ?? "",
            detail: [typeof d.hi === "number" && typeof d.lo === "number" ? `${d.hi}°/${d.lo}°` : undefined, first(d, "condition"), typeof d.rain === "number" ? `rain ${d.rain}%` : undefined].filter(Boolean).join(" · ") || undefined,
          })),
        );
      break;
    }
    default: {
      card.title = first(view, "title", "subject", "name", "summary") ?? raw;
      push(first(view, "subtitle", "description", "snippet", "value", "result"));
    }
  }
  return card;
}
