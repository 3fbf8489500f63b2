// The day and month pictures: figures of a screen day, heat levels of the month grid, and the story of a
// day told from the day log's stretches when there is no screen data.
import { timeOfDay } from "../../lib/naming";
import type { Stretch } from "../pulse/rules";

// `dot` is the colour as a class of the row's marker, drawn before it: a long timeline sets a class on each
// row rather than a style or an element of its own.
export const CATEGORIES = [
  { id: "coding", label: "Coding", colour: "var(--color-primary)", dot: "before:bg-primary" },
  { id: "meeting", label: "Meetings", colour: "var(--color-ok)", dot: "before:bg-ok" },
  { id: "mail", label: "Mail", colour: "var(--color-warn)", dot: "before:bg-warn" },
  { id: "chat", label: "Chat", colour: "#8B5CF6", dot: "before:bg-[#8B5CF6]" },
  { id: "reading", label: "Reading", colour: "#0E8FA8", dot: "before:bg-[#0E8FA8]" },
  { id: "watching", label: "Watching", colour: "var(--color-destructive)", dot: "before:bg-destructive" },
  { id: "design", label: "Design", colour: "#D6409F", dot: "before:bg-[#D6409F]" },
  { id: "other", label: "Other", colour: "var(--color-border-strong)", dot: "before:bg-border-strong" },
] as const;

export const categoryOf = (id: string) => CATEGORIES.find((c) => c.id === id) ?? CATEGORIES[CATEGORIES.length - 1];

export interface FocusBlock {
  from_ms: number;
  to_ms: number;
  category: string;
  title: string;
  app: string;
  dwell_ms: number;
}

export interface ScreenDay {
  focus: FocusBlock[];
  apps: { app: string; bundle: string | null; total_ms: number }[];
  cards: { category: string; title: string; who: string | null; summary: string | null; blocks: number; from_ms: number; to_ms: number; app: string }[];
  summary: string[];
  people: string[];
  orgs: string[];
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === "string" ? v : "");
const arr = (v: unknown): Record<string, unknown>[] => (Array.isArray(v) ? v.filter((x) => x && typeof x === "object") : []);

// A day holds thousands of blocks: they are read in one pass, without the lists in between.
function focusBlocks(v: unknown): FocusBlock[] {
  const out: FocusBlock[] = [];
  if (!Array.isArray(v)) return out;
  for (const b of v as Record<string, unknown>[]) {
    if (!b || typeof b !== "object") continue;
    const from_ms = num(b.from_ms);
    const to_ms = num(b.to_ms);
    if (!(to_ms > from_ms)) continue;
    out.push({ from_ms, to_ms, category: str(b.category) || "other", title: str(b.title), app: str(b.app), dwell_ms: num(b.dwell_ms) || to_ms - from_ms });
  }
  return out;
}

export function parseScreenDay(answer: unknown): ScreenDay {
  const a = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  return {
    focus: focusBlocks(a.focus),
    apps: arr(a.apps).map((x) => ({ app: str(x.app), bundle: typeof x.bundle === "string" ? x.bundle : null, total_ms: num(x.total_ms) })),
    // A card carries its own span and app; its blocks are the [from, to] pairs it groups.
    cards: arr(a.cards)
      .map((c) => ({ category: str(c.category) || "other", title: str(c.title), who: typeof c.who === "string" ? c.who : null, summary: typeof c.summary === "string" ? c.summary : null, blocks: Array.isArray(c.blocks) ? c.blocks.length : 0, from_ms: num(c.from_ms), to_ms: num(c.to_ms), app: str(c.app) }))
      .filter((c) => c.to_ms > c.from_ms),
    summary: (Array.isArray(a.summary) ? a.summary : []).filter((s): s is string => typeof s === "string"),
    people: (Array.isArray(a.people) ? a.people : []).map((p) => (typeof p === "string" ? p : str((p as Record<string, unknown>)?.name))).filter(Boolean),
    orgs: (Array.isArray(a.orgs) ? a.orgs : []).map((p) => (typeof p === "string" ? p : str((p as Record<string, unknown>)?.name))).filter(Boolean),
  };
}

// One row of `screenlog_month`: a day with screen data, its total and its three top applications.
export interface ScreenMonthDay {
  date: string;
  total_ms: number;
  top_apps: { app: string; ms: number }[];
  focus_blocks: number;
}

export function parseScreenMonth(answer: unknown): ScreenMonthDay[] {
  const seen = new Set<string>();
  const out: ScreenMonthDay[] = [];
  for (const d of arr(answer)) {
    const date = str(d.date);
    if (!/^\d{4}-\d{2}-\d{2}$/.test(date) || seen.has(date)) continue;
    seen.add(date);
    out.push({ date, total_ms: Math.max(0, num(d.total_ms)), top_apps: arr(d.top_apps).map((x) => ({ app: str(x.app), ms: Math.max(0, num(x.ms)) })).filter((x) => x.app), focus_blocks: num(d.focus_blocks) });
  }
  return out;
}

export interface DayTotal {
  total: number;
  apps: Map<string, number>;
}

// Each day's time on screen: the screen log's figures where it has the day, else the day log's stretches.
export function dayTotals(screen: ScreenMonthDay[], stretches: Stretch[], localDate: (ms: number) => string): Map<string, DayTotal> {
  const out = new Map<string, DayTotal>();
  for (const d of screen) {
    if (d.total_ms > 0) out.set(d.date, { total: d.total_ms, apps: new Map(d.top_apps.map((a) => [a.app, a.ms])) });
  }
  const fromScreen = new Set(out.keys());
  for (const s of stretches) {
    if (s.kind === "dictation") continue;
    const d = s.date || localDate(s.start_ms);
    if (fromScreen.has(d)) continue;
    const e = out.get(d) ?? { total: 0, apps: new Map() };
    const ms = Math.max(0, s.end_ms - s.start_ms);
    e.total += ms;
    e.apps.set(s.label, (e.apps.get(s.label) ?? 0) + ms);
    out.set(d, e);
  }
  return out;
}

// The applications with the most time over the days, at most `n`.
export function topApps(totals: Iterable<DayTotal>, n = 3): string[] {
  const sum = new Map<string, number>();
  for (const t of totals) for (const [app, ms] of t.apps) sum.set(app, (sum.get(app) ?? 0) + ms);
  return [...sum]
    .filter(([, ms]) => ms > 0)
    .sort((a, b) => b[1] - a[1])
    .slice(0, n)
    .map(([app]) => app);
}

// A day's focus time by category, in the categories' order.
export function categoryTotals(day: ScreenDay): { id: string; ms: number }[] {
  const by = new Map<string, number>();
  for (const b of day.focus) {
    const id = categoryOf(b.category).id;
    by.set(id, (by.get(id) ?? 0) + (b.to_ms - b.from_ms));
  }
  return CATEGORIES.filter((c) => by.has(c.id)).map((c) => ({ id: c.id, ms: by.get(c.id)! }));
}

export function tileDuration(ms: number): string {
  const m = Math.round(ms / 60_000);
  return m >= 60 ? `${Math.floor(m / 60)} h ${m % 60} m` : `${m} m`;
}

export interface Tile {
  label: string;
  value: string;
  detail?: string;
  colour?: string;
}

const clock = (ms: number, locale?: string) => timeOfDay(ms, locale);

// The screen log sends a day's blocks in order; they are sorted only when they are not.
function byStart(blocks: FocusBlock[]): FocusBlock[] {
  for (let i = 1; i < blocks.length; i++) if (blocks[i].from_ms < blocks[i - 1].from_ms) return [...blocks].sort((a, b) => a.from_ms - b.from_ms);
  return blocks;
}

export function dayTiles(day: ScreenDay, locale?: string): Tile[] {
  const blocks = byStart(day.focus);
  if (!blocks.length) return [];
  const tiles: Tile[] = [];
  // One pass over the blocks: a day holds thousands, and the figures are drawn before its timeline.
  let spanned = 0;
  let last = -Infinity;
  let switches = 0;
  const byCat = new Map<string, number>();
  const apps = new Set<string>();
  for (let i = 0; i < blocks.length; i++) {
    const b = blocks[i];
    spanned += b.to_ms - b.from_ms;
    if (b.to_ms > last) last = b.to_ms;
    byCat.set(b.category, (byCat.get(b.category) ?? 0) + (b.to_ms - b.from_ms));
    apps.add(b.app);
    if (i > 0 && b.app !== blocks[i - 1].app) switches++;
  }
  const tracked = day.apps.reduce((s, a) => s + a.total_ms, 0) || spanned;
  const first = blocks[0].from_ms;
  tiles.push({ label: "Tracked", value: tileDuration(tracked), detail: `${clock(first, locale)} – ${clock(last, locale)}` });
  // Without cards each block stands for one.
  const cards: { category: string; title: string; from_ms: number; to_ms: number; app: string }[] = day.cards.length ? day.cards : blocks;
  let longest = cards[0];
  let meetings = 0;
  for (const c of cards) {
    if (c.to_ms - c.from_ms > longest.to_ms - longest.from_ms) longest = c;
    if (c.category === "meeting") meetings++;
  }
  tiles.push({ label: "Longest focus", value: tileDuration(longest.to_ms - longest.from_ms), detail: [longest.title, longest.app].filter(Boolean).join(" · ") });
  [...byCat]
    .filter(([c]) => c !== "meeting")
    .sort((a, b) => b[1] - a[1])
    .slice(0, 3)
    .forEach(([c, ms]) => tiles.push({ label: categoryOf(c).label, value: tileDuration(ms), colour: categoryOf(c).colour }));
  if (meetings) {
    tiles.push({ label: meetings === 1 ? "Meeting" : `${meetings} meetings`, value: tileDuration(byCat.get("meeting") ?? 0), colour: categoryOf("meeting").colour });
  }
  const top = [...day.apps].sort((a, b) => b.total_ms - a.total_ms)[0];
  if (top) tiles.push({ label: "Most used", value: top.app, detail: tileDuration(top.total_ms) });
  tiles.push({ label: "App switches", value: String(switches), detail: `${apps.size} apps` });
  tiles.push({ label: "First activity", value: clock(first, locale) });
  tiles.push({ label: "Last activity", value: clock(last, locale) });
  return tiles;
}

export function heatLevel(value: number, busiest: number): number {
  if (!(value > 0) || !(busiest > 0)) return 0;
  return Math.min(4, 1 + Math.floor((value / busiest) * 3.999));
}

export function weekBars(totals: number[]): number[] {
  const busiest = Math.max(0, ...totals);
  return totals.map((t) => (busiest > 0 ? Math.max(4, (t / busiest) * 100) : 4));
}

export function savedMinutes(days: { words: number; meetings: number }[]): number {
  const words = days.reduce((s, d) => s + d.words, 0);
  const meetings = days.reduce((s, d) => s + d.meetings, 0);
  return Math.max(0, words / 40 - words / 150 + 15 * meetings);
}

// ---- the day story ----

const SYSTEM = /^(control cent(?:er|re)|notification cent(?:er|re)|finder|loginwindow|login window|system settings|system preferences|settings|dock|spotlight|screenshot|windowserver|window server)$/i;
const VIDEO = ["youtube", "netflix", "hotstar", "prime video", "disney+", "twitch", "hulu", "max", "apple tv", "jiocinema", "zee5", "sonyliv", "crunchyroll"];
const SOCIAL = ["reddit", "x", "twitter", "instagram", "facebook", "9gag", "tiktok"];
const DOMAIN = /^(?:[a-z0-9-]+\.)+[a-z]{2,}$/i;
const siteName = (s: string) => s.toLowerCase().replace(/^www\./, "").replace(/\.(com|tv|net|org|in|co)$/, "");

type ArcKind = "work" | "break" | "meeting" | "away";

interface Piece {
  start: number;
  end: number;
  kind: "work" | "break" | "meeting";
  name: string;
  page: string | null;
  meeting: string | null;
}

export interface Arc {
  kind: ArcKind;
  start: number;
  end: number;
  names: string[];
  page: string | null;
  title: string | null;
  apps: Map<string, number>;
  pages: Map<string, number>;
}

function classify(s: Stretch, firstName: string | null): Piece {
  const end = s.start_ms + Math.max(60_000, s.end_ms - s.start_ms);
  if (s.kind === "meeting") return { start: s.start_ms, end, kind: "meeting", name: "a meeting", page: null, meeting: s.title || "a meeting" };
  const titles = [s.title, ...s.titles].filter(Boolean);
  const bareSite = titles.find((t) => DOMAIN.test(t) || [...VIDEO, ...SOCIAL].includes(siteName(t)));
  let name = s.label || "something";
  const personLabel = (firstName && s.label.toLowerCase() === firstName.toLowerCase()) || /^[A-Z][a-z]+(?: [A-Z][a-z]+)* [-–—(]?\s*[a-z0-9-]+\.[a-z]{2,}\)?$/.test(s.label);
  if (bareSite) name = bareSite;
  else if (personLabel) name = "the browser";
  const page = titles.find((t) => t !== name && t !== s.label) ?? null;
  const site = siteName(name);
  const watching = VIDEO.includes(site) || titles.some((t) => t.startsWith("Watch "));
  const leisure = watching || SOCIAL.includes(site);
  return { start: s.start_ms, end, kind: leisure ? "break" : "work", name, page: watching ? (page?.replace(/^Watch /, "") ?? page) : page, meeting: null };
}

const add = (m: Map<string, number>, k: string | null, v: number) => k && m.set(k, (m.get(k) ?? 0) + v);

function topNames(apps: Map<string, number>): string[] {
  const sorted = [...apps].sort((a, b) => b[1] - a[1]);
  const total = sorted.reduce((s, [, v]) => s + v, 0);
  return sorted.slice(0, 3).filter(([, v], i) => i === 0 || v >= total * 0.1).map(([k]) => k);
}

function top(m: Map<string, number>): string | null {
  return [...m].sort((a, b) => b[1] - a[1])[0]?.[0] ?? null;
}

export function dayArcs(stretches: Stretch[], firstName: string | null = null): Arc[] {
  const pieces = stretches
    .filter((s) => s.kind !== "dictation" && !SYSTEM.test(s.label.trim()))
    .sort((a, b) => a.start_ms - b.start_ms)
    .map((s) => classify(s, firstName));
  const arcs: Arc[] = [];
  for (const p of pieces) {
    const cur = arcs[arcs.length - 1];
    const gap = cur ? p.start - cur.end : 0;
    const fresh = !cur || cur.kind !== p.kind || gap > 20 * 60_000 || (p.kind === "meeting" && cur.title !== p.meeting) || (p.kind === "work" && cur.end - cur.start > 2 * 3_600_000);
    if (fresh) arcs.push({ kind: p.kind, start: p.start, end: p.end, names: [], page: null, title: p.meeting, apps: new Map(), pages: new Map() });
    const a = arcs[arcs.length - 1];
    a.end = Math.max(a.end, p.end);
    add(a.apps, p.name, p.end - p.start);
    add(a.pages, p.page, p.end - p.start);
  }
  // Short breaks fold into the work before them; work that picks up the same app soon after continues.
  const merged: Arc[] = [];
  for (const a of arcs) {
    const prev = merged[merged.length - 1];
    const short = a.kind === "break" && a.end - a.start < 3 * 60_000;
    const sameWork = prev && a.kind === "work" && prev.kind === "work" && a.start - prev.end <= 20 * 60_000 && top(prev.apps) === top(a.apps);
    if (prev && prev.kind === "work" && (short || sameWork)) {
      prev.end = Math.max(prev.end, a.end);
      for (const [k, v] of a.apps) add(prev.apps, k, v);
      for (const [k, v] of a.pages) add(prev.pages, k, v);
      continue;
    }
    merged.push(a);
  }
  const out: Arc[] = [];
  for (const a of merged) {
    const prev = out[out.length - 1];
    if (prev) {
      const gap = a.start - prev.end;
      if (gap > 45 * 60_000 && gap < 4 * 3_600_000) out.push({ kind: "away", start: prev.end, end: a.start, names: [], page: null, title: null, apps: new Map(), pages: new Map() });
    }
    a.names = topNames(a.apps);
    a.page = top(a.pages);
    out.push(a);
  }
  return out;
}

// What the month picker tells of each day beside its time on screen: the meetings of its day log, and
// the page watched longest in its breaks.
export interface DayNotes {
  meetings: number;
  watched: string | null;
}

export function monthDayNotes(stretches: Stretch[], localDate: (ms: number) => string): Map<string, DayNotes> {
  const byDay = new Map<string, Stretch[]>();
  for (const s of stretches) {
    const d = s.date || localDate(s.start_ms);
    byDay.set(d, [...(byDay.get(d) ?? []), s]);
  }
  const out = new Map<string, DayNotes>();
  for (const [d, list] of byDay) {
    const arcs = dayArcs(list);
    const watched = new Map<string, number>();
    for (const a of arcs) if (a.kind === "break" && a.page && a.names.some((n) => VIDEO.includes(siteName(n)))) add(watched, a.page, a.end - a.start);
    const meetings = arcs.filter((a) => a.kind === "meeting").length;
    const page = top(watched);
    if (meetings || page) out.set(d, { meetings, watched: page });
  }
  return out;
}

export const meetingsLine = (n: number) => (n === 1 ? "1 meeting" : `${n} meetings`);

// The month picker's durations, from minutes; rounded before the split so 119.6 is 2 h, not 1 h 60 min.
export function monthDuration(minutes: number): string {
  if (minutes < 1) return "under a minute";
  const m = Math.round(minutes);
  return m >= 60 ? `${Math.floor(m / 60)} h ${m % 60} min` : `${m} min`;
}

export function storyDuration(ms: number): string {
  let m = Math.round(ms / 60_000);
  if (m > 15) m = Math.round(m / 5) * 5;
  return m >= 60 ? `~${Math.floor(m / 60)} h ${m % 60} min` : `~${m} min`;
}

export function joinNames(names: string[]): string {
  if (names.length <= 1) return names[0] ?? "something";
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

export function arcTexts(arcs: Arc[]): { at: number; text: string; subject: string }[] {
  const out: { at: number; text: string; subject: string }[] = [];
  let firstWork = true;
  let prevKind: ArcKind | null = null;
  for (const a of arcs) {
    const d = storyDuration(a.end - a.start);
    let text: string;
    let subject: string;
    if (a.kind === "away") [text, subject] = [`Away for ${d}`, "away"];
    else if (a.kind === "meeting") [text, subject] = [`In a meeting: ${a.title ?? "a meeting"} (${d})`, `meeting:${a.title}`];
    else if (a.kind === "break") {
      subject = a.page ? `watch:${a.page}` : `break:${joinNames(a.names)}`;
      text = a.page && a.names.some((n) => VIDEO.includes(siteName(n))) ? `Took a break watching ${a.page} (${d})` : `Took a break on ${joinNames(a.names)} (${d})`;
    } else {
      const names = joinNames(a.names);
      subject = `work:${names}`;
      if (firstWork) text = `Started on ${names} (${d})`;
      else if (prevKind === "break" || prevKind === "away" || prevKind === "meeting") text = `Back on ${names} (${d})`;
      else text = `Then ${names} (${d})`;
      firstWork = false;
    }
    prevKind = a.kind;
    out.push({ at: a.start, text, subject });
  }
  return out;
}

export function partOfDay(ms: number): "Night" | "Morning" | "Afternoon" | "Evening" {
  const h = new Date(ms).getHours();
  if (h < 5) return "Night";
  if (h < 12) return "Morning";
  if (h < 17) return "Afternoon";
  if (h < 22) return "Evening";
  return "Night";
}

// Each part of the day reads as one sentence: "Worked in Figma (~1 h), then back on Slack (~20 min)."
export function storyParts(arcs: Arc[]): { part: string; text: string }[] {
  const parts: { part: string; texts: string[] }[] = [];
  for (const t of arcTexts(arcs)) {
    const part = partOfDay(t.at);
    const last = parts[parts.length - 1];
    if (!last || last.part !== part) parts.push({ part, texts: [t.text] });
    else last.texts.push(t.text);
  }
  return parts.map(({ part, texts }) => {
    const [first, ...rest] = texts;
    const head = first.startsWith("Then ") ? `Worked in ${first.slice(5)}` : first;
    const tail = rest.map((t) => `then ${(t.charAt(0).toLowerCase() + t.slice(1)).replace(/^then /, "")}`);
    return { part, text: `${[head, ...tail].join(", ")}.` };
  });
}

export function timelineLines(arcs: Arc[]): { at: number; text: string }[] {
  const out: { at: number; text: string }[] = [];
  let prevSubject: string | null = null;
  for (const t of arcTexts(arcs)) {
    if (t.subject === prevSubject) continue;
    prevSubject = t.subject;
    const text = t.text.replace(/^Then /, "");
    out.push({ at: t.at, text: text.charAt(0).toUpperCase() + text.slice(1) });
  }
  return out;
}
