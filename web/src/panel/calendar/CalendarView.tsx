// The Calendar view: the week's day strip, the agenda of the loaded range or (wide) a week grid, an event's detail with its meeting and notes, and the
// editor for events the user organises. Every change shows at once and is undone when it fails.
import { ArrowLeft, ChevronLeft, ChevronRight, Plus, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Button, IconButton, Skeleton } from "../../kit/Button";
import { useCached } from "../../lib/api";
import { errorKind, errorText } from "../../lib/errors";
import { useNow } from "../../lib/ipc";
import { parseTime, timeOfDay } from "../../lib/naming";
import { prefsOf } from "../../lib/prefs";
import type { RuntimeStatus } from "../../lib/status";
import { ErrorBlock } from "../Blocks";
import { useGo } from "../nav";
import { fetchConnectedApps } from "../ask/apps";
import { EMAIL } from "../mail/rules";
import { Recipients } from "../mail/Recipients";
import { isOpen, parseTaskPage, type Task } from "../tasks/model";
import * as api from "./client";
import { addDays, conflictText, eventTimeLines, conflicts, dayLabel, editable, EVENT_LIMIT, extendRange, guestsLine, localIso, mergeUpcoming, normaliseEvent, rangeEnd, recordedMeeting, weekStart, countsByDay, dayStart, eventList, gridHours, gridPlace, weekOf, composeDescription, splitDescription, suggestedGuests, videoChoices, withScheme, type CalEvent, type LinkedTask, type Recorded, type VideoChoice } from "./rules";
import { report } from "../../lib/report";

interface RangeAnswer {
  events: CalEvent[];
  hitLimit: boolean;
}

function upcomingEvents(r: unknown, me: string, source: CalEvent["source"]): CalEvent[] {
  return eventList(r)
    .map((x) => {
      const o = (x ?? {}) as Record<string, unknown>;
      const e = normaliseEvent({ ...o, id: o.id ?? o.event_id ?? o.key, start: o.start ?? o.start_time ?? o.starts_at ?? o.start_ms, end: o.end ?? o.end_time ?? o.ends_at ?? o.end_ms, subject: o.subject ?? o.title, conference_url: o.conference_url ?? o.join_url ?? o.meeting_url }, me, source);
      return e && typeof o.key === "string" ? { ...e, upcomingKey: o.key } : e;
    })
    .filter((e): e is CalEvent => !!e);
}

// The connected calendar providers, from the upcoming list or else from the native side's last poll.
function providersOf(upcoming: unknown, snapshot: RuntimeStatus | null): unknown[] {
  const o = (upcoming ?? {}) as Record<string, unknown>;
  const inner = (o.data ?? {}) as Record<string, unknown>;
  const list = Array.isArray(o.providers) ? o.providers : Array.isArray(inner.providers) ? inner.providers : null;
  return list ?? (Array.isArray(snapshot?.calendar?.providers) ? snapshot!.calendar!.providers! : []);
}

function dayKey(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

type Screen = { kind: "agenda" } | { kind: "event"; id: string } | { kind: "edit"; id: string | null; seed?: Partial<Draft> };

interface Draft {
  title: string;
  date: string;
  start: string;
  end: string;
  location: string;
  description: string;
}

export function CalendarView({ target, snapshot }: { target: Record<string, unknown> | null; focusKey: number; snapshot: RuntimeStatus | null }) {
  const now = useNow(30_000);
  const go = useGo();
  const me = String(snapshot?.auth?.user?.email ?? "");
  const from = useMemo(() => weekStart(Date.now()), []);
  const [days, setDays] = useState(14);
  const range = useCached<RangeAnswer>(
    `cal.range.${days}`,
    async () => {
      const r = await api.events(new Date(from).toISOString(), new Date(addDays(from, days)).toISOString(), EVENT_LIMIT);
      const raw = eventList(r);
      return { events: raw.map((x) => normaliseEvent(x, me)).filter((e): e is CalEvent => !!e), hitLimit: raw.length >= EVENT_LIMIT };
    },
    { refreshMs: 5 * 60_000 },
  );
  const upcoming = useCached<unknown>("cal.upcoming", () => api.upcoming(), { refreshMs: 5 * 60_000 });
  const meetings = useCached<Recorded[]>("cal.meetings", async () => {
    const rows = await api.recordedMeetings();
    return (Array.isArray(rows) ? rows : []).map((m) => ({ id: String(m.id), title: String(m.title ?? ""), started: parseTime(m.started_at) }));
  });
  // local changes over the loaded list: created, changed and removed events, undone on failure
  const [local, setLocal] = useState<{ added: CalEvent[]; changed: Record<string, CalEvent>; removed: Set<string> }>({ added: [], changed: {}, removed: new Set() });
  const [notice, setNotice] = useState<string | null>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const say = (t: string) => {
    setNotice(t);
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
    noticeTimer.current = setTimeout(() => setNotice(null), 12_000);
  };
  const [screen, setScreen] = useState<Screen>({ kind: "agenda" });
  const [selected, setSelected] = useState(() => dayStart(Date.now()));
  const [layout, setLayout] = useState<"agenda" | "week">("agenda");
  const wide = useWide();
  const [missing, setMissing] = useState(false);

  const end = rangeEnd(from, days, range.data?.events ?? [], !!range.data?.hitLimit);
  const events = useMemo(() => {
    const base = range.data ? range.data.events.map((e) => local.changed[e.id] ?? e).filter((e) => !local.removed.has(e.id)) : null;
    const snap = upcomingEvents(snapshot?.upcoming ?? [], me, "snapshot");
    return mergeUpcoming(base ? [...base, ...local.added] : null, upcomingEvents(upcoming.data, me, "upcoming"), snap, from, end);
  }, [range.data, local, upcoming.data, snapshot?.upcoming, me, from, end]);

  useEffect(() => {
    if (!target) return;
    if (typeof target.event_id === "string") {
      const found = events.find((e) => e.id === target.event_id);
      if (found) setScreen({ kind: "event", id: found.id });
      else if (range.data) setMissing(true);
    } else if (target.new) {
      const n = (typeof target.new === "object" ? target.new : {}) as Record<string, unknown>;
      setScreen({ kind: "edit", id: null, seed: { title: typeof n.title === "string" ? n.title : "" } });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [target, range.data]);

  const create = useCallback(
    async (e: CalEvent, fields: Record<string, unknown>) => {
      const pending = { ...e, id: `pending-${Date.now()}`, pending: true };
      setLocal((l) => ({ ...l, added: [...l.added, pending] }));
      try {
        const r = await api.createEvent(fields);
        const made = normaliseEvent({ ...r, subject: r?.subject ?? e.title, start: r?.start ?? new Date(e.start).toISOString(), end: r?.end ?? new Date(e.end).toISOString() }, me) ?? { ...e, id: String(r?.id ?? pending.id) };
        setLocal((l) => ({ ...l, added: l.added.map((x) => (x.id === pending.id ? { ...made, pending: false, organizerIsMe: true } : x)) }));
        say(`${e.title} saved · ${dayLabel(e.start, Date.now())}, ${timeOfDay(e.start)} to ${timeOfDay(e.end)}${e.attendees.length ? ` with ${guestsLine(e.attendees.map((a) => a.name || a.email))}` : ""}`);
        return null;
      } catch (err) {
        setLocal((l) => ({ ...l, added: l.added.filter((x) => x.id !== pending.id) }));
        return `Couldn't create "${e.title}". ${errorText(err)} Your changes are still here.`;
      }
    },
    [me],
  );

  const patch = useCallback(async (old: CalEvent, next: CalEvent, fields: Record<string, unknown>) => {
    setLocal((l) => ({ ...l, changed: { ...l.changed, [old.id]: next } }));
    try {
      await api.patchEvent(old.id, fields);
      say(`${next.title} updated · ${dayLabel(next.start, Date.now())}, ${timeOfDay(next.start)} to ${timeOfDay(next.end)}`);
      return null;
    } catch (err) {
      setLocal((l) => {
        const changed = { ...l.changed };
        delete changed[old.id];
        return { ...l, changed };
      });
      return `Couldn't save "${old.title}". ${errorText(err)} Your changes are still here.`;
    }
  }, []);

  const remove = async (e: CalEvent) => {
    setLocal((l) => ({ ...l, removed: new Set([...l.removed, e.id]) }));
    setScreen({ kind: "agenda" });
    try {
      await api.deleteEvent(e.id);
      say(`${e.title} deleted · ${dayLabel(e.start, Date.now())}, ${timeOfDay(e.start)} to ${timeOfDay(e.end)}`);
    } catch (err) {
      setLocal((l) => {
        const removed = new Set(l.removed);
        removed.delete(e.id);
        return { ...l, removed };
      });
      say(`Couldn't delete "${e.title}". ${errorText(err)}`);
    }
  };

  if (screen.kind === "event") {
    const e = events.find((x) => x.id === screen.id);
    // The agenda lists a longer event on the first of its days it shows, today at the earliest.
    if (e) return <EventDetail event={e} day={Math.max(selected, dayStart(now))} recorded={recordedMeeting(e, meetings.data ?? [], now)} onBack={() => setScreen({ kind: "agenda" })} onEdit={() => setScreen({ kind: "edit", id: e.id })} onDelete={() => void remove(e)} onNotes={(id) => go("notes", { id })} />;
  }
  if (screen.kind === "edit") {
    const e = screen.id ? (events.find((x) => x.id === screen.id) ?? null) : null;
    return <EventEditor event={e} seed={screen.seed} day={selected} all={events} me={me} providers={providersOf(upcoming.data, snapshot)} onBack={() => setScreen(e ? { kind: "event", id: e.id } : { kind: "agenda" })} onCreate={create} onPatch={patch} onDone={() => setScreen({ kind: "agenda" })} />;
  }

  let body;
  if (!range.data && range.error && !events.length) body = <ErrorBlock error={range.error} what="Your calendar" title="Couldn’t load your calendar" onRetry={range.refresh} />;
  else if (!range.data && range.loading && !events.length) body = <Skeleton rows={5} className="p-3" />;
  else if (wide && layout === "week") body = <WeekGrid events={events} days={weekOf(selected)} now={now} onOpen={(id) => setScreen({ kind: "event", id })} />;
  else body = <Agenda events={events} now={now} end={end} from={selected} meetings={meetings.data ?? []} onOpen={(id) => setScreen({ kind: "event", id })} onNew={() => setScreen({ kind: "edit", id: null })} onMore={extendRange(days, !!range.data?.hitLimit) !== null ? () => setDays((d) => extendRange(d, false) ?? d) : null} />;
  // Days before the loaded range can't be shown, and the range grows as later days are asked for.
  const pick = (day: number) => {
    const d = Math.max(from, dayStart(day));
    if (d >= end) setDays((n) => extendRange(n, !!range.data?.hitLimit) ?? n);
    setSelected(d);
  };
  const onKey = (e: React.KeyboardEvent) => {
    const tag = (e.target as HTMLElement).tagName;
    if (tag === "INPUT" || tag === "TEXTAREA") return;
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      // the frame would take them to change views
      e.preventDefault();
      e.stopPropagation();
      pick(addDays(selected, e.key === "ArrowLeft" ? -1 : 1));
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const list = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>("[data-event]")];
      if (!list.length) return;
      e.preventDefault();
      e.stopPropagation();
      const at = list.indexOf(document.activeElement as HTMLElement);
      list[Math.max(0, Math.min(list.length - 1, at < 0 ? 0 : at + (e.key === "ArrowDown" ? 1 : -1)))].focus();
    }
  };
  return (
    <section aria-label="Calendar" data-view="calendar" className="flex h-full flex-col" onKeyDown={onKey}>
      <DayStrip days={weekOf(selected)} selected={selected} counts={countsByDay(events, weekOf(selected))} first={from} onPick={pick} />
      <div className="flex items-center gap-2 px-3 pt-2">
        {wide && (
          <div role="group" aria-label="Calendar layout" className="flex gap-1">
            {(["agenda", "week"] as const).map((l) => (
              <Button key={l} size="sm" variant={layout === l ? "primary" : "ghost"} aria-pressed={layout === l} onClick={() => setLayout(l)}>
                {l === "agenda" ? "Agenda" : "Week"}
              </Button>
            ))}
          </div>
        )}
        <span className="flex-1" />
        {range.data && range.error && errorKind(errorText(range.error)) === "offline" && <span className="text-[12px] text-muted-foreground">Offline</span>}
        {range.data && range.error && errorKind(errorText(range.error)) !== "offline" && (
          <span className="text-[12px] text-muted-foreground">
            Couldn't refresh.{" "}
            <button type="button" className="underline" onClick={range.refresh}>
              Try again
            </button>
          </span>
        )}
        <Button size="sm" variant="primary" icon={<Plus size={13} aria-hidden />} onClick={() => setScreen({ kind: "edit", id: null })}>
          New event
        </Button>
      </div>
      {missing && <p role="alert" className="px-4 pt-2 text-[13px]">That event isn't on your calendar in the days Vory has loaded.</p>}
      {notice && <p role="status" className="px-4 pt-2 text-[13px]">{notice}</p>}
      <div className="min-h-0 flex-1 overflow-y-auto">{body}</div>
    </section>
  );
}

function Agenda({ events, now, end, from, meetings, onOpen, onNew, onMore }: { events: CalEvent[]; now: number; end: number; from: number; meetings: Recorded[]; onOpen: (id: string) => void; onNew: () => void; onMore: (() => void) | null }) {
  const today = dayKey(now);
  const first = Math.max(today, dayKey(from));
  const ahead = events.filter((e) => e.end > first);
  const byDay = new Map<number, CalEvent[]>();
  for (const e of ahead) {
    const k = Math.max(first, dayKey(e.start));
    if (k >= end) continue;
    byDay.set(k, [...(byDay.get(k) ?? []), e]);
  }
  const keys = [...byDay.keys()].sort((a, b) => a - b);
  if (first === today && !keys.includes(today)) keys.unshift(today);
  const running = ahead.find((e) => !e.allDay && e.start <= now && e.end > now);
  const next = ahead.find((e) => !e.allDay && e.start > now);
  if (!ahead.length)
    return (
      <div className="flex flex-col items-start gap-2 px-5 py-6">
        <p className="text-[15px] font-semibold">Nothing scheduled</p>
        <Button variant="primary" onClick={onNew}>
          New event
        </Button>
      </div>
    );
  return (
    <div className="flex flex-col gap-3 px-3 py-2">
      <p className="px-2 text-[14px] font-semibold">{running ? `Now: ${running.title}` : next ? `Next: ${next.title} ${timeOfDay(next.start)}` : new Date(today).toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" })}</p>
      {keys.map((k) => {
        const list = (byDay.get(k) ?? []).slice().sort((a, b) => Number(b.allDay) - Number(a.allDay) || a.start - b.start);
        return (
          <div key={k}>
            <p className="px-2 pb-1 text-[11.5px] font-semibold text-muted-foreground uppercase">{k === today ? "Today" : new Date(k).toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "short" })}</p>
            {list.length === 0 ? (
              <p className="px-2 text-[13px] text-muted-foreground">Nothing today</p>
            ) : (
              <ul>
                {list.map((e) => (
                  <li key={e.id}>
                    <button type="button" data-event={e.id} onClick={() => onOpen(e.id)} className="flex w-full items-baseline gap-2 rounded-sm px-2 py-1.5 text-left hover:bg-secondary">
                      <span className="w-32 shrink-0 text-[12px] whitespace-nowrap text-muted-foreground">{e.allDay ? "All day" : `${timeOfDay(e.start)}–${timeOfDay(e.end)}`}</span>
                      <span className="min-w-0 flex-1 truncate text-[13.5px]">{e.title}</span>
                      {!e.allDay && e.start <= now && e.end > now && <span className="text-[11.5px] font-semibold text-primary">Now</span>}
                      {recordedMeeting(e, meetings, now) && <span className="text-[11.5px] text-muted-foreground">Notes</span>}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        );
      })}
      {onMore && (
        <Button size="sm" variant="ghost" onClick={onMore}>
          More days
        </Button>
      )}
    </div>
  );
}

function EventDetail({ event: e, day, recorded, onBack, onEdit, onDelete, onNotes }: { event: CalEvent; day: number; recorded: Recorded | null; onBack: () => void; onEdit: () => void; onDelete: () => void; onNotes: (id: string) => void }) {
  const [ask, setAsk] = useState(false);
  const [joinError, setJoinError] = useState<string | null>(null);
  const can = editable(e);
  return (
    <section aria-label={e.title} data-view="calendar" className="flex h-full flex-col gap-2 px-4 py-3 text-[13.5px]" onKeyDown={(k) => (k.key === "Escape" || k.key === "Backspace") && (k.target as HTMLElement).tagName !== "INPUT" && onBack()}>
      <div>
        <Button size="sm" variant="ghost" icon={<ArrowLeft size={13} aria-hidden />} onClick={onBack}>
          Back
        </Button>
      </div>
      <h2 className="text-[17px] font-semibold">{e.title}</h2>
      {eventTimeLines(e, day).map((line) => (
        <p key={line} className="text-muted-foreground">
          {line}
        </p>
      ))}
      {e.attendees.length > 0 && <p>{guestsLine(e.attendees.map((a) => a.name || a.email))}</p>}
      {e.location && <p>{e.location}</p>}
      {e.description && <p className="whitespace-pre-wrap text-muted-foreground">{e.description}</p>}
      <div className="flex flex-wrap gap-2">
        {(e.conferenceUrl || e.upcomingKey) && (
          <Button
            size="sm"
            variant="primary"
            onClick={() => {
              setJoinError(null);
              if (!e.upcomingKey) {
                setJoinError("Couldn't open the meeting link. It isn't in the upcoming list.");
                return;
              }
              api.joinUpcoming(e.upcomingKey).catch((err) => setJoinError(`Couldn't open the meeting link. ${errorText(err)}`));
            }}
          >
            Join
          </Button>
        )}
        {recorded && (
          <Button size="sm" onClick={() => onNotes(recorded.id)}>
            Open notes
          </Button>
        )}
        {can && (
          <>
            <Button size="sm" onClick={onEdit}>
              Edit
            </Button>
            <Button size="sm" onClick={() => setAsk(true)}>
              Delete
            </Button>
          </>
        )}
      </div>
      {!can && <p className="text-[12.5px] text-muted-foreground">Only events you organise can be edited here.</p>}
      {joinError && <p role="alert" className="text-destructive">{joinError}</p>}
      {ask && (
        <div role="alertdialog" aria-label="Delete for everyone?" className="flex items-center gap-2">
          <span>Delete for everyone?</span>
          <Button size="sm" onClick={() => setAsk(false)}>
            Keep
          </Button>
          <Button size="sm" variant="primary" onClick={onDelete}>
            Delete
          </Button>
        </div>
      )}
    </section>
  );
}

const pad = (n: number) => String(n).padStart(2, "0");
const dateInput = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};
const timeInput = (ms: number) => {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
};

// The web app's address for the task link in a description; a relative link is written until it is set.
function useWebBase(): string {
  const [base, setBase] = useState("");
  useEffect(() => {
    api.prefsGet().then(
      (v) => {
        const url = (prefsOf(v) as Record<string, unknown> | null)?.web_app_url;
        if (typeof url === "string" && withScheme(url) === url) setBase(url);
      },
      report("prefs_get"),
    );
  }, []);
  return base;
}

function EventEditor({ event, seed, day, all, me, providers, onBack, onCreate, onPatch, onDone }: { event: CalEvent | null; seed?: Partial<Draft>; day: number; all: CalEvent[]; me: string; providers: unknown[]; onBack: () => void; onCreate: (e: CalEvent, f: Record<string, unknown>) => Promise<string | null>; onPatch: (old: CalEvent, next: CalEvent, f: Record<string, unknown>) => Promise<string | null>; onDone: () => void }) {
  // A new event on another day than today starts at 9:00; for today the next half hour is proposed.
  const proposed = day !== dayStart(Date.now()) ? day + 9 * 3_600_000 : Math.ceil(Date.now() / (30 * 60_000)) * 30 * 60_000;
  const start0 = event?.start ?? proposed;
  const end0 = event?.end ?? start0 + 30 * 60_000;
  const initial = useMemo(() => splitDescription(event?.description ?? ""), [event]);
  const [d, setD] = useState<Draft>({
    title: event?.title ?? seed?.title ?? "",
    date: dateInput(start0),
    start: timeInput(start0),
    end: timeInput(end0),
    location: event?.location ?? "",
    description: initial.text,
  });
  const [guests, setGuests] = useState<string[]>(() => (event?.attendees ?? []).map((a) => a.email).filter(Boolean));
  const [conference, setConference] = useState<VideoChoice | null>(null);
  const [preRead, setPreRead] = useState<string | null>(initial.preRead);
  const [task, setTask] = useState<LinkedTask | null>(initial.task);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const webBase = useWebBase();
  const apps = useCached("apps.connected", fetchConnectedApps, { refreshMs: 10 * 60_000 });
  const choices = event?.conferenceUrl ? [] : videoChoices(providers, apps.data?.apps ?? []);
  const names = useMemo(() => {
    const m = new Map<string, string>();
    for (const e of all) for (const a of e.attendees) if (a.name && a.email) m.set(a.email, a.name);
    return m;
  }, [all]);
  const known = useMemo(() => suggestedGuests(all, me, [], 50), [all, me]);
  const suggested = suggestedGuests(all, me, guests);
  const start = new Date(`${d.date}T${d.start}`).getTime();
  const end = new Date(`${d.date}T${d.end}`).getTime();
  const overlap = Number.isFinite(start) && Number.isFinite(end) ? conflicts(all, start, end, event?.id) : [];
  const verb = event ? "Save" : "Create";
  const save = async () => {
    setError(null);
    if (!d.title.trim()) return setError("Add a title first");
    if (!(end > start)) return setError("The end needs to be after the start.");
    const bad = guests.find((g) => !EMAIL.test(g));
    if (bad) return setError(`${bad} isn't an email address.`);
    const tz = Intl.DateTimeFormat().resolvedOptions().timeZone;
    const description = composeDescription(d.description, preRead, task, webBase);
    const fields: Record<string, unknown> = {
      subject: d.title.trim(),
      start: { dateTime: localIso(start), timeZone: tz },
      end: { dateTime: localIso(end), timeZone: tz },
      description,
      location: d.location,
      attendees: guests.map((address) => ({ address })),
      ...(conference ? { conference: conference.id } : {}),
    };
    const next: CalEvent = { ...(event ?? normaliseEvent({ id: "new", subject: d.title, start: new Date(start).toISOString() }, "")!), title: d.title.trim(), start, end, location: d.location, description, attendees: guests.map((email) => ({ email, name: names.get(email) ?? "", status: "" })), organizerIsMe: true };
    setBusy(true);
    let failed: string | null;
    if (event) {
      const changed: Record<string, unknown> = {};
      if (next.title !== event.title) changed.subject = fields.subject;
      if (start !== event.start || end !== event.end) {
        changed.start = fields.start;
        changed.end = fields.end;
      }
      if (next.location !== event.location) changed.location = fields.location;
      if (description !== event.description) changed.description = description;
      if (guests.join(",") !== event.attendees.map((a) => a.email).join(",")) changed.attendees = fields.attendees;
      if (conference) changed.conference = conference.id;
      failed = await onPatch(event, next, changed);
    } else failed = await onCreate(next, fields);
    setBusy(false);
    if (failed) setError(failed);
    else onDone();
  };
  const field = (k: keyof Draft, label: string, type = "text", placeholder?: string, title?: string) => (
    <label className="flex flex-col gap-0.5 text-[12px] text-muted-foreground">
      {label}
      <input type={type} aria-label={label} placeholder={placeholder} title={title} value={d[k]} onChange={(e) => setD({ ...d, [k]: e.target.value })} className="h-8 rounded-sm border border-border bg-background px-2 text-[13px] text-foreground" />
    </label>
  );
  return (
    <section aria-label="Event editor" data-view="calendar" className="flex h-full flex-col gap-2 overflow-y-auto px-4 py-3" onKeyDown={(e) => e.key === "Escape" && onBack()}>
      <div>
        <Button size="sm" variant="ghost" icon={<ArrowLeft size={13} aria-hidden />} onClick={onBack}>
          Back to calendar
        </Button>
      </div>
      {field("title", "Event title")}
      <fieldset className="flex flex-col gap-0.5">
        <legend className="text-[12px] text-muted-foreground">When</legend>
        <div className="flex gap-2">
          {field("date", "Date", "date", undefined, "Pick a day")}
          {field("start", "Start time", "time")}
          {field("end", "End time", "time")}
        </div>
      </fieldset>
      {field("location", "Location", "text", "Add a location")}
      {field("description", "Description", "text", "Add a description")}
      <div className="flex flex-col gap-1">
        <Recipients label="Guests" placeholder="Add guests by name or email" more="Add another" value={guests} known={known} onChange={setGuests} onError={setError} nameOf={(a) => names.get(a) || a} view="calendar" />
        {suggested.length > 0 && (
          <div role="group" aria-label="Suggested contacts" className="flex flex-wrap items-center gap-1 text-[12px]">
            <span className="text-muted-foreground">Suggested contacts</span>
            {suggested.map((c) => (
              <Button key={c.email} size="sm" variant="ghost" title={c.email} onClick={() => setGuests((g) => [...g, c.email].slice(0, 20))}>
                {c.name || c.email}
              </Button>
            ))}
          </div>
        )}
      </div>
      <VideoCall event={event} choices={choices} chosen={conference} onChoose={setConference} />
      <PreReadAndTask preRead={preRead} task={task} onPreRead={setPreRead} onTask={setTask} />
      {overlap.length > 0 && <p className="text-[12.5px]">{conflictText(overlap)}</p>}
      {error && <p role="alert" className="text-[12.5px] text-destructive">{error}</p>}
      <div className="flex gap-2">
        <Button variant="primary" busy={busy} onClick={() => void save()}>
          {busy ? (event ? "Saving" : "Creating") : overlap.length ? `${verb} anyway` : verb}
        </Button>
        <Button onClick={onBack}>Cancel</Button>
      </div>
    </section>
  );
}

// The call is made by the calendar when the event is saved, so until then only the choice is shown.
function VideoCall({ event, choices, chosen, onChoose }: { event: CalEvent | null; choices: VideoChoice[]; chosen: VideoChoice | null; onChoose: (c: VideoChoice | null) => void }) {
  if (event?.conferenceUrl) return <p className="text-[12.5px] text-muted-foreground">{`Video call · ${event.platform}`}</p>;
  if (chosen)
    return (
      <div role="group" aria-label="Video call" className="flex items-center gap-2 text-[12.5px]">
        <span className="font-medium">{chosen.label}</span>
        <span className="text-muted-foreground">Link added when you save</span>
        <Button size="sm" variant="ghost" onClick={() => onChoose(null)}>
          Remove link
        </Button>
      </div>
    );
  if (!choices.length) return null;
  return (
    <div role="group" aria-label="Video call" className="flex flex-wrap gap-1">
      {choices.map((c) => (
        <Button key={c.id} size="sm" onClick={() => onChoose(c)}>
          {c.add}
        </Button>
      ))}
    </div>
  );
}

const TASK_SEARCH_MS = 250;

function PreReadAndTask({ preRead, task, onPreRead, onTask }: { preRead: string | null; task: LinkedTask | null; onPreRead: (v: string | null) => void; onTask: (t: LinkedTask | null) => void }) {
  const [adding, setAdding] = useState(false);
  const [link, setLink] = useState("");
  const [linkError, setLinkError] = useState<string | null>(null);
  const [finding, setFinding] = useState(false);
  const [q, setQ] = useState("");
  const [query, setQuery] = useState("");
  useEffect(() => {
    const t = setTimeout(() => setQuery(q.trim()), TASK_SEARCH_MS);
    return () => clearTimeout(t);
  }, [q]);
  const tasks = useCached<Task[]>(finding ? `cal.tasks.${query}` : null, () => api.openTasks(query).then((r) => parseTaskPage(r).tasks.filter(isOpen)));
  const addLink = () => {
    const full = withScheme(link);
    if (!full) return setLinkError(`${link.trim()} isn't a link.`);
    onPreRead(full);
    setLink("");
    setLinkError(null);
    setAdding(false);
  };
  return (
    <div role="group" aria-label="Pre-read and task" className="flex flex-col gap-1 text-[12.5px]">
      <p className="text-[12px] text-muted-foreground">Pre-read and task</p>
      {preRead ? (
        <p className="flex items-center gap-1">
          <span className="min-w-0 flex-1 truncate">{preRead}</span>
          <IconButton label={`Remove ${preRead}`} onClick={() => onPreRead(null)}>
            <X size={12} />
          </IconButton>
        </p>
      ) : adding ? (
        <div className="flex flex-col gap-0.5">
          <input
            autoFocus
            aria-label="Pre-read link"
            placeholder="Paste a link, Enter to add"
            value={link}
            onChange={(e) => setLink(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && link.trim()) {
                e.preventDefault();
                addLink();
              } else if (e.key === "Escape") {
                e.stopPropagation();
                setAdding(false);
              }
            }}
            className="h-8 rounded-sm border border-border bg-background px-2 text-[13px]"
          />
          {linkError && <p role="alert" className="text-destructive">{linkError}</p>}
        </div>
      ) : (
        <div>
          <Button size="sm" variant="ghost" onClick={() => setAdding(true)}>
            Attach pre-read
          </Button>
        </div>
      )}
      {task ? (
        <p className="flex items-center gap-1">
          <span className="min-w-0 flex-1 truncate">{`Task: ${task.title}`}</span>
          <Button size="sm" variant="ghost" onClick={() => onTask(null)}>
            Unlink task
          </Button>
        </p>
      ) : finding ? (
        <div className="flex flex-col gap-0.5">
          <input autoFocus aria-label="Link a task" placeholder="Find a task" value={q} onChange={(e) => setQ(e.target.value)} onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), setFinding(false))} className="h-8 rounded-sm border border-border bg-background px-2 text-[13px]" />
          {tasks.error && !tasks.data ? (
            <p role="alert" className="text-destructive">{tasks.error}</p>
          ) : !tasks.data ? (
            <p className="text-muted-foreground">Loading tasks</p>
          ) : !tasks.data.length ? (
            <p className="text-muted-foreground">{query ? "No open task matches." : "No open tasks."}</p>
          ) : (
            <ul aria-label="Open tasks" className="max-h-40 overflow-y-auto">
              {tasks.data.map((t) => (
                <li key={t.id}>
                  <button type="button" onClick={() => (onTask({ id: t.id, title: t.title }), setFinding(false), setQ(""))} className="w-full truncate rounded-sm px-2 py-1 text-left hover:bg-secondary">
                    {t.title}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      ) : (
        <div>
          <Button size="sm" variant="ghost" onClick={() => setFinding(true)}>
            Link a task
          </Button>
        </div>
      )}
    </div>
  );
}

function useWide(): boolean {
  const query = "(min-width: 720px)";
  const [wide, setWide] = useState(() => typeof matchMedia === "function" && matchMedia(query).matches);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const m = matchMedia(query);
    const on = () => setWide(m.matches);
    m.addEventListener("change", on);
    return () => m.removeEventListener("change", on);
  }, []);
  return wide;
}

function DayStrip({ days, selected, counts, first, onPick }: { days: number[]; selected: number; counts: Map<number, number>; first: number; onPick: (day: number) => void }) {
  const today = dayKey(Date.now());
  const root = useRef<HTMLDivElement>(null);
  // Whether the keyboard focus is in the strip. Only a move of the focus to another element clears it: a
  // focused button that is disabled, or whose day goes away, leaves the focus nowhere, and it comes back.
  const hadFocus = useRef(false);
  // A keyboard user moving the selection keeps the focus on the selected day, into another week too; an
  // enabled week button keeps it while it is pressed.
  useLayoutEffect(() => {
    const el = root.current;
    if (!el || !hadFocus.current) return;
    const active = document.activeElement as HTMLButtonElement | null;
    if (active && el.contains(active) && !active.disabled && !active.hasAttribute("aria-pressed")) return;
    el.querySelector<HTMLElement>('[aria-pressed="true"]')?.focus();
  }, [selected]);
  return (
    <div
      ref={root}
      className="flex items-center gap-1 border-b border-border px-2 py-1.5"
      onFocus={() => (hadFocus.current = true)}
      onBlur={(e) => {
        if (e.relatedTarget && !e.currentTarget.contains(e.relatedTarget as Node)) hadFocus.current = false;
      }}
    >
      <IconButton label="Previous week" disabled={days[0] <= first} onClick={() => onPick(addDays(days[0], -7))}>
        <ChevronLeft size={14} />
      </IconButton>
      <div role="group" aria-label="Days of the week" className="flex flex-1 justify-between">
        {days.map((d, i) => {
          const n = counts.get(d) ?? 0;
          const date = new Date(d);
          return (
            // Keyed by the weekday, so a new week reuses the buttons and a focused one is not replaced.
            <button
              key={i}
              type="button"
              aria-pressed={d === selected}
              aria-label={`${date.toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" })}, ${n === 1 ? "1 event" : `${n} events`}`}
              disabled={d < first}
              onClick={() => onPick(d)}
              className={`flex w-10 flex-col items-center rounded-sm py-0.5 text-[11px] disabled:opacity-40 ${d === selected ? "bg-primary text-primary-foreground" : "hover:bg-secondary"} ${d === today && d !== selected ? "font-semibold text-primary" : ""}`}
            >
              <span>{date.toLocaleDateString(undefined, { weekday: "short" })}</span>
              <span className="text-[13px]">{date.getDate()}</span>
              <span aria-hidden className="h-1.5 text-[9px] leading-none">{n ? "•".repeat(Math.min(n, 3)) : ""}</span>
            </button>
          );
        })}
      </div>
      <IconButton label="Next week" onClick={() => onPick(addDays(days[0], 7))}>
        <ChevronRight size={14} />
      </IconButton>
    </div>
  );
}

const HOUR_PX = 40;

function WeekGrid({ events, days, now, onOpen }: { events: CalEvent[]; days: number[]; now: number; onOpen: (id: string) => void }) {
  const hours = gridHours(events, days);
  const rows = hours[1] - hours[0];
  const height = rows * HOUR_PX;
  return (
    <div role="grid" aria-label="Week" className="flex px-2 py-2 text-[11.5px]">
      <div className="w-16 shrink-0 pt-6" aria-hidden>
        {Array.from({ length: rows }, (_, i) => (
          <div key={i} style={{ height: HOUR_PX }} className="pr-1 text-right whitespace-nowrap text-muted-foreground">
            {timeOfDay(days[0] + (hours[0] + i) * 3_600_000)}
          </div>
        ))}
      </div>
      {days.map((d) => {
        const allDay = events.filter((e) => e.allDay && e.start < addDays(d, 1) && e.end > d);
        return (
          <div key={d} role="gridcell" aria-label={new Date(d).toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" })} className="min-w-0 flex-1 border-l border-border">
            <div className={`h-6 truncate px-1 text-center ${dayKey(now) === d ? "font-semibold text-primary" : "text-muted-foreground"}`}>{new Date(d).toLocaleDateString(undefined, { weekday: "short", day: "numeric" })}</div>
            {allDay.map((e) => (
              <button key={e.id} type="button" data-event={e.id} onClick={() => onOpen(e.id)} className="mb-0.5 block w-full truncate rounded-sm bg-secondary px-1 text-left">
                {e.title}
              </button>
            ))}
            <div className="relative" style={{ height, backgroundImage: `repeating-linear-gradient(to bottom, transparent 0 ${HOUR_PX - 1}px, var(--color-border) ${HOUR_PX - 1}px ${HOUR_PX}px)` }}>
              {events.map((e) => {
                const at = gridPlace(e, d, hours);
                if (!at) return null;
                return (
                  <button key={e.id} type="button" data-event={e.id} onClick={() => onOpen(e.id)} title={e.title} className="absolute right-0.5 left-0.5 overflow-hidden rounded-sm bg-accent px-1 text-left leading-tight" style={{ top: at.top * height, height: at.height * height }}>
                    <span className="block truncate font-medium">{e.title}</span>
                    <span className="block truncate text-muted-foreground">{timeOfDay(e.start)}</span>
                  </button>
                );
              })}
            </div>
          </div>
        );
      })}
    </div>
  );
}
