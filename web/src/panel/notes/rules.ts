// Pure rules of the Notes view: the meeting phase, the list merged with the live recording, drafts, the
// reconcile of typed and stored notes, back-off, transcript parsing and the copied markdown.

export type Phase = "ready" | "recording" | "loading" | "writing" | "stalled" | "none";

export interface MeetingRow {
  id: string;
  title?: string | null;
  platform?: string | null;
  started_at?: string | number | null;
  ended_at?: string | number | null;
  updated_at?: string | number | null;
  status?: string | null;
  summary?: string | null;
  live?: boolean;
}

export interface MeetingDetails {
  summary?: string | null;
  processing?: boolean | null;
  status?: string | null;
  started_at?: string | number | null;
  ended_at?: string | number | null;
  [k: string]: unknown;
}

const MIN = 60_000;
const HOUR = 60 * MIN;

function ms(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && v.trim()) {
    const s = v.trim();
    const t = Date.parse(/(Z|[+-]\d{2}:?\d{2})$/iu.test(s) || !s.includes("T") ? s : `${s}Z`);
    return Number.isFinite(t) ? t : null;
  }
  return null;
}

export function meetingPhase(d: MeetingDetails | null, live: boolean, seenFinishingAt: number | null, now: number): Phase {
  if (d && typeof d.summary === "string" && d.summary.trim()) return "ready";
  if (live) return "recording";
  if (!d) return "loading";
  const status = d.status ?? "";
  const seen = seenFinishingAt !== null;
  if ((status === "recording" || status === "paused") && !seen) {
    const started = ms(d.started_at);
    return started !== null && now - started < 4 * HOUR ? "recording" : "none";
  }
  const endedAt = seen ? seenFinishingAt : ms(d.ended_at);
  const sinceEnd = endedAt === null ? Infinity : now - endedAt;
  if (d.processing === true) return "writing";
  if ((seen || ["ended", "processing", "recording", "paused", "done"].includes(status)) && sinceEnd < 15 * MIN) return "writing";
  if ((status === "ended" || status === "processing" || seen) && sinceEnd < 24 * HOUR) return "stalled";
  return "none";
}

export function pollInterval(phase: Phase, offlineWithoutDetails: boolean): number | null {
  if (offlineWithoutDetails) return null;
  if (phase === "recording") return 8000;
  if (phase === "writing" || phase === "loading") return 10_000;
  return null;
}

const LIVE_STATES = new Set(["starting", "recording", "paused", "finishing"]);

export interface LiveRecording {
  state: string;
  session_id: string | null;
  title: string | null;
  platform: string | null;
  started_at_ms: number | null;
}

export function mergeLive(rows: MeetingRow[], rec: LiveRecording | null | undefined): MeetingRow[] {
  const out = rows.map((r) => ({ ...r, live: false }));
  if (rec && LIVE_STATES.has(rec.state) && rec.session_id) {
    const i = out.findIndex((r) => r.id === rec.session_id);
    if (i >= 0) out[i].live = true;
    else out.unshift({ id: rec.session_id, title: rec.title, platform: rec.platform, started_at: rec.started_at_ms, status: rec.state === "paused" ? "paused" : "recording", live: true });
  }
  return [...out.filter((r) => r.live), ...out.filter((r) => !r.live)];
}

// Drafts

export interface Draft {
  id: string;
  title: string;
  html: string;
  linked?: unknown;
  added?: unknown[];
  created_at: number;
  updated_at: number;
}

export const MAX_DRAFTS = 50;

export function htmlIsEmpty(html: string): boolean {
  return html.replace(/<(img|figure|a)\b/giu, "x<").replace(/<[^>]*>/gu, "").replace(/&nbsp;/gu, " ").trim() === "";
}

export function isEmptyDraft(d: Draft): boolean {
  return !d.title.trim() && htmlIsEmpty(d.html) && !d.linked && !(d.added && d.added.length);
}

export function normaliseDrafts(list: Draft[]): Draft[] {
  return list
    .filter((d) => d && typeof d.id === "string" && !isEmptyDraft(d))
    .sort((a, b) => b.updated_at - a.updated_at)
    .slice(0, MAX_DRAFTS);
}

// Reconciling the notes shown with the server's and the local copy

export interface LocalCopy {
  html: string;
  at: number;
  blind: boolean;
}

export interface Reconciled {
  html: string;
  save: boolean;
  dropLocal: boolean;
}

export function reconcile(server: string, local: LocalCopy | null, typed: string | null): Reconciled {
  const put = (text: string, blind: boolean): string => (blind && !server.startsWith(text) && server ? text + server : text);
  if (typed !== null && typed !== server) {
    const html = put(typed, !!local?.blind);
    return { html, save: html !== server, dropLocal: false };
  }
  if (local && local.html !== server) {
    const html = put(local.html, local.blind);
    return { html, save: html !== server, dropLocal: false };
  }
  return { html: server, save: false, dropLocal: !!local };
}

export function loadRetryDelay(failures: number): number {
  return failures <= 8 ? Math.min(2000 * 2 ** (failures - 1), 30_000) : 30_000;
}

export function saveRetryDelay(attempt: number): number | null {
  return attempt > 5 ? null : Math.min(1000 * 2 ** (attempt - 1), 30_000);
}

// Whether a failed save is the native side telling that it cannot take these arguments, so the notes go
// to the backend directly.
export function saveNeedsFallback(error: string): boolean {
  const t = error.toLowerCase();
  return t.includes("missing required") || t.includes("invalid args") || t.includes("invalid arguments");
}

// Transcript

export interface SpeakerTurn {
  speaker: string;
  time: string | null;
  text: string;
}

const TIME = String.raw`\d{1,2}:\d{2}(?::\d{2})?`;
const LINE = new RegExp(String.raw`^\s*(?:[\[(](${TIME})[\])]\s*)?([^:\[\]()]{1,40}?)\s*(?:[\[(](${TIME})[\])])?\s*:\s*(.*)$`, "u");

export function parseTranscript(text: string, me: { name?: string | null } = {}): SpeakerTurn[] | null {
  const lines = text.split(/\r?\n/u).filter((l) => l.trim());
  if (!lines.length) return null;
  const turns: SpeakerTurn[] = [];
  let matched = 0;
  const speakers = new Set<string>();
  const mine = new Set(["you", "me"]);
  if (me.name?.trim()) {
    mine.add(me.name.trim().toLowerCase());
    mine.add(me.name.trim().split(/\s+/u)[0].toLowerCase());
  }
  for (const l of lines) {
    const m = LINE.exec(l);
    if (m && m[2].trim() && !/^https?$/iu.test(m[2].trim())) {
      matched += 1;
      const raw = m[2].trim();
      const speaker = mine.has(raw.toLowerCase()) ? "You" : raw;
      speakers.add(speaker);
      turns.push({ speaker, time: m[1] ?? m[3] ?? null, text: m[4].trim() });
    } else if (turns.length) turns[turns.length - 1].text += `\n${l.trim()}`;
    else turns.push({ speaker: "", time: null, text: l.trim() });
  }
  if (matched / lines.length < 0.6 || speakers.size < 1 || speakers.size > 12) return null;
  return turns;
}

// Copy notes

export function copyNotesText(p: { title: string; when: string; people: string; summary: string; items: string[]; notes: string }): string {
  const parts = [`# ${p.title}`, p.people ? `${p.when} · ${p.people}` : p.when];
  if (p.summary.trim()) parts.push(`## Summary\n\n${p.summary.trim()}`);
  if (p.items.length) parts.push(`## Action items\n\n${p.items.map((i) => `- ${i}`).join("\n")}`);
  if (p.notes.trim()) parts.push(`## My notes\n\n${p.notes.trim()}`);
  return parts.join("\n\n") + "\n";
}

export function peopleLine(names: string[]): string {
  const first = names.map((n) => n.trim().split(/\s+/u)[0]).filter(Boolean);
  if (first.length <= 1) return first.join("");
  if (first.length === 2) return `${first[0]} and ${first[1]}`;
  return `${first[0]}, ${first[1]} and ${first.length - 2} more`;
}

export function normaliseItem(text: string): string {
  return text.toLowerCase().replace(/\s+/gu, " ").trim();
}

export function elapsedLabel(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  return h ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
}

// Sharing the notes by e-mail

export interface ShareInput {
  title: string;
  date: string;
  time: string;
  participants: string[];
  summary: string;
  items: { text: string; owner: string; due: string; priority: string }[];
  decisions: { text: string; by: string }[];
  risks: string[];
  questions: string[];
}

const RULE = "-".repeat(40);

const esc = (t: string) => t.replace(/&/gu, "&amp;").replace(/</gu, "&lt;").replace(/>/gu, "&gt;").replace(/"/gu, "&quot;");

export function shareSubject(title: string): string {
  return `${title.trim() || "Meeting"} Meeting Notes`;
}

export function shareText(s: ShareInput): string {
  const parts = [shareSubject(s.title), `${s.date} at ${s.time}`, `Participants: ${s.participants.join(", ")}`];
  const section = (head: string, lines: string[]) => lines.length && parts.push(`${head}\n${RULE}\n${lines.join("\n")}`);
  section("SUMMARY", s.summary.trim() ? [s.summary.trim()] : []);
  section("ACTION ITEMS", s.items.map((i, n) => `${n + 1}. ${i.text}${i.due ? ` (due ${i.due})` : ""}`));
  section("DECISIONS", s.decisions.map((d) => `- ${d.text}`));
  section("RISKS & BLOCKERS", s.risks.map((r) => `- ${r}`));
  section("OPEN QUESTIONS", s.questions.map((q) => `- ${q}`));
  parts.push("--\nSent via Vory");
  return parts.join("\n\n");
}

export function shareHtml(s: ShareInput, logo: string | null): string {
  const cell = 'style="padding:6px 8px;border-bottom:1px solid #e5e7eb;text-align:left;font-size:14px"';
  const head = (t: string) => `<h2 style="font-size:15px;margin:24px 0 8px">${esc(t)}</h2>`;
  const table = (cols: string[], rows: string[][]) =>
    `<table role="presentation" cellspacing="0" cellpadding="0" style="border-collapse:collapse;width:100%"><tr>${cols.map((c) => `<th ${cell}>${esc(c)}</th>`).join("")}</tr>${rows.map((r) => `<tr>${r.map((c) => `<td ${cell}>${esc(c)}</td>`).join("")}</tr>`).join("")}</table>`;
  const list = (xs: string[]) => `<ul>${xs.map((x) => `<li>${esc(x)}</li>`).join("")}</ul>`;
  const out = [`<div style="font-family:Arial,sans-serif;color:#111827;max-width:640px">`, `<h1 style="font-size:18px">${esc(shareSubject(s.title))}</h1>`, `<p>${esc(`${s.date} at ${s.time}`)}</p>`];
  out.push(table(["Participants"], [[s.participants.join(", ")]]));
  if (s.summary.trim()) out.push(head("Summary"), `<p style="white-space:pre-wrap">${esc(s.summary.trim())}</p>`);
  if (s.items.length) out.push(head("Action items"), table(["#", "Action Item", "Owner", "Due", "Priority"], s.items.map((i, n) => [String(n + 1), i.text, i.owner, i.due, i.priority])));
  if (s.decisions.length) out.push(head("Decisions"), table(["Decision", "By"], s.decisions.map((d) => [d.text, d.by])));
  if (s.risks.length) out.push(head("Risks & blockers"), list(s.risks));
  if (s.questions.length) out.push(head("Open questions"), list(s.questions));
  out.push(`<p style="color:#6b7280;font-size:12px;margin-top:24px">Sent via ${logo ? `<img src="${esc(logo)}" alt="Vory" height="14" style="vertical-align:middle">` : "Vory"}</p></div>`);
  return out.join("");
}

export function sentTo(names: string[]): string {
  if (names.length <= 2) return `Sent to ${names.join(" and ")}`;
  return `Sent to ${names[0]} and ${names.length - 1} others`;
}

// Coming up: the calendar's next events, each with the draft that was started from it.

export interface LinkedEvent {
  key: string;
  title: string;
  start_ms: number;
}

// An event still counts as next for ten minutes after it starts, so a late joiner finds it.
const NEXT_GRACE_MS = 10 * 60_000;

export function comingUp(upcoming: { key?: string; title: string; start_ms: number }[] | undefined, now: number, n: number): LinkedEvent[] {
  return (upcoming ?? [])
    .filter((e) => typeof e.start_ms === "number" && e.start_ms > now - NEXT_GRACE_MS && typeof e.title === "string")
    .sort((a, b) => a.start_ms - b.start_ms)
    .slice(0, n)
    .map((e) => ({ key: e.key ?? `${e.start_ms}:${e.title}`, title: e.title.trim() || "Untitled event", start_ms: e.start_ms }));
}

export function linkedEvent(d: Draft): LinkedEvent | null {
  const l = d.linked;
  if (!l || typeof l !== "object") return null;
  const o = l as Record<string, unknown>;
  return typeof o.key === "string" && typeof o.title === "string" && typeof o.start_ms === "number" ? { key: o.key, title: o.title, start_ms: o.start_ms } : null;
}

export const draftFor = (drafts: Draft[], key: string) => drafts.find((d) => linkedEvent(d)?.key === key) ?? null;

// A folder filter that names a folder no longer there falls back to every folder.
export function keptFolder(chosen: string | null, folders: { id: string }[] | undefined): string | null {
  if (!chosen || !folders) return chosen;
  return folders.some((f) => f.id === chosen) ? chosen : null;
}

export function parseFolders(v: unknown): { id: string; name: string; meeting_count: number }[] {
  if (!Array.isArray(v)) return [];
  const seen = new Set<string>();
  return v.flatMap((f) => {
    const o = f && typeof f === "object" ? (f as Record<string, unknown>) : null;
    const id = typeof o?.id === "string" || typeof o?.id === "number" ? String(o.id) : null;
    if (!id || seen.has(id) || typeof o!.name !== "string") return [];
    seen.add(id);
    return [{ id, name: o!.name, meeting_count: typeof o!.meeting_count === "number" ? o!.meeting_count : 0 }];
  });
}
