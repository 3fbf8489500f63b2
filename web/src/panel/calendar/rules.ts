// Pure rules of the Calendar view: events normalised from the calendar connection, the loaded range,
// merging the upcoming list, links to recorded meetings, what may be edited, and conflicts.
import { timeOfDay } from "../../lib/naming";

export interface Attendee {
  email: string;
  name: string;
  status: string;
}

export interface CalEvent {
  id: string;
  title: string;
  start: number;
  end: number;
  allDay: boolean;
  location: string;
  conferenceUrl: string;
  platform: string;
  description: string;
  attendees: Attendee[];
  organizerName: string;
  organizerEmail: string;
  organizerIsMe: boolean;
  tz: string;
  declined: boolean;
  cancelled: boolean;
  htmlLink: string;
  calendarId: string;
  source: "range" | "upcoming" | "snapshot";
  upcomingKey?: string;
  pending?: boolean;
}

const MIN = 60_000;
const DAY = 24 * 60 * MIN;

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}
const str = (v: unknown) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

function when(v: unknown): { ms: number; allDay: boolean } | null {
  if (typeof v === "number") return Number.isFinite(v) ? { ms: v, allDay: false } : null;
  const o = obj(v);
  const raw = typeof v === "string" ? v : str(o.dateTime ?? o.date_time ?? o.date);
  if (!raw) return null;
  const dateOnly = /^\d{4}-\d{2}-\d{2}$/u.test(raw) || (!!o.date && !o.dateTime);
  const t = dateOnly ? new Date(`${raw.slice(0, 10)}T00:00:00`).getTime() : Date.parse(raw);
  return Number.isFinite(t) ? { ms: t, allDay: dateOnly } : null;
}

export function platformOf(url: string): string {
  const u = url.toLowerCase();
  if (!u) return "";
  if (u.includes("meet.google.")) return "Google Meet";
  if (u.includes("zoom.us") || u.includes("zoom.com")) return "Zoom";
  if (u.includes("teams.microsoft.") || u.includes("teams.live.")) return "Microsoft Teams";
  if (u.includes("webex.")) return "Webex";
  return "Video call";
}

const PLACEHOLDER = /^\s*(\(no title\)|no title|untitled( event)?|busy|event)\s*$/iu;

export function cleanTitle(title: string, platform: string): string {
  const t = title.trim();
  if (!t || PLACEHOLDER.test(t)) return platform ? `${platform}` : "Untitled event";
  return t;
}

export function normaliseEvent(raw: unknown, me: string, source: CalEvent["source"] = "range"): CalEvent | null {
  const o = obj(raw);
  const id = str(o.id);
  const s = when(o.start ?? o.start_time ?? o.startTime);
  if (!id || !s) return null;
  const allDay = s.allDay || o.isAllDay === true || o.all_day === true;
  const e = when(o.end ?? o.end_time ?? o.endTime);
  const end = e && e.ms > s.ms ? e.ms : s.ms + (allDay ? DAY : 30 * MIN);
  const meeting = obj(o.meetingInfo ?? o.meeting_info);
  const conferenceUrl = str(meeting.joinUrl ?? meeting.join_url ?? obj(o.onlineMeeting).joinUrl ?? o.onlineMeetingUrl ?? o.conference_url ?? o.hangoutLink);
  const platform = platformOf(conferenceUrl);
  const attendees: Attendee[] = (Array.isArray(o.attendees) ? o.attendees : []).map((a) => {
    const ao = obj(a);
    const addr = obj(ao.emailAddress);
    return { email: str(ao.email ?? addr.address ?? ao.address).toLowerCase(), name: str(ao.name ?? addr.name ?? ao.displayName), status: str(ao.status ?? ao.response ?? ao.responseStatus).toLowerCase() };
  });
  const org = obj(o.organizer);
  const orgAddr = obj(org.emailAddress);
  const organizerEmail = str(org.email ?? orgAddr.address ?? o.organizer_email).toLowerCase();
  const mine = me.toLowerCase();
  const organizerIsMe = o.isOrganizer === true || org.self === true || (!!mine && organizerEmail === mine) || (!organizerEmail && attendees.length === 0);
  const myStatus = attendees.find((a) => a.email && a.email === mine)?.status ?? "";
  const status = str(o.status ?? o.showAs).toLowerCase();
  return {
    id,
    title: cleanTitle(str(o.subject ?? o.title ?? o.summary), platform),
    start: s.ms,
    end,
    allDay,
    location: str(typeof o.location === "object" ? obj(o.location).displayName : o.location),
    conferenceUrl,
    platform,
    description: str(o.description ?? o.body),
    attendees,
    organizerName: str(org.name ?? orgAddr.name),
    organizerEmail,
    organizerIsMe,
    tz: str(obj(o.start).timeZone ?? o.tz),
    declined: myStatus === "declined" || status === "declined",
    cancelled: status === "cancelled" || status === "canceled" || o.isCancelled === true,
    htmlLink: str(o.htmlLink ?? o.webLink ?? o.html_link),
    calendarId: str(o.calendarId ?? o.calendar_id) || "primary",
    source,
  };
}

// The range: from Monday of this week, 14 days, extended by 14 up to 120 days.

export const RANGE_STEP_DAYS = 14;
export const RANGE_MAX_DAYS = 120;
export const EVENT_LIMIT = 250;

export function weekStart(now: number): number {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d.getTime();
}

export function addDays(ms: number, n: number): number {
  const d = new Date(ms);
  d.setDate(d.getDate() + n);
  return d.getTime();
}

export function extendRange(days: number, lastHitLimit: boolean): number | null {
  if (lastHitLimit || days >= RANGE_MAX_DAYS) return null;
  return Math.min(RANGE_MAX_DAYS, days + RANGE_STEP_DAYS);
}

// When the last answer was cut at the limit, the view ends at the day of its last event.
export function rangeEnd(from: number, days: number, events: CalEvent[], hitLimit: boolean): number {
  const end = addDays(from, days);
  if (!hitLimit || !events.length) return end;
  const last = Math.max(...events.map((e) => e.start));
  const d = new Date(last);
  d.setHours(0, 0, 0, 0);
  return Math.min(end, addDays(d.getTime(), 1));
}

const sameTitle = (a: string, b: string) => a.replace(/\s+/gu, " ").trim().toLowerCase() === b.replace(/\s+/gu, " ").trim().toLowerCase();

export function mergeUpcoming(range: CalEvent[] | null, upcoming: CalEvent[], snapshot: CalEvent[], from: number, to: number): CalEvent[] {
  let list: CalEvent[];
  if (range === null) list = upcoming.length ? upcoming : snapshot;
  else {
    list = [...range];
    for (const u of upcoming) {
      if (u.start < from || u.start >= to) continue;
      const twin = list.find((e) => e.id === u.id || (e.start === u.start && sameTitle(e.title, u.title)));
      if (twin) {
        if (u.upcomingKey && !twin.upcomingKey) list[list.indexOf(twin)] = { ...twin, upcomingKey: u.upcomingKey };
      } else list.push(u);
    }
  }
  return list.filter((e) => !e.declined && !e.cancelled).sort((a, b) => a.start - b.start || b.end - b.start - (a.end - a.start));
}

// Recorded meetings

export interface Recorded {
  id: string;
  title: string;
  started: number;
}

export function recordedMeeting(e: CalEvent, meetings: Recorded[], now: number): Recorded | null {
  if (e.start > now) return null;
  let best: Recorded | null = null;
  for (const m of meetings) {
    if (!sameTitle(m.title, e.title)) continue;
    if (m.started < e.start - 10 * MIN || m.started >= e.end) continue;
    if (!best || Math.abs(m.started - e.start) < Math.abs(best.started - e.start)) best = m;
  }
  return best;
}

export function editable(e: CalEvent): boolean {
  return e.source === "range" && e.organizerIsMe && !e.allDay && !e.pending && (e.calendarId === "primary" || e.organizerIsMe) && e.end - e.start <= DAY;
}

export function conflicts(list: CalEvent[], start: number, end: number, except?: string): CalEvent[] {
  return list.filter((e) => e.id !== except && !e.allDay && e.start < end && e.end > start);
}

export function conflictText(found: CalEvent[]): string | null {
  if (!found.length) return null;
  return `You have ${found[0].title}${found.length > 1 ? ` and ${found.length - 1} more` : ""}`;
}

export function guestsLine(names: string[]): string {
  if (names.length <= 1) return names.join("");
  if (names.length === 2) return `${names[0]} and ${names[1]}`;
  return `${names[0]}, ${names[1]} and ${names.length - 2} more`;
}

export function dayLabel(ms: number, now: number, locale?: string): string {
  const day = (t: number) => {
    const d = new Date(t);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  };
  const diff = Math.round((day(ms) - day(now)) / DAY);
  if (diff === 0) return "today";
  if (diff === 1) return "tomorrow";
  if (diff > 1 && diff < 7) return new Date(ms).toLocaleDateString(locale, { weekday: "long" });
  return new Date(ms).toLocaleDateString(locale, { day: "numeric", month: "short" });
}

export function withScheme(link: string): string | null {
  const t = link.trim();
  if (!t || /\s/u.test(t)) return null;
  const full = /^[a-z][a-z0-9+.-]*:\/\//iu.test(t) ? t : `https://${t}`;
  try {
    const u = new URL(full);
    return (u.protocol === "https:" || u.protocol === "http:") && u.hostname.includes(".") ? full : null;
  } catch {
    return null;
  }
}

// The local time with its offset, as the calendar connection takes it.
export function localIso(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(Math.abs(n)).padStart(2, "0");
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? "+" : "-";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${sign}${pad(Math.floor(Math.abs(off) / 60))}:${pad(Math.abs(off) % 60)}`;
}

// The day strip and the week grid

// The time lines of an event's detail, seen on `day` (a local midnight; the event's own first day
// when it lies outside the event): one day's event gives its span, a longer one also which of its days
// this is and, for a timed one, where on that day it starts or ends.
export function eventTimeLines(e: CalEvent, day: number, locale?: string): string[] {
  const date = (ms: number) => new Date(ms).toLocaleDateString(locale, { weekday: "short", day: "numeric", month: "short" });
  const first = dayStart(e.start);
  // An event ending at midnight ends on the day before.
  const last = dayStart(Math.max(e.start, e.end - 1));
  const count = Math.round((last - first) / DAY) + 1;
  const seen = Math.min(Math.max(dayStart(day), first), last);
  const n = Math.round((seen - first) / DAY) + 1;
  if (e.allDay) return count === 1 ? [`${date(e.start)}, all day`] : [`${date(first)} to ${date(last)}, all day`, `Day ${n} of ${count}`];
  if (count === 1) return [`${timeOfDay(e.start, locale)} to ${timeOfDay(e.end, locale)}`];
  const lines = [`Day ${n} of ${count}`];
  if (n === 1) lines.push(`From ${timeOfDay(e.start, locale)}`);
  else if (n === count) lines.push(`Until ${timeOfDay(e.end, locale)}`);
  return lines;
}

export function dayStart(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// The seven local midnights of the week that holds `day`, Monday first.
export function weekOf(day: number): number[] {
  const first = weekStart(day);
  return Array.from({ length: 7 }, (_, i) => addDays(first, i));
}

// Events touching each day (all-day ones included), by the day's midnight.
export function countsByDay(events: CalEvent[], days: number[]): Map<number, number> {
  const out = new Map<number, number>();
  for (const d of days) {
    const next = addDays(d, 1);
    out.set(d, events.filter((e) => e.start < next && (e.end > d || (e.end <= e.start && e.start >= d))).length);
  }
  return out;
}

// The hours the grid shows: 8 to 18 at least, widened to hold every timed event of the week.
export function gridHours(events: CalEvent[], days: number[]): [number, number] {
  let first = 8;
  let last = 18;
  const from = days[0];
  const to = addDays(days[days.length - 1], 1);
  for (const e of events) {
    if (e.allDay || e.end <= from || e.start >= to) continue;
    const s = new Date(Math.max(e.start, dayStart(e.start)));
    first = Math.min(first, s.getHours());
    const endDay = dayStart(e.end);
    // An event that runs past midnight fills its first day to the end.
    const h = endDay > dayStart(e.start) ? 24 : Math.ceil((e.end - endDay) / 3_600_000);
    last = Math.max(last, h);
  }
  return [first, last];
}

// Where a timed event sits in its day's column, as fractions of the shown hours; events shorter than a
// quarter hour keep that height so they stay clickable.
export function gridPlace(e: CalEvent, day: number, hours: [number, number]): { top: number; height: number } | null {
  const [first, last] = hours;
  const from = day + first * 3_600_000;
  const to = day + last * 3_600_000;
  const end = e.end > e.start ? e.end : e.start + 30 * 60_000;
  if (e.allDay || end <= from || e.start >= to) return null;
  const span = to - from;
  const s = Math.max(e.start, from);
  const top = (s - from) / span;
  const height = Math.max((Math.min(end, to) - s) / span, 0.25 / (last - first));
  return { top, height: Math.min(height, 1 - top) };
}

// The video call the editor can add: each choice is offered only while its provider is connected.

export interface VideoChoice {
  id: "google_meet" | "teams" | "zoom";
  label: string;
  add: string;
}

export const VIDEO_CHOICES: VideoChoice[] = [
  { id: "google_meet", label: "Google Meet", add: "Add Google Meet" },
  { id: "teams", label: "Teams meeting", add: "Add Teams meeting" },
  { id: "zoom", label: "Zoom", add: "Add Zoom" },
];

// The calendar's provider entries come as the backend wrote them: bare names or objects naming the provider.
function providerName(p: unknown): string {
  if (typeof p === "string") return p.toLowerCase();
  const o = obj(p);
  return [o.provider, o.type, o.service, o.name, o.id].map(str).join(" ").toLowerCase();
}

export function videoChoices(providers: unknown[], apps: { key: string; name: string }[]): VideoChoice[] {
  const names = providers.map(providerName);
  const google = names.some((n) => /google|gmail/u.test(n));
  const microsoft = names.some((n) => /microsoft|outlook|office|exchange|teams/u.test(n));
  const zoom = apps.some((a) => /\bzoom\b/iu.test(`${a.key.replace(/^c-/u, "")} ${a.name}`));
  return VIDEO_CHOICES.filter((c) => (c.id === "google_meet" ? google : c.id === "teams" ? microsoft : zoom));
}

// The pre-read link and the linked task travel in the event's description, after the user's own text, so
// guests see them in any calendar. Reading them back lets an edit change them without writing them twice.

export interface LinkedTask {
  id: string;
  title: string;
}

export function taskLink(id: string, webBase: string): string {
  return `${webBase.replace(/\/+$/u, "")}/tasks/${encodeURIComponent(id)}`;
}

export function composeDescription(text: string, preRead: string | null, task: LinkedTask | null, webBase: string): string {
  const parts = [text.trim()];
  if (preRead) parts.push(`Pre-read\n${preRead}`);
  if (task) parts.push(`Task: ${task.title}\n${taskLink(task.id, webBase)}`);
  return parts.filter(Boolean).join("\n\n");
}

const TASK_BLOCK = /(?:^|\n\n)Task: ([^\n]+)\n(\S*\/tasks\/([^/\s]+))\s*$/u;
const PRE_READ_BLOCK = /(?:^|\n\n)Pre-read\n(\S+)\s*$/u;

export function splitDescription(description: string): { text: string; preRead: string | null; task: LinkedTask | null } {
  let rest = description.replace(/\s+$/u, "");
  let task: LinkedTask | null = null;
  let preRead: string | null = null;
  const t = TASK_BLOCK.exec(rest);
  if (t) {
    let id = t[3];
    try {
      id = decodeURIComponent(id);
    } catch {
      // a malformed escape is kept as it was written
    }
    task = { id, title: t[1].trim() };
    rest = rest.slice(0, t.index);
  }
  const p = PRE_READ_BLOCK.exec(rest);
  if (p && withScheme(p[1]) === p[1]) {
    preRead = p[1];
    rest = rest.slice(0, p.index);
  }
  return { text: rest, preRead, task };
}

// People the user meets, most frequent first: the guests and organisers of the loaded events, without
// the user and without those already chosen.
export function suggestedGuests(events: CalEvent[], me: string, chosen: string[], limit = 5): { email: string; name: string }[] {
  const mine = me.toLowerCase();
  const taken = new Set(chosen.map((c) => c.toLowerCase()));
  const seen = new Map<string, { email: string; name: string; n: number }>();
  for (const e of events) {
    const people = [...e.attendees, { email: e.organizerEmail, name: e.organizerName }];
    for (const p of people) {
      const email = p.email.toLowerCase();
      if (!email.includes("@") || email === mine || taken.has(email)) continue;
      const had = seen.get(email);
      if (had) {
        had.n++;
        if (!had.name && p.name) had.name = p.name;
      } else seen.set(email, { email, name: p.name, n: 1 });
    }
  }
  return [...seen.values()]
    .sort((a, b) => b.n - a.n || a.email.localeCompare(b.email))
    .slice(0, limit)
    .map(({ email, name }) => ({ email, name }));
}

// The events of a calendar route's answer: a bare list, or the first list under one of the names the routes use.
export function eventList(answer: unknown): unknown[] {
  if (Array.isArray(answer)) return answer;
  const o = (answer ?? {}) as Record<string, unknown>;
  for (const k of ["events", "items", "records", "data"]) if (Array.isArray(o[k])) return o[k] as unknown[];
  return [];
}
