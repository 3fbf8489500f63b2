// The Search view's results: the records it shows and the sections they are put in, worked out from what
// the searches and the history loads answered.
import { whenLabel } from "../../lib/naming";
import { TYPE_FILTERS, asksNextMeeting, baseName, cleanMeetingTitle, clipMeta, containsEveryWord, nextMeeting, titleWordsStartWith, type ClipOcr, type ClipOrigin, type ClipRow, type Hit, type QuickAnswer, type UpcomingEvent } from "./rules";

export type Kind = "meeting" | "clip" | "dictation" | "file" | "event" | "activity" | "mail" | "task" | "quick";

export const KIND_LABEL: Record<Kind, string> = { meeting: "Meetings", clip: "Clipboard", dictation: "Dictations", file: "Files", event: "Next meeting", activity: "Activity", mail: "Mail", task: "Tasks", quick: "Answer" };

export interface Result {
  key: string;
  kind: Kind;
  id: string;
  title: string;
  text: string;
  snippet: string;
  at: number;
  pinned?: boolean;
  app?: string | null;
  clip?: ClipRow;
  origin?: ClipOrigin;
  raw?: string;
  path?: string;
  event?: UpcomingEvent;
  quick?: QuickAnswer;
}

export interface Dictation {
  id: number;
  raw: string;
  cleaned: string;
  app: string | null;
  at_ms: number;
}

export function parseDictations(v: unknown): Dictation[] {
  if (!Array.isArray(v)) return [];
  return v.filter((d): d is Dictation => !!d && typeof d === "object" && typeof (d as Dictation).id === "number" && typeof (d as Dictation).at_ms === "number" && (typeof (d as Dictation).cleaned === "string" || typeof (d as Dictation).raw === "string"));
}

export const FILTERS = [
  { id: "all", label: "All" },
  { id: "file", label: "Files" },
  { id: "clip", label: "Clipboard" },
  { id: "dictation", label: "Dictations" },
] as const;
export type Filter = (typeof FILTERS)[number]["id"];

export const clipResult = (c: ClipRow, ocr: Record<string, ClipOcr>, origins: Record<string, ClipOrigin>): Result => {
  const meta = clipMeta(c, ocr[c.id]);
  return { key: `clip-${c.id}`, kind: "clip", id: String(c.id), title: meta.label, text: c.text, snippet: c.text.slice(0, 200), at: c.at_ms, pinned: c.pinned, app: c.app, clip: c, origin: origins[String(c.id)] };
};

export const dictationResult = (d: Dictation): Result => ({ key: `dictation-${d.id}`, kind: "dictation", id: String(d.id), title: (d.cleaned || d.raw).slice(0, 80), text: d.cleaned || d.raw, snippet: d.cleaned || d.raw, at: d.at_ms, app: d.app, raw: d.raw });

// The mail threads and tasks the backend's searches found, as results; records without an id (or a task
// without a title) are left out.
export const mailResults = (list: Record<string, unknown>[]): Result[] =>
  list.filter((x) => x && (typeof x.id === "string" || typeof x.thread_id === "string")).map((x) => ({ key: `mail-${x.thread_id ?? x.id}`, kind: "mail" as const, id: String(x.thread_id ?? x.id), title: String(x.subject ?? x.title ?? ""), text: String(x.snippet ?? ""), snippet: String(x.snippet ?? ""), at: 0 }));

export const taskResults = (list: Record<string, unknown>[]): Result[] =>
  list.filter((x) => x && (typeof x.id === "string" || typeof x.id === "number") && typeof x.title === "string").map((x) => ({ key: `task-${x.id}`, kind: "task" as const, id: String(x.id), title: String(x.title), text: String(x.title), snippet: String(x.description ?? ""), at: 0 }));

export interface Section {
  kind: Kind;
  label: string;
  items: Result[];
  grouped?: boolean;
}

export interface SectionInput {
  // The query the hits answer; empty for the history lists.
  query: string;
  filter: Filter;
  typeFilter: string;
  // How many history items are drawn.
  limit: number;
  visibleClips: ClipRow[];
  byClip: Map<string, ClipRow>;
  hidden: Set<number>;
  ocr: Record<string, ClipOcr>;
  origins: Record<string, ClipOrigin>;
  dictations: Dictation[];
  hits: Hit[];
  activityHits: Record<string, unknown>[];
  remote: { mail: Result[]; tasks: Result[] };
  meetings: { id: string; title: string; at: number }[] | null | undefined;
  upcoming: UpcomingEvent[] | null | undefined;
  quick: QuickAnswer | null;
  now: number;
}

export function assembleSections({ query, filter, typeFilter, limit, visibleClips, byClip, hidden, ocr, origins, dictations, hits, activityHits, remote, meetings, upcoming, quick, now }: SectionInput): Section[] {
  const typeOk = (c: ClipRow) => {
    const types = TYPE_FILTERS.find((t) => t.id === typeFilter)?.types;
    return !types || types.includes(clipMeta(c, ocr[c.id]).type);
  };
  const out: Section[] = [];
  if (!query) {
    let room = limit;
    if (filter === "all" || filter === "clip") {
      const items = visibleClips.filter(typeOk).slice(0, room).map((c) => clipResult(c, ocr, origins));
      room -= items.length;
      out.push({ kind: "clip", label: "Clipboard", items, grouped: true });
    }
    if (filter === "all" || filter === "dictation") out.push({ kind: "dictation", label: "Dictations", items: dictations.slice(0, Math.max(0, room)).map(dictationResult), grouped: true });
    return out;
  }
  const bucket: Record<Kind, Result[]> = { meeting: [], clip: [], dictation: [], file: [], event: [], activity: [], mail: remote.mail, task: remote.tasks, quick: [] };
  const seenMeeting = new Set<string>();
  for (const h of hits) {
    if (h.source === "clip") {
      const c = byClip.get(h.reference);
      if (c) bucket.clip.push(clipResult(c, ocr, origins));
      else if (!hidden.has(Number(h.reference))) bucket.clip.push({ key: `clip-${h.reference}`, kind: "clip", id: h.reference, title: h.title || h.snippet, text: h.snippet, snippet: h.snippet, at: h.at_ms });
    } else if (h.source === "dictation") bucket.dictation.push({ key: `dictation-${h.reference}`, kind: "dictation", id: h.reference, title: h.title || h.snippet, text: h.snippet, snippet: h.snippet, at: h.at_ms });
    else if (h.source === "file") bucket.file.push({ key: `file-${h.reference}`, kind: "file", id: h.reference, title: h.title || baseName(h.reference), text: h.snippet, snippet: h.snippet, at: h.at_ms, path: h.reference });
    else if (h.source === "narrative") {
      const id = h.reference.split(/[#:]/)[0];
      if (seenMeeting.has(id)) continue;
      seenMeeting.add(id);
      const m = meetings?.find((x) => x.id === id);
      bucket.meeting.push({ key: `meeting-${id}`, kind: "meeting", id, title: m?.title ?? cleanMeetingTitle(h.title), text: h.snippet, snippet: h.snippet, at: m?.at ?? h.at_ms });
    }
  }
  for (const c of visibleClips) {
    const o = ocr[c.id];
    if (c.kind === "image" && o && containsEveryWord([o.title, o.text, ...(o.labels ?? [])].join(" "), query) && !bucket.clip.some((r) => r.id === String(c.id))) bucket.clip.push(clipResult(c, ocr, origins));
  }
  const titled = (meetings ?? [])
    .filter((m) => !seenMeeting.has(m.id) && titleWordsStartWith(m.title, query))
    .sort((a, b) => b.at - a.at)
    .slice(0, 5);
  for (const m of titled) bucket.meeting.push({ key: `meeting-${m.id}`, kind: "meeting", id: m.id, title: m.title, text: m.title, snippet: "", at: m.at });
  for (const a of activityHits) {
    const date = typeof a.date === "string" ? a.date : "";
    const at = typeof a.start_ms === "number" ? a.start_ms : 0;
    bucket.activity.push({ key: `activity-${date}-${at}`, kind: "activity", id: `${date}-${at}`, title: String(a.title ?? ""), text: String(a.snippet ?? ""), snippet: String(a.snippet ?? ""), at, app: typeof a.app === "string" ? a.app : null });
  }
  const order: Kind[] = filter === "all" ? ["meeting", "clip", "dictation", "file", "mail", "task", "activity"] : [filter as Kind];
  if (filter === "all" && quick) out.push({ kind: "quick", label: "Answer", items: [{ key: "quick-0", kind: "quick", id: "0", title: quick.shown, text: quick.copy, snippet: quick.note ?? "", at: 0, quick }] });
  if (filter === "all" && asksNextMeeting(query)) {
    const next = nextMeeting(upcoming ?? [], now);
    if (next) out.push({ kind: "event", label: KIND_LABEL.event, items: [{ key: `event-${next.key}`, kind: "event", id: next.key, title: next.title, text: next.title, snippet: whenLabel(next.start_ms, now), at: next.start_ms, event: next }] });
  }
  for (const k of order) if (bucket[k].length) out.push({ kind: k, label: KIND_LABEL[k], items: bucket[k].slice(0, 5) });
  return out;
}
