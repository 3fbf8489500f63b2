// Settings rules without a page: the sections, shortcut capture, dictionary checks, suggested apps and the
// update state line.
import { errorKind } from "../../lib/errors";
import { CODE_KEYS, type KeyEventLike } from "../../lib/keys";

export interface SectionDef {
  id: string;
  label: string;
  prefs: boolean;
}

export const SECTIONS: readonly SectionDef[] = [
  { id: "account", label: "Account", prefs: false },
  { id: "shortcuts", label: "Shortcuts", prefs: true },
  { id: "dictation", label: "Dictation", prefs: true },
  { id: "dictionary", label: "Dictionary", prefs: false },
  { id: "speech", label: "Speech", prefs: true },
  { id: "meetings", label: "Meetings", prefs: true },
  { id: "ask", label: "Ask", prefs: true },
  { id: "clipboard", label: "Clipboard", prefs: true },
  { id: "history", label: "History", prefs: true },
  { id: "connections", label: "Connections", prefs: false },
  { id: "updates", label: "Updates", prefs: true },
];

export function visibleSections(screenContext: boolean): SectionDef[] {
  return SECTIONS.filter((s) => s.id !== "ask" || screenContext);
}

export function stepSection(list: readonly SectionDef[], current: string, key: string): string | null {
  const i = Math.max(0, list.findIndex((s) => s.id === current));
  if (key === "ArrowDown") return list[(i + 1) % list.length].id;
  if (key === "ArrowUp") return list[(i - 1 + list.length) % list.length].id;
  if (key === "Home") return list[0].id;
  if (key === "End") return list[list.length - 1].id;
  return null;
}

export interface KeyPress extends KeyEventLike {
  key: string;
}

// A shortcut field also takes the keypad's Enter, as Enter.
const PUNCT: Readonly<Record<string, string>> = { ...CODE_KEYS, NumpadEnter: "Enter" };

function keyName(code: string): string | null {
  let m = code.match(/^Key([A-Z])$/);
  if (m) return m[1];
  m = code.match(/^Digit(\d)$/);
  if (m) return m[1];
  m = code.match(/^F(\d{1,2})$/);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= 24) return `F${m[1]}`;
  return PUNCT[code] ?? null;
}

// What a key press in a capturing shortcut field means: the new shortcut, a cancel, or nothing yet
// (a lone modifier, an unusable key, or a key without any modifier).
export function captureShortcut(e: KeyPress): { kind: "set"; value: string } | { kind: "cancel" } | { kind: "wait" } {
  if (e.key === "Escape" && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) return { kind: "cancel" };
  const key = keyName(e.code);
  if (!key) return { kind: "wait" };
  const mods = [e.ctrlKey || e.metaKey ? "CommandOrControl" : null, e.altKey ? "Alt" : null, e.shiftKey ? "Shift" : null].filter(Boolean);
  if (!mods.length) return { kind: "wait" };
  return { kind: "set", value: [...mods, key].join("+") };
}

export interface DictEntry {
  from: string;
  to: string;
}

export function parseDictionary(answer: unknown): DictEntry[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((e): e is DictEntry => !!e && typeof e === "object" && typeof (e as DictEntry).from === "string" && typeof (e as DictEntry).to === "string");
}

export const DICT_LIMIT = 80;

export function checkEntry(from: string, to: string, entries: DictEntry[], editing: number | null): { from?: string; to?: string } {
  const out: { from?: string; to?: string } = {};
  const f = from.trim();
  const t = to.trim();
  if (!f) out.from = "Enter what dictation hears.";
  else if ([...f].length > DICT_LIMIT) out.from = "Keep this under 80 characters.";
  else if (entries.some((e, i) => i !== editing && e.from.trim().toLowerCase() === f.toLowerCase())) out.from = `“${f}” already has a correction.`;
  if (!t) out.to = "Enter how it should be written.";
  else if ([...t].length > DICT_LIMIT) out.to = "Keep this under 80 characters.";
  return out;
}

// Undoing a delete puts the entry back after the entry that came before it when it was deleted, into the
// list as it is now: what was added, edited or deleted since stays. An entry whose text was taken again
// in the meantime is not put back twice.
export function putBack(current: DictEntry[], entry: DictEntry, before: DictEntry[], index: number): DictEntry[] {
  const key = entry.from.trim().toLowerCase();
  if (current.some((e) => e.from.trim().toLowerCase() === key)) return current;
  const prev = index > 0 ? before[index - 1] : null;
  const at = prev ? current.indexOf(prev) : -1;
  const place = index === 0 ? 0 : at >= 0 ? at + 1 : Math.min(index, current.length);
  return [...current.slice(0, place), entry, ...current.slice(place)];
}

// ---- speech region ----

// The choices, as the program names them (`speech_region_set` takes these and the catalogue reports them).
export const REGIONS: [string | null, string][] = [
  [null, "Automatic"],
  ["eu", "Europe"],
  ["india", "India"],
  ["us", "United States"],
  ["other", "Elsewhere"],
];

export function regionLabel(id: string | null, label: string, detected: string | null | undefined): string {
  if (id !== null) return label;
  return `Automatic (${detected ? (REGIONS.find((r) => r[0] === detected)?.[1] ?? detected) : "unknown"})`;
}

// `wanted` is the online provider the region would want, when the catalogue names one.
export function regionHint(effective: string | null | undefined, wanted: { configured?: boolean } | null | undefined, provider: string | null | undefined): string {
  if (effective === "eu" && wanted && !wanted.configured) return `Europe adds European dictation languages. Online speech has no EU-hosted option yet, so it goes to ${provider ?? "the online provider"}.`;
  return "Sets which dictation languages are offered, and where online speech is processed.";
}

// ---- suggested apps ----

export interface CatalogApp {
  id: string;
  name: string;
}

// The integration catalogue's toolkits, as a bare list or under `items` or `toolkits`; items without an id
// are skipped, and each id is listed once.
export function parseToolkits(v: unknown): CatalogApp[] {
  const o = v && typeof v === "object" ? (v as Record<string, unknown>) : null;
  const raw = Array.isArray(v) ? v : Array.isArray(o?.items) ? (o!.items as unknown[]) : Array.isArray(o?.toolkits) ? (o!.toolkits as unknown[]) : [];
  const seen = new Set<string>();
  return raw.flatMap((r) => {
    const x = r && typeof r === "object" ? (r as Record<string, unknown>) : null;
    const id = x?.slug ?? x?.id;
    if (typeof id !== "string" || !id || seen.has(id)) return [];
    seen.add(id);
    return [{ id, name: typeof x!.name === "string" && x!.name ? x!.name : id }];
  });
}

// Why the connected apps could not be listed, in the words the Account section uses.
export function connectedAppsProblem(error: string): { line: string; retry: boolean } {
  const kind = errorKind(error);
  if (kind === "signed_out") return { line: "Sign in again to see connected apps.", retry: false };
  if (kind === "offline") return { line: "Can’t reach Vory. Check the connection.", retry: true };
  return { line: "Couldn’t load connected apps.", retry: true };
}

const GOOGLE_DOMAINS = new Set(["gmail.com", "googlemail.com"]);
const MS_NAMES = new Set(["outlook", "hotmail", "live", "msn"]);

export function mailProvider(connected: Set<string>, email: string | null | undefined): "google" | "microsoft" | null {
  if (connected.has("gmail")) return "google";
  if (connected.has("outlook")) return "microsoft";
  const domain = (email ?? "").split("@")[1]?.toLowerCase() ?? "";
  if (GOOGLE_DOMAINS.has(domain)) return "google";
  if (MS_NAMES.has(domain.split(".")[0] ?? "")) return "microsoft";
  return null;
}

export function suggestedApps(catalog: CatalogApp[], connected: Set<string>, email: string | null | undefined): CatalogApp[] {
  const provider = mailProvider(connected, email);
  const mailConnected = connected.has("gmail") || connected.has("outlook");
  const mail = mailConnected ? [] : provider === "google" ? [["gmail"]] : provider === "microsoft" ? [["outlook"], ["gmail"]] : [["gmail"], ["outlook"]];
  const first = provider === "google" ? [["googledrive"], ["googlecalendar"]] : provider === "microsoft" ? [["onedrive"], ["outlook_calendar", "outlookcalendar"], ["microsoft_teams", "microsoftteams"]] : [["googledrive"], ["onedrive"]];
  const rest = provider === "google" ? [["googlesheets"], ["googledocs"]] : provider === "microsoft" ? [["sharepoint"]] : [];
  const groups = [...mail, ...first, ["slack"], ["notion"], ["granola"], ["zoom"], ["hubspot"], ...rest];
  const norm = (s: string) => s.toLowerCase().replace(/[^a-z0-9]/g, "");
  const out: CatalogApp[] = [];
  for (const ids of groups) {
    if (ids.some((id) => connected.has(id) || connected.has(norm(id)))) continue;
    const hit = catalog.find((c) => ids.some((id) => norm(c.id) === norm(id)));
    if (hit && !out.includes(hit)) out.push(hit);
    if (out.length === 5) break;
  }
  return out;
}

// ---- updates ----

export function updateLine(s: { state?: string; version?: string; deferred?: boolean } | null): string {
  const v = s?.version || null;
  switch (s?.state) {
    case "checking":
      return "Checking for updates…";
    case "up_to_date":
      return "Vory is up to date";
    case "downloading":
      return `Downloading ${v ?? "the update"}…`;
    case "ready":
      return `${v ?? "An update"} is ready`;
    case "needs_confirmation":
      return `${v ?? "An update"} is available on this channel`;
    case "installing":
      return "Installing…";
    case "error":
      return "The last update check failed";
    default:
      return s?.deferred ? "The update installs when this recording ends" : "Updates";
  }
}

const TRANSLOCATION = /translocat/i;

// The last check's message as the state line's hint: a translocation error is told by the move line instead.
export function updateHint(s: { state?: string; message?: unknown } | null): string | undefined {
  if (s?.state !== "error" || typeof s.message !== "string" || !s.message.trim() || TRANSLOCATION.test(s.message)) return undefined;
  return s.message;
}

// Whether Settings asks to move the program where updates can install: it runs translocated or outside the
// applications folder, or the last check failed on a translocation or a read-only file system.
export function needsMove(placement: { translocated?: unknown; in_applications?: unknown } | null, s: { state?: string; message?: unknown } | null): boolean {
  if (placement?.translocated === true || placement?.in_applications === false) return true;
  return s?.state === "error" && typeof s.message === "string" && (TRANSLOCATION.test(s.message) || /read-only file system/i.test(s.message));
}

export const HOLD_MS = 800;

export function minutesLabel(min: number): string {
  const m = Math.round(min);
  if (m < 1) return "under a minute";
  if (m < 60) return `${m} min`;
  return m % 60 ? `${Math.floor(m / 60)} h ${m % 60} min` : `${Math.floor(m / 60)} h`;
}

export const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
