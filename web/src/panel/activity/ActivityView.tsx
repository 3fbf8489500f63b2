import { Bell, Calendar, CheckSquare, ChevronLeft, ChevronRight, FileText, Mail, Package, Plug, Sparkles, Camera, LayoutList } from "lucide-react";
import { flushSync } from "react-dom";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Button, IconButton, Skeleton } from "../../kit/Button";
import { Mark } from "../../kit/Mark";
import { useCached } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { useEvent } from "../../lib/ipc";
import { ageLabel, timeOfDay } from "../../lib/naming";
import { ErrorBlock } from "../Blocks";
import { localDate } from "../pulse/pass";
import { PulseList } from "../pulse/PulseList";
import { parseStretches, type Stretch } from "../pulse/rules";
import { usePulse } from "../pulse/usePulse";
import { Empty, NoticeLine, Tabs, isOffline, useNotice, type ViewProps } from "../viewKit";
import * as api from "./client";
import { CATEGORIES, categoryOf, categoryTotals, dayArcs, dayTiles, dayTotals, heatLevel, joinNames, meetingsLine, monthDayNotes, monthDuration, parseScreenDay, parseScreenMonth, savedMinutes, storyParts, tileDuration, timelineLines, topApps, weekBars, type DayNotes, type DayTotal, type FocusBlock, type ScreenDay } from "./day";
import { notificationBody, notificationIcon, parseNotifications, primaryLabel, rewriteDates, routeOf, shownNotifications, taskIdOf, type Notification, type NotificationIcon } from "./notifications";
import { reportAs, reportThen } from "../../lib/report";

type Tab = "notifications" | "pulse" | "day";
const TIMELINE_STEP = 200;

const ICONS: Record<NotificationIcon, ReactNode> = {
  mail: <Mail size={15} />,
  unplugged: <Plug size={15} />,
  calendar: <Calendar size={15} />,
  task: <CheckSquare size={15} />,
  package: <Package size={15} />,
  planning: <LayoutList size={15} />,
  capture: <Camera size={15} />,
  document: <FileText size={15} />,
  assistant: <Sparkles size={15} />,
  site: null,
  bell: <Bell size={15} />,
};

function isTab(v: unknown): v is Tab {
  return v === "notifications" || v === "pulse" || v === "day";
}

function parseDate(v: unknown, today: string): string | null {
  return typeof v === "string" && /^\d{4}-\d{2}-\d{2}$/.test(v) && v <= today ? v : null;
}

export function ActivityView({ target, snapshot, go }: ViewProps) {
  const today = localDate(Date.now());
  const targetTab = isTab(target?.tab) ? target!.tab : parseDate(target?.date, today) ? "day" : typeof target?.id === "string" ? "pulse" : null;
  const [tab, setTabState] = useState<Tab>(targetTab ?? "notifications");
  useEffect(() => {
    if (targetTab) return;
    void api.storedTab().then((v) => isTab(v) && setTabState(v));
  }, [targetTab]);
  const setTab = (t: Tab) => {
    setTabState(t);
    void api.storeTab(t);
  };
  const offline = isOffline(snapshot);
  const notifications = useCached<Notification[]>("activity:notifications", () => api.notifications().then(parseNotifications), { refreshMs: 60_000 });
  const pulse = usePulse(offline);
  const shown = shownNotifications(notifications.data ?? [], Date.now());
  const unread = shown.filter((n) => !n.read).length;
  const heading = tab === "notifications" ? (unread ? `${unread} new` : "Notifications") : tab === "pulse" ? (pulse.items.length === 1 ? "1 thing to decide" : pulse.items.length ? `${pulse.items.length} things to decide` : "Pulse") : "Your day";
  return (
    <div className="flex h-full flex-col" data-view="activity">
      <div className="flex items-center gap-3 border-b border-border px-4 py-2">
        <h2 className="flex-1 text-[15px] font-semibold">{heading}</h2>
        <Tabs
          label="Activity"
          value={tab}
          onChange={setTab}
          tabs={[
            { id: "notifications", label: "Notifications", count: unread },
            { id: "pulse", label: "Pulse", count: pulse.items.length },
            { id: "day", label: "Day" },
          ]}
        />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto">
        {tab === "notifications" && <Notifications list={shown} state={notifications} go={go} />}
        {tab === "pulse" && <PulseList items={pulse.items} accept={pulse.accept} dismiss={pulse.dismiss} focusId={typeof target?.id === "string" ? target.id : null} onOpenTask={(id) => go("tasks", { id })} onReply={(thread) => go("mail", { thread_id: thread, reply: true })} />}
        {tab === "day" && <DayTab initialDate={parseDate(target?.date, today)} firstName={(snapshot?.auth?.user?.name ?? "").split(" ")[0] || null} go={go} />}
      </div>
    </div>
  );
}

function Notifications({ list, state, go }: { list: Notification[]; state: ReturnType<typeof useCached<Notification[]>>; go: ViewProps["go"] }) {
  const { notice, show } = useNotice(5000);
  const [sel, setSel] = useState(0);
  if (state.error && !state.data) return <ErrorBlock error={state.error} title="Notifications didn’t load" onRetry={state.refresh} />;
  if (state.loading && !state.data) return <Skeleton rows={4} className="p-4" />;
  const markRead = (n: Notification) =>
    n.read
      ? Promise.resolve()
      : api.markNotificationRead(n.id).then(
          () => state.mutate((old) => (old ?? []).map((x) => (x.id === n.id ? { ...x, read: true } : x))),
          (e) => show({ text: `Couldn’t mark it read. ${errorText(e)}`, tone: "error" }),
        );
  const open = (n: Notification) => {
    void markRead(n);
    const r = routeOf(n);
    switch (r.to) {
      case "ask":
        return go("ask", { thread: r.thread });
      case "calendar":
        return go("calendar", { event: r.event });
      case "join":
        return void api.joinCall(r.url).catch((e) => show({ text: `Couldn’t open the call. ${errorText(e)}`, tone: "error" }));
      case "tasks":
        return go("tasks", { id: r.id });
      case "mail":
        return go("mail", { thread_id: r.thread });
      case "notes":
        return go("notes", { id: r.id });
      case "web":
        return void api.openWeb(r.path).catch((e) => show({ text: `Couldn’t open it in Vory. ${errorText(e)}`, tone: "error" }));
    }
  };
  const done = (n: Notification, id: string) =>
    api.completeTask(id).then(
      () => show({ text: `Marked done: ${n.title}`, action: { label: "View task", run: () => go("tasks", { id }) } }),
      (e) => show({ text: `Couldn’t mark that task done. ${errorText(e)}`, tone: "error" }),
    );
  const remove = (n: Notification) =>
    api.deleteNotification(n.id).then(
      () => state.mutate((old) => (old ?? []).filter((x) => x.id !== n.id)),
      (e) => show({ text: `Couldn’t dismiss it. ${errorText(e)}`, tone: "error" }),
    );
  const readAll = () =>
    api.markAllRead().then(
      () => state.mutate((old) => (old ?? []).map((x) => ({ ...x, read: true }))),
      (e) => show({ text: `Couldn’t mark them read. ${errorText(e)}`, tone: "error" }),
    );
  return (
    <div
      onKeyDown={(e) => {
        if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          setSel((s) => Math.max(0, Math.min(list.length - 1, s + (e.key === "ArrowDown" ? 1 : -1))));
        } else if (e.key === "Enter" && list[sel]) open(list[sel]);
      }}
    >
      {state.error && <p className="px-4 py-1.5 text-[12.5px] text-destructive">{`Couldn’t refresh. ${state.error}`}</p>}
      <NoticeLine notice={notice} />
      {!list.length ? (
        <Empty title="You’re all caught up" lines={["Nothing from the last three days. Vory on the web shows the same."]} />
      ) : (
        <>
          <div className="flex justify-end px-4 pt-1">
            <Button size="sm" variant="ghost" onClick={() => void readAll()}>
              Mark all read
            </Button>
          </div>
          <ul aria-label="Notifications">
            {list.map((n, i) => {
              const icon = notificationIcon(n);
              const body = notificationBody(n);
              const task = taskIdOf(n);
              const label = primaryLabel(n);
              return (
                <li key={n.id} data-row tabIndex={0} aria-selected={i === sel} onFocus={() => setSel(i)} className={`flex gap-3 border-b border-border px-4 py-2.5 text-[13px] ${i === sel ? "bg-accent/50" : ""}`}>
                  <span className={n.tone === "warn" ? "text-destructive" : n.tone === "attention" ? "text-warn" : "text-muted-foreground"}>{icon === "site" ? <Mark domain={n.meta.domain} size={15} /> : ICONS[icon]}</span>
                  <div className="min-w-0 flex-1">
                    <button type="button" className="block text-left" onClick={() => open(n)}>
                      <span className={`block ${n.read ? "" : "font-semibold"}`}>{rewriteDates(n.title)}</span>
                      {body && <span className="block text-[12.5px] text-muted-foreground">{body}</span>}
                    </button>
                    <div className="mt-1 flex flex-wrap gap-1.5">
                      {label && (
                        <Button size="sm" onClick={() => open(n)}>
                          {label}
                        </Button>
                      )}
                      {task && (
                        <Button size="sm" onClick={() => void done(n, task)}>
                          {`Mark as done: ${n.title}`}
                        </Button>
                      )}
                      <Button size="sm" variant="ghost" onClick={() => void remove(n)}>
                        Dismiss
                      </Button>
                    </div>
                  </div>
                  <span className="shrink-0 text-[11.5px] text-muted-foreground">{ageLabel(n.created_ms, Date.now())}</span>
                </li>
              );
            })}
          </ul>
        </>
      )}
    </div>
  );
}

const shift = (ymd: string, days: number) => {
  const [y, m, d] = ymd.split("-").map(Number);
  return localDate(new Date(y, m - 1, d + days).getTime());
};
const dateOf = (ymd: string) => {
  const [y, m, d] = ymd.split("-").map(Number);
  return new Date(y, m - 1, d);
};
const monday = (ymd: string) => shift(ymd, -((dateOf(ymd).getDay() + 6) % 7));

// The view above re-renders as notifications and Pulse sources arrive; the day does not depend on them.
const DayTab = memo(function DayTab({ initialDate, firstName, go }: { initialDate: string | null; firstName: string | null; go: ViewProps["go"] }) {
  const today = localDate(Date.now());
  const [date, setDate] = useState(initialDate ?? today);
  const [mode, setMode] = useState<"day" | "week">("day");
  const [picker, setPicker] = useState(false);
  const [gen, setGen] = useState(0);
  useEvent("daylog:changed", () => setGen((g) => g + 1));
  const start = mode === "week" ? monday(date) : date;
  const end = mode === "week" ? shift(start, 6) : date;
  const atEnd = mode === "week" ? end >= today : date >= today;
  const label =
    mode === "week"
      ? start === monday(today)
        ? "This week"
        : `${dateOf(start).toLocaleDateString(undefined, { day: "numeric", month: "short" })} – ${dateOf(end).toLocaleDateString(undefined, { day: "numeric", month: "short" })}`
      : date === today
        ? "Today"
        : date === shift(today, -1)
          ? "Yesterday"
          : dateOf(date).toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" });
  const step = (n: number) => setDate((d) => (mode === "week" ? shift(d, 7 * n) : shift(d, n)));
  return (
    <div className="flex flex-col gap-3 px-4 py-3">
      <div className="flex items-center gap-2">
        <IconButton label={mode === "week" ? "Previous week" : "Previous day"} onClick={() => step(-1)}>
          <ChevronLeft size={15} />
        </IconButton>
        <Button size="sm" variant="ghost" onClick={() => setPicker(!picker)} aria-expanded={picker}>
          {label}
        </Button>
        <IconButton label={mode === "week" ? "Next week" : "Next day"} disabled={atEnd} onClick={() => step(1)}>
          <ChevronRight size={15} />
        </IconButton>
        <span className="flex-1" />
        <Tabs
          label="Range"
          value={mode}
          onChange={setMode}
          tabs={[
            { id: "day", label: "Day" },
            { id: "week", label: "Week" },
          ]}
        />
      </div>
      {picker && <MonthPicker around={date} gen={gen} onPick={(d) => (setDate(d), setMode("day"), setPicker(false))} />}
      {mode === "day" ? <DayBody key={`${date}-${gen}`} date={date} firstName={firstName} go={go} /> : <WeekBody key={`${start}-${gen}`} from={start} today={today} onOpen={(d) => (setDate(d), setMode("day"))} />}
    </div>
  );
});

function DayBody({ date, firstName, go }: { date: string; firstName: string | null; go: ViewProps["go"] }) {
  const [day, setDay] = useState<ScreenDay | null>(null);
  const [stretches, setStretches] = useState<Stretch[] | null>(null);
  const [filter, setFilter] = useState<string | null>(null);
  const [allApps, setAllApps] = useState(false);
  // The screen log tells the day; the day log's stretches are read only for a day it has nothing of. The
  // request goes out as the view is committed, not after its first paint: the day's answer is what the
  // view waits for.
  useLayoutEffect(() => {
    let live = true;
    const stretchesOf = () =>
      api.dayStretches(date, date).then(
        (v) => live && setStretches(parseStretches(v)),
        reportThen("daylog_stretches", () => live && setStretches([])),
      );
    api.screenDay(date).then(
      (v) => {
        if (!live) return;
        const d = parseScreenDay(v);
        // The day is drawn as its answer arrives, not in a later task after the frame of the placeholder.
        flushSync(() => setDay(d));
        if (!d.focus.length) void stretchesOf();
      },
      reportThen("screenlog_day", () => {
        if (!live) return;
        setDay(parseScreenDay(null));
        void stretchesOf();
      }),
    );
    return () => {
      live = false;
    };
  }, [date]);
  const arcs = useMemo(() => (stretches ? dayArcs(stretches.filter((s) => !s.date || s.date === date), firstName) : []), [stretches, date, firstName]);
  // The stretches arrive apart from the screen day, and every step of the timeline renders again: the
  // figures and the rows already drawn are kept rather than worked out anew each time.
  const tiles = useMemo(() => (day?.focus.length ? dayTiles(day) : []), [day]);
  const kinds = useMemo(() => {
    const present = new Set<string>();
    for (const b of day?.focus ?? []) present.add(b.category);
    return CATEGORIES.filter((c) => present.has(c.id));
  }, [day]);
  const blocks = useMemo(() => (!day ? [] : filter ? day.focus.filter((b) => b.category === filter) : day.focus), [day, filter]);
  if (!day || (!day.focus.length && !stretches)) return <Skeleton rows={4} />;
  if (day.focus.length) {
    const total = day.apps.reduce((s, a) => s + a.total_ms, 0) || 1;
    const apps = [...day.apps].sort((a, b) => b.total_ms - a.total_ms);
    const who = [...day.people, ...day.orgs].slice(0, 6);
    return (
      <div className="flex flex-col gap-3 text-[13px]">
        <section aria-label="The day in figures" className="flex gap-2 overflow-x-auto pb-1">
          {tiles.map((t) => (
            <div key={t.label} className="min-w-28 shrink-0 rounded-sm border border-border px-3 py-2">
              <p className="text-[11.5px] text-muted-foreground" style={t.colour ? { color: t.colour } : undefined}>
                {t.label}
              </p>
              <p className="text-[15px] font-semibold">{t.value}</p>
              {t.detail && <p className="truncate text-[11.5px] text-muted-foreground">{t.detail}</p>}
            </div>
          ))}
        </section>
        {day.summary.map((s) => (
          <p key={s}>{s}</p>
        ))}
        <div className="flex flex-wrap items-center gap-1" role="group" aria-label="Filter by kind">
          {kinds.map((c) => (
            <Button key={c.id} size="sm" variant={filter === c.id ? "primary" : "ghost"} onClick={() => setFilter(filter === c.id ? null : c.id)}>
              {c.label}
            </Button>
          ))}
        </div>
        <Timeline blocks={blocks} />
        <ul aria-label="Applications">
          {(allApps ? apps : apps.slice(0, 5)).map((a) => (
            <li key={a.app} className="flex items-center gap-2 py-0.5">
              <span className="flex-1 truncate">{a.app}</span>
              <span className="text-muted-foreground">{`${Math.round((a.total_ms / total) * 100)} %`}</span>
            </li>
          ))}
        </ul>
        {apps.length > 5 && (
          <Button size="sm" variant="ghost" onClick={() => setAllApps(!allApps)}>
            {allApps ? "Fewer apps" : `${apps.length - 5} more`}
          </Button>
        )}
        {who.length > 0 && <p className="text-muted-foreground">{`With ${who.join(", ")}`}</p>}
      </div>
    );
  }
  if (!arcs.length)
    return (
      <Empty title="Nothing logged that day.">
        <Button size="sm" onClick={() => go("settings", { section: "history" })}>
          Screen log settings
        </Button>
      </Empty>
    );
  return (
    <div className="flex flex-col gap-3 text-[13px]">
      <section aria-label="Day story" className="flex flex-col gap-1.5">
        {storyParts(arcs).map((p, i) => (
          <p key={i}>
            <span className="font-semibold">{p.part}. </span>
            {p.text}
          </p>
        ))}
      </section>
      <ol aria-label="Timeline">
        {timelineLines(arcs).map((l) => (
          <li key={l.at} className="flex gap-2 py-0.5">
            <span className="w-16 shrink-0 text-[11.5px] whitespace-nowrap text-muted-foreground">{timeOfDay(l.at)}</span>
            <span>{l.text}</span>
          </li>
        ))}
      </ol>
    </div>
  );
}

// A day's timeline runs to thousands of rows, drawn in steps of TIMELINE_STEP as the end of the drawn ones
// scrolls into view. The rows are plain text without state or handlers, so they are built straight into
// the list instead of as an element tree for React to reconcile: a step of rows is otherwise most of what
// the Day view costs to draw. React renders the list empty and never touches its children.
function Timeline({ blocks }: { blocks: FocusBlock[] }) {
  const list = useRef<HTMLOListElement>(null);
  // How far the user has scrolled is kept when the filter changes the rows.
  const shown = useRef(TIMELINE_STEP);
  useLayoutEffect(() => {
    const ol = list.current;
    if (!ol) return;
    let drawn = 0;
    const end = document.createElement("li");
    end.setAttribute("aria-hidden", "true");
    end.className = "h-4";
    const io = typeof IntersectionObserver === "undefined" ? null : new IntersectionObserver((e) => e.some((x) => x.isIntersecting) && (draw(drawn + TIMELINE_STEP), watch()));
    // Observing afresh reports the end again if it is still in view after a step.
    const watch = () => {
      if (!io) return;
      io.unobserve(end);
      if (end.isConnected) io.observe(end);
    };
    const draw = (upTo: number) => {
      const rows = document.createDocumentFragment();
      for (; drawn < Math.min(upTo, blocks.length); drawn++) rows.append(timelineRow(blocks[drawn]));
      shown.current = Math.max(shown.current, drawn);
      if (drawn < blocks.length) rows.append(end);
      else end.remove();
      ol.append(rows);
    };
    ol.replaceChildren();
    draw(shown.current);
    watch();
    return () => io?.disconnect();
  }, [blocks]);
  return <ol ref={list} aria-label="Timeline" className="flex flex-col" />;
}

function timelineRow(b: FocusBlock): HTMLLIElement {
  const li = document.createElement("li");
  // The kind's colour is the row's marker, drawn before it.
  li.className = `flex items-center gap-2 py-0.5 [contain-intrinsic-size:auto_22px] [content-visibility:auto] before:h-3 before:w-1 before:rounded-full ${categoryOf(b.category).dot}`;
  const at = document.createElement("span");
  at.className = "w-16 shrink-0 text-[11.5px] whitespace-nowrap text-muted-foreground";
  at.textContent = timeOfDay(b.from_ms);
  const what = document.createElement("span");
  what.className = "truncate";
  what.textContent = b.title || b.app;
  li.append(at, what);
  return li;
}

function WeekBody({ from, today, onOpen }: { from: string; today: string; onOpen: (d: string) => void }) {
  const [week, setWeek] = useState<{ totals: Map<string, DayTotal>; split: Map<string, { id: string; ms: number }[]> } | null>(null);
  useEffect(() => {
    let live = true;
    const to = shift(from, 6);
    void (async () => {
      const screen = parseScreenMonth(await api.screenMonth(from, to).catch(reportAs("screenlog_month", null)));
      // Days the screen log has are split by category from their focus blocks; the rest come from the day log.
      const days = screen.filter((d) => d.total_ms > 0);
      const [stretches, ...shown] = await Promise.all([days.length === 7 ? Promise.resolve([]) : api.dayStretches(from, to).then(parseStretches, reportAs("daylog_stretches", [])), ...days.map((d) => api.screenDay(d.date).then(parseScreenDay, reportAs("screenlog_day", null)))]);
      if (!live) return;
      const split = new Map<string, { id: string; ms: number }[]>();
      days.forEach((d, i) => {
        const day = shown[i];
        if (day?.focus.length) split.set(d.date, categoryTotals(day));
      });
      setWeek({ totals: dayTotals(screen, stretches, localDate), split });
    })();
    return () => {
      live = false;
    };
  }, [from]);
  if (!week) return <Skeleton rows={3} />;
  const days = Array.from({ length: 7 }, (_, i) => shift(from, i));
  const bars = weekBars(days.map((d) => week.totals.get(d)?.total ?? 0));
  const present = CATEGORIES.filter((c) => [...week.split.values()].some((parts) => parts.some((p) => p.id === c.id)));
  return (
    <div className="flex flex-col gap-2">
      <div className="flex h-40 items-end gap-2" role="list" aria-label="Week">
        {days.map((d, i) => {
          const total = week.totals.get(d)?.total ?? 0;
          const parts = week.split.get(d);
          const sum = parts?.reduce((s, p) => s + p.ms, 0) ?? 0;
          return (
            <button key={d} type="button" role="listitem" disabled={d > today} onClick={() => onOpen(d)} title={total ? tileDuration(total) : undefined} className="flex h-full flex-1 flex-col items-center justify-end gap-1 disabled:opacity-40">
              {total > 0 && <span className="text-[10.5px] whitespace-nowrap text-muted-foreground">{tileDuration(total)}</span>}
              <span className="flex w-full flex-col-reverse overflow-hidden rounded-sm bg-primary" style={{ height: `${bars[i]}%` }}>
                {parts && sum > 0 && parts.map((p) => <span key={p.id} data-category={p.id} style={{ height: `${(p.ms / sum) * 100}%`, background: categoryOf(p.id).colour }} />)}
              </span>
              <span className="text-[11px] text-muted-foreground">{dateOf(d).toLocaleDateString(undefined, { weekday: "short" })}</span>
            </button>
          );
        })}
      </div>
      {present.length > 0 && (
        <ul aria-label="Categories" className="flex flex-wrap gap-x-3 gap-y-1 text-[11.5px] text-muted-foreground">
          {present.map((c) => (
            <li key={c.id} className="flex items-center gap-1">
              <span className="h-2 w-2 rounded-full" style={{ background: c.colour }} />
              {c.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

interface Saved {
  date: string;
  words: number;
  meetings: number;
  total_min: number;
}

function MonthPicker({ around, gen, onPick }: { around: string; gen: number; onPick: (d: string) => void }) {
  const [month, setMonth] = useState(around.slice(0, 7));
  const [data, setData] = useState<{ totals: Map<string, DayTotal>; notes: Map<string, DayNotes>; screenOff: boolean; saved: Saved[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  const today = localDate(Date.now());
  const first = `${month}-01`;
  const last = shift(localDate(new Date(dateOf(first).getFullYear(), dateOf(first).getMonth() + 1, 1).getTime()), -1);
  const load = useCallback(() => {
    const mine = ++seq.current;
    setError(null);
    Promise.all([api.dayStretches(first, last), api.screenMonth(first, last).catch(reportAs("screenlog_month", null)), api.daySaved(first, last).catch(reportAs("daylog_saved", [])), api.prefsGet().catch(reportAs("prefs_get", null))]).then(
      ([s, month, saved, prefs]) => {
        if (mine !== seq.current) return;
        const stretches = parseStretches(s);
        setData({ totals: dayTotals(parseScreenMonth(month), stretches, localDate), notes: monthDayNotes(stretches, localDate), screenOff: prefs?.prefs?.screen_activity === false, saved: Array.isArray(saved) ? (saved as Saved[]).filter((x) => x && typeof x.date === "string") : [] });
      },
      (e) => mine === seq.current && setError(errorText(e)),
    );
  }, [first, last]);
  useEffect(load, [load, gen]);
  const moveMonth = (n: number) => {
    const d = dateOf(first);
    setMonth(localDate(new Date(d.getFullYear(), d.getMonth() + n, 1).getTime()).slice(0, 7));
  };
  const totals: Map<string, DayTotal> = data?.totals ?? new Map();
  const notes: Map<string, DayNotes> = data?.notes ?? new Map();
  const monthMeetings = [...notes].filter(([d]) => d >= first && d <= last).reduce((n, [, x]) => n + x.meetings, 0);
  const hover = (d: string) => {
    const t = totals.get(d);
    const n = notes.get(d);
    if (!t && !n) return undefined;
    const apps = t ? topApps([t]) : [];
    return [t && `${monthDuration(t.total / 60_000)} on screen`, apps.length && `Mostly ${joinNames(apps)}`, n?.meetings && meetingsLine(n.meetings), n?.watched && `Watched ${n.watched}`].filter(Boolean).join("\n");
  };
  const busiest = Math.max(0, ...[...totals.values()].map((t) => t.total));
  const cells: (string | null)[] = [];
  const lead = (dateOf(first).getDay() + 6) % 7;
  for (let i = 0; i < lead; i++) cells.push(null);
  for (let d = first; d <= last; d = shift(d, 1)) cells.push(d);
  const sum = [...totals.values()].reduce((s, t) => s + t.total, 0);
  const daysOn = [...totals.values()].filter((t) => t.total > 0).length;
  const busiestDay = [...totals].filter(([d]) => d >= first && d <= last).sort((a, b) => b[1].total - a[1].total)[0];
  const mostly = topApps(totals.values());
  const saved = data ? savedMinutes(data.saved) : 0;
  const worked = data ? data.saved.reduce((s, d) => s + (d.total_min || 0), 0) : 0;
  return (
    <section aria-label="Pick a day" className="rounded-sm border border-border p-3 text-[12.5px]">
      <div className="mb-2 flex items-center gap-2">
        <IconButton label="Previous month" onClick={() => moveMonth(-1)}>
          <ChevronLeft size={14} />
        </IconButton>
        <span className="flex-1 text-center font-medium">{dateOf(first).toLocaleDateString(undefined, { month: "long", year: "numeric" })}</span>
        <IconButton label="Next month" disabled={last >= today} onClick={() => moveMonth(1)}>
          <ChevronRight size={14} />
        </IconButton>
      </div>
      {error ? (
        <Empty title="The log didn’t load">
          <Button size="sm" onClick={load}>
            Try again
          </Button>
        </Empty>
      ) : (
        <>
          {/* Weeks run down the columns, Monday at the top; every other row is named. */}
          <div className="flex gap-1">
            <div className="grid grid-rows-7 gap-1 text-[10.5px] text-muted-foreground" aria-hidden>
              {["Mon", "", "Wed", "", "Fri", "", "Sun"].map((l, i) => (
                <span key={i} className="flex h-6 items-center pr-1">
                  {l}
                </span>
              ))}
            </div>
            <div className="grid flex-1 grid-flow-col grid-rows-7 gap-1">
              {cells.map((d, i) =>
                d ? (
                  <button key={d} type="button" disabled={d > today} title={hover(d)} data-level={heatLevel(totals.get(d)?.total ?? 0, busiest)} onClick={() => onPick(d)} className="h-6 rounded-xs text-[11px] disabled:opacity-40" style={{ background: `color-mix(in srgb, var(--color-primary) ${heatLevel(totals.get(d)?.total ?? 0, busiest) * 22}%, transparent)` }}>
                    {Number(d.slice(8))}
                  </button>
                ) : (
                  <span key={`x${i}`} />
                ),
              )}
            </div>
          </div>
          {data && !sum ? (
            <p className="mt-2 text-muted-foreground">{data.screenOff ? "Screen activity is off." : "Nothing logged this month."}</p>
          ) : (
            data && (
              <div className="mt-2">
                <p>{`${monthDuration(sum / 60_000)} on screen over ${daysOn} days`}</p>
                {busiestDay && <p>{`Busiest: ${dateOf(busiestDay[0]).toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" })} (${monthDuration(busiestDay[1].total / 60_000)})`}</p>}
                {mostly.length > 0 && <p>{`Mostly ${joinNames(mostly)}`}</p>}
                {monthMeetings > 0 && <p>{meetingsLine(monthMeetings)}</p>}
              </div>
            )
          )}
          {data && (
            <div className="mt-2">
              <p>{`Worked ${monthDuration(worked)} this month`}</p>
              <p>{`Saved ${monthDuration(saved)} with Vory`}</p>
              <p className="text-muted-foreground">Dictated words ÷ 40 words a minute (typing), minus the time spent speaking them (150 a minute), plus 15 minutes for each meeting Vory noted for you. Counted from what is stored on this computer.</p>
              <p className="text-muted-foreground">{`${data.saved.reduce((s, d) => s + d.words, 0)} words dictated, ${data.saved.reduce((s, d) => s + d.meetings, 0)} meetings noted`}</p>
            </div>
          )}
        </>
      )}
    </section>
  );
}
