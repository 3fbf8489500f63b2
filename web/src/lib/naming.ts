// Formatting of times, durations, sizes, meeting platforms and meeting titles. Every function takes an
// optional locale so that tests can pin one; pages pass nothing and get the system's.

const OFFSET_AT_END = /(Z|[+-]\d{2}:?\d{2})$/i;

export function parseTime(v: unknown): number {
  if (typeof v === "number") return Number.isFinite(v) ? v : 0;
  if (v instanceof Date) {
    const t = v.getTime();
    return Number.isFinite(t) ? t : 0;
  }
  if (typeof v === "string") {
    const s = v.trim();
    if (!s) return 0;
    const asWritten = OFFSET_AT_END.test(s) || !s.includes("T");
    const t = Date.parse(asWritten ? s : `${s}Z`);
    return Number.isFinite(t) ? t : 0;
  }
  return 0;
}

// Half-way cases go to the even neighbour: half a minute either side of a start still reads "now", while
// a minute and a half ago reads two.
function roundHalfEven(x: number): number {
  const f = Math.floor(x);
  const d = x - f;
  const r = d > 0.5 || (d === 0.5 && f % 2 !== 0) ? f + 1 : f;
  return r || 0;
}

// A formatter is costly to build and long lists format hundreds of times, so each shape is built once.
const formatters = new Map<string, Intl.DateTimeFormat>();

// The first date formatter of a page loads the locale's data, tens of milliseconds on its own; a page
// that will show times builds the common one while it is idle, so no view pays for it on opening.
export function warmFormatters(): void {
  const run = () => void timeOfDay(Date.now());
  if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 2000 });
  else setTimeout(run, 0);
}

function formatter(locale: string | undefined, opts: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale ?? ""}|${JSON.stringify(opts)}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, opts);
    formatters.set(key, f);
  }
  return f;
}

// Timelines format a time per row, so this shape skips even the key building of formatter().
const clockFormatters = new Map<string, Intl.DateTimeFormat>();

export function timeOfDay(ms: number, locale?: string): string {
  if (!(ms > 0)) return "";
  let f = clockFormatters.get(locale ?? "");
  if (!f) clockFormatters.set(locale ?? "", (f = formatter(locale, { hour: "numeric", minute: "2-digit" })));
  return f.format(ms);
}

export function startLabel(start: unknown, now: number): string {
  if (typeof start !== "number" || !(start > 0)) return "";
  const minutes = roundHalfEven((start - now) / 60000);
  if (minutes >= 60) {
    const h = Math.floor(minutes / 60);
    const m = minutes % 60;
    return m === 0 ? `in ${h} h` : `in ${h} h ${m} min`;
  }
  if (minutes >= 1) return `in ${minutes} min`;
  if (minutes === 0) return "now";
  return `started ${-minutes} min ago`;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function dayIndex(d: Date): number {
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86400000);
}

function dateLabel(d: Date, now: Date, locale?: string): string {
  const opts: Intl.DateTimeFormatOptions = { day: "numeric", month: "short" };
  if (d.getFullYear() !== now.getFullYear()) opts.year = "numeric";
  return formatter(locale, opts).format(d);
}

function weekday(d: Date, locale?: string): string {
  return formatter(locale, { weekday: "short" }).format(d);
}

export function whenLabel(ms: number, now: number, locale?: string): string {
  if (!(ms > 0)) return "";
  const d = new Date(ms);
  const n = new Date(now);
  if (sameDay(d, n)) return timeOfDay(ms, locale);
  const back = dayIndex(n) - dayIndex(d);
  if (back >= 0 && back <= 6) return `${weekday(d, locale)} ${timeOfDay(ms, locale)}`;
  return dateLabel(d, n, locale);
}

export function ageLabel(ms: number, now: number, locale?: string): string {
  const s = (now - ms) / 1000;
  if (s < 60) return "now";
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  const d = new Date(ms);
  const n = new Date(now);
  if (sameDay(d, n)) return `${Math.floor(s / 3600)}h`;
  if (s < 518400) return weekday(d, locale);
  return dateLabel(d, n, locale);
}

export function formatDuration(ms: number): string {
  if (!(ms > 0)) return "";
  const minutes = Math.max(1, Math.round(ms / 60000));
  if (minutes < 60) return `${minutes} min`;
  if (minutes >= 1440 && minutes % 1440 === 0) return `${minutes / 1440} d`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `${h} h` : `${h} h ${m} min`;
}

export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return "";
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  if (bytes < 1024 ** 2) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1024 ** 3) return `${Math.round(bytes / 1024 ** 2)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

export function recordingElapsedMs(rec: { elapsed_ms?: number | null; running_since_ms?: number | null } | null | undefined, now: number): number {
  if (!rec) return 0;
  const base = typeof rec.elapsed_ms === "number" ? rec.elapsed_ms : 0;
  if (typeof rec.running_since_ms !== "number") return base;
  return base + Math.max(0, now - rec.running_since_ms);
}

const NO_PLATFORM = new Set(["unknown", "vory", "none", "other"]);

export function platformName(platform: string | null | undefined): string | null {
  if (!platform) return null;
  const text = platform.replace(/[_-]/g, " ").trim();
  const lower = text.toLowerCase();
  if (!text || NO_PLATFORM.has(lower)) return null;
  if (lower.includes("meet")) return "Google Meet";
  if (lower.includes("zoom")) return "Zoom";
  if (/teams?\b/.test(lower)) return "Microsoft Teams";
  if (lower.includes("webex")) return "Webex";
  if (lower.includes("slack")) return "Slack huddle";
  return text.charAt(0).toUpperCase() + text.slice(1);
}

const PLACEHOLDER_TITLES = new Set([
  "(no title)",
  "no title",
  "untitled",
  "untitled meeting",
  "untitled event",
  "unknown",
  "unknown meeting",
  "new meeting",
  "this meeting",
]);

export function meetingTitle(
  title: string | null | undefined,
  platform: string | null | undefined,
  start: unknown,
  noun = "Meeting",
  locale?: string,
): string {
  const t = (title ?? "").trim();
  const name = platformName(platform);
  const lower = t.toLowerCase();
  const placeholder =
    !t ||
    PLACEHOLDER_TITLES.has(lower) ||
    (name !== null && lower === `${name} meeting`.toLowerCase()) ||
    (!!platform && lower === `${platform} meeting`.toLowerCase());
  if (!placeholder) return t;
  const time = timeOfDay(parseTime(start), locale);
  if (!time) return name ?? noun;
  return name ? `${name}, ${time}` : `${noun} at ${time}`;
}
