// The Search view's rules that need no page: what a clip is, how lists are grouped, which queries ask for
// the next meeting or the weather, and the sentences of the empty and no-result states.

export type ClipType = "image" | "link" | "file" | "color" | "email" | "text";

export interface ClipRow {
  id: number;
  text: string;
  app: string | null;
  kind: string;
  pinned: boolean;
  at_ms: number;
  title: string | null;
  width: number | null;
  height: number | null;
}

export interface ClipOcr {
  title?: string;
  text?: string;
  labels?: string[];
}

export interface ClipMeta {
  type: ClipType;
  label: string;
  code?: boolean;
  paths?: string[];
  url?: string;
}

// Where a browser clip came from: the screen log's site and window title around the moment of the copy.
export interface ClipOrigin {
  site: string;
  title: string;
}

// The answer of `clip_origins`, a map from clip id to origin; entries without a site are dropped.
export function parseOrigins(answer: unknown): Record<string, ClipOrigin> {
  const out: Record<string, ClipOrigin> = {};
  if (!answer || typeof answer !== "object" || Array.isArray(answer)) return out;
  for (const [id, v] of Object.entries(answer as Record<string, unknown>)) {
    const r = v as Record<string, unknown> | null;
    const site = typeof r?.site === "string" ? r.site.trim() : "";
    if (!site) continue;
    out[id] = { site, title: typeof r?.title === "string" ? r.title.trim() : "" };
  }
  return out;
}

// The origin as the selected clip's pane shows it.
export const originLine = (o: ClipOrigin): string => (o.title && o.title !== o.site ? `${o.site} · ${o.title}` : o.site);

export function parseClips(answer: unknown): ClipRow[] {
  if (!Array.isArray(answer)) return [];
  const seen = new Set<number>();
  const out: ClipRow[] = [];
  for (const r of answer) {
    if (!r || typeof r !== "object") continue;
    const c = r as Record<string, unknown>;
    if (typeof c.id !== "number" || !Number.isFinite(c.id) || typeof c.text !== "string" || seen.has(c.id)) continue;
    seen.add(c.id);
    out.push({
      id: c.id,
      text: c.text,
      app: typeof c.app === "string" ? c.app : null,
      kind: typeof c.kind === "string" ? c.kind : "text",
      pinned: c.pinned === true,
      at_ms: typeof c.at_ms === "number" ? c.at_ms : 0,
      title: typeof c.title === "string" && c.title ? c.title : null,
      width: typeof c.width === "number" ? c.width : null,
      height: typeof c.height === "number" ? c.height : null,
    });
  }
  return out;
}

// ---- colours: strict, so "rgb(300, 0, 0)" stays text ----

const HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const UNSIGNED = "(?:\\d+(?:\\.\\d+)?|\\.\\d+)";
const NUM = `[+]?${UNSIGNED}`;

function channel(tok: string): boolean {
  if (tok.endsWith("%")) {
    const v = Number(tok.slice(0, -1));
    return new RegExp(`^${NUM}%$`).test(tok) && v <= 100;
  }
  return new RegExp(`^${NUM}$`).test(tok) && Number(tok) <= 255;
}

function alpha(tok: string): boolean {
  if (tok.endsWith("%")) return new RegExp(`^${NUM}%$`).test(tok) && Number(tok.slice(0, -1)) <= 100;
  return new RegExp(`^${NUM}$`).test(tok) && Number(tok) <= 1;
}

function hue(tok: string): boolean {
  const m = tok.match(new RegExp(`^(-?${UNSIGNED})(deg)?$`));
  return !!m && Math.abs(Number(m[1])) <= 360;
}

const pct = (tok: string) => tok.endsWith("%") && channel(tok);

// Either comma syntax "a, b, c[, alpha]" or space syntax "a b c[ / alpha]".
function args(body: string): { parts: string[]; alpha: string | null } | null {
  const b = body.trim();
  if (b.includes(",")) {
    const parts = b.split(",").map((s) => s.trim());
    if (parts.some((p) => !p)) return null;
    if (parts.length === 3) return { parts, alpha: null };
    if (parts.length === 4) return { parts: parts.slice(0, 3), alpha: parts[3] };
    return null;
  }
  const [main, a, ...rest] = b.split("/");
  if (rest.length) return null;
  const parts = main.trim().split(/\s+/);
  if (parts.length !== 3) return null;
  if (a !== undefined && !a.trim()) return null;
  return { parts, alpha: a === undefined ? null : a.trim() };
}

export function isColour(text: string): boolean {
  const t = text.trim();
  if (!t || t.length > 40) return false;
  if (HEX.test(t)) return true;
  const m = t.match(/^(rgba?|hsla?)\((.*)\)$/i);
  if (!m) return false;
  const a = args(m[2]);
  if (!a) return false;
  if (a.alpha !== null && !alpha(a.alpha)) return false;
  if (m[1].toLowerCase().startsWith("rgb")) {
    const pcts = a.parts.filter((p) => p.endsWith("%")).length;
    return (pcts === 0 || pcts === 3) && a.parts.every(channel);
  }
  return hue(a.parts[0]) && pct(a.parts[1]) && pct(a.parts[2]);
}

// ---- links ----

const cap = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);
const decode = (s: string) => {
  try {
    return decodeURIComponent(s.replace(/\+/g, " "));
  } catch {
    return s;
  }
};

export function linkLabel(raw: string, title: string | null = null): string {
  let u: URL;
  try {
    u = new URL(raw.trim());
  } catch {
    return raw.trim();
  }
  const host = u.hostname.toLowerCase().replace(/^www\./, "");
  const seg = u.pathname.split("/").filter(Boolean);
  const p = u.pathname;
  if (host === "x.com" || host === "twitter.com" || host === "mobile.twitter.com") {
    if (seg[1] === "status" && seg[0]) return `Post by @${seg[0]}`;
    if (seg[0] && seg.length === 1) return `@${seg[0]} on X`;
  }
  if (host === "gist.github.com" && seg[0]) return `Gist by ${seg[0]}`;
  if (host === "meet.google.com" && seg[0]) return `Google Meet · ${seg[0]}`;
  if (host.endsWith("zoom.us")) {
    if (seg[0] === "j" && seg[1]) return `Zoom meeting · ${seg[1]}`;
    if (seg[0] === "rec") return "Zoom recording";
  }
  if (host === "teams.microsoft.com" || host === "teams.live.com") {
    if (p.includes("meetup-join") || seg[0] === "meet") return "Teams meeting";
    if (p.includes("/l/message") || p.includes("/l/chat")) return "Teams message";
  }
  if (host.endsWith("slack.com")) {
    if (seg[0] === "archives" && seg[2]) return "Slack message";
    if (seg[0] === "archives" && seg[1]) return "Slack channel";
    if (seg[0] === "files") return "Slack file";
  }
  if (host === "drive.google.com") {
    if (p.includes("/folders/")) return "Google Drive folder";
    if (seg[0] === "file" || p.startsWith("/open")) return "Google Drive file";
  }
  if (host === "calendar.google.com") return "Google Calendar";
  if (host === "mail.google.com") return "Gmail";
  if (host === "docs.google.com") {
    const kinds: Record<string, string> = { document: "Google Doc", spreadsheets: "Google Sheet", presentation: "Google Slides", forms: "Google Form", drawings: "Google Drawing" };
    if (kinds[seg[0]]) return kinds[seg[0]];
  }
  if (host.endsWith("notion.so") || host.endsWith("notion.site")) return "Notion page";
  if (host === "figma.com") {
    if (seg[0] === "board") return "FigJam";
    if (seg[0] === "slides") return "Figma Slides";
    if (seg[0] === "proto") return "Figma prototype";
    if ((seg[0] === "file" || seg[0] === "design") && seg[2]) return `${decode(seg[2]).replace(/-/g, " ")} file`;
    return "Figma";
  }
  if (host === "youtube.com" || host === "m.youtube.com" || host === "youtu.be") {
    return title ? `${title.replace(/\s*-\s*YouTube$/, "")} on YouTube` : "YouTube video";
  }
  if (host === "linkedin.com") {
    if (seg[0] === "in" && seg[1]) return `${cap(decode(seg[1]).replace(/-[0-9a-f]{6,}$/i, "").replace(/-/g, " "))} on LinkedIn`;
    if (seg[0] === "posts" || seg[0] === "feed") return "LinkedIn post";
  }
  const path = seg.length ? `/${seg.slice(0, 2).map(decode).join("/")}` : "";
  return `${host}${path}`;
}

// ---- files ----

const PATH_LINE = /^(?:file:\/\/\S+|\/[^\0\n]+|[A-Za-z]:\\[^\0\n]*|\\\\[^\0\n]+)$/;

export function filePaths(text: string): string[] | null {
  const lines = text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  if (!lines.length || !lines.every((l) => PATH_LINE.test(l))) return null;
  return lines.map((l) => (l.startsWith("file://") ? decode(l.slice(7)) : l));
}

export const baseName = (path: string) => path.replace(/[\\/]+$/, "").split(/[\\/]/).pop() ?? path;

const EMAIL = /^(?:mailto:)?[^\s@<>()]+@[^\s@<>()]+\.[a-z]{2,}$/i;

export function clipMeta(clip: Pick<ClipRow, "text" | "kind" | "title" | "width" | "height">, ocr?: ClipOcr | null): ClipMeta {
  const text = clip.text.trim();
  if (clip.kind === "image") {
    const label = ocr?.title || (clip.width && clip.height ? `Image (${clip.width}×${clip.height})` : "Image");
    return { type: "image", label };
  }
  if (/^https?:\/\/\S+$/i.test(text)) return { type: "link", label: linkLabel(text, clip.title), url: text };
  const paths = clip.kind === "file" || clip.kind === "files" || PATH_LINE.test(text.split(/\r?\n/)[0] ?? "") ? filePaths(text) : null;
  if (paths) return { type: "file", label: paths.length === 1 ? baseName(paths[0]) : `${paths.length} files`, paths };
  if (isColour(text)) return { type: "color", label: text };
  if (EMAIL.test(text)) return { type: "email", label: text.replace(/^mailto:/i, "") };
  const first = text.split(/\r?\n/)[0] ?? "";
  return { type: "text", label: first.length > 80 ? `${first.slice(0, 79)}…` : first, code: clip.kind === "code" || undefined };
}

export const TYPE_FILTERS: { id: string; label: string; types: ClipType[] | null }[] = [
  { id: "all", label: "All types", types: null },
  { id: "text", label: "Text", types: ["text", "email"] },
  { id: "image", label: "Images", types: ["image"] },
  { id: "file", label: "Files", types: ["file"] },
  { id: "link", label: "Links", types: ["link"] },
  { id: "color", label: "Colors", types: ["color"] },
];

// ---- dates ----

function dayNumber(ms: number): number {
  const d = new Date(ms);
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86_400_000);
}

export function dateGroup(ms: number, now: number, pinned = false, locale?: string): string {
  if (pinned) return "Pinned";
  const back = dayNumber(now) - dayNumber(ms);
  if (back <= 0) return "Today";
  if (back === 1) return "Yesterday";
  const d = new Date(ms);
  if (back < 7) return d.toLocaleDateString(locale, { weekday: "long" });
  if (d.getFullYear() === new Date(now).getFullYear()) return d.toLocaleDateString(locale, { day: "numeric", month: "short" });
  return d.toLocaleDateString(locale, { day: "numeric", month: "short", year: "numeric" });
}

export function groupByDate<T>(items: T[], at: (t: T) => number, pinned: (t: T) => boolean, now: number, locale?: string): { label: string; items: T[] }[] {
  const groups: { label: string; items: T[] }[] = [];
  const index = new Map<string, number>();
  for (const it of items) {
    const label = dateGroup(at(it), now, pinned(it), locale);
    let i = index.get(label);
    if (i === undefined) {
      i = groups.push({ label, items: [] }) - 1;
      index.set(label, i);
    }
    groups[i].items.push(it);
  }
  const p = groups.findIndex((g) => g.label === "Pinned");
  if (p > 0) groups.unshift(...groups.splice(p, 1));
  return groups;
}

// ---- queries ----

const NEXT_A = /\b(?:next|upcoming|coming up|soonest)\s+(?:meetings?|calls?|events?|appointments?)\b/i;
const NEXT_B = /\bmeetings?\s+(?:next|today|coming up)\b/i;
const NEXT_C = /^(?:next|upcoming|what['’]?s next|what is next|agenda)\??$/i;

export function asksNextMeeting(q: string): boolean {
  const t = q.trim();
  if (t.length < 4) return false;
  return NEXT_A.test(t) || NEXT_B.test(t) || NEXT_C.test(t);
}

const WEATHER_A = /\b(?:what['’]?s|what is|how['’]?s|how is|show me)\s+(?:the\s+)?(?:weather|forecast|temperature)\b/i;
const WEATHER_B = /\b(?:will it|is it(?: going to| gonna)?|does it)\s+(?:rain|snow)\b/i;

export function isWeatherQuery(q: string): boolean {
  return WEATHER_A.test(q) || WEATHER_B.test(q);
}

export interface UpcomingEvent {
  key: string;
  title: string;
  start_ms: number;
  end_ms: number | null;
  all_day: boolean;
  declined: boolean;
  join_url: string | null;
  platform: string | null;
}

const time = (v: unknown): number => (typeof v === "number" ? v : typeof v === "string" ? Date.parse(v) || 0 : 0);

export function parseUpcoming(answer: unknown): UpcomingEvent[] {
  const raw = Array.isArray(answer) ? answer : Array.isArray((answer as { events?: unknown })?.events) ? (answer as { events: unknown[] }).events : [];
  const out: UpcomingEvent[] = [];
  for (const r of raw) {
    if (!r || typeof r !== "object") continue;
    const e = r as Record<string, unknown>;
    const start = time(e.start_ms ?? e.start ?? e.starts_at);
    const key = e.key ?? e.join_key ?? e.id;
    if (!start || (typeof key !== "string" && typeof key !== "number")) continue;
    const end = time(e.end_ms ?? e.end ?? e.ends_at) || null;
    const status = String(e.response_status ?? e.my_response ?? e.status ?? "").toLowerCase();
    out.push({
      key: String(key),
      title: typeof e.title === "string" ? e.title : "",
      start_ms: start,
      end_ms: end,
      all_day: e.all_day === true || e.is_all_day === true,
      declined: e.declined === true || status === "declined",
      join_url: typeof (e.join_url ?? e.meeting_url) === "string" ? String(e.join_url ?? e.meeting_url) : null,
      platform: typeof e.platform === "string" && e.platform ? e.platform : null,
    });
  }
  return out;
}

// The meeting running now (up to its end, or ten minutes past its start when it has none) or the next to start.
export function nextMeeting(events: UpcomingEvent[], now: number): UpcomingEvent | null {
  const live = (e: UpcomingEvent) => (e.end_ms ? now < e.end_ms : now < e.start_ms + 10 * 60_000);
  const ok = events.filter((e) => !e.declined && !e.all_day && live(e)).sort((a, b) => a.start_ms - b.start_ms);
  return ok[0] ?? null;
}

export function noResultSentence(o: { signedIn: boolean; activity: boolean }): string {
  const sources = ["meetings", ...(o.signedIn ? ["mail", "tasks"] : []), ...(o.activity ? ["screen activity"] : []), "clipboard", "dictations"];
  const tail = o.signedIn ? " Connected apps are not searched here." : " Mail and connected apps are not searched here.";
  return `No match in your ${sources.join(", ")} or chosen folders on this computer.${tail}`;
}

export interface NoResultHint {
  title: string;
  line: string;
  // The Settings section that sets the missing source up.
  section: "clipboard";
}

// What a search with no results could not look at: files when no folder is chosen, what was copied when
// the clipboard history is off. Only the hints that matter to the kind filtered by are given.
export function noResultHints(o: { folders: number; history: boolean; filter: string }): NoResultHint[] {
  const out: NoResultHint[] = [];
  if (o.folders === 0 && (o.filter === "all" || o.filter === "file")) out.push({ title: "No folders chosen", line: "Choose folders in Settings to include your files", section: "clipboard" });
  if (!o.history && (o.filter === "all" || o.filter === "clip")) out.push({ title: "Clipboard history is off", line: "Turn it on in Settings to include what you copy", section: "clipboard" });
  return out;
}

// ---- quick answers ----

export interface QuickAnswer {
  kind: "calc" | "currency" | "weather";
  shown: string;
  copy: string;
  note?: string;
}

export function formatNumber(v: number, locale?: string): string {
  if (Math.abs(v) >= 1e15) return String(v);
  return v.toLocaleString(locale, { maximumFractionDigits: 10 });
}

export function quickAnswer(raw: unknown, locale?: string): QuickAnswer | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (r.kind === "calc" && typeof r.result === "string") {
    const note = typeof r.note === "string" ? r.note : undefined;
    if (typeof r.value !== "number" || !Number.isFinite(r.value)) return { kind: "calc", shown: r.result, copy: r.result, note };
    const number = formatNumber(r.value, locale);
    // The engine marks an approximate result with "≈ "; the formatted number keeps the mark.
    return { kind: "calc", shown: r.result.startsWith("≈ ") ? `≈ ${number}` : number, copy: number, note };
  }
  if (r.kind === "currency" && typeof r.value === "number" && typeof r.to === "string") {
    const shown = `${r.value.toLocaleString(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 })} ${r.to}`;
    return { kind: "currency", shown, copy: shown, note: typeof r.source === "string" ? r.source : undefined };
  }
  if (r.kind === "weather" && typeof r.city === "string" && typeof r.temp === "number") {
    const unit = typeof r.unit === "string" ? r.unit : "°C";
    const days = Array.isArray(r.days) ? (r.days as Record<string, unknown>[]) : [];
    const today = days[0];
    let copy = `${r.city}: ${r.temp}${unit}, ${typeof r.condition === "string" ? r.condition : ""}.`;
    if (today && typeof today.hi === "number" && typeof today.lo === "number") copy += ` Today ${today.hi}°/${today.lo}°`;
    if (today && typeof today.rain === "number") copy += `, rain ${today.rain}%`;
    return { kind: "weather", shown: `${r.city} ${r.temp}${unit}`, copy, note: typeof r.condition === "string" ? r.condition : undefined };
  }
  return null;
}

// ---- search hits ----

export interface Hit {
  source: string;
  reference: string;
  title: string;
  snippet: string;
  at_ms: number;
  exact: boolean;
}

export function parseHits(answer: unknown): Hit[] {
  if (!Array.isArray(answer)) return [];
  const out: Hit[] = [];
  for (const r of answer) {
    if (!r || typeof r !== "object") continue;
    const h = r as Record<string, unknown>;
    if (typeof h.source !== "string" || typeof h.reference !== "string") continue;
    out.push({ source: h.source, reference: h.reference, title: typeof h.title === "string" ? h.title : "", snippet: typeof h.snippet === "string" ? h.snippet : "", at_ms: typeof h.at_ms === "number" ? h.at_ms : 0, exact: h.exact === true });
  }
  return out;
}

// File hits of the file search join the local ones, except files the local search already found.
export function mergeFileHits(local: Hit[], files: Hit[]): Hit[] {
  const have = new Set(local.filter((h) => h.source === "file").map((h) => h.reference));
  return [...local, ...files.filter((h) => h.source === "file" && !have.has(h.reference) && (have.add(h.reference), true))];
}

const WEB_BUTTONS = ["Share", "Open on web", "Ask about this meeting", "Summary", "Transcript", "My notes", "Copy link", "Download"];

export function cleanMeetingTitle(title: string): string {
  let t = title;
  for (const w of WEB_BUTTONS) t = t.split(w).join(" ");
  t = t.replace(/\s{2,}/g, " ").trim();
  return t || "Untitled meeting";
}

export function titleWordsStartWith(title: string, q: string): boolean {
  const words = title.toLowerCase().split(/[^\p{L}\p{N}]+/u).filter(Boolean);
  const qs = q.toLowerCase().split(/\s+/).filter(Boolean);
  return qs.length > 0 && qs.every((w) => words.some((t) => t.startsWith(w)));
}

export function containsEveryWord(hay: string, q: string): boolean {
  const h = hay.toLowerCase();
  const qs = q.toLowerCase().split(/\s+/).filter(Boolean);
  return qs.length > 0 && qs.every((w) => h.includes(w));
}

const BROWSERS = /chrome|safari|firefox|edge|brave|arc|opera|vivaldi|\bdia\b|comet|zen/i;
export const isBrowser = (app: string | null) => !!app && BROWSERS.test(app);

// What a result hands to Ask as the start of a question.

const QUOTE_LIMIT = 600;
const KIND_SINGULAR: Record<string, string> = { clip: "clip", dictation: "dictation", file: "file", meeting: "meeting", mail: "mail", task: "task", activity: "activity", event: "event" };

const quoted = (text: string) => `“${Array.from(text).slice(0, QUOTE_LIMIT).join("")}”`;

export interface DraftSource {
  kind: string;
  text: string;
  snippet: string;
  title: string;
  app?: string | null;
  path?: string;
  at: number;
}

export function answerDraftFor(r: DraftSource, locale?: string): string {
  if (r.kind === "activity") {
    const when = new Date(r.at).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
    return `${quoted(r.snippet || r.text)} (on screen in ${r.app || "an app"}, ${when})\n\n`;
  }
  const source = r.kind === "file" && r.path ? baseName(r.path) : r.kind === "meeting" ? `the meeting ${r.title}` : r.app || KIND_SINGULAR[r.kind] || r.kind;
  return `${quoted(r.text || r.snippet)} (from ${source})\n\n`;
}

export const prepareDraft = (title: string) => `Help me prepare for “${title}”: who is in it, what we last discussed and what is open.`;

// ---- the result pane ----

// The media type a clipped video is played as, by its name's extension; null for a file that is no video.
export function videoType(path: string): string | null {
  const ext = /\.([a-z0-9]+)$/i.exec(baseName(path))?.[1]?.toLowerCase();
  if (ext === "mov") return "video/quicktime";
  if (ext === "m4v") return "video/x-m4v";
  if (ext === "webm") return "video/webm";
  if (ext === "mp4") return "video/mp4";
  return null;
}

// The host and path a link preview names under its label, without the scheme, "www." or a trailing "/".
export function linkPlace(url: string): string {
  try {
    const u = new URL(url);
    return `${u.hostname.replace(/^www\./, "")}${u.pathname === "/" ? "" : u.pathname}`;
  } catch {
    return url;
  }
}

export const PANE_FILES = 6;
